#pragma once

#include <QColor>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace palomir::widgets {

inline constexpr int kMaxBullets = 12;
inline constexpr double kCarouselStep = 380;

// The character of a glyph of the icon font, by its name; an unknown name gives no glyph.
QString iconGlyph(const QString& name);

// Avatars are stored as "icon:" + name; anything else is no avatar.
std::optional<QString> avatarKeyFromUrl(const std::optional<QString>& value);
// The catalogue's glyph names in the order the profile dialog offers them.
const QStringList& avatarCatalogue();
// The icon name drawn for an avatar key: "person" for anything outside the catalogue.
QString avatarIcon(const QString& key);
// "#RRGGBB" as an opaque colour; text without "#" keeps its own (usually zero) alpha byte.
QColor colorFromHex(const QString& text);
// What a profile without icon shows: the first letter in upper case, "?" for no name.
QString avatarLetter(const QString& name);

// The text a field shows while not editing: bullets for a password, at most 12 of them.
QString displayText(const QString& text, bool obscure);

// Where a carousel arrow scrolls to: one step further, kept inside the scrollable range.
double carouselTarget(double offset, int direction, double maxOffset);

// The helpers above for QML.
class Ui : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList avatarCatalogue READ catalogue CONSTANT)
    Q_PROPERTY(QStringList palette READ palette CONSTANT)

public:
    using QObject::QObject;
    QStringList catalogue() const { return avatarCatalogue(); }
    QStringList palette() const;

    Q_INVOKABLE QString icon(const QString& name) const { return iconGlyph(name); }
    Q_INVOKABLE QVariant avatarKey(const QVariant& value) const;
    Q_INVOKABLE QString avatarIconName(const QString& key) const { return avatarIcon(key); }
    Q_INVOKABLE QColor color(const QString& text) const { return colorFromHex(text); }
    Q_INVOKABLE QString letter(const QString& name) const { return avatarLetter(name); }
    Q_INVOKABLE QString shown(const QString& text, bool obscure) const {
        return displayText(text, obscure);
    }
    // Whether a control inside `scope` (not the scope itself) holds the window's focus.
    Q_INVOKABLE bool holdsFocus(QQuickItem* scope) const;
    // Whether the window's focus is on an item that is neither `scope`, inside it, nor around
    // it: another page or popup took it.
    Q_INVOKABLE bool focusElsewhere(QQuickItem* scope) const;
    Q_INVOKABLE double scrollTarget(double offset, int direction, double maxOffset) const {
        return carouselTarget(offset, direction, maxOffset);
    }
};

} // namespace palomir::widgets
