/*
 * Turns stored strings and names into what the widgets draw, and answers questions about window
 * focus. A stored avatar value yields a key through avatarKeyFromUrl, avatarIcon narrows a key to
 * a catalogue name, and iconGlyph turns such a name into a character. The free functions keep no
 * state beyond two tables built on first use.
 */
#include "widgets/helpers.h"

#include <QHash>
#include <QQuickWindow>

#include <algorithm>

namespace palomir::widgets {

QString iconGlyph(const QString& name) {
    // Code points of the icon font for the glyphs the program draws.
    static const QHash<QString, char16_t> glyphs{
        {"add", 0xe145},
        {"arrow_back", 0xe5c4},
        {"arrow_forward", 0xe5c8},
        {"bolt", 0xea0b},
        {"camera_alt", 0xe3b0},
        {"chat", 0xe0b7},
        {"check_circle", 0xe86c},
        {"chevron_left", 0xe5cb},
        {"chevron_right", 0xe5cc},
        {"child_care", 0xeb41},
        {"edit", 0xe3c9},
        {"error_outline", 0xe001},
        {"face", 0xe87c},
        {"favorite", 0xe87d},
        {"favorite_border", 0xe87e},
        {"lock_outline", 0xe899},
        {"logout", 0xe9ba},
        {"mail_outline", 0xe0e1},
        {"movie", 0xe02c},
        {"local_movies", 0xe54d},
        {"music_note", 0xe405},
        {"person", 0xe7fd},
        {"person_outline", 0xe7ff},
        {"pets", 0xe91d},
        {"play_circle", 0xe1c4},
        {"rocket_launch", 0xeb9b},
        {"sports_esports", 0xea28},
        {"sports_soccer", 0xea2f},
        {"star", 0xe838},
        {"text_fields", 0xe262},
        {"replay_10", 0xe059},
        {"replay", 0xe042},
        {"forward_10", 0xe056},
        {"skip_next", 0xe044},
        {"pause", 0xe034},
        {"play_arrow", 0xe037},
        {"fullscreen", 0xe5d0},
        {"fullscreen_exit", 0xe5d1},
        {"search", 0xe8b6},
        {"close", 0xe5cd},
        {"folder", 0xe2c7},
        {"live_tv", 0xe639},
        {"link", 0xe157},
        {"switch_account", 0xe9ed},
        {"playlist_add", 0xe03b},
        {"settings", 0xe8b8},
        {"receipt", 0xe8b0},
        {"tv", 0xe333},
        {"send", 0xe163},
        {"warning", 0xe002},
        {"delete_sweep", 0xe16c},
        {"update", 0xe923},
        {"system_update", 0xe62a},
        {"info", 0xe88e},
        {"verified_user", 0xe8e8},
        {"refresh", 0xe5d5},
        {"event_note", 0xe616},
        {"schedule", 0xe8b5},
        {"remove", 0xe15b},
        {"audiotrack", 0xe3a1},
        {"subtitles", 0xe048},
        {"check", 0xe5ca},
    };
    auto it = glyphs.constFind(name);
    // Each code point in the table fits a single QChar; one above 0xFFFF would need a surrogate
    // pair and a wider value type.
    return it == glyphs.constEnd() ? QString() : QString(QChar(*it));
}

std::optional<QString> avatarKeyFromUrl(const std::optional<QString>& value) {
    if (!value || !value->startsWith(QLatin1String("icon:")))
        return std::nullopt;
    // Skips the five characters of the prefix, so "icon:star" gives "star". A bare "icon:" gives
    // an empty key rather than no key, and avatarIcon turns that into "person".
    return value->mid(5);
}

const QStringList& avatarCatalogue() {
    // Each of these names also has an entry in iconGlyph's table; a name added only here would
    // draw as an empty string.
    static const QStringList names{"person",        "face",          "child_care", "sports_esports",
                                   "pets",          "star",          "movie",      "music_note",
                                   "sports_soccer", "rocket_launch", "bolt",       "favorite"};
    return names;
}

QString avatarIcon(const QString& key) {
    return avatarCatalogue().contains(key) ? key : QStringLiteral("person");
}

QColor colorFromHex(const QString& text) {
    QString hex = text;
    int hash = hex.indexOf('#');
    // The "#" becomes an alpha byte: "#E50914" is parsed as FFE50914. With eight digits,
    // "#80E50914" becomes FF80E50914, and the mask below cuts off the added FF, leaving the text's
    // own alpha of 80.
    if (hash >= 0)
        hex.replace(hash, 1, QStringLiteral("FF"));
    bool ok = false;
    quint64 value = hex.toULongLong(&ok, 16);
    // Text that does not parse as hexadecimal gives an invalid QColor, not black.
    if (!ok)
        return {};
    return QColor::fromRgba(static_cast<QRgb>(value & 0xFFFFFFFFu));
}

QString avatarLetter(const QString& name) {
    return name.isEmpty() ? QStringLiteral("?") : QString(name.at(0)).toUpper();
}

QString displayText(const QString& text, bool obscure) {
    if (!obscure)
        return text;
    return QString(std::min<qsizetype>(text.size(), kMaxBullets), QChar(0x2022));
}

double carouselTarget(double offset, int direction, double maxOffset) {
    // With a step of 380 and a maximum of 500, going right from 300 gives 680, cut to 500. The
    // inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
    return std::clamp(offset + direction * kCarouselStep, 0.0, std::max(0.0, maxOffset));
}

bool Ui::holdsFocus(QQuickItem* scope) const {
    if (!scope || !scope->window())
        return false;
    QQuickItem* active = scope->window()->activeFocusItem();
    return active && active != scope && scope->isAncestorOf(active);
}

bool Ui::focusElsewhere(QQuickItem* scope) const {
    if (!scope || !scope->window())
        return false;
    QQuickItem* active = scope->window()->activeFocusItem();
    // Not the opposite of holdsFocus: both are false when the scope itself or one of its ancestors
    // has the focus, or when no item has it.
    return active && active != scope && !scope->isAncestorOf(active) &&
           !active->isAncestorOf(scope);
}

QStringList Ui::palette() const {
    return {"#E50914", "#F5A623", "#3DDC97", "#4A9DFF", "#B96BFF", "#FF6B9D"};
}

QVariant Ui::avatarKey(const QVariant& value) const {
    std::optional<QString> stored;
    // An invalid or null value stays an empty optional, so it ends as an invalid QVariant like
    // text without the prefix.
    if (value.isValid() && !value.isNull())
        stored = value.toString();
    auto key = avatarKeyFromUrl(stored);
    return key ? QVariant(*key) : QVariant();
}

} // namespace palomir::widgets
