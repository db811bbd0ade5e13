/*
 * Serves the REST routes for tables and remote procedures, with PostgREST's error codes. A request
 * passes through guarded, which checks the API key, starts the statement deadline and reads the
 * session, then reaches its handler with the caller and the table. The handlers read the request,
 * take a connection and let Visibility limit the rows; what they throw, guarded turns into an
 * error answer. Writes run in one transaction that is committed after the last check and before
 * the answer is sent.
 */
#include "api.h"
#include "crypto.h"
#include "rest_access.h"
#include "rest_query.h"
#include "rest_rpc.h"
#include "rest_sql.h"

namespace palomir::server {

namespace {

using namespace rest;

[[noreturn]] void failSingle(size_t count) {
    fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
         "The result contains " + std::to_string(count) + " rows");
}

// With `single` the one row goes out as a bare object instead of an array of one; zero rows or
// several are an error. failSingle does not return, so rows[0] exists.
void sendRows(httplib::Response& res, int status, const json& rows, bool single) {
    if (single) {
        if (rows.size() != 1)
            failSingle(rows.size());
        return sendJson(res, status, rows[0]);
    }
    sendJson(res, status, rows);
}

void handleGet(Context& ctx, const Caller& caller, const Table& t, const httplib::Request& req,
               httplib::Response& res) {
    auto conn = ctx.db.acquire();
    Visibility vis(*conn, caller);
    // Asked before the request is read, so an anonymous caller of a closed table gets the 401 and
    // no error about its query.
    vis.require(t);
    RestRequest r = readRequest(t, req, Verb::Read);
    std::optional<long long> total;
    if (r.prefer.count)
        total = countRows(*conn, vis, r);
    long long offset = r.offset.value_or(0);
    // An offset equal to the total is allowed and gives an empty page: of 20 rows, offset 20
    // passes and 21 is answered with 416.
    if (total && offset > *total)
        fail(416, "PGRST103", "Requested range not satisfiable",
             "An offset of " + std::to_string(offset) + " was requested, but there are only " +
                 std::to_string(*total) + " rows.");
    json rows = selectRows(ctx, caller, vis, *conn, r);
    res.set_header("Content-Range", contentRange(offset, rows.size(), total));
    // Without a count nobody knows whether rows are left, so the answer is 200. With a total of 50
    // and 20 rows sent it is 206; a single object is 200 either way.
    bool partial = total && static_cast<long long>(rows.size()) < *total;
    sendRows(res, partial && !r.single ? 206 : 200, rows, r.single);
}

void handlePost(Context& ctx, const Caller& caller, const Table& t, const httplib::Request& req,
                httplib::Response& res) {
    requireWritable(t, caller);
    RestRequest r = readRequest(t, req, Verb::Insert);
    bool merge = r.prefer.resolution == "merge-duplicates";
    auto body = parseBody(req, res, false);
    if (!body)
        return;
    if (!body->is_object() && !body->is_array())
        fail(400, "PGRST102", "Empty or invalid json");
    // One object is handled as an array of one, so the loop below serves both forms.
    json objects = body->is_array() ? std::move(*body) : json::array({std::move(*body)});
    if (objects.size() > ctx.config.limits.maxWriteRows)
        failLimit("too many rows in one request", ctx.config.limits.maxWriteRows);
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    // One account's inserts into a table take turns, so that upserts at once find each other's
    // rows and the bound on its rows holds.
    conn->lockInTransaction("insert:" + t.name + ":" + caller.userId);
    Visibility vis(*conn, caller);
    std::vector<std::string> ids;
    for (const auto& obj : objects) {
        // The conflict columns go along as the keys the body may name although the server fills
        // them.
        auto values =
            bodyValues(t, onlyColumns(obj, r.columns), caller, vis, *conn, r.conflictTarget);
        // `hit` holds the row's id and then its owner. The lookup uses the transaction's
        // connection, so a second object with the same key finds the row that the first one has
        // just inserted.
        if (auto hit = r.prefer.resolution ? conflicting(*conn, t, r.conflictTarget, values)
                                           : std::nullopt) {
            // Another account's row is never taken over, nor skipped in silence.
            if (hit->second != caller.userId)
                failPolicy(t);
            // A duplicate that is not merged is skipped, and its id is not kept: it shows up
            // neither in the count nor in the returned rows.
            if (!merge)
                continue;
            updateRow(*conn, t, values, hit->first);
            ids.push_back(hit->first);
            continue;
        }
        auto has = [&](const char* k) {
            return std::any_of(values.begin(), values.end(), [&](auto& p) { return p.first == k; });
        };
        // A user_id from the body needs no further check: bodyValues refuses one that is not the
        // caller's.
        if (!has("user_id"))
            values.emplace_back("user_id", caller.userId);
        if (!has("id"))
            values.emplace_back("id", crypto::uuidV4());
        // Read back from the values, so that an id given by the client and one made here are both
        // recorded.
        for (auto& [k, v] : values)
            if (k == "id")
                ids.push_back(std::get<std::string>(v));
        if (t.column("created_at"))
            values.emplace_back("created_at", isoNow());
        insertRow(*conn, t, values);
    }
    // Counted after the writes, so that merged rows do not count as new ones.
    if (t.rowsPerAccount) {
        // rowsPerAccount points to a member of Limits, so each table can name the bound that
        // applies to it. Exactly the limit is allowed: with 100, the 101st row fails the whole
        // request before the commit.
        size_t limit = ctx.config.limits.*t.rowsPerAccount;
        if (static_cast<size_t>(rowsOfAccount(*conn, t, caller.userId)) > limit)
            failLimit("this account has too many rows in " + t.name, limit);
    }
    if (r.prefer.count)
        res.set_header("Content-Range", contentRange(0, ids.size(), ids.size()));
    if (!r.prefer.representation) {
        tx.commit();
        res.status = 201;
        return;
    }
    json rows = selectIds(ctx, caller, vis, *conn, r, ids);
    // sendRows makes the same check, but only after the commit; here a failure still comes before
    // the writes are kept.
    if (r.single && rows.size() != 1)
        failSingle(rows.size());
    tx.commit();
    sendRows(res, 201, rows, r.single);
}

void handleWrite(Context& ctx, const Caller& caller, const Table& t, const httplib::Request& req,
                 httplib::Response& res, bool isDelete) {
    // Only an update may touch a table that clients do not write, and there bodyValues lets
    // through just the columns its owner may change.
    requireWritable(t, caller, !isDelete);
    RestRequest r = readRequest(t, req, isDelete ? Verb::Delete : Verb::Update);
    std::optional<json> body;
    if (!isDelete) {
        body = parseBody(req, res, false);
        if (!body)
            return;
        if (!body->is_object())
            fail(400, "PGRST102", "Empty or invalid json");
    }
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    Visibility vis(*conn, caller);
    auto values =
        isDelete ? RowValues{} : bodyValues(t, onlyColumns(*body, r.columns), caller, vis, *conn);
    // The ids are fixed before the write. An update may change a column the filter tests, and the
    // rows would then no longer match when they are read back.
    auto ids = matchingIds(*conn, vis, r);
    bool representation = r.prefer.representation;
    if (r.prefer.count)
        res.set_header("Content-Range", contentRange(0, ids.size(), ids.size()));
    if (r.single && representation && ids.size() != 1)
        failSingle(ids.size());
    // Deleted rows have to be read before they go, updated ones after the change, so that the
    // answer shows the new values.
    json rows;
    if (isDelete && representation)
        rows = selectIds(ctx, caller, vis, *conn, r, ids);
    if (isDelete)
        deleteRows(*conn, t, ids);
    else
        updateRows(*conn, t, values, ids);
    if (!isDelete && representation)
        rows = selectIds(ctx, caller, vis, *conn, r, ids);
    tx.commit();
    if (!representation) {
        res.status = 204;
        return;
    }
    sendRows(res, 200, rows, r.single);
}

// The codes are PostgreSQL's SQLSTATE values, except PGRST003. Constraint failures carry the
// database's text as details; the other cases, and the default, answer with a fixed message only.
void sendSqlError(httplib::Response& res, const SqlError& e) {
    switch (e.fault) {
    case SqlFault::Unique:
        return sendPgError(res, 409, "23505", "duplicate key value violates unique constraint",
                           e.what());
    case SqlFault::ForeignKey:
        return sendPgError(res, 409, "23503", "insert or update violates foreign key constraint",
                           e.what());
    case SqlFault::NotNull:
        return sendPgError(res, 400, "23502", "null value violates not-null constraint", e.what());
    case SqlFault::Check:
        return sendPgError(res, 400, "23514", "new row violates check constraint", e.what());
    case SqlFault::Busy:
        return sendPgError(res, 503, "PGRST003", "The database is busy, try again");
    case SqlFault::Timeout:
        return sendPgError(res, 503, "57014", "canceling statement due to statement timeout");
    case SqlFault::BadText:
        return sendPgError(res, 400, "22021", "invalid byte sequence for encoding \"UTF8\"");
    default:
        return sendPgError(res, 500, "XX000", "internal error");
    }
}

// Runs one REST request with the common checks and turns failures into error answers.
template <typename Fn>
void guarded(Context& ctx, const httplib::Request& original, httplib::Response& res, Fn fn) {
    if (!checkApiKey(ctx, original, res))
        return;
    // Copied because the parameters are replaced by those parsed from the raw target. The copied
    // path matches still point into `original`, which outlives the handler's run.
    httplib::Request req = original;
    req.params = queryParams(original.target);
    try {
        // Inside: a database failure of the session check is answered like any other.
        StatementDeadline deadline(ctx.config.limits.statementBudget());
        Caller caller;
        auto state = readBearer(ctx, req, caller);
        // Other states go on to the handler, which decides whether a caller who is not signed in
        // may pass.
        if (state == TokenState::Expired || state == TokenState::Invalid) {
            res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            return sendPgError(res, 401, "PGRST303",
                               state == TokenState::Expired ? "JWT expired" : "JWT invalid");
        }
        fn(caller, req);
    } catch (const RestError& e) {
        sendPgError(res, e.status, e.code, e.message, e.details, e.hint);
    } catch (const TypeMismatch& e) {
        sendPgError(res, 400, "22P02", e.what());
    } catch (const OutOfRange& e) {
        sendPgError(res, 400, "22003", e.what());
    } catch (const TooLong& e) {
        sendPgError(res, 400, "22001", e.what());
    } catch (const SqlError& e) {
        sendSqlError(res, e);
    }
}

} // namespace

// The handlers keep `ctx` by reference, so it must outlive the server. The two patterns do not
// overlap: a table name holds no slash, so "/rest/v1/rpc/x" matches only the first.
void registerRest(httplib::Server& server, Context& ctx) {
    server.Post(R"(/rest/v1/rpc/([^/]+))",
                [&ctx](const httplib::Request& req, httplib::Response& res) {
                    guarded(ctx, req, res, [&](const Caller& c, const httplib::Request& r) {
                        handleRpc(ctx, c, r.matches[1], r, res);
                    });
                });
    // Wraps a handler so that it runs under guarded with its table already looked up; an unknown
    // name gives 404. The handler is captured by copy, since this call ends long before a request
    // arrives.
    auto table = [&ctx](auto handler) {
        return [&ctx, handler](const httplib::Request& req, httplib::Response& res) {
            guarded(ctx, req, res, [&](const Caller& c, const httplib::Request& r) {
                const Table* t = findTable(r.matches[1]);
                if (!t)
                    fail(404, "PGRST205",
                         "Could not find the table 'public." + std::string(r.matches[1]) +
                             "' in the schema cache");
                handler(ctx, c, *t, r, res);
            });
        };
    };
    const char* path = R"(/rest/v1/([^/]+))";
    server.Get(path, table(handleGet));
    server.Post(path, table(handlePost));
    // handleWrite takes one argument more than the wrapper passes; the lambdas fix it, false for
    // an update and true for a delete.
    server.Patch(
        path, table([](Context& ctx, const Caller& c, const Table& t, const httplib::Request& req,
                       httplib::Response& res) { handleWrite(ctx, c, t, req, res, false); }));
    server.Delete(
        path, table([](Context& ctx, const Caller& c, const Table& t, const httplib::Request& req,
                       httplib::Response& res) { handleWrite(ctx, c, t, req, res, true); }));
}

} // namespace palomir::server
