/*
 * Filters the window's key events and, while a button has the focus, swallows Return, Enter and
 * Select and sends the window a Space event of the same type instead.
 */
#include "widgets/activate_keys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace palomir::widgets {

namespace {

class ActivateKeys : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter &&
            key->key() != Qt::Key_Select)
            return false;
        auto* window = static_cast<QQuickWindow*>(watched);
        QQuickItem* focused = window->activeFocusItem();
        if (!focused || !focused->inherits("QQuickAbstractButton"))
            return false;
        // Repeats are swallowed without a Space, so holding Enter does not press again.
        if (key->isAutoRepeat())
            return true;
        // The button's own activation: a Space press and release.
        QKeyEvent space(event->type(), Qt::Key_Space, key->modifiers(), QStringLiteral(" "));
        // The new event passes this filter too, and goes through because its key is Space.
        QCoreApplication::sendEvent(window, &space);
        return true;
    }
};

} // namespace

void installActivateKeys(QQuickWindow& window) {
    window.installEventFilter(new ActivateKeys(&window));
}

} // namespace palomir::widgets
