/*
 * Holds the rows of a list model in which each row has a tile model of its own, and merges a new
 * set of rows into the one on display. Titles travel in a loop: request() marks a row, raises its
 * ask count and emits wanted, and the answer comes back through setItems() with the row's serial
 * and that count. Indexes shift as rows come and go, so answers are matched by serial. Rows enter
 * through adopt(), which hands out the serial and the tile model, and leave through drop().
 */
#include "screens/home/home_sections.h"

namespace palomir::screens {

namespace {
bool isPosterRow(HomeSections::Kind kind) {
    return kind == HomeSections::Trending || kind == HomeSections::Category ||
           kind == HomeSections::Adult;
}
} // namespace

HomeSections::Section HomeSections::section(Kind kind, std::optional<QList<Tile>> shown) {
    Section s;
    s.kind = kind;
    s.shown = std::move(shown);
    return s;
}

HomeSections::Section HomeSections::categoryRow(const palomir::Category& category,
                                                std::optional<QString> type) {
    // Within this class a bare Category is the enumerator, which is why the signature spells out
    // palomir::Category for the struct.
    Section s = section(Category);
    s.category = category;
    s.type = std::move(type);
    return s;
}

HomeSections::Section HomeSections::adultRow(const QString& type, const QString& label) {
    Section s = section(Adult);
    s.type = type;
    s.label = label;
    return s;
}

int HomeSections::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant HomeSections::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count())
        return {};
    const auto& s = m_sections.at(index.row());
    // An absent list means the titles are still awaited, a present but empty one that there are
    // none.
    const bool loading = !s.shown.has_value();
    const bool empty = !loading && s.shown->isEmpty();
    switch (role) {
    case KindRole:
        return s.kind;
    case HeadingRole:
        switch (s.kind) {
        case Trending:
            return QStringLiteral("🔥 Em alta");
        case Continue:
            return QStringLiteral("Continuar assistindo");
        case Adult:
            return s.label + QStringLiteral(" +18");
        default:
            return s.category.category;
        }
    case TilesRole:
        return QVariant::fromValue<QObject*>(s.tiles);
    case LoadingRole:
        return loading;
    case ShowAllRole:
        // With kRowLimit at 20, a category of 20 titles fits in its row and gives false, while one
        // of 21 gives true.
        return s.kind == Adult || (s.kind == Category && s.category.total > kRowLimit);
    case PosterRole:
        return isPosterRow(s.kind);
    case DrawnRole:
        // A row still loading counts as drawn, and the favourites row is drawn even without tiles.
        return s.kind == Favorites || !empty;
    case FocusableRole:
        return !loading && !empty;
    }
    return {};
}

QHash<int, QByteArray> HomeSections::roleNames() const {
    return {{KindRole, "kind"},       {HeadingRole, "heading"},    {TilesRole, "tiles"},
            {LoadingRole, "loading"}, {ShowAllRole, "showAll"},    {PosterRole, "poster"},
            {DrawnRole, "drawn"},     {FocusableRole, "focusable"}};
}

int HomeSections::rowOf(int serial) const {
    for (int i = 0; i < count(); ++i)
        if (m_sections.at(i).serial == serial)
            return i;
    return -1;
}

// The category's total is left out on purpose of matching: a category whose count has changed is
// still the same row and keeps its tiles.
bool HomeSections::sameRow(const Section& a, const Section& b) {
    return a.kind == b.kind && a.category.category == b.category.category && a.type == b.type &&
           a.label == b.label;
}

void HomeSections::adopt(Section& section) {
    section.serial = m_nextSerial++;
    section.tiles = new TileList(this);
    section.tiles->setGuide(&m_guide);
    if (section.shown)
        section.tiles->assign(*section.shown);
}

void HomeSections::drop(Section& section) {
    // The view may still hold the model while it takes the row down.
    section.tiles->deleteLater();
    section.tiles = nullptr;
}

void HomeSections::changed(int row) {
    emit dataChanged(index(row), index(row), {LoadingRole, DrawnRole, FocusableRole});
}

// Everything before `row` is already final, so a match is looked for only from there on, and old
// rows skipped on the way to it are removed. From A B C to A C D, A stays, B goes to reach C, and
// D is inserted last. Rows are not moved: from A B to B A, A is dropped and made again under a new
// serial.
void HomeSections::assign(QList<Section> sections) {
    const int before = count();
    QList<int> refresh;
    int row = 0;
    for (auto& next : sections) {
        int found = -1;
        for (int j = row; j < count() && found < 0; ++j)
            if (sameRow(m_sections.at(j), next))
                found = j;
        if (found < 0) {
            adopt(next);
            beginInsertRows({}, row, row);
            m_sections.insert(row, std::move(next));
            endInsertRows();
        } else {
            if (found > row) {
                beginRemoveRows({}, row, found - 1);
                for (int j = row; j < found; ++j)
                    drop(m_sections[j]);
                m_sections.remove(row, found - row);
                endRemoveRows();
            }
            // The row stays with what it shows until its new titles arrive.
            Section& kept = m_sections[row];
            kept.category = next.category;
            if (next.shown) {
                kept.items = next.items;
                kept.shown = next.shown;
                kept.tiles->assign(*next.shown);
                changed(row);
            } else if (kept.requested) {
                // Only rows that had already asked are refreshed here; one the view has not shown
                // yet waits for its first request(). The serial is noted because later inserts and
                // removals may shift the index.
                refresh.append(kept.serial);
            }
            // Without this reset, request() would return early for the row and its titles would
            // not be renewed.
            kept.requested = false;
            emit dataChanged(index(row), index(row), {HeadingRole, ShowAllRole});
        }
        ++row;
    }
    if (row < count()) {
        beginRemoveRows({}, row, count() - 1);
        for (int j = row; j < count(); ++j)
            drop(m_sections[j]);
        m_sections.remove(row, count() - row);
        endRemoveRows();
    }
    if (count() != before)
        emit countChanged();
    // The asks wait until the rows are settled, as wanted carries an index that must hold for the
    // final order.
    for (int serial : refresh)
        request(rowOf(serial));
}

// An answer is dropped when its row has gone, or when the row has asked again since: with `asked`
// at 2 in the row, the answer to ask 1 changes nothing.
void HomeSections::setItems(int serial, int asked, QList<CatalogItem> items) {
    int row = rowOf(serial);
    if (row < 0 || m_sections.at(row).asked != asked)
        return;
    auto& s = m_sections[row];
    s.shown = TileList::of(items);
    s.items = std::move(items);
    s.tiles->assign(*s.shown);
    changed(row);
}

// Tiles set this way are not tied to an ask, so no count is compared, and `items` keeps what it
// held.
void HomeSections::setTiles(int serial, QList<Tile> tiles, int current) {
    int row = rowOf(serial);
    if (row < 0)
        return;
    auto& s = m_sections[row];
    s.shown = tiles;
    s.tiles->assign(std::move(tiles), current);
    changed(row);
}

void HomeSections::insert(int row, Section section) {
    adopt(section);
    beginInsertRows({}, row, row);
    m_sections.insert(row, std::move(section));
    endInsertRows();
    emit countChanged();
}

void HomeSections::remove(int row) {
    beginRemoveRows({}, row, row);
    drop(m_sections[row]);
    m_sections.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void HomeSections::request(int row) {
    if (row < 0 || row >= count())
        return;
    auto& s = m_sections[row];
    // The trending row is not kept while scrolled away: it asks again when shown again.
    if (s.requested && s.kind != Trending)
        return;
    s.requested = true;
    ++s.asked;
    emit wanted(row);
}

} // namespace palomir::screens
