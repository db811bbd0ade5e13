#include "player_route.h"

#include "navigator.h"
#include "ui_context.h"

namespace palomir::screens {

namespace {
constexpr int kChannelPage = 50;
} // namespace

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
    int index = -1;
    for (int i = 0; i < channels.loaded.size() && index < 0; ++i)
        if (channels.loaded.at(i).id == item.id)
            index = i;
    pushPlayer(
        PlayerInput{*url, item.title, std::nullopt, std::nullopt, index, std::move(channels)});
}

ChannelSource channelsOf(const PagedList& list) {
    return {list.items(), list.done() ? PagedList::Fetch() : list.fetch(), list.pageSize()};
}

ChannelSource categoryChannels(const CatalogItem& item) {
    const QString category = item.category.value_or(QStringLiteral("Outros"));
    const bool adult = item.is_adult;
    return {{},
            [category, adult](int offset, int limit) {
                return CatalogService::categoryItems(category, QStringLiteral("canal"), limit,
                                                     adult, offset);
            },
            kChannelPage};
}

} // namespace palomir::screens
