#pragma once

#include "platform/media/stream_headers.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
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
    // For the opens that follow.
    virtual void setStreamHeaders(StreamHeaders headers) = 0;
    virtual void seek(qint64 positionMs) = 0;
    virtual void playOrPause() = 0;
    // The engine's track by its id; a subtitle id of 0 turns subtitles off.
    virtual void selectAudio(int id) = 0;
    virtual void selectSubtitle(int id) = 0;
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
    // The tracks of the stream opened, as the engine lists them (maps with its keys: id, type,
    // lang, title, codec, demux-channel-count, default, forced, selected, external).
    void tracksChanged(QVariantList tracks);
};

} // namespace palomir
