#pragma once

#include <QObject>
#include <QPointer>

class QWindow;

namespace palomir {

// Full screen on and off for the main window.
class WindowService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool fullScreen READ isFullScreen WRITE setFullScreen NOTIFY fullScreenChanged)

public:
    static WindowService& instance();
    void initialize(QWindow* window);

    bool isFullScreen() const;
    Q_INVOKABLE void setFullScreen(bool on);

signals:
    void fullScreenChanged();

private:
    QPointer<QWindow> m_window;
};

} // namespace palomir
