#pragma once

#include "services/catalog_service.h"

#include <QAbstractListModel>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace palomir::widgets {
class HeartState;
}

namespace palomir::screens {

// The episodes of the selected season, one row each.
class EpisodeModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { LabelRole = Qt::UserRole + 1, TitleRole, CoverRole };

    explicit EpisodeModel(QObject* parent = nullptr);
    void reset(QList<CatalogItem> episodes, QString fallbackCover);
    const QList<CatalogItem>& episodes() const { return m_episodes; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "E", the episode number (its position from 1 when it has none), " · ", the title.
    static QString label(const CatalogItem& episode, int position);

private:
    QList<CatalogItem> m_episodes;
    QString m_fallbackCover;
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

    Q_INVOKABLE void watch();
    Q_INVOKABLE void playEpisode(int row);
    Q_INVOKABLE void selectSeason(int index);
    Q_INVOKABLE void toggleFavorite();
    Q_INVOKABLE void back();

    QCoro::Task<> _init();
    QCoro::Task<> _loadEpisodes();
    QCoro::Task<> _toggleFav();
    void _watch();
    void _playEp(const CatalogItem& episode);

signals:
    void changed();

private:
    QString m_playlistId;
    CatalogItem m_opened; // the record as it came: the episode list is asked with it
    CatalogItem m_item;
    widgets::HeartState* m_heart;
    bool m_episodesLoading = false;
    QMap<qint64, QList<CatalogItem>> m_seasons;
    qint64 m_selectedSeason = 1;
    EpisodeModel* m_episodeModel;
};

} // namespace palomir::screens
