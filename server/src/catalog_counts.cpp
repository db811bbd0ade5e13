/*
 * Rebuilds the stored totals in catalog_counts from the rows of catalog, for a whole playlist or
 * for one group of it. Both routes delete the old rows before inserting new ones, so a group that
 * has lost its titles leaves no row behind. No transaction is opened here: the caller's must span
 * the delete and the insert, or readers could see the counts missing between them.
 */
#include "catalog_counts.h"

namespace palomir::server {

void recountCategories(Connection& conn, const std::string& playlistId) {
    keepCounts(conn, playlistId, countCategories(conn, playlistId));
}

std::vector<CategoryCount> countCategories(Connection& conn, const std::string& playlistId) {
    // GROUP BY puts null categories into one group, and they stay Value rather than text so that
    // keepCounts writes the null back.
    Statement count(conn, "SELECT category_order, category, content_type, COUNT(*) FROM catalog "
                          "WHERE playlist_id = ? GROUP BY category_order, category, content_type");
    count.bind(1, playlistId);
    std::vector<CategoryCount> out;
    while (count.step())
        out.push_back({count.value(0), count.value(1), count.text(2), count.integer(3)});
    return out;
}

void keepCounts(Connection& conn, const std::string& playlistId,
                const std::vector<CategoryCount>& counts) {
    Statement drop(conn, "DELETE FROM catalog_counts WHERE playlist_id = ?");
    drop.bind(1, playlistId);
    drop.step();
    Statement add(conn, "INSERT INTO catalog_counts (playlist_id, category_order, category, "
                        "content_type, total) VALUES (?, ?, ?, ?, ?)");
    for (const auto& c : counts) {
        add.bindAll({playlistId, c.order, c.category, c.contentType, c.total});
        add.step();
        add.reset();
    }
}

void recountCategory(Connection& conn, const std::string& playlistId, const Value& categoryOrder,
                     const Value& category, const std::string& contentType) {
    // Null matches null: the titles without a category are a group of their own.
    const std::string group = "playlist_id = ?1 AND content_type = ?2 AND (category_order = ?3 OR "
                              "(category_order IS NULL AND ?3 IS NULL)) AND (category = ?4 OR "
                              "(category IS NULL AND ?4 IS NULL))";
    Statement drop(conn, "DELETE FROM catalog_counts WHERE " + group);
    drop.bindAll({playlistId, contentType, categoryOrder, category});
    drop.step();
    // Without GROUP BY the count yields a row even when no title matches; HAVING drops it, so an
    // emptied category gets no row instead of a total of 0.
    Statement count(conn, "INSERT INTO catalog_counts (playlist_id, category_order, category, "
                          "content_type, total) SELECT ?1, ?3, ?4, ?2, COUNT(*) FROM catalog "
                          "WHERE " +
                              group + " HAVING COUNT(*) > 0");
    count.bindAll({playlistId, contentType, categoryOrder, category});
    count.step();
}

} // namespace palomir::server
