#pragma once

#include "services/catalog_service.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSet>

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace palomir {

// A profile's ordered preference of track languages, as the player matches them.
struct TrackLanguages {
    QStringList audio;     // "por", "eng", …; empty: no preference
    QStringList subtitles; // the same; "off": no subtitles from there on

    bool operator==(const TrackLanguages&) const = default;
    // The codes of a stored or typed text ("por, eng"; commas, semicolons or spaces between),
    // lower case.
    static QStringList split(const std::optional<QString>& text);
    // "por, eng" as stored; nothing for no codes.
    static std::optional<QString> joined(const QStringList& codes);
};

// One viewer profile of the account.
struct Profile {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(QString colorTheme MEMBER color_theme CONSTANT)
    Q_PROPERTY(bool isKids MEMBER is_kids CONSTANT)
    Q_PROPERTY(bool hasPin READ hasPin CONSTANT)

public:
    QString id;
    QString name = QStringLiteral("Perfil");
    QString color_theme = QStringLiteral("#E50914");
    bool is_kids = false;
    std::optional<QString> avatar_url;
    std::optional<QString> pin_hash;
    std::optional<QString> audio_languages;    // "por, eng"
    std::optional<QString> subtitle_languages; // "por, off"

    bool hasPin() const { return pin_hash && !pin_hash->isEmpty(); }
    TrackLanguages languages() const {
        return {TrackLanguages::split(audio_languages), TrackLanguages::split(subtitle_languages)};
    }
    static Profile fromRow(const QJsonObject& row);
};

// The account's profiles in the backend.
class ProfilesService {
public:
    // Oldest first.
    static QCoro::Task<QList<Profile>> list();
    static QCoro::Task<Profile> create(QString name, QString colour, bool kids,
                                       std::optional<QString> avatar,
                                       std::optional<QString> pinHash,
                                       TrackLanguages languages = {});
    // The languages are written only when given.
    static QCoro::Task<Profile> update(QString id, QString name, QString colour, bool kids,
                                       std::optional<QString> avatar,
                                       std::optional<QString> pinHash,
                                       std::optional<TrackLanguages> languages = std::nullopt);
    // `delete` in the backend's words; the name is taken in C++.
    static QCoro::Task<> remove(QString id);
};

// The chosen profile, kept in memory and mirrored in the preference store.
// The signed-in account's id; AuthError when nobody is signed in.
QString signedInUser();

class ProfileStore {
public:
    static std::optional<QString> activeId;
    static std::optional<QString> activeName;
    static std::optional<QString> activeColor;
    static std::optional<QString> activeAvatar;
    static bool activeKids;
    static std::optional<QString> activePinHash;
    // What the player prefers for the active profile's tracks.
    static TrackLanguages activeLanguages;

    static void load();
    static void set(const Profile& profile);
    // The active profile's languages changed in its dialog: the next title follows them.
    static void setLanguages(const TrackLanguages& languages);
    static void clear();

    // The preference store used by load, set and clear; the application's settings by default.
    static void usePreferences(std::unique_ptr<QSettings> settings);
    // The store itself, for what else is kept per profile on this computer.
    static QSettings& preferences();
};

// The active profile's favourites in the backend.
class FavoritesService {
public:
    static QCoro::Task<QList<CatalogItem>> list();
    static QCoro::Task<QSet<QString>> ids();
    static QCoro::Task<bool> isFavorite(QString catalogId);
    // Answers true when the title is now a favourite, false when it was removed.
    static QCoro::Task<bool> toggle(QString catalogId, bool isFav);
};

// The favourite ids of the profile active at the last load, answered from memory.
class FavoritesStore {
public:
    static QSet<QString> ids;
    static QCoro::Task<> load();
    static bool has(const QString& catalogId) { return ids.contains(catalogId); }
    static QCoro::Task<bool> toggle(QString catalogId);
};

// One "Continuar assistindo" entry.
struct WatchProgress {
    CatalogItem catalog;
    qint64 progress_seconds = 0;
    std::optional<qint64> duration_seconds;
    std::optional<CatalogItem> series;

    double ratio() const;
};

// How far the active profile got in one title: its row of the watch history.
struct TitleProgress {
    QString catalog_id;
    qint64 progress_seconds = 0;
    std::optional<qint64> duration_seconds;
    bool completed = false;
    QString last_watched_at;

    // As WatchProgress::ratio.
    double ratio() const;
    // Watched to the end: marked completed, or seen up to the completed ratio.
    bool finished() const;
    static TitleProgress fromRow(const QJsonObject& row);
};

// The active profile's watch history.
class HistoryService {
public:
    static constexpr double kCompletedRatio = 0.95;
    static constexpr int kContinueLimit = 80;

    // Saves of one title run one after another, so they can never leave two rows.
    static QCoro::Task<> save(QString catalogId, qint64 position, std::optional<qint64> duration);
    static QCoro::Task<qint64> resumeSeconds(QString catalogId);
    // Waits until no save is running or waiting, so that a read sees every save started before.
    static QCoro::Task<> settled();
    static QCoro::Task<QList<WatchProgress>> continueWatching();
    // The rows of these titles (those watched at all), in no particular order.
    static QCoro::Task<QList<TitleProgress>> progressOf(QStringList catalogIds);
    // Ids a single read of progressOf names: the address of the read stays short.
    static constexpr int kIdsPerRead = 150;
    static QCoro::Task<> clear();

    // "last_watched_at": local time, milliseconds, microseconds only when not zero.
    static QString timestamp(const QDateTime& when);

    using Clock = std::function<QDateTime()>;
    // Where "last_watched_at" comes from; the system clock by default (or when given none).
    static void useClock(Clock clock);
};

} // namespace palomir
