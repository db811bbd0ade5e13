/*
 * Serves catalog records to a view as a list model that grows at its end. Scroll reports and
 * callers' requests both lead to _more(), which fetches from the current row count, appends the
 * page and asks the guide about the new rows. m_loading keeps two fetches from overlapping, and
 * m_done stops them for good. m_error holds back only the scroll path, until retry() or another
 * fetch clears it. The coroutines that wait keep a QPointer to the list, because it can be deleted
 * before they go on.
 */
#include "screens/common/paged_list.h"

#include "platform/detach.h"

#include <QPointer>
#include <qcoro/qcorotimer.h>

namespace palomir::screens {

PagedList::PagedList(int pageSize, Fetch fetch, QObject* parent)
    : PagedList(pageSize, std::move(fetch), {}, parent) {}

// m_done tests the member m_fetch, since the parameter has been moved from by then; this relies on
// m_fetch being declared before m_done. A list without a fetch starts as done, so _more() returns
// before it could call an empty function.
PagedList::PagedList(int pageSize, Fetch fetch, QList<CatalogItem> loaded, QObject* parent)
    : QAbstractListModel(parent), m_pageSize(pageSize), m_fetch(std::move(fetch)),
      m_items(std::move(loaded)), m_done(!m_fetch) {}

int PagedList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant PagedList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count())
        return {};
    const CatalogItem& item = m_items.at(index.row());
    switch (role) {
    case ItemIdRole:
        return item.id;
    case TitleRole:
    case Qt::DisplayRole:
        return item.title;
    case CoverRole:
        return item.coverUrl();
    case RatioRole:
        return -1.0;
    case SubtitleRole:
        return QString();
    case NowTitleRole:
        return m_guide ? m_guide->nowTitle(item.id) : QString();
    case NowTimeRole:
        return m_guide ? m_guide->nowTime(item.id) : QString();
    case NowProgressRole:
        return m_guide ? m_guide->nowProgress(item.id) : -1.0;
    case NextTextRole:
        return m_guide ? m_guide->nextText(item.id) : QString();
    default:
        return {};
    }
}

QHash<int, QByteArray> PagedList::roleNames() const {
    return {{ItemIdRole, "itemId"},     {TitleRole, "title"},
            {CoverRole, "coverUrl"},    {RatioRole, "ratio"},
            {SubtitleRole, "subtitle"}, {NowTitleRole, "nowTitle"},
            {NowTimeRole, "nowTime"},   {NowProgressRole, "nowProgress"},
            {NextTextRole, "nextText"}};
}

void PagedList::setGuide(NowNextStore* guide) {
    m_guide = guide;
    connect(guide, &NowNextStore::changed, this, &PagedList::guideChanged);
    connect(guide, &NowNextStore::progressed, this, [this] {
        // An empty list has no last row: index(count() - 1) would be index(-1), which is invalid.
        if (count() > 0)
            emit dataChanged(index(0), index(count() - 1), {NowProgressRole});
    });
    askGuide(0, count());
}

// Asks about the rows from `from` up to, but not including, `to`.
void PagedList::askGuide(int from, int to) {
    if (!m_guide || from >= to)
        return;
    QStringList ids;
    for (int row = from; row < to; ++row)
        ids << m_items.at(row).id;
    m_guide->ask(ids);
}

void PagedList::guideChanged(const QStringList& ids) {
    const QSet<QString> changed(ids.cbegin(), ids.cend());
    const QList<int> roles{NowTitleRole, NowTimeRole, NowProgressRole, NextTextRole};
    // Runs of changed rows, each told in one signal.
    int first = -1;
    // Runs one step past the last row, where hit is false, so a run that reaches the end is closed
    // too. With 5 rows and 1, 2 and 4 changed, it signals 1 to 2, then 4 to 4.
    for (int row = 0; row <= count(); ++row) {
        const bool hit = row < count() && changed.contains(m_items.at(row).id);
        if (hit && first < 0)
            first = row;
        else if (!hit && first >= 0) {
            emit dataChanged(index(first), index(row - 1), roles);
            first = -1;
        }
    }
}

void PagedList::more() {
    detach(_more(), "next page");
}

QCoro::Task<bool> PagedList::_nextPage() {
    if (m_loading || m_done)
        co_return false;
    QPointer<PagedList> self(this);
    const int before = count();
    co_await _more();
    // self is tested first, because count() must not be read from a deleted list.
    co_return !self.isNull() && count() > before;
}

void PagedList::focusOn(const QString& id) {
    detach(_focusOn(id), "focus on a record");
}

// Takes `id` by value: the coroutine outlives the call that started it, and a reference could
// dangle after the first wait.
QCoro::Task<> PagedList::_focusOn(QString id) {
    QPointer<PagedList> self(this);
    for (int from = 0;;) {
        for (int row = from; row < count(); ++row)
            if (m_items.at(row).id == id) {
                emit currentRequested(row);
                co_return;
            }
        // The next pass starts here, so rows already compared are not searched again.
        from = count();
        // A page on its way is waited for, as a page of our own would be.
        while (m_loading) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            if (!self)
                co_return;
        }
        // Rows that came during the wait are searched before another page is asked for.
        if (count() > from)
            continue;
        if (!co_await _nextPage() || !self)
            co_return;
    }
}

void PagedList::retry() {
    if (!m_error)
        return;
    m_error.reset();
    emit changed();
    // A failed fetch added no rows, so count() still gives the offset of the page that failed.
    more();
}

void PagedList::viewportChanged(double offset, double maxOffset) {
    // Without the m_error test, every scroll after a failure would repeat the fetch.
    if (m_loading || m_done || m_error)
        return;
    // With a maxOffset of 2000, the next page is asked for once the offset passes 1400.
    if (maxOffset <= 0 || offset > maxOffset - kPrefetchPixels)
        more();
}

QCoro::Task<> PagedList::_more() {
    if (m_loading || m_done)
        co_return;
    QPointer<PagedList> self(this);
    m_loading = true;
    m_error.reset();
    emit changed();
    const int offset = count();
    const int limit = m_pageSize;
    const Fetch fetch = m_fetch; // the list may be gone when the page comes
    QList<CatalogItem> page;
    // Kept in a local because the list may be gone when the fetch throws; m_error is written only
    // after self is checked.
    std::optional<QString> failure;
    try {
        page = co_await fetch(offset, limit);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // Loading ends before the rows arrive, so a view measuring itself on the new rows may ask
    // for the next page at once.
    m_loading = false;
    if (failure) {
        m_error = failure;
        emit changed();
        co_return;
    }
    // A short page marks the end: 30 records for a limit of 50. When the total is an exact
    // multiple of the limit, one more fetch brings an empty page and ends the list.
    if (page.size() < limit)
        m_done = true;
    if (!page.isEmpty()) {
        // The last row is inclusive: 30 records at offset 50 become rows 50 to 79.
        beginInsertRows({}, offset, offset + static_cast<int>(page.size()) - 1);
        m_items.append(page);
        endInsertRows();
        askGuide(offset, count());
    }
    emit changed();
}

} // namespace palomir::screens
