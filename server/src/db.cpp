#include "db.h"

namespace palomir::server {

namespace {

thread_local std::optional<StatementDeadline::Clock::time_point> t_deadline;

} // namespace

StatementDeadline::StatementDeadline(std::chrono::milliseconds budget) {
    t_deadline = Clock::now() + budget;
}

StatementDeadline::~StatementDeadline() {
    t_deadline.reset();
}

std::optional<StatementDeadline::Clock::time_point> StatementDeadline::current() {
    return t_deadline;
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
    m_done = true;
}

Database::Database(std::string target, bool postgres)
    : m_target(std::move(target)), m_postgres(postgres) {}

std::unique_ptr<Connection> Database::connect() const {
    return m_postgres ? openPostgres(m_target) : openSqlite(m_target);
}

Database::Lease::~Lease() {
    // A connection lost, or left inside a transaction, is not handed to the next request.
    if (!m_conn || !m_conn->usable())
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
    return Lease(*this, connect());
}

void Database::migrate() {
    acquire()->migrate();
}

} // namespace palomir::server
