#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace palomir::update_signature {

// Whether a downloaded installer is ours, checked before it is started. What is trusted is set when
// the program is built (PALOMIR_DEFAULT_UPDATE_PUBLIC_KEY, PALOMIR_DEFAULT_UPDATE_PUBLISHER).

// Tests only: trust this key (or publisher) instead of the build's; nothing restores the build's.
void trustForTesting(std::optional<QString> keyOrPublisher);

#ifdef Q_OS_WIN
// The file's own code signature, valid and made by the publisher set for updates.
bool verify(const QString& file);
#else
// The detached signature is published beside the installer: its address with ".sig" added to the
// path (the query, if any, stays).
QUrl signatureUrl(const QUrl& installer);
// `signature` is the raw 64-byte Ed25519 signature of the whole file, checked against the public
// key set for updates (64 hex digits). No key set: nothing verifies.
bool verify(const QString& file, const QByteArray& signature);
inline constexpr qsizetype kSignatureBytes = 64;
#endif

} // namespace palomir::update_signature
