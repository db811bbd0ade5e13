/*
 * Converts a session between the auth API's JSON and the struct. toJson() writes the keys
 * fromJson() reads, including the absolute expiry, so a session read back later does not start its
 * lifetime anew.
 */
#include "platform/backend/session.h"

namespace palomir::backend {

std::optional<Session> Session::fromJson(const QJsonObject& body, qint64 now) {
    auto access = body.value("access_token");
    auto refresh = body.value("refresh_token");
    auto expiresIn = body.value("expires_in");
    if (!access.isString() || !refresh.isString() || !expiresIn.isDouble())
        return std::nullopt;
    Session s;
    s.accessToken = access.toString();
    s.refreshToken = refresh.toString();
    s.expiresIn = static_cast<qint64>(expiresIn.toDouble());
    auto at = body.value("expires_at");
    // With now at 1000 and expires_in at 3600, a missing expires_at becomes 4600.
    s.expiresAt = at.isDouble() ? static_cast<qint64>(at.toDouble()) : now + s.expiresIn;
    s.user = body.value("user").toObject();
    return s;
}

QJsonObject Session::toJson() const {
    return {{"access_token", accessToken},   {"token_type", "bearer"},
            {"refresh_token", refreshToken}, {"expires_in", expiresIn},
            {"expires_at", expiresAt},       {"user", user}};
}

} // namespace palomir::backend
