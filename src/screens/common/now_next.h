#pragma once

#include "services/guide_service.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <functional>

namespace palomir::screens {

// What is on now and next on the channels a list shows, asked once per batch of channels (a page
// of rows, a row of tiles) and asked again for a channel when its programme ends.
//
// "Sem guia" is said only where the list's guide is known to be missing: a batch answered with
// nothing for any of its channels while the list's guide failed ("erro") or is read channel by
// channel ("por_canal") and none came. A list whose guide was never read says nothing, and so
// does a channel the guide has no programmes for.
class NowNextStore : public QObject {
    Q_OBJECT

public:
    using Ask = std::function<QCoro::Task<QList<NowNext>>(QStringList)>;
    using State = std::function<QCoro::Task<GuideListState>()>;
    using Clock = std::function<QDateTime()>;

    // How often the progress bars move.
    static constexpr std::chrono::seconds kProgressEvery{30};
    // The soonest a channel is asked again when its answer has not moved past the end yet (the
    // server's clock may trail ours).
    static constexpr std::chrono::seconds kRetryAfter{30};

    // Without `ask`, `state` or `clock`: the guide service and the wall clock.
    explicit NowNextStore(Ask ask = {}, State state = {}, Clock clock = {},
                          QObject* parent = nullptr);

    // Asks now and next of these channels in one call; channels already known are left out.
    void ask(const QStringList& ids);
    // With `again`, known channels are asked too.
    QCoro::Task<> _ask(QStringList ids, bool again = false);
    // Asks again, in one call, the channels whose programme has ended by the clock.
    void refreshDue();
    QCoro::Task<> _refreshDue();

    // "Agora: TITLE", "Sem guia", or empty.
    QString nowTitle(const QString& id) const;
    // "Agora: TITLE", or empty: the one line a channel tile has room for.
    QString nowLine(const QString& id) const;
    // "HH:MM–HH:MM" of the programme on now, empty without one.
    QString nowTime(const QString& id) const;
    // The part of the programme on now that has passed, 0..1; below 0 without one.
    double nowProgress(const QString& id) const;
    // "A seguir: TITLE · HH:MM", empty without one.
    QString nextText(const QString& id) const;

    // The moment the earliest shown programme ends; invalid when none is on.
    QDateTime nextRefreshAt() const;
    QTimer& refreshTimer() { return m_refreshTimer; }
    QTimer& progressTimer() { return m_progressTimer; }

    // "HH:MM" in the viewer's local time.
    static QString clockText(const QDateTime& when);

signals:
    // New answers for these channels.
    void changed(const QStringList& ids);
    // Every progress bar moved.
    void progressed();

private:
    void schedule();

    Ask m_ask;
    State m_state;
    Clock m_clock;
    QHash<QString, NowNext> m_known;
    QSet<QString> m_asking;
    QSet<QString> m_noGuide;
    // The list's guide status, read once when an answer first comes back empty.
    std::optional<GuideListState> m_listState;
    // Before this, a refresh is not tried again.
    QDateTime m_retryFrom;
    QTimer m_refreshTimer;
    QTimer m_progressTimer;
};

} // namespace palomir::screens
