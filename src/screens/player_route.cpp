#include "player_route.h"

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

void playChannel(const CatalogItem& item) {
    const std::optional<QString> url = item.streamUrl();
    if (!url || url->isEmpty())
        return;
    pushPlayer(PlayerInput{*url, item.title, std::nullopt, std::nullopt, 0});
}

void playChannel(const QList<CatalogItem>& channels, int index) {
    if (index < 0 || index >= channels.size())
        return;
    const CatalogItem& item = channels.at(index);
    const std::optional<QString> url = item.streamUrl();
    if (!url || url->isEmpty())
        return;
    pushPlayer(PlayerInput{*url, item.title, std::nullopt, std::nullopt, index, channels});
}

} // namespace palomir::screens
