#include "app/window_scale.h"

#include "ui/theme.h"

#include <QQuickItem>
#include <QQuickView>

#include <algorithm>

namespace palomir::app {

double WindowScale::factorFor(QSizeF window) {
    if (window.isEmpty())
        return 1;
    const double byHeight = window.height() / kReferenceHeight;
    // A wide factor on a narrow window would leave fewer columns than the layout needs.
    const double byWidth = window.width() / kReferenceWidth;
    return std::max(1.0, std::min(byHeight, byWidth));
}

WindowScale::WindowScale(QQuickView& view, ui::Theme& theme)
    : QObject(&view), m_view(view), m_theme(theme) {
    view.contentItem()->setTransformOrigin(QQuickItem::TopLeft);
    // The view sets these items to the window's size on each resize, in an order of its own:
    // whichever comes last, the scaled size is put back at once, before anything is drawn.
    follow(view.contentItem());
    connect(&view, &QQuickView::statusChanged, this, [this] {
        if (m_view.rootObject())
            follow(m_view.rootObject());
        apply();
    });
    if (view.rootObject())
        follow(view.rootObject());
    connect(&view, &QWindow::widthChanged, this, &WindowScale::apply);
    connect(&view, &QWindow::heightChanged, this, &WindowScale::apply);
    apply();
}

void WindowScale::follow(QQuickItem* item) {
    connect(item, &QQuickItem::widthChanged, this, &WindowScale::apply, Qt::UniqueConnection);
    connect(item, &QQuickItem::heightChanged, this, &WindowScale::apply, Qt::UniqueConnection);
}

void WindowScale::apply() {
    if (m_applying)
        return;
    m_applying = true;
    const QSizeF window = m_view.size();
    m_factor = factorFor(window);
    const QSizeF laidOut = window / m_factor;
    QQuickItem* content = m_view.contentItem();
    content->setScale(m_factor);
    content->setSize(laidOut);
    if (QQuickItem* root = m_view.rootObject())
        root->setSize(laidOut);
    m_theme.setScale(m_factor);
    m_applying = false;
}

} // namespace palomir::app
