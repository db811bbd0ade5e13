#pragma once

#include "screens/common/paged_list.h"
#include "services/catalog_service.h"

#include <QList>
#include <QString>

#include <functional>

#include <optional>

namespace palomir::screens {

// The list a channel was chosen from, for the channel keys: the channels loaded so far and, while
// there are more, how to ask for the next page.
struct ChannelSource {
    QList<CatalogItem> loaded;
    PagedList::Fetch fetch; // none: `loaded` is the whole list
    int pageSize = 50;
    // Told, when the player closes, which channel it showed last: the list puts its focus there.
    std::function<void(const CatalogItem&)> leftOn;
};

// What the player screen plays: one title, a channel, or episodes in order; with `channels`, the
// list a channel was chosen from, `startIndex` being the channel's place among the loaded ones
// (-1: found by its address, among the loaded ones or, when the viewer first switches, the next
// pages).
struct PlayerInput {
    QString url;
    QString title;
    std::optional<QString> catalogId;
    std::optional<QList<CatalogItem>> episodes;
    int startIndex = 0;
    std::optional<ChannelSource> channels = std::nullopt;
    // A programme of a channel's archive: `url` plays it, `title` is the programme's; this is the
    // channel's live address ("Ao vivo" goes there), found among `channels`.
    std::optional<QString> catchUpOf = std::nullopt;
};

} // namespace palomir::screens
