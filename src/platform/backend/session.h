#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace palomir::backend {

// The signed-in user's tokens as the auth API answers them.
struct Session {
    QString accessToken;
    QString refreshToken;
    qint64 expiresIn = 0;
    qint64 expiresAt = 0; // unix seconds
    QJsonObject user;

    QString userId() const { return user.value("id").toString(); }
    QString email() const { return user.value("email").toString(); }

    // A body is a session only with an access token, a refresh token and expires_in;
    // a missing expires_at is now + expires_in.
    static std::optional<Session> fromJson(const QJsonObject& body, qint64 now);
    QJsonObject toJson() const;
};

} // namespace palomir::backend
