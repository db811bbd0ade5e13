#pragma once

#include "platform/media/stream_headers.h"

#include <QJsonObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir {

// What the linked list's provider is told it talks to: the owner's choice, since panels turn
// away programs they do not know. The server sends them with its own requests too.
struct ListHeaders {
    std::optional<QString> userAgent; // none: the program's own (defaultUserAgent)
    std::optional<QString> referer;   // none: no Referer

    static ListHeaders fromRow(const QJsonObject& row);
};

// The linked list's own settings in the backend.
class PlaylistService {
public:
    // "PALOMIR/<release>", what the server and the player say without the owner's choice.
    static QString defaultUserAgent();
    // The signed-in account's list headers; nothing when no list is linked.
    static QCoro::Task<std::optional<ListHeaders>> headers();
    // Writes both (blank texts become none) and answers what the backend kept; the player's
    // headers follow at once. BackendError with the backend's reason when it refuses them.
    static QCoro::Task<ListHeaders> setHeaders(std::optional<QString> userAgent,
                                               std::optional<QString> referer);
    // The player's: read from the backend once per account, then answered from memory until
    // setHeaders changes them. The default User-Agent when the list has none, or no list.
    static QCoro::Task<StreamHeaders> streamHeaders();
};

// The stream headers of the account that read them last, kept for the player.
class StreamHeadersStore {
public:
    static std::optional<QString> account; // whose they are; none: not read yet
    static StreamHeaders headers;

    static void set(const QString& account, const ListHeaders& list);
};

} // namespace palomir
