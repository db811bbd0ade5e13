/*
 * Answers calls to a fixed set of named procedures with arguments from a JSON body. handleRpc
 * first checks the request, from body and argument names to sign-in, query string and headers, and
 * takes a database connection after that. The guide procedures are then dispatched through a table
 * of functions, while the category counts and the most watched titles are produced here. All of
 * them share that connection and the Visibility built on it, and refusals are thrown as in the
 * table requests.
 */
#include "rest_rpc.h"

#include "api.h"
#include "guide_rpc.h"
#include "json_input.h"
#include "rest_query.h"
#include "rest_sql.h"

namespace palomir::server::rest {

namespace {

// The most watched titles of the caller's list, episodes and adult titles left out.
json topWatched(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
                long long limit) {
    // Builds by hand the description that readRequest would make from a query string, so the
    // procedure runs through selectRows like a table read.
    const Table& t = *findTable("catalog");
    RestRequest r;
    r.table = &t;
    for (const auto& c : t.columns)
        r.selection.items.push_back({c.name, &c});
    // The values skip the parser's conversion, so their C++ types must be spelled out: 0LL for the
    // flag, std::string for the text.
    r.filters = {{t.column("is_adult"), FilterOp::Eq, false, {0LL}},
                 {t.column("content_type"), FilterOp::Neq, false, {std::string("episodio")}}};
    // Highest popularity first with nulls last; the title settles ties.
    r.order = {{t.column("popularity"), true, false}, {t.column("title"), false, std::nullopt}};
    r.limit = limit;
    return selectRows(ctx, caller, vis, conn, r);
}

} // namespace

void handleRpc(Context& ctx, const Caller& caller, const std::string& name,
               const httplib::Request& req, httplib::Response& res) {
    // Each procedure with the arguments it may take. A missing argument is not refused here; an
    // unknown one gets the same 404 as an unknown name.
    static const std::map<std::string, std::vector<std::string>> functions = {
        {"catalog_categories", {"_content_type"}},
        {"top_watched", {"_limit"}},
        {"guide_now_next", {"catalog_ids"}},
        {"guide_grid", {"catalog_ids", "from", "to"}},
        {"guide_programme_url", {"catalog_id", "start"}},
        {"guide_correction", {"minutes"}}};
    auto fn = functions.find(name);
    auto body = parseBody(req, res, true);
    if (!body)
        return;
    if (!body->is_object())
        fail(400, "PGRST102", "Empty or invalid json");
    // Tested before the loop, because fn->second can't be read when the name was not found.
    bool paramsKnown = fn != functions.end();
    if (paramsKnown)
        for (const auto& [k, v] : body->items())
            paramsKnown = paramsKnown &&
                          std::find(fn->second.begin(), fn->second.end(), k) != fn->second.end();
    if (!paramsKnown)
        fail(404, "PGRST202", "Could not find the function public." + name + " in the schema cache",
             nullptr,
             "Perhaps you meant to call one of: public.catalog_categories(_content_type), "
             "public.top_watched(_limit), public.guide_now_next(catalog_ids), "
             "public.guide_grid(catalog_ids, from, to), "
             "public.guide_programme_url(catalog_id, start), public.guide_correction(minutes)");
    if (!caller.signedIn())
        fail(401, "42501", "permission denied for function " + name);
    if (!req.params.empty())
        fail(400, "PGRST100", "procedure results take no query parameters",
             "\"" + req.params.begin()->first + "\" was given");
    refuseRange(req);
    if (hasNul(*body))
        failNul();
    auto prefs = readPreferences(req);
    if (prefs.resolution)
        failNotHere("Prefer: resolution", "inserts");
    // A procedure answers all its rows at once, so the count is the rows answered.
    auto send = [&](const json& rows) {
        if (prefs.count)
            res.set_header("Content-Range", contentRange(0, rows.size(), rows.size()));
        sendJson(res, 200, rows);
    };
    auto conn = ctx.db.acquire();
    // Declared after conn, so it is destroyed before the connection it was given.
    Visibility vis(*conn, caller);
    using Guide = json (*)(Context&, Connection&, Visibility&, const json&);
    // A name here must also be in functions above, or the call ends in the 404.
    static const std::map<std::string, Guide> guide = {{"guide_now_next", guideNowNext},
                                                       {"guide_grid", guideGrid},
                                                       {"guide_programme_url", guideProgrammeUrl},
                                                       {"guide_correction", guideCorrection}};
    if (auto g = guide.find(name); g != guide.end()) {
        // A result that is not an array skips send, since size() of an object would count its keys
        // as rows.
        json out = g->second(ctx, *conn, vis, *body);
        // The address and the correction are single objects, not rows.
        return out.is_array() ? send(out) : sendJson(res, 200, out);
    }
    if (name == "catalog_categories") {
        // An argument left out and an explicit null both mean every content type.
        json type = body->value("_content_type", json(nullptr));
        if (!type.is_null() && !type.is_string())
            throw TypeMismatch("text", dumpJson(type));
        json rows = json::array();
        if (!vis.playlistId())
            return send(rows);
        // The second placeholder exists just when a type is given, and the bind below repeats that
        // test; the two must change together. Rows without a category_order come last, since IS
        // NULL sorts 0 before 1.
        std::string sql = "SELECT category, content_type, total FROM catalog_counts "
                          "WHERE playlist_id = ?" +
                          std::string(type.is_null() ? "" : " AND content_type = ?") +
                          " ORDER BY category_order IS NULL, category_order, category NULLS FIRST, "
                          "content_type";
        Statement st(*conn, sql);
        st.bind(1, *vis.playlistId());
        if (!type.is_null())
            st.bind(2, type.get<std::string>());
        while (st.step())
            rows.push_back({{"category", st.isNull(0) ? json(nullptr) : json(st.text(0))},
                            {"content_type", st.text(1)},
                            {"total", st.integer(2)}});
        return send(rows);
    }
    // Describes the argument as a column so that valueFromJson can convert it like a body value.
    static const Column limitParam{"_limit", ColType::Integer};
    Value limit = valueFromJson(limitParam, body->value("_limit", json(20)));
    // A null limit holds no integer and falls back to 20, as a missing one does. The clamp then
    // turns -5 into 0 and 5000 into 1000.
    long long n = std::holds_alternative<long long>(limit) ? std::get<long long>(limit) : 20;
    // Reached without a test of the name, as top_watched is the one left; a procedure added to
    // functions needs its own branch above.
    send(topWatched(ctx, caller, vis, *conn, std::clamp(n, 0LL, kMaxRows)));
}

} // namespace palomir::server::rest
