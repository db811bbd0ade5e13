#pragma once

#include <QColor>
#include <QObject>

namespace palomir::ui {

// The program's dark theme: colours and shapes every screen draws with.
class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor dialog MEMBER dialog CONSTANT)
    Q_PROPERTY(QColor topBar MEMBER topBar CONSTANT)
    Q_PROPERTY(QColor fieldFill MEMBER fieldFill CONSTANT)
    Q_PROPERTY(QColor scrollThumb MEMBER scrollThumb CONSTANT)
    Q_PROPERTY(QColor scrollTrack MEMBER scrollTrack CONSTANT)
    Q_PROPERTY(QColor focusRing MEMBER focusRing CONSTANT)
    Q_PROPERTY(int fieldRadius MEMBER fieldRadius CONSTANT)
    Q_PROPERTY(int buttonRadius MEMBER buttonRadius CONSTANT)
    Q_PROPERTY(int menuRadius MEMBER menuRadius CONSTANT)
    Q_PROPERTY(int scrollThickness MEMBER scrollThickness CONSTANT)
    Q_PROPERTY(int scrollRadius MEMBER scrollRadius CONSTANT)
    Q_PROPERTY(int animationMs MEMBER animationMs CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    // How much larger than its layout the window draws the interface (1 up to 720 lines high):
    // images decode that much larger to stay sharp.
    Q_PROPERTY(qreal scale READ scale NOTIFY scaleChanged)

public:
    using QObject::QObject;

    QColor accent{0xE5, 0x09, 0x14};
    QColor background{0x0E, 0x0E, 0x0E};
    QColor surface{0x1A, 0x1A, 0x1A};
    // A tone above the surface, as the dark scheme's raised containers are: fields filled with the
    // surface colour stay visible on a dialog.
    QColor dialog{0x2A, 0x2A, 0x2A};
    QColor topBar{0x0E, 0x0E, 0x0E};
    QColor fieldFill{0x1A, 0x1A, 0x1A};
    QColor scrollThumb = tint(0.85);
    QColor scrollTrack = QColor::fromRgbF(1, 1, 1, 0.10f);
    // What marks the focus: light, so it shows on the dark surfaces and on the accent alike.
    QColor focusRing{0xFF, 0xFF, 0xFF};
    int fieldRadius = 12;
    int buttonRadius = 10;
    int menuRadius = 12;
    int scrollThickness = 6;
    int scrollRadius = 20;
    int animationMs = 200;
    QString title = QStringLiteral("PALOMIR");

    qreal scale() const { return m_scale; }
    void setScale(qreal scale) {
        if (qFuzzyCompare(scale, m_scale))
            return;
        m_scale = scale;
        emit scaleChanged();
    }

    // The accent at `alpha`: focus fills, rings and glows.
    Q_INVOKABLE QColor tint(qreal alpha) const {
        QColor c = accent;
        c.setAlphaF(static_cast<float>(alpha));
        return c;
    }

signals:
    void scaleChanged();

private:
    qreal m_scale = 1;
};

} // namespace palomir::ui
