#pragma once

#include "screens/common/now_next.h"
#include "services/catalog_service.h"

#include <QAbstractListModel>
#include <qcoro/qcorotask.h>

#include <functional>

namespace palomir::screens {

// The records of a grid or list, fetched page by page as the view nears its end; the one paging
// rule of the category, channel and +18 screens.
class PagedList : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)

public:
    // How far before the end of the scroll range the next page is asked for.
    static constexpr double kPrefetchPixels = 600;

    // The roles of a poster tile (no title of a paged list shows a progress bar or a subtitle),
    // then a channel row's now and next (empty without a guide).
    enum Role {
        ItemIdRole = Qt::UserRole + 1,
        TitleRole,
        CoverRole,
        RatioRole,
        SubtitleRole,
        NowTitleRole,
        NowTimeRole,
        NowProgressRole,
        NextTextRole,
    };

    // Answers one page: at most `limit` records from `offset`.
    using Fetch = std::function<QCoro::Task<QList<CatalogItem>>(int offset, int limit)>;

    PagedList(int pageSize, Fetch fetch, QObject* parent = nullptr);
    // Starts from records another list already has; without `fetch` they are the whole list.
    PagedList(int pageSize, Fetch fetch, QList<CatalogItem> loaded, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_items.size()); }
    const QList<CatalogItem>& items() const { return m_items; }
    bool loading() const { return m_loading; }
    bool done() const { return m_done; }
    QString error() const { return m_error.value_or(QString()); }
    bool failed() const { return m_error.has_value(); }
    int pageSize() const { return m_pageSize; }
    const Fetch& fetch() const { return m_fetch; }

    // The next page, unless one is running or the list has ended.
    QCoro::Task<> _more();
    void more();
    // The next page for a reader that is not a view: true when it added records; false when the
    // list has ended, the page failed, or another page is still on its way.
    QCoro::Task<bool> _nextPage();
    // The view is asked to move its current row to the record with `id`, pages loaded until it
    // comes (the player may have zapped past the loaded ones); nothing when the list lacks it.
    QCoro::Task<> _focusOn(QString id);
    void focusOn(const QString& id);
    // Channel rows: now and next of each page is asked as the page arrives (the records loaded
    // already are asked at once), and rows change in place as answers come.
    void setGuide(NowNextStore* guide);
    NowNextStore* guide() const { return m_guide; }

    // Clears the failure and asks the same page again.
    Q_INVOKABLE void retry();
    // The view's scroll offset and its greatest offset, after it laid out what it holds: a view
    // that cannot scroll yet, or that is within kPrefetchPixels of its end, wants the next page.
    Q_INVOKABLE void viewportChanged(double offset, double maxOffset);

signals:
    void changed();
    void currentRequested(int row);

private:
    void askGuide(int from, int to);
    void guideChanged(const QStringList& ids);

    NowNextStore* m_guide = nullptr;
    int m_pageSize;
    Fetch m_fetch;
    QList<CatalogItem> m_items;
    bool m_loading = false;
    bool m_done = false;
    std::optional<QString> m_error;
};

} // namespace palomir::screens
