#pragma once

#include "player_screen.h"

namespace palomir::screens {

// Opens the player on top of the current page and starts it.
void pushPlayer(PlayerInput input);

// A channel as the lists play it: its own title, not resumed and not recorded.
// Nothing happens when the record has no playable address.
void playChannel(const CatalogItem& item);
// The same for the channel at `index` of a list; the player then switches along that list.
void playChannel(const QList<CatalogItem>& channels, int index);

} // namespace palomir::screens
