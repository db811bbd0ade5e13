/*
 * Paints an animated backdrop: a base colour, a drifting radial glow and four translucent waves,
 * all computed from one phase value. Setting the phase schedules a repaint, and paint then derives
 * each shape afresh from it, so no geometry is kept between frames.
 */
#include "widgets/waves.h"

#include "ui/theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace palomir::widgets {

namespace {
constexpr double kStep = 14;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr QRgb kBase = 0xFF0B0B0B;

QColor mix(QRgb from, QRgb to, double f) {
    // Blends one channel, rounding to the nearest integer; f is expected in 0 to 1, where 0 gives
    // `from` and 1 gives `to`.
    auto lerp = [f](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
    return QColor(lerp(qRed(from), qRed(to)), lerp(qGreen(from), qGreen(to)),
                  lerp(qBlue(from), qBlue(to)));
}
} // namespace

int WaveLayer::alpha() const {
    // Scales to a byte: an opacity of 0.16 gives 40.8, rounded to 41.
    return static_cast<int>(std::lround(opacity * 255));
}

const std::array<WaveLayer, 4>& waveLayers() {
    // The accent is read once, on the first call, and kept for the life of the process.
    static const QRgb accent = ui::Theme().accent.rgba();
    static const std::array<WaveLayer, 4> layers{{
        {0.62, 0.06, 1.1, 1.0, 0.16, accent},
        {0.72, 0.05, 1.5, -0.7, 0.18, 0xFFB00610},
        {0.82, 0.07, 0.9, 1.4, 0.22, 0xFF7A0A12},
        {0.92, 0.05, 1.3, -1.1, 0.20, accent},
    }};
    return layers;
}

QPolygonF wavePath(const WaveLayer& layer, double t, double width, double height) {
    const double a = t * kTwoPi;
    const double amp = layer.amplitude * height;
    QPolygonF path;
    // Room for the samples and both corners: a width of 800 gives 57 + 3 = 60, matching samples 0
    // to 57 plus two corner points.
    path.reserve(static_cast<int>(width / kStep) + 3);
    path << QPointF(0, height);
    for (int i = 0;; ++i) {
        const double x = i * kStep;
        if (x > width)
            break;
        // One width spans a full turn whatever the item's size; the check avoids dividing by zero
        // at width 0.
        const double phi = width > 0 ? x / width * kTwoPi : 0;
        // A second, faster sine at 35% strength makes the crests uneven, so the line strays at
        // most 1.35 amplitudes from its level. A negative speed moves the wave the other way.
        const double y = layer.base * height +
                         amp * std::sin(2.2 / layer.length * phi + layer.speed * a) +
                         0.35 * amp * std::sin(5 / layer.length * phi + 1.7 * layer.speed * a);
        path << QPointF(x, y);
    }
    path << QPointF(width, height);
    return path;
}

QPointF glowCenter(double t) {
    // Only x moves, between -0.9 and -0.1.
    return {std::sin(t * kTwoPi) * 0.4 - 0.5, -0.6};
}

QColor glowColor(double t) {
    return mix(0xFF3A0B12, 0xFF5A0E18, std::sin(t * kTwoPi) * 0.5 + 0.5);
}

WavesBackground::WavesBackground(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void WavesBackground::setT(double t) {
    if (t == m_t)
        return;
    m_t = t;
    emit tChanged();
    update();
}

void WavesBackground::paint(QPainter* painter) {
    const double w = width();
    const double h = height();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(QRectF(0, 0, w, h), QColor::fromRgba(kBase));

    const QPointF align = glowCenter(m_t);
    // Maps -1..1 to pixels: at phase 0, x is -0.5, a quarter of the width.
    const QPointF centre((align.x() + 1) / 2 * w, (align.y() + 1) / 2 * h);
    QRadialGradient glow(centre, 1.2 * std::min(w, h));
    glow.setColorAt(0, glowColor(m_t));
    glow.setColorAt(0.55, QColor::fromRgba(0xFF120608));
    // Ending on the base colour leaves no visible rim.
    glow.setColorAt(1, QColor::fromRgba(kBase));
    glow.setSpread(QGradient::PadSpread);
    painter->fillRect(QRectF(0, 0, w, h), glow);

    painter->setPen(Qt::NoPen);
    for (const auto& layer : waveLayers()) {
        QColor top = QColor::fromRgba(layer.color);
        top.setAlpha(layer.alpha());
        QColor bottom = top;
        bottom.setAlpha(0);
        // Crests above this start take the top colour, since the gradient pads.
        QLinearGradient fill(0, layer.base * h - layer.amplitude * h, 0, h);
        fill.setColorAt(0, top);
        fill.setColorAt(1, bottom);
        painter->setBrush(fill);
        painter->drawPolygon(wavePath(layer, m_t, w, h));
    }
    // Counted before the signal, so its listeners read the new value.
    ++m_paintCount;
    emit painted();
}

} // namespace palomir::widgets
