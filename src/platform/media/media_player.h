#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace palomir {

// What the HTTP requests for a stream carry: list providers refuse players they do not know, and
// some want the page a stream is played from.
struct StreamHeaders {
    QString userAgent;
    QString referer;
    QStringList fields; // further "Name: value" lines
    bool operator==(const StreamHeaders&) const = default;
};

// A player of one stream at a time; events arrive on the GUI thread and only on change.
class MediaPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Applied before anything is opened; throws when the player refuses the value.
    virtual QCoro::Task<> setOption(QString name, QString value) = 0;
    // Replaces what is playing and starts playing at once.
    virtual QCoro::Task<> open(QString url) = 0;
    // For the opens that follow.
    virtual void setStreamHeaders(StreamHeaders headers) = 0;
    virtual void seek(qint64 positionMs) = 0;
    virtual void playOrPause() = 0;
    // Stops and lets the engine go; the player does nothing afterwards.
    virtual void dispose() = 0;

signals:
    void playingChanged(bool playing);
    void completedChanged(bool completed);
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
    // The stream opened shows its first frame (also after a seek).
    void frameShown();
    // The stream opened could not be played or broke off.
    void failed();
};

} // namespace palomir
