// The records' readers of backend rows, apart from the services so that they build with Qt Core
// alone (the row fuzz target links only this file and the row reader).
#include "services/catalog_service.h"
#include "services/row.h"
#include "services/user_service.h"

#include <limits>

namespace palomir {

// Only the id is required: a row where it is missing or null throws TypeError. A missing title
// becomes an empty string, a missing content_type keeps the struct's initial value, and the
// optional fields stay absent.
CatalogItem CatalogItem::fromRow(const QJsonObject& json) {
    Row row(json);
    CatalogItem c;
    c.id = row.requiredText("id");
    c.title = row.text("title", QString());
    c.content_type = row.text("content_type", c.content_type);
    c.cover_url = row.optText("cover_url");
    c.backdrop_url = row.optText("backdrop_url");
    c.external_id = row.optText("external_id");
    c.stream_ext = row.optText("stream_ext");
    c.is_adult = row.boolean("is_adult", false);
    c.series_key = row.optText("series_key");
    c.season_number = row.optInteger("season_number");
    c.episode_number = row.optInteger("episode_number");
    c.description = row.optText("description");
    c.rating = row.optReal("rating");
    c.release_year = row.optInteger("release_year");
    c.duration_min = row.optInteger("duration_min");
    c.channel_num = row.optInteger("channel_num");
    c.tv_archive = row.boolean("tv_archive", false);
    c.stream_url = row.optText("stream_url");
    c.category = row.optText("category");
    return c;
}

// The struct's initial values serve as the fallbacks for both texts, so the defaults are written
// in one place only.
Category Category::fromRow(const QJsonObject& json) {
    Row row(json);
    Category c;
    c.category = row.text("category", c.category);
    c.content_type = row.text("content_type", c.content_type);
    auto total = json.value("total");
    // Unlike Row::optInteger, this accepts a number with a fraction and drops it: 12.7 gives 12.
    // Null or missing leaves the initial total.
    if (total.isDouble()) {
        double d = total.toDouble();
        // Tested before the cast, because converting a double outside the range of int is
        // undefined behaviour.
        if (d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
            throw TypeError("valor inválido em \"total\": esperado inteiro");
        c.total = static_cast<int>(d);
    } else if (!total.isNull() && !total.isUndefined())
        throw TypeError("valor inválido em \"total\": esperado número");
    return c;
}

Profile Profile::fromRow(const QJsonObject& json) {
    Row row(json);
    Profile p;
    p.id = row.requiredText("id");
    p.name = row.text("name", p.name);
    p.color_theme = row.text("color_theme", p.color_theme);
    p.is_kids = row.boolean("is_kids", false);
    p.avatar_url = row.optText("avatar_url");
    // Must stay absent when missing: verifyPin() opens a profile without a hash, while an empty
    // string would match no PIN and lock it.
    p.pin_hash = row.optText("pin_hash");
    p.audio_languages = row.optText("audio_languages");
    p.subtitle_languages = row.optText("subtitle_languages");
    return p;
}

TitleProgress TitleProgress::fromRow(const QJsonObject& json) {
    Row row(json);
    TitleProgress p;
    p.catalog_id = row.requiredText("catalog_id");
    // No stored position means the beginning; an unknown duration stays absent instead of turning
    // into a length of zero.
    p.progress_seconds = row.optInteger("progress_seconds").value_or(0);
    p.duration_seconds = row.optInteger("duration_seconds");
    p.completed = row.boolean("completed", false);
    p.last_watched_at = row.text("last_watched_at", QString());
    return p;
}

} // namespace palomir
