/*
 * Decides when a broken stream is opened again and when to give up. Failures reach fail() either
 * reported through failed() or found by tick() as a stall, and fail() then waits, tries at once or
 * gives up. Each try ends in the reopen signal, and progressed() leads back to Playing from every
 * other state. No timer runs here, so an attempt that is waited for starts only from tick().
 */
#include "screens/player/recovery.h"

namespace palomir::screens {

StreamRecovery::StreamRecovery(Clock clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)) {}

qint64 StreamRecovery::pauseBefore(int attempt) {
    // At once, then 1, 2, 4 and 8 s, then every 15 s.
    if (attempt <= 1)
        return 0;
    if (attempt <= 5)
        return 1000LL << (attempt - 2);
    return 15'000;
}

void StreamRecovery::start(Kind kind) {
    const bool was = m_state != State::Playing;
    m_kind = kind;
    m_state = State::Playing;
    m_attempt = 0;
    m_lastProgress = m_clock();
    m_firstFailure = {};
    m_reopenedAt = {};
    if (was)
        emit changed();
}

void StreamRecovery::progressed() {
    const QDateTime now = m_clock();
    m_lastProgress = now;
    // A title's first position after a reopen only returns it to Playing. The count stays until 30
    // s after m_reopenedAt, so a file that breaks again soon after each reopen reaches
    // kMaxTitleReopens instead of looping.
    if (m_kind == Kind::Live)
        m_attempt = 0;
    else if (m_attempt > 0 && m_state == State::Playing &&
             m_reopenedAt.msecsTo(now) >= kTitleSteadyMs)
        m_attempt = 0;
    if (m_state == State::Playing)
        return;
    // An attempt given up on that comes through after all is as good as any.
    m_state = State::Playing;
    emit changed();
}

void StreamRecovery::setPaused(bool paused) {
    if (m_paused && !paused)
        m_lastProgress = m_clock(); // standing still while paused was no stall
    m_paused = paused;
}

void StreamRecovery::failed() {
    // A second report of the same failure must not push m_due further back.
    if (m_state == State::GaveUp || m_state == State::Waiting)
        return;
    fail(m_clock());
}

void StreamRecovery::fail(const QDateTime& now) {
    if (m_kind == Kind::Title) {
        if (m_attempt >= kMaxTitleReopens)
            return giveUp();
        return tryNow(now);
    }
    // Only a failure out of Playing starts a new two-minute window. A refused attempt keeps window
    // and count: refused at once each time, the tries fall at 0, 1, 3, 7 and 15 s.
    if (m_state == State::Playing) {
        m_firstFailure = now;
        m_attempt = 0;
    }
    if (m_firstFailure.msecsTo(now) >= kGiveUpMs)
        return giveUp();
    m_state = State::Waiting;
    m_due = now.addMSecs(pauseBefore(m_attempt + 1));
    emit changed();
    if (m_due <= now)
        tryNow(now);
}

void StreamRecovery::tryNow(const QDateTime& now) {
    ++m_attempt;
    m_state = State::Trying;
    m_lastProgress = now;
    m_reopenedAt = now;
    emit changed();
    emit reopen();
}

void StreamRecovery::giveUp() {
    m_state = State::GaveUp;
    emit changed();
}

void StreamRecovery::tick() {
    const QDateTime now = m_clock();
    switch (m_state) {
    case State::GaveUp:
        return;
    case State::Waiting:
        if (m_kind == Kind::Live && m_firstFailure.msecsTo(now) >= kGiveUpMs)
            return giveUp();
        if (now >= m_due)
            tryNow(now);
        return;
    case State::Trying:
        if (m_kind == Kind::Live && m_firstFailure.msecsTo(now) >= kGiveUpMs)
            return giveUp();
        // An open that shows nothing for 8 s counts as a failed attempt.
        [[fallthrough]];
    case State::Playing:
        if (!m_paused && m_lastProgress.msecsTo(now) >= kStallMs)
            fail(now);
        return;
    }
}

void StreamRecovery::retry() {
    if (m_state != State::GaveUp)
        return;
    const QDateTime now = m_clock();
    m_attempt = 0;
    m_firstFailure = now;
    tryNow(now);
}

} // namespace palomir::screens
