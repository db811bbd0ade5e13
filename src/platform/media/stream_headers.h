#pragma once

#include <QString>
#include <QStringList>

namespace palomir {

// What the HTTP requests for a stream carry: list providers refuse players they do not know, and
// some want the page a stream is played from.
struct StreamHeaders {
    QString userAgent;
    QString referer;    // empty: none
    QStringList fields; // further "Name: value" lines
    bool operator==(const StreamHeaders&) const = default;
};

} // namespace palomir
