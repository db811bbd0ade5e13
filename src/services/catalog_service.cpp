/*
 * Reads the catalog and the linked list account from the backend and turns JSON rows into items.
 * Table reads build a backend::Query and categories and the top list come from rpc calls, while
 * the item lists all pass through itemsFromRows. readyPlaylistId fills the process-wide
 * AccountInfo fields, which streamUrl, refreshLive and maskProviderAddress read later; until host,
 * username and password are set, refreshLive returns false and streamUrl can give only an item's
 * own address. refreshLive asks the list provider itself, and applyLive then updates just the two
 * connection counts.
 */
#include "services/catalog_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "services/playlist_service.h"
#include "services/row.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include <cmath>
#include <memory>

namespace palomir {

namespace {

backend::BackendClient& _sb() {
    return backend::shared();
}

// A text as one path segment: letters, digits and "-._~" stay, everything else is encoded.
QString segment(const QString& s) {
    return QString::fromLatin1(QUrl::toPercentEncoding(s));
}

// Channels in the provider's numbering, the numbers viewers know them by; titles most watched
// first. The query orders, so that a list read page by page keeps one order.
void orderFor(backend::Query& q, const std::optional<QString>& type) {
    // Without a type the list mixes kinds, so it goes by popularity just as titles do; "canal"
    // alone sorts by number.
    if (type && *type == QLatin1String("canal"))
        q.order("channel_num", true, backend::Nulls::Last);
    else
        q.order("popularity", false, backend::Nulls::Last);
    // Settles ties between equal first keys, and orders the rows whose number or popularity is
    // null, which come last.
    q.order("title", true, backend::Nulls::Last);
}

} // namespace

// Matches anywhere in the name, in either case and without word boundaries: "FILMES XXX" and
// "Canais +18" both count. The static is built on the first call and shared from then on.
const QRegularExpression& kAdultName() {
    static const QRegularExpression rule(
        QStringLiteral("adult|xxx|porn|\\+18|18\\+|er[oó]tic|sex|onlyfans|privacy"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return rule;
}

std::optional<QString> AccountInfo::host;
std::optional<QString> AccountInfo::username;
std::optional<QString> AccountInfo::password;
std::optional<bool> AccountInfo::hasAdultValue;
std::optional<QString> AccountInfo::expDate;
std::optional<qint64> AccountInfo::maxConnections;
std::optional<qint64> AccountInfo::activeCons;
std::optional<QString> AccountInfo::status;

// Every static field is reset here, so a field added to AccountInfo needs its line too, or its
// value would pass from one account to the next.
void AccountInfo::clear() {
    host.reset();
    username.reset();
    password.reset();
    hasAdultValue.reset();
    expDate.reset();
    maxConnections.reset();
    activeCons.reset();
    status.reset();
}

// Hides in three passes. The first needs no known password and blanks what follows "password=" up
// to "&", "#" or a space; the next two find the known password elsewhere, such as in a stream
// path, where "p/1" shows as "p%2F1" and only the encoded pass catches it.
QString maskProviderAddress(QString text) {
    static const QRegularExpression query(QStringLiteral("(password=)[^&#\\s]*"));
    text.replace(query, QStringLiteral("\\1***"));
    // The empty test matters: replacing an empty string in Qt inserts the new text around every
    // character.
    if (AccountInfo::password && !AccountInfo::password->isEmpty()) {
        text.replace(*AccountInfo::password, QStringLiteral("***"));
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(*AccountInfo::password)),
                     QStringLiteral("***"));
    }
    return text;
}

namespace {

// "active_cons" or "max_connections" as the provider wrote it: a number or a numeric text.
std::optional<qint64> liveCount(const QJsonValue& v) {
    // Text stays empty for anything but a string or a whole number, and empty text fails the
    // parse. So "2" and 2.0 both give 2, while 2.5, "", true and null give nothing.
    QString text;
    if (v.isString())
        text = v.toString();
    else if (v.isDouble() && std::trunc(v.toDouble()) == v.toDouble())
        text = QString::number(static_cast<qint64>(v.toDouble()));
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

} // namespace

QCoro::Task<bool> AccountInfo::refreshLive(std::chrono::milliseconds limit) {
    if (!host || !username || !password)
        co_return false;
    // Each value fully encoded, so "&", "#" or "+" in it reach the provider as typed.
    const QUrl url(*host + QStringLiteral("/player_api.php?username=") +
                       QString::fromLatin1(QUrl::toPercentEncoding(*username)) +
                       QStringLiteral("&password=") +
                       QString::fromLatin1(QUrl::toPercentEncoding(*password)),
                   QUrl::StrictMode);
    // A host stored without its scheme parses as a relative path and ends here, before any request
    // is made.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        co_return false;

    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Covers a provider that never accepts the connection and one that accepts and stays silent.
    request.setTransferTimeout(static_cast<int>(limit.count()));
    // The manager is also the reply's parent. The pointer is declared after it, so on every way
    // out the reply is deleted first and leaves its parent; the other way round it would be
    // deleted twice.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await qCoro(reply.get()).waitForFinished();
    // Any HTTP answer is read; only a failure to get one counts.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        // The error text may quote the requested address, which carries the password, so it is
        // masked before it is logged.
        qDebug().noquote() << "[AccountInfo] conta ao vivo sem resposta:"
                           << maskProviderAddress(reply->errorString());
        co_return false;
    }
    const QByteArray raw = reply->readAll();
    reply.reset();

    co_return applyLive(raw);
}

bool AccountInfo::applyLive(const QByteArray& raw) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString body = utf8.decode(raw);
    // Invalid bytes decode to replacement characters instead of stopping the decoder, so the error
    // flag is what turns such a body down.
    if (utf8.hasError())
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8());
    if (!doc.isObject())
        return false;
    const QJsonValue info = doc.object().value(QStringLiteral("user_info"));
    if (!info.isObject())
        return false;
    // The counts are independent: {"user_info":{"active_cons":"1"}} sets activeCons to 1, keeps
    // the earlier maxConnections and still returns true.
    const auto active = liveCount(info.toObject().value(QStringLiteral("active_cons")));
    const auto max = liveCount(info.toObject().value(QStringLiteral("max_connections")));
    if (active)
        activeCons = active;
    if (max)
        maxConnections = max;
    return true;
}

std::optional<QString> CatalogItem::streamUrl() const {
    // A list linked by its playlist gives each title its own address.
    if (stream_url && !stream_url->isEmpty())
        return stream_url;
    if (!AccountInfo::host || !AccountInfo::username || !AccountInfo::password || !external_id)
        return std::nullopt;
    // The part after the first colon is the provider's id, and later parts are ignored: "x:42"
    // gives "42". An id without a colon yields no address.
    auto parts = external_id->split(':');
    if (parts.size() < 2)
        return std::nullopt;
    // Defaults for every type but the two below. stream_ext, when present, replaces the default
    // extension for all of them. A channel with id "x:42", user "ana" and password "p/1" becomes
    // host + "/live/ana/p%2F1/42.m3u8"; without the encoding, the slash would split the password
    // into two segments.
    QString word = QStringLiteral("movie"), ext = QStringLiteral("mp4");
    if (content_type == QLatin1String("canal")) {
        word = QStringLiteral("live");
        ext = QStringLiteral("m3u8");
    } else if (content_type == QLatin1String("episodio")) {
        word = QStringLiteral("series");
    }
    return *AccountInfo::host + '/' + word + '/' + segment(*AccountInfo::username) + '/' +
           segment(*AccountInfo::password) + '/' + segment(parts[1]) + '.' +
           stream_ext.value_or(ext);
}

// Judges by the name alone; the item queries filter on each row's own is_adult column instead.
bool Category::isAdult() const {
    return kAdultName().match(category).hasMatch();
}

// Keeps order and count: an element that is not an object is read as an empty row, not skipped. An
// exception from one row gives up the whole list.
QList<CatalogItem> itemsFromRows(const QJsonArray& rows) {
    QList<CatalogItem> items;
    items.reserve(rows.size());
    for (const auto& r : rows)
        items << CatalogItem::fromRow(r.toObject());
    return items;
}

// The catalog queries here and GuideService::channels select exactly these columns, so a new
// column that CatalogItem::fromRow reads must be added here or it will be absent from those rows.
const QString CatalogService::kColumns = QStringLiteral(
    "id, title, content_type, category, cover_url, backdrop_url, external_id, stream_ext, "
    "is_adult, series_key, season_number, episode_number, description, rating, release_year, "
    "duration_min, channel_num, tv_archive, stream_url");

// An absent type is sent as an explicit JSON null. Episode rows are dropped from the answer
// whatever was asked, so the type "episodio" gives an empty list.
QCoro::Task<QList<Category>> CatalogService::categories(std::optional<QString> type) {
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    QJsonObject params{{"_content_type", type ? QJsonValue(*type) : QJsonValue()}};
    QString function = QStringLiteral("catalog_categories");
    auto answer = co_await _sb().rpc(function, params);
    QList<Category> out;
    for (const auto& r : answer.toArray()) {
        auto row = r.toObject();
        if (row.value("content_type").toString() == QLatin1String("episodio"))
            continue;
        out << Category::fromRow(row);
    }
    co_return out;
}

QCoro::Task<QList<CatalogItem>> CatalogService::categoryItems(QString category,
                                                              std::optional<QString> type,
                                                              int limit, bool adult, int offset,
                                                              std::chrono::milliseconds timeout) {
    backend::Query q("catalog");
    q.select(kColumns).eq("is_adult", adult);
    if (type)
        q.eq("content_type", *type);
    else
        q.neq("content_type", "episodio");
    // "Outros" is no stored name but the label for titles whose category is null, and an equality
    // test would not find those.
    if (category == QLatin1String("Outros"))
        q.isNull("category");
    else
        q.eq("category", category);
    orderFor(q, type);
    // Both ends are inclusive, hence the -1: offset 100 with limit 50 asks for rows 100 to 149.
    q.range(offset, offset + limit - 1);
    QString what = QStringLiteral("Tempo esgotado: a categoria não respondeu em %1 s.")
                       .arg(static_cast<double>(timeout.count()) / 1000.0);
    auto rows = co_await _sb().select(q, timeout, what);
    co_return itemsFromRows(rows);
}

// Spans all categories of one type; categoryItems with adult set stays within a single category.
QCoro::Task<QList<CatalogItem>> CatalogService::adultItems(QString type, int limit, int offset) {
    backend::Query q("catalog");
    q.select(kColumns).eq("is_adult", true).eq("content_type", type);
    orderFor(q, type);
    q.range(offset, offset + limit - 1);
    co_return itemsFromRows(co_await _sb().select(q));
}

// Finds the text anywhere in a title, ignoring case: "mar" matches "Amarelo". At most 100 rows
// come back, in no requested order, and they are either all adult or all not.
QCoro::Task<QList<CatalogItem>> CatalogService::search(QString query, bool adult) {
    backend::Query q("catalog");
    q.select(kColumns)
        .eq("is_adult", adult)
        .neq("content_type", "episodio")
        .ilike("title", '%' + query + '%')
        .limit(100);
    co_return itemsFromRows(co_await _sb().select(q));
}

QCoro::Task<std::optional<CatalogItem>> CatalogService::byId(QString id) {
    auto row = co_await _sb().maybeSingle(backend::Query("catalog").select(kColumns).eq("id", id));
    if (!row)
        co_return std::nullopt;
    co_return CatalogItem::fromRow(*row);
}

// Asks the backend only when a title lacks its description or rating. The row found replaces the
// whole item, not just the gaps; if the id is gone, the item comes back as it was.
QCoro::Task<CatalogItem> CatalogService::enrich(CatalogItem item) {
    if (item.isChannel() || (item.description && item.rating))
        co_return item;
    auto found = co_await byId(item.id);
    co_return found ? *found : item;
}

QCoro::Task<QList<CatalogItem>> CatalogService::episodes(CatalogItem item) {
    auto key = item.series_key ? item.series_key : item.external_id;
    // A coroutine lambda reads its captures from the lambda object, so load must outlive every
    // wait on it; as a named local it lives in this coroutine's frame.
    auto load = [key]() -> QCoro::Task<QList<CatalogItem>> {
        backend::Query q("catalog");
        q.select(kColumns).eq("content_type", "episodio");
        if (key)
            q.eq("series_key", *key);
        q.order("season_number", true, backend::Nulls::Last)
            .order("episode_number", true, backend::Nulls::Last);
        co_return itemsFromRows(co_await _sb().select(q));
    };
    auto first = co_await load();
    if (!first.isEmpty())
        co_return first;
    // Nothing stored yet: the backend function is asked for this title's episodes, then the same
    // query runs again. The first load stands outside the try, so its failure reaches the caller.
    try {
        QJsonObject body{
            {"external_id", item.external_id ? QJsonValue(*item.external_id) : QJsonValue()}};
        QString function = QStringLiteral("catalog-episodes");
        co_await _sb().invoke(function, body);
        co_return co_await load();
    } catch (const std::exception&) {
        co_return first; // the import is best effort: no episodes is not an error here
    }
}

// A failed call gives an empty list, which the caller cannot tell from an empty answer.
QCoro::Task<QList<CatalogItem>> CatalogService::topWatched() {
    try {
        QJsonObject params{{"_limit", 20}};
        QString function = QStringLiteral("top_watched");
        auto answer = co_await _sb().rpc(function, params);
        co_return itemsFromRows(answer.toArray());
    } catch (const std::exception&) {
        co_return QList<CatalogItem>{};
    }
}

// Besides returning the id, this refreshes AccountInfo, and does so before looking at the status.
// A list still importing or in error therefore updates the account too, though the caller gets
// nothing.
QCoro::Task<std::optional<QString>> CatalogService::readyPlaylistId() {
    auto user = _sb().currentUserId();
    if (!user)
        co_return std::nullopt;
    auto row = co_await _sb().maybeSingle(
        backend::Query("user_playlists")
            .select("id, status, host, username, password, has_adult, exp_date, max_connections, "
                    "active_cons, user_agent, http_referer")
            .eq("user_id", *user));
    if (!row) {
        // Only the status is dropped here; the other fields keep their values until clear() or the
        // next row found.
        AccountInfo::status.reset();
        co_return std::nullopt;
    }
    Row r(*row);
    AccountInfo::status = r.optText("status");
    AccountInfo::host = r.optText("host");
    AccountInfo::username = r.optText("username");
    AccountInfo::password = r.optText("password");
    AccountInfo::hasAdultValue = r.boolean("has_adult", false);
    AccountInfo::expDate = r.optText("exp_date");
    // These overwrite the live counts from refreshLive, so a live refresh has to come after this
    // read to show.
    AccountInfo::maxConnections = r.optInteger("max_connections");
    AccountInfo::activeCons = r.optInteger("active_cons");
    // The player's first stream needs no read of its own before it opens.
    StreamHeadersStore::set(*user, ListHeaders::fromRow(*row));
    if (row->value("status").toString() != QLatin1String("pronto"))
        co_return std::nullopt;
    co_return r.requiredText("id");
}

// Leaves AccountInfo untouched, so asking for progress does not disturb the live counts. A count
// not yet written reads as 0.
QCoro::Task<std::optional<ListImport>> CatalogService::listImport() {
    auto user = _sb().currentUserId();
    if (!user)
        co_return std::nullopt;
    auto row = co_await _sb().maybeSingle(backend::Query("user_playlists")
                                              .select("status, error, imported_titles")
                                              .eq("user_id", *user));
    if (!row)
        co_return std::nullopt;
    Row r(*row);
    co_return ListImport{r.text("status", QString()), r.optText("error"),
                         r.optInteger("imported_titles").value_or(0)};
}

} // namespace palomir
