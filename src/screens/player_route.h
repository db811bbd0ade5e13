#pragma once

#include "player_screen.h"

namespace palomir::screens {

// Opens the player on top of the current page and starts it.
void pushPlayer(PlayerInput input);

// A channel as the lists play it: its own title, not resumed and not recorded; the channel keys
// switch along `channels`, the list it was chosen from. Nothing happens when the record has no
// playable address.
void playChannel(const CatalogItem& item, ChannelSource channels);
// The list a paged view shows, from what it has loaded so far.
ChannelSource channelsOf(const PagedList& list);
// The channels of the record's own category, for a channel chosen outside a channel list.
ChannelSource categoryChannels(const CatalogItem& item);

} // namespace palomir::screens
