#include "player_route.h"

#include "navigator.h"
#include "ui_context.h"

namespace palomir::screens {

void pushPlayer(PlayerInput input) {
    auto state = std::make_unique<PlayerScreenState>(std::move(input));
    PlayerScreenState* player = state.get();
    app::ui().navigator->push(QStringLiteral("Player"), std::move(state));
    player->open();
}

void playChannel(const CatalogItem& item) {
    const std::optional<QString> url = item.streamUrl();
    if (!url || url->isEmpty())
        return;
    pushPlayer(PlayerInput{*url, item.title, std::nullopt, std::nullopt, 0});
}

} // namespace palomir::screens
