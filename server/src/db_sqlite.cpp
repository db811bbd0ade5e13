// The SQLite store: one file, one process.
#include "db.h"

#include "schema.h"
#include "text.h"

#include <sqlite3.h>

namespace palomir::server {

namespace {

// Expects SQLite's extended result code. Only the full code tells the constraint kinds apart, so
// those are matched first; for the rest, the low byte gives the primary code.
// SQLITE_BUSY_SNAPSHOT, 517, is in none of the first cases, and 517 & 0xFF is 5, SQLITE_BUSY, so
// it comes out as Busy.
SqlFault faultOf(int code) {
    switch (code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
        return SqlFault::Unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
        return SqlFault::ForeignKey;
    case SQLITE_CONSTRAINT_NOTNULL:
        return SqlFault::NotNull;
    case SQLITE_CONSTRAINT_CHECK:
        return SqlFault::Check;
    // What a statement reports when pastDeadline has stopped it.
    case SQLITE_INTERRUPT:
        return SqlFault::Timeout;
    default:
        break;
    }
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return SqlFault::Busy;
    default:
        return SqlFault::Other;
    }
}

// Called by SQLite every few thousand steps of a statement; non-zero interrupts it.
int pastDeadline(void*) {
    // With no current deadline the answer is 0 and the statement runs on.
    auto deadline = StatementDeadline::current();
    return deadline && StatementDeadline::Clock::now() >= *deadline ? 1 : 0;
}

// Has to follow the failing call directly: the code and message are those of the connection's
// latest call. SQLITE_ROW and SQLITE_DONE are how a step succeeds, so they pass.
void throwIf(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw SqlError(faultOf(sqlite3_extended_errcode(db)), sqlite3_errmsg(db));
}

// argv[0] is the text and argv[1] the pattern, the order in which SqliteDialect::like() writes
// them. A NULL on either side gives NULL, as SQL's own LIKE does. With FoldCase both sides are
// folded, so neither may skip it.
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
        // From here the pattern belongs to SQLite, which may delete it at once, even inside this
        // call. That is why the pointer is fetched again rather than used, and why null then means
        // there was no memory to keep it.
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

class SqliteDialect : public Dialect {
public:
    // One bound JSON text becomes a row per element, so a list of any length takes a single
    // parameter.
    std::string jsonTextArray(const std::string& alias) const override {
        return "json_each(?) AS " + alias;
    }
    // Alias "c" and column "name" give ilike(c."name", ?) when folding case; the one parameter
    // left to bind is the pattern.
    std::string like(const std::string& alias, const std::string&, const std::string& column,
                     bool foldCase) const override {
        return (foldCase ? "ilike(" : "pg_like(") + alias + ".\"" + column + "\", ?)";
    }
    // There are no row locks in SQLite; BEGIN IMMEDIATE already holds the only write lock.
    const char* forUpdate() const override { return ""; }
    // A version 4 UUID in 8-4-4-4-12 digits. hex() of 2 bytes gives 4 digits and substr(…, 2)
    // drops one, leaving room for the fixed 4 and for the variant digit, picked from 89ab by an
    // index of 1 to 4. lower() is needed because hex() writes capitals.
    const char* newUuid() const override {
        return "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
               "substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + abs(random()) % 4, 1) "
               "|| substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))";
    }
    // The limit bounds the rows ANALYZE looks at in each index, so refreshing the planner's
    // statistics stays cheap on a big catalog. These are two statements: they need exec(), as
    // prepare() compiles only the first.
    const char* afterCatalogLoad() const override {
        return "PRAGMA analysis_limit = 2000; ANALYZE catalog;";
    }
    bool shared() const override { return false; }
};

// Owns its sqlite3_stmt but not the connection. The order is bind, step, read the columns, then
// reset before binding again: SQLite refuses to bind to a statement that is still running.
class SqliteStatement : public StatementImpl {
public:
    SqliteStatement(sqlite3* db, const std::string& sql) : m_db(db) {
        throwIf(db, sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt,
                                       nullptr));
    }
    ~SqliteStatement() override { sqlite3_finalize(m_stmt); }

    void bind(int index, const Value& v) override { bindAs(index, v, SQLITE_TRANSIENT); }
    // Without a copy of a text: it must stay as it is until the statement is reset.
    void bindStatic(int index, const Value& v) { bindAs(index, v, SQLITE_STATIC); }

    bool step() override {
        int rc = sqlite3_step(m_stmt);
        throwIf(m_db, rc);
        return rc == SQLITE_ROW;
    }

    // The result is ignored because sqlite3_reset only repeats an error that step() has already
    // thrown. Clearing the bindings also drops the pointers that bindStatic() left.
    void reset() override {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    int columnCount() const override { return sqlite3_column_count(m_stmt); }
    bool isNull(int i) const override { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }

    Value value(int i) const override {
        switch (sqlite3_column_type(m_stmt, i)) {
        case SQLITE_INTEGER:
            return integer(i);
        case SQLITE_FLOAT:
            return real(i);
        case SQLITE_NULL:
            return std::monostate{};
        // Blobs land here too and are read as text.
        default:
            return text(i);
        }
    }

    long long integer(int i) const override { return sqlite3_column_int64(m_stmt, i); }
    double real(int i) const override { return sqlite3_column_double(m_stmt, i); }
    // NULL and an empty text both give an empty string; isNull() tells them apart. The length is
    // asked after the text, since fetching the text may convert it, and it keeps any NUL inside.
    std::string text(int i) const override {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, i)))
                 : std::string();
    }

private:
    // Parameters count from 1. `keep` matters only for texts: it says whether SQLite copies the
    // bytes or goes on reading the caller's.
    void bindAs(int index, const Value& v, sqlite3_destructor_type keep) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v))
            rc = sqlite3_bind_null(m_stmt, index);
        else if (auto i = std::get_if<long long>(&v))
            rc = sqlite3_bind_int64(m_stmt, index, *i);
        else if (auto d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(m_stmt, index, *d);
        else {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text(m_stmt, index, s.data(), static_cast<int>(s.size()), keep);
        }
        throwIf(m_db, rc);
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

class SqliteConnection : public Connection {
public:
    explicit SqliteConnection(const std::string& path) {
        int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        // A failed open usually still yields a handle, which holds the message and must be closed
        // here: the destructor does not run when the constructor throws.
        if (rc != SQLITE_OK) {
            std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw SqlError(SqlFault::Other, "cannot open database " + path + ": " + msg);
        }
        sqlite3_busy_timeout(m_db, 10000);
        sqlite3_progress_handler(m_db, 4000, pastDeadline, nullptr);
        // WAL mode stays with the file, but the other two belong to the connection and must be set
        // on each one; foreign keys are off by default.
        exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
        sqlite3_create_function(m_db, "ilike", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                sqlLike<true>, nullptr, nullptr);
        sqlite3_create_function(m_db, "pg_like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                sqlLike<false>, nullptr, nullptr);
    }
    // Unlike sqlite3_close, this waits for statements not yet finalized instead of failing.
    ~SqliteConnection() override { sqlite3_close_v2(m_db); }

    std::unique_ptr<StatementImpl> prepare(const std::string& sql) override {
        return std::make_unique<SqliteStatement>(m_db, sql);
    }

    void exec(const std::string& sql) override {
        char* err = nullptr;
        int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            // Copied before sqlite3_free releases it.
            std::string msg = err ? err : sqlite3_errmsg(m_db);
            sqlite3_free(err);
            throw SqlError(faultOf(sqlite3_extended_errcode(m_db)), msg);
        }
    }

    // Taken at once, so that concurrent writers queue on the busy timeout.
    void begin() override { exec("BEGIN IMMEDIATE"); }
    void commit() override { exec("COMMIT"); }
    void rollback() override { exec("ROLLBACK"); }

    // One process owns the file: its own bookkeeping already keeps one import per list.
    bool tryLock(const std::string&) override { return true; }
    void unlock(const std::string&) override {}
    // Write transactions already exclude each other.
    void lockInTransaction(const std::string&) override {}

    // Opens no transaction: outside the caller's own, each row would commit by itself and a
    // failure would leave the earlier ones. Table and column names go into the SQL as they are;
    // columns id and name give "(id, name) VALUES (?, ?)". A row shorter than the columns leaves
    // NULL in the rest.
    void copyRows(const std::string& table, const std::vector<std::string>& columns,
                  const std::vector<std::vector<Value>>& rows) override {
        std::string names, marks;
        for (const auto& c : columns) {
            names += (names.empty() ? "" : ", ") + c;
            marks += marks.empty() ? "?" : ", ?";
        }
        SqliteStatement insert(m_db,
                               "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")");
        // The values need no copy: `rows` outlives the loop, and reset() lets go of each row
        // before the next.
        for (const auto& row : rows) {
            for (size_t i = 0; i < row.size(); ++i)
                insert.bindStatic(static_cast<int>(i + 1), row[i]);
            insert.step();
            insert.reset();
        }
    }

    void migrate() override {
        Statement version(*this, "PRAGMA user_version");
        version.step();
        auto current = static_cast<size_t>(version.integer(0));
        version.reset();
        const auto& steps = sqliteMigrations();
        if (current > steps.size())
            throw std::runtime_error("the database was written by a newer palomir-server");
        // user_version counts the steps already applied: at 3 of 5, steps[3] and steps[4] run and
        // leave it at 4, then 5. So new steps go at the end, and the existing ones keep their
        // places. A step and its number commit together, so a failed step is tried again at the
        // next start.
        for (size_t i = current; i < steps.size(); ++i) {
            Transaction tx(*this);
            exec(steps[i]);
            exec("PRAGMA user_version = " + std::to_string(i + 1));
            tx.commit();
        }
    }

    const Dialect& dialect() const override {
        static const SqliteDialect d;
        return d;
    }

private:
    sqlite3* m_db = nullptr;
};

} // namespace

std::unique_ptr<Connection> openSqlite(const std::string& path) {
    return std::make_unique<SqliteConnection>(path);
}

} // namespace palomir::server
