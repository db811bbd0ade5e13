/*
 * Turns the chosen filter into rows, fills them, and opens whatever the viewer picks. `_load()`
 * fetches the list id and, where the filter needs them, the categories and continue entries;
 * `buildSections()` makes rows of these, and the `wanted` signal of `m_sections` has `_loadRow()`
 * fetch a row's titles. The coroutines can outlive the screen or be overtaken, so they test a
 * QPointer after waiting and compare counters: `m_generation` for loads, `m_continueGeneration`
 * for refreshes of the continue row, `m_openSerial` for openings. Coming back to the screen runs
 * either a full load or a refresh of the continue row.
 */
#include "screens/home/home_screen.h"

#include "platform/detach.h"
#include "screens/routes.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::screens {

namespace {

const QString kAdult = QStringLiteral("adult");
const QString kFav = QStringLiteral("fav");
const QString kChannel = QStringLiteral("canal");

// The record a continue-watching tile shows: the series of an episode, otherwise the title.
const CatalogItem& shownRecord(const WatchProgress& entry) {
    return entry.series ? *entry.series : entry.catalog;
}

// One tile per entry, in the same order: `resume()` takes its index straight into `m_continue`, so
// dropping or sorting tiles here would open the wrong title.
QList<Tile> continueTiles(const QList<WatchProgress>& entries) {
    QList<Tile> tiles;
    for (const auto& entry : entries) {
        const auto& shown = shownRecord(entry);
        Tile tile;
        tile.key = shown.id;
        tile.title = shown.title;
        tile.coverUrl = shown.coverUrl();
        tile.ratio = entry.ratio();
        // Under the series' name: which of its episodes goes on.
        if (entry.catalog.content_type == QLatin1String("episodio"))
            tile.subtitle = episodeCode(entry.catalog);
        tiles.append(tile);
    }
    return tiles;
}

QList<Tile> channelFolders(const QList<Category>& categories) {
    QList<Tile> tiles;
    for (const auto& c : categories) {
        Tile tile;
        tile.key = c.category;
        tile.title = c.category;
        // Only a total of exactly 1 takes the singular: 0 gives "0 canais" and 12 gives "12
        // canais".
        tile.subtitle = c.total == 1 ? QStringLiteral("1 canal")
                                     : QString::number(c.total) + QStringLiteral(" canais");
        tiles.append(tile);
    }
    return tiles;
}

// The continue-watching entries, or none when they are not wanted or cannot be read.
QCoro::Task<QList<WatchProgress>> continueOrEmpty(bool wanted) {
    if (!wanted)
        co_return QList<WatchProgress>();
    try {
        co_return co_await HistoryService::continueWatching();
    } catch (const std::exception& e) {
        // A failure costs the page its continue row and nothing else; thrown further, it would end
        // the whole load.
        qWarning("[HomeScreen] continuar assistindo: %s", e.what());
    }
    co_return QList<WatchProgress>();
}

} // namespace

HomeScreenState::HomeScreenState(backend::BackendClient& client, QObject* parent)
    : QObject(parent), m_client(client), m_search([this] { return hasList(); }) {
    // The chips have to exist before the first answer comes; the end of that load builds them
    // again from the account it read.
    updateFilters();
    connect(&m_import, &ImportWatch::ready, this, [this] { detach(_load(), "home load"); });
    connect(&m_sections, &HomeSections::wanted, this,
            [this](int row) { detach(_loadRow(row), "home row"); });
    // The home screen is always the bottom of the stack: the gate's content or the only page.
    ui::routeObserver().subscribe(this, 0, [this] {
        // The flag serves one return and is cleared before the load starts. Other returns refresh
        // just the continue row, so the rows already filled keep their titles.
        if (m_loadOnReturn) {
            m_loadOnReturn = false;
            detach(_load(), "home load");
        } else {
            detach(_reloadContinue(), "continue watching");
        }
    });
    // Comes after the connections because a QCoro task starts running at once, up to its first
    // wait: a signal raised in that stretch already finds its handler.
    detach(_load(), "home load");
}

// The observer's callback captures a bare `this`, so it must be gone before the object is.
HomeScreenState::~HomeScreenState() {
    ui::routeObserver().unsubscribe(this);
}

void HomeScreenState::updateFilters() {
    QVariantList list;
    auto add = [&list](const QString& key, const QString& label) {
        list.append(QVariantMap{{"key", key}, {"label", label}, {"adult", key == kAdult}});
    };
    add(QString(), QStringLiteral("Tudo"));
    add(QStringLiteral("filme"), QStringLiteral("Filmes"));
    add(QStringLiteral("serie"), QStringLiteral("Séries"));
    add(kChannel, QStringLiteral("Canais"));
    if (!ProfileStore::activeKids && AccountInfo::hasAdult())
        add(kAdult, QStringLiteral("+18"));
    add(kFav, QStringLiteral("Favoritos"));
    // The list is built afresh on each call and compared, so a load that changes nothing about the
    // chips does not make the view rebuild them.
    if (list == m_filters)
        return;
    m_filters = list;
    emit filtersChanged();
}

QString HomeScreenState::profileName() const {
    return ProfileStore::activeName.value_or(QString());
}

QString HomeScreenState::profileColor() const {
    return ProfileStore::activeColor.value_or(QStringLiteral("#E50914"));
}

QVariant HomeScreenState::profileAvatar() const {
    return ProfileStore::activeAvatar ? QVariant(*ProfileStore::activeAvatar) : QVariant();
}

// Overlapping loads set the same value twice, and the second call does nothing. When loading ends,
// the chips are updated before `loadingChanged`, so whoever listens to it finds them current.
void HomeScreenState::setLoading(bool loading) {
    if (m_loading == loading)
        return;
    m_loading = loading;
    // Every load has read the account again, and with it whether +18 is offered.
    if (!loading)
        updateFilters();
    emit loadingChanged();
}

// Choosing the chip already in use emits no change but still loads again.
void HomeScreenState::choose(const QString& filter) {
    if (m_filter != filter) {
        m_filter = filter;
        emit filterChanged();
    }
    detach(_load(), "home load");
}

void HomeScreenState::reload() {
    detach(_load(), "home load");
}

QCoro::Task<> HomeScreenState::_load() {
    QPointer<HomeScreenState> self(this);
    // Only the load started last may change the screen: an older one that answers late would
    // show one filter's rows under another chip.
    const int generation = ++m_generation;
    // Copied because `m_filter` can change during the waits. `buildSections()` reads `m_filter`
    // itself; the two agree there because `choose()` follows a change with a new load, which makes
    // this one stale.
    const QString filter = m_filter;
    auto current = [&] { return self && generation == m_generation; };
    m_import.stop();
    setLoading(true);
    try {
        // The list and the favourite ids are asked for together; both are awaited whatever the
        // first answers.
        auto idTask = CatalogService::readyPlaylistId();
        auto favouritesTask = FavoritesStore::load();
        std::optional<QString> id;
        // Holds the error until the second task has been awaited too; letting it out at once would
        // skip that `co_await`.
        std::exception_ptr failure;
        try {
            id = co_await std::move(idTask);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await std::move(favouritesTask);
        if (!current())
            co_return;
        if (failure)
            std::rethrow_exception(failure);
        // Without a list the page is emptied and the account's status goes to the import watch,
        // whose `ready` signal starts a new load. The first check is awaited with loading still
        // on, and a newer load may begin meanwhile, hence the second test of `current()`.
        if (!id) {
            m_playlistId.reset();
            m_categories.clear();
            m_continue.clear();
            m_sections.assign({});
            m_import.setState(AccountInfo::status.value_or(QString()));
            if (!m_import.state().isEmpty()) {
                co_await m_import._check();
                if (!current())
                    co_return;
            }
            setLoading(false);
            emit contentChanged();
            co_return;
        }
        m_import.setState(QString());
        // These two filters build their rows without categories or continue entries, so neither is
        // requested and both are cleared.
        if (filter == kAdult || filter == kFav) {
            QList<CatalogItem> favourites;
            if (filter == kFav) {
                try {
                    favourites = co_await FavoritesService::list();
                } catch (const std::exception& e) {
                    // Unreadable favourites leave an empty list, and the load goes on to show the
                    // page instead of ending in the error message.
                    qWarning("[HomeScreen] favoritos: %s", e.what());
                }
                if (!current())
                    co_return;
            }
            // From here to the end of the branch nothing waits, so the id, the data and the rows
            // change together and no other load can come in between.
            m_playlistId = id;
            m_favourites = favourites;
            m_categories.clear();
            m_continue.clear();
            buildSections();
            setLoading(false);
            emit contentChanged();
            co_return;
        }
        auto type = filter.isEmpty() ? std::nullopt : std::optional<QString>(filter);
        // The categories and the continue row, together as well.
        auto categoriesTask = CatalogService::categories(type);
        auto continueTask = continueOrEmpty(filter != kChannel);
        QList<Category> categories;
        try {
            categories = co_await std::move(categoriesTask);
        } catch (...) {
            failure = std::current_exception();
        }
        // Needs no handler of its own: `continueOrEmpty()` turns a failed read into an empty list.
        // It is awaited even when the categories failed, and their error is thrown again
        // afterwards.
        QList<WatchProgress> entries = co_await std::move(continueTask);
        if (!current())
            co_return;
        if (failure)
            std::rethrow_exception(failure);
        m_playlistId = id;
        m_categories = categories;
        m_continue = entries;
        buildSections();
        setLoading(false);
        emit contentChanged();
        // Detached so that the load does not wait for it; loads that end in the earlier branches
        // do not get here.
        detach(promptUpdate(this), "update check");
    } catch (const std::exception& e) {
        // An overtaken load ends silently: its error belongs to a page no longer wanted, and
        // clearing loading is up to the newer one.
        if (!current())
            co_return;
        setLoading(false);
        ui::snack(QStringLiteral("Erro ao carregar: ") + QString::fromUtf8(e.what()));
    }
}

// Makes no requests. Folders, favourites and continue tiles come from the fields set by `_load()`;
// trending, category and +18 rows start without titles and are filled by `_loadRow()`.
void HomeScreenState::buildSections() {
    using Rows = HomeSections;
    QList<Rows::Section> sections;
    auto rowType = m_filter.isEmpty() ? std::nullopt : std::optional<QString>(m_filter);
    if (m_filter == kChannel) {
        QList<Category> folders;
        for (const auto& c : m_categories)
            if (!c.category.contains(kAdultName()))
                folders.append(c);
        sections.append(Rows::section(Rows::Channels, channelFolders(folders)));
        // `openFolder()` uses a tile's index in `m_categories`, so the same entries must be left
        // out of both. With folders A, an adult one and B, the tiles are A and B: index 1 has to
        // mean B in `m_categories` as well.
        m_categories = folders;
    } else if (m_filter == kAdult) {
        sections.append(Rows::adultRow(QStringLiteral("filme"), QStringLiteral("Filmes")));
        sections.append(Rows::adultRow(QStringLiteral("serie"), QStringLiteral("Séries")));
        sections.append(Rows::adultRow(kChannel, QStringLiteral("Canais")));
    } else if (m_filter == kFav) {
        auto favourites = Rows::section(Rows::Favorites, TileList::of(m_favourites));
        // `openTile()` opens from `items`, not from the tiles, and `_loadRow()` fetches nothing
        // for this kind, so the titles are put in here.
        favourites.items = m_favourites;
        sections.append(favourites);
    } else {
        // Comes first under these filters whether or not there is a continue row;
        // `_reloadContinue()` relies on that when it inserts at 1.
        sections.append(Rows::section(Rows::Trending));
        if (!m_continue.isEmpty())
            sections.append(Rows::section(Rows::Continue, continueTiles(m_continue)));
        // Each row asks for its own category's type: under "Tudo" a name can stand for a movie,
        // a series and a live category at once.
        for (const auto& c : m_categories)
            if (c.content_type != kChannel && !c.isAdult())
                sections.append(Rows::categoryRow(c, rowType.value_or(c.content_type)));
    }
    m_sections.assign(sections);
}

// Searched on each call because the row comes and goes with its entries; -1 means there is none
// now.
int HomeScreenState::continueRow() const {
    for (int i = 0; i < m_sections.count(); ++i)
        if (m_sections.at(i).kind == HomeSections::Kind::Continue)
            return i;
    return -1;
}

QCoro::Task<> HomeScreenState::_loadRow(int row) {
    using Kind = HomeSections::Kind;
    QPointer<HomeScreenState> self(this);
    // A copy, since the sections may be replaced during the wait. The answer is then delivered by
    // the section's serial: `row` may by that time point at another row.
    const auto section = m_sections.at(row);
    if (section.kind != Kind::Trending && section.kind != Kind::Category &&
        section.kind != Kind::Adult)
        co_return;
    QList<CatalogItem> items;
    bool failed = false;
    try {
        if (section.kind == Kind::Trending)
            items = co_await CatalogService::topWatched();
        else if (section.kind == Kind::Adult)
            items = co_await CatalogService::adultItems(*section.type, kRowLimit);
        else
            items = co_await CatalogService::categoryItems(section.category.category, section.type,
                                                           kRowLimit);
    } catch (const std::exception& e) {
        qWarning("[HomeScreen] linha %s: %s", qUtf8Printable(section.category.category), e.what());
        failed = true;
    }
    // A row that fails or times out the first time is simply not drawn; one that was showing
    // titles keeps them (and the focus on them).
    if (self && !(failed && section.shown))
        m_sections.setItems(section.serial, section.asked, items);
}

// Replaces just the continue row after a return to the screen. Without a list, or under a filter
// whose page has no such row, there is nothing to do.
QCoro::Task<> HomeScreenState::_reloadContinue() {
    QPointer<HomeScreenState> self(this);
    if (!m_playlistId || m_filter == kChannel || m_filter == kAdult || m_filter == kFav)
        co_return;
    // `m_generation` is read but not raised: a new load makes this refresh stale, while a refresh
    // does not cancel a load. Between two refreshes, the one started last wins by its own counter.
    const int generation = m_generation;
    const int continueGeneration = ++m_continueGeneration;
    QList<WatchProgress> entries;
    try {
        // The closing player's last save is on its way: the row shows what it wrote.
        co_await HistoryService::settled();
        if (!self)
            co_return;
        entries = co_await HistoryService::continueWatching();
    } catch (const std::exception& e) {
        qWarning("[HomeScreen] continuar assistindo: %s", e.what());
        co_return;
    }
    // `m_loading` covers a load that was already running when this began: its generation is the
    // same, yet it brings entries of its own.
    if (!self || generation != m_generation || continueGeneration != m_continueGeneration ||
        m_loading)
        co_return;
    m_continue = entries;
    // The focus stays on the tile that opened the player, wherever the title now is.
    int current = -1;
    // The old position is the fallback, cut to the new length: tile 3 opened and two entries left
    // gives min(3, 1) = 1. If the title is found, say at the front, its place wins and `current`
    // is 0. A negative `m_resumedIndex` leaves -1.
    if (m_resumedIndex >= 0 && !entries.isEmpty()) {
        current = std::min<int>(m_resumedIndex, static_cast<int>(entries.size()) - 1);
        for (int i = 0; i < entries.size(); ++i)
            if (shownRecord(entries.at(i)).id == m_resumedKey)
                current = i;
    }
    int row = continueRow();
    // An empty row is taken out, just as `buildSections()` leaves it out, and it is inserted again
    // once there are entries.
    if (entries.isEmpty()) {
        if (row >= 0)
            m_sections.remove(row);
    } else if (row >= 0) {
        m_sections.setTiles(m_sections.at(row).serial, continueTiles(entries), current);
    } else {
        // Under the trending row.
        m_sections.insert(1, HomeSections::section(HomeSections::Continue, continueTiles(entries)));
    }
}

void HomeScreenState::openTile(int row, int index) {
    if (row < 0 || row >= m_sections.count())
        return;
    const auto& items = m_sections.at(row).items;
    if (index >= 0 && index < items.size())
        _open(items.at(index), row);
}

void HomeScreenState::openResult(int index) {
    const auto& results = m_search.results();
    if (index >= 0 && index < results.size())
        _open(results.at(index));
}

void HomeScreenState::_open(const CatalogItem& item, int row) {
    auto* navigator = ui::context().navigator;
    if (!navigator)
        return;
    // A `_resume()` still waiting for its episodes finds the number changed and gives up, so it
    // cannot put a player over what was opened here.
    ++m_openSerial;
    if (item.isChannel()) {
        playChannel(item, channelsOfRow(row, item));
        return;
    }
    openDetail(m_playlistId.value_or(QString()), item);
}

ChannelSource HomeScreenState::channelsOfRow(int row, const CatalogItem& item) const {
    // A channel opened from outside the rows, such as a search result, gets its category's
    // channels and no `leftOn`, as there is no row to give the focus back to.
    if (row < 0 || row >= m_sections.count())
        return categoryChannels(item);
    const auto& s = m_sections.at(row);
    ChannelSource source;
    if (s.kind == HomeSections::Kind::Adult && s.type == kChannel) {
        // The "Canais +18" row: the whole +18 channel list, from the titles the row shows.
        const bool whole = s.items.size() < kRowLimit;
        // `_loadRow()` asks for at most `kRowLimit` titles, so a shorter row holds the complete
        // list. A row exactly at the limit counts as incomplete, since more may follow.
        source = adultChannels(s.items, whole);
    } else {
        source = categoryChannels(item);
    }
    // Back from the player, the row's focus goes to the channel played last, if the row has it.
    source.leftOn = [self = QPointer<const HomeScreenState>(this),
                     serial = s.serial](const CatalogItem& last) {
        // Runs later, when the screen may be gone or the row moved: hence the weak pointer, and
        // the serial looked up afresh instead of the captured `row`.
        const int at = self ? self->m_sections.rowOf(serial) : -1;
        if (at < 0)
            return;
        const auto& section = self->m_sections.at(at);
        const auto found = std::find_if(section.items.begin(), section.items.end(),
                                        [&](const CatalogItem& i) { return i.id == last.id; });
        if (found != section.items.end() && section.tiles)
            emit section.tiles->currentRequested(int(found - section.items.begin()));
    };
    return source;
}

void HomeScreenState::resume(int index) {
    if (index < 0 || index >= m_continue.size())
        return;
    // For an episode this is the series' id, the same value its tile has as key. A viewer who
    // starts episode 3 and stops in episode 4 is thus still matched to the series' tile in
    // `_reloadContinue()`.
    m_resumedKey = shownRecord(m_continue.at(index)).id;
    m_resumedIndex = index;
    detach(_resume(m_continue.at(index)), "resume");
}

bool HomeScreenState::onTop() const {
    // The home screen is the bottom of the stack: the gate's content or the only page.
    auto* navigator = ui::context().navigator;
    return navigator && navigator->depth() <= 1;
}

// `entry` is taken by value: `m_continue` may be replaced while the episodes are on their way, and
// a reference into it would dangle.
QCoro::Task<> HomeScreenState::_resume(WatchProgress entry) {
    QPointer<HomeScreenState> self(this);
    const int serial = ++m_openSerial;
    const CatalogItem record = entry.catalog;
    const std::optional<QString> url = record.streamUrl();
    // With nothing to play, the title opens as if its tile had been chosen.
    if (!url || url->isEmpty()) {
        _open(record);
        co_return;
    }
    if (record.content_type == QLatin1String("episodio")) {
        std::optional<PlayerInput> input;
        try {
            QList<CatalogItem> episodes = co_await CatalogService::episodes(record);
            // Stays 0, the first episode of the list, when the record's id is not found in it.
            int start = 0;
            for (int i = 0; i < episodes.size(); ++i)
                if (episodes.at(i).id == record.id)
                    start = i;
            auto number = [](const std::optional<qint64>& n) {
                return n ? QString::number(*n) : QString();
            };
            // Season 2, episode 5 gives "Name · T2E5"; a missing number leaves its place blank, as
            // in "Name · T2E".
            QString title = shownRecord(entry).title + QStringLiteral(" · T") +
                            number(record.season_number) + 'E' + number(record.episode_number);
            // The player gets at least the episode itself, which keeps `start` at 0 a valid index.
            if (episodes.isEmpty())
                episodes = {record};
            input = PlayerInput{*url, title, record.id, episodes, start};
        } catch (const std::exception& e) {
            qWarning("[HomeScreen] episódios: %s", e.what());
        }
        // The episodes may take long (an import on the server): by then the viewer may have
        // opened something else, or be on another page.
        if (!self || serial != m_openSerial || !onTop())
            co_return;
        // Empty when the episodes could not be read; the episode then goes on to the plain player
        // below instead of failing.
        if (input) {
            pushPlayer(*input);
            co_return;
        }
    }
    // Plays the record on its own, under its own title and with no episode list: whatever is not
    // an episode, and an episode whose list failed.
    pushPlayer(PlayerInput{*url, record.title, record.id, std::nullopt, 0});
}

// Only +18 and category rows lead to a longer list; other kinds open nothing. A category passes
// its type along because one name can exist for several types.
void HomeScreenState::showAll(int row) {
    if (row < 0 || row >= m_sections.count() || !m_playlistId)
        return;
    ++m_openSerial;
    const auto& s = m_sections.at(row);
    if (s.kind == HomeSections::Kind::Adult)
        openAdultList(*m_playlistId, *s.type, s.label);
    else if (s.kind == HomeSections::Kind::Category)
        openCategory(*m_playlistId, s.category.category, s.type);
}

// The index counts in `m_categories` as `buildSections()` left it, without the adult folders, so
// it matches the tile.
void HomeScreenState::openFolder(int index) {
    if (index < 0 || index >= m_categories.size() || !m_playlistId)
        return;
    ++m_openSerial;
    openChannelList(*m_playlistId, m_categories.at(index).category);
}

// Needs a loaded list, and counts as an opening so that a resume still waiting does not cover the
// guide with a player.
void HomeScreenState::openGuide() {
    if (!m_playlistId)
        return;
    ++m_openSerial;
    openListGuide();
}

} // namespace palomir::screens
