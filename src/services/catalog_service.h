#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace palomir {

// The name rule that marks +18 categories; one instance for the process.
const QRegularExpression& kAdultName();

// The linked list account, as the backend last answered it.
struct AccountInfo {
    static std::optional<QString> host;
    static std::optional<QString> username;
    static std::optional<QString> password; // memory only, never stored or logged
    static std::optional<bool> hasAdultValue;
    static std::optional<QString> expDate;
    static std::optional<qint64> maxConnections;
    static std::optional<qint64> activeCons;
    // The linked list's import status ("importando", "pronto", "erro"); absent without a list.
    static std::optional<QString> status;

    static bool hasAdult() { return hasAdultValue.value_or(false); }
    static void clear();

    // How long the list provider may stay silent, from connecting to the last byte.
    static constexpr std::chrono::milliseconds kLiveTimeout{8000};
    // Asks the list provider for the account's live connection counts and stores those it reads.
    // True when the provider answered with the account's summary; never fails.
    static QCoro::Task<bool> refreshLive(std::chrono::milliseconds limit = kLiveTimeout);
    // Reads one reply body of the provider's account request into the counts; false, with the
    // counts unchanged, when it holds no account summary.
    static bool applyLive(const QByteArray& body);
};

// A text with the list password hidden wherever it shows: raw, percent-encoded, or as the value
// of "password=" (provider addresses carry it).
QString maskProviderAddress(QString text);

// One catalog row: a movie, series, episode or channel.
struct CatalogItem {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString contentType MEMBER content_type CONSTANT)
    Q_PROPERTY(bool isChannel READ isChannel CONSTANT)
    Q_PROPERTY(bool isSeries READ isSeries CONSTANT)
    Q_PROPERTY(QString coverUrl READ coverUrl CONSTANT)
    Q_PROPERTY(QString backdropUrl READ backdropUrl CONSTANT)

public:
    QString id;
    QString title;
    QString content_type = QStringLiteral("filme");
    std::optional<QString> cover_url;
    std::optional<QString> backdrop_url;
    std::optional<QString> external_id;
    std::optional<QString> stream_ext;
    bool is_adult = false;
    std::optional<QString> series_key;
    std::optional<qint64> season_number;
    std::optional<qint64> episode_number;
    std::optional<QString> description;
    std::optional<double> rating;
    std::optional<qint64> release_year;
    std::optional<qint64> duration_min;
    std::optional<qint64> channel_num; // the provider's number of a channel
    bool tv_archive = false;           // the provider keeps the channel's past programmes
    std::optional<QString> stream_url; // a playlist entry's own address, `url|Header=…` included
    std::optional<QString> category;   // none: the titles "Outros" gathers

    bool isChannel() const { return content_type == QLatin1String("canal"); }
    bool isSeries() const { return content_type == QLatin1String("serie"); }
    QString coverUrl() const { return cover_url.value_or(QString()); }
    QString backdropUrl() const { return backdrop_url.value_or(QString()); }
    // The provider's address of the stream, or nothing; it carries the list's password.
    std::optional<QString> streamUrl() const;

    static CatalogItem fromRow(const QJsonObject& row);
};

// A category with its number of titles; "Outros" holds the titles without one.
struct Category {
    Q_GADGET
    Q_PROPERTY(QString category MEMBER category CONSTANT)
    Q_PROPERTY(QString contentType MEMBER content_type CONSTANT)
    Q_PROPERTY(int total MEMBER total CONSTANT)
    Q_PROPERTY(bool isAdult READ isAdult CONSTANT)

public:
    QString category = QStringLiteral("Outros");
    QString content_type = QStringLiteral("filme");
    int total = 0;

    bool isAdult() const;
    static Category fromRow(const QJsonObject& row);
};

// How far the import of the linked list has come.
struct ListImport {
    QString status;
    std::optional<QString> error;
    qint64 importedTitles = 0;
};

// Every read of the catalog and of the linked list account.
class CatalogService {
public:
    static const QString kColumns;
    // How long categoryItems waits for its whole answer.
    static constexpr std::chrono::seconds kCategoryTimeout{20};

    static QCoro::Task<QList<Category>> categories(std::optional<QString> type);
    static QCoro::Task<QList<CatalogItem>>
    categoryItems(QString category, std::optional<QString> type, int limit, bool adult = false,
                  int offset = 0, std::chrono::milliseconds timeout = kCategoryTimeout);
    static QCoro::Task<QList<CatalogItem>> adultItems(QString type, int limit, int offset = 0);
    static QCoro::Task<QList<CatalogItem>> search(QString query, bool adult = false);
    static QCoro::Task<std::optional<CatalogItem>> byId(QString id);
    static QCoro::Task<CatalogItem> enrich(CatalogItem item);
    static QCoro::Task<QList<CatalogItem>> episodes(CatalogItem item);
    static QCoro::Task<QList<CatalogItem>> topWatched();
    static QCoro::Task<std::optional<QString>> readyPlaylistId();
    // The signed-in account's list import; nothing when no list is linked.
    static QCoro::Task<std::optional<ListImport>> listImport();
};

QList<CatalogItem> itemsFromRows(const QJsonArray& rows);

} // namespace palomir

Q_DECLARE_METATYPE(palomir::CatalogItem)
