#pragma once

#include <QString>

#include <optional>

namespace palomir {

// Exactly four ASCII digits.
bool isValidPin(const QString& pin);
// The stored PIN form shared by every installation: SHA-256 of the salted PIN, lower-case hex.
QString hashPin(const QString& pin);
// A profile without a stored hash is open; otherwise the PIN must be valid and hash to it.
bool verifyPin(const QString& pin, const std::optional<QString>& hash);

} // namespace palomir
