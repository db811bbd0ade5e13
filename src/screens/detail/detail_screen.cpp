/*
 * Drives the page of one title: its record, its heart, its episodes if it is a series, and how far
 * it was watched. The constructor starts the loads, which store what they get and emit changed()
 * so that the view reads the getters again. Progress is held by record id in m_history, on which
 * the main button's label and the episode list both draw. The main button and a chosen episode
 * both end in pushPlayer(). The loads keep a QPointer to the page, which may close while they
 * wait, and a failed load leaves the earlier data standing.
 */
#include "screens/detail/detail_screen.h"

#include "platform/detach.h"
#include "screens/common/tile_list.h"
#include "screens/routes.h"
#include "services/user_service.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "widgets/heart_state.h"

#include <QPointer>

namespace palomir::screens {

EpisodeModel::EpisodeModel(QObject* parent) : QAbstractListModel(parent) {}

// The history is left alone: it is keyed by episode id, so the marks of a newly shown season
// appear without another request.
void EpisodeModel::reset(QList<CatalogItem> episodes, QString fallbackCover) {
    beginResetModel();
    m_episodes = std::move(episodes);
    m_fallbackCover = std::move(fallbackCover);
    endResetModel();
}

int EpisodeModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_episodes.size());
}

QVariant EpisodeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const CatalogItem& episode = m_episodes.at(index.row());
    switch (role) {
    case LabelRole:
    case Qt::DisplayRole:
        return label(episode, index.row() + 1);
    case TitleRole:
        return episode.title;
    case CoverRole:
        // An episode without a cover of its own shows the fallback given to reset().
        return episode.cover_url.value_or(m_fallbackCover);
    case WatchedRole: {
        const auto it = m_history.constFind(episode.id);
        return it != m_history.constEnd() && it->finished();
    }
    case ProgressRole: {
        const auto it = m_history.constFind(episode.id);
        // A finished episode reports 0 here and true for WatchedRole, so it has a watched mark and
        // no partial progress. An episode without history gives 0 and false.
        return it != m_history.constEnd() && !it->finished() ? it->ratio() : 0.0;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> EpisodeModel::roleNames() const {
    return {{LabelRole, "label"},
            {TitleRole, "title"},
            {CoverRole, "coverUrl"},
            {WatchedRole, "watched"},
            {ProgressRole, "progress"}};
}

void EpisodeModel::setHistory(QHash<QString, TitleProgress> history) {
    m_history = std::move(history);
    // Only the two roles drawn from the history are reported. The test for an empty list avoids
    // asking for index(-1).
    if (!m_episodes.isEmpty())
        emit dataChanged(index(0), index(rowCount() - 1), {WatchedRole, ProgressRole});
}

QString EpisodeModel::label(const CatalogItem& episode, int position) {
    return QStringLiteral("E") + QString::number(episode.episode_number.value_or(position)) +
           QStringLiteral(" · ") + episode.title;
}

// Two copies of the record are kept. _init() may replace m_item with a fuller one for display,
// while m_opened stays as it came, and the loads and the progress lookup go by its id and kind.
DetailScreenState::DetailScreenState(QString playlistId, CatalogItem item, QObject* parent)
    : QObject(parent), m_playlistId(std::move(playlistId)), m_opened(item), m_item(std::move(item)),
      m_heart(new widgets::HeartState(this)), m_episodeModel(new EpisodeModel(this)) {
    m_heart->setItemId(m_item.id);
    connect(m_heart, &widgets::HeartState::changed, this, &DetailScreenState::changed);
    // The history changes under the pages above this one (the player): read it again when one
    // of them closes.
    if (ui::Navigator* navigator = ui::context().navigator)
        connect(navigator, &ui::Navigator::pushed, this,
                [this, navigator](ui::Route::Page, QObject* state) {
                    // The signal tells of other pages too; only this page's own push is of
                    // interest, since its place on the stack is known from then on.
                    if (state != this)
                        return;
                    ui::routeObserver().subscribe(this, navigator->indexOf(this), [this] {
                        detach(_loadProgress(), "watch progress");
                    });
                });
    detach(_init(), "detail record");
    // A series reads its progress at the end of _loadEpisodes(), because the ids to ask about are
    // those of its episodes. A channel asks for none when it opens.
    if (m_opened.isSeries())
        detach(_loadEpisodes(), "episode list");
    else if (!m_opened.isChannel())
        detach(_loadProgress(), "watch progress");
}

DetailScreenState::~DetailScreenState() {
    // The observer holds a callback that captures this page, so it must be dropped before the page
    // is gone.
    ui::routeObserver().unsubscribe(this);
}

bool DetailScreenState::favorite() const {
    return m_heart->favorite();
}

bool DetailScreenState::favoriteBusy() const {
    return m_heart->busy();
}

QString DetailScreenState::headerUrl() const {
    return m_item.backdrop_url.value_or(m_item.coverUrl());
}

QStringList DetailScreenState::chips() const {
    QStringList chips;
    if (m_item.release_year)
        chips << QString::number(*m_item.release_year);
    // One decimal: a rating of 7.46 becomes "★ 7.5".
    if (m_item.rating)
        chips << QStringLiteral("★ ") + QString::number(*m_item.rating, 'f', 1);
    if (m_item.duration_min)
        chips << QString::number(*m_item.duration_min) + QStringLiteral(" min");
    if (m_item.isSeries())
        chips << QStringLiteral("Série");
    else if (m_item.isChannel())
        chips << QStringLiteral("Canal");
    else
        chips << QStringLiteral("Filme");
    return chips;
}

QString DetailScreenState::synopsis() const {
    const QString text = m_item.description.value_or(QString());
    // A description of blanks alone counts as missing; any other is returned untrimmed.
    return text.trimmed().isEmpty() ? QStringLiteral("Sinopse não disponível.") : text;
}

QStringList DetailScreenState::seasonLabels() const {
    QStringList labels;
    // The map's keys come in ascending order, and seasonIndex() and selectSeason() count in that
    // same order, so a label's place is its season's index.
    for (qint64 season : m_seasons.keys())
        labels << QStringLiteral("Temporada ") + QString::number(season);
    return labels;
}

int DetailScreenState::seasonIndex() const {
    // Gives -1 while the selected season is not in the map, as before the episodes have come.
    return static_cast<int>(m_seasons.keys().indexOf(m_selectedSeason));
}

// The history row of a film that was started and not finished, else null; a position of 0 seconds
// counts as not started. The pointer leads into m_history and is good only until _loadProgress()
// replaces it, so use it at once and do not keep it across a wait.
const TitleProgress* DetailScreenState::begun() const {
    if (m_opened.isSeries())
        return nullptr;
    const auto it = m_history.constFind(m_opened.id);
    if (it == m_history.constEnd() || it->finished() || it->progress_seconds <= 0)
        return nullptr;
    return &*it;
}

QString DetailScreenState::watchLabel() const {
    // begun() is null for a series and nextEpisode() is empty for anything else, so at most one of
    // the two labels applies.
    if (begun())
        return QStringLiteral("Continuar");
    const std::optional<CatalogItem> next = nextEpisode();
    if (!next)
        return QStringLiteral("Assistir");
    // The place in the season stands in for a missing episode number: the third episode of season
    // 2 without a number gives "Continuar T2:E3".
    const QList<CatalogItem> season = m_seasons.value(next->season_number.value_or(1));
    int position = 1;
    for (int i = 0; i < season.size(); ++i)
        if (season.at(i).id == next->id)
            position = i + 1;
    return QStringLiteral("Continuar ") + episodeCode(*next, position);
}

double DetailScreenState::progress() const {
    const TitleProgress* row = begun();
    return row ? row->ratio() : 0.0;
}

QString DetailScreenState::progressText() const {
    const TitleProgress* row = begun();
    return row ? timeLeft(*row) : QString();
}

QString DetailScreenState::timeLeft(const TitleProgress& progress) {
    // Without a usable duration the time left is unknown, so the text says where the viewer
    // stopped: 3725 seconds give "Parou em 1:02:05" and 125 give "Parou em 2:05".
    if (!progress.duration_seconds || *progress.duration_seconds <= 0) {
        const qint64 at = progress.progress_seconds;
        const QLatin1Char zero('0');
        if (at >= 3600)
            return QStringLiteral("Parou em %1:%2:%3")
                .arg(at / 3600)
                .arg(at / 60 % 60, 2, 10, zero)
                .arg(at % 60, 2, 10, zero);
        return QStringLiteral("Parou em %1:%2").arg(at / 60).arg(at % 60, 2, 10, zero);
    }
    // A position past the stated duration counts as nothing left. Below, 61 seconds give (61 + 59)
    // / 60 = 2 minutes, and 0 seconds give 0, which is raised to 1.
    const qint64 left = std::max<qint64>(0, *progress.duration_seconds - progress.progress_seconds);
    // Whole minutes, rounded up: a title with seconds left still has "1 min".
    const qint64 minutes = std::max<qint64>(1, (left + 59) / 60);
    if (minutes == 1)
        return QStringLiteral("Falta 1 min");
    if (minutes < 60)
        return QStringLiteral("Faltam %1 min").arg(minutes);
    // The minutes are padded to two digits: 65 minutes read "Faltam 1h 05min".
    return QStringLiteral("Faltam %1h %2min")
        .arg(minutes / 60)
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

std::optional<CatalogItem> DetailScreenState::nextEpisode() const {
    return m_opened.isSeries() ? continueWith(m_seasons, m_history) : std::nullopt;
}

// Lays the seasons end to end, finds the episode with the latest last_watched_at and goes on from
// it. If that one is unfinished, it is the answer itself; if it is finished, the next in order is.
// With two episodes in season 1 and the second finished last, the answer is the first of season 2.
// Nothing is returned when no episode has history or when the very last one is finished.
std::optional<CatalogItem>
DetailScreenState::continueWith(const QMap<qint64, QList<CatalogItem>>& seasons,
                                const QHash<QString, TitleProgress>& history) {
    // The episode watched last; of two written at the same moment, the later in play order.
    QList<CatalogItem> order;
    for (const QList<CatalogItem>& season : seasons)
        order += season;
    int last = -1;
    for (int i = 0; i < order.size(); ++i) {
        const auto it = history.constFind(order.at(i).id);
        // The test of `last < 0` must come first, since order.at(-1) would be out of range.
        if (it != history.constEnd() &&
            (last < 0 || it->last_watched_at >= history.value(order.at(last).id).last_watched_at))
            last = i;
    }
    if (last < 0)
        return std::nullopt;
    if (!history.value(order.at(last).id).finished())
        return order.at(last);
    // Seasons follow each other in the map's order, so the one after is next in `order` too.
    if (last + 1 < order.size())
        return order.at(last + 1);
    return std::nullopt;
}

void DetailScreenState::watch() {
    _watch();
}

void DetailScreenState::playEpisode(int row) {
    // `row` counts within the season now shown by the model; a row outside it is ignored.
    if (row >= 0 && row < m_episodeModel->rowCount())
        _playEp(m_episodeModel->episodes().at(row));
}

void DetailScreenState::selectSeason(int index) {
    const QList<qint64> keys = m_seasons.keys();
    // Choosing the season already shown does nothing, which spares the view a model reset.
    if (index < 0 || index >= keys.size() || keys.at(index) == m_selectedSeason)
        return;
    m_selectedSeason = keys.at(index);
    // No progress is asked for here: _loadProgress() covers the episodes of all seasons, and the
    // model still holds that history.
    m_episodeModel->reset(m_seasons.value(m_selectedSeason), m_opened.coverUrl());
    emit changed();
}

void DetailScreenState::toggleFavorite() {
    detach(_toggleFav(), "favourite toggle");
}

void DetailScreenState::back() {
    ui::context().navigator->pop();
}

QCoro::Task<> DetailScreenState::_init() {
    QPointer<DetailScreenState> self(this);
    const CatalogItem item = m_item;
    try {
        const bool favorite = co_await FavoritesService::isFavorite(item.id);
        if (!self)
            co_return;
        // The shared favourite ids follow the backend's answer, so every heart of the title agrees.
        if (favorite)
            FavoritesStore::ids.insert(item.id);
        else
            FavoritesStore::ids.remove(item.id);
        emit changed();
    } catch (const std::exception&) {
        // the heart keeps what it shows
    }
    // A failed favourite call skips the check inside the try, so self is tested again here. The
    // fuller record is fetched only when the description or the rating is missing.
    if (!self || (item.description && item.rating))
        co_return;
    try {
        CatalogItem complete = co_await CatalogService::enrich(item);
        if (!self)
            co_return;
        m_item = std::move(complete);
        emit changed();
    } catch (const std::exception&) {
        // the record stays as it came
    }
}

QCoro::Task<> DetailScreenState::_loadEpisodes() {
    QPointer<DetailScreenState> self(this);
    const CatalogItem series = m_opened;
    m_episodesLoading = true;
    emit changed();
    QMap<qint64, QList<CatalogItem>> seasons;
    bool failed = false;
    try {
        const QList<CatalogItem> episodes = co_await CatalogService::episodes(series);
        // Episodes without a season go under 1. watchLabel() and _playEp() look seasons up with
        // the same default, so the three must change together.
        for (const CatalogItem& episode : episodes)
            seasons[episode.season_number.value_or(1)].append(episode);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!self)
        co_return;
    m_episodesLoading = false;
    // A failure keeps the seasons already held, while an empty answer replaces them with none.
    if (!failed) {
        m_seasons = std::move(seasons);
        // The lowest season number is shown first; 1 stands in when there are no episodes.
        m_selectedSeason = m_seasons.isEmpty() ? 1 : m_seasons.firstKey();
        m_episodeModel->reset(m_seasons.value(m_selectedSeason), series.coverUrl());
    }
    emit changed();
    // Must follow the assignment of m_seasons, from which _loadProgress() collects its ids.
    if (!failed && !m_seasons.isEmpty())
        co_await _loadProgress();
}

QCoro::Task<> DetailScreenState::_loadProgress() {
    QPointer<DetailScreenState> self(this);
    // Numbers this load so that only the newest one is applied. If load 1 from the opening answers
    // after load 2, started when the player closed, then 1 no longer equals m_progressLoads and
    // its older rows are dropped.
    const int load = ++m_progressLoads;
    QStringList ids;
    if (m_opened.isSeries()) {
        for (const QList<CatalogItem>& season : std::as_const(m_seasons))
            for (const CatalogItem& episode : season)
                ids << episode.id;
    } else {
        ids << m_opened.id;
    }
    // A series whose episodes have not come yet has nothing to ask about.
    if (ids.isEmpty())
        co_return;
    QHash<QString, TitleProgress> history;
    try {
        // A player that just closed may still be writing where it stopped.
        co_await HistoryService::settled();
        if (!self)
            co_return;
        const QList<TitleProgress> rows = co_await HistoryService::progressOf(ids);
        // A title without a row gets no entry, which the readers of m_history take as not watched.
        for (const TitleProgress& row : rows)
            history.insert(row.catalog_id, row);
    } catch (const std::exception& e) {
        // the page keeps what it showed
        qWarning("[DetailScreen] progresso: %s", e.what());
        co_return;
    }
    if (!self || load != m_progressLoads)
        co_return;
    m_history = std::move(history);
    // The model gets its own copy before changed() is emitted, so the button and the episode list
    // show the same history.
    m_episodeModel->setHistory(m_history);
    emit changed();
}

QCoro::Task<> DetailScreenState::_toggleFav() {
    // The heart guards itself: one change at a time, its failure as a snack bar.
    return m_heart->_toggle();
}

void DetailScreenState::_watch() {
    if (m_item.isSeries()) {
        // History decides first. Without a next episode, either because none was watched or
        // because the last one is finished, the first of the season now shown is played.
        if (const std::optional<CatalogItem> next = nextEpisode()) {
            _playEp(*next);
            return;
        }
        const QList<CatalogItem> season = m_seasons.value(m_selectedSeason);
        if (season.isEmpty())
            ui::snack(QStringLiteral("Carregando episódios..."));
        else
            _playEp(season.first());
        return;
    }
    const std::optional<QString> url = m_item.streamUrl();
    if (!url || url->isEmpty()) {
        ui::snack(QStringLiteral("Este título não tem fonte de vídeo."));
        return;
    }
    pushPlayer(PlayerInput{*url, m_item.title, m_item.id, std::nullopt, 0});
}

// Opens the player on an episode together with its season, so `start` must be the episode's index
// in that list. If the season is not in the map, the list holds this episode alone and `start`
// stays 0.
void DetailScreenState::_playEp(const CatalogItem& episode) {
    const std::optional<QString> url = episode.streamUrl();
    if (!url || url->isEmpty())
        return;
    // The episode's own season: the one shown, or another one the main button goes on with.
    QList<CatalogItem> list = m_seasons.value(episode.season_number.value_or(1), {episode});
    int start = 0;
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).id == episode.id) {
            start = i;
            break;
        }
    }
    // Composed for the record; with an episode list the player shows each episode's own title.
    const QString title = m_item.title + QStringLiteral(" · T") +
                          QString::number(episode.season_number.value_or(1)) + QStringLiteral("E") +
                          QString::number(episode.episode_number.value_or(start + 1));
    // `start` is also the fallback for the number in the title: the third episode of season 1
    // without a number ends in "T1E3".
    pushPlayer(PlayerInput{*url, title, episode.id, std::move(list), start});
}

} // namespace palomir::screens
