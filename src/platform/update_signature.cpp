/*
 * Decides whether a downloaded installer may be started: by its embedded code signature on
 * Windows, by a detached Ed25519 signature over the whole file elsewhere. Both variants get the
 * publisher or key to compare with from trusted, and answer false when none is set.
 */
#include "platform/update_signature.h"

#include <QFile>
#include <QLoggingCategory>

#ifdef Q_OS_WIN
#include "platform/win32/code_signature.h"
#else
#include <sodium.h>
#endif

namespace palomir::update_signature {

namespace {
Q_LOGGING_CATEGORY(lc, "palomir.update")

std::optional<QString>& overridden() {
    static std::optional<QString> value;
    return value;
}

// A build setting only: whoever sets the viewer's environment must not choose what runs.
QString trusted(const char* built) {
    return overridden().value_or(QString::fromUtf8(built));
}
} // namespace

void trustForTesting(std::optional<QString> keyOrPublisher) {
    // Lasts for the process until the next call; std::nullopt brings the built value back.
    overridden() = std::move(keyOrPublisher);
}

#ifdef Q_OS_WIN

bool verify(const QString& file) {
    auto publisher = trusted(PALOMIR_DEFAULT_UPDATE_PUBLISHER);
    if (publisher.isEmpty()) {
        qCWarning(lc) << "no update publisher is set: installers are not started";
        return false;
    }
    return win32::signedBy(file.toStdWString(), publisher.toStdWString());
}

#else

QUrl signatureUrl(const QUrl& installer) {
    QUrl url = installer;
    // For a path of /a/setup.bin and a query of x=1 this gives /a/setup.bin.sig?x=1.
    url.setPath(url.path() + QStringLiteral(".sig"));
    return url;
}

bool verify(const QString& file, const QByteArray& signature) {
    static_assert(kSignatureBytes == crypto_sign_BYTES);
    auto keyText = trusted(PALOMIR_DEFAULT_UPDATE_PUBLIC_KEY).trimmed();
    QByteArray key(crypto_sign_PUBLICKEYBYTES, '\0');
    size_t keyLength = 0;
    const auto keyHex = keyText.toLatin1();
    // sodium_hex2bin, unlike QByteArray::fromHex, refuses a key with anything but hex digits.
    if (keyHex.size() != 2 * crypto_sign_PUBLICKEYBYTES ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), keyHex.constData(),
                       keyHex.size(), nullptr, &keyLength, nullptr) != 0 ||
        keyLength != crypto_sign_PUBLICKEYBYTES) {
        qCWarning(lc) << "no valid update public key is set: installers are not started";
        return false;
    }
    // sodium_init answers 1 when it has already run, so only a negative value is a failure.
    if (signature.size() != kSignatureBytes || sodium_init() < 0)
        return false;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // Mapped rather than read: installers are large and are only looked at once.
    const qint64 size = in.size();
    // An empty file cannot be mapped, so it gets a valid pointer with a length of 0 and is still
    // checked.
    static const unsigned char empty = 0;
    const unsigned char* data = size > 0 ? in.map(0, size) : &empty;
    if (!data)
        return false;
    // 0 means the signature matches; the mapping lasts as long as the open file, which closes on
    // return.
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.constData()), data,
               static_cast<unsigned long long>(size),
               reinterpret_cast<const unsigned char*>(key.constData())) == 0;
}

#endif

} // namespace palomir::update_signature
