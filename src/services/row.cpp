/*
 * Implements the typed reads that the records use on a backend row. Each getter fetches its value
 * through present(), which folds a missing key into null, and reports a wrong type through
 * wrongKind(), which throws TypeError with the key in the message.
 */
#include "services/row.h"

#include <cmath>

namespace palomir {

// After this, getters need a single isNull() test for both a missing key and an explicit null.
QJsonValue Row::present(const QString& key) const {
    auto v = m_row.value(key);
    return v.isUndefined() ? QJsonValue(QJsonValue::Null) : v;
}

void Row::wrongKind(const QString& key, const char* expected) const {
    throw TypeError(QStringLiteral("valor inválido em \"%1\": esperado %2")
                        .arg(key, QString::fromLatin1(expected))
                        .toStdString());
}

// Null is not a string, so a missing key throws here as well.
QString Row::requiredText(const QString& key) const {
    auto v = present(key);
    if (!v.isString())
        wrongKind(key, "texto");
    return v.toString();
}

std::optional<QString> Row::optText(const QString& key) const {
    auto v = present(key);
    if (v.isNull())
        return std::nullopt;
    if (!v.isString())
        wrongKind(key, "texto");
    return v.toString();
}

// The fallback replaces only null or missing; a stored empty string is returned as it is.
QString Row::text(const QString& key, const QString& fallback) const {
    return optText(key).value_or(fallback);
}

bool Row::boolean(const QString& key, bool fallback) const {
    auto v = present(key);
    if (v.isNull())
        return fallback;
    if (!v.isBool())
        wrongKind(key, "booleano");
    return v.toBool();
}

std::optional<qint64> Row::optInteger(const QString& key) const {
    auto v = present(key);
    if (v.isNull())
        return std::nullopt;
    double d = v.toDouble();
    // Past 2^63 either way the conversion is undefined: no whole number the backend stores.
    if (!v.isDouble() || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
        wrongKind(key, "inteiro");
    return static_cast<qint64>(d);
}

std::optional<double> Row::optReal(const QString& key) const {
    auto v = present(key);
    if (v.isNull())
        return std::nullopt;
    if (!v.isDouble())
        wrongKind(key, "número");
    return v.toDouble();
}

} // namespace palomir
