/*
 * Splits a list entry at its first '|' into the address and its headers, then lays those headers
 * over the list's own. A pair that cannot be used is dropped alone; the address and the other
 * pairs stay.
 */
#include "platform/media/stream_address.h"

#include <QUrl>

namespace palomir {

namespace {
// A value that could end the header line and start another is not sent at all.
bool safeHeaderText(const QString& text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

bool headerName(const QString& name) {
    if (name.isEmpty())
        return false;
    // The 0x80 bound is needed because isLetterOrNumber also accepts letters such as 'é'.
    for (QChar c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != '-' && c != '_')
            return false;
    return true;
}
} // namespace

StreamAddress parseStreamAddress(const QString& text) {
    StreamAddress out;
    const qsizetype bar = text.indexOf('|');
    out.url = (bar < 0 ? text : text.left(bar)).trimmed();
    if (bar < 0)
        return out;
    const QStringList pairs = text.mid(bar + 1).split('&', Qt::SkipEmptyParts);
    for (const QString& pair : pairs) {
        const qsizetype eq = pair.indexOf('=');
        if (eq <= 0)
            continue;
        const QString name = pair.left(eq).trimmed();
        // Decoding after the split keeps "%26" as '&' inside the value; decoding before the check
        // lets "a%0Ab" be refused.
        const QString value = QUrl::fromPercentEncoding(pair.mid(eq + 1).toUtf8()).trimmed();
        if (!headerName(name) || !safeHeaderText(value))
            continue;
        const QString lower = name.toLower();
        if (lower == "user-agent")
            out.headers.userAgent = value;
        else if (lower == "referer" || lower == "referrer")
            out.headers.referer = value;
        else
            out.headers.fields << name + ": " + value;
    }
    return out;
}

StreamHeaders mergeHeaders(const StreamHeaders& list, const StreamHeaders& address) {
    StreamHeaders out = list;
    // Empty counts as not named, so "User-Agent=" leaves the list's value.
    if (!address.userAgent.isEmpty())
        out.userAgent = address.userAgent;
    if (!address.referer.isEmpty())
        out.referer = address.referer;
    for (const QString& field : address.fields) {
        const QString name = field.section(':', 0, 0).toLower();
        // Case is ignored: "x-key: 2" replaces "X-Key: 1". Repeats within the address also
        // collapse, the last one winning.
        out.fields.removeIf(
            [&name](const QString& f) { return f.section(':', 0, 0).toLower() == name; });
        out.fields << field;
    }
    return out;
}

} // namespace palomir
