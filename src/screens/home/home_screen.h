#pragma once

#include "services/catalog_service.h"
#include "services/user_service.h"

#include <QAbstractListModel>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::screens {

struct ChannelSource;

// The rows of the home page below the chips. A row asks for its titles when the view first
// shows it and keeps them while it is scrolled away.
class HomeSections : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum class Kind { Trending, Continue, Category, Adult, Channels, Favorites };
    struct Section {
        Kind kind = Kind::Category;
        Category category;                 // category rows and channel folders
        std::optional<QString> type;       // what a category or +18 row asks for
        QString label;                     // +18 rows
        std::optional<QVariantList> items; // absent while loading
        int serial = 0;                    // survives rows inserted or removed around it
        bool requested = false;
        int current = -1; // the tile that keeps the focus when the items change, if any
    };
    enum Role {
        KindRole = Qt::UserRole + 1,
        HeadingRole,
        ItemsRole,
        LoadingRole,
        ShowAllRole,
        CurrentRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_sections.size()); }
    const Section& at(int row) const { return m_sections.at(row); }
    int rowOf(int serial) const;
    void reset(QList<Section> sections);
    void setItems(int serial, QVariantList items, int current = -1);
    void insert(int row, Section section);
    void remove(int row);

    // The view shows `row`: its titles are asked for once (the trending row each time).
    Q_INVOKABLE void request(int row);

signals:
    void countChanged();
    void wanted(int row);

private:
    QList<Section> m_sections;
    int m_nextSerial = 1;
};

// The main browsing screen: chips, rows, search, the user menu and the list's import state.
class HomeScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool hasList READ hasList NOTIFY contentChanged)
    Q_PROPERTY(QString listState READ listState NOTIFY contentChanged)
    Q_PROPERTY(int importedTitles READ importedTitles NOTIFY contentChanged)
    Q_PROPERTY(QString importError READ importError NOTIFY contentChanged)
    Q_PROPERTY(QString filter READ filter NOTIFY filterChanged)
    Q_PROPERTY(QVariantList filters READ filters NOTIFY filtersChanged)
    Q_PROPERTY(QObject* sections READ sectionsObject CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(QString query READ query NOTIFY searchChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY searchChanged)
    Q_PROPERTY(QVariantList results READ results NOTIFY searchChanged)
    Q_PROPERTY(QString profileName READ profileName NOTIFY profileChanged)
    Q_PROPERTY(QString profileColor READ profileColor NOTIFY profileChanged)
    Q_PROPERTY(QVariant profileAvatar READ profileAvatar NOTIFY profileChanged)

public:
    static constexpr int kRowLimit = 20;
    static constexpr int kSearchDebounceMs = 400;
    static constexpr int kImportPollMs = 3000;

    explicit HomeScreenState(backend::BackendClient& client, QObject* parent = nullptr);
    ~HomeScreenState() override;

    bool loading() const { return m_loading; }
    bool hasList() const { return m_playlistId.has_value(); }
    const std::optional<QString>& playlistId() const { return m_playlistId; }
    // "" (a list is ready or none is linked), "importando" or "erro".
    QString listState() const { return m_listState; }
    int importedTitles() const { return m_importedTitles; }
    QString importError() const { return m_importError; }
    QString filter() const { return m_filter; }
    QVariantList filters() const { return m_filters; }
    HomeSections& sections() { return m_sections; }
    QObject* sectionsObject() { return &m_sections; }
    const QList<Category>& categories() const { return m_categories; }
    const QList<WatchProgress>& continueEntries() const { return m_continue; }
    const QList<CatalogItem>& favourites() const { return m_favourites; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QString query() const { return m_query; }
    bool searching() const { return m_searching; }
    QVariantList results() const;
    const QList<CatalogItem>& resultItems() const { return m_results; }
    QString profileName() const;
    QString profileColor() const;
    QVariant profileAvatar() const;
    QTimer& searchTimer() { return m_searchTimer; }
    QTimer& importTimer() { return m_importTimer; }

    Q_INVOKABLE void choose(const QString& filter);
    Q_INVOKABLE void reload();
    // `row`: the section the title was chosen in, whose list a channel's keys switch along.
    Q_INVOKABLE void openItem(const QVariant& item, int row = -1);
    Q_INVOKABLE void openResult(int index);
    Q_INVOKABLE void resume(int index);
    Q_INVOKABLE void showAll(int row);
    Q_INVOKABLE void openFolder(int row);
    Q_INVOKABLE void clearSearch();
    Q_INVOKABLE void linkList();
    Q_INVOKABLE void userMenu();

    QCoro::Task<> _load();
    QCoro::Task<> _reloadContinue();
    void _open(const CatalogItem& item, int row = -1);
    QCoro::Task<> _resume(WatchProgress entry);
    void _onSearchChanged(const QString& text);
    QCoro::Task<> _applySearch();
    QCoro::Task<> _userMenu();
    // True when the right PIN was typed; false or nothing otherwise.
    static QCoro::Task<std::optional<bool>> _askParentPin();
    QCoro::Task<> _maybeUpdate();
    QCoro::Task<> _checkImport();
    QCoro::Task<> _loadRow(int row);

signals:
    void loadingChanged();
    void contentChanged();
    // Only when the chips offered change: a new list rebuilds the chip row and drops its focus.
    void filtersChanged();
    void filterChanged();
    void searchChanged();
    void profileChanged();

private:
    void pushConnect();
    QCoro::Task<> _signOut();
    void setLoading(bool loading);
    void updateFilters();
    void buildSections();
    int continueRow() const;
    bool onTop() const;
    ChannelSource channelsOfRow(int row, const CatalogItem& item) const;

    backend::BackendClient& m_client;
    bool m_loading = true;
    std::optional<QString> m_playlistId;
    QString m_listState;
    int m_importedTitles = 0;
    QString m_importError;
    QString m_filter;
    QVariantList m_filters;
    QList<Category> m_categories;
    QList<WatchProgress> m_continue;
    QList<CatalogItem> m_favourites;
    HomeSections m_sections;
    int m_generation = 0; // the load whose answer may still be shown
    int m_searchGeneration = 0;
    QString m_searchText;
    QString m_query;
    bool m_searching = false;
    QList<CatalogItem> m_results;
    QTimer m_searchTimer;
    QTimer m_importTimer;
    bool m_loadOnReturn = false;
    int m_continueGeneration = 0;
    int m_openSerial = 0; // every page the viewer opens from here; a late resume checks it
    // The continue tile that opened the player: the record it shows, and its place then.
    QString m_resumedKey;
    int m_resumedIndex = -1;
};

} // namespace palomir::screens
