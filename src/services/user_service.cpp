/*
 * Stores the user's profiles, favourites and watch history in backend tables, and keeps the active
 * profile in static fields mirrored to QSettings. Favourites and history calls take the profile
 * from ProfileStore::activeId, so ProfileStore::load or set has to run before them; with no active
 * profile reads give empty results, history writes do nothing and toggling a favourite throws.
 * Calls build a query, await the shared backend client and turn the JSON rows into value types.
 * History saves of one title queue on a lock per title, and HistoryService::settled waits until no
 * such lock is left.
 */
#include "services/user_service.h"

#include "services/row.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace palomir {

namespace {
// Null until ProfileStore::preferences first needs it, or until usePreferences puts another store
// here.
std::unique_ptr<QSettings> g_preferences;
// While this is empty, HistoryService::save stamps rows with the current time.
HistoryService::Clock g_historyClock;

// These names are the stored format: renaming one makes load miss what an earlier run saved. A new
// key also belongs in the list that ProfileStore::clear walks, or its value outlives the profile.
const QString kId = QStringLiteral("active_profile_id");
const QString kName = QStringLiteral("active_profile_name");
const QString kColor = QStringLiteral("active_profile_color");
const QString kAvatar = QStringLiteral("active_profile_avatar");
const QString kKids = QStringLiteral("active_profile_kids");
const QString kPin = QStringLiteral("active_profile_pin");
const QString kAudio = QStringLiteral("active_profile_audio_languages");
const QString kSubtitles = QStringLiteral("active_profile_subtitle_languages");

// Tells a missing key from a stored empty text: the first gives nullopt, the second an empty
// string.
std::optional<QString> readText(QSettings& s, const QString& key) {
    auto v = s.value(key);
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}
} // namespace

namespace {

backend::BackendClient& _sb() {
    return backend::shared();
}

// Create and update share these columns, and all of them are sent on each write, so an update has
// to pass the avatar and PIN hash it wants kept. The maturity level isn't a caller's choice: it
// follows the kids flag, 12 when set and 18 otherwise.
QJsonObject profileValues(const QString& name, const QString& colour, bool kids,
                          const std::optional<QString>& avatar,
                          const std::optional<QString>& pinHash) {
    return {{"name", name},
            {"color_theme", colour},
            {"is_kids", kids},
            {"avatar_url", textOrNull(avatar)},
            {"pin_hash", textOrNull(pinHash)},
            {"maturity_level", kids ? 12 : 18}};
}

// Kept apart from profileValues so that an update can leave both language columns out of the
// write.
void addLanguages(QJsonObject& values, const TrackLanguages& languages) {
    values.insert("audio_languages", textOrNull(TrackLanguages::joined(languages.audio)));
    values.insert("subtitle_languages", textOrNull(TrackLanguages::joined(languages.subtitles)));
}

const QString kProfileColumns =
    QStringLiteral("id, name, color_theme, is_kids, avatar_url, pin_hash, audio_languages, "
                   "subtitle_languages");

} // namespace

// Throws rather than returning an empty id, so a query or row that needs the user is never built
// without one.
QString signedInUser() {
    auto id = _sb().currentUserId();
    if (!id)
        throw backend::AuthError(401, "not_signed_in", "Nenhuma sessão ativa. Entre novamente.");
    return *id;
}

// Accepts commas, semicolons and white space in any mix and lowercases the codes: "PT; en,,fr"
// gives pt, en, fr. Missing text and text made only of separators both give an empty list.
QStringList TrackLanguages::split(const std::optional<QString>& text) {
    if (!text)
        return {};
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    return text->toLower().split(separators, Qt::SkipEmptyParts);
}

// An empty list becomes nullopt, not empty text, which lets setLanguages remove the key. The ", "
// it writes is read back by split as one separator.
std::optional<QString> TrackLanguages::joined(const QStringList& codes) {
    if (codes.isEmpty())
        return std::nullopt;
    return codes.join(QStringLiteral(", "));
}

// The user id is resolved while the query is built, so without a session this fails before a
// request is made.
QCoro::Task<QList<Profile>> ProfilesService::list() {
    auto rows = co_await _sb().select(backend::Query("profiles")
                                          .select(kProfileColumns)
                                          .eq("user_id", signedInUser())
                                          .order("created_at", true, backend::Nulls::Last));
    QList<Profile> profiles;
    for (const auto& row : rows)
        profiles << Profile::fromRow(row.toObject());
    co_return profiles;
}

QCoro::Task<Profile> ProfilesService::create(QString name, QString colour, bool kids,
                                             std::optional<QString> avatar,
                                             std::optional<QString> pinHash,
                                             TrackLanguages languages) {
    auto values = profileValues(name, colour, kids, avatar, pinHash);
    addLanguages(values, languages);
    values.insert("user_id", signedInUser());
    auto row = co_await _sb().insert("profiles", values, backend::Returning::Single);
    co_return Profile::fromRow(row.toObject());
}

QCoro::Task<Profile> ProfilesService::update(QString id, QString name, QString colour, bool kids,
                                             std::optional<QString> avatar,
                                             std::optional<QString> pinHash,
                                             std::optional<TrackLanguages> languages) {
    // Without languages the write doesn't name those two columns; passing empty lists is
    // different, as it does write them.
    auto values = profileValues(name, colour, kids, avatar, pinHash);
    if (languages)
        addLanguages(values, *languages);
    auto row = co_await _sb().update(backend::Query("profiles").eq("id", id), values,
                                     backend::Returning::Single);
    co_return Profile::fromRow(row.toObject());
}

QCoro::Task<> ProfilesService::remove(QString id) {
    co_await _sb().remove(backend::Query("profiles").eq("id", id));
}

std::optional<QString> ProfileStore::activeId;
std::optional<QString> ProfileStore::activeName;
std::optional<QString> ProfileStore::activeColor;
std::optional<QString> ProfileStore::activeAvatar;
bool ProfileStore::activeKids = false;
std::optional<QString> ProfileStore::activePinHash;
TrackLanguages ProfileStore::activeLanguages;

// Passing null brings back the default store at the next use.
void ProfileStore::usePreferences(std::unique_ptr<QSettings> settings) {
    g_preferences = std::move(settings);
}

// The default store is created on first use, not at static initialisation, because a plain
// QSettings takes its location from the application and organisation names, which must be set by
// then.
QSettings& ProfileStore::preferences() {
    if (!g_preferences)
        g_preferences = std::make_unique<QSettings>();
    return *g_preferences;
}

void ProfileStore::load() {
    auto& s = preferences();
    activeId = readText(s, kId);
    activeName = readText(s, kName);
    activeColor = readText(s, kColor);
    activeAvatar = readText(s, kAvatar);
    activeKids = s.value(kKids, false).toBool();
    activePinHash = readText(s, kPin);
    // A removed language key comes back as an empty list, matching what setLanguages does with
    // one.
    activeLanguages = {TrackLanguages::split(readText(s, kAudio)),
                       TrackLanguages::split(readText(s, kSubtitles))};
}

void ProfileStore::setLanguages(const TrackLanguages& languages) {
    activeLanguages = languages;
    auto& s = preferences();
    for (const auto& [key, codes] :
         {std::pair{kAudio, languages.audio}, std::pair{kSubtitles, languages.subtitles}}) {
        // An empty list removes its key, so the codes of an earlier profile can't return at the
        // next load.
        if (auto text = TrackLanguages::joined(codes))
            s.setValue(key, *text);
        else
            s.remove(key);
    }
    s.sync();
}

void ProfileStore::set(const Profile& p) {
    activeId = p.id;
    activeName = p.name;
    activeColor = p.color_theme;
    activeAvatar = p.avatar_url;
    activeKids = p.is_kids;
    activePinHash = p.pin_hash;
    // Writes and syncs the two language keys itself; the steps below handle the other keys.
    setLanguages(p.languages());

    auto& s = preferences();
    s.setValue(kId, p.id);
    s.setValue(kName, p.name);
    s.setValue(kColor, p.color_theme);
    s.setValue(kKids, p.is_kids);
    // The PIN hash and avatar are optional, so their keys are removed when absent. Otherwise
    // switching from a profile with a PIN to one without would leave the old hash for the next
    // load.
    if (p.pin_hash)
        s.setValue(kPin, *p.pin_hash);
    else
        s.remove(kPin);
    if (p.avatar_url)
        s.setValue(kAvatar, *p.avatar_url);
    else
        s.remove(kAvatar);
    s.sync();
}

void ProfileStore::clear() {
    activeId.reset();
    activeName.reset();
    activeColor.reset();
    activeAvatar.reset();
    activeKids = false;
    activePinHash.reset();
    activeLanguages = {};

    auto& s = preferences();
    for (const auto& key : {kId, kName, kColor, kAvatar, kKids, kPin, kAudio, kSubtitles})
        s.remove(key);
    s.sync();
}

namespace {

// Embeds the catalogue record in each row under the key "catalog", where FavoritesService::list
// and continueWatching look for it.
const QString kEmbedded = QStringLiteral(
    "catalog(id, title, content_type, category, cover_url, backdrop_url, stream_ext, is_adult, "
    "series_key, external_id, season_number, episode_number, description, rating, "
    "release_year, duration_min, stream_url)");

// Lets saves of one title wait for each other.
class TitleLock : public QObject {
    Q_OBJECT
public:
    // True while one save runs its find and write. Neither field is atomic, so the saves have to
    // share one thread.
    bool busy = false;
    int users = 0; // saves holding or waiting for it
signals:
    // Emitted after busy is cleared. All waiters may wake from it, so each has to test busy again
    // before going on.
    void released();
};

// Holds an entry only while some save of that title runs or waits, so an empty map means that no
// save is pending.
QHash<QString, std::shared_ptr<TitleLock>>& titleLocks() {
    static QHash<QString, std::shared_ptr<TitleLock>> locks;
    return locks;
}

// Tells waiters that no save of any title is running or waiting any more.
class SavesIdle : public QObject {
    Q_OBJECT
signals:
    void idle();
};

SavesIdle& savesIdle() {
    static SavesIdle* notifier = new SavesIdle; // lives as long as the process
    return *notifier;
}

} // namespace

QCoro::Task<QList<CatalogItem>> FavoritesService::list() {
    if (!ProfileStore::activeId)
        co_return QList<CatalogItem>{};
    backend::Query q("my_list");
    q.select(kEmbedded)
        .eq("profile_id", *ProfileStore::activeId)
        .notNull("catalog_id")
        .order("created_at", false, backend::Nulls::Last);
    auto rows = co_await _sb().select(q);
    QList<CatalogItem> out;
    for (const auto& r : rows) {
        // Rows whose catalogue record did not come along are skipped, so the list can be shorter
        // than ids().
        auto embedded = r.toObject().value("catalog");
        if (embedded.isObject())
            out << CatalogItem::fromRow(embedded.toObject());
    }
    co_return out;
}

QCoro::Task<QSet<QString>> FavoritesService::ids() {
    if (!ProfileStore::activeId)
        co_return QSet<QString>{};
    backend::Query q("my_list");
    q.select("catalog_id").eq("profile_id", *ProfileStore::activeId).notNull("catalog_id");
    auto rows = co_await _sb().select(q);
    QSet<QString> out;
    for (const auto& r : rows)
        out.insert(r.toObject().value("catalog_id").toString());
    co_return out;
}

QCoro::Task<bool> FavoritesService::isFavorite(QString catalogId) {
    if (!ProfileStore::activeId)
        co_return false;
    backend::Query q("my_list");
    q.select("id").eq("profile_id", *ProfileStore::activeId).eq("catalog_id", catalogId);
    co_return (co_await _sb().maybeSingle(q)).has_value();
}

// isFav is the state before the call, and the result is the state after it. The removal runs in
// both cases, so adding a title that already has a row replaces that row instead of doubling it.
QCoro::Task<bool> FavoritesService::toggle(QString catalogId, bool isFav) {
    if (!ProfileStore::activeId)
        throw std::runtime_error("Selecione um perfil");
    // Profile and user are read before the first await, so a profile switch during the removal
    // can't send the insert to another profile.
    QString profile = *ProfileStore::activeId;
    QString user = signedInUser();
    backend::Query filters("my_list");
    filters.eq("profile_id", profile).eq("catalog_id", catalogId);
    co_await _sb().remove(filters);
    if (isFav)
        co_return false;
    QJsonObject row{{"user_id", user},
                    {"profile_id", profile},
                    {"catalog_id", catalogId},
                    {"movie_id", QJsonValue()}};
    QString table = QStringLiteral("my_list");
    co_await _sb().insert(table, row);
    co_return true;
}

QSet<QString> FavoritesStore::ids;

QCoro::Task<> FavoritesStore::load() {
    try {
        // The set is replaced only once the read has succeeded. With no active profile the read
        // gives an empty set, which clears the previous profile's favourites.
        ids = co_await FavoritesService::ids();
    } catch (const std::exception&) {
        // the hearts keep what they showed
    }
}

QCoro::Task<bool> FavoritesStore::toggle(QString catalogId) {
    // The cached set decides between adding and removing, and it changes only after the backend
    // call. If that throws, the set stays as it was.
    bool now = co_await FavoritesService::toggle(catalogId, ids.contains(catalogId));
    if (now)
        ids.insert(catalogId);
    else
        ids.remove(catalogId);
    co_return now;
}

namespace {
// An unknown, zero or negative duration gives 0, which also avoids dividing by zero. With a
// duration of 120, progress 30 gives 0.25 and progress 130 is capped at 1.
double watchedRatio(qint64 progress, const std::optional<qint64>& duration) {
    if (!duration || *duration <= 0)
        return 0.0;
    return std::clamp(static_cast<double>(progress) / static_cast<double>(*duration), 0.0, 1.0);
}
} // namespace

double WatchProgress::ratio() const {
    return watchedRatio(progress_seconds, duration_seconds);
}

double TitleProgress::ratio() const {
    return watchedRatio(progress_seconds, duration_seconds);
}

// The stored flag is enough by itself, so a title marked completed counts as finished even when
// its duration is unknown.
bool TitleProgress::finished() const {
    return completed || ratio() >= HistoryService::kCompletedRatio;
}

QString HistoryService::timestamp(const QDateTime& when) {
    auto local = when.toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // QDateTime keeps milliseconds only, so the microseconds part is always zero here.
    return text;
}

void HistoryService::useClock(Clock clock) {
    g_historyClock = std::move(clock);
}

// Creates or updates the one history row of a title for the active profile. A position of zero or
// less is ignored, so opening a title without playing it doesn't overwrite the saved place.
QCoro::Task<> HistoryService::save(QString catalogId, qint64 position,
                                   std::optional<qint64> duration) {
    if (!ProfileStore::activeId || position <= 0)
        co_return;
    // Read before any wait, so a save queued behind another still writes to the profile that was
    // active when it was called. A missing session throws here, before a lock is taken.
    QString profile = *ProfileStore::activeId;
    QString user = signedInUser();

    auto& locks = titleLocks();
    std::shared_ptr<TitleLock> lock = locks.value(catalogId);
    if (!lock) {
        lock = std::make_shared<TitleLock>();
        locks.insert(catalogId, lock);
    }
    // Waiters are counted too, which keeps the lock in the map until the last one ends. With saves
    // A and B of one title, users is 2; A's release leaves 1 and the entry stays, B's brings it to
    // 0 and removes it. Dropping it after A would let a third save create a second lock and run
    // beside B.
    ++lock->users;
    // A loop, not a single wait: when several saves wake from one release, the first sets busy
    // again and the rest go back to waiting.
    while (lock->busy)
        co_await qCoro(lock.get(), &TitleLock::released);
    lock->busy = true;
    auto release = [&] {
        // Cleared before the signal so that a woken save gets past its loop. The local shared
        // pointer keeps the lock alive for the emit even when the map has just let go of it.
        lock->busy = false;
        if (--lock->users == 0)
            locks.remove(catalogId); // the last save of the title lets go of its lock
        emit lock->released();
        if (locks.isEmpty())
            emit savesIdle().idle();
    };
    try {
        // Without a known positive duration a save never counts as completed. The flag is written
        // each time, so replaying a finished title from an early position makes it unfinished
        // again and resumable.
        bool completed =
            duration && *duration > 0 &&
            static_cast<double>(position) / static_cast<double>(*duration) > kCompletedRatio;
        QJsonObject values{
            {"progress_seconds", position},
            {"duration_seconds", duration ? QJsonValue(*duration) : QJsonValue()},
            {"completed", completed},
            {"last_watched_at",
             timestamp(g_historyClock ? g_historyClock() : QDateTime::currentDateTime())}};
        backend::Query find("watch_history");
        find.select("id").eq("profile_id", profile).eq("catalog_id", catalogId);
        // This lookup and the write after it are what the lock protects: two saves running
        // together could both find no row and both insert one.
        auto existing = co_await _sb().maybeSingle(find);
        if (!existing) {
            QJsonObject row = values;
            row.insert("user_id", user);
            row.insert("profile_id", profile);
            row.insert("catalog_id", catalogId);
            QString table = QStringLiteral("watch_history");
            co_await _sb().insert(table, row);
        } else {
            backend::Query filters("watch_history");
            filters.eq("id", existing->value("id").toString());
            co_await _sb().update(filters, values);
        }
    } catch (...) {
        // A failed save has to release as well, or later saves of the title and settled() would
        // wait forever. The error still reaches the caller.
        release();
        throw;
    }
    release();
}

// Returns at once when nothing is pending. The map is checked again after each signal, since a new
// save may have started before this resumes.
QCoro::Task<> HistoryService::settled() {
    while (!titleLocks().isEmpty())
        co_await qCoro(&savesIdle(), &SavesIdle::idle);
}

QCoro::Task<qint64> HistoryService::resumeSeconds(QString catalogId) {
    if (!ProfileStore::activeId)
        co_return 0;
    backend::Query q("watch_history");
    q.select("progress_seconds, completed")
        .eq("profile_id", *ProfileStore::activeId)
        .eq("catalog_id", catalogId);
    auto row = co_await _sb().maybeSingle(q);
    if (!row)
        co_return 0;
    Row r(*row);
    // A completed title starts from the beginning again, whatever position is stored.
    if (r.boolean("completed", false))
        co_return 0;
    co_return r.optInteger("progress_seconds").value_or(0);
}

// Gives one entry for each film or series from the unfinished rows, then attaches the series
// record to episodes. The limit applies to rows before they are merged, so several episodes of one
// series leave fewer entries than kContinueLimit.
QCoro::Task<QList<WatchProgress>> HistoryService::continueWatching() {
    if (!ProfileStore::activeId)
        co_return QList<WatchProgress>{};
    backend::Query q("watch_history");
    q.select("progress_seconds, duration_seconds, completed, last_watched_at, " + kEmbedded)
        .eq("profile_id", *ProfileStore::activeId)
        .eq("completed", false)
        .notNull("catalog_id")
        .order("last_watched_at", false, backend::Nulls::Last)
        .limit(kContinueLimit);
    auto rows = co_await _sb().select(q);
    QList<WatchProgress> out;
    QSet<QString> taken;
    QStringList seriesKeys;
    for (const auto& value : rows) {
        auto row = value.toObject();
        auto embedded = row.value("catalog");
        if (!embedded.isObject())
            continue;
        auto item = CatalogItem::fromRow(embedded.toObject());
        bool episode = item.content_type == QLatin1String("episodio");
        // Episodes share the key of their series, and the first row met stands for it: two
        // episodes with series key "x" both give "s:x", so the second is dropped. An episode
        // without a series key falls back to its own id and stays separate. The prefixes keep a
        // series key from matching a film's id.
        QString key = episode ? "s:" + item.series_key.value_or(item.id) : "m:" + item.id;
        if (taken.contains(key))
            continue;
        taken.insert(key);
        Row r(row);
        out << WatchProgress{item, r.optInteger("progress_seconds").value_or(0),
                             r.optInteger("duration_seconds"), std::nullopt};
        if (episode && item.series_key && !seriesKeys.contains(*item.series_key))
            seriesKeys << *item.series_key;
    }
    if (seriesKeys.isEmpty())
        co_return out;
    // The series records come from one extra read for all keys. A failure here is swallowed, so
    // the entries already collected are still returned.
    try {
        QVariantList keys;
        for (const auto& k : seriesKeys)
            keys << k;
        backend::Query sq("catalog");
        sq.select(CatalogService::kColumns).eq("content_type", "serie").in("series_key", keys);
        auto seriesRows = co_await _sb().select(sq);
        QHash<QString, CatalogItem> bySeriesKey;
        for (const auto& s : seriesRows) {
            auto series = CatalogItem::fromRow(s.toObject());
            // Indexed by series key so that each episode finds its record directly; if two records
            // share a key, the later one replaces the earlier.
            if (series.series_key)
                bySeriesKey.insert(*series.series_key, series);
        }
        for (auto& entry : out)
            if (entry.catalog.content_type == QLatin1String("episodio") && entry.catalog.series_key)
                if (auto it = bySeriesKey.find(*entry.catalog.series_key); it != bySeriesKey.end())
                    entry.series = *it;
    } catch (const std::exception&) {
        // entries without their series record are still worth showing
    }
    co_return out;
}

// Titles without a history row are absent from the result, and its order need not follow
// catalogIds, so callers should match by id.
QCoro::Task<QList<TitleProgress>> HistoryService::progressOf(QStringList catalogIds) {
    QList<TitleProgress> out;
    if (!ProfileStore::activeId)
        co_return out;
    // Copied once so that all parts of a long read ask for the same profile, even if the active
    // one changes between awaits.
    const QString profile = *ProfileStore::activeId;
    // An id repeated across two parts would otherwise return its row twice.
    catalogIds.removeDuplicates();
    // One read for any usual series; a very long one is read in parts, since each id lengthens
    // the address and servers refuse long ones.
    for (qsizetype from = 0; from < catalogIds.size(); from += kIdsPerRead) {
        QVariantList ids;
        for (const QString& id : catalogIds.mid(from, kIdsPerRead))
            ids << id;
        backend::Query q("watch_history");
        q.select("catalog_id, progress_seconds, duration_seconds, completed, last_watched_at")
            .eq("profile_id", profile)
            .in("catalog_id", ids);
        const auto rows = co_await _sb().select(q);
        for (const auto& row : rows)
            out << TitleProgress::fromRow(row.toObject());
    }
    co_return out;
}

// Deletes the active profile's rows only. It takes no title lock, so a save still running can
// write its row after this.
QCoro::Task<> HistoryService::clear() {
    if (!ProfileStore::activeId)
        co_return;
    backend::Query filters("watch_history");
    filters.eq("profile_id", *ProfileStore::activeId);
    co_await _sb().remove(filters);
}

} // namespace palomir

#include "user_service.moc"
