#pragma once

#include <sqlite3.h>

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

struct SqlError : std::runtime_error {
    SqlError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code; // extended result code
};

// While it lives, SQL statements run on this thread stop with SQLITE_INTERRUPT once the time is
// up, so one request cannot keep a worker and the database busy for long.
class StatementDeadline {
public:
    explicit StatementDeadline(std::chrono::milliseconds budget);
    ~StatementDeadline();
    StatementDeadline(const StatementDeadline&) = delete;
    StatementDeadline& operator=(const StatementDeadline&) = delete;
};

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Value& v);
    void bindAll(const std::vector<Value>& values);
    // Steps once: true while a row is ready.
    bool step();
    void reset();

    int columnCount() const;
    bool isNull(int i) const;
    Value value(int i) const;
    long long integer(int i) const;
    double real(int i) const;
    std::string text(int i) const;
    std::optional<std::string> optText(int i) const;

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

class Connection {
public:
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return m_db; }
    void exec(const std::string& sql);

private:
    sqlite3* m_db = nullptr;
};

// Write transaction taken at once, so concurrent writers queue on the busy timeout instead of
// failing half way. Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& c);
    ~Transaction();
    void commit();

private:
    Connection& m_conn;
    bool m_done = false;
};

class Database {
public:
    explicit Database(std::string path);

    class Lease {
    public:
        Lease(Database& db, std::unique_ptr<Connection> c) : m_db(db), m_conn(std::move(c)) {}
        ~Lease();
        Lease(Lease&&) = default;
        Connection& operator*() const { return *m_conn; }
        Connection* operator->() const { return m_conn.get(); }

    private:
        Database& m_db;
        std::unique_ptr<Connection> m_conn;
    };

    Lease acquire();
    void migrate();

private:
    std::string m_path;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_free;
};

} // namespace palomir::server
