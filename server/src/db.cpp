/*
 * Lends out database connections, bounds statement time per thread and ties transactions to a
 * scope. acquire() reuses an idle connection or opens one, and the Lease's destructor returns it
 * to m_free under m_mutex, so a Database must outlive its leases. The pool sets no upper limit on
 * open connections. A Transaction must end before the lease it runs on, or its connection is
 * dropped instead of reused.
 */
#include "db.h"

#include "metrics.h"

namespace palomir::server {

namespace {

thread_local std::optional<StatementDeadline::Clock::time_point> t_deadline;

} // namespace

StatementDeadline::StatementDeadline(std::chrono::milliseconds budget) : m_previous(t_deadline) {
    // The newest budget wins even when it is longer: 10 s inside an outer 2 s allows 10 s.
    t_deadline = Clock::now() + budget;
}

StatementDeadline::~StatementDeadline() {
    t_deadline = m_previous;
}

std::optional<StatementDeadline::Clock::time_point> StatementDeadline::current() {
    return t_deadline;
}

void Statement::recordRun() {
    metrics::registry().statementSeconds.observe(m_elapsed);
    m_elapsed = {};
    m_ran = false;
}

Transaction::Transaction(Connection& c) : m_conn(c) {
    m_conn.begin();
}

Transaction::~Transaction() {
    if (!m_done) {
        try {
            m_conn.rollback();
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    m_conn.commit();
    // Set only after the commit returns: if it throws, the destructor still rolls back.
    m_done = true;
}

Database::Database(std::string sqlitePath) : m_target(std::move(sqlitePath)), m_postgres(false) {}

Database::Database(PostgresTarget target) : m_postgres(true), m_pg(std::move(target)) {}

std::unique_ptr<Connection> Database::open() const {
    return m_postgres ? openPostgres(m_pg.url, m_pg.pooled) : openSqlite(m_target);
}

std::unique_ptr<Connection> Database::connect() const {
    if (!m_postgres)
        return openSqlite(m_target);
    return openPostgres(m_pg.direct.empty() ? m_pg.url : m_pg.direct, false);
}

Database::Lease::Lease(Database& db, std::unique_ptr<Connection> c)
    : m_db(db), m_conn(std::move(c)) {
    metrics::registry().storeConnectionsInUse.add(1);
}

Database::Lease::~Lease() {
    if (!m_conn)
        return; // moved from
    metrics::registry().storeConnectionsInUse.add(-1);
    // A connection lost, or left inside a transaction, is not handed to the next request.
    if (!m_conn->usable())
        return;
    std::lock_guard lock(m_db.m_mutex);
    m_db.m_free.push_back(std::move(m_conn));
    metrics::registry().storeConnectionsIdle.add(1);
}

Database::Lease Database::acquire() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            auto c = std::move(m_free.back());
            m_free.pop_back();
            metrics::registry().storeConnectionsIdle.add(-1);
            return Lease(*this, std::move(c));
        }
    }
    // Opened after the mutex is released, so a slow connect does not hold up other threads.
    return Lease(*this, open());
}

void Database::migrate() {
    // On PostgreSQL its lock outlasts a transaction: never through a pooler. A SQLite connection
    // goes back to the pool, which matters for a database in memory.
    if (m_postgres)
        connect()->migrate();
    else
        acquire()->migrate();
}

} // namespace palomir::server
