#pragma once

#include <QColor>
#include <QPolygonF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace palomir::widgets {

// One translucent wave of the backdrop.
struct WaveLayer {
    double base;      // level, fraction of the height
    double amplitude; // fraction of the height
    double length;    // wave length factor
    double speed;
    double opacity;
    QRgb color;

    int alpha() const;
};

const std::array<WaveLayer, 4>& waveLayers();

// The wave's outline for t in [0, 1): from the bottom-left corner along samples every 14 px to
// the bottom-right corner.
QPolygonF wavePath(const WaveLayer& layer, double t, double width, double height);
// The glow's centre in alignment coordinates ((-1,-1) top-left, (1,1) bottom-right) and colour.
QPointF glowCenter(double t);
QColor glowColor(double t);

// The slowly moving dark-red backdrop of the login screen; `t` is driven by its QML animation.
class WavesBackground : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double t READ t WRITE setT NOTIFY tChanged)
    Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

public:
    static constexpr int kPeriodMs = 18000;

    explicit WavesBackground(QQuickItem* parent = nullptr);
    double t() const { return m_t; }
    void setT(double t);
    int paintCount() const { return m_paintCount; }
    void paint(QPainter* painter) override;

signals:
    void tChanged();
    void painted();

private:
    double m_t = 0;
    int m_paintCount = 0;
};

} // namespace palomir::widgets
