#pragma once

#include <QDateTime>
#include <QObject>

#include <functional>

namespace palomir::screens {

// When a stream that stopped is opened again, and when to give up. Live channels drop, stall
// and refuse for a while and are tried again with growing pauses for two minutes; a title is
// reopened at once, a few times in a row. Time comes from the clock and moves only on tick(), so
// the rules can be followed without waiting.
class StreamRecovery : public QObject {
    Q_OBJECT

public:
    enum class Kind { Live, Title };
    using Clock = std::function<QDateTime()>;

    static constexpr qint64 kStallMs = 8000;
    static constexpr qint64 kGiveUpMs = 120'000;
    static constexpr int kMaxTitleReopens = 5;
    // A title that plays this long after a reopen has its count of reopens in a row cleared.
    static constexpr qint64 kTitleSteadyMs = 30'000;

    explicit StreamRecovery(Clock clock, QObject* parent = nullptr);

    // The viewer opened a stream: whatever failed before is forgotten.
    void start(Kind kind);
    // A new frame or position: the stream is alive.
    void progressed();
    // Paused by the viewer: a stream standing still is then no stall.
    void setPaused(bool paused);
    // The stream ended or failed.
    void failed();
    // Checks for a stall and starts an attempt that is due; the owner calls it often.
    void tick();
    // "Tentar de novo" after giving up: two more minutes of attempts.
    void retry();

    bool reconnecting() const { return m_state == State::Waiting || m_state == State::Trying; }
    bool gaveUp() const { return m_state == State::GaveUp; }
    Kind kind() const { return m_kind; }
    // The attempt under way or waited for, from 1.
    int attempt() const { return m_state == State::Waiting ? m_attempt + 1 : m_attempt; }
    // Milliseconds from one failure of a live stream to its next attempt.
    static qint64 pauseBefore(int attempt);

signals:
    // Open the stream again: a live channel at its original address, a title where it was.
    void reopen();
    void changed();

private:
    enum class State { Playing, Waiting, Trying, GaveUp };
    void fail(const QDateTime& now);
    void tryNow(const QDateTime& now);
    void giveUp();

    Clock m_clock;
    Kind m_kind = Kind::Title;
    State m_state = State::Playing;
    bool m_paused = false;
    int m_attempt = 0;
    QDateTime m_lastProgress; // or the start of the open waited on
    QDateTime m_firstFailure; // of the failures since the last frame
    QDateTime m_due;          // of the next attempt, while waiting
    QDateTime m_reopenedAt;   // a title's last reopen
};

} // namespace palomir::screens
