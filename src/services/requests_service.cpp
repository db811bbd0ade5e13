/*
 * Calls the backend functions "tmdb-search" and "pedido" and reads the content_requests table. A
 * function call builds a JSON body, awaits invoke(), passes the reply through answerOf(), which
 * throws on an error status, and hands the remaining body to one of the static readers. Those
 * readers take plain JSON and do no network work, so they can be run on any value. A missing
 * answer reads as an empty object and yields defaults, while a present value of the wrong shape
 * throws TypeError.
 */
#include "services/requests_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "services/row.h"
#include "services/user_service.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace palomir {

namespace {

backend::BackendClient& _sb() {
    return backend::shared();
}

// Uses the same wording as Row::wrongKind, for values that are read without a Row.
[[noreturn]] void wrongShape(const QString& what, const char* expected) {
    throw TypeError(QStringLiteral("valor inválido em \"%1\": esperado %2")
                        .arg(what, QString::fromLatin1(expected))
                        .toStdString());
}

// An answer that must be an object or nothing; nothing reads as an empty object.
QJsonObject objectOrEmpty(const QJsonValue& answer, const QString& what) {
    if (answer.isNull() || answer.isUndefined())
        return {};
    if (!answer.isObject())
        wrongShape(what, "objeto");
    return answer.toObject();
}

// A whole number from a JSON number, its fraction dropped.
std::optional<qint64> truncated(const QJsonObject& object, const QString& key) {
    const QJsonValue v = object.value(key);
    if (v.isNull() || v.isUndefined())
        return std::nullopt;
    if (!v.isDouble())
        wrongShape(key, "número");
    // Drops the fraction towards zero, where Row::optInteger would throw: 2.9 gives 2 and -2.9
    // gives -2.
    return static_cast<qint64>(std::trunc(v.toDouble()));
}

// Turns whatever JSON type the id has into text, so a numeric id and a text id can both be sent
// back later as a string.
QString idText(const QJsonValue& v) {
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Below 9e15 a double holds each whole number exactly, so 603 becomes "603" and a long id
        // keeps its digits instead of turning into exponent notation.
        if (std::trunc(d) == d && std::abs(d) < 9e15)
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        // Null and undefined both land here; the word is also the initial value of
        // SearchResult::id.
        return QStringLiteral("null");
    }
}

// A function's reply as the operations read it: an error status becomes the backend's error.
QJsonValue answerOf(const backend::FunctionReply& reply) {
    // Any status below 400 counts as success, and the body goes on unchecked to the reader that
    // knows its shape.
    if (reply.status < 400)
        return reply.body;
    // A body that is not an object becomes an empty one here, so an error page in plain text still
    // ends in the generic message below.
    const QJsonObject body = reply.body.toObject();
    QString message;
    for (const char* key : {"error", "message", "msg"})
        if (body.value(QLatin1String(key)).isString()) {
            // The first key that holds a string wins, even an empty one; a 502 with no usable text
            // reads "Erro (502)".
            message = body.value(QLatin1String(key)).toString();
            break;
        }
    if (message.isEmpty())
        message = QStringLiteral("Erro (%1)").arg(reply.status);
    // Going through a variant lets the code be a JSON string or a number; a missing one gives an
    // empty string.
    throw backend::BackendError(reply.status, body.value("code").toVariant().toString(), message);
}

} // namespace

// The id is read with idText() because Row::requiredText would refuse a number. The other texts
// may be missing, but throw when present with another type.
SearchResult SearchResult::fromMap(const QJsonObject& hit) {
    Row row(hit);
    SearchResult r;
    r.id = idText(hit.value("id"));
    r.tipo = row.text("tipo", r.tipo);
    r.titulo = row.text("titulo", QString());
    r.ano = row.text("ano", QString());
    r.descricao = row.text("descricao", QString());
    r.capa = row.text("capa", QString());
    const QJsonValue rating = hit.value("rating");
    // The rating is lenient: anything but a number leaves it absent, without an error.
    if (rating.isDouble())
        r.rating = rating.toDouble();
    return r;
}

// Missing or null "results" means no hits and gives an empty list. One entry that is not an object
// makes the whole answer throw, so a partial list is never returned.
QList<SearchResult> RequestsService::resultsFrom(const QJsonValue& answer) {
    const QJsonValue results = objectOrEmpty(answer, QStringLiteral("resposta")).value("results");
    QList<SearchResult> out;
    if (results.isNull() || results.isUndefined())
        return out;
    if (!results.isArray())
        wrongShape(QStringLiteral("results"), "lista");
    for (const auto& hit : results.toArray()) {
        if (!hit.isObject())
            wrongShape(QStringLiteral("results"), "lista de objetos");
        out << SearchResult::fromMap(hit.toObject());
    }
    return out;
}

// Reads the seasons first, because their count is the fallback for the total below.
SeriesInfo RequestsService::seriesFrom(const QJsonValue& answer) {
    const QJsonObject object = objectOrEmpty(answer, QStringLiteral("resposta"));
    SeriesInfo info;
    const QJsonValue seasons = object.value("seasons");
    if (!seasons.isNull() && !seasons.isUndefined()) {
        if (!seasons.isArray())
            wrongShape(QStringLiteral("seasons"), "lista");
        for (const auto& entry : seasons.toArray()) {
            if (!entry.isObject())
                wrongShape(QStringLiteral("seasons"), "lista de objetos");
            const QJsonObject season = entry.toObject();
            // A season without a number is an error, as nothing else identifies it; a missing
            // episode count is only read as 0.
            auto number = truncated(season, QStringLiteral("season_number"));
            if (!number)
                wrongShape(QStringLiteral("season_number"), "número");
            info.seasons << SeasonInfo{
                *number, truncated(season, QStringLiteral("episode_count")).value_or(0)};
        }
    }
    // With number_of_seasons missing and three entries in the list, this gives 3. The episode
    // total has no such fallback and becomes 0, not the sum over the seasons.
    info.numberOfSeasons =
        truncated(object, QStringLiteral("number_of_seasons")).value_or(info.seasons.size());
    info.numberOfEpisodes = truncated(object, QStringLiteral("number_of_episodes")).value_or(0);
    return info;
}

// An empty answer keeps the initial "erro" status and its message, so ok() is true only when the
// backend said "enviado".
PedidoResult RequestsService::pedidoFrom(const QJsonValue& answer) {
    Row row(objectOrEmpty(answer, QStringLiteral("resposta")));
    PedidoResult r;
    r.status = row.text("status", r.status);
    r.message = row.text("message", r.message);
    return r;
}

// Absent details are sent as an empty string, but a missing profile name as null. The name is
// taken from ProfileStore when the body is built, not when the reply arrives.
QJsonObject RequestsService::pedidoBody(const QString& action,
                                        const std::optional<QString>& details,
                                        const SearchResult& result) {
    return {{"tmdb_id", result.id},
            {"tipo", result.tipo},
            {"titulo", result.titulo},
            {"ano", result.ano},
            {"capa", result.capa},
            {"descricao", result.descricao},
            {"acao", action},
            {"detalhes_serie", details.value_or(QString())},
            {"observacao", QString()},
            {"profile_name",
             ProfileStore::activeName ? QJsonValue(*ProfileStore::activeName) : QJsonValue()}};
}

QCoro::Task<QList<SearchResult>> RequestsService::search(QString query, bool series) {
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    QJsonObject body{{"query", query},
                     {"type", series ? QStringLiteral("tv") : QStringLiteral("movie")}};
    QString function = QStringLiteral("tmdb-search");
    auto reply = co_await _sb().invoke(function, body);
    co_return resultsFrom(answerOf(reply));
}

QCoro::Task<SeriesInfo> RequestsService::seriesDetails(QString id) {
    QJsonObject body{{"series_id", id}};
    QString function = QStringLiteral("tmdb-search");
    auto reply = co_await _sb().invoke(function, body);
    co_return seriesFrom(answerOf(reply));
}

// A 400 with a text "message" is returned as a PedidoResult for the caller to show; other error
// statuses reach answerOf() and throw. Callers therefore have to handle both a result whose ok()
// is false and an exception.
QCoro::Task<PedidoResult> RequestsService::send(QString action, std::optional<QString> details,
                                                SearchResult result) {
    QJsonObject body = pedidoBody(action, details, result);
    QString function = QStringLiteral("pedido");
    auto reply = co_await _sb().invoke(function, body);
    // A request the backend refuses in its own words is an answer, not a failure.
    if (reply.status == 400 && reply.body.toObject().value("message").isString())
        co_return pedidoFrom(reply.body);
    co_return pedidoFrom(answerOf(reply));
}

QCoro::Task<QList<QVariantMap>> RequestsService::myRequests() {
    backend::Query q("content_requests");
    // PostgreSQL puts nulls first in a descending order; Nulls::Last keeps undated rows from using
    // up the limit ahead of the newest ones.
    q.select("titulo, tipo, ano, capa, acao, detalhes_serie, status, created_at")
        .order("created_at", false, backend::Nulls::Last)
        .limit(kMyRequestsLimit);
    auto rows = co_await _sb().select(q);
    QList<QVariantMap> out;
    out.reserve(rows.size());
    // Rows are passed on as generic maps without the type checks of Row, so a null column stays in
    // the map as a null value.
    for (const auto& row : rows)
        out << row.toObject().toVariantMap();
    co_return out;
}

} // namespace palomir
