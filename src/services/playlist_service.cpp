/*
 * Reads and writes the User-Agent and Referer held in the signed-in account's user_playlists row,
 * and turns them into the headers the player uses. Texts pass through chosen() when written and
 * again when read, so a blank one never counts as a choice. streamHeaders() answers from
 * StreamHeadersStore while the stored account is the signed-in user; setHeaders() refills that
 * store from the row the backend returned, not from its arguments.
 */
#include "services/playlist_service.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/errors.h"
#include "platform/backend/shared.h"
#include "services/row.h"
#include "services/user_service.h"
#include "version.h"

#include <QJsonArray>

namespace palomir {

namespace {

backend::BackendClient& _sb() {
    return backend::shared();
}

// A blank text is no choice at all.
std::optional<QString> chosen(const std::optional<QString>& text) {
    // Surrounding spaces go too: " abc " gives "abc", and a text of spaces alone gives none.
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text->trimmed();
}

} // namespace

std::optional<QString> StreamHeadersStore::account;
StreamHeaders StreamHeadersStore::headers;

namespace {

// ListHeaders keeps "no choice" apart from a value; that difference ends here, where an absent
// User-Agent becomes the default and an absent Referer an empty string.
StreamHeaders streamOf(const ListHeaders& list) {
    StreamHeaders h;
    h.userAgent = list.userAgent.value_or(PlaylistService::defaultUserAgent());
    h.referer = list.referer.value_or(QString());
    return h;
}

} // namespace

void StreamHeadersStore::set(const QString& owner, const ListHeaders& list) {
    account = owner;
    headers = streamOf(list);
}

ListHeaders ListHeaders::fromRow(const QJsonObject& json) {
    Row row(json);
    return {chosen(row.optText("user_agent")), chosen(row.optText("http_referer"))};
}

QString PlaylistService::defaultUserAgent() {
    return QStringLiteral("PALOMIR/") + QString::fromLatin1(kVersion);
}

QCoro::Task<std::optional<ListHeaders>> PlaylistService::headers() {
    const QString user = signedInUser();
    auto row = co_await _sb().maybeSingle(
        backend::Query("user_playlists").select("user_agent, http_referer").eq("user_id", user));
    if (!row)
        co_return std::nullopt;
    co_return ListHeaders::fromRow(*row);
}

QCoro::Task<ListHeaders> PlaylistService::setHeaders(std::optional<QString> userAgent,
                                                     std::optional<QString> referer) {
    const QString user = signedInUser();
    // Both columns go into each update, so an argument left out writes null and clears the earlier
    // choice.
    QJsonObject values{{"user_agent", textOrNull(chosen(userAgent))},
                       {"http_referer", textOrNull(chosen(referer))}};
    const auto rows = co_await _sb().update(backend::Query("user_playlists").eq("user_id", user),
                                            values, backend::Returning::Rows);
    // An update that matches no row comes back as an empty list; without this test there would be
    // no first row to read below.
    if (rows.toArray().isEmpty())
        throw backend::BackendError(404, QStringLiteral("PGRST116"),
                                    QStringLiteral("Nenhuma lista ligada a esta conta."));
    const auto kept = ListHeaders::fromRow(rows.toArray().first().toObject());
    StreamHeadersStore::set(user, kept);
    co_return kept;
}

QCoro::Task<StreamHeaders> PlaylistService::streamHeaders() {
    const QString user = signedInUser();
    if (StreamHeadersStore::account == user)
        co_return StreamHeaders(StreamHeadersStore::headers); // a copy: the store keeps its own
    const auto list = co_await headers();
    // Another account may have signed in while the read ran: only its own answer is kept.
    if (_sb().currentUserId() == user)
        StreamHeadersStore::set(user, list.value_or(ListHeaders{}));
    // The caller gets what its own read found, even when the store was left alone.
    co_return streamOf(list.value_or(ListHeaders{}));
}

} // namespace palomir
