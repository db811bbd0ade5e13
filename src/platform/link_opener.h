#pragma once

#include <QUrl>

#include <functional>

namespace palomir {

// Hands a link to the system's default handler; false when it refused.
bool openLink(const QUrl& link);
// Replaces the system handler (tests); an empty function restores it.
void setLinkOpener(std::function<bool(const QUrl&)> opener);

} // namespace palomir
