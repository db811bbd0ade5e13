#include "widgets/image_cache.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

namespace palomir::widgets {

namespace {
constexpr qint64 kCacheBytes = 256LL * 1024 * 1024;
constexpr int kKeepDays = 7;

// Pictures at an address do not change: a cached copy is used before asking the network.
class PreferCacheManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& original,
                                 QIODevice* data) override {
        QNetworkRequest request(original);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::PreferCache);
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

// Covers change their address when they change, so a stored picture stays good for a week even
// when the server sent no expiry of its own.
class CoverCache : public QNetworkDiskCache {
public:
    using QNetworkDiskCache::QNetworkDiskCache;

    QIODevice* prepare(const QNetworkCacheMetaData& metaData) override {
        if (metaData.expirationDate().isValid() || metaData.lastModified().isValid())
            return QNetworkDiskCache::prepare(metaData);
        QNetworkCacheMetaData kept(metaData);
        kept.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(kKeepDays));
        return QNetworkDiskCache::prepare(kept);
    }
};

class CachingFactory : public QQmlNetworkAccessManagerFactory {
public:
    explicit CachingFactory(QString directory) : m_directory(std::move(directory)) {}

    // Called on the engine's loader threads; each manager gets its own cache object over the
    // same folder, which the disk cache tolerates.
    QNetworkAccessManager* create(QObject* parent) override {
        auto* manager = new PreferCacheManager(parent);
        auto* cache = new CoverCache(manager);
        cache->setCacheDirectory(m_directory);
        cache->setMaximumCacheSize(kCacheBytes);
        manager->setCache(cache);
        return manager;
    }

private:
    QString m_directory;
};
} // namespace

void installImageCache(QQmlEngine& engine, const QString& directory) {
    // The engine does not own the factory; one per process is enough.
    static CachingFactory* factory = nullptr;
    if (!factory)
        factory = new CachingFactory(directory);
    engine.setNetworkAccessManagerFactory(factory);
}

} // namespace palomir::widgets
