#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>

namespace palomir {

// Where secrets such as the backend session are kept.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QByteArray>> read(QString key) = 0;
    // Answers false when the secret could not be kept.
    virtual QCoro::Task<bool> write(QString key, QByteArray value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The OS credential store; a store that does not answer keeps the secret in memory only.
class KeychainStore : public SecureStore {
public:
    explicit KeychainStore(QString service);
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QByteArray value) override;
    QCoro::Task<> remove(QString key) override;

private:
    void markUnavailable(const QString& why);

    QString m_service;
    std::map<QString, QByteArray> m_memory;
    bool m_unavailable = false;
};

// Secrets in this process only.
class MemoryStore : public SecureStore {
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<bool> write(QString key, QByteArray value) override;
    QCoro::Task<> remove(QString key) override;

private:
    std::map<QString, QByteArray> m_values;
};

} // namespace palomir
