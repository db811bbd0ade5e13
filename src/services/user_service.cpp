#include "user_service.h"

#include "row.h"

#include "backend/backend_client.h"
#include "backend/shared.h"

#include <QJsonArray>

namespace palomir {

namespace {
std::unique_ptr<QSettings> g_preferences;

const QString kId = QStringLiteral("active_profile_id");
const QString kName = QStringLiteral("active_profile_name");
const QString kColor = QStringLiteral("active_profile_color");
const QString kAvatar = QStringLiteral("active_profile_avatar");
const QString kKids = QStringLiteral("active_profile_kids");
const QString kPin = QStringLiteral("active_profile_pin");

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

QString signedInUser() {
    auto id = _sb().currentUserId();
    if (!id)
        throw backend::AuthError(401, "not_signed_in", "Nenhuma sessão ativa. Entre novamente.");
    return *id;
}

QJsonValue optional(const std::optional<QString>& v) {
    return v ? QJsonValue(*v) : QJsonValue();
}

QJsonObject profileValues(const QString& name, const QString& colour, bool kids,
                          const std::optional<QString>& avatar,
                          const std::optional<QString>& pinHash) {
    return {{"name", name},
            {"color_theme", colour},
            {"is_kids", kids},
            {"avatar_url", optional(avatar)},
            {"pin_hash", optional(pinHash)},
            {"maturity_level", kids ? 12 : 18}};
}

} // namespace

QCoro::Task<QList<Profile>> ProfilesService::list() {
    auto rows =
        co_await _sb().select(backend::Query("profiles")
                                  .select("id, name, color_theme, is_kids, avatar_url, pin_hash")
                                  .eq("user_id", signedInUser())
                                  .order("created_at", true, backend::Nulls::Last));
    QList<Profile> profiles;
    for (const auto& row : rows)
        profiles << Profile::fromRow(row.toObject());
    co_return profiles;
}

QCoro::Task<Profile> ProfilesService::create(QString name, QString colour, bool kids,
                                             std::optional<QString> avatar,
                                             std::optional<QString> pinHash) {
    auto values = profileValues(name, colour, kids, avatar, pinHash);
    values.insert("user_id", signedInUser());
    auto row = co_await _sb().insert("profiles", values, backend::Returning::Single);
    co_return Profile::fromRow(row.toObject());
}

QCoro::Task<Profile> ProfilesService::update(QString id, QString name, QString colour, bool kids,
                                             std::optional<QString> avatar,
                                             std::optional<QString> pinHash) {
    auto values = profileValues(name, colour, kids, avatar, pinHash);
    auto row = co_await _sb().update(backend::Query("profiles").eq("id", id), values,
                                     backend::Returning::Single);
    co_return Profile::fromRow(row.toObject());
}

QCoro::Task<> ProfilesService::remove(QString id) {
    co_await _sb().remove(backend::Query("profiles").eq("id", id));
}

Profile Profile::fromRow(const QJsonObject& json) {
    Row row(json);
    Profile p;
    p.id = row.requiredText("id");
    p.name = row.text("name", p.name);
    p.color_theme = row.text("color_theme", p.color_theme);
    p.is_kids = row.boolean("is_kids", false);
    p.avatar_url = row.optText("avatar_url");
    p.pin_hash = row.optText("pin_hash");
    return p;
}

std::optional<QString> ProfileStore::activeId;
std::optional<QString> ProfileStore::activeName;
std::optional<QString> ProfileStore::activeColor;
std::optional<QString> ProfileStore::activeAvatar;
bool ProfileStore::activeKids = false;
std::optional<QString> ProfileStore::activePinHash;

void ProfileStore::usePreferences(std::unique_ptr<QSettings> settings) {
    g_preferences = std::move(settings);
}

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
}

void ProfileStore::set(const Profile& p) {
    activeId = p.id;
    activeName = p.name;
    activeColor = p.color_theme;
    activeAvatar = p.avatar_url;
    activeKids = p.is_kids;
    activePinHash = p.pin_hash;

    auto& s = preferences();
    s.setValue(kId, p.id);
    s.setValue(kName, p.name);
    s.setValue(kColor, p.color_theme);
    s.setValue(kKids, p.is_kids);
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

    auto& s = preferences();
    for (const auto& key : {kId, kName, kColor, kAvatar, kKids, kPin})
        s.remove(key);
    s.sync();
}

} // namespace palomir
