/*
 * Builds player pages from a chosen channel and packs the list it came from into a ChannelSource:
 * the items already loaded, a function that fetches more, and the page size.
 */
#include "player_route.h"

#include "list_screens.h"
#include "navigator.h"
#include "ui_context.h"

namespace palomir::screens {

void pushPlayer(PlayerInput input) {
    auto state = std::make_unique<PlayerScreenState>(std::move(input));
    PlayerScreenState* player = state.get();
    // Started first: the stream loads while the page is being built.
    player->open();
    app::ui().navigator->push(QStringLiteral("Player"), std::move(state));
}

void playChannel(const CatalogItem& item, ChannelSource channels) {
    const std::optional<QString> url = item.streamUrl();
    if (!url || url->isEmpty())
        return;
    pushPlayer(PlayerInput{*url, item.title, std::nullopt, std::nullopt, -1, std::move(channels)});
}

ChannelSource channelsOf(const PagedList& list) {
    // A list that is done hands over an empty fetch, so the player has nothing to ask for past
    // these items.
    return {list.items(), list.done() ? PagedList::Fetch() : list.fetch(), list.pageSize()};
}

ChannelSource categoryChannels(const CatalogItem& item) {
    const QString category = item.category.value_or(QStringLiteral("Outros"));
    const bool adult = item.is_adult;
    // Starts without items. The category and adult flag are captured by value because the function
    // can run after the record is gone.
    return {{},
            [category, adult](int offset, int limit) {
                return CatalogService::categoryItems(category, QStringLiteral("canal"), limit,
                                                     adult, offset);
            },
            ChannelListScreenState::kPageSize};
}

} // namespace palomir::screens
