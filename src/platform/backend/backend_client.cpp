/*
 * Talks to the backend over HTTP for data, functions and accounts, and keeps the user's session
 * alive. Data and function calls go through sendAuthorized, which repeats a request once after
 * renewing an expired session; account calls use send directly. A session that begins, is renewed
 * or ends passes through setSession, which updates the member, restarts the timer, signals and
 * then stores. Coroutines may outlive the client, so those that need it after a wait check a
 * QPointer first. initialize loads the saved session at the start.
 */
#include "platform/backend/backend_client.h"

#include "platform/detach.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QScopeGuard>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcBackend, "palomir.backend")

namespace palomir::backend {

namespace {

const QString kSessionKey = QStringLiteral("backend-session");
constexpr int kTransferTimeoutMs = 30000;
constexpr int kRetryAfterNetworkFailureMs = 30000;

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

// An empty body is a valid answer, for instance to a write that returns nothing, and becomes
// Undefined. Callers that need rows or an object must test for it, as select and single do; text
// that is not JSON throws.
QJsonValue parseJson(const QByteArray& body) {
    if (body.trimmed().isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    QJsonParseError error{};
    auto doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw NetworkError("Resposta inválida do servidor.");
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

// Takes the first key that holds a string, so the order of the keys is their priority and values
// of other types are passed over: with error_code absent and code the number 400, the result is
// empty.
QString firstText(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (auto k : keys)
        if (o.value(k).isString())
            return o.value(k).toString();
    return {};
}

// An unreadable body, such as a proxy's HTML page, must not hide the status: the parse error is
// swallowed, the object stays empty and the message is made from the status.
[[noreturn]] void throwAuthError(int status, const QByteArray& body) {
    QJsonObject o;
    try {
        o = parseJson(body).toObject();
    } catch (const NetworkError&) {
    }
    QString message = firstText(o, {"msg", "message", "error_description", "error"});
    QString code = firstText(o, {"error_code", "code"});
    if (message.isEmpty())
        message = QStringLiteral("Erro de autenticação (%1).").arg(status);
    throw AuthError(status, code, message);
}

[[noreturn]] void throwBackendError(int status, const QByteArray& body) {
    QJsonObject o;
    try {
        o = parseJson(body).toObject();
    } catch (const NetworkError&) {
    }
    QString message = o.value("message").toString();
    if (message.isEmpty())
        message = QStringLiteral("O servidor respondeu com erro %1.").arg(status);
    // Here a numeric code is kept as text, 400 becoming "400", unlike in firstText.
    throw BackendError(status, o.value("code").toVariant().toString(), message, o.value("details"),
                       o.value("hint"));
}

// Only an answer that names the refresh token as invalid ends the session; a rate limit or a
// refused request says nothing about the token.
bool refusesRefreshToken(int status, const QByteArray& body) {
    if (status < 400 || status >= 500)
        return false;
    QJsonObject o;
    try {
        o = parseJson(body).toObject();
    } catch (const NetworkError&) {
        return false;
    }
    const QString code = firstText(o, {"error_code", "code"});
    return code == QLatin1String("refresh_token_not_found") ||
           code == QLatin1String("refresh_token_already_used") ||
           o.value("error").toString() == QLatin1String("invalid_grant");
}

// The status alone is not enough: a 403 can also mean a missing permission, which a new token
// would not cure. Only a body that names the token leads sendAuthorized to renew and repeat.
bool isExpiredAnswer(int status, const QByteArray& body) {
    if (status != 401 && status != 403)
        return false;
    return body.contains("JWT expired") || body.contains("bad_jwt");
}

} // namespace

BackendClient::Settings BackendClient::settingsFromEnvironment() {
    Settings s{QUrl(QStringLiteral(PALOMIR_DEFAULT_BACKEND_URL)),
               QStringLiteral(PALOMIR_DEFAULT_BACKEND_KEY)};
    // A variable that is set but empty still replaces the default, and the constructor then
    // reports it as missing.
    if (qEnvironmentVariableIsSet("PALOMIR_BACKEND_URL"))
        s.baseUrl = QUrl(qEnvironmentVariable("PALOMIR_BACKEND_URL"));
    if (qEnvironmentVariableIsSet("PALOMIR_BACKEND_KEY"))
        s.publishableKey = qEnvironmentVariable("PALOMIR_BACKEND_KEY");
    return s;
}

// Plain http is accepted only for this machine, since the key and the tokens would otherwise cross
// the network unencrypted. QHostAddress parses numeric addresses and looks nothing up, so a host
// name other than localhost gives a null address and is refused.
bool BackendClient::isAcceptableBaseUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == "https")
        return true;
    if (url.scheme() != "http")
        return false;
    if (url.host() == "localhost")
        return true;
    QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

BackendClient::BackendClient(Settings settings, std::shared_ptr<SecureStore> store, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_store(std::move(store)) {
    QStringList missing;
    if (m_settings.baseUrl.isEmpty())
        missing << QStringLiteral("PALOMIR_BACKEND_URL (endereço do servidor)");
    if (m_settings.publishableKey.isEmpty())
        missing << QStringLiteral("PALOMIR_BACKEND_KEY (chave publicável)");
    if (!missing.isEmpty())
        throw std::invalid_argument(
            ("Configuração em falta: " + missing.join(QStringLiteral(", "))).toStdString());
    // User name and password are cut from the address before it goes into the error text.
    if (!isAcceptableBaseUrl(m_settings.baseUrl))
        throw std::invalid_argument(
            "Endereço do servidor recusado (use https): " +
            m_settings.baseUrl.toString(QUrl::RemoveUserInfo).toStdString());
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this,
            [this] { detach(refreshSession(), "renovação da sessão"); });
}

std::optional<QString> BackendClient::currentUserId() const {
    if (!m_session)
        return std::nullopt;
    return m_session->userId();
}

// Joins base address and path as text: a base path of /api/ loses its slash, so /rest/v1/x becomes
// /api/rest/v1/x. The token is read at this moment, so a request built before a renewal carries
// the old one.
QNetworkRequest BackendClient::request(const QString& path, bool withSession) const {
    QUrl url = m_settings.baseUrl;
    QString base = url.path();
    while (base.endsWith('/'))
        base.chop(1);
    // The path carries its own encoding; keep it as it is.
    QNetworkRequest req(
        QUrl(url.toString(QUrl::RemovePath | QUrl::RemoveQuery) + base + path, QUrl::StrictMode));
    req.setTransferTimeout(kTransferTimeoutMs);
    req.setRawHeader("apikey", m_settings.publishableKey.toUtf8());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (withSession && m_session)
        req.setRawHeader("Authorization", "Bearer " + m_session->accessToken.toUtf8());
    return req;
}

// Sends one request and waits for its end. An HTTP error status is returned like any other,
// because the callers raise different kinds of error; a missed deadline or an answer without a
// status throws. With no deadline and an empty timeoutWhat, a transfer time-out becomes a
// NetworkError, which signOut and refreshSession rely on to catch it.
QCoro::Task<BackendClient::Raw> BackendClient::send(QByteArray verb, QNetworkRequest req,
                                                    QByteArray body, QString timeoutWhat,
                                                    QDeadlineTimer deadline) {
    // Shared, not a member: a frame left waiting may end after the client.
    auto counted = qScopeGuard([inFlight = m_inFlight] { --*inFlight; });
    ++*m_inFlight;
    std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(req, verb, body));
    // The transfer time-out only counts time without data; a deadline ends a trickling answer too.
    bool pastDeadline = false;
    QTimer limit;
    if (!deadline.isForever()) {
        limit.setSingleShot(true);
        // Aborting makes the reply finish, which resumes the co_await below. The flag tells this
        // apart from the transfer time-out, which also shows up as a cancelled operation. It lives
        // in this coroutine's frame, so it is still there when the timer fires.
        connect(&limit, &QTimer::timeout, reply.get(), [&pastDeadline, r = reply.get()] {
            pastDeadline = true;
            r->abort();
        });
        limit.start(static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
    }
    co_await reply.get();
    limit.stop();
    if (pastDeadline)
        throw TimeoutError(timeoutWhat.isEmpty() ? std::string("Tempo esgotado.")
                                                 : timeoutWhat.toStdString());
    Raw raw;
    raw.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (raw.status == 0 && reply->error() == QNetworkReply::OperationCanceledError &&
        !timeoutWhat.isEmpty())
        throw TimeoutError(timeoutWhat.toStdString());
    if (raw.status == 0)
        throw NetworkError(QStringLiteral("Não foi possível falar com o servidor: %1")
                               .arg(reply->errorString())
                               .toStdString());
    raw.body = reply->readAll();
    raw.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    co_return raw;
}

// `make` is taken by reference: callers keep it in a named local for the whole wait (GCC 12
// mishandles temporaries that live across a co_await).
QCoro::Task<BackendClient::Raw> BackendClient::sendAuthorized(QByteArray verb,
                                                              const MakeRequest& make,
                                                              QByteArray body, QString timeoutWhat,
                                                              QDeadlineTimer deadline) {
    // Taken before the first wait, since the client may be destroyed during it. The request
    // builders passed as make capture the client as well, so make must not be called once self is
    // null.
    QPointer<BackendClient> self(this);
    auto raw = co_await send(verb, make(), body, timeoutWhat, deadline);
    if (!self || !isExpiredAnswer(raw.status, raw.body) || !m_session)
        co_return raw;
    co_await refreshSession();
    if (!self || !m_session)
        co_return raw;
    // make runs again so that the repeat carries the new token. There is one repeat only: if the
    // renewal failed but the session was kept, the caller gets the second answer even if it says
    // expired again.
    co_return co_await send(verb, make(), body, timeoutWhat, deadline);
}

QCoro::Task<QJsonValue> BackendClient::dataRequest(QByteArray verb, QString path, QByteArray body,
                                                   Returning returning, bool single,
                                                   std::chrono::milliseconds timeout,
                                                   QString timeoutWhat) {
    // One deadline for the whole answer, a repeat after a refreshed session included.
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    // The clock runs on through a renewal: with a limit of 10 s, a first answer after 4 s and a
    // renewal of 1 s, the repeat has 5 s left. Zero or less means no limit.
    if (timeout.count() > 0)
        deadline.setRemainingTime(timeout);
    MakeRequest make = [this, path, verb, returning, single] {
        auto req = request(path, true);
        if (verb != "GET")
            req.setRawHeader("Prefer", returning == Returning::Minimal ? "return=minimal"
                                                                       : "return=representation");
        // Asks PostgREST for a bare object in place of an array; it then answers with an error
        // unless exactly one row matches.
        if (single || returning == Returning::Single)
            req.setRawHeader("Accept", "application/vnd.pgrst.object+json");
        return req;
    };
    auto raw = co_await sendAuthorized(verb, make, body, timeoutWhat, deadline);
    if (raw.status >= 300)
        throwBackendError(raw.status, raw.body);
    co_return parseJson(raw.body);
}

QCoro::Task<QJsonArray> BackendClient::select(Query query, std::chrono::milliseconds timeout,
                                              QString what) {
    auto v = co_await dataRequest(QByteArray("GET"), query.path(), {}, Returning::Rows, false,
                                  timeout, what);
    if (!v.isArray())
        throw NetworkError("Resposta inválida do servidor.");
    co_return v.toArray();
}

QCoro::Task<QJsonObject> BackendClient::single(Query query) {
    auto v = co_await dataRequest(QByteArray("GET"), query.path(), {}, Returning::Rows, true);
    if (!v.isObject())
        throw NetworkError("Resposta inválida do servidor.");
    co_return v.toObject();
}

QCoro::Task<std::optional<QJsonObject>> BackendClient::maybeSingle(Query query) {
    // Two rows are enough to tell one match from several without fetching the rest. Several are
    // reported with the status and code that PostgREST uses when single() does not find exactly
    // one row, so callers can treat both alike.
    auto rows = co_await select(query.limit(2));
    if (rows.isEmpty())
        co_return std::nullopt;
    if (rows.size() > 1)
        throw BackendError(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                           QStringLiteral("The result contains %1 rows").arg(rows.size()));
    co_return rows.first().toObject();
}

QCoro::Task<QJsonValue> BackendClient::insert(QString table, QJsonValue rows, Returning returning,
                                              QString select) {
    Query q(table);
    q.select(select);
    QByteArray body = rows.isArray()
                          ? QJsonDocument(rows.toArray()).toJson(QJsonDocument::Compact)
                          : QJsonDocument(rows.toObject()).toJson(QJsonDocument::Compact);
    co_return co_await dataRequest(QByteArray("POST"), q.path(), body, returning, false);
}

// The filters travel in the address and choose the rows, while the body holds the columns to
// change. With no filter the request covers the whole table; the same goes for remove.
QCoro::Task<QJsonValue> BackendClient::update(Query filters, QJsonObject values,
                                              Returning returning) {
    co_return co_await dataRequest(QByteArray("PATCH"), filters.path(),
                                   QJsonDocument(values).toJson(QJsonDocument::Compact), returning,
                                   false);
}

QCoro::Task<QJsonValue> BackendClient::remove(Query filters, Returning returning) {
    co_return co_await dataRequest(QByteArray("DELETE"), filters.path(), {}, returning, false);
}

QCoro::Task<QJsonValue> BackendClient::rpc(QString function, QJsonObject params) {
    auto path = "/rest/v1/rpc/" + Query::encode(function);
    co_return co_await dataRequest(QByteArray("POST"), path,
                                   QJsonDocument(params).toJson(QJsonDocument::Compact),
                                   Returning::Rows, false);
}

// Unlike the data calls, this does not throw on an error status: status and body both go to the
// caller. A body marked as JSON is parsed and can still throw when it is malformed; other text is
// kept as a string.
QCoro::Task<FunctionReply> BackendClient::invoke(QString function, QJsonObject body) {
    auto path = "/functions/v1/" + Query::encode(function);
    MakeRequest make = [this, path] { return request(path, true); };
    auto raw = co_await sendAuthorized(QByteArray("POST"), make,
                                       QJsonDocument(body).toJson(QJsonDocument::Compact));
    FunctionReply reply{raw.status, {}};
    if (raw.contentType.contains("json"))
        reply.body = parseJson(raw.body);
    else if (!raw.body.isEmpty())
        reply.body = QString::fromUtf8(raw.body);
    co_return reply;
}

// Obtains a session without installing it; that is left to the caller. A successful answer that
// holds no session counts as invalid here, unlike in signUp.
QCoro::Task<Session> BackendClient::authRequest(QString path, QJsonObject body) {
    auto raw = co_await send(QByteArray("POST"), request(path, false),
                             QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (raw.status >= 300)
        throwAuthError(raw.status, raw.body);
    auto session = Session::fromJson(parseJson(raw.body).toObject(), nowSeconds());
    if (!session)
        throw NetworkError("Resposta inválida do servidor.");
    co_return *session;
}

QCoro::Task<Session> BackendClient::signInWithPassword(QString email, QString password) {
    QPointer<BackendClient> self(this);
    QJsonObject body{{"email", email}, {"password", password}};
    auto session = co_await authRequest(QStringLiteral("/auth/v1/token?grant_type=password"), body);
    if (self)
        co_await setSession(session, AuthEvent::SignedIn);
    co_return session;
}

QCoro::Task<std::optional<Session>> BackendClient::signUp(QString email, QString password) {
    QPointer<BackendClient> self(this);
    QJsonObject credentials{{"email", email}, {"password", password}};
    auto raw = co_await send(QByteArray("POST"), request("/auth/v1/signup", false),
                             QJsonDocument(credentials).toJson(QJsonDocument::Compact));
    if (raw.status >= 300)
        throwAuthError(raw.status, raw.body);
    // No session in a successful answer is not an error: the account may still have to be
    // confirmed. Then no event is sent, nothing is stored and the result is empty.
    auto session = Session::fromJson(parseJson(raw.body).toObject(), nowSeconds());
    if (session && self)
        co_await setSession(session, AuthEvent::SignedIn);
    co_return session;
}

QCoro::Task<> BackendClient::signOut(QString scope) {
    QPointer<BackendClient> self(this);
    if (m_session) {
        try {
            auto raw =
                co_await send(QByteArray("POST"),
                              request("/auth/v1/logout?scope=" + Query::encode(scope), true), {});
            // 401 and 403 are taken to mean that the token no longer counts, which leaves nothing
            // to end on the server.
            if (raw.status >= 300 && raw.status != 401 && raw.status != 403)
                qCWarning(lcBackend) << "sign-out answered" << raw.status;
        } catch (const NetworkError& e) {
            // Signing out locally must work offline too.
            qCWarning(lcBackend) << "sign-out not confirmed by the server:" << e.what();
        }
    }
    if (self)
        co_await setSession(std::nullopt, AuthEvent::SignedOut);
}

QCoro::Task<> BackendClient::resetPasswordForEmail(QString email) {
    QJsonObject body{{"email", email}};
    auto raw = co_await send(QByteArray("POST"), request("/auth/v1/recover", false),
                             QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (raw.status >= 300)
        throwAuthError(raw.status, raw.body);
}

QCoro::Task<> BackendClient::refreshSession() {
    QPointer<BackendClient> self(this);
    // The signal is what wakes the waiting calls, so while the client exists each way out of a
    // renewal emits it, directly or through setSession, even after a failure. Five calls that find
    // the session expired together thus cost one renewal.
    if (m_refreshing) {
        // One refresh at a time: the others wait for its outcome.
        co_await qCoro(this, &BackendClient::authStateChanged);
        co_return;
    }
    if (!m_session)
        co_return;
    m_refreshing = true;
    auto token = m_session->refreshToken;
    try {
        QJsonObject body{{"refresh_token", token}};
        auto raw = co_await send(QByteArray("POST"),
                                 request("/auth/v1/token?grant_type=refresh_token", false),
                                 QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (!self)
            co_return;
        // Cleared before any signal goes out: a listener that asks for a renewal in response would
        // otherwise find it set and wait for a signal that has already been sent.
        m_refreshing = false;
        if (refusesRefreshToken(raw.status, raw.body)) {
            qCWarning(lcBackend) << "the session could not be renewed, signing out";
            co_await setSession(std::nullopt, AuthEvent::SignedOut);
            co_return;
        }
        std::optional<Session> next;
        if (raw.status < 300)
            next = Session::fromJson(parseJson(raw.body).toObject(), nowSeconds());
        // Neither refused nor renewed, for instance after a 429 or a 500: the old session stays
        // and the timer tries again in 30 s. A successful answer that is not JSON throws instead
        // and is handled below as if offline.
        if (!next) {
            qCWarning(lcBackend) << "session renewal failed with" << raw.status;
            m_refreshTimer.start(kRetryAfterNetworkFailureMs);
            emit authStateChanged(AuthEvent::TokenRefreshed);
            co_return;
        }
        co_await setSession(next, AuthEvent::TokenRefreshed);
    } catch (const NetworkError& e) {
        if (!self)
            co_return;
        // Offline: keep the session and try again later.
        m_refreshing = false;
        qCWarning(lcBackend) << "session renewal postponed:" << e.what();
        m_refreshTimer.start(kRetryAfterNetworkFailureMs);
        emit authStateChanged(AuthEvent::TokenRefreshed);
    }
}

QCoro::Task<> BackendClient::initialize() {
    QPointer<BackendClient> self(this);
    auto saved = co_await m_store->read(kSessionKey);
    if (!self)
        co_return;
    if (saved) {
        auto doc = QJsonDocument::fromJson(*saved);
        m_session = Session::fromJson(doc.object(), nowSeconds());
        if (!m_session) {
            qCWarning(lcBackend) << "the saved session cannot be read and was dropped";
            co_await m_store->remove(kSessionKey);
        }
    }
    if (!self)
        co_return;
    emit authStateChanged(AuthEvent::InitialSession);
    scheduleRefresh(0); // a session saved long ago is renewed at once
}

// Member and timer are set before the signal, so listeners and resumed waits already see the new
// state. Storing comes last and may take a while; what is written is the member as it stands once
// the listeners have run.
QCoro::Task<> BackendClient::setSession(std::optional<Session> session, AuthEvent event) {
    QPointer<BackendClient> self(this);
    m_session = std::move(session);
    scheduleRefresh();
    emit authStateChanged(event);
    if (m_session)
        co_await m_store->write(kSessionKey,
                                QJsonDocument(m_session->toJson()).toJson(QJsonDocument::Compact));
    else
        co_await m_store->remove(kSessionKey);
}

void BackendClient::scheduleRefresh(int minimumDelaySeconds) {
    m_refreshTimer.stop();
    if (!m_session)
        return;
    // Seconds until kRefreshMargin before the expiry, held between the minimum and one day. A
    // session that ran out an hour ago gives a negative wait, which is raised to the minimum. The
    // cap also keeps the product in range: 86,400 s are 86,400,000 ms, well within an int.
    qint64 wait = m_session->expiresAt - kRefreshMargin - nowSeconds();
    m_refreshTimer.start(
        static_cast<int>(std::clamp<qint64>(wait, minimumDelaySeconds, 24 * 3600) * 1000));
}

} // namespace palomir::backend
