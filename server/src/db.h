// The store the server keeps its rows in: one SQLite file, or a PostgreSQL database shared by
// several server processes. The rest of the server talks to it only through these types.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace palomir::server {

using Value = std::variant<std::monostate, long long, double, std::string>;

// What a failed statement means to a caller, whichever store raised it.
enum class SqlFault { Other, Unique, ForeignKey, NotNull, Check, Busy, Timeout, BadText };

struct SqlError : std::runtime_error {
    SqlError(SqlFault fault, const std::string& message)
        : std::runtime_error(message), fault(fault) {}
    SqlFault fault;
};

// While it lives, SQL statements run on this thread stop with SqlFault::Timeout once the time is
// up, so one request cannot keep a worker and the database busy for long. A store that does not
// answer at all is given up soon after, with SqlFault::Busy. One made while another lives
// replaces it until it ends.
class StatementDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit StatementDeadline(std::chrono::milliseconds budget);
    ~StatementDeadline();
    StatementDeadline(const StatementDeadline&) = delete;
    StatementDeadline& operator=(const StatementDeadline&) = delete;

    // The deadline of the calling thread's statements, if one is set.
    static std::optional<Clock::time_point> current();

private:
    std::optional<Clock::time_point> m_previous;
};

// SQL that differs between the stores. Everything else is written once, in SQL both accept.
class Dialect {
public:
    virtual ~Dialect() = default;
    // A FROM item with the elements of a JSON array of texts bound as one parameter, as columns
    // "value" and "key" (the position) under the alias.
    virtual std::string jsonTextArray(const std::string& alias) const = 0;
    // LIKE of a table's column (under the alias) against one bound pattern; with foldCase both
    // sides are folded the way foldCase() in text.h folds them.
    virtual std::string like(const std::string& alias, const std::string& table,
                             const std::string& column, bool foldCase) const = 0;
    // Appended to a SELECT whose rows the transaction goes on to change.
    virtual const char* forUpdate() const = 0;
    // An expression making a new random UUID text.
    virtual const char* newUuid() const = 0;
    // Brings the planner's statistics, and on PostgreSQL the title search index, up to date
    // after a big change of the catalog.
    virtual const char* afterCatalogLoad() const = 0;
    // Whether several server processes may use the store at once: then rate limits and import
    // locks live in it instead of in the process.
    virtual bool shared() const = 0;
};

class StatementImpl {
public:
    virtual ~StatementImpl() = default;
    virtual void bind(int index, const Value& v) = 0;
    virtual bool step() = 0;
    virtual void reset() = 0;
    virtual int columnCount() const = 0;
    virtual bool isNull(int i) const = 0;
    virtual Value value(int i) const = 0;
    virtual long long integer(int i) const = 0;
    virtual double real(int i) const = 0;
    virtual std::string text(int i) const = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual std::unique_ptr<StatementImpl> prepare(const std::string& sql) = 0;
    // One or more statements without parameters or results.
    virtual void exec(const std::string& sql) = 0;
    // Opens a write transaction: concurrent writers wait for each other's locks instead of
    // failing half way.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // A lock named by the text, held by this connection until unlock() or until the connection
    // closes (as when its process dies). One holder among every process using the store.
    virtual bool tryLock(const std::string& name) = 0;
    virtual void unlock(const std::string& name) = 0;
    // Like tryLock() but waits, and holds the lock until the transaction ends.
    virtual void lockInTransaction(const std::string& name) = 0;
    // Brings the schema to the newest version, one process at a time.
    virtual void migrate() = 0;
    // Appends rows (values in the order of `columns`) to the table, in the caller's transaction,
    // the fastest way the store takes many: PostgreSQL's COPY, a prepared insert on SQLite. A row
    // that breaks a constraint fails the whole call.
    virtual void copyRows(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::vector<Value>>& rows) = 0;
    // False once the connection is lost: it is then dropped instead of reused.
    virtual bool usable() const { return true; }
    virtual const Dialect& dialect() const = 0;
};

class Statement {
public:
    Statement(Connection& c, const std::string& sql) : m_impl(c.prepare(sql)) {}
    ~Statement() { endRun(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Value& v) { m_impl->bind(index, v); }
    void bindAll(const std::vector<Value>& values) {
        for (size_t i = 0; i < values.size(); ++i)
            bind(static_cast<int>(i + 1), values[i]);
    }
    // Steps once: true while a row is ready.
    bool step() {
        const bool row = timedStep();
        if (!row)
            endRun();
        return row;
    }
    void reset() {
        endRun();
        m_impl->reset();
    }

    int columnCount() const { return m_impl->columnCount(); }
    bool isNull(int i) const { return m_impl->isNull(i); }
    Value value(int i) const { return m_impl->value(i); }
    long long integer(int i) const { return m_impl->integer(i); }
    double real(int i) const { return m_impl->real(i); }
    std::string text(int i) const { return m_impl->text(i); }
    std::optional<std::string> optText(int i) const {
        if (isNull(i))
            return std::nullopt;
        return text(i);
    }

private:
    using Clock = std::chrono::steady_clock;
    // A step's time is added even when it throws (a timeout is worth seeing).
    struct StepTimer {
        Statement& st;
        Clock::time_point start = Clock::now();
        ~StepTimer() { st.m_elapsed += Clock::now() - start; }
    };
    bool timedStep() {
        m_ran = true;
        const StepTimer timer{*this};
        return m_impl->step();
    }
    // A run (the steps from a bind or reset to the last row, a reset or the end) is timed as one.
    void endRun() {
        if (m_ran)
            recordRun();
    }
    void recordRun();

    std::unique_ptr<StatementImpl> m_impl;
    Clock::duration m_elapsed{};
    bool m_ran = false;
};

// A write transaction taken at once. Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c);
    ~Transaction();
    void commit();

private:
    Connection& m_conn;
    bool m_done = false;
};

// How the server reaches a PostgreSQL database.
struct PostgresTarget {
    std::string url; // a connection string: a URL or key=value pairs
    // Behind a pooler in transaction mode nothing may outlive a transaction on a connection:
    // no prepared statement, no session setting, no session lock.
    bool pooled = false;
    // Straight to the database, for what must outlive a transaction (the locks of migrations and
    // imports, which end when their holder's connection closes); empty: `url`.
    std::string direct;
};

class Database {
public:
    // The path of the SQLite file.
    explicit Database(std::string sqlitePath);
    explicit Database(PostgresTarget target);

    class Lease {
    public:
        Lease(Database& db, std::unique_ptr<Connection> c);
        ~Lease();
        Lease(Lease&&) = default;
        Connection& operator*() const { return *m_conn; }
        Connection* operator->() const { return m_conn.get(); }

    private:
        Database& m_db;
        std::unique_ptr<Connection> m_conn;
    };

    Lease acquire();
    // A connection of its own, outside the pool and never through a pooler: what it holds (a
    // lock) ends when it closes.
    std::unique_ptr<Connection> connect() const;
    void migrate();
    bool postgres() const { return m_postgres; }
    bool shared() const { return m_postgres; }

private:
    std::unique_ptr<Connection> open() const;

    std::string m_target;
    bool m_postgres;
    PostgresTarget m_pg;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_free;
};

std::unique_ptr<Connection> openSqlite(const std::string& path);
std::unique_ptr<Connection> openPostgres(const std::string& conninfo, bool pooled = false);

} // namespace palomir::server
