/*
 * Drives the login form: submitting signs in, or signs up and then signs in, and a second action
 * asks for a password reset. Both run as coroutines sharing one busy flag, so starting either
 * while one is under way does nothing. After a wait they check that the screen still exists before
 * they touch its members. Failures are caught and become the text the form shows.
 */
#include "screens/login/login_screen.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/errors.h"
#include "platform/detach.h"
#include "platform/link_opener.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::screens {

namespace {
// A variable that is unset and one set to nothing are treated alike: both yield the fallback.
QString setting(const char* variable, const char* fallback) {
    QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}

// What the viewer reads for a failure: Portuguese for the auth codes the backend documents,
// its own words for any other, keyed on the code and never on the message text.
QString describe(const std::exception& e, const QString& email, const QString& password) {
    // Errors of other types carry no code to key on, so they show their own message behind a
    // prefix.
    const auto* auth = dynamic_cast<const backend::AuthError*>(&e);
    if (!auth)
        return QStringLiteral("Erro: ") + QString::fromUtf8(e.what());
    const QString& code = auth->code;
    if (code == QLatin1String("invalid_credentials"))
        return QStringLiteral("Email ou senha incorretos.");
    if (code == QLatin1String("email_not_confirmed"))
        return QStringLiteral("Confirme seu email antes de entrar.");
    if (code == QLatin1String("user_already_exists"))
        return QStringLiteral("Este email já tem uma conta.");
    if (code == QLatin1String("weak_password"))
        return QStringLiteral("A senha precisa ter pelo menos 6 caracteres.");
    if (code == QLatin1String("over_request_rate_limit"))
        return QStringLiteral("Muitas tentativas. Espere um pouco e tente de novo.");
    // This one code is split by looking at the fields: if either is empty the viewer is asked for
    // both, otherwise the address is named as the problem.
    if (code == QLatin1String("validation_failed"))
        return email.isEmpty() || password.isEmpty()
                   ? QStringLiteral("Digite seu email e sua senha.")
                   : QStringLiteral("Digite um email válido.");
    return QString::fromUtf8(e.what());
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

// The mode stays put during an attempt, so the form keeps matching what was submitted. An old
// error goes, as it belonged to the other mode.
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
    // The password is taken exactly as typed, since a space at either end may be part of it; only
    // the email is trimmed.
    const QString password = m_password;
    // There is no suspension between the test of this flag and setting it, so two quick submits
    // cannot both get through.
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
        failure = describe(e, email, password);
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
    // A rough check that spares a pointless call: "ana" is turned down here, while "ana@" goes
    // through and is left to the backend to judge.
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
        // Only the address is asked for here.
        failure = describe(e, email, QStringLiteral("-"));
    }
    if (!self)
        co_return;
    // Null, not merely empty, stands for success: a failure whose message is blank still yields a
    // non-null string and does not announce a mail.
    if (failure.isNull())
        ui::snack(QStringLiteral("Enviamos um link de redefinição para o seu email."));
    else
        m_error = failure;
    m_busy = false;
    emit changed();
}

} // namespace palomir::screens
