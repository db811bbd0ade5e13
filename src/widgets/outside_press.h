#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace palomir::widgets {

// Reports a mouse or touch press anywhere in the window outside `target`, without taking the
// press from whatever is under it.
class OutsidePress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    using QObject::QObject;
    ~OutsidePress() override;
    QQuickItem* target() const { return m_target; }
    void setTarget(QQuickItem* target);
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

signals:
    void pressed();
    void targetChanged();
    void enabledChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch();

    QPointer<QQuickItem> m_target;
    QPointer<QQuickWindow> m_window;
    bool m_enabled = true;
};

} // namespace palomir::widgets
