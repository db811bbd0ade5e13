#include "db.h"

#include "schema.h"
#include "text.h"

namespace palomir::server {

namespace {

using Clock = std::chrono::steady_clock;
thread_local std::optional<Clock::time_point> t_deadline;

// Called by SQLite every few thousand steps of a statement; non-zero interrupts it.
int pastDeadline(void*) {
    return t_deadline && Clock::now() >= *t_deadline ? 1 : 0;
}

void throwIf(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw SqlError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

template <bool FoldCase> void sqlLike(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The pattern is the same for every row of a query: decode it once.
    auto* pattern = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 1));
    if (!pattern) {
        std::string_view p(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                           sqlite3_value_bytes(argv[1]));
        pattern = new LikePattern(FoldCase ? foldCase(p) : decodeUtf8(p));
        sqlite3_set_auxdata(ctx, 1, pattern, [](void* d) { delete static_cast<LikePattern*>(d); });
        pattern = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 1));
        if (!pattern) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    std::string_view t(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                       sqlite3_value_bytes(argv[0]));
    sqlite3_result_int(ctx, pattern->matches(FoldCase ? foldCase(t) : decodeUtf8(t)));
}

} // namespace

StatementDeadline::StatementDeadline(std::chrono::milliseconds budget) {
    t_deadline = Clock::now() + budget;
}

StatementDeadline::~StatementDeadline() {
    t_deadline.reset();
}

Statement::Statement(sqlite3* db, const std::string& sql) : m_db(db) {
    throwIf(db,
            sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr));
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

void Statement::bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v))
        rc = sqlite3_bind_null(m_stmt, index);
    else if (auto i = std::get_if<long long>(&v))
        rc = sqlite3_bind_int64(m_stmt, index, *i);
    else if (auto d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(m_stmt, index, *d);
    else {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text(m_stmt, index, s.data(), static_cast<int>(s.size()),
                               SQLITE_TRANSIENT);
    }
    throwIf(m_db, rc);
}

void Statement::bindAll(const std::vector<Value>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        bind(static_cast<int>(i + 1), values[i]);
}

bool Statement::step() {
    int rc = sqlite3_step(m_stmt);
    throwIf(m_db, rc);
    return rc == SQLITE_ROW;
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::columnCount() const {
    return sqlite3_column_count(m_stmt);
}
bool Statement::isNull(int i) const {
    return sqlite3_column_type(m_stmt, i) == SQLITE_NULL;
}

Value Statement::value(int i) const {
    switch (sqlite3_column_type(m_stmt, i)) {
    case SQLITE_INTEGER:
        return integer(i);
    case SQLITE_FLOAT:
        return real(i);
    case SQLITE_NULL:
        return std::monostate{};
    default:
        return text(i);
    }
}

long long Statement::integer(int i) const {
    return sqlite3_column_int64(m_stmt, i);
}
double Statement::real(int i) const {
    return sqlite3_column_double(m_stmt, i);
}

std::string Statement::text(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
    return p ? std::string(p, sqlite3_column_bytes(m_stmt, i)) : std::string();
}

std::optional<std::string> Statement::optText(int i) const {
    if (isNull(i))
        return std::nullopt;
    return text(i);
}

Connection::Connection(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw SqlError(rc, "cannot open database " + path + ": " + msg);
    }
    sqlite3_busy_timeout(m_db, 10000);
    sqlite3_progress_handler(m_db, 4000, pastDeadline, nullptr);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    sqlite3_create_function(m_db, "ilike", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            sqlLike<true>, nullptr, nullptr);
    sqlite3_create_function(m_db, "pg_like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            sqlLike<false>, nullptr, nullptr);
}

Connection::~Connection() {
    sqlite3_close_v2(m_db);
}

void Connection::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(m_db);
        sqlite3_free(err);
        throw SqlError(sqlite3_extended_errcode(m_db), msg);
    }
}

Transaction::Transaction(Connection& c) : m_conn(c) {
    m_conn.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_conn.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    m_conn.exec("COMMIT");
    m_done = true;
}

Database::Database(std::string path) : m_path(std::move(path)) {}

Database::Lease::~Lease() {
    if (!m_conn)
        return;
    std::lock_guard lock(m_db.m_mutex);
    m_db.m_free.push_back(std::move(m_conn));
}

Database::Lease Database::acquire() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            auto c = std::move(m_free.back());
            m_free.pop_back();
            return Lease(*this, std::move(c));
        }
    }
    return Lease(*this, std::make_unique<Connection>(m_path));
}

void Database::migrate() {
    auto conn = acquire();
    Statement version(conn->handle(), "PRAGMA user_version");
    version.step();
    auto current = static_cast<size_t>(version.integer(0));
    version.reset();
    const auto& steps = migrations();
    if (current > steps.size())
        throw std::runtime_error("the database was written by a newer palomir-server");
    for (size_t i = current; i < steps.size(); ++i) {
        Transaction tx(*conn);
        conn->exec(steps[i]);
        conn->exec("PRAGMA user_version = " + std::to_string(i + 1));
        tx.commit();
    }
}

} // namespace palomir::server
