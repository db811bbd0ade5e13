#pragma once

#include <QJsonValue>
#include <QString>

#include <stdexcept>

namespace palomir::backend {

// An error answer of the backend's REST or functions API; what() is the backend's message.
class BackendError : public std::runtime_error {
public:
    BackendError(int status, QString code, const QString& message, QJsonValue details = {},
                 QJsonValue hint = {})
        : std::runtime_error(message.toStdString()), status(status), code(std::move(code)),
          details(std::move(details)), hint(std::move(hint)) {}
    int status;
    QString code;
    QJsonValue details;
    QJsonValue hint;
};

// An error answer of the auth API; what() is its message ("Invalid login credentials").
class AuthError : public std::runtime_error {
public:
    AuthError(int status, QString code, const QString& message)
        : std::runtime_error(message.toStdString()), status(status), code(std::move(code)) {}
    int status;
    QString code;
};

// No answer within the time the caller allows; what() names the wait.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend could not be reached, or answered something that cannot be read.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace palomir::backend
