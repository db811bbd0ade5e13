#pragma once

#include <QObject>
#include <QPointer>
#include <QSizeF>

class QQuickView;
class QQuickItem;

namespace palomir::ui {
class Theme;
}

namespace palomir::app {

// Scales the whole interface with the window, so that text and posters read from a sofa on a big
// screen: the root view lays out at the window's size divided by the factor and is drawn that much
// larger. Popups are drawn in the same scaled layer, so dialogs and menus follow.
class WindowScale : public QObject {
    Q_OBJECT

public:
    // The layout's reference: 720 lines high is 1.0. Below it, and below 1024 columns of width,
    // nothing shrinks: the layout itself holds down to 1024×600.
    static constexpr double kReferenceHeight = 720;
    static constexpr double kReferenceWidth = 1024;
    static double factorFor(QSizeF window);

    WindowScale(QQuickView& view, ui::Theme& theme);

    double factor() const { return m_factor; }

private:
    void apply();
    void follow(QQuickItem* item);

    QQuickView& m_view;
    ui::Theme& m_theme;
    double m_factor = 1;
    bool m_applying = false;
};

} // namespace palomir::app
