#pragma once

#include "services/catalog_service.h"
#include "services/user_service.h"

#include <QAbstractListModel>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace palomir::widgets {
class HeartState;
}

namespace palomir::screens {

// The episodes of the selected season, one row each, with how far the profile watched them.
class EpisodeModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        LabelRole = Qt::UserRole + 1,
        TitleRole,
        CoverRole,
        // Watched to the end: the row carries the mark.
        WatchedRole,
        // The part watched of an episode begun and not finished; 0 otherwise (no bar).
        ProgressRole,
    };

    explicit EpisodeModel(QObject* parent = nullptr);
    void reset(QList<CatalogItem> episodes, QString fallbackCover);
    // The profile's history by catalog id; the rows change in place, so the focus stays.
    void setHistory(QHash<QString, TitleProgress> history);
    const QList<CatalogItem>& episodes() const { return m_episodes; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "E", the episode number (its position from 1 when it has none), " · ", the title.
    static QString label(const CatalogItem& episode, int position);

private:
    QList<CatalogItem> m_episodes;
    QString m_fallbackCover;
    QHash<QString, TitleProgress> m_history;
};

// One title: backdrop, poster, chips, synopsis, favourite, and playback of a movie or of a
// series' episodes season by season.
class DetailScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString coverUrl READ coverUrl NOTIFY changed)
    Q_PROPERTY(QString headerUrl READ headerUrl NOTIFY changed)
    Q_PROPERTY(QStringList chips READ chips NOTIFY changed)
    Q_PROPERTY(QString synopsis READ synopsis NOTIFY changed)
    Q_PROPERTY(bool isSeries READ isSeries CONSTANT)
    Q_PROPERTY(bool favorite READ favorite NOTIFY changed)
    Q_PROPERTY(bool favoriteBusy READ favoriteBusy NOTIFY changed)
    Q_PROPERTY(bool episodesLoading READ episodesLoading NOTIFY changed)
    Q_PROPERTY(bool noEpisodes READ noEpisodes NOTIFY changed)
    Q_PROPERTY(QStringList seasonLabels READ seasonLabels NOTIFY changed)
    Q_PROPERTY(bool showSeasonSelector READ showSeasonSelector NOTIFY changed)
    Q_PROPERTY(int seasonIndex READ seasonIndex NOTIFY changed)
    Q_PROPERTY(QAbstractListModel* episodes READ episodeModel CONSTANT)
    Q_PROPERTY(QString watchLabel READ watchLabel NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)

public:
    DetailScreenState(QString playlistId, CatalogItem item, QObject* parent = nullptr);
    ~DetailScreenState() override;

    const CatalogItem& item() const { return m_item; }
    QString playlistId() const { return m_playlistId; }
    QString title() const { return m_item.title; }
    QString coverUrl() const { return m_item.coverUrl(); }
    // The backdrop, or the cover when there is no backdrop.
    QString headerUrl() const;
    QStringList chips() const;
    QString synopsis() const;
    bool isSeries() const { return m_opened.isSeries(); }
    bool favorite() const;
    bool favoriteBusy() const;
    bool episodesLoading() const { return m_episodesLoading; }
    bool noEpisodes() const { return !m_episodesLoading && m_seasons.isEmpty(); }
    qint64 selectedSeason() const { return m_selectedSeason; }
    QStringList seasonLabels() const;
    bool showSeasonSelector() const { return m_seasons.size() > 1; }
    int seasonIndex() const;
    QAbstractListModel* episodeModel() const { return m_episodeModel; }
    // "Assistir", "Continuar" for a title begun, "Continuar T2:E3" for the episode a series goes
    // on with.
    QString watchLabel() const;
    // The part watched of a title begun and not finished (not a series); 0 otherwise.
    double progress() const;
    // What is left of it ("Faltam 42 min"), or where it stopped when its length is unknown.
    QString progressText() const;
    // The episode the main button plays: the last one watched while unfinished, else the one
    // after it; none without history or once the last episode is finished.
    std::optional<CatalogItem> nextEpisode() const;

    static std::optional<CatalogItem> continueWith(const QMap<qint64, QList<CatalogItem>>& seasons,
                                                   const QHash<QString, TitleProgress>& history);
    static QString timeLeft(const TitleProgress& progress);

    Q_INVOKABLE void watch();
    Q_INVOKABLE void playEpisode(int row);
    Q_INVOKABLE void selectSeason(int index);
    Q_INVOKABLE void toggleFavorite();
    Q_INVOKABLE void back();

    QCoro::Task<> _init();
    QCoro::Task<> _loadEpisodes();
    QCoro::Task<> _toggleFav();
    // Reads the profile's history of the title, or of every episode of the series, in one go.
    QCoro::Task<> _loadProgress();
    void _watch();
    void _playEp(const CatalogItem& episode);

signals:
    void changed();

private:
    // The history row of the title itself, when it was begun and not finished.
    const TitleProgress* begun() const;

    QString m_playlistId;
    CatalogItem m_opened; // the record as it came: the episode list is asked with it
    CatalogItem m_item;
    widgets::HeartState* m_heart;
    bool m_episodesLoading = false;
    QMap<qint64, QList<CatalogItem>> m_seasons;
    qint64 m_selectedSeason = 1;
    EpisodeModel* m_episodeModel;
    QHash<QString, TitleProgress> m_history;
    int m_progressLoads = 0; // the last read started is the one shown
};

} // namespace palomir::screens
