/*
 * Keeps the current and next programme per channel and turns them into row texts. A call to ask,
 * or the refresh timer, leads to _ask, which calls the guide once for the batch, stores the
 * answers in m_known, emits changed and sets the timers for the next programme end. m_asking holds
 * the channels with a call under way so that they are not asked twice at once. The text methods
 * only read what is stored.
 */
#include "screens/common/now_next.h"

#include "platform/detach.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

namespace palomir::screens {

namespace {
bool empty(const NowNext& n) {
    return !n.now && !n.next;
}

// When a channel's shown programmes stop being true: its programme ends, or the next one begins
// on a channel with nothing on.
QDateTime endOf(const NowNext& n) {
    // A programme on now until 21:00 gives 21:00; with only a next one at 21:30, that start is
    // used.
    if (n.now)
        return n.now->stop;
    if (n.next)
        return n.next->start;
    return {};
}
} // namespace

NowNextStore::NowNextStore(Ask ask, State state, Clock clock, QObject* parent)
    : QObject(parent), m_ask(std::move(ask)), m_state(std::move(state)), m_clock(std::move(clock)) {
    if (!m_ask)
        m_ask = [](QStringList ids) { return GuideService::nowNext(std::move(ids)); };
    if (!m_state)
        m_state = [] { return GuideService::listState(); };
    if (!m_clock)
        m_clock = [] { return QDateTime::currentDateTimeUtc(); };
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &NowNextStore::refreshDue);
    m_progressTimer.setInterval(kProgressEvery);
    connect(&m_progressTimer, &QTimer::timeout, this, &NowNextStore::progressed);
}

QString NowNextStore::clockText(const QDateTime& when) {
    return when.toLocalTime().toString(QStringLiteral("HH:mm"));
}

void NowNextStore::ask(const QStringList& ids) {
    detach(_ask(ids), "now and next");
}

void NowNextStore::refreshDue() {
    detach(_refreshDue(), "now and next");
}

QCoro::Task<> NowNextStore::_refreshDue() {
    const QDateTime now = m_clock();
    QStringList due;
    for (auto it = m_known.cbegin(); it != m_known.cend(); ++it) {
        const QDateTime end = endOf(it.value());
        // A programme ending exactly now is due; channels with a call under way are left to it.
        if (end.isValid() && end <= now && !m_asking.contains(it.key()))
            due << it.key();
    }
    // Set before asking, so that an answer still showing the ended programme does not bring the
    // timer back at once: after a refresh at 20:00:00 the next try is at 20:00:30.
    m_retryFrom = now.addSecs(kRetryAfter.count());
    co_await _ask(std::move(due), true);
}

QCoro::Task<> NowNextStore::_ask(QStringList ids, bool again) {
    QStringList wanted;
    for (const auto& id : ids)
        if (!m_asking.contains(id) && (again || !m_known.contains(id)) && !wanted.contains(id))
            wanted << id;
    if (wanted.isEmpty()) {
        // The single-shot timer may have just fired, so it is set again even with nothing to ask.
        schedule();
        co_return;
    }
    // The store may be destroyed during an await; after each one, self is checked before any
    // member is touched.
    QPointer<NowNextStore> self(this);
    for (const auto& id : wanted)
        m_asking.insert(id);
    const Ask ask = m_ask; // the store may be gone when the answer comes
    const State state = m_state;
    QList<NowNext> answer;
    bool failed = false;
    try {
        answer = co_await ask(wanted);
    } catch (const std::exception& e) {
        // The rows simply show no guide.
        qDebug().noquote() << "[NowNext] guia indisponível:" << e.what();
        failed = true;
    }
    if (!self)
        co_return;
    // Cleared on failure too, or these channels could not be asked again; their old answers stay
    // in m_known.
    for (const auto& id : wanted)
        m_asking.remove(id);
    if (failed) {
        schedule();
        co_return;
    }
    // Channels the answer leaves out (another list's) are known to have nothing.
    for (const auto& id : wanted)
        m_known.insert(id, NowNext{id, {}, {}});
    for (const auto& n : answer)
        if (wanted.contains(n.catalog_id))
            m_known.insert(n.catalog_id, n);
    const bool nothing = std::all_of(wanted.cbegin(), wanted.cend(),
                                     [this](const QString& id) { return empty(m_known[id]); });
    // Once read, the status is kept; if the read fails, m_listState stays unset and the next empty
    // batch tries again.
    if (nothing && !m_listState) {
        try {
            GuideListState read = co_await state();
            if (!self)
                co_return;
            m_listState = read;
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            qDebug().noquote() << "[NowNext] estado do guia:" << e.what();
        }
    }
    const bool missing = m_listState && (m_listState->status == QLatin1String("erro") ||
                                         m_listState->status == QLatin1String("por_canal"));
    for (const auto& id : wanted) {
        // One channel with a programme in the batch clears the mark for all of them.
        if (nothing && missing)
            m_noGuide.insert(id);
        else
            m_noGuide.remove(id);
    }
    emit changed(wanted);
    schedule();
}

void NowNextStore::schedule() {
    const QDateTime at = nextRefreshAt();
    if (!at.isValid()) {
        m_refreshTimer.stop();
        m_progressTimer.stop();
        return;
    }
    const QDateTime now = m_clock();
    // The retry limit wins over an earlier end: with an end at 20:00:10 and a limit of 20:00:30,
    // the timer waits for 20:00:30.
    const QDateTime when = m_retryFrom.isValid() && m_retryFrom > at ? m_retryFrom : at;
    // An end already past gives a negative distance, which becomes 0 and fires at once.
    m_refreshTimer.start(std::chrono::milliseconds(std::max<qint64>(0, now.msecsTo(when))));
    // Starting a running timer would begin its interval anew and delay the bars.
    if (!m_progressTimer.isActive())
        m_progressTimer.start();
}

QDateTime NowNextStore::nextRefreshAt() const {
    QDateTime earliest;
    for (const auto& n : m_known) {
        const QDateTime end = endOf(n);
        if (end.isValid() && (!earliest.isValid() || end < earliest))
            earliest = end;
    }
    return earliest;
}

QString NowNextStore::nowTitle(const QString& id) const {
    if (m_noGuide.contains(id))
        return QStringLiteral("Sem guia");
    const auto it = m_known.constFind(id);
    if (it == m_known.cend() || !it->now)
        return {};
    return QStringLiteral("Agora: ") + it->now->title;
}

QString NowNextStore::nowLine(const QString& id) const {
    const auto it = m_known.constFind(id);
    if (it == m_known.cend() || !it->now)
        return {};
    return QStringLiteral("Agora: ") + it->now->title;
}

QString NowNextStore::nowTime(const QString& id) const {
    const auto it = m_known.constFind(id);
    if (it == m_known.cend() || !it->now)
        return {};
    return clockText(it->now->start) + QStringLiteral("–") + clockText(it->now->stop);
}

double NowNextStore::nowProgress(const QString& id) const {
    const auto it = m_known.constFind(id);
    if (it == m_known.cend() || !it->now)
        return -1;
    // Uses the same clock as the refresh, so the bar and the programme's end agree.
    return it->now->progressAt(m_clock());
}

QString NowNextStore::nextText(const QString& id) const {
    const auto it = m_known.constFind(id);
    if (it == m_known.cend() || !it->next)
        return {};
    return QStringLiteral("A seguir: ") + it->next->title + QStringLiteral(" · ") +
           clockText(it->next->start);
}

} // namespace palomir::screens
