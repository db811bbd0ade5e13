// The PostgreSQL store, over libpq: the statements the server writes with SQLite's `?` and `?N`
// placeholders run here as `$N`, every parameter sent as text for the server to type.
#include "db.h"

#include "schema.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace palomir::server {

namespace {

constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700;
// Above a second the statement time is set in steps of this size, so that most statements reuse
// the setting the previous one left instead of paying a round trip for a new one.
constexpr long long kTimeoutStepMs = 250;
// A database that does not answer at all (frozen, or its network gone) is given up on this much
// after the statement's own deadline, which the database enforces when it can.
constexpr auto kAnswerGrace = std::chrono::milliseconds(250);
// Connecting without a deadline of the caller's (at start, in imports), and at least, with one:
// a deadline spent on other work (a password hash) must not refuse every new connection.
constexpr auto kConnectTime = std::chrono::seconds(10);
constexpr auto kConnectAtLeast = std::chrono::seconds(1);

using Clock = StatementDeadline::Clock;

// Waits until the socket is ready for `events` or the time is up (false).
bool waitFor(int socket, short events, std::optional<Clock::time_point> until) {
    for (;;) {
        int ms = -1;
        if (until) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
            if (left.count() <= 0)
                return false;
            ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
        }
        pollfd p{socket, events, 0};
        int n = ::poll(&p, 1, ms);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // let libpq find and tell the failure
    }
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

SqlFault faultOf(const char* state) {
    std::string s = state ? state : "";
    if (s == "23505")
        return SqlFault::Unique;
    if (s == "23503")
        return SqlFault::ForeignKey;
    if (s == "23502")
        return SqlFault::NotNull;
    if (s == "23514")
        return SqlFault::Check;
    if (s == "57014")
        return SqlFault::Timeout;
    // Also a database shutting down, starting, or out of connections: it is worth trying again.
    if (s == "40001" || s == "40P01" || s == "55P03" || s.starts_with("08") ||
        s.starts_with("57P") || s.starts_with("53") || s.empty())
        return SqlFault::Busy;
    if (s == "22021" || s == "22P05")
        return SqlFault::BadText;
    return SqlFault::Other;
}

std::string field(const PGresult* r, int code) {
    const char* v = PQresultErrorField(r, code);
    return v ? v : "";
}

// Constraint failures are told in the same words whichever store found them, so that the answer
// a client sees does not depend on the store.
std::string messageOf(const PGresult* r, SqlFault fault) {
    auto table = field(r, PG_DIAG_TABLE_NAME);
    switch (fault) {
    case SqlFault::Unique: {
        // "Key (a, b)=(…) already exists."
        auto detail = field(r, PG_DIAG_MESSAGE_DETAIL);
        std::string columns;
        if (detail.starts_with("Key (")) {
            auto end = detail.find(")=(");
            std::string list = detail.substr(5, end == std::string::npos ? 0 : end - 5);
            size_t start = 0;
            while (start <= list.size() && !list.empty()) {
                auto comma = list.find(", ", start);
                columns += (columns.empty() ? "" : ", ") + table + "." +
                           list.substr(start, comma == std::string::npos ? comma : comma - start);
                if (comma == std::string::npos)
                    break;
                start = comma + 2;
            }
        }
        return "UNIQUE constraint failed: " + columns;
    }
    case SqlFault::ForeignKey:
        return "FOREIGN KEY constraint failed";
    case SqlFault::NotNull:
        return "NOT NULL constraint failed: " + table + "." + field(r, PG_DIAG_COLUMN_NAME);
    case SqlFault::Check:
        return "CHECK constraint failed: " + field(r, PG_DIAG_CONSTRAINT_NAME);
    default: {
        auto primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
        return primary.empty() ? std::string(PQresultErrorMessage(r)) : primary;
    }
    }
}

// SQLite's placeholders as PostgreSQL's: `?N` is `$N`, a bare `?` the next number after the
// highest so far. Quoted texts, names and comments are copied as they are.
std::string numberedPlaceholders(const std::string& sql, std::vector<bool>& used) {
    std::string out;
    out.reserve(sql.size() + 16);
    int highest = 0;
    used.clear();
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            size_t end = sql.find(c, i + 1);
            while (end != std::string::npos && end + 1 < sql.size() && sql[end + 1] == c)
                end = sql.find(c, end + 2);
            end = end == std::string::npos ? sql.size() - 1 : end;
            out.append(sql, i, end - i + 1);
            i = end;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            size_t end = sql.find('\n', i);
            end = end == std::string::npos ? sql.size() - 1 : end;
            out.append(sql, i, end - i + 1);
            i = end;
        } else if (c == '?') {
            size_t j = i + 1;
            while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])))
                ++j;
            int n = 0;
            if (j > i + 1)
                std::from_chars(sql.data() + i + 1, sql.data() + j, n);
            else
                n = highest + 1;
            highest = std::max(highest, n);
            if (used.size() < static_cast<size_t>(n))
                used.resize(static_cast<size_t>(n));
            used[static_cast<size_t>(n - 1)] = true;
            out += "$" + std::to_string(n);
            i = j - 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A stable 64-bit number for a lock name: every process, of any build, must agree on it.
long long lockKey(const std::string& name) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return static_cast<long long>(h);
}

class PostgresDialect : public Dialect {
public:
    std::string jsonTextArray(const std::string& alias) const override {
        return "jsonb_array_elements_text(CAST(? AS jsonb)) WITH ORDINALITY AS " + alias +
               "(value, key)";
    }
    std::string like(const std::string& alias, const std::string& table, const std::string& column,
                     bool foldCase) const override {
        std::string col = alias + ".\"" + column + "\"";
        if (!foldCase)
            return col + " LIKE ?";
        // Searched at every keystroke: the folded title is stored with the row.
        if (table == "catalog" && column == "title")
            return alias + ".\"title_folded\" LIKE palomir_fold(?)";
        return "palomir_fold(" + col + ") LIKE palomir_fold(?)";
    }
    const char* forUpdate() const override { return " FOR UPDATE"; }
    const char* newUuid() const override { return "CAST(gen_random_uuid() AS text)"; }
    // A bulk insert leaves the new titles in the trigram index's pending list, which every
    // search reads through until a vacuum merges it: 8 ms searches took 15 ms after a load.
    const char* afterCatalogLoad() const override {
        return "SELECT gin_clean_pending_list('catalog_title_search'); ANALYZE catalog";
    }
    bool shared() const override { return true; }
};

class PgConnection;

class PgStatement : public StatementImpl {
public:
    PgStatement(PgConnection& conn, const std::string& sql) : m_conn(conn) {
        m_sql = numberedPlaceholders(sql, m_used);
        m_params.resize(m_used.size());
    }

    void bind(int index, const Value& v) override {
        if (index < 1)
            throw SqlError(SqlFault::Other, "parameter index out of range");
        if (static_cast<size_t>(index) > m_params.size())
            m_params.resize(static_cast<size_t>(index));
        auto& slot = m_params[static_cast<size_t>(index - 1)];
        if (std::holds_alternative<std::monostate>(v)) {
            slot.reset();
        } else if (auto i = std::get_if<long long>(&v)) {
            slot = std::to_string(*i);
        } else if (auto d = std::get_if<double>(&v)) {
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
            slot = std::string(buf, end);
        } else {
            slot = std::get<std::string>(v);
        }
    }

    bool step() override;

    void reset() override {
        m_result.reset();
        m_row = -1;
        for (auto& p : m_params)
            p.reset();
    }

    int columnCount() const override { return m_result ? PQnfields(m_result.get()) : 0; }
    bool isNull(int i) const override { return PQgetisnull(m_result.get(), m_row, i) != 0; }

    Value value(int i) const override {
        if (isNull(i))
            return std::monostate{};
        switch (PQftype(m_result.get(), i)) {
        case kBool:
        case kInt2:
        case kInt4:
        case kInt8:
            return integer(i);
        case kFloat4:
        case kFloat8:
        case kNumeric:
            return real(i);
        default:
            return text(i);
        }
    }

    long long integer(int i) const override {
        const char* v = PQgetvalue(m_result.get(), m_row, i);
        if (PQftype(m_result.get(), i) == kBool)
            return v[0] == 't' ? 1 : 0;
        switch (PQftype(m_result.get(), i)) {
        case kFloat4:
        case kFloat8:
        case kNumeric:
            return static_cast<long long>(real(i));
        default:
            return std::strtoll(v, nullptr, 10);
        }
    }

    double real(int i) const override {
        const char* v = PQgetvalue(m_result.get(), m_row, i);
        if (PQftype(m_result.get(), i) == kBool)
            return v[0] == 't' ? 1 : 0;
        return std::strtod(v, nullptr);
    }

    std::string text(int i) const override {
        if (isNull(i))
            return {};
        return std::string(PQgetvalue(m_result.get(), m_row, i),
                           static_cast<size_t>(PQgetlength(m_result.get(), m_row, i)));
    }

private:
    PgConnection& m_conn;
    std::string m_sql;
    std::vector<std::optional<std::string>> m_params;
    std::vector<bool> m_used; // by number: whether the text names the parameter
    Result m_result;
    int m_row = -1;
};

class PgConnection : public Connection {
public:
    PgConnection(const std::string& conninfo, bool pooled)
        : m_conn(start(conninfo)), m_pooled(pooled) {
        // Bounded like a statement: a database that accepts and then says nothing must not hold
        // a request.
        auto until = StatementDeadline::current()
                         ? std::max(*StatementDeadline::current(), Clock::now() + kConnectAtLeast)
                         : Clock::now() + kConnectTime;
        auto state = PGRES_POLLING_WRITING;
        while (m_conn && PQstatus(m_conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
               state != PGRES_POLLING_FAILED) {
            if (!waitFor(PQsocket(m_conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                         until))
                failToConnect("the database did not answer in time");
            state = PQconnectPoll(m_conn);
        }
        if (!m_conn || state != PGRES_POLLING_OK)
            failToConnect(m_conn ? PQerrorMessage(m_conn) : "out of memory");
        // The server's notices ("already exists, skipping") are no business of the log.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
    }
    ~PgConnection() override { PQfinish(m_conn); }

    std::unique_ptr<StatementImpl> prepare(const std::string& sql) override {
        return std::make_unique<PgStatement>(*this, sql);
    }

    void exec(const std::string& sql) override {
        bool wrapped = beginBounded();
        try {
            check(query(sql));
        } catch (...) {
            endBounded(wrapped, false);
            throw;
        }
        endBounded(wrapped, true);
    }

    void begin() override {
        if (!m_pooled)
            return exec("BEGIN");
        // The setting of the transaction goes with it, in one round trip.
        long long wanted = wantedTimeout();
        check(query("BEGIN; SET LOCAL statement_timeout = " + std::to_string(wanted)));
        m_timeoutMs = wanted;
    }

    void commit() override {
        check(query("COMMIT"), true);
        if (m_pooled)
            m_timeoutMs = -1;
    }

    void rollback() override {
        // SET is undone with the transaction: what the connection has now is not known.
        m_timeoutMs = -1;
        if (!m_lost)
            query("ROLLBACK");
    }

    bool tryLock(const std::string& name) override {
        Statement st(*this, "SELECT pg_try_advisory_lock(?)");
        st.bind(1, lockKey(name));
        return st.step() && st.integer(0) != 0;
    }

    void unlock(const std::string& name) override {
        Statement st(*this, "SELECT pg_advisory_unlock(?)");
        st.bind(1, lockKey(name));
        st.step();
    }

    void lockInTransaction(const std::string& name) override {
        Statement st(*this, "SELECT pg_advisory_xact_lock(?)");
        st.bind(1, lockKey(name));
        st.step();
    }

    void migrate() override;

    bool usable() const override {
        return !m_lost && PQstatus(m_conn) == CONNECTION_OK &&
               PQtransactionStatus(m_conn) == PQTRANS_IDLE;
    }

    const Dialect& dialect() const override {
        static const PostgresDialect d;
        return d;
    }

    // Runs one statement. On a direct connection a text this connection has run before is
    // prepared once and reused: parsing and planning cost the database more than running most
    // REST reads does. A pooler may hand each transaction another connection, where a prepared
    // statement would be missing or, worse, another's.
    Result run(const std::string& sql, const std::vector<std::optional<std::string>>& params,
               const std::vector<bool>& used) {
        Sent sent(params, used);
        if (m_pooled && !m_lost && PQtransactionStatus(m_conn) == PQTRANS_IDLE)
            if (long long wanted = wantedTimeout())
                return runAlone(sql, sent, wanted);
        bool wrapped = beginBounded();
        Result r;
        try {
            r = runBounded(sql, sent);
        } catch (...) {
            endBounded(wrapped, false);
            throw;
        }
        endBounded(wrapped, true);
        return r;
    }

    // One COPY in text format: a round trip for the whole batch instead of one per row.
    void copyRows(const std::string& table, const std::vector<std::string>& columns,
                  const std::vector<std::vector<Value>>& rows) override {
        std::string names;
        for (const auto& c : columns)
            names += (names.empty() ? "" : ", ") + c;
        bool wrapped = beginBounded();
        try {
            Result started = answerCopy(
                PQsendQuery(m_conn, ("COPY " + table + " (" + names + ") FROM STDIN").c_str()));
            std::string chunk;
            for (const auto& row : rows) {
                for (size_t i = 0; i < row.size(); ++i) {
                    if (i)
                        chunk += '\t';
                    appendCopyField(chunk, row[i]);
                }
                chunk += '\n';
                if (chunk.size() >= kCopyChunk)
                    putCopyData(chunk);
            }
            putCopyData(chunk);
            if (PQputCopyEnd(m_conn, nullptr) != 1)
                throw SqlError(SqlFault::Busy, PQerrorMessage(m_conn));
            check(answer(1));
        } catch (...) {
            // A COPY left open would take the ROLLBACK that follows for more of its data.
            if (!m_lost && PQtransactionStatus(m_conn) == PQTRANS_ACTIVE &&
                PQputCopyEnd(m_conn, "the rows were not all sent") == 1)
                try {
                    answer(1);
                } catch (const SqlError&) {
                }
            endBounded(wrapped, false);
            throw;
        }
        endBounded(wrapped, true);
    }

private:
    static constexpr size_t kCopyChunk = 256 << 10;

    // The start of a COPY: its ready answer, or the failure that took its place.
    Result answerCopy(int sent) {
        if (!sent)
            throw SqlError(SqlFault::Busy, PQerrorMessage(m_conn));
        Result r = next(deadlineWithGrace());
        if (r && PQresultStatus(r.get()) == PGRES_COPY_IN)
            return r;
        while (next(deadlineWithGrace())) {
        }
        check(std::move(r));
        throw SqlError(SqlFault::Other, "the database did not take the COPY");
    }

    void putCopyData(std::string& chunk) {
        if (chunk.empty())
            return;
        if (PQputCopyData(m_conn, chunk.data(), static_cast<int>(chunk.size())) != 1)
            throw SqlError(SqlFault::Busy, PQerrorMessage(m_conn));
        chunk.clear();
    }

    // A value in COPY's text format. A text ends at its first NUL, as a parameter's does.
    static void appendCopyField(std::string& out, const Value& v) {
        if (std::holds_alternative<std::monostate>(v)) {
            out += "\\N";
        } else if (auto i = std::get_if<long long>(&v)) {
            out += std::to_string(*i);
        } else if (auto d = std::get_if<double>(&v)) {
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
            out.append(buf, end);
        } else {
            for (char c : std::get<std::string>(v)) {
                switch (c) {
                case '\0':
                    return;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += c;
                }
            }
        }
    }

    // The encoding goes in the greeting: a setting made afterwards is session state, which a
    // pooler in transaction mode would not keep.
    static PGconn* start(const std::string& conninfo) {
        const char* keys[] = {"dbname", "client_encoding", nullptr};
        const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
        return PQconnectStartParams(keys, values, 1);
    }

    [[noreturn]] void failToConnect(std::string msg) {
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
            msg.pop_back();
        PQfinish(m_conn);
        m_conn = nullptr;
        throw SqlError(SqlFault::Busy, "cannot connect to the database: " + msg);
    }

    // A statement's parameters as libpq takes them.
    struct Sent {
        Sent(const std::vector<std::optional<std::string>>& params, const std::vector<bool>& used)
            : values(params.size()), types(params.size(), 0), n(static_cast<int>(params.size())) {
            for (size_t i = 0; i < params.size(); ++i) {
                values[i] = params[i] ? params[i]->c_str() : nullptr;
                // The server types each parameter from where the text uses it; one bound but
                // not used has no such place and goes as text.
                if (i >= used.size() || !used[i])
                    types[i] = kText;
            }
        }
        std::vector<const char*> values;
        std::vector<Oid> types;
        int n;
    };

    // Through a pooler: one statement in a transaction of its own that carries its time setting,
    // the four sent at once. One after the other they took three round trips more than the
    // statement alone.
    Result runAlone(const std::string& sql, const Sent& p, long long timeoutMs) {
        const std::string set = "SET LOCAL statement_timeout = " + std::to_string(timeoutMs);
        auto plain = [this](const char* text) {
            return PQsendQueryParams(m_conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0);
        };
        bool sent = PQenterPipelineMode(m_conn) && plain("BEGIN") && plain(set.c_str()) &&
                    PQsendQueryParams(m_conn, sql.c_str(), p.n, p.types.data(), p.values.data(),
                                      nullptr, nullptr, 0) &&
                    plain("COMMIT") && PQpipelineSync(m_conn);
        m_timeoutMs = -1;
        Result failed, answered;
        if (sent) {
            // A null ends each statement's results; the sync ends them all.
            int statement = 0;
            for (;;) {
                Result r = next(deadlineWithGrace());
                if (!r) {
                    if (++statement > 4)
                        break;
                    continue;
                }
                auto status = PQresultStatus(r.get());
                if (status == PGRES_PIPELINE_SYNC)
                    break;
                if (status == PGRES_FATAL_ERROR && !failed)
                    failed = std::move(r);
                else if (statement == 2 && status != PGRES_PIPELINE_ABORTED)
                    answered = std::move(r);
            }
        }
        PQexitPipelineMode(m_conn);
        // A failed statement leaves its transaction open and aborted.
        if (!m_lost && PQstatus(m_conn) == CONNECTION_OK &&
            PQtransactionStatus(m_conn) != PQTRANS_IDLE)
            query("ROLLBACK");
        if (failed)
            return check(std::move(failed));
        if (!answered)
            throw SqlError(SqlFault::Busy, PQerrorMessage(m_conn));
        return answered;
    }

    Result runBounded(const std::string& sql, const Sent& p) {
        if (const std::string* name = prepared(sql, p.types)) {
            Result r = answer(PQsendQueryPrepared(m_conn, name->c_str(), p.n, p.values.data(),
                                                  nullptr, nullptr, 0));
            // What the statement answers was changed under it (a migration by another
            // instance): it is forgotten, and run again unprepared unless that failure ended a
            // transaction.
            const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
            if (!state || std::strcmp(state, "0A000") != 0)
                return check(std::move(r));
            m_prepared.erase(sql);
            if (PQtransactionStatus(m_conn) != PQTRANS_IDLE)
                return check(std::move(r));
        }
        return check(answer(PQsendQueryParams(m_conn, sql.c_str(), p.n, p.types.data(),
                                              p.values.data(), nullptr, nullptr, 0)));
    }

    // The name `sql` is prepared under on this connection, prepared now if the connection has
    // run the text before; null for a text run unprepared. Both memories are bounded: texts
    // built from values (a REST filter's shape) must not grow them without end.
    const std::string* prepared(const std::string& sql, const std::vector<Oid>& types) {
        if (m_pooled)
            return nullptr;
        if (auto it = m_prepared.find(sql); it != m_prepared.end())
            return &it->second;
        // A pattern match is planned for its pattern: the plan of a prepared one, made without
        // it, takes the trigram index even for patterns it cannot narrow.
        if (sql.find(" LIKE ") != std::string::npos)
            return nullptr;
        if (m_seen.size() >= kMaxSeen)
            m_seen.clear();
        if (m_seen.insert(std::hash<std::string>{}(sql)).second ||
            PQtransactionStatus(m_conn) == PQTRANS_INERROR)
            return nullptr;
        if (m_prepared.size() >= kMaxPrepared) {
            check(query("DEALLOCATE ALL"));
            m_prepared.clear();
        }
        std::string name = "p" + std::to_string(++m_lastPrepared);
        check(answer(PQsendPrepare(m_conn, name.c_str(), sql.c_str(),
                                   static_cast<int>(types.size()), types.data())));
        return &m_prepared.emplace(sql, std::move(name)).first->second;
    }

    // One or more statements without parameters, unbounded by the statement deadline's setting.
    Result query(const std::string& sql) { return answer(PQsendQuery(m_conn, sql.c_str())); }

    // Collects what was sent's answer: its first failure, else its last result. Waits no longer
    // than the thread's deadline and a little more; a database silent past that is given up
    // with its connection, which holds a half-read answer.
    Result answer(int sent) {
        if (m_lost)
            throw SqlError(SqlFault::Busy, "the connection to the database was given up");
        if (!sent)
            return nullptr;
        auto until = deadlineWithGrace();
        Result failed, last;
        for (;;) {
            Result r = next(until);
            if (!r)
                break;
            if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR && !failed)
                failed = std::move(r);
            else
                last = std::move(r);
        }
        return failed ? std::move(failed) : std::move(last);
    }

    // A statement sent past the deadline still has its millisecond (see wantedTimeout()).
    static std::optional<Clock::time_point> deadlineWithGrace() {
        if (auto deadline = StatementDeadline::current())
            return std::max(*deadline, Clock::now()) + kAnswerGrace;
        return std::nullopt;
    }

    // The next result of what was sent; null at the end of a statement's results, or when the
    // connection failed.
    Result next(std::optional<Clock::time_point> until) {
        while (PQisBusy(m_conn)) {
            if (!waitFor(PQsocket(m_conn), POLLIN, until)) {
                m_lost = true;
                throw SqlError(SqlFault::Busy, "the database did not answer in time");
            }
            if (!PQconsumeInput(m_conn))
                return nullptr;
        }
        return Result(PQgetResult(m_conn));
    }

    Result check(Result r, bool commit = false) {
        if (!r)
            throw SqlError(SqlFault::Busy, PQerrorMessage(m_conn));
        auto status = PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            auto fault = faultOf(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
            if (fault == SqlFault::Timeout)
                m_timeoutMs = -1; // the transaction, and with it the setting, is gone
            throw SqlError(fault, messageOf(r.get(), fault));
        }
        // A transaction that failed on the way ends with COMMIT answering ROLLBACK.
        if (commit && std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0)
            throw SqlError(SqlFault::Other, "the transaction was rolled back");
        return r;
    }

    // The statement time the thread's deadline leaves; 0 for none.
    static long long wantedTimeout() {
        auto deadline = StatementDeadline::current();
        if (!deadline)
            return 0;
        auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count();
        // As on SQLite, a statement past the deadline is stopped only if it takes time.
        long long ms = std::max<long long>(1, (left + 999) / 1000);
        return ms < 1000 ? ms : (ms + kTimeoutStepMs - 1) / kTimeoutStepMs * kTimeoutStepMs;
    }

    // Bounds the next statement by what is left of the thread's deadline. Through a pooler the
    // setting may only live as long as a transaction, so a statement outside one is given one
    // of its own (true: endBounded() ends it).
    bool beginBounded() {
        if (m_lost)
            throw SqlError(SqlFault::Busy, "the connection to the database was given up");
        long long wanted = wantedTimeout();
        bool idle = PQtransactionStatus(m_conn) == PQTRANS_IDLE;
        if (m_pooled && idle) {
            if (wanted == 0)
                return false;
            check(query("BEGIN; SET LOCAL statement_timeout = " + std::to_string(wanted)));
            m_timeoutMs = wanted;
            return true;
        }
        if (wanted != m_timeoutMs) {
            Result r = query(std::string(m_pooled ? "SET LOCAL" : "SET") +
                             " statement_timeout = " + std::to_string(wanted));
            m_timeoutMs = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK ? wanted : -1;
        }
        return false;
    }

    void endBounded(bool wrapped, bool succeeded) {
        if (!wrapped)
            return;
        m_timeoutMs = -1;
        if (succeeded)
            check(query("COMMIT"), true);
        else if (!m_lost)
            query("ROLLBACK");
    }

    PGconn* m_conn;
    bool m_pooled;
    bool m_lost = false; // abandoned mid-answer: never used again
    long long m_timeoutMs = -1;
    static constexpr size_t kMaxPrepared = 200;
    static constexpr size_t kMaxSeen = 2000;
    std::unordered_map<std::string, std::string> m_prepared; // text → name
    std::unordered_set<size_t> m_seen;                       // hashes of texts run unprepared
    long long m_lastPrepared = 0;
};

bool PgStatement::step() {
    if (!m_result) {
        m_result = m_conn.run(m_sql, m_params, m_used);
        m_row = -1;
    }
    return ++m_row < PQntuples(m_result.get());
}

void PgConnection::migrate() {
    {
        Statement enc(*this, "SHOW server_encoding");
        if (!enc.step() || enc.text(0) != "UTF8")
            throw std::runtime_error("the PostgreSQL database must use the UTF8 encoding");
    }
    // Instances starting together take turns: the first applies what is missing, the others
    // find it done.
    const std::string lock = "palomir-server schema";
    Statement take(*this, "SELECT pg_advisory_lock(?)");
    take.bind(1, lockKey(lock));
    take.step();
    try {
        exec("CREATE TABLE IF NOT EXISTS palomir_schema (version integer NOT NULL)");
        long long current = 0;
        {
            Statement v(*this, "SELECT max(version) FROM palomir_schema");
            if (v.step() && !v.isNull(0))
                current = v.integer(0);
        }
        const auto& steps = postgresMigrations();
        if (current > static_cast<long long>(steps.size()))
            throw std::runtime_error("the database was written by a newer palomir-server");
        for (size_t i = static_cast<size_t>(current); i < steps.size(); ++i) {
            Transaction tx(*this);
            exec(steps[i]);
            Statement done(*this, "INSERT INTO palomir_schema (version) VALUES (?)");
            done.bind(1, static_cast<long long>(i + 1));
            done.step();
            tx.commit();
        }
        // A database folding otherwise than this build would answer searches differently.
        Statement fold(*this, "SELECT prosrc FROM pg_proc WHERE proname = 'palomir_fold'");
        if (!fold.step() || fold.text(0) != postgresFoldBody())
            throw std::runtime_error("the database folds text otherwise than this palomir-server");
    } catch (...) {
        unlock(lock);
        throw;
    }
    unlock(lock);
}

} // namespace

std::unique_ptr<Connection> openPostgres(const std::string& conninfo, bool pooled) {
    return std::make_unique<PgConnection>(conninfo, pooled);
}

} // namespace palomir::server
