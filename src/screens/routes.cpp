/*
 * Builds the state object of each screen and hands it to the navigator together with its page. The
 * open functions and pushPlayer share one push helper, while showHome and showGate replace the
 * whole stack. The other functions make channel sources: the channels already loaded, a function
 * that fetches more by offset and limit, a page size, and a callback that returns the focus to a
 * list. These sources travel into the guide or the player, so their callbacks hold copies or
 * guarded pointers and no plain references.
 */
#include "screens/routes.h"

#include "screens/browse/browse_screens.h"
#include "screens/connect/connect_screen.h"
#include "screens/detail/detail_screen.h"
#include "screens/guide/guide_screen.h"
#include "screens/home/home_screen.h"
#include "screens/player/player_screen.h"
#include "screens/profiles/profile_screen.h"
#include "screens/requests/my_requests_screen.h"
#include "screens/requests/requests_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/settings/update_prompt.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::screens {

namespace {
// Nothing opens before start-up has made the navigator (tests of states run without one).
void push(ui::Route::Page page, std::unique_ptr<QObject> state) {
    // The caller has built the state by now; without a navigator the unique_ptr destroys it unused
    // when the call ends.
    if (auto* navigator = ui::context().navigator)
        navigator->push(page, std::move(state));
}
} // namespace

void openDetail(const QString& playlistId, const CatalogItem& item) {
    push(ui::Route::Detail, std::make_unique<DetailScreenState>(playlistId, item));
}

void openCategory(const QString& playlistId, const QString& category, std::optional<QString> type) {
    push(ui::Route::Category,
         std::make_unique<CategoryScreenState>(playlistId, category, std::move(type)));
}

void openChannelList(const QString& playlistId, const QString& category) {
    push(ui::Route::ChannelList, std::make_unique<ChannelListScreenState>(playlistId, category));
}

void openAdultList(const QString& playlistId, const QString& type, const QString& label) {
    push(ui::Route::AdultList, std::make_unique<AdultListScreenState>(playlistId, type, label));
}

void openConnect(backend::BackendClient& client) {
    push(ui::Route::Connect, std::make_unique<ConnectScreenState>(client));
}

void openProfileSwitch(backend::BackendClient& client) {
    push(ui::Route::Profiles, std::make_unique<ProfileScreenState>(client, true));
}

void openRequests() {
    push(ui::Route::Requests, std::make_unique<RequestsScreenState>());
}

void openMyRequests() {
    push(ui::Route::MyRequests, std::make_unique<MyRequestsScreenState>());
}

void openSettings() {
    push(ui::Route::Settings, std::make_unique<SettingsScreenState>());
}

void openGuide(const QString& title, ChannelSource channels, std::optional<QString> focusId) {
    auto state = std::make_unique<GuideScreenState>(title, std::move(channels));
    // The focus is set while this function still owns the state: after the move below, `state` is
    // null.
    if (focusId)
        state->focusChannel(*focusId);
    push(ui::Route::Guide, std::move(state));
}

void openListGuide() {
    // The source starts with no channels, so the guide has to get them through
    // GuideService::channels.
    openGuide(QStringLiteral("Todos os canais"),
              ChannelSource{{}, &GuideService::channels, GuideScreenState::kChannelPage, {}});
}

void showHome(backend::BackendClient& client) {
    // replaceAll rather than push, so that no earlier page stays below the home screen.
    if (auto* navigator = ui::context().navigator)
        navigator->replaceAll(ui::Route::Home, std::make_unique<HomeScreenState>(client));
}

void showGate(const QObject* from) {
    auto* navigator = ui::context().navigator;
    if (!navigator)
        return;
    // The gate answered the end of the session itself: it already shows the next screen.
    if (navigator->depth() == 1 && navigator->route(0).page == ui::Route::Gate &&
        navigator->route(0).state.get() != from)
        return;
    // Reached when other pages are on the stack, or when the gate alone still holds `from`. The
    // depth test above comes first, so route(0) is not read on an empty stack.
    navigator->replaceAll(ui::Route::Gate, nullptr);
}

QCoro::Task<> promptUpdate(QObject* owner) {
    // Not a coroutine itself: the caller gets the task of offerUpdate directly.
    return offerUpdate(owner);
}

void pushPlayer(PlayerInput input) {
    // push checks this too, but only after the player would have been built and its stream opened
    // for a page that never shows.
    if (!ui::context().navigator)
        return;
    auto state = std::make_unique<PlayerScreenState>(std::move(input));
    PlayerScreenState* player = state.get();
    // Started first: the stream loads while the page is being built.
    player->open();
    push(ui::Route::Player, std::move(state));
}

void playChannel(const CatalogItem& item, ChannelSource channels) {
    const std::optional<QString> url = item.streamUrl();
    // A missing and an empty address are treated alike, and the test comes before `*url` is read.
    if (!url || url->isEmpty())
        return;
    pushPlayer(PlayerInput{*url, item.title, std::nullopt, std::nullopt, -1, std::move(channels)});
}

std::function<void(const CatalogItem&)> focusBackOn(PagedList& list) {
    // The callback can outlive the view it points to; the QPointer then turns null and the call
    // does nothing.
    return [list = QPointer<PagedList>(&list)](const CatalogItem& item) {
        if (list)
            list->focusOn(item.id);
    };
}

ChannelSource channelsOf(PagedList& list) {
    // A list that is done passes an empty fetch, so nothing more is asked for. Otherwise the
    // source goes on with the list's own fetch and page size.
    return {list.items(), list.done() ? PagedList::Fetch() : list.fetch(), list.pageSize(),
            focusBackOn(list)};
}

ChannelSource categoryChannels(const CatalogItem& item) {
    // A record without a category is looked up under "Outros". Both values are copied out so that
    // the lambda does not refer to `item`, which may be gone when a page is fetched.
    const QString category = item.category.value_or(QStringLiteral("Outros"));
    const bool adult = item.is_adult;
    return {{},
            [category, adult](int offset, int limit) {
                // Mind the order: the source calls with offset first, while categoryItems takes
                // the limit first and the offset last.
                return CatalogService::categoryItems(category, QStringLiteral("canal"), limit,
                                                     adult, offset);
            },
            ChannelListScreenState::kPageSize,
            {}};
}

ChannelSource adultChannels(QList<CatalogItem> loaded, bool whole) {
    ChannelSource source{std::move(loaded), {}, AdultListScreenState::kPageSize, {}};
    // With `whole` the fetch stays empty, which marks the loaded channels as the complete list.
    if (!whole)
        source.fetch = [](int offset, int limit) {
            return CatalogService::adultItems(QStringLiteral("canal"), limit, offset);
        };
    return source;
}

} // namespace palomir::screens
