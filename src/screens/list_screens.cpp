/*
 * Backs three screens that show catalog titles page by page: a category, the channels of a
 * category and the +18 titles of one type. Each constructor builds a fetch function, hands it to a
 * PagedList and asks for the first page at once. The list's changed signal is passed on as the
 * screen's own, so the message, which is worked out from the list's state, gets read again.
 * Choosing a row starts the player for a channel and pushes the detail screen for other titles.
 */
#include "list_screens.h"

#include "detail_screen.h"
#include "navigator.h"
#include "player_route.h"
#include "ui_context.h"

#include <QDebug>

namespace palomir::screens {

namespace {
// What a list shows instead of its rows after a failed page.
QString failureText(const PagedList& list) {
    return QStringLiteral("Erro ao carregar:\n") + list.error();
}

// The new screen's state is handed over as a unique_ptr, so the caller keeps no hold on it.
void openDetail(const QString& playlistId, const CatalogItem& item) {
    app::ui().navigator->push(QStringLiteral("Detail"),
                              std::make_unique<DetailScreenState>(playlistId, item));
}
struct CategoryQuery {
    QString category;
    std::optional<QString> type;
};

// The shared pointer is taken by value, so the coroutine's frame keeps the query alive across the
// wait, and the reference to its category stays valid even if the fetch function has been
// destroyed.
QCoro::Task<QList<CatalogItem>> categoryPage(std::shared_ptr<const CategoryQuery> query, int offset,
                                             int limit) {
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
        // Thrown on after logging, so that the caller sees a failure and not an empty page.
        throw;
    }
}
} // namespace

CategoryScreenState::CategoryScreenState(QString playlistId, QString category,
                                         std::optional<QString> type, QObject* parent)
    : QObject(parent), m_playlistId(std::move(playlistId)), m_category(std::move(category)),
      m_type(std::move(type)) {
    // Copies, not members: a page may come back after the screen has gone.
    auto fetch = [query = std::make_shared<const CategoryQuery>(m_category, m_type)](
                     int offset, int limit) { return categoryPage(query, offset, limit); };
    m_list = new PagedList(kPageSize, std::move(fetch), this);
    // Connected before the first page is asked for, so that no change is missed.
    connect(m_list, &PagedList::changed, this, &CategoryScreenState::changed);
    m_list->more();
}

// Failure is tested first. An empty list earns its text only once it is done: with 0 titles and a
// page still on its way, the message stays empty.
QString CategoryScreenState::message() const {
    if (m_list->failed())
        return failureText(*m_list);
    if (m_list->done() && m_list->count() == 0)
        return QStringLiteral("Nenhum item em \"") + m_category + QStringLiteral("\".");
    return {};
}

// Rows outside the loaded titles are ignored: with 30 loaded, 0 to 29 open and 30 does nothing.
void CategoryScreenState::open(int row) {
    if (row >= 0 && row < m_list->count())
        _open(m_list->items().at(row));
}

void CategoryScreenState::back() {
    app::ui().navigator->pop();
}

// A category may be opened without a type, so the title itself tells whether it is a channel.
void CategoryScreenState::_open(const CatalogItem& item) {
    if (item.isChannel())
        playChannel(item);
    else
        openDetail(m_playlistId, item);
}

ChannelListScreenState::ChannelListScreenState(QString playlistId, QString category,
                                               QObject* parent)
    : QObject(parent), m_playlistId(std::move(playlistId)), m_category(std::move(category)) {
    // The category is captured as a copy, which keeps the function independent of the screen's
    // lifetime; the type is fixed to channels.
    auto fetch = [category = m_category](int offset, int limit) {
        return CatalogService::categoryItems(category, QStringLiteral("canal"), limit, false,
                                             offset);
    };
    m_list = new PagedList(kPageSize, std::move(fetch), this);
    connect(m_list, &PagedList::changed, this, &ChannelListScreenState::changed);
    m_list->more();
}

// Unlike a category, a channel list that ends up empty gives no text; only a failure does.
QString ChannelListScreenState::message() const {
    return m_list->failed() ? failureText(*m_list) : QString();
}

void ChannelListScreenState::play(int row) {
    if (row >= 0 && row < m_list->count())
        _play(m_list->items().at(row));
}

void ChannelListScreenState::back() {
    app::ui().navigator->pop();
}

void ChannelListScreenState::_play(const CatalogItem& item) {
    // With the channels loaded so far, so that the player switches along this list.
    const QList<CatalogItem>& channels = m_list->items();
    // The player is given a position in the list, so the channel is found by its id: the third one
    // loaded is passed as index 2. One that is not among those loaded is played without a list.
    for (int i = 0; i < channels.size(); ++i)
        if (channels.at(i).id == item.id)
            return playChannel(channels, i);
    playChannel(item);
}

AdultListScreenState::AdultListScreenState(QString playlistId, QString type, QString label,
                                           QObject* parent)
    : QObject(parent), m_playlistId(std::move(playlistId)), m_type(std::move(type)),
      m_label(std::move(label)) {
    // The type is copied for the same reason as the category above: a page can be asked for
    // without reaching into the screen.
    auto fetch = [type = m_type](int offset, int limit) {
        return CatalogService::adultItems(type, limit, offset);
    };
    m_list = new PagedList(kPageSize, std::move(fetch), this);
    connect(m_list, &PagedList::changed, this, &AdultListScreenState::changed);
    m_list->more();
}

QString AdultListScreenState::title() const {
    return m_label + QStringLiteral(" +18");
}

QString AdultListScreenState::message() const {
    return m_list->failed() ? failureText(*m_list) : QString();
}

void AdultListScreenState::open(int row) {
    if (row >= 0 && row < m_list->count())
        _open(m_list->items().at(row));
}

void AdultListScreenState::back() {
    app::ui().navigator->pop();
}

void AdultListScreenState::_open(const CatalogItem& item) {
    // The section decides, not the record: a +18 channel may not be marked as one.
    if (_isChannel())
        playChannel(item);
    else
        openDetail(m_playlistId, item);
}

} // namespace palomir::screens
