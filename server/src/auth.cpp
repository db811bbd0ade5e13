/*
 * Serves the account endpoints under /auth/v1: sign-up, sign-in, refresh, sign-out, mailed codes
 * and the user's own record. A request passes the API key check and gets a statement deadline
 * before its handler runs; handlers for a signed-in user then go through bearerUser and
 * readBearer. The shared state is the auth_sessions row: a signed access token counts only while
 * its session exists and is not idle, so deleting the row ends access at once. Sign-up without
 * confirmation, sign-in and code verification all end in newSession, and refreshGrant exchanges
 * its refresh tokens one after another.
 */
#include "api.h"
#include "crypto.h"
#include "json_input.h"
#include "text.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace palomir::server {

namespace fs = std::filesystem;

namespace {

// Windows are in seconds. Sign-in and recovery attempts are counted over ten minutes, sign-ups
// over an hour.
constexpr long long kRateWindow = 600;
constexpr long long kSignUpWindow = 3600;
// Failed sign-ins count per client address and per address and e-mail together, so that a flood
// from one place never locks the owner out from another.
constexpr size_t kFailedSignInsPerPair = 10;
// Spans all e-mails tried from one address: ten failures on each of three accounts use it up, and
// a fourth account is then refused too.
constexpr size_t kFailedSignInsPerClient = 30;
constexpr size_t kRecoversPerEmail = 5;
constexpr size_t kRecoversPerClient = 20;
// The mail written by sendCode states this hour in words, so the two must be changed together.
constexpr long long kCodeLifetime = 3600;
// A reply lost in transit is retried at once; an old parent token coming back later is a reuse.
constexpr long long kRefreshGraceSeconds = 10;
// The fifth wrong try brings the stored count to 5, and from then on even the right code is
// refused until a new one is sent.
constexpr int kCodeAttempts = 5;

// The error shape of the auth endpoints, with the HTTP status repeated in the body. It returns
// void, so a handler can answer and stop with one return statement.
void authError(httplib::Response& res, int status, const std::string& code,
               const std::string& msg) {
    sendJson(res, status, {{"code", status}, {"error_code", code}, {"msg", msg}});
}

// An empty confirmedAt means that the e-mail has not been confirmed yet.
struct User {
    std::string id, email, passwordHash, createdAt, updatedAt;
    std::optional<std::string> confirmedAt;
};

// The column goes straight into the SQL, so it must be a literal from this code, never request
// input; the value is bound.
std::optional<User> userBy(Connection& c, const char* column, const std::string& value) {
    Statement st(c, std::string("SELECT id, email, password_hash, email_confirmed_at, "
                                "created_at, updated_at FROM users WHERE ") +
                        column + " = ?");
    st.bind(1, value);
    if (!st.step())
        return std::nullopt;
    // Follows the order of the struct's fields, not of the query: confirmedAt is declared last, so
    // column 3 comes after columns 4 and 5.
    return User{st.text(0), st.text(1), st.text(2), st.text(4), st.text(5), st.optText(3)};
}

json userJson(const User& u) {
    return {{"id", u.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", u.email},
            {"email_confirmed_at", u.confirmedAt ? json(*u.confirmedAt) : json(nullptr)},
            {"created_at", u.createdAt},
            {"updated_at", u.updatedAt},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", json::object()}};
}

// Sign-up stores this form, and the lookups and rate-limit keys use it too, so capitals or outer
// spaces lead neither to a second account nor to a separate count.
std::string normalEmail(const std::string& raw) {
    auto e = trim(raw);
    for (auto& ch : e)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e;
}

// The length is tested first, so the regular expression never runs on a text longer than 254
// bytes. It asks for one @, no white space and a dot inside the part after the @.
bool validEmail(const std::string& e) {
    static const std::regex re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
    return e.size() <= 254 && std::regex_match(e, re);
}

// The session_id claim ties the token to a row that can be deleted; readBearer looks it up on each
// request, so a valid signature alone is not enough.
std::string accessToken(Context& ctx, const User& u, const std::string& sessionId, long long now) {
    json claims = {{"sub", u.id},
                   {"aud", "authenticated"},
                   {"role", "authenticated"},
                   {"email", u.email},
                   {"session_id", sessionId},
                   {"iat", now},
                   {"exp", now + ctx.config.accessTokenTtl}};
    return crypto::signJwt(claims, ctx.jwtSecret);
}

json sessionJson(Context& ctx, const User& u, const std::string& sessionId,
                 const std::string& refreshToken) {
    // Read once for both uses, so that expires_at equals the exp claim inside the token.
    auto now = ctx.now();
    return {{"access_token", accessToken(ctx, u, sessionId, now)},
            {"token_type", "bearer"},
            {"expires_in", ctx.config.accessTokenTtl},
            {"expires_at", now + ctx.config.accessTokenTtl},
            {"refresh_token", refreshToken},
            {"user", userJson(u)}};
}

// A session last refreshed before this moment is treated as ended. With a limit of 30 days, that
// is 2592000 seconds before now.
long long idleSince(Context& ctx) {
    return ctx.now() - ctx.config.limits.sessionIdleDays * 24 * 3600;
}

// The token is stored twice: as a hash, by which refreshGrant finds it, and sealed, so that a
// repeated refresh can be given the same token again. The session id used for sealing must be
// passed again when opening it. The first token of a session has no parent.
std::string addRefreshToken(Context& ctx, Connection& c, const std::string& sessionId,
                            const std::optional<std::string>& parentHash) {
    auto token = crypto::base64UrlEncode(crypto::randomBytes(32));
    Statement st(c, "INSERT INTO refresh_tokens (token_hash, session_id, parent_hash, "
                    "token_sealed, created_at, issued_at) VALUES (?, ?, ?, ?, ?, ?)");
    st.bindAll({crypto::sha256Hex(token), sessionId,
                parentHash ? Value(*parentHash) : Value(std::monostate{}),
                crypto::seal(token, ctx.atRestKey, sessionId), isoNow(), ctx.now()});
    st.step();
    return token;
}

// Opens its own transaction, so callers close theirs first, as signup and verify do with an inner
// block. It also clears this user's idle sessions, while those still in use on other devices stay.
json newSession(Context& ctx, Connection& c, const User& u) {
    Transaction tx(c);
    auto sessionId = crypto::uuidV4();
    Statement old(c, "DELETE FROM auth_sessions WHERE user_id = ? AND refreshed_at < ?");
    old.bindAll({u.id, idleSince(ctx)});
    old.step();
    Statement st(c, "INSERT INTO auth_sessions (id, user_id, created_at, refreshed_at) "
                    "VALUES (?, ?, ?, ?)");
    st.bindAll({sessionId, u.id, isoNow(), ctx.now()});
    st.step();
    auto token = addRefreshToken(ctx, c, sessionId, std::nullopt);
    tx.commit();
    return sessionJson(ctx, u, sessionId, token);
}

// Spends the same time on unknown addresses as on known ones.
bool verifyOrWaste(const std::optional<User>& u, const std::string& password) {
    // Made once, from a random password, so an unknown address costs a real hash check as well.
    static const std::string dummy = crypto::hashPassword(crypto::randomAlnum(16));
    bool ok = crypto::verifyPassword(u ? u->passwordHash : dummy, password);
    // Without a user the answer is false, even if the password happened to match the dummy hash.
    return u && ok;
}

// Writes a mail for the address into the outbox folder; the code inside is a secret.
void sendCode(Context& ctx, Connection& c, const User& u, const std::string& kind) {
    auto code = crypto::numericCode(6);
    // Each user has one code per kind. A new code replaces the old one, which stops working, and
    // starts again with no failed attempts.
    Statement st(c, "INSERT INTO one_time_codes (user_id, kind, code_hash, expires_at, attempts) "
                    "VALUES (?, ?, ?, ?, 0) ON CONFLICT (user_id, kind) DO UPDATE SET code_hash = "
                    "excluded.code_hash, expires_at = excluded.expires_at, attempts = 0");
    // The user id is hashed along with the code, so equal digits give different hashes for
    // different users. verify has to build exactly the same text.
    st.bindAll({u.id, kind, crypto::sha256Hex(u.id + ":" + code), ctx.now() + kCodeLifetime});
    st.step();

    fs::path dir = fs::path(ctx.config.dataDir) / "outbox";
    fs::create_directories(dir);
    bool recovery = kind == "recovery";
    std::string body =
        "To: " + u.email + "\nSubject: " +
        (recovery ? "Redefinir sua senha do PALOMIR" : "Confirme seu e-mail do PALOMIR") +
        "\nContent-Type: text/plain; charset=utf-8\n\n" +
        (recovery ? "Use este código para criar uma nova senha: "
                  : "Use este código para confirmar seu e-mail: ") +
        code + "\nO código vale por 1 hora.\n";
    auto file = dir / (std::to_string(ctx.now()) + "-" + crypto::uuidV4() + ".eml");
    // O_EXCL refuses to reuse an existing file, and mode 0600 lets just the server's own user read
    // the code.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write to the outbox");
    // A partial write counts as a failure. The exception leaves the caller's transaction
    // uncommitted, so no code is stored for a mail that was not written.
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write to the outbox");
}

// Sends the error itself, so a handler that gets nullopt must return without answering again. A
// body that is valid JSON but not an object is refused as well.
std::optional<json> authBody(const httplib::Request& req, httplib::Response& res) {
    auto body = parseOutside(req.body);
    if (!body.is_object()) {
        authError(res, 400, "bad_json", "Could not parse request body as JSON");
        return std::nullopt;
    }
    // PostgreSQL would cut an e-mail at a NUL where SQLite keeps it whole: neither takes one.
    if (hasNul(body)) {
        authError(res, 400, "validation_failed", "Texts cannot contain the NUL character");
        return std::nullopt;
    }
    return body;
}

// A missing field and one of another type both read as an empty text, so the handlers' checks for
// empty values cover all three cases.
std::string textField(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void signup(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    auto body = authBody(req, res);
    if (!body)
        return;
    auto email = normalEmail(textField(*body, "email"));
    auto password = textField(*body, "password");
    if (!validEmail(email))
        return authError(res, 400, "validation_failed",
                         "Unable to validate email address: invalid format");
    if (password.empty())
        return authError(res, 400, "validation_failed", "Signup requires a valid password");
    if (password.size() < 6)
        return authError(res, 422, "weak_password", "Password should be at least 6 characters.");
    // Comes after the format checks and before the hashing: a mistyped form does not use up the
    // allowance, and a refused request does not cost a password hash.
    if (!ctx.limiter->admit(
            {{"signup-client:" + req.remote_addr, ctx.config.limits.signUpsPerAddress}},
            kSignUpWindow, ctx.now()))
        return authError(res, 429, "over_request_rate_limit", "Request rate limit reached");
    // Hashing is slow on purpose, so it is done before a connection is taken.
    auto hash = crypto::hashPassword(password);
    auto conn = ctx.db.acquire();
    std::optional<User> user;
    try {
        Transaction tx(*conn);
        auto existing = userBy(*conn, "email", email);
        // With confirmation on, an existing but unconfirmed account passes this test and is
        // updated below. With confirmation off, any existing account blocks the sign-up.
        if (existing && (existing->confirmedAt || !ctx.config.confirmEmail))
            return authError(res, 422, "user_already_exists", "User already registered");
        auto now = isoNow();
        if (existing) {
            // Unconfirmed: the newest sign-up wins and gets a fresh code.
            Statement st(*conn, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?");
            st.bindAll({hash, now, existing->id});
            st.step();
        } else {
            Statement st(*conn, "INSERT INTO users (id, email, password_hash, "
                                "email_confirmed_at, created_at, updated_at) VALUES "
                                "(?, ?, ?, ?, ?, ?)");
            st.bindAll({crypto::uuidV4(), email, hash,
                        ctx.config.confirmEmail ? Value(std::monostate{}) : Value(now), now, now});
            st.step();
        }
        // Read back so that the reply carries the id and times as stored, for a new row and an
        // updated one alike.
        user = userBy(*conn, "email", email);
        if (ctx.config.confirmEmail)
            sendCode(ctx, *conn, *user, "signup");
        tx.commit();
    } catch (const SqlError& e) {
        // The same address signed up at the same moment through another server.
        if (e.fault != SqlFault::Unique)
            throw;
        return authError(res, 422, "user_already_exists", "User already registered");
    }
    // The reply holds the user but no tokens; the session is opened later by verify, when the code
    // arrives.
    if (ctx.config.confirmEmail)
        return sendJson(res, 200, userJson(*user));
    sendJson(res, 200, newSession(ctx, *conn, *user));
}

void passwordGrant(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    auto body = authBody(req, res);
    if (!body)
        return;
    auto email = normalEmail(textField(*body, "email"));
    auto password = textField(*body, "password");
    if (email.empty() || password.empty())
        return authError(res, 400, "validation_failed",
                         email.empty() ? "missing email or phone" : "missing password");
    // Each attempt takes its place in the count before the password is checked, and gives it
    // back if it succeeds: parallel guesses cannot pass the limit.
    auto pairKey = "signin-pair:" + req.remote_addr + "|" + email;
    auto clientKey = "signin-client:" + req.remote_addr;
    // Both limits are asked for in one call, with the e-mail already in normal form, so changing
    // its capitals does not open a new count.
    if (!ctx.limiter->admit(
            {{pairKey, kFailedSignInsPerPair}, {clientKey, kFailedSignInsPerClient}}, kRateWindow,
            ctx.now()))
        return authError(res, 429, "over_request_rate_limit", "Request rate limit reached");
    auto conn = ctx.db.acquire();
    auto user = userBy(*conn, "email", email);
    // An unknown address and a wrong password get the same answer, so the reply does not tell
    // which addresses have accounts.
    if (!verifyOrWaste(user, password))
        return authError(res, 400, "invalid_credentials", "Invalid login credentials");
    ctx.limiter->forget(pairKey);
    ctx.limiter->forget(clientKey);
    // Tested after the password, so this state is revealed just to someone who knows the password.
    if (!user->confirmedAt)
        return authError(res, 400, "email_not_confirmed", "Email not confirmed");
    sendJson(res, 200, newSession(ctx, *conn, *user));
}

// Each refresh token is good for one exchange. A live token is revoked and replaced by a child; a
// revoked one is answered with that child for a few seconds, and after that its return ends the
// whole session.
void refreshGrant(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    auto body = authBody(req, res);
    if (!body)
        return;
    auto token = textField(*body, "refresh_token");
    if (token.empty())
        return authError(res, 400, "validation_failed", "refresh_token required");
    auto hash = crypto::sha256Hex(token);
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    // Where the dialect has row locks, two refreshes with the same token take turns: the second
    // waits, then sees revoked already set and goes on to the child lookup instead of making a
    // second child.
    Statement find(*conn,
                   "SELECT r.session_id, r.revoked, s.user_id, s.refreshed_at FROM refresh_tokens "
                   "r JOIN auth_sessions s ON s.id = r.session_id "
                   "WHERE r.token_hash = ?" +
                       std::string(conn->dialect().forUpdate()));
    find.bind(1, hash);
    if (!find.step())
        return authError(res, 400, "refresh_token_not_found",
                         "Invalid Refresh Token: Refresh Token Not Found");
    auto sessionId = find.text(0);
    bool revoked = find.integer(1) != 0;
    auto user = userBy(*conn, "id", find.text(2));
    if (find.integer(3) < idleSince(ctx)) {
        find.reset();
        Statement end(*conn, "DELETE FROM auth_sessions WHERE id = ?");
        end.bind(1, sessionId);
        end.step();
        // Committed although the answer is an error; otherwise the deletion of the idle session
        // would be undone.
        tx.commit();
        return authError(res, 400, "refresh_token_not_found",
                         "Invalid Refresh Token: Session Expired");
    }
    // The values needed from this row have been read by now, since the reset gives the row up.
    find.reset();
    // Moves the idle limit forward, so a session in regular use does not expire.
    Statement used(*conn, "UPDATE auth_sessions SET refreshed_at = ? WHERE id = ?");
    used.bindAll({ctx.now(), sessionId});
    used.step();
    if (!revoked) {
        Statement rev(*conn, "UPDATE refresh_tokens SET revoked = TRUE WHERE token_hash = ?");
        rev.bind(1, hash);
        rev.step();
        // The new token records the hash of the one just revoked, which is how a repeat of the old
        // token finds it.
        auto next = addRefreshToken(ctx, *conn, sessionId, hash);
        tx.commit();
        return sendJson(res, 200, sessionJson(ctx, *user, sessionId, next));
    }
    // A reply lost in transit: the parent of the current token answers the current session.
    Statement child(*conn, "SELECT token_sealed FROM refresh_tokens WHERE session_id = ? "
                           "AND parent_hash = ? AND revoked = FALSE AND issued_at >= ?");
    // If A was exchanged for B at 1000, A sent again at 1010 still gets B, but at 1011 the bound
    // is 1001 and B is too old. If B has itself been used, it is revoked and no longer found.
    child.bindAll({sessionId, hash, ctx.now() - kRefreshGraceSeconds});
    if (child.step()) {
        auto current = crypto::open(child.text(0), ctx.atRestKey, sessionId);
        // A token that cannot be unsealed is treated like a reuse, and the session ends below.
        if (current) {
            tx.commit();
            return sendJson(res, 200, sessionJson(ctx, *user, sessionId, *current));
        }
    }
    // An older token came back: someone else may hold it, so the session ends.
    Statement end(*conn, "DELETE FROM auth_sessions WHERE id = ?");
    end.bind(1, sessionId);
    end.step();
    // The commit comes before the error answer, so the session stays deleted and its access tokens
    // stop working too.
    tx.commit();
    authError(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
}

// The signed-in user of an auth request, or the 403 bad_jwt answer.
std::optional<User> bearerUser(Context& ctx, const httplib::Request& req, httplib::Response& res,
                               Caller& caller) {
    // On success this also fills caller, from which logout and putUser take the current session's
    // id.
    auto state = readBearer(ctx, req, caller);
    if (state != TokenState::Valid) {
        authError(res, 403, "bad_jwt",
                  state == TokenState::Expired
                      ? "invalid JWT: unable to parse or verify signature, token has expired"
                      : "invalid JWT: unable to parse or verify signature");
        return std::nullopt;
    }
    auto conn = ctx.db.acquire();
    // The account is loaded again, since a token can outlive the user it names.
    auto u = userBy(*conn, "id", caller.userId);
    if (!u)
        authError(res, 403, "bad_jwt", "invalid JWT: user not found");
    return u;
}

void logout(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller;
    if (!bearerUser(ctx, req, res, caller))
        return;
    auto scope = req.has_param("scope") ? req.get_param_value("scope") : "local";
    auto conn = ctx.db.acquire();
    std::string sql;
    // Every variant is tied to the caller's own user id, so no scope reaches another account's
    // sessions.
    if (scope == "global")
        sql = "DELETE FROM auth_sessions WHERE user_id = ?1";
    else if (scope == "others")
        sql = "DELETE FROM auth_sessions WHERE user_id = ?1 AND id <> ?2";
    else if (scope == "local")
        sql = "DELETE FROM auth_sessions WHERE user_id = ?1 AND id = ?2";
    else
        return authError(res, 400, "validation_failed",
                         "Parameter scope must be one of global, local or others");
    Statement st(*conn, sql);
    st.bind(1, caller.userId);
    // The global statement has no second parameter, so there is nothing to bind for it.
    if (scope != "global")
        st.bind(2, caller.sessionId);
    st.step();
    res.status = 204;
}

void recover(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    auto body = authBody(req, res);
    if (!body)
        return;
    auto email = normalEmail(textField(*body, "email"));
    if (!validEmail(email))
        return authError(res, 400, "validation_failed",
                         "Unable to validate email address: invalid format");
    // Counted before the lookup, so requests for unknown addresses use up the allowance as well.
    if (!ctx.limiter->admit({{"recover-email:" + email, kRecoversPerEmail},
                             {"recover-client:" + req.remote_addr, kRecoversPerClient}},
                            kRateWindow, ctx.now()))
        return authError(res, 429, "over_request_rate_limit", "Request rate limit reached");
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    // An unknown address writes no mail but gets the same empty object as a known one.
    if (auto user = userBy(*conn, "email", email))
        sendCode(ctx, *conn, *user, "recovery");
    tx.commit();
    sendJson(res, 200, json::object());
}

void verify(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    auto body = authBody(req, res);
    if (!body)
        return;
    auto type = textField(*body, "type");
    auto email = normalEmail(textField(*body, "email"));
    auto token = textField(*body, "token");
    // Maps the client's words to the kinds sendCode stores: "email" and "signup" both look for a
    // sign-up code. An empty kind marks an unknown type.
    std::string kind = type == "recovery"                      ? "recovery"
                       : (type == "signup" || type == "email") ? "signup"
                                                               : "";
    if (kind.empty())
        return authError(res, 400, "validation_failed", "Verify requires a verification type");
    auto conn = ctx.db.acquire();
    std::optional<User> user;
    {
        // The inner block ends this transaction before newSession begins its own on the same
        // connection.
        Transaction tx(*conn);
        user = userBy(*conn, "email", email);
        bool ok = false;
        if (user) {
            Statement st(*conn, "SELECT code_hash, expires_at, attempts FROM "
                                "one_time_codes WHERE user_id = ? AND kind = ?" +
                                    std::string(conn->dialect().forUpdate()));
            st.bindAll({user->id, kind});
            // A code is dead from its expiry second on: one that expires at 4600 fails at 4600. A
            // code that is expired or out of attempts is left as it is and answered like a wrong
            // one.
            if (st.step() && st.integer(1) > ctx.now() && st.integer(2) < kCodeAttempts) {
                ok = crypto::equalConstantTime(st.text(0),
                                               crypto::sha256Hex(user->id + ":" + token));
                // The right code is deleted, so it works once; a wrong one adds to the count that
                // will block it.
                Statement upd(*conn,
                              ok ? "DELETE FROM one_time_codes WHERE user_id = ? AND kind = ?"
                                 : "UPDATE one_time_codes SET attempts = attempts + 1 WHERE "
                                   "user_id = ? AND kind = ?");
                upd.bindAll({user->id, kind});
                upd.step();
            }
        }
        // A recovery code confirms the address too, since it reached the same mailbox. The user is
        // then read again so that the reply shows the confirmation time.
        if (ok && !user->confirmedAt) {
            Statement st(*conn, "UPDATE users SET email_confirmed_at = ? WHERE id = ?");
            st.bindAll({isoNow(), user->id});
            st.step();
            user = userBy(*conn, "id", user->id);
        }
        // Comes before the refusal, because the raised count of a failed try has to be kept.
        tx.commit();
        if (!ok)
            return authError(res, 403, "otp_expired", "Token has expired or is invalid");
    }
    sendJson(res, 200, newSession(ctx, *conn, *user));
}

void getUser(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller;
    if (auto u = bearerUser(ctx, req, res, caller))
        sendJson(res, 200, userJson(*u));
}

void putUser(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller;
    auto u = bearerUser(ctx, req, res, caller);
    if (!u)
        return;
    auto body = authBody(req, res);
    if (!body)
        return;
    // Without this key the user is returned unchanged, and other fields are ignored. A password
    // that is not a text reads as empty and fails the length check.
    if (body->contains("password")) {
        auto password = textField(*body, "password");
        if (password.size() < 6)
            return authError(res, 422, "weak_password",
                             "Password should be at least 6 characters.");
        auto hash = crypto::hashPassword(password);
        auto conn = ctx.db.acquire();
        Transaction tx(*conn);
        Statement st(*conn, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?");
        st.bindAll({hash, isoNow(), u->id});
        st.step();
        // Whoever holds another session may be who the new password is meant to keep out.
        Statement others(*conn, "DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?");
        // The session that made the change stays signed in; the rest are deleted in the same
        // transaction as the password update.
        others.bindAll({u->id, caller.sessionId});
        others.step();
        // Fetched again so that the reply carries the new updated_at.
        u = userBy(*conn, "id", u->id);
        tx.commit();
    }
    sendJson(res, 200, userJson(*u));
}

} // namespace

TokenState readBearer(Context& ctx, const httplib::Request& req, Caller& caller) {
    auto header = req.get_header_value("Authorization");
    if (header.empty())
        return TokenState::Absent;
    constexpr std::string_view prefix = "Bearer ";
    // The scheme is compared without regard to case. A header with nothing after "Bearer " is no
    // longer than the prefix, so it is refused before the substring is taken.
    if (header.size() <= prefix.size() ||
        strncasecmp(header.c_str(), prefix.data(), prefix.size()) != 0)
        return TokenState::Invalid;
    auto result =
        crypto::verifyJwt(std::string_view(header).substr(prefix.size()), ctx.jwtSecret, ctx.now());
    if (result.status == crypto::JwtStatus::Invalid)
        return TokenState::Invalid;
    if (result.status == crypto::JwtStatus::Expired)
        return TokenState::Expired;
    // Claims of another type make the token invalid; reading them as texts would throw.
    const auto& claims = result.claims;
    // A missing e-mail claim reads as null, which is accepted and leaves the caller's e-mail
    // empty.
    const json email = claims.value("email", json());
    if (claims.value("role", json()) != "authenticated" || !claims.contains("session_id") ||
        !claims["session_id"].is_string() || !(email.is_null() || email.is_string()))
        return TokenState::Invalid;
    caller.userId = claims["sub"].get<std::string>();
    caller.sessionId = claims["session_id"].get<std::string>();
    caller.email = email.is_string() ? email.get<std::string>() : std::string();
    auto conn = ctx.db.acquire();
    // The session must belong to the user named in the token and must not be idle, even if the
    // token's own lifetime has not run out.
    Statement st(*conn, "SELECT 1 FROM auth_sessions WHERE id = ? AND user_id = ? AND "
                        "refreshed_at >= ?");
    st.bindAll({caller.sessionId, caller.userId, idleSince(ctx)});
    if (!st.step()) {
        // Caller was filled for the lookup and is emptied again, so a refused token leaves no
        // identity behind.
        caller = Caller{};
        return TokenState::Expired;
    }
    return TokenState::Valid;
}

bool checkApiKey(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("apikey")) {
        sendJson(res, 401, {{"message", "No API key found in request"}});
        return false;
    }
    // Compared in constant time, so the delay does not reveal how much of a key was right.
    if (!crypto::equalConstantTime(req.get_header_value("apikey"), ctx.config.publishableKey)) {
        sendJson(res, 401, {{"message", "Invalid API key"}});
        return false;
    }
    return true;
}

// Unlike authBody, this lets any valid JSON through, arrays included, so the caller checks the
// shape. An empty body becomes an empty object just when emptyIsObject is set.
std::optional<json> parseBody(const httplib::Request& req, httplib::Response& res,
                              bool emptyIsObject) {
    if (req.body.empty() && emptyIsObject)
        return json::object();
    JsonProblem problem = JsonProblem::None;
    auto body = parseOutside(req.body, &problem);
    // Tested before the general failure so that the answer can name the depth limit.
    if (problem == JsonProblem::TooDeep) {
        sendPgError(res, 400, "PGRST102", "Empty or invalid json",
                    "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return std::nullopt;
    }
    if (body.is_discarded()) {
        sendPgError(res, 400, "PGRST102", "Empty or invalid json");
        return std::nullopt;
    }
    return body;
}

void registerAuth(httplib::Server& server, Context& ctx) {
    // Wraps a handler so that it runs only after the key check. The closures keep a reference to
    // ctx, which must therefore live as long as the server handles requests.
    auto route = [&ctx](auto handler) {
        return [&ctx, handler](const httplib::Request& req, httplib::Response& res) {
            if (!checkApiKey(ctx, req, res))
                return;
            // Has to be a named local: its scope spans the handler call, so the budget applies to
            // the statements run there.
            StatementDeadline budget(ctx.config.limits.statementBudget());
            handler(ctx, req, res);
        };
    };
    server.Post("/auth/v1/signup", route(signup));
    server.Post("/auth/v1/token",
                route([](Context& c, const httplib::Request& req, httplib::Response& res) {
                    // Sign-in and refresh share one path and differ in this parameter; a missing
                    // one reads as empty and gets the unsupported answer.
                    auto grant = req.get_param_value("grant_type");
                    if (grant == "password")
                        return passwordGrant(c, req, res);
                    if (grant == "refresh_token")
                        return refreshGrant(c, req, res);
                    authError(res, 400, "validation_failed", "unsupported_grant_type");
                }));
    server.Post("/auth/v1/logout", route(logout));
    server.Post("/auth/v1/recover", route(recover));
    server.Post("/auth/v1/verify", route(verify));
    server.Get("/auth/v1/user", route(getUser));
    server.Put("/auth/v1/user", route(putUser));
}

} // namespace palomir::server
