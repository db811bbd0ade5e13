#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace palomir::widgets {

// The favourite heart of one title: toggles it in the active profile's favourites, one press at
// a time.
class HeartState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString itemId READ itemId WRITE setItemId NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool favorite READ favorite NOTIFY changed)

public:
    explicit HeartState(QObject* parent = nullptr);
    QString itemId() const { return m_itemId; }
    void setItemId(const QString& id);
    bool busy() const { return m_busy; }
    bool favorite() const;

    Q_INVOKABLE void toggle();
    // Ends when the backend call has; a press while busy ends at once.
    QCoro::Task<> _toggle();

signals:
    void changed();

private:
    QString m_itemId;
    bool m_busy = false;
};

} // namespace palomir::widgets
