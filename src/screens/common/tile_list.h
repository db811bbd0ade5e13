#pragma once

#include "screens/common/now_next.h"
#include "services/catalog_service.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <optional>

namespace palomir::screens {

// "T2:E3": an episode's season (1 without one) and number, or its `position` in the season
// without one; only "T2" when neither is known.
QString episodeCode(const CatalogItem& episode, std::optional<int> position = std::nullopt);

// What one tile of a row or grid draws. `key` says which record a tile stands for, so that a new
// list changes only the tiles that differ.
struct Tile {
    QString key;
    QString title;
    QString coverUrl;
    QString subtitle;     // a line under the title; empty: none
    QString itemId;       // a title that can be a favourite; empty: no heart
    double ratio = -1;    // the part watched, 0..1; below 0: no progress bar
    bool channel = false; // a live channel: what is on now is its subtitle

    static Tile of(const CatalogItem& item);
    bool operator==(const Tile&) const = default;
};

// The tiles of one row or grid. A new list is applied in place (tiles changed, added at the end or
// taken from it), never as a reset, so a view keeps its current tile across reloads.
class TileList : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        TitleRole = Qt::UserRole + 1,
        CoverRole,
        SubtitleRole,
        ItemIdRole,
        RatioRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_tiles.size()); }
    const Tile& at(int row) const { return m_tiles.at(row); }
    // With `current`, the view is asked to move its current tile there afterwards (the tile the
    // viewer chose may have moved).
    void assign(QList<Tile> tiles, int current = -1);

    static QList<Tile> of(const QList<CatalogItem>& items);

    // Channel tiles without a subtitle say what is on now ("Agora: TITLE"), asked in one call per
    // list of tiles assigned.
    void setGuide(NowNextStore* guide);

signals:
    void countChanged();
    void currentRequested(int row);

private:
    void askGuide();
    void guideChanged(const QStringList& ids);

    QList<Tile> m_tiles;
    NowNextStore* m_guide = nullptr;
};

} // namespace palomir::screens
