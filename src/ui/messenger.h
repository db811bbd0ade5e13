#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>

namespace palomir::ui {

// The snack bar: one message at a time, hidden after its time.
class Messenger : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)
    // The bar's own colour for this message; transparent for the theme's.
    Q_PROPERTY(QColor tint READ tint NOTIFY changed)

public:
    static constexpr int kDefaultDurationMs = 4000;

    explicit Messenger(QObject* parent = nullptr);
    QString text() const { return m_text; }
    bool isVisible() const { return m_visible; }
    QColor tint() const { return m_tint; }
    // How long the message on screen stays, 0 when none is shown.
    int durationMs() const { return m_timer.isActive() ? m_timer.interval() : 0; }

    Q_INVOKABLE void show(const QString& text, int durationMs = kDefaultDurationMs,
                          const QColor& tint = Qt::transparent);
    Q_INVOKABLE void hide();

signals:
    void changed();

private:
    QString m_text;
    bool m_visible = false;
    QColor m_tint = Qt::transparent;
    QTimer m_timer;
};

} // namespace palomir::ui
