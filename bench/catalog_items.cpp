// Turns 100,000 catalog rows of JSON (as the backend answers them) into CatalogItems; prints
// rows per second and the memory each item takes. Usage: palomir-bench-catalog-items [ROWS]
#include "services/catalog_service.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <malloc.h>

#include <cstdio>

// Builds the JSON text in memory first, so that only the parsing and the conversion are timed,
// each by its own clock run. The heap in use is read on both sides of the conversion, while the
// parsed document and the items are both still alive. The two times are added up for the overall
// rate, and the conversion also gets a rate of its own.
int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    QByteArray json = "[";
    for (int i = 0; i < rows; ++i) {
        if (i)
            json += ',';
        // Row 26 gets an id starting with 0000001a, the title number 26 and poster 2, since the
        // posters repeat after twelve rows.
        json +=
            QStringLiteral(
                R"({"id":"%1-4d2c-8a1e-%2","title":"O Último Segredo de Copacabana %2","content_type":"filme","category":"Ação","cover_url":"http://127.0.0.1:9/images/poster/%3.jpg","backdrop_url":null,"external_id":"movie:%2","stream_ext":"mp4","is_adult":false,"series_key":null,"season_number":null,"episode_number":null,"description":"Uma história sobre o mar e o fogo.","rating":7.5,"release_year":2001,"duration_min":null})")
                .arg(QString::number(i, 16).rightJustified(8, '0'))
                .arg(i)
                .arg(i % 12)
                .toUtf8();
    }
    json += "]";

    QElapsedTimer timer;
    timer.start();
    auto doc = QJsonDocument::fromJson(json);
    qint64 parseMs = timer.elapsed();
    // Read after parsing, so the document's own memory stays out of the difference.
    size_t before = mallinfo2().uordblks;
    timer.restart();
    auto items = palomir::itemsFromRows(doc.array());
    qint64 buildMs = timer.elapsed();
    size_t after = mallinfo2().uordblks;
    double seconds = (parseMs + buildMs) / 1000.0;
    double perItem = static_cast<double>(after - before) / static_cast<double>(items.size());
    std::printf("rows: %lld, JSON %.1f MB\n", static_cast<long long>(items.size()),
                json.size() / 1048576.0);
    std::printf("JSON parse: %lld ms, CatalogItem build: %lld ms\n", parseMs, buildMs);
    std::printf("memory per item: %.0f bytes\n", perItem);
    std::printf(
        "summary: rows_per_s=%.0f (parse+build) build_rows_per_s=%.0f bytes_per_item=%.0f\n",
        items.size() / seconds, items.size() / (buildMs / 1000.0), perItem);
    return 0;
}
