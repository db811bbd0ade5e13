/*
 * Holds the state behind the category, channel and +18 lists. Each constructor gives the base
 * class a fetch function; the base makes a PagedList with it, asks for the first page and relays
 * the list's changes. A chosen row goes through at, then to the player for a channel or to the
 * detail screen for other titles. The fetch functions hold copies of what they ask for, not the
 * screen, because an answer may come after the screen is gone.
 */
#include "screens/browse/browse_screens.h"

#include "screens/routes.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QDebug>

namespace palomir::screens {

namespace {
// What a list shows instead of its rows after a failed page.
QString failureText(const PagedList& list) {
    return QStringLiteral("Erro ao carregar:\n") + list.error();
}

struct CategoryQuery {
    QString category;
    std::optional<QString> type;
};

QCoro::Task<QList<CatalogItem>> categoryPage(std::shared_ptr<const CategoryQuery> query, int offset,
                                             int limit) {
    // A reference is enough: the coroutine's own copy of the shared_ptr keeps the query alive
    // across the await.
    const QString& category = query->category;
    qDebug().noquote() << QStringLiteral("[CategoryScreen] carregando cat=\"%1\" tipo=%2 offset=%3")
                              .arg(category, query->type.value_or(QStringLiteral("null")))
                              .arg(offset);
    try {
        QList<CatalogItem> page =
            co_await CatalogService::categoryItems(category, query->type, limit, false, offset);
        qDebug().noquote() << QStringLiteral("[CategoryScreen] recebidos %1 itens de \"%2\"")
                                  .arg(page.size())
                                  .arg(category);
        co_return page;
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[CategoryScreen] ERRO em \"%1\": %2")
                                  .arg(category, QString::fromUtf8(e.what()));
        // Logged only; the exception goes on to whoever awaits the page.
        throw;
    }
}
} // namespace

ListScreenState::ListScreenState(QString playlistId, QString title, int pageSize,
                                 PagedList::Fetch fetch, QObject* parent)
    : QObject(parent), m_playlistId(std::move(playlistId)), m_title(std::move(title)) {
    m_list = new PagedList(pageSize, std::move(fetch), this);
    connect(m_list, &PagedList::changed, this, &ListScreenState::changed);
    // Comes after the connect, so a change made by this first request is relayed too.
    m_list->more();
}

QString ListScreenState::message() const {
    return m_list->failed() ? failureText(*m_list) : QString();
}

void ListScreenState::back() {
    ui::context().navigator->pop();
}

void ListScreenState::showGuide(NowNextStore::Ask ask) {
    // The two empty arguments leave the state and clock to the store's defaults, as an empty ask
    // does for the guide service.
    m_list->setGuide(new NowNextStore(std::move(ask), {}, {}, this));
}

const CatalogItem* ListScreenState::at(int row) const {
    // Points into the list's items instead of copying; with 30 rows loaded, 29 is the last valid
    // row and 30 gives null.
    return row >= 0 && row < m_list->count() ? &m_list->items().at(row) : nullptr;
}

CategoryScreenState::CategoryScreenState(QString playlistId, QString category,
                                         std::optional<QString> type, QObject* parent)
    // The query is a copy, not members: a page may come back after the screen has gone.
    : ListScreenState(
          std::move(playlistId), category, kPageSize,
          [query = std::make_shared<const CategoryQuery>(category, std::move(type))](
              int offset, int limit) { return categoryPage(query, offset, limit); },
          parent) {}

QString CategoryScreenState::message() const {
    // Only a list that ended without rows or error is called empty; a failed one gets the base's
    // error text.
    if (list()->done() && list()->count() == 0 && !list()->failed())
        return QStringLiteral("Nenhum item em \"") + title() + QStringLiteral("\".");
    return ListScreenState::message();
}

void CategoryScreenState::open(int row) {
    if (const CatalogItem* item = at(row))
        _open(*item);
}

void CategoryScreenState::_open(const CatalogItem& item) {
    if (item.isChannel()) {
        // The channels come from the item and not from this grid, as they do on the other two
        // screens; leftOn ties them to this list.
        ChannelSource channels = categoryChannels(item);
        channels.leftOn = focusBackOn(*list());
        playChannel(item, std::move(channels));
    } else
        openDetail(m_playlistId, item);
}

ChannelListScreenState::ChannelListScreenState(QString playlistId, QString category,
                                               QObject* parent, NowNextStore::Ask guideAsk)
    : ListScreenState(
          std::move(playlistId), category, kPageSize,
          [category](int offset, int limit) {
              return CatalogService::categoryItems(category, QStringLiteral("canal"), limit, false,
                                                   offset);
          },
          parent) {
    showGuide(std::move(guideAsk));
}

void ChannelListScreenState::play(int row) {
    if (const CatalogItem* item = at(row))
        _play(*item);
}

void ChannelListScreenState::_play(const CatalogItem& item) {
    // The player switches along this whole list, asking for the pages not loaded yet.
    playChannel(item, channelsOf(*list()));
}

void ChannelListScreenState::openGuide() {
    // The qualifier is needed because this method hides the free function of the same name.
    screens::openGuide(title(), channelsOf(*list()));
}

AdultListScreenState::AdultListScreenState(QString playlistId, QString type, QString label,
                                           QObject* parent, NowNextStore::Ask guideAsk)
    : ListScreenState(
          std::move(playlistId), label + QStringLiteral(" +18"), kPageSize,
          [type](int offset, int limit) { return CatalogService::adultItems(type, limit, offset); },
          parent),
      m_type(std::move(type)) {
    // m_type is set only after the base is constructed, so the channel check has to wait for the
    // body.
    if (_isChannel())
        showGuide(std::move(guideAsk));
}

void AdultListScreenState::open(int row) {
    if (const CatalogItem* item = at(row))
        _open(*item);
}

void AdultListScreenState::_open(const CatalogItem& item) {
    // The section decides, not the record: a +18 channel may not be marked as one.
    if (_isChannel())
        playChannel(item, channelsOf(*list()));
    else
        openDetail(m_playlistId, item);
}

} // namespace palomir::screens
