/*
 * Turns catalog records into tiles and serves them as a list model. assign() compares the new
 * tiles with the held ones, signals what differs and then asks the guide about channel tiles
 * without a subtitle. The guide's answers are not stored in the tiles: guideChanged() only makes
 * the view read the subtitle again, and data() takes it from the guide at that moment.
 */
#include "screens/common/tile_list.h"

namespace palomir::screens {

QString episodeCode(const CatalogItem& episode, std::optional<int> position) {
    QString code = QStringLiteral("T") + QString::number(episode.season_number.value_or(1));
    // The episode's own number wins over `position`: number 3 at position 5 of season 2 gives
    // "T2:E3", and without the number it gives "T2:E5".
    if (episode.episode_number)
        position = static_cast<int>(*episode.episode_number);
    if (position)
        code += QStringLiteral(":E") + QString::number(*position);
    return code;
}

Tile Tile::of(const CatalogItem& item) {
    Tile tile;
    tile.key = item.id;
    tile.title = item.title;
    tile.coverUrl = item.coverUrl();
    tile.itemId = item.id;
    tile.channel = item.isChannel();
    return tile;
}

QList<Tile> TileList::of(const QList<CatalogItem>& items) {
    QList<Tile> tiles;
    tiles.reserve(items.size());
    for (const auto& item : items)
        tiles.append(Tile::of(item));
    return tiles;
}

int TileList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant TileList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count())
        return {};
    const Tile& tile = m_tiles.at(index.row());
    switch (role) {
    case TitleRole:
    case Qt::DisplayRole:
        return tile.title;
    case CoverRole:
        return tile.coverUrl;
    case SubtitleRole:
        // A subtitle set on the tile goes before the guide's line; askGuide() uses the same
        // condition to choose what to ask.
        if (tile.subtitle.isEmpty() && tile.channel && m_guide)
            return m_guide->nowLine(tile.key);
        return tile.subtitle;
    case ItemIdRole:
        return tile.itemId;
    case RatioRole:
        return tile.ratio;
    default:
        return {};
    }
}

QHash<int, QByteArray> TileList::roleNames() const {
    return {{TitleRole, "title"},
            {CoverRole, "coverUrl"},
            {SubtitleRole, "subtitle"},
            {ItemIdRole, "itemId"},
            {RatioRole, "ratio"}};
}

void TileList::assign(QList<Tile> tiles, int current) {
    const int kept = static_cast<int>(std::min(m_tiles.size(), tiles.size()));
    int firstChanged = -1;
    int lastChanged = -1;
    // Tiles are compared by row, over all their fields, and not matched by key: one tile added at
    // the front makes the rows after it differ as well.
    for (int i = 0; i < kept; ++i) {
        if (m_tiles.at(i) == tiles.at(i))
            continue;
        m_tiles[i] = tiles.at(i);
        if (firstChanged < 0)
            firstChanged = i;
        lastChanged = i;
    }
    // One signal spans the first to the last difference, so with rows 1 and 4 changed, rows 2 and
    // 3 are reported too.
    if (firstChanged >= 0)
        emit dataChanged(index(firstChanged), index(lastChanged));
    if (tiles.size() > m_tiles.size()) {
        // Growing from 3 tiles to 5 inserts rows 3 to 4; the branch below removes the same rows
        // when going from 5 to 3.
        beginInsertRows({}, count(), static_cast<int>(tiles.size()) - 1);
        for (auto i = m_tiles.size(); i < tiles.size(); ++i)
            m_tiles.append(tiles.at(i));
        endInsertRows();
        emit countChanged();
    } else if (tiles.size() < m_tiles.size()) {
        beginRemoveRows({}, static_cast<int>(tiles.size()), count() - 1);
        m_tiles.resize(tiles.size());
        endRemoveRows();
        emit countChanged();
    }
    askGuide();
    // Comes after the inserts and removals, so the row asked for exists in the view's model; the
    // default of -1 asks for nothing.
    if (current >= 0 && current < count())
        emit currentRequested(current);
}

void TileList::setGuide(NowNextStore* guide) {
    m_guide = guide;
    connect(guide, &NowNextStore::changed, this, &TileList::guideChanged);
    askGuide();
}

void TileList::askGuide() {
    if (!m_guide)
        return;
    QStringList ids;
    for (const auto& tile : std::as_const(m_tiles))
        if (tile.channel && tile.subtitle.isEmpty())
            ids << tile.key;
    if (!ids.isEmpty())
        m_guide->ask(ids);
}

void TileList::guideChanged(const QStringList& ids) {
    for (int row = 0; row < count(); ++row)
        if (m_tiles.at(row).channel && ids.contains(m_tiles.at(row).key))
            emit dataChanged(index(row), index(row), {SubtitleRole});
}

} // namespace palomir::screens
