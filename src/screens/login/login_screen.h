/*
 * Holds the state of a form that a QML view edits and submits. The view writes the email and
 * password straight into the members, and every property that can change reports through the one
 * `changed` signal, so a handler of it must re-read whichever values it needs. The two links are
 * constant and come from static getters.
 */
#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::screens {

// The sign-in and sign-up form; a successful sign-in changes the session and the gate moves on.
class LoginState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString email MEMBER m_email NOTIFY changed)
    Q_PROPERTY(QString password MEMBER m_password NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool signUpMode READ signUpMode NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString trialLink READ trialLink CONSTANT)
    Q_PROPERTY(QString socialLink READ socialLink CONSTANT)

public:
    explicit LoginState(backend::BackendClient& client, QObject* parent = nullptr);

    bool busy() const { return m_busy; }
    bool signUpMode() const { return m_signUp; }
    QString error() const { return m_error; }
    static QString trialLink();
    static QString socialLink();

    Q_INVOKABLE void submit();
    Q_INVOKABLE void forgotPassword();
    Q_INVOKABLE void switchMode();
    Q_INVOKABLE void open(const QString& link);

    QCoro::Task<> _submit();
    QCoro::Task<> _forgotPassword();

signals:
    void changed();

private:
    void setError(const QString& error);

    // Kept as a reference and not owned, so the client must outlive this object.
    backend::BackendClient& m_client;
    QString m_email;
    QString m_password;
    bool m_busy = false;
    bool m_signUp = false;
    QString m_error;
};

} // namespace palomir::screens
