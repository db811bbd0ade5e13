#include "screens/login/login_screen.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/errors.h"
#include "platform/detach.h"
#include "platform/link_opener.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::screens {

namespace {
QString setting(const char* variable, const char* fallback) {
    QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

// What the viewer reads for a failure: the backend's own words for auth errors.
QString describe(const std::exception& e) {
    if (dynamic_cast<const backend::AuthError*>(&e))
        return QString::fromUtf8(e.what());
    return QStringLiteral("Erro: ") + QString::fromUtf8(e.what());
}

} // namespace

LoginState::LoginState(backend::BackendClient& client, QObject* parent)
    : QObject(parent), m_client(client) {}

QString LoginState::trialLink() {
    return setting("PALOMIR_TRIAL_LINK", PALOMIR_DEFAULT_TRIAL_LINK);
}

QString LoginState::socialLink() {
    return setting("PALOMIR_SOCIAL_LINK", PALOMIR_DEFAULT_SOCIAL_LINK);
}

void LoginState::setError(const QString& error) {
    m_error = error;
    emit changed();
}

void LoginState::submit() {
    detach(_submit(), "sign-in");
}

void LoginState::forgotPassword() {
    detach(_forgotPassword(), "password reset");
}

void LoginState::switchMode() {
    if (m_busy)
        return;
    m_signUp = !m_signUp;
    m_error.clear();
    emit changed();
}

void LoginState::open(const QString& link) {
    if (!openLink(QUrl(link)))
        ui::snack(QStringLiteral("Não foi possível abrir o link."));
}

QCoro::Task<> LoginState::_submit() {
    if (m_busy)
        co_return;
    QPointer<LoginState> self(this);
    // Everything the steps need, read before the first suspension: the sign-up's own session
    // makes the gate replace this screen, which may be gone before the sign-in.
    backend::BackendClient* client = &m_client;
    const bool signUp = m_signUp;
    const QString email = m_email.trimmed();
    const QString password = m_password;
    m_busy = true;
    m_error.clear();
    emit changed();
    QString failure;
    try {
        if (signUp) {
            co_await client->signUp(email, password);
            if (!self)
                co_return;
        }
        co_await client->signInWithPassword(email, password);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self)
        co_return;
    m_busy = false;
    if (!failure.isNull())
        m_error = failure;
    emit changed();
}

QCoro::Task<> LoginState::_forgotPassword() {
    if (m_busy)
        co_return;
    const QString email = m_email.trimmed();
    if (email.isEmpty() || !email.contains('@')) {
        setError(QStringLiteral("Digite seu email acima para redefinir a senha."));
        co_return;
    }
    QPointer<LoginState> self(this);
    m_busy = true;
    m_error.clear();
    emit changed();
    QString failure;
    try {
        co_await m_client.resetPasswordForEmail(email);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self)
        co_return;
    if (failure.isNull())
        ui::snack(QStringLiteral("Enviamos um link de redefinição para o seu email."));
    else
        m_error = failure;
    m_busy = false;
    emit changed();
}

} // namespace palomir::screens
