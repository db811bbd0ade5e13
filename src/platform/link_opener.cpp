/*
 * Sends links through a replaceable function held in a function-local static; while that is empty,
 * the desktop's own handler gets them.
 */
#include "platform/link_opener.h"

#include <QDesktopServices>

namespace palomir {

namespace {
std::function<bool(const QUrl&)>& opener() {
    static std::function<bool(const QUrl&)> current;
    return current;
}
} // namespace

bool openLink(const QUrl& link) {
    if (opener())
        return opener()(link);
    return QDesktopServices::openUrl(link);
}

void setLinkOpener(std::function<bool(const QUrl&)> replacement) {
    opener() = std::move(replacement);
}

} // namespace palomir
