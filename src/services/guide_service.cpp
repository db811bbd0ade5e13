/*
 * Asks the backend for programme guide data and turns its rows into programmes, now/next pairs and
 * the guide state of the linked list. Times are sent as UTC ISO text through timestamp(), and
 * programme times are brought to UTC on arrival, so both directions use one zone. Channels are
 * read as CatalogItem rows with CatalogService's columns and row reader.
 */
#include "services/guide_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "services/row.h"

#include <QJsonArray>

#include <algorithm>

namespace palomir {

namespace {
backend::BackendClient& _sb() {
    return backend::shared();
}

// Absent or unreadable text gives an invalid QDateTime. An offset is honoured, so 20:00-03:00
// becomes 23:00 UTC; text without one is taken as local time first.
QDateTime instant(const Row& row, const QString& key) {
    const auto text = row.optText(key);
    return text ? QDateTime::fromString(*text, Qt::ISODate).toUTC() : QDateTime();
}

QJsonArray idsOf(const QStringList& ids) {
    QJsonArray out;
    for (const auto& id : ids)
        out.append(id);
    return out;
}
} // namespace

double GuideProgramme::progressAt(const QDateTime& now) const {
    // secsTo gives 0 when either time is invalid, so a programme missing a time returns 0 below
    // and never divides by zero. From 20:00 to 21:00, 20:15 gives 900 / 3600 = 0.25; 19:50 clamps
    // to 0 and 21:10 to 1.
    const qint64 length = start.secsTo(stop);
    if (length <= 0)
        return 0;
    return std::clamp(static_cast<double>(start.secsTo(now)) / static_cast<double>(length), 0.0,
                      1.0);
}

GuideProgramme GuideProgramme::fromRow(const QJsonObject& json) {
    Row row(json);
    GuideProgramme p;
    p.catalog_id = row.text("catalog_id", QString());
    p.title = row.text("title", QString());
    p.description = row.text("description", QString());
    p.start = instant(row, "start");
    p.stop = instant(row, "stop");
    p.archive = row.boolean("archive", false);
    return p;
}

NowNext NowNext::fromRow(const QJsonObject& json) {
    Row row(json);
    NowNext n;
    // The channel id is required here, while a programme's own falls back to empty text. Either
    // half may be missing: without an object in the answer it keeps its default.
    n.catalog_id = row.requiredText("catalog_id");
    if (json.value("now").isObject())
        n.now = GuideProgramme::fromRow(json.value("now").toObject());
    if (json.value("next").isObject())
        n.next = GuideProgramme::fromRow(json.value("next").toObject());
    return n;
}

GuideListState GuideListState::fromRow(const QJsonObject& json) {
    Row row(json);
    GuideListState s;
    // Two columns with similar names: status holds the guide's state, listStatus the state of the
    // list itself.
    s.status = row.text("guide_status", QString());
    s.listStatus = row.text("status", QString());
    s.error = row.text("guide_error", QString());
    if (const auto at = row.optText("guide_updated_at"))
        s.updatedAt = QDateTime::fromString(*at, Qt::ISODate);
    s.correctionMinutes = static_cast<int>(row.optInteger("guide_correction_min").value_or(0));
    return s;
}

// Whole seconds with a closing "Z"; milliseconds are dropped.
QString GuideService::timestamp(const QDateTime& when) {
    return when.toUTC().toString(Qt::ISODate);
}

QCoro::Task<QList<NowNext>> GuideService::nowNext(QStringList catalogIds) {
    QList<NowNext> out;
    // Asks in batches, one after another, and joins the answers in that order. With a limit of N,
    // 2N + 1 ids make three calls, the last with one id; an empty list makes none.
    for (qsizetype from = 0; from < catalogIds.size(); from += kMaxChannelsPerAsk) {
        QJsonObject params{{"catalog_ids", idsOf(catalogIds.mid(from, kMaxChannelsPerAsk))}};
        QString function = QStringLiteral("guide_now_next");
        const auto answer = co_await _sb().rpc(function, params);
        for (const auto& r : answer.toArray())
            out << NowNext::fromRow(r.toObject());
    }
    co_return out;
}

QCoro::Task<QList<GuideProgramme>> GuideService::grid(QStringList catalogIds, QDateTime from,
                                                      QDateTime to) {
    QJsonObject params{
        {"catalog_ids", idsOf(catalogIds)}, {"from", timestamp(from)}, {"to", timestamp(to)}};
    QString function = QStringLiteral("guide_grid");
    const auto answer = co_await _sb().rpc(function, params);
    // One flat list for all channels; catalog_id tells whose programme each one is.
    QList<GuideProgramme> out;
    for (const auto& r : answer.toArray())
        out << GuideProgramme::fromRow(r.toObject());
    co_return out;
}

QCoro::Task<QString> GuideService::programmeUrl(QString catalogId, QDateTime start) {
    QJsonObject params{{"catalog_id", catalogId}, {"start", timestamp(start)}};
    QString function = QStringLiteral("guide_programme_url");
    const auto answer = co_await _sb().rpc(function, params);
    // A missing or non-text "url" becomes an empty string, which the caller has to check for.
    co_return answer.toObject().value("url").toString();
}

// Same order as the catalog's own channel list, with title settling ties so that pages stay in
// step.
QCoro::Task<QList<CatalogItem>> GuideService::channels(int offset, int limit) {
    backend::Query q("catalog");
    q.select(CatalogService::kColumns)
        .eq("is_adult", false)
        .eq("content_type", "canal")
        .order("channel_num", true, backend::Nulls::Last)
        .order("title", true, backend::Nulls::Last)
        .range(offset, offset + limit - 1);
    co_return itemsFromRows(co_await _sb().select(q));
}

QCoro::Task<GuideListState> GuideService::listState() {
    backend::Query q("user_playlists");
    q.select("status, guide_status, guide_error, guide_updated_at, guide_correction_min");
    auto row = co_await _sb().maybeSingle(q);
    // Without a linked list the caller gets a default state, not an error.
    co_return row ? GuideListState::fromRow(*row) : GuideListState();
}

QCoro::Task<int> GuideService::setCorrection(int minutes) {
    QJsonObject params{{"minutes", minutes}};
    QString function = QStringLiteral("guide_correction");
    const auto answer = co_await _sb().rpc(function, params);
    // The backend's value wins over the one sent: asking for 30 and being answered 60 returns 60.
    // Only an answer without a whole number there falls back to the minutes sent.
    co_return static_cast<int>(answer.toObject().value("guide_correction_min").toInteger(minutes));
}

} // namespace palomir
