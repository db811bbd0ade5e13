/*
 * Keeps secrets by key, either in the OS keychain or in this process. Each keychain operation is
 * one job that goes through run, which limits the wait. A failed write, an unanswered read or a
 * read error other than a missing entry sets m_unavailable, which is not reset; from then on reads
 * and writes use m_memory alone.
 */
#include "platform/secure_store.h"

#include <qt6keychain/keychain.h>

#include <QLoggingCategory>
#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcSecureStore, "palomir.securestore")

namespace palomir {

namespace {

// A credential store that has not answered by then is taken as absent.
constexpr std::chrono::seconds kAnswerTimeout{3};

enum class Outcome { Done, Failed, NoAnswer };

// Runs a keychain job; a job that does not answer in time is left to finish and delete itself.
QCoro::Task<Outcome> run(std::unique_ptr<QKeychain::Job>& job) {
    // The caller's unique_ptr owns the job and still reads its error or data after it finishes, so
    // it must not delete itself.
    job->setAutoDelete(false);
    job->start();
    auto finished = co_await qCoro(job.get(), &QKeychain::Job::finished, kAnswerTimeout);
    if (!finished) {
        // Ownership passes back to the job, which leaves the caller's pointer null: after NoAnswer
        // it must not be touched.
        job.release()->setAutoDelete(true);
        co_return Outcome::NoAnswer;
    }
    co_return job->error() == QKeychain::NoError ? Outcome::Done : Outcome::Failed;
}

} // namespace

KeychainStore::KeychainStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QByteArray>> KeychainStore::read(QString key) {
    // A value in memory is one the keychain did not take, so it goes before whatever the keychain
    // holds.
    if (auto it = m_memory.find(key); it != m_memory.end())
        co_return it->second;
    if (m_unavailable)
        co_return std::nullopt;
    auto* reader = new QKeychain::ReadPasswordJob(m_service);
    std::unique_ptr<QKeychain::Job> job(reader);
    reader->setKey(key);
    auto outcome = co_await run(job);
    if (outcome == Outcome::Done)
        co_return reader->binaryData();
    // The outcome is tested first because job is null after NoAnswer; a missing entry is an
    // ordinary empty result and leaves the store in use.
    if (outcome == Outcome::NoAnswer || job->error() != QKeychain::EntryNotFound)
        markUnavailable(outcome == Outcome::NoAnswer ? QStringLiteral("no answer")
                                                     : job->errorString());
    co_return std::nullopt;
}

QCoro::Task<bool> KeychainStore::write(QString key, QByteArray value) {
    if (!m_unavailable) {
        auto* writer = new QKeychain::WritePasswordJob(m_service);
        std::unique_ptr<QKeychain::Job> job(writer);
        writer->setKey(key);
        writer->setBinaryData(value);
        auto outcome = co_await run(job);
        if (outcome == Outcome::Done) {
            m_memory.erase(key);
            co_return true;
        }
        markUnavailable(outcome == Outcome::NoAnswer ? QStringLiteral("no answer")
                                                     : job->errorString());
    }
    m_memory[key] = value;
    co_return false;
}

QCoro::Task<> KeychainStore::remove(QString key) {
    // Done even when the keychain is unavailable, since the value may be only here.
    m_memory.erase(key);
    if (m_unavailable)
        co_return;
    auto* remover = new QKeychain::DeletePasswordJob(m_service);
    std::unique_ptr<QKeychain::Job> job(remover);
    remover->setKey(key);
    co_await run(job);
}

void KeychainStore::markUnavailable(const QString& why) {
    if (!m_unavailable)
        qCWarning(lcSecureStore).noquote()
            << "credential store unavailable (" + why + "); the session is kept in memory only";
    m_unavailable = true;
}

QCoro::Task<std::optional<QByteArray>> MemoryStore::read(QString key) {
    auto it = m_values.find(key);
    co_return it == m_values.end() ? std::nullopt : std::optional<QByteArray>(it->second);
}

QCoro::Task<bool> MemoryStore::write(QString key, QByteArray value) {
    m_values[key] = value;
    // Memory is the whole store here, so this counts as kept, while KeychainStore::write answers
    // false for the same.
    co_return true;
}

QCoro::Task<> MemoryStore::remove(QString key) {
    m_values.erase(key);
    co_return;
}

} // namespace palomir
