#pragma once

#include "services/user_service.h"

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::screens {

// The PIN question: checks each try, keeps the dialog open with "PIN incorreto" on a wrong one.
class PinDialogState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(QString confirmLabel READ confirmLabel CONSTANT)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    // A profile's own PIN, asked before opening or editing it.
    explicit PinDialogState(const Profile& profile, QObject* parent = nullptr);
    // The parents' PIN that lets the viewer leave a kids profile.
    explicit PinDialogState(std::optional<QString> parentsPinHash, QObject* parent = nullptr);
    QString title() const { return m_title; }
    QString message() const { return m_message; }
    QString confirmLabel() const { return m_confirm; }
    QString error() const { return m_error; }
    // True when the PIN is right.
    Q_INVOKABLE bool submit(const QString& pin);

signals:
    void changed();

private:
    QString m_title;
    QString m_message;
    QString m_confirm;
    std::optional<QString> m_pinHash;
    QString m_error;
};

// Shows the PIN dialog for `state`: true, false, or nothing when it was dismissed.
QCoro::Task<std::optional<bool>> askPin(PinDialogState& state);

} // namespace palomir::screens
