#include "secure_store.h"

#include <qt6keychain/keychain.h>

#include <QLoggingCategory>
#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcSecureStore, "palomir.securestore")

namespace palomir {

namespace {

// Runs a keychain job to its end; answers whether it succeeded.
QCoro::Task<bool> run(QKeychain::Job* job) {
    job->setAutoDelete(false);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job->error() == QKeychain::NoError;
}

} // namespace

KeychainStore::KeychainStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QByteArray>> KeychainStore::read(QString key) {
    if (auto it = m_memory.find(key); it != m_memory.end())
        co_return it->second;
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    job->setKey(key);
    if (co_await run(job.get()))
        co_return job->binaryData();
    if (job->error() != QKeychain::EntryNotFound)
        qCWarning(lcSecureStore) << "credential store unavailable:" << job->errorString();
    co_return std::nullopt;
}

QCoro::Task<bool> KeychainStore::write(QString key, QByteArray value) {
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setKey(key);
    job->setBinaryData(value);
    if (co_await run(job.get())) {
        m_memory.erase(key);
        co_return true;
    }
    qCWarning(lcSecureStore) << "credential store unavailable, the session is kept in memory only:"
                             << job->errorString();
    m_memory[key] = value;
    co_return false;
}

QCoro::Task<> KeychainStore::remove(QString key) {
    m_memory.erase(key);
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_service));
    job->setKey(key);
    co_await run(job.get());
}

QCoro::Task<std::optional<QByteArray>> MemoryStore::read(QString key) {
    auto it = m_values.find(key);
    co_return it == m_values.end() ? std::nullopt : std::optional<QByteArray>(it->second);
}

QCoro::Task<bool> MemoryStore::write(QString key, QByteArray value) {
    m_values[key] = value;
    co_return true;
}

QCoro::Task<> MemoryStore::remove(QString key) {
    m_values.erase(key);
    co_return;
}

} // namespace palomir
