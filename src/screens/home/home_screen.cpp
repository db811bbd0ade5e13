#include "screens/home/home_screen.h"

#include "platform/backend/backend_client.h"
#include "platform/detach.h"
#include "screens/common/pin_dialog.h"
#include "screens/routes.h"
#include "services/update_service.h"
#include "ui/dialogs.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QPointer>

namespace palomir::screens {

namespace {

const QString kAdult = QStringLiteral("adult");
const QString kFav = QStringLiteral("fav");
const QString kChannel = QStringLiteral("canal");

QVariantList gadgets(const QList<CatalogItem>& items) {
    QVariantList list;
    list.reserve(items.size());
    for (const auto& item : items)
        list.append(QVariant::fromValue(item));
    return list;
}

// The record a continue-watching tile shows: the series of an episode, otherwise the title.
const CatalogItem& shownRecord(const WatchProgress& entry) {
    return entry.series ? *entry.series : entry.catalog;
}

QVariantList continueTiles(const QList<WatchProgress>& entries) {
    QVariantList list;
    for (const auto& entry : entries) {
        const auto& shown = shownRecord(entry);
        list.append(QVariantMap{
            {"title", shown.title}, {"coverUrl", shown.coverUrl()}, {"ratio", entry.ratio()}});
    }
    return list;
}

QVariantList channelFolders(const QList<Category>& categories) {
    QVariantList list;
    for (const auto& c : categories)
        list.append(
            QVariantMap{{"name", c.category},
                        {"subtitle", QString::number(c.total) + QStringLiteral(" canais")}});
    return list;
}

HomeSections::Section section(HomeSections::Kind kind,
                              std::optional<QVariantList> items = std::nullopt) {
    HomeSections::Section s;
    s.kind = kind;
    s.items = std::move(items);
    return s;
}

HomeSections::Section categoryRow(const Category& category, std::optional<QString> type) {
    auto s = section(HomeSections::Kind::Category);
    s.category = category;
    s.type = std::move(type);
    return s;
}

HomeSections::Section adultRow(const QString& type, const QString& label) {
    auto s = section(HomeSections::Kind::Adult);
    s.type = type;
    s.label = label;
    return s;
}

// The continue-watching entries, or none when they are not wanted or cannot be read.
QCoro::Task<QList<WatchProgress>> continueOrEmpty(bool wanted) {
    if (!wanted)
        co_return QList<WatchProgress>();
    try {
        co_return co_await HistoryService::continueWatching();
    } catch (const std::exception& e) {
        qWarning("[HomeScreen] continuar assistindo: %s", e.what());
    }
    co_return QList<WatchProgress>();
}

QString kindName(HomeSections::Kind kind) {
    switch (kind) {
    case HomeSections::Kind::Trending:
        return QStringLiteral("trending");
    case HomeSections::Kind::Continue:
        return QStringLiteral("continue");
    case HomeSections::Kind::Category:
        return QStringLiteral("category");
    case HomeSections::Kind::Adult:
        return QStringLiteral("adult");
    case HomeSections::Kind::Channels:
        return QStringLiteral("channels");
    case HomeSections::Kind::Favorites:
        return QStringLiteral("favorites");
    }
    return {};
}

} // namespace

// --- rows ---------------------------------------------------------------------------------------

int HomeSections::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant HomeSections::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count())
        return {};
    const auto& s = m_sections.at(index.row());
    switch (role) {
    case KindRole:
        return kindName(s.kind);
    case HeadingRole:
        switch (s.kind) {
        case Kind::Trending:
            return QStringLiteral("🔥 Em alta");
        case Kind::Continue:
            return QStringLiteral("Continuar assistindo");
        case Kind::Adult:
            return s.label + QStringLiteral(" +18");
        default:
            return s.category.category;
        }
    case ItemsRole:
        return s.items.value_or(QVariantList());
    case LoadingRole:
        return !s.items.has_value();
    case ShowAllRole:
        return s.kind == Kind::Adult ||
               (s.kind == Kind::Category && s.category.total > HomeScreenState::kRowLimit);
    case CurrentRole:
        return s.current;
    }
    return {};
}

QHash<int, QByteArray> HomeSections::roleNames() const {
    return {{KindRole, "kind"},       {HeadingRole, "heading"}, {ItemsRole, "items"},
            {LoadingRole, "loading"}, {ShowAllRole, "showAll"}, {CurrentRole, "current"}};
}

int HomeSections::rowOf(int serial) const {
    for (int i = 0; i < count(); ++i)
        if (m_sections.at(i).serial == serial)
            return i;
    return -1;
}

void HomeSections::reset(QList<Section> sections) {
    beginResetModel();
    m_sections = std::move(sections);
    for (auto& s : m_sections)
        s.serial = m_nextSerial++;
    endResetModel();
    emit countChanged();
}

void HomeSections::setItems(int serial, QVariantList items, int current) {
    int row = rowOf(serial);
    if (row < 0)
        return;
    m_sections[row].items = std::move(items);
    m_sections[row].current = current;
    emit dataChanged(index(row), index(row), {ItemsRole, LoadingRole, CurrentRole});
}

void HomeSections::insert(int row, Section section) {
    section.serial = m_nextSerial++;
    beginInsertRows({}, row, row);
    m_sections.insert(row, std::move(section));
    endInsertRows();
    emit countChanged();
}

void HomeSections::remove(int row) {
    beginRemoveRows({}, row, row);
    m_sections.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void HomeSections::request(int row) {
    if (row < 0 || row >= count())
        return;
    auto& s = m_sections[row];
    // The trending row is not kept while scrolled away: it asks again when shown again.
    if (s.requested && s.kind != Kind::Trending)
        return;
    s.requested = true;
    emit wanted(row);
}

// --- screen -------------------------------------------------------------------------------------

HomeScreenState::HomeScreenState(backend::BackendClient& client, QObject* parent)
    : QObject(parent), m_client(client) {
    updateFilters();
    m_searchTimer.setSingleShot(true);
    m_searchTimer.setInterval(kSearchDebounceMs);
    connect(&m_searchTimer, &QTimer::timeout, this, [this] { detach(_applySearch(), "search"); });
    m_importTimer.setSingleShot(true);
    m_importTimer.setInterval(kImportPollMs);
    connect(&m_importTimer, &QTimer::timeout, this,
            [this] { detach(_checkImport(), "list import check"); });
    connect(&m_sections, &HomeSections::wanted, this,
            [this](int row) { detach(_loadRow(row), "home row"); });
    // The home screen is always the bottom of the stack: the gate's content or the only page.
    ui::routeObserver().subscribe(this, 0, [this] {
        if (m_loadOnReturn) {
            m_loadOnReturn = false;
            detach(_load(), "home load");
        } else {
            detach(_reloadContinue(), "continue watching");
        }
    });
    detach(_load(), "home load");
}

HomeScreenState::~HomeScreenState() {
    ui::routeObserver().unsubscribe(this);
}

void HomeScreenState::updateFilters() {
    QVariantList list;
    auto add = [&list](const QString& key, const QString& label) {
        list.append(QVariantMap{{"key", key}, {"label", label}});
    };
    add(QString(), QStringLiteral("Tudo"));
    add(QStringLiteral("filme"), QStringLiteral("Filmes"));
    add(QStringLiteral("serie"), QStringLiteral("Séries"));
    add(kChannel, QStringLiteral("Canais"));
    if (!ProfileStore::activeKids && AccountInfo::hasAdult())
        add(kAdult, QStringLiteral("+18"));
    add(kFav, QStringLiteral("Favoritos"));
    if (list == m_filters)
        return;
    m_filters = list;
    emit filtersChanged();
}

QVariantList HomeScreenState::results() const {
    return gadgets(m_results);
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

void HomeScreenState::setLoading(bool loading) {
    if (m_loading == loading)
        return;
    m_loading = loading;
    // Every load has read the account again, and with it whether +18 is offered.
    if (!loading)
        updateFilters();
    emit loadingChanged();
}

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
    const QString filter = m_filter;
    auto current = [&] { return self && generation == m_generation; };
    m_importTimer.stop();
    setLoading(true);
    try {
        // The list and the favourite ids are asked for together; both are awaited whatever the
        // first answers.
        auto idTask = CatalogService::readyPlaylistId();
        auto favouritesTask = FavoritesStore::load();
        std::optional<QString> id;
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
        if (!id) {
            m_playlistId.reset();
            m_categories.clear();
            m_continue.clear();
            m_sections.reset({});
            m_listState = AccountInfo::status.value_or(QString());
            if (m_listState == QLatin1String("pronto"))
                m_listState.clear();
            if (!m_listState.isEmpty()) {
                co_await _checkImport();
                if (!current())
                    co_return;
            }
            setLoading(false);
            emit contentChanged();
            co_return;
        }
        m_listState.clear();
        if (filter == kAdult || filter == kFav) {
            QList<CatalogItem> favourites;
            if (filter == kFav) {
                try {
                    favourites = co_await FavoritesService::list();
                } catch (const std::exception& e) {
                    qWarning("[HomeScreen] favoritos: %s", e.what());
                }
                if (!current())
                    co_return;
            }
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
        detach(_maybeUpdate(), "update check");
    } catch (const std::exception& e) {
        if (!current())
            co_return;
        setLoading(false);
        ui::snack(QStringLiteral("Erro ao carregar: ") + QString::fromUtf8(e.what()));
    }
}

void HomeScreenState::buildSections() {
    using Kind = HomeSections::Kind;
    QList<HomeSections::Section> sections;
    auto rowType = m_filter.isEmpty() ? std::nullopt : std::optional<QString>(m_filter);
    if (m_filter == kChannel) {
        QList<Category> folders;
        for (const auto& c : m_categories)
            if (!c.category.contains(kAdultName()))
                folders.append(c);
        sections.append(section(Kind::Channels, channelFolders(folders)));
        m_categories = folders;
    } else if (m_filter == kAdult) {
        sections.append(adultRow(QStringLiteral("filme"), QStringLiteral("Filmes")));
        sections.append(adultRow(QStringLiteral("serie"), QStringLiteral("Séries")));
        sections.append(adultRow(kChannel, QStringLiteral("Canais")));
    } else if (m_filter == kFav) {
        sections.append(section(Kind::Favorites, gadgets(m_favourites)));
    } else {
        sections.append(section(Kind::Trending));
        if (!m_continue.isEmpty())
            sections.append(section(Kind::Continue, continueTiles(m_continue)));
        for (const auto& c : m_categories)
            if (c.content_type != kChannel && !c.isAdult())
                sections.append(categoryRow(c, rowType));
    }
    m_sections.reset(sections);
}

int HomeScreenState::continueRow() const {
    for (int i = 0; i < m_sections.count(); ++i)
        if (m_sections.at(i).kind == HomeSections::Kind::Continue)
            return i;
    return -1;
}

QCoro::Task<> HomeScreenState::_loadRow(int row) {
    using Kind = HomeSections::Kind;
    QPointer<HomeScreenState> self(this);
    const auto section = m_sections.at(row);
    if (section.kind != Kind::Trending && section.kind != Kind::Category &&
        section.kind != Kind::Adult)
        co_return;
    QList<CatalogItem> items;
    try {
        if (section.kind == Kind::Trending)
            items = co_await CatalogService::topWatched();
        else if (section.kind == Kind::Adult)
            items = co_await CatalogService::adultItems(*section.type, kRowLimit);
        else
            items = co_await CatalogService::categoryItems(section.category.category, section.type,
                                                           kRowLimit);
    } catch (const std::exception& e) {
        // A row that fails or times out is simply not drawn.
        qWarning("[HomeScreen] linha %s: %s", qUtf8Printable(section.category.category), e.what());
    }
    if (self)
        m_sections.setItems(section.serial, gadgets(items));
}

QCoro::Task<> HomeScreenState::_reloadContinue() {
    QPointer<HomeScreenState> self(this);
    if (!m_playlistId || m_filter == kChannel || m_filter == kAdult || m_filter == kFav)
        co_return;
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
    if (!self || generation != m_generation || continueGeneration != m_continueGeneration ||
        m_loading)
        co_return;
    m_continue = entries;
    // The focus stays on the tile that opened the player, wherever the title now is.
    int current = -1;
    if (m_resumedIndex >= 0 && !entries.isEmpty()) {
        current = std::min<int>(m_resumedIndex, static_cast<int>(entries.size()) - 1);
        for (int i = 0; i < entries.size(); ++i)
            if (shownRecord(entries.at(i)).id == m_resumedKey)
                current = i;
    }
    int row = continueRow();
    if (entries.isEmpty()) {
        if (row >= 0)
            m_sections.remove(row);
    } else if (row >= 0) {
        m_sections.setItems(m_sections.at(row).serial, continueTiles(entries), current);
    } else {
        // Under the trending row.
        m_sections.insert(1, section(HomeSections::Kind::Continue, continueTiles(entries)));
    }
}

QCoro::Task<> HomeScreenState::_checkImport() {
    QPointer<HomeScreenState> self(this);
    const int generation = m_generation;
    std::optional<ListImport> state;
    try {
        state = co_await CatalogService::listImport();
    } catch (const std::exception& e) {
        // The count is a courtesy: an answer without it still shows the import running.
        qWarning("[HomeScreen] importação: %s", e.what());
    }
    if (!self || generation != m_generation)
        co_return;
    if (state && state->status == QLatin1String("pronto")) {
        detach(_load(), "home load");
        co_return;
    }
    if (state) {
        m_listState = state->status;
        m_importedTitles = static_cast<int>(state->importedTitles);
        m_importError = state->error.value_or(QString());
    }
    if (m_listState == QLatin1String("importando"))
        m_importTimer.start();
    emit contentChanged();
}

void HomeScreenState::openItem(const QVariant& item, int row) {
    if (item.canConvert<CatalogItem>())
        _open(item.value<CatalogItem>(), row);
}

void HomeScreenState::openResult(int index) {
    if (index >= 0 && index < m_results.size())
        _open(m_results.at(index));
}

void HomeScreenState::_open(const CatalogItem& item, int row) {
    auto* navigator = ui::context().navigator;
    if (!navigator)
        return;
    ++m_openSerial;
    if (item.isChannel()) {
        playChannel(item, channelsOfRow(row, item));
        return;
    }
    openDetail(m_playlistId.value_or(QString()), item);
}

ChannelSource HomeScreenState::channelsOfRow(int row, const CatalogItem& item) const {
    if (row < 0 || row >= m_sections.count())
        return categoryChannels(item);
    const auto& s = m_sections.at(row);
    if (s.kind != HomeSections::Kind::Adult || s.type != kChannel)
        return categoryChannels(item);
    // The "Canais +18" row: the whole +18 channel list, from the titles the row shows.
    QList<CatalogItem> shown;
    for (const auto& v : s.items.value_or(QVariantList()))
        shown.append(v.value<CatalogItem>());
    const bool whole = shown.size() < kRowLimit;
    return adultChannels(std::move(shown), whole);
}

void HomeScreenState::resume(int index) {
    if (index < 0 || index >= m_continue.size())
        return;
    m_resumedKey = shownRecord(m_continue.at(index)).id;
    m_resumedIndex = index;
    detach(_resume(m_continue.at(index)), "resume");
}

bool HomeScreenState::onTop() const {
    // The home screen is the bottom of the stack: the gate's content or the only page.
    auto* navigator = ui::context().navigator;
    return navigator && navigator->depth() <= 1;
}

QCoro::Task<> HomeScreenState::_resume(WatchProgress entry) {
    QPointer<HomeScreenState> self(this);
    const int serial = ++m_openSerial;
    const CatalogItem record = entry.catalog;
    const std::optional<QString> url = record.streamUrl();
    if (!url || url->isEmpty()) {
        _open(record);
        co_return;
    }
    if (record.content_type == QLatin1String("episodio")) {
        std::optional<PlayerInput> input;
        try {
            QList<CatalogItem> episodes = co_await CatalogService::episodes(record);
            int start = 0;
            for (int i = 0; i < episodes.size(); ++i)
                if (episodes.at(i).id == record.id)
                    start = i;
            auto number = [](const std::optional<qint64>& n) {
                return n ? QString::number(*n) : QString();
            };
            QString title = shownRecord(entry).title + QStringLiteral(" · T") +
                            number(record.season_number) + 'E' + number(record.episode_number);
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
        if (input) {
            pushPlayer(*input);
            co_return;
        }
    }
    pushPlayer(PlayerInput{*url, record.title, record.id, std::nullopt, 0});
}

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

void HomeScreenState::openFolder(int index) {
    if (index < 0 || index >= m_categories.size() || !m_playlistId)
        return;
    ++m_openSerial;
    openChannelList(*m_playlistId, m_categories.at(index).category);
}

// --- search -------------------------------------------------------------------------------------

void HomeScreenState::setSearchText(const QString& text) {
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit searchChanged();
    _onSearchChanged(text);
}

void HomeScreenState::clearSearch() {
    m_searchText.clear();
    emit searchChanged();
    _onSearchChanged(QString());
}

void HomeScreenState::_onSearchChanged(const QString&) {
    // The timer reads the text when it fires, which is the text of the last change.
    m_searchTimer.start();
}

QCoro::Task<> HomeScreenState::_applySearch() {
    QPointer<HomeScreenState> self(this);
    const QString text = m_searchText.trimmed();
    m_query = text;
    // A search started later wins, whichever answers first.
    const int generation = ++m_searchGeneration;
    if (text.isEmpty() || !m_playlistId) {
        m_results.clear();
        m_searching = false;
        emit searchChanged();
        co_return;
    }
    m_searching = true;
    emit searchChanged();
    try {
        QList<CatalogItem> found = co_await CatalogService::search(text);
        if (!self || generation != m_searchGeneration)
            co_return;
        m_results = found;
    } catch (const std::exception& e) {
        if (!self || generation != m_searchGeneration)
            co_return;
        qWarning("[HomeScreen] busca: %s", e.what());
    }
    m_searching = false;
    emit searchChanged();
}

// --- menu ---------------------------------------------------------------------------------------

void HomeScreenState::linkList() {
    pushConnect();
}

void HomeScreenState::pushConnect() {
    if (!ui::context().navigator)
        return;
    // The catalog loads again once the link screen is closed, whatever its outcome.
    m_loadOnReturn = true;
    ++m_openSerial;
    openConnect(m_client);
}

void HomeScreenState::userMenu() {
    detach(_userMenu(), "user menu");
}

QCoro::Task<> HomeScreenState::_userMenu() {
    QPointer<HomeScreenState> self(this);
    auto* dialogs = ui::context().dialogs;
    if (!dialogs)
        co_return;
    ui::MenuHeader header{ProfileStore::activeName.value_or(QStringLiteral("?")),
                          ProfileStore::activeName.value_or(QStringLiteral("Perfil")),
                          profileColor(), profileAvatar()};
    auto entry = co_await dialogs->menu(std::move(header));
    if (!self || !entry)
        co_return;
    ++m_openSerial;
    switch (*entry) {
    case ui::MenuEntry::Connect:
        pushConnect();
        break;
    case ui::MenuEntry::Switch:
        if (ProfileStore::activeKids && ProfileStore::activePinHash) {
            auto ok = co_await _askParentPin();
            if (!self || ok != std::optional<bool>(true))
                co_return;
        }
        openProfileSwitch(m_client);
        break;
    case ui::MenuEntry::Requests:
        openRequests();
        break;
    case ui::MenuEntry::Settings:
        openSettings();
        break;
    case ui::MenuEntry::Logout:
        co_await _signOut();
        break;
    }
}

QCoro::Task<> HomeScreenState::_signOut() {
    QPointer<HomeScreenState> self(this);
    backend::BackendClient& client = m_client;
    ProfileStore::clear();
    try {
        co_await client.signOut();
    } catch (const std::exception& e) {
        qWarning("[HomeScreen] sair: %s", e.what());
    }
    // The gate answers the sign-out by taking the whole stack; this covers a client that did
    // not report it.
    if (self)
        showGate();
}

QCoro::Task<std::optional<bool>> HomeScreenState::_askParentPin() {
    PinDialogState state(ProfileStore::activePinHash);
    co_return co_await askPin(state);
}

// --- update -------------------------------------------------------------------------------------

QCoro::Task<> HomeScreenState::_maybeUpdate() {
    QPointer<HomeScreenState> self(this);
    std::optional<UpdateInfo> info = co_await UpdateService::check();
    if (!info || !self)
        co_return;
    bool automatic = co_await UpdateService::autoUpdateEnabled();
    if (!self)
        co_return;
    if (!automatic) {
        auto* dialogs = ui::context().dialogs;
        if (!dialogs)
            co_return;
        QString title = QStringLiteral("Nova versão ") + info->version;
        QString text = info->notes.isEmpty() ? QStringLiteral("Uma atualização está disponível.")
                                             : info->notes;
        const bool taken =
            co_await dialogs->update(std::move(title), std::move(text), info->mandatory);
        if (!self || !taken)
            co_return;
    }
    co_await UpdateService::startInAppUpdate(this, *info);
}

} // namespace palomir::screens
