/*
 * Holds the current message and a single-shot timer that hides it; show() replaces the message and
 * restarts the full time.
 */
#include "ui/messenger.h"

namespace palomir::ui {

Messenger::Messenger(QObject* parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Messenger::hide);
}

void Messenger::show(const QString& text, int durationMs, const QColor& tint) {
    m_text = text;
    m_tint = tint;
    m_visible = true;
    m_timer.start(durationMs);
    emit changed();
}

void Messenger::hide() {
    m_timer.stop();
    // A bar already hidden sends no changed.
    if (!m_visible)
        return;
    m_visible = false;
    emit changed();
}

} // namespace palomir::ui
