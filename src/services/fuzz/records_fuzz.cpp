// Feeds one backend answer (a row or an array of rows) through the records' row readers and the
// embedded-row reads of favourites and history. TypeError is the expected refusal of a value of
// the wrong kind; any other exception or a sanitizer report is a finding.
#include "services/catalog_service.h"
#include "services/row.h"
#include "services/user_service.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

using namespace palomir;

namespace {

template <typename Read> void tolerate(Read read) {
    try {
        read();
    } catch (const TypeError&) {
    }
}

void readRow(const QJsonObject& row) {
    tolerate([&] { CatalogItem::fromRow(row); });
    tolerate([&] { Category::fromRow(row); });
    tolerate([&] { Profile::fromRow(row); });
    tolerate([&] { TitleProgress::fromRow(row); });
    // Favourites and history rows carry the title under "catalog", and their own counters.
    if (auto embedded = row.value("catalog"); embedded.isObject())
        tolerate([&] { CatalogItem::fromRow(embedded.toObject()); });
    tolerate([&] {
        Row r(row);
        r.optInteger("progress_seconds");
        r.optInteger("duration_seconds");
        r.boolean("completed", false);
        r.optText("status");
        r.optReal("rating");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (doc.isObject())
        readRow(doc.object());
    for (const auto& v : doc.array())
        readRow(v.toObject());
    return 0;
}
