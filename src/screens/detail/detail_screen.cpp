#include "screens/detail/detail_screen.h"

#include "platform/detach.h"
#include "screens/routes.h"
#include "services/user_service.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "widgets/heart_state.h"

#include <QPointer>

namespace palomir::screens {

EpisodeModel::EpisodeModel(QObject* parent) : QAbstractListModel(parent) {}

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
        return episode.cover_url.value_or(m_fallbackCover);
    default:
        return {};
    }
}

QHash<int, QByteArray> EpisodeModel::roleNames() const {
    return {{LabelRole, "label"}, {TitleRole, "title"}, {CoverRole, "coverUrl"}};
}

QString EpisodeModel::label(const CatalogItem& episode, int position) {
    return QStringLiteral("E") + QString::number(episode.episode_number.value_or(position)) +
           QStringLiteral(" · ") + episode.title;
}

DetailScreenState::DetailScreenState(QString playlistId, CatalogItem item, QObject* parent)
    : QObject(parent), m_playlistId(std::move(playlistId)), m_opened(item), m_item(std::move(item)),
      m_heart(new widgets::HeartState(this)), m_episodeModel(new EpisodeModel(this)) {
    m_heart->setItemId(m_item.id);
    connect(m_heart, &widgets::HeartState::changed, this, &DetailScreenState::changed);
    detach(_init(), "detail record");
    if (m_opened.isSeries())
        detach(_loadEpisodes(), "episode list");
}

DetailScreenState::~DetailScreenState() = default;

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
    return text.trimmed().isEmpty() ? QStringLiteral("Sinopse não disponível.") : text;
}

QStringList DetailScreenState::seasonLabels() const {
    QStringList labels;
    for (qint64 season : m_seasons.keys())
        labels << QStringLiteral("Temporada ") + QString::number(season);
    return labels;
}

int DetailScreenState::seasonIndex() const {
    return static_cast<int>(m_seasons.keys().indexOf(m_selectedSeason));
}

void DetailScreenState::watch() {
    _watch();
}

void DetailScreenState::playEpisode(int row) {
    if (row >= 0 && row < m_episodeModel->rowCount())
        _playEp(m_episodeModel->episodes().at(row));
}

void DetailScreenState::selectSeason(int index) {
    const QList<qint64> keys = m_seasons.keys();
    if (index < 0 || index >= keys.size() || keys.at(index) == m_selectedSeason)
        return;
    m_selectedSeason = keys.at(index);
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
        for (const CatalogItem& episode : episodes)
            seasons[episode.season_number.value_or(1)].append(episode);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!self)
        co_return;
    m_episodesLoading = false;
    if (!failed) {
        m_seasons = std::move(seasons);
        m_selectedSeason = m_seasons.isEmpty() ? 1 : m_seasons.firstKey();
        m_episodeModel->reset(m_seasons.value(m_selectedSeason), series.coverUrl());
    }
    emit changed();
}

QCoro::Task<> DetailScreenState::_toggleFav() {
    // The heart guards itself: one change at a time, its failure as a snack bar.
    return m_heart->_toggle();
}

void DetailScreenState::_watch() {
    if (m_item.isSeries()) {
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

void DetailScreenState::_playEp(const CatalogItem& episode) {
    const std::optional<QString> url = episode.streamUrl();
    if (!url || url->isEmpty())
        return;
    QList<CatalogItem> list = m_seasons.value(m_selectedSeason, {episode});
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
    pushPlayer(PlayerInput{*url, title, episode.id, std::move(list), start});
}

} // namespace palomir::screens
