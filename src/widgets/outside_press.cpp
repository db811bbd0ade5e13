/*
 * Watches the target's window through an event filter and emits a signal for presses that land
 * outside the target. The filter follows the target from window to window, and disabling only
 * mutes it.
 */
#include "widgets/outside_press.h"

#include <QMouseEvent>
#include <QQuickWindow>
#include <QTouchEvent>

namespace palomir::widgets {

OutsidePress::~OutsidePress() {
    if (m_window)
        m_window->removeEventFilter(this);
}

void OutsidePress::setTarget(QQuickItem* target) {
    if (target == m_target)
        return;
    // Without this, setting an earlier target again would connect it twice.
    if (m_target)
        disconnect(m_target, nullptr, this, nullptr);
    m_target = target;
    if (m_target)
        connect(m_target, &QQuickItem::windowChanged, this, &OutsidePress::watch);
    watch();
    emit targetChanged();
}

void OutsidePress::setEnabled(bool enabled) {
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

void OutsidePress::watch() {
    // Without a target or a window this is null, so the old filter is removed and none is
    // installed.
    QQuickWindow* window = m_target ? m_target->window() : nullptr;
    if (window == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
}

bool OutsidePress::eventFilter(QObject* watched, QEvent* event) {
    if (!m_enabled || !m_target || watched != m_window)
        return false;
    QPointF scenePos;
    if (event->type() == QEvent::MouseButtonPress)
        scenePos = static_cast<QMouseEvent*>(event)->scenePosition();
    else if (event->type() == QEvent::TouchBegin)
        scenePos = static_cast<QTouchEvent*>(event)->points().value(0).scenePosition();
    else
        return false;
    // Mapping into the target's own coordinates accounts for its position, scale and rotation.
    const QPointF local = m_target->mapFromScene(scenePos);
    if (!m_target->contains(local))
        emit pressed();
    // Returning false lets the press travel on to the items.
    return false;
}

} // namespace palomir::widgets
