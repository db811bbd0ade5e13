#pragma once

#include "platform/media/media_player.h"

namespace palomir::test {

// Stands in for the engine where a test chooses the times and positions it reports.
class ScriptedPlayer : public MediaPlayer {
public:
    QCoro::Task<> setOption(QString, QString) override { co_return; }
    QCoro::Task<> open(QString) override { co_return; }
    void setStreamHeaders(StreamHeaders) override {}
    void seek(qint64) override {}
    void playOrPause() override {}
    void selectAudio(int) override {}
    void selectSubtitle(int) override {}
    void dispose() override {}
};

} // namespace palomir::test
