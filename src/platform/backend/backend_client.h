#pragma once

#include "platform/backend/errors.h"
#include "platform/backend/query.h"
#include "platform/backend/session.h"
#include "platform/secure_store.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace palomir::backend {

enum class AuthEvent { InitialSession, SignedIn, SignedOut, TokenRefreshed, UserUpdated };

// What a write asks back from the backend.
enum class Returning { Minimal, Rows, Single };

struct FunctionReply {
    int status = 0;
    QJsonValue body;
};

// The one client of the backend: authentication with a persisted session, table queries and
// writes, remote procedures and server functions.
class BackendClient : public QObject {
    Q_OBJECT

public:
    struct Settings {
        QUrl baseUrl;
        QString publishableKey;
    };
    // Build-time defaults, overridden by PALOMIR_BACKEND_URL and PALOMIR_BACKEND_KEY.
    static Settings settingsFromEnvironment();
    // Plain http is refused unless the host is a loopback address.
    static bool isAcceptableBaseUrl(const QUrl& url);

    // Throws std::invalid_argument for an address it refuses or a missing address or key.
    BackendClient(Settings settings, std::shared_ptr<SecureStore> store, QObject* parent = nullptr);

    // Restores a saved session; one that cannot be used is dropped with a warning.
    QCoro::Task<> initialize();

    const std::optional<Session>& currentSession() const { return m_session; }
    std::optional<QString> currentUserId() const;

    QCoro::Task<Session> signInWithPassword(QString email, QString password);
    // Answers the session, or nothing when the account must confirm its e-mail first.
    QCoro::Task<std::optional<Session>> signUp(QString email, QString password);
    QCoro::Task<> signOut(QString scope = QStringLiteral("local"));
    QCoro::Task<> resetPasswordForEmail(QString email);
    // Trades the refresh token for a new session. Only an answer that the refresh token is invalid
    // ends the session; any other failure keeps it and tries again later.
    QCoro::Task<> refreshSession();

    // A timeout of zero uses the client's own; otherwise the whole answer must arrive within it,
    // and when it passes TimeoutError names `what`.
    QCoro::Task<QJsonArray> select(Query query, std::chrono::milliseconds timeout = {},
                                   QString what = {});
    QCoro::Task<QJsonObject> single(Query query);
    // Zero rows: nothing; one: the row; more: the backend's 406 error.
    QCoro::Task<std::optional<QJsonObject>> maybeSingle(Query query);
    QCoro::Task<QJsonValue> insert(QString table, QJsonValue rows,
                                   Returning returning = Returning::Minimal,
                                   QString select = QStringLiteral("*"));
    QCoro::Task<QJsonValue> update(Query filters, QJsonObject values,
                                   Returning returning = Returning::Minimal);
    QCoro::Task<QJsonValue> remove(Query filters, Returning returning = Returning::Minimal);
    QCoro::Task<QJsonValue> rpc(QString function, QJsonObject params = {});
    QCoro::Task<FunctionReply> invoke(QString function, QJsonObject body = {});

    // Requests sent whose answers have not arrived yet.
    int requestsInFlight() const { return *m_inFlight; }

    // Seconds before expiry at which the session is refreshed ahead.
    static constexpr int kRefreshMargin = 90;
    static constexpr int kMinimumRefreshDelay = 30;

signals:
    void authStateChanged(palomir::backend::AuthEvent event);

private:
    struct Raw {
        int status = 0;
        QByteArray body;
        QByteArray contentType;
    };
    using MakeRequest = std::function<QNetworkRequest()>;

    QNetworkRequest request(const QString& path, bool withSession) const;
    QCoro::Task<Raw> send(QByteArray verb, QNetworkRequest req, QByteArray body,
                          QString timeoutWhat = {},
                          QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // Sends a data request; after an expired-token answer refreshes once and repeats once.
    QCoro::Task<Raw>
    sendAuthorized(QByteArray verb, const MakeRequest& make, QByteArray body,
                   QString timeoutWhat = {},
                   QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    QCoro::Task<QJsonValue> dataRequest(QByteArray verb, QString path, QByteArray body,
                                        Returning returning, bool single,
                                        std::chrono::milliseconds timeout = {},
                                        QString timeoutWhat = {});
    QCoro::Task<Session> authRequest(QString path, QJsonObject body);
    QCoro::Task<> setSession(std::optional<Session> session, AuthEvent event);
    // Refreshes ahead of expiry; `minimumDelay` keeps short-lived tokens from refreshing in a loop.
    void scheduleRefresh(int minimumDelaySeconds = kMinimumRefreshDelay);

    Settings m_settings;
    std::shared_ptr<SecureStore> m_store;
    QNetworkAccessManager m_network;
    std::optional<Session> m_session;
    QTimer m_refreshTimer;
    bool m_refreshing = false;
    std::shared_ptr<int> m_inFlight = std::make_shared<int>(0);
};

} // namespace palomir::backend

Q_DECLARE_METATYPE(palomir::backend::AuthEvent)
