/*
 * Turns full screen on and off for one window and reads the state from the window each time, so
 * there is no copy to keep in step.
 */
#include "platform/window_service.h"

#include <QWindow>

namespace palomir {

WindowService& WindowService::instance() {
    static WindowService service;
    return service;
}

void WindowService::initialize(QWindow* window) {
    m_window = window;
    // The signal comes for other state changes too, such as minimizing, so listeners must read the
    // value again.
    if (window)
        connect(window, &QWindow::windowStateChanged, this, &WindowService::fullScreenChanged);
}

bool WindowService::isFullScreen() const {
    return m_window && m_window->windowStates().testFlag(Qt::WindowFullScreen);
}

void WindowService::setFullScreen(bool on) {
    if (!m_window || on == isFullScreen())
        return;
    if (on)
        m_window->showFullScreen();
    else
        m_window->showNormal();
}

} // namespace palomir
