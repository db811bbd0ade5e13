#pragma once

#include "screens/common/tile_list.h"
#include "services/catalog_service.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <functional>

namespace palomir::screens {

// The home page's search: the typed text is sent after a pause in typing, and the search started
// last wins whichever answers first. Results change in place, as rows do.
class HomeSearch : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(QObject* results READ resultsModel CONSTANT)

public:
    static constexpr int kDebounceMs = 400;

    // `hasList`: whether there is a list to search in; without one a search finds nothing.
    explicit HomeSearch(std::function<bool()> hasList, QObject* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    // The text of the search shown; empty while no search is shown.
    QString query() const { return m_query; }
    bool searching() const { return m_searching; }
    const QList<CatalogItem>& results() const { return m_results; }
    QObject* resultsModel() { return &m_tiles; }
    QTimer& timer() { return m_timer; }

    // Ends the search at once.
    Q_INVOKABLE void clear();

    QCoro::Task<> _apply();

signals:
    void changed();

private:
    std::function<bool()> m_hasList;
    QString m_text;
    QString m_query;
    bool m_searching = false;
    int m_generation = 0;
    QList<CatalogItem> m_results;
    NowNextStore m_guide; // before the tiles, which refer to it
    TileList m_tiles;
    QTimer m_timer;
};

} // namespace palomir::screens
