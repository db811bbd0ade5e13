// The auth API of palomir-server, over loopback against the real binary.
#include "raw_client.h"
#include "server_fixture.h"

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using namespace palomir::test;

namespace {

// Walks the outbox from the newest mail to the oldest, as QDir::Time sorts by modification time,
// and returns the first six-digit code in a mail addressed to `email`. Asking twice for the same
// address therefore gives the later code. A mail to that address without a code is passed over,
// and with no match at all the result is an empty string, which recoveryByCode uses to show that
// nothing was sent.
QString lastMailCode(const ServerProcess& server, const QString& email) {
    QDir outbox(server.dataDir() + "/outbox");
    auto files = outbox.entryInfoList({"*.eml"}, QDir::Files, QDir::Time);
    for (const auto& info : files) {
        QFile f(info.filePath());
        f.open(QIODevice::ReadOnly);
        QString text = QString::fromUtf8(f.readAll());
        if (!text.contains("To: " + email))
            continue;
        // The code must stand at the end of a line after a colon and a space, so "code: 123456"
        // followed by a newline gives "123456". Longer numbers and digits elsewhere in the text do
        // not match.
        auto m = QRegularExpression(": (\\d{6})\\n").match(text);
        if (m.hasMatch())
            return m.captured(1);
    }
    return {};
}

// An object without error_code gives an empty string, so a comparison fails with both values shown
// instead of throwing. The default is a std::string, so the result can be compared with text
// directly.
std::string errorCode(const Reply& r) {
    return r.body.value("error_code", std::string());
}

// Runs SQL on a server's database while it runs: how tests move its stored times back.
bool onDatabase(const ServerProcess& server, const std::string& sql) {
    return runSql(server.dataDir(), sql);
}

} // namespace

// Drives sign-up, sign-in, tokens, sessions, mail codes and rate limits through HTTP. Tests that
// can live with each other's accounts share one server, started by whichever of them runs first,
// so that a single test can also be run alone; each uses its own e-mail addresses there. Tests
// that count failures, read mail, move stored times or need other options start a server of their
// own, because those effects would leak into the others.
class TestServerAuth : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void signUpAnswers_data();
    void signUpAnswers();
    void signInAnswers_data();
    void signInAnswers();
    void apiKeyIsRequired_data();
    void apiKeyIsRequired();
    void secretsAreOwnerOnly();
    void generatedKeyIsPrintedOnceAndKept();
    void accessTokenClaims();
    void refreshRotates();
    void reusedOlderTokenEndsSession();
    void logoutScopes();
    void expiredAndForgedTokens_data();
    void expiredAndForgedTokens();
    void malformedTokens_data();
    void malformedTokens();
    void confirmationByCode();
    void recoveryByCode();
    void signInIsRateLimited();
    void signInFailuresCountPerPlace();
    void passwordChangeEndsOtherSessions();
    void parentGraceAndIdleSessions();

private:
    // Null until the first test that uses the shared server creates it; cleanupTestCase stops it
    // and checks how it ended.
    std::unique_ptr<ServerProcess> m_server;
};

// The code and message columns are read for refused rows only, so the accepted row leaves them
// empty. The NUL row gives its length, 18, explicitly: built from a plain C string, the address
// would end after "nul" and the row would test something else.
void TestServerAuth::signUpAnswers_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("new account") << "nova@palomir.test"
                                 << "segredo1" << 200 << ""
                                 << "";
    // Differs from the account the test creates first in letter case alone, so it is refused only
    // if addresses are compared without regard to case.
    QTest::newRow("taken, other case") << "DONO@palomir.test"
                                       << "segredo1" << 422 << "user_already_exists"
                                       << "User already registered";
    // Five characters, one short of the minimum of six.
    QTest::newRow("short password") << "curta@palomir.test"
                                    << "12345" << 422 << "weak_password"
                                    << "Password should be at least 6 characters.";
    QTest::newRow("bad e-mail") << "sem-arroba"
                                << "segredo1" << 400 << "validation_failed"
                                << "Unable to validate email address: invalid format";
    // An empty password counts as a missing field, with 400 and validation_failed, and not as a
    // weak password, which would be 422.
    QTest::newRow("no password") << "vazia@palomir.test"
                                 << "" << 400 << "validation_failed"
                                 << "Signup requires a valid password";
    // PostgreSQL would have kept "nul" as the address.
    QTest::newRow("a NUL in the e-mail")
        << QString::fromStdString(std::string("nul\0x@palomir.test", 18)) << "segredo1" << 400
        << "validation_failed"
        << "Texts cannot contain the NUL character";
}

// Every row gets a fresh server, so the outcome cannot depend on accounts made by the rows before
// it.
void TestServerAuth::signUpAnswers() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    Api api(server.port());
    // The account that the "taken" row collides with; the other rows do not need it, but they show
    // that its presence does not disturb them.
    QVERIFY(!api.signUp("dono@palomir.test").empty());
    auto r = api.post("/auth/v1/signup",
                      {{"email", email.toStdString()}, {"password", password.toStdString()}});
    QCOMPARE(r.status, status);
    if (status == 200) {
        // The key doubles as the failure message, so a missing field is named in the test output.
        for (auto key : {"access_token", "refresh_token", "expires_in", "expires_at", "user"})
            QVERIFY2(r.body.contains(key), key);
        QCOMPARE(r.body["token_type"], "bearer");
        QCOMPARE(r.body["user"]["email"], email.toStdString());
        // The lifetime in seconds when the server is started without --access-token-ttl;
        // accessTokenClaims checks the same hour inside the token.
        QCOMPARE(r.body["expires_in"], 3600);
    } else {
        // In a refusal "code" repeats the HTTP status as a number, while the textual reason is in
        // "error_code".
        QCOMPARE(r.body["code"], status);
        QCOMPARE(errorCode(r), code.toStdString());
        QCOMPARE(r.body["msg"], message.toStdString());
    }
}

// The rows pin down an asymmetry: the address is trimmed and its case ignored, while the password
// must match exactly, down to a trailing space or the case of one letter.
void TestServerAuth::signInAnswers_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::newRow("right") << "leitor@palomir.test"
                           << "Senha forte!" << 200 << "";
    QTest::newRow("e-mail in other case and padded") << "  Leitor@Palomir.TEST "
                                                     << "Senha forte!" << 200 << "";
    QTest::newRow("password is not trimmed") << "leitor@palomir.test"
                                             << "Senha forte! " << 400 << "invalid_credentials";
    QTest::newRow("wrong password") << "leitor@palomir.test"
                                    << "senha forte!" << 400 << "invalid_credentials";
    // Expects the same status, code and message as a wrong password, so the reply does not tell
    // whether the address has an account.
    QTest::newRow("unknown address") << "ninguem@palomir.test"
                                     << "Senha forte!" << 400 << "invalid_credentials";
}

void TestServerAuth::signInAnswers() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QString, code);
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port());
    // The first row creates the account. For later rows on the same server it already exists, so
    // the result of this call is deliberately not checked.
    api.signUp("leitor@palomir.test", "Senha forte!");
    auto r = api.post("/auth/v1/token?grant_type=password",
                      {{"email", email.toStdString()}, {"password", password.toStdString()}});
    QCOMPARE(r.status, status);
    if (status == 200) {
        QCOMPARE(r.body["user"]["email"], "leitor@palomir.test");
        // Uses the new access token at once: it has to lead back to the very user the sign-in
        // reply named.
        auto me = api.get("/auth/v1/user", r.body["access_token"]);
        QCOMPARE(me.status, 200);
        QCOMPARE(me.body["id"], r.body["user"]["id"]);
    } else {
        QCOMPARE(errorCode(r), code.toStdString());
        QCOMPARE(r.body["msg"], "Invalid login credentials");
    }
}

void TestServerAuth::apiKeyIsRequired_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << ""
                             << "No API key found in request";
    QTest::newRow("wrong") << "palomir-test-publishable-kez"
                           << "Invalid API key";
}

// The two rows differ in the message but share the status: an empty key is reported as absent, any
// other text that does not match as invalid.
void TestServerAuth::apiKeyIsRequired() {
    QFETCH(QString, key);
    QFETCH(QString, message);
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port(), key.toStdString());
    // One path for each of the auth, REST and function prefixes. The body would do for a sign-up,
    // so a 401 there comes from the key and not from the fields. The message must be the same on
    // all three, whatever the route behind it expects.
    for (auto path : {"/auth/v1/signup", "/rest/v1/rpc/top_watched", "/functions/v1/pedido"}) {
        auto r = api.post(path, {{"email", "x@palomir.test"}, {"password", "segredo1"}});
        QCOMPARE(r.status, 401);
        QCOMPARE(r.body["message"], message.toStdString());
    }
    // The key is checked on reads too. With the right key this same request needs no access token,
    // as the tests of the HTTP front show, so the key is the sole reason for the refusal.
    QCOMPARE(api.get("/rest/v1/app_release").status, 401);
}

// Both files are made by the server in its data directory. Whoever reads jwt_secret can sign
// tokens the server accepts, as malformedTokens does below, so the mode matters as much as the
// content.
void TestServerAuth::secretsAreOwnerOnly() {
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    for (auto name : {"jwt_secret", "at_rest_key"}) {
        struct stat st {};
        QVERIFY2(::stat(QFile::encodeName(m_server->dataDir() + "/" + name).constData(), &st) == 0,
                 name);
        // The mask drops the file type bits that st_mode also holds and leaves the permissions:
        // 0600 is read and write for the owner and nothing for group or others.
        QCOMPARE(st.st_mode & 0777, 0600u);
    }
}

// Runs the binary directly instead of through ServerProcess, because it needs the raw standard
// output and two starts on one data directory. The first start has to make and print a key; the
// second has to find it and stay silent.
void TestServerAuth::generatedKeyIsPrintedOnceAndKept() {
    QTemporaryDir dir;
    // Starts the server on a free port, gathers its output into `out` and stops it again. It
    // returns false only when the process could not be started; a server that starts but prints
    // nothing shows up in the checks on `out`.
    auto start = [&](QString* out) {
        QProcess p;
        p.start(ServerProcess::binary(), {"--listen", "127.0.0.1:0", "--data", dir.path()});
        if (!p.waitForStarted())
            return false;
        // Ends when the server says it is listening, or when five seconds pass without new output,
        // so a server that hangs cannot hang the test.
        while (!out->contains("listening on") && p.waitForReadyRead(5000))
            *out += QString::fromUtf8(p.readAllStandardOutput());
        // Waits a little longer for lines printed after "listening on". Without it, a key printed
        // late would be missed and the check that the second start prints none would prove
        // nothing.
        p.waitForReadyRead(300);
        *out += QString::fromUtf8(p.readAllStandardOutput());
        // The process has to be gone before the lambda returns, since the next start opens the
        // same directory.
        p.terminate();
        p.waitForFinished();
        return true;
    };
    QString first, second;
    QVERIFY(start(&first));
    QVERIFY(start(&second));
    auto m = QRegularExpression("publishable key: (\\S+)").match(first);
    QVERIFY2(m.hasMatch(), qPrintable(first));
    QVERIFY(!second.contains("publishable key"));
    QFile kept(dir.path() + "/publishable_key");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // The file may end in a newline, which is not part of the key, so it is trimmed before the
    // comparison.
    QCOMPARE(QString::fromUtf8(kept.readAll()).trimmed(), m.captured(1));
    // Masks out the two read bits that must be clear; comparing with an empty QFile::Permissions
    // fails if either is set.
    QCOMPARE(kept.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

void TestServerAuth::accessTokenClaims() {
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port());
    auto s = api.signUp("claims@palomir.test");
    QString token = QString::fromStdString(s["access_token"]);
    // A signed JWT is header, claims and signature joined by dots. The first two are plain
    // base64url JSON, so they can be read here without the secret.
    auto parts = token.split('.');
    QCOMPARE(parts.size(), 3);
    auto header = json::parse(
        QByteArray::fromBase64(parts[0].toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
    auto claims = json::parse(
        QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
    QCOMPARE(header["alg"], "HS256");
    QCOMPARE(claims["sub"], s["user"]["id"]);
    QCOMPARE(claims["role"], "authenticated");
    QCOMPARE(claims["aud"], "authenticated");
    QCOMPARE(claims["email"], "claims@palomir.test");
    QVERIFY(claims["session_id"].is_string());
    // exp and iat are both in seconds. Comparing their difference keeps the check independent of
    // the clock at the time of the run.
    QCOMPARE(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
    // The reply repeats the expiry as an absolute time, so a client need not decode the token to
    // know when to refresh; the two must not drift apart.
    QCOMPARE(s["expires_at"], claims["exp"]);
}

// Each refresh replaces the refresh token. The token just replaced, the parent of the current one,
// still answers for a short while; what happens after that is covered by
// parentGraceAndIdleSessions, and older tokens by reusedOlderTokenEndsSession.
void TestServerAuth::refreshRotates() {
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port());
    auto s0 = api.signUp("girar@palomir.test");
    // Takes json, so a token can be passed as it stands in a reply and a string literal works as
    // well.
    auto refresh = [&](const json& token) {
        return api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
    };
    auto r1 = refresh(s0["refresh_token"]);
    QCOMPARE(r1.status, 200);
    QVERIFY(r1.body["refresh_token"] != s0["refresh_token"]);
    QCOMPARE(api.get("/auth/v1/user", r1.body["access_token"]).status, 200);

    // The reply to r1 may have been lost: the parent answers the current session again.
    auto again = refresh(s0["refresh_token"]);
    QCOMPARE(again.status, 200);
    // The parent yields the same token r1 received, not a third one. If it rotated again, a client
    // that did get r1 would be left holding a token already replaced.
    QCOMPARE(again.body["refresh_token"], r1.body["refresh_token"]);

    auto unknown = refresh("nao-existe");
    QCOMPARE(unknown.status, 400);
    QCOMPARE(errorCode(unknown), "refresh_token_not_found");
}

// Builds the chain s0, r1, r2 and then presents s0 again. It is now two steps behind the current
// token, so no lost reply explains it, and the server treats it as a copied token and ends the
// whole session.
void TestServerAuth::reusedOlderTokenEndsSession() {
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port());
    auto s0 = api.signUp("reuso@palomir.test");
    auto refresh = [&](const json& token) {
        return api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
    };
    auto r1 = refresh(s0["refresh_token"]);
    auto r2 = refresh(r1.body["refresh_token"]);
    QCOMPARE(r2.status, 200);
    auto stale = refresh(s0["refresh_token"]);
    QCOMPARE(stale.status, 400);
    QCOMPARE(errorCode(stale), "refresh_token_already_used");
    // Not just the stale token is refused: the newest one, valid a moment ago, went down with the
    // session.
    QCOMPARE(refresh(r2.body["refresh_token"]).status, 400);
    // The access token still has most of its hour left by its own exp claim. Its refusal shows
    // that REST requests look up the session and do not rely on the signature and expiry alone.
    auto rest = api.get("/rest/v1/profiles", r2.body["access_token"]);
    QCOMPARE(rest.status, 401);
    QCOMPARE(rest.body["message"], "JWT expired");
}

// Three sign-ins give three independent sessions: `a` ends itself with the local scope, then `b`
// ends all with the global one, and `c` is the bystander that must be affected by the second call
// alone.
void TestServerAuth::logoutScopes() {
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port());
    api.signUp("sair@palomir.test");
    auto a = api.signIn("sair@palomir.test");
    auto b = api.signIn("sair@palomir.test");
    auto c = api.signIn("sair@palomir.test");
    QCOMPARE(api.post("/auth/v1/logout?scope=local", json(), a["access_token"]).status, 204);
    auto gone = api.get("/auth/v1/user", a["access_token"]);
    // The auth routes refuse a dead session with 403 and bad_jwt, whereas the REST routes answer
    // 401; clients have to handle both.
    QCOMPARE(gone.status, 403);
    QCOMPARE(errorCode(gone), "bad_jwt");
    QCOMPARE(api.get("/auth/v1/user", b["access_token"]).status, 200);
    QCOMPARE(api.post("/auth/v1/logout?scope=global", json(), b["access_token"]).status, 204);
    QCOMPARE(api.get("/auth/v1/user", c["access_token"]).status, 403);
    // Global logout has to end the refresh token of the other session too, or that client could
    // simply fetch a new access token.
    auto refresh = api.post("/auth/v1/token?grant_type=refresh_token",
                            {{"refresh_token", c["refresh_token"]}});
    QCOMPARE(refresh.status, 400);
}

void TestServerAuth::expiredAndForgedTokens_data() {
    QTest::addColumn<bool>("forge");
    QTest::addColumn<QString>("message");
    QTest::newRow("expired") << false << "JWT expired";
    QTest::newRow("forged signature") << true << "JWT invalid";
}

void TestServerAuth::expiredAndForgedTokens() {
    QFETCH(bool, forge);
    QFETCH(QString, message);
    // The lifetime is set for the whole server, so each row needs its own. With -5 every token is
    // issued five seconds past its expiry, which tests expiry without waiting; the forged row
    // keeps the default, so that its token fails for the signature and not for its age.
    ServerProcess server(forge ? QStringList{} : QStringList{"--access-token-ttl", "-5"});
    Api api(server.port());
    auto s = api.signUp("tempo@palomir.test");
    std::string token = s["access_token"];
    if (forge) {
        // Same header and claims, claims changed to another user: the signature no longer fits.
        auto dot = token.find('.');
        // Cuts out the middle part between the two dots: in "aaa.bbb.ccc" they are at 3 and 7, so
        // the part starts at 4 and is 7 - 3 - 1 = 3 characters long.
        auto dot2 = token.find('.', dot + 1);
        auto claims = json::parse(
            QByteArray::fromBase64(QByteArray::fromStdString(token.substr(dot + 1, dot2 - dot - 1)),
                                   QByteArray::Base64UrlEncoding)
                .toStdString());
        // A well-formed id, so the token is not refused for the shape of its subject.
        claims["sub"] = "00000000-0000-4000-8000-000000000000";
        // Puts the token together again with the old header and the old signature, dots included.
        // JWT parts carry no "=" padding, hence OmitTrailingEquals.
        token = token.substr(0, dot + 1) +
                QByteArray::fromStdString(claims.dump())
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                    .toStdString() +
                token.substr(dot2);
    }
    auto r = api.get("/rest/v1/profiles", token);
    QCOMPARE(r.status, 401);
    // Expired and forged tokens share this code; the message is what tells them apart.
    QCOMPARE(r.body["code"], "PGRST303");
    QCOMPARE(r.body["message"], message.toStdString());
    // Goes through all headers, since the challenge may stand anywhere among them, and asks for
    // invalid_token inside its value and not for an exact text.
    bool challenged = false;
    for (const auto& [k, v] : r.headers)
        challenged =
            challenged || (k == "WWW-Authenticate" && v.find("invalid_token") != std::string::npos);
    QVERIFY(challenged);
    // The function route has one message for both cases, unlike REST, and the auth route answers
    // 403 for both.
    auto fn = api.post("/functions/v1/pedido", json::object(), token);
    QCOMPARE(fn.status, 401);
    QCOMPARE(fn.body["message"], "Invalid JWT");
    QCOMPARE(api.get("/auth/v1/user", token).status, 403);
}

namespace {

// The encoding JWTs use for all three of their parts: the URL-safe alphabet without padding.
QByteArray b64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

void TestServerAuth::malformedTokens_data() {
    // A token as header.claims, signed with the server's own secret: what reaches the checks past
    // the signature too. Placeholders in the claims: SUB (the account), SESSION, EXP.
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("claims");
    // SUB and SESSION stand inside quotes and EXP does not, so filling them in gives the correct
    // types. The rows below replace a value together with its quotes to change its type.
    const QString good = R"({"sub":"SUB","role":"authenticated","session_id":"SESSION",)"
                         R"("email":"torto@palomir.test","exp":EXP})";
    const QString hs256 = R"({"alg":"HS256","typ":"JWT"})";
    // Lists the right algorithm, but as an array: code that assumes a string here would throw or
    // misread it.
    QTest::newRow("alg as a list") << R"({"alg":["HS256"],"typ":"JWT"})" << good;
    QTest::newRow("alg null") << R"({"alg":null})" << good;
    QTest::newRow("alg a number") << R"({"alg":256})" << good;
    // The signature that the test adds is a valid HMAC even here, so the refusal has to come from
    // the algorithm named in the header.
    QTest::newRow("alg none") << R"({"alg":"none"})" << good;
    QTest::newRow("header a list") << R"(["HS256"])" << good;
    // Cut off in the middle of the object, so parsing itself fails. It must end in a 401 like the
    // rest and not in a server error.
    QTest::newRow("header not JSON") << R"({"alg":)" << good;
    QTest::newRow("claims not JSON") << hs256 << R"({"sub":)";
    QTest::newRow("claims a list") << hs256 << R"(["SUB"])";
    // replace() changes the string it is called on, so each row works on a copy and `good` stays
    // intact for the next.
    QTest::newRow("role a number") << hs256 << QString(good).replace(R"("authenticated")", "5");
    QTest::newRow("role null") << hs256 << QString(good).replace(R"("authenticated")", "null");
    QTest::newRow("email a list") << hs256
                                  << QString(good).replace(R"("torto@palomir.test")",
                                                           R"(["a","b"])");
    QTest::newRow("email an object")
        << hs256 << QString(good).replace(R"("torto@palomir.test")", R"({"x":1})");
    QTest::newRow("session a number") << hs256 << QString(good).replace(R"("SESSION")", "7");
    QTest::newRow("sub a number") << hs256 << QString(good).replace(R"("SUB")", "7");
    // Adds quotes around the placeholder, which the test fills in later: the claim becomes the
    // correct time, but as text instead of a number.
    QTest::newRow("exp as text") << hs256 << QString(good).replace("EXP", R"("EXP")");
    QTest::newRow("exp a list") << hs256 << QString(good).replace("EXP", "[EXP]");
}

// Sends a correctly signed but misshapen token to the REST, function and auth routes. Each must
// refuse it in its own usual way, and none may crash or fall back to treating the caller as
// anonymous.
void TestServerAuth::malformedTokens() {
    QFETCH(QString, header);
    QFETCH(QString, claims);
    if (!m_server)
        m_server = std::make_unique<ServerProcess>();
    Api api(m_server->port());
    // The rows share the server and the account: the first signs up, and the later ones get an
    // empty result and sign in instead.
    auto s = api.signUp("torto@palomir.test");
    if (s.empty())
        s = api.signIn("torto@palomir.test");
    QVERIFY(!s.empty());
    // The session of a real token, so that only the malformed part can make the token fail.
    const auto real = QByteArray::fromStdString(s["access_token"].get<std::string>()).split('.');
    const json realClaims =
        json::parse(QByteArray::fromBase64(real[1], QByteArray::Base64UrlEncoding).toStdString());
    // The search is case-sensitive, so the lower-case keys "sub", "session_id" and "exp" are left
    // alone. Rows that removed a placeholder are unaffected, as replace() does nothing when the
    // text is absent.
    claims.replace("SUB", QString::fromStdString(realClaims["sub"]))
        .replace("SESSION", QString::fromStdString(realClaims["session_id"]))
        .replace("EXP", QString::number(realClaims["exp"].get<long long>()));
    QFile secretFile(m_server->dataDir() + "/jwt_secret");
    QVERIFY(secretFile.open(QIODevice::ReadOnly));
    const QByteArray secret = secretFile.readAll().trimmed();
    // The signature covers this encoded text, not the JSON, so the token must carry exactly these
    // bytes. QMessageAuthenticationCode::hash takes the message first and the key second; swapped,
    // every row would fail on the signature and the later checks would go untested.
    const QByteArray input = b64url(header.toUtf8()) + "." + b64url(claims.toUtf8());
    const std::string token =
        (input + "." +
         b64url(QMessageAuthenticationCode::hash(input, secret, QCryptographicHash::Sha256)))
            .toStdString();

    auto rest = api.get("/rest/v1/profiles", token);
    QCOMPARE(rest.status, 401);
    QCOMPARE(rest.body["code"], "PGRST303");
    QCOMPARE(rest.body["message"], "JWT invalid");
    // Calling a function by RPC goes through the same token check as reading a table.
    auto rpc = api.post("/rest/v1/rpc/top_watched", json::object(), token);
    QCOMPARE(rpc.status, 401);
    auto fn = api.post("/functions/v1/pedido", json::object(), token);
    QCOMPARE(fn.status, 401);
    QCOMPARE(fn.body["message"], "Invalid JWT");
    auto user = api.get("/auth/v1/user", token);
    QCOMPARE(user.status, 403);
    QCOMPARE(errorCode(user), "bad_jwt");
    // Logout with such a token must not end the session named in its claims, which the last check
    // confirms with the real token.
    QCOMPARE(api.post("/auth/v1/logout", json(), token).status, 403);
    // The well-formed token of the same session still works.
    QCOMPARE(api.get("/rest/v1/profiles", s["access_token"]).status, 200);
}

// With --confirm-email a sign-up opens no session. The user is returned at the top level of the
// reply instead of under "user", and the account is unusable until the mailed code comes back.
void TestServerAuth::confirmationByCode() {
    ServerProcess server({"--confirm-email"});
    Api api(server.port());
    auto r =
        api.post("/auth/v1/signup", {{"email", "conf@palomir.test"}, {"password", "segredo1"}});
    QCOMPARE(r.status, 200);
    QVERIFY(!r.body.contains("access_token"));
    QCOMPARE(r.body["email"], "conf@palomir.test");
    // The password is right, so this reply may name the real obstacle instead of the general
    // "invalid credentials".
    auto early = api.post("/auth/v1/token?grant_type=password",
                          {{"email", "conf@palomir.test"}, {"password", "segredo1"}});
    QCOMPARE(early.status, 400);
    QCOMPARE(errorCode(early), "email_not_confirmed");
    auto code = lastMailCode(server, "conf@palomir.test");
    QCOMPARE(code.size(), 6);
    // Picks a code that is certain to be wrong: 000000, unless that happens to be the real one, in
    // which case 111111.
    auto wrong = api.post("/auth/v1/verify", {{"type", "signup"},
                                              {"email", "conf@palomir.test"},
                                              {"token", code == "000000" ? "111111" : "000000"}});
    QCOMPARE(wrong.status, 403);
    // A wrong attempt does not use up the real code, which still works here and opens the first
    // session.
    auto ok = api.post(
        "/auth/v1/verify",
        {{"type", "signup"}, {"email", "conf@palomir.test"}, {"token", code.toStdString()}});
    QCOMPARE(ok.status, 200);
    QVERIFY(ok.body.contains("access_token"));
    QVERIFY(!api.signIn("conf@palomir.test", "segredo1").empty());
}

// Follows a forgotten password from the request through the mailed code to the new password. The
// code opens an ordinary session, and the password is then changed with that session's access
// token.
void TestServerAuth::recoveryByCode() {
    ServerProcess server;
    Api api(server.port());
    api.signUp("esqueci@palomir.test", "antiga123");
    // An unknown address gets the same 200 as a known one, with an empty object, so the reply
    // reveals nothing; the difference shows in the outbox alone.
    auto unknown = api.post("/auth/v1/recover", {{"email", "ninguem@palomir.test"}});
    QCOMPARE(unknown.status, 200);
    QCOMPARE(unknown.body, json::object());
    QVERIFY(lastMailCode(server, "ninguem@palomir.test").isEmpty());
    QCOMPARE(api.post("/auth/v1/recover", {{"email", "esqueci@palomir.test"}}).status, 200);
    // Read without waiting, so the mail has to be in the outbox before the reply to /recover is
    // sent.
    auto code = lastMailCode(server, "esqueci@palomir.test");
    QCOMPARE(code.size(), 6);
    auto s = api.post(
        "/auth/v1/verify",
        {{"type", "recovery"}, {"email", "esqueci@palomir.test"}, {"token", code.toStdString()}});
    QCOMPARE(s.status, 200);
    // The same request a second time: a code works once.
    auto reused = api.post(
        "/auth/v1/verify",
        {{"type", "recovery"}, {"email", "esqueci@palomir.test"}, {"token", code.toStdString()}});
    QCOMPARE(reused.status, 403);
    // Refused for its length like a short password at sign-up. The session survives the refusal,
    // as the next request uses the same token.
    auto weak = api.request("PUT", "/auth/v1/user", json{{"password", "123"}}.dump(),
                            s.body["access_token"]);
    QCOMPARE(weak.status, 422);
    auto put = api.request("PUT", "/auth/v1/user", json{{"password", "nova1234"}}.dump(),
                           s.body["access_token"]);
    QCOMPARE(put.status, 200);
    QVERIFY(api.signIn("esqueci@palomir.test", "antiga123").empty());
    QVERIFY(!api.signIn("esqueci@palomir.test", "nova1234").empty());
}

// Two limits are at work, one on failures for an account and a wider one on failures from one
// client. The order matters: `outro` has to sign in while the client's count is still low, and be
// refused once it is high.
void TestServerAuth::signInIsRateLimited() {
    ServerProcess server;
    Api api(server.port());
    api.signUp("alvo@palomir.test", "certa123");
    api.signUp("outro@palomir.test", "certa123");
    for (int i = 0; i < 10; ++i)
        QCOMPARE(api.post("/auth/v1/token?grant_type=password",
                          {{"email", "alvo@palomir.test"}, {"password", "errada"}})
                     .status,
                 400);
    // The password is right this time. After ten failures the limit answers before the password
    // matters, or guessing could go on until it hit.
    auto blocked = api.post("/auth/v1/token?grant_type=password",
                            {{"email", "alvo@palomir.test"}, {"password", "certa123"}});
    QCOMPARE(blocked.status, 429);
    QCOMPARE(errorCode(blocked), "over_request_rate_limit");
    QVERIFY(!api.signIn("outro@palomir.test", "certa123").empty());
    // The same client guessing across many addresses is stopped too.
    for (int i = 0; i < 20; ++i)
        api.post("/auth/v1/token?grant_type=password",
                 {{"email", "x" + std::to_string(i) + "@palomir.test"}, {"password", "errada"}});
    // By now the client has made ten wrong guesses at `alvo` and twenty at unknown addresses, so
    // it is refused even for an account with no failures of its own.
    QCOMPARE(api.post("/auth/v1/token?grant_type=password",
                      {{"email", "outro@palomir.test"}, {"password", "certa123"}})
                 .status,
             429);
    // Recovery has its own limit, five mails for an address, and the blocked sign-ins above do not
    // count towards it; the sixth request is refused.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(api.post("/auth/v1/recover", {{"email", "alvo@palomir.test"}}).status, 200);
    QCOMPARE(api.post("/auth/v1/recover", {{"email", "alvo@palomir.test"}}).status, 429);
}

// Checks that the limit holds under simultaneous requests, and that failures are counted for the
// account and the client's address together, so a flood from one place does not lock the owner out
// elsewhere.
void TestServerAuth::signInFailuresCountPerPlace() {
    ServerProcess server;
    Api api(server.port());
    api.signUp("dona@palomir.test", "certa123");
    // Many guesses at once: the count is taken before each check, so only the limit gets through.
    std::mutex m;
    std::map<int, int> answers; // status → how many
    std::vector<std::thread> guesses;
    for (int i = 0; i < 64; ++i)
        guesses.emplace_back([&] {
            // Each thread has its own Api, so the requests really run side by side and share no
            // connection.
            auto r = Api(server.port())
                         .post("/auth/v1/token?grant_type=password",
                               {{"email", "dona@palomir.test"}, {"password", "errada"}});
            // The map is shared by all 64 threads; the lock is taken after the reply, so it does
            // not put the requests in a queue. Once they are joined, the map is read without it.
            std::lock_guard lock(m);
            ++answers[r.status];
        });
    for (auto& t : guesses)
        t.join();
    QString seen;
    for (auto [status, count] : answers)
        seen += QStringLiteral("%1×%2 ").arg(count).arg(status);
    // 10 + 54 = 64, so every guess is accounted for. If a failure were counted after the password
    // check, several guesses could pass before the count rose, and more than ten would get 400.
    QVERIFY2(answers[400] == 10 && answers[429] == 54, qPrintable(seen));
    // The flood came from one address: the owner elsewhere still signs in.
    std::string body = json{{"email", "dona@palomir.test"}, {"password", "certa123"}}.dump();
    auto request = [&](const char* from) {
        return rawStatus(server.port(),
                         "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: x\r\n"
                         "Connection: close\r\napikey: " +
                             std::string(kTestKey) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body,
                         from);
    };
    QCOMPARE(request("127.0.0.2"), 200);
    // The same correct request from the address of the flood is still refused, so the 200 above
    // was not simply the limit running out.
    QCOMPARE(request("127.0.0.1"), 429);
}

// A password change ends every session but the one that made it. This is tried twice, from an
// ordinary session and from one opened by a recovery code, so that someone who held an old session
// loses it either way.
void TestServerAuth::passwordChangeEndsOtherSessions() {
    ServerProcess server;
    Api api(server.port());
    auto a = api.signUp("troca@palomir.test", "antiga123");
    auto b = api.signIn("troca@palomir.test", "antiga123");
    auto changed = api.request("PUT", "/auth/v1/user", json{{"password", "nova12345"}}.dump(),
                               a["access_token"]);
    QCOMPARE(changed.status, 200);
    QCOMPARE(api.get("/auth/v1/user", a["access_token"]).status, 200);
    QCOMPARE(api.get("/auth/v1/user", b["access_token"]).status, 403);
    auto refreshB = api.post("/auth/v1/token?grant_type=refresh_token",
                             {{"refresh_token", b["refresh_token"]}});
    QCOMPARE(refreshB.status, 400);
    // Not "already used": this token was never rotated, it went away together with its session.
    QCOMPARE(errorCode(refreshB), "refresh_token_not_found");

    // Through recovery: the session the code opens sets the password and ends the others.
    QCOMPARE(api.post("/auth/v1/recover", {{"email", "troca@palomir.test"}}).status, 200);
    auto code = lastMailCode(server, "troca@palomir.test");
    QVERIFY(!code.isEmpty());
    auto c = api.post(
        "/auth/v1/verify",
        {{"type", "recovery"}, {"email", "troca@palomir.test"}, {"token", code.toStdString()}});
    QCOMPARE(c.status, 200);
    QCOMPARE(api.request("PUT", "/auth/v1/user", json{{"password", "outra1234"}}.dump(),
                         c.body["access_token"])
                 .status,
             200);
    // `a` outlived the first change because it made it; this time the change came from `c`, so `a`
    // ends as well.
    QCOMPARE(api.get("/auth/v1/user", a["access_token"]).status, 403);
    QCOMPARE(api.get("/auth/v1/user", c.body["access_token"]).status, 200);
    QVERIFY(!api.signIn("troca@palomir.test", "outra1234").empty());
}

// Time limits are tested by moving the stored times back in the database, not by waiting. The
// server reads them on each request, so a change takes effect at once.
void TestServerAuth::parentGraceAndIdleSessions() {
    ServerProcess server;
    Api api(server.port());
    auto refresh = [&](const json& token) {
        return api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
    };
    // The parent of the current token answers only for seconds after the rotation.
    auto s0 = api.signUp("graca@palomir.test");
    auto r1 = refresh(s0["refresh_token"]);
    QCOMPARE(r1.status, 200);
    // There is no WHERE, so every refresh token becomes 60 seconds older. The one account on this
    // server is the one under test, and the accounts used further down do not exist yet.
    QVERIFY(onDatabase(server, "UPDATE refresh_tokens SET issued_at = issued_at - 60"));
    auto late = refresh(s0["refresh_token"]);
    QCOMPARE(late.status, 400);
    QCOMPARE(errorCode(late), "refresh_token_already_used");
    // The late reuse ended the session, as with an older token, so the current refresh token is
    // refused too.
    QCOMPARE(refresh(r1.body["refresh_token"]).status, 400);

    // A session unused past the idle bound (60 days by default) ends; one just inside it stays.
    auto idle = api.signUp("parada@palomir.test");
    auto recent = api.signUp("recente@palomir.test");
    // 61 days are 5270400 seconds, one day past the bound; only this user's session is moved.
    QVERIFY(onDatabase(server, "UPDATE auth_sessions SET refreshed_at = refreshed_at - " +
                                   std::to_string(61 * 86400) + " WHERE user_id = '" +
                                   idle["user"]["id"].get<std::string>() + "'"));
    QVERIFY(onDatabase(server, "UPDATE auth_sessions SET refreshed_at = refreshed_at - " +
                                   std::to_string(59 * 86400) + " WHERE user_id = '" +
                                   recent["user"]["id"].get<std::string>() + "'"));
    // The access token was issued moments ago and its own expiry is far off, so the refusal comes
    // from the idle session.
    auto gone = api.get("/rest/v1/profiles", idle["access_token"]);
    QCOMPARE(gone.status, 401);
    QCOMPARE(gone.body["message"], "JWT expired");
    auto idleRefresh = refresh(idle["refresh_token"]);
    QCOMPARE(idleRefresh.status, 400);
    QCOMPARE(errorCode(idleRefresh), "refresh_token_not_found");
    QCOMPARE(api.get("/rest/v1/profiles", recent["access_token"]).status, 200);
    auto renewed = refresh(recent["refresh_token"]);
    QCOMPARE(renewed.status, 200);
    // Refreshing counts as use: the session has its whole idle time again.
    QVERIFY(onDatabase(server, "UPDATE auth_sessions SET refreshed_at = refreshed_at - " +
                                   std::to_string(59 * 86400) + " WHERE user_id = '" +
                                   recent["user"]["id"].get<std::string>() + "'"));
    // Without the refresh the two shifts would add up to 118 days and end the session; as
    // refreshing set the time to now, it stands at 59.
    QCOMPARE(api.get("/rest/v1/profiles", renewed.body["access_token"]).status, 200);
}

// The server may not exist when only tests with their own server were run. Otherwise it must exit
// with 0, so a crash during shutdown fails the run and shows its error output.
void TestServerAuth::cleanupTestCase() {
    if (!m_server)
        return;
    int code = m_server->stop();
    QVERIFY2(code == 0, qPrintable(m_server->errorOutput()));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerAuth)
#include "tst_server_auth.moc"
