#include "services/pin.h"

#include <QCryptographicHash>

namespace palomir {

namespace {
// Part of the stored format: hashes written by other installations use the same salt.
constexpr const char* kPinSalt = "orbix-guardian-v7";
} // namespace

bool isValidPin(const QString& pin) {
    if (pin.size() != 4)
        return false;
    for (QChar c : pin)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

QString hashPin(const QString& pin) {
    QByteArray input = QByteArray(kPinSalt) + ':' + pin.toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex());
}

bool verifyPin(const QString& pin, const std::optional<QString>& hash) {
    if (!hash)
        return true;
    if (!isValidPin(pin))
        return false;
    return hashPin(pin) == *hash;
}

} // namespace palomir
