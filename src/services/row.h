#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace palomir {

// A present value of the wrong kind in a backend row.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one backend row for the records: missing or null values take the default, a present
// value of the wrong kind throws TypeError.
class Row {
public:
    explicit Row(QJsonObject row) : m_row(std::move(row)) {}

    QString requiredText(const QString& key) const;
    std::optional<QString> optText(const QString& key) const;
    QString text(const QString& key, const QString& fallback) const;
    bool boolean(const QString& key, bool fallback) const;
    std::optional<qint64> optInteger(const QString& key) const;
    std::optional<double> optReal(const QString& key) const;

private:
    QJsonValue present(const QString& key) const;
    [[noreturn]] void wrongKind(const QString& key, const char* expected) const;

    QJsonObject m_row;
};

// An optional text as a backend row writes it: null when absent.
inline QJsonValue textOrNull(const std::optional<QString>& v) {
    return v ? QJsonValue(*v) : QJsonValue();
}

} // namespace palomir
