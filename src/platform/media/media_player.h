#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace palomir {

// A player of one stream at a time; events arrive on the GUI thread and only on change.
class MediaPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Applied before anything is opened; throws when the player refuses the value.
    virtual QCoro::Task<> setOption(QString name, QString value) = 0;
    // Replaces what is playing and starts playing at once.
    virtual QCoro::Task<> open(QString url) = 0;
    virtual void seek(qint64 positionMs) = 0;
    virtual void playOrPause() = 0;
    // Stops and lets the engine go; the player does nothing afterwards.
    virtual void dispose() = 0;

signals:
    void playingChanged(bool playing);
    void completedChanged(bool completed);
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
};

} // namespace palomir
