#pragma once

#include "screens/home/home_search.h"
#include "screens/home/home_sections.h"
#include "screens/home/import_watch.h"
#include "services/catalog_service.h"
#include "services/user_service.h"

#include <QObject>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir::backend {
class BackendClient;
}

namespace palomir::screens {

struct ChannelSource;

// The main browsing screen: the chips, the load of the rows and what the viewer opens from them;
// the rows, the search and the import watch are its parts, the user menu lives in home_menu.cpp.
class HomeScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool hasList READ hasList NOTIFY contentChanged)
    Q_PROPERTY(QObject* listImport READ listImportObject CONSTANT)
    Q_PROPERTY(QString filter READ filter NOTIFY filterChanged)
    Q_PROPERTY(QVariantList filters READ filters NOTIFY filtersChanged)
    Q_PROPERTY(QObject* sections READ sectionsObject CONSTANT)
    Q_PROPERTY(QObject* search READ searchObject CONSTANT)
    Q_PROPERTY(QString profileName READ profileName NOTIFY profileChanged)
    Q_PROPERTY(QString profileColor READ profileColor NOTIFY profileChanged)
    Q_PROPERTY(QVariant profileAvatar READ profileAvatar NOTIFY profileChanged)

public:
    static constexpr int kRowLimit = HomeSections::kRowLimit;

    explicit HomeScreenState(backend::BackendClient& client, QObject* parent = nullptr);
    ~HomeScreenState() override;

    bool loading() const { return m_loading; }
    bool hasList() const { return m_playlistId.has_value(); }
    const std::optional<QString>& playlistId() const { return m_playlistId; }
    ImportWatch& listImport() { return m_import; }
    QObject* listImportObject() { return &m_import; }
    QString filter() const { return m_filter; }
    QVariantList filters() const { return m_filters; }
    HomeSections& sections() { return m_sections; }
    QObject* sectionsObject() { return &m_sections; }
    const QList<WatchProgress>& continueEntries() const { return m_continue; }
    HomeSearch& search() { return m_search; }
    QObject* searchObject() { return &m_search; }
    QString profileName() const;
    QString profileColor() const;
    QVariant profileAvatar() const;

    Q_INVOKABLE void choose(const QString& filter);
    Q_INVOKABLE void reload();
    // The title of a tile of a row (its list is what a channel's keys switch along).
    Q_INVOKABLE void openTile(int row, int index);
    Q_INVOKABLE void openResult(int index);
    Q_INVOKABLE void resume(int index);
    Q_INVOKABLE void showAll(int row);
    Q_INVOKABLE void openFolder(int row);
    // The guide over every live channel of the list.
    Q_INVOKABLE void openGuide();
    Q_INVOKABLE void linkList();
    Q_INVOKABLE void userMenu();

    QCoro::Task<> _load();
    QCoro::Task<> _reloadContinue();
    void _open(const CatalogItem& item, int row = -1);
    QCoro::Task<> _resume(WatchProgress entry);
    QCoro::Task<> _userMenu();
    // True when the right PIN was typed; false or nothing otherwise.
    static QCoro::Task<std::optional<bool>> _askParentPin();
    QCoro::Task<> _loadRow(int row);

signals:
    void loadingChanged();
    void contentChanged();
    // Only when the chips offered change: a new list rebuilds the chip row and drops its focus.
    void filtersChanged();
    void filterChanged();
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
    QString m_filter;
    QVariantList m_filters;
    QList<Category> m_categories;
    QList<WatchProgress> m_continue;
    QList<CatalogItem> m_favourites;
    HomeSections m_sections;
    HomeSearch m_search;
    ImportWatch m_import;
    int m_generation = 0; // the load whose answer may still be shown
    bool m_loadOnReturn = false;
    int m_continueGeneration = 0;
    int m_openSerial = 0; // every page the viewer opens from here; a late resume checks it
    // The continue tile that opened the player: the record it shows, and its place then.
    QString m_resumedKey;
    int m_resumedIndex = -1;
};

} // namespace palomir::screens
