#pragma once

#include "platform/media/media_player.h"

namespace palomir {

// An address as lists write it, "URL|User-Agent=x&Referer=y": the address to open and the
// headers it asks for.
struct StreamAddress {
    QString url;
    StreamHeaders headers; // only what the address names
};
StreamAddress parseStreamAddress(const QString& text);

// The list's headers with what an address names in their place.
StreamHeaders mergeHeaders(const StreamHeaders& list, const StreamHeaders& address);

} // namespace palomir
