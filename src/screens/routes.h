#pragma once

#include "screens/player/player_input.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::screens {

// The one place that knows every screen: each opener makes the screen's state and puts its page
// on the navigator. Screens open one another only through these.

void openDetail(const QString& playlistId, const CatalogItem& item);
void openCategory(const QString& playlistId, const QString& category, std::optional<QString> type);
void openChannelList(const QString& playlistId, const QString& category);
void openAdultList(const QString& playlistId, const QString& type, const QString& label);
void openConnect(backend::BackendClient& client);
// The profile screen above the home screen, to switch profiles.
void openProfileSwitch(backend::BackendClient& client);
void openRequests();
void openMyRequests();
void openSettings();
// The programme guide over `channels`, the focus on the channel `focusId` where it has it.
void openGuide(const QString& title, ChannelSource channels,
               std::optional<QString> focusId = std::nullopt);
// The guide over every live channel of the list, by channel number.
void openListGuide();
// The home screen in place of the whole stack, for the active profile.
void showHome(backend::BackendClient& client);
// The session gate in place of the whole stack; the gate then shows the screen it chooses.
// Nothing happens when the gate already shows another screen than `from`'s.
void showGate(const QObject* from);

// The update offer of the run, shown above `owner` (the home screen) and ended with it.
QCoro::Task<> promptUpdate(QObject* owner);

// Opens the player on top of the current page and starts it.
void pushPlayer(PlayerInput input);
// A channel as the lists play it: its own title, not resumed and not recorded; the channel keys
// switch along `channels`, the list it was chosen from. Nothing happens when the record has no
// playable address.
void playChannel(const CatalogItem& item, ChannelSource channels);
// The list a paged view shows, from what it has loaded so far; back from the player, the view's
// focus goes to the channel played last.
ChannelSource channelsOf(PagedList& list);
// What puts the focus of a paged view on the channel played last, where the view has it.
std::function<void(const CatalogItem&)> focusBackOn(PagedList& list);
// The channels of the record's own category, for a channel chosen outside a channel list.
ChannelSource categoryChannels(const CatalogItem& item);
// The whole +18 channel list, from the channels already `loaded` (the list itself when `whole`).
ChannelSource adultChannels(QList<CatalogItem> loaded, bool whole);

} // namespace palomir::screens
