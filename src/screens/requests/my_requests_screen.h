#pragma once

#include "screens/common/card_list.h"

#include <QColor>
#include <QObject>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

namespace palomir::screens {

// The account's past requests with their status; loads when opened and on each pull.
class MyRequestsScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QObject* requests READ requestsObject CONSTANT)

public:
    struct Status {
        QString label;
        QRgb color;
    };

    explicit MyRequestsScreenState(QObject* parent = nullptr);

    bool loading() const { return m_loading; }
    QString errorText() const { return m_error; }
    bool empty() const { return !m_loading && m_error.isEmpty() && m_cards.count() == 0; }
    CardList& requests() { return m_cards; }
    QObject* requestsObject() { return &m_cards; }

    // The pull: a new load, shown like the first one.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void back();

    QCoro::Task<> _load();

    // The chip of a stored "status"; anything unknown or missing is pending.
    static Status status(const QVariant& stored);
    // "Série"/"Filme", the year and "Erro de reprodução", joined by "  •  ".
    static QString meta(const QVariantMap& request);

signals:
    void changed();

private:
    bool m_loading = true;
    QString m_error;
    CardList m_cards;
    int m_generation = 0; // the load whose answer may still be shown
};

} // namespace palomir::screens
