#pragma once

#include "screens/common/tile_list.h"
#include "services/catalog_service.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace palomir::screens {

// The rows of the home page below the chips, each with its tiles as a list model and what the
// view draws differently per row as roles. A row asks for its titles when the view first shows
// it and keeps them while it is scrolled away. New rows are applied in place: a row that stays
// keeps its tiles (and the view its focus) and only asks for its titles again.
class HomeSections : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home screen makes its rows.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    static constexpr int kRowLimit = 20; // titles a row asks for

    enum Kind { Trending, Continue, Category, Adult, Channels, Favorites };
    Q_ENUM(Kind)

    struct Section {
        Kind kind = Category;
        palomir::Category category;  // category rows and channel folders
        std::optional<QString> type; // what a category or +18 row asks for
        QString label;               // +18 rows
        // What the row shows; absent while its titles are on their way.
        std::optional<QList<Tile>> shown;
        QList<CatalogItem> items;  // the titles behind the tiles of title rows
        TileList* tiles = nullptr; // the view's model of `shown`, made by the rows
        int serial = 0;            // survives rows inserted or removed around it
        bool requested = false;
        int asked = 0; // how many times the row asked for its titles; the last answer counts
    };
    enum Role {
        KindRole = Qt::UserRole + 1,
        HeadingRole,
        TilesRole,
        LoadingRole,
        ShowAllRole,
        // A row of poster tiles that asks for its titles (trending, category, +18).
        PosterRole,
        // Whether the row is drawn at all: a row that came back empty is not.
        DrawnRole,
        // Whether the focus may enter the row.
        FocusableRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_sections.size()); }
    const Section& at(int row) const { return m_sections.at(row); }
    int rowOf(int serial) const;
    // Rows equal to one already there (same kind, category, type and label) stay where they are
    // and ask for their titles again; the others are inserted, and rows not wanted are removed.
    void assign(QList<Section> sections);
    // The answer to the row's ask number `asked`; an older ask's answer is dropped.
    void setItems(int serial, int asked, QList<CatalogItem> items);
    // With `current`, the view's current tile moves there.
    void setTiles(int serial, QList<Tile> tiles, int current = -1);
    void insert(int row, Section section);
    void remove(int row);

    // The view shows `row`: its titles are asked for once (the trending row each time).
    Q_INVOKABLE void request(int row);

    static Section section(Kind kind, std::optional<QList<Tile>> shown = std::nullopt);
    static Section categoryRow(const palomir::Category& category, std::optional<QString> type);
    static Section adultRow(const QString& type, const QString& label);

signals:
    void countChanged();
    void wanted(int row);

private:
    static bool sameRow(const Section& a, const Section& b);
    void adopt(Section& section);
    void drop(Section& section);
    void changed(int row);

    QList<Section> m_sections;
    int m_nextSerial = 1;
    NowNextStore m_guide; // what is on now on the channel tiles of every row
};

} // namespace palomir::screens
