#pragma once

#include "services/catalog_service.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace palomir {

// One programme of a channel's guide; times are instants (UTC), shown in the viewer's local time.
struct GuideProgramme {
    QString catalog_id; // the channel, where the answer names it (grid rows)
    QString title;
    QString description;
    QDateTime start;
    QDateTime stop;
    bool archive = false; // in the channel's archive: it can be played from the start

    // The part of it that has passed at `now`, 0..1.
    double progressAt(const QDateTime& now) const;
    bool isOn(const QDateTime& now) const { return start <= now && now < stop; }
    static GuideProgramme fromRow(const QJsonObject& row);
};

// What is on a channel now and what comes next; both absent for a channel without a guide.
struct NowNext {
    QString catalog_id;
    std::optional<GuideProgramme> now;
    std::optional<GuideProgramme> next;

    static NowNext fromRow(const QJsonObject& row);
};

// The guide of the linked list, as its row tells it.
struct GuideListState {
    QString status;     // "pronto", "parcial", "erro", "por_canal"; empty before the first read
    QString listStatus; // the list's own import: "importando", "pronto", "erro"; empty: no list
    QString error;
    QDateTime updatedAt;
    int correctionMinutes = 0;

    static GuideListState fromRow(const QJsonObject& row);
};

// The programme guide of the linked list: stateless operations over the shared backend client.
class GuideService {
public:
    static constexpr int kMaxChannelsPerAsk = 500;
    static constexpr int kMaxGridHours = 24;

    // Now and next of the channels, in the order asked; channels of other lists are left out.
    static QCoro::Task<QList<NowNext>> nowNext(QStringList catalogIds);
    // Every programme of the channels overlapping [from, to) (at most a day), by channel in the
    // order asked, then by start.
    static QCoro::Task<QList<GuideProgramme>> grid(QStringList catalogIds, QDateTime from,
                                                   QDateTime to);
    // The address that plays a programme of the archive from its start; BackendError with the
    // backend's reason (in Portuguese) when it cannot be played.
    static QCoro::Task<QString> programmeUrl(QString catalogId, QDateTime start);
    static QCoro::Task<GuideListState> listState();
    // The owner's correction of a shifted guide, in minutes (-720..720).
    static QCoro::Task<int> setCorrection(int minutes);

    // The live channels of the list a guide shows, by channel number (the +18 ones left out).
    static QCoro::Task<QList<CatalogItem>> channels(int offset, int limit);

    // A timestamp as the procedures take it.
    static QString timestamp(const QDateTime& when);
};

} // namespace palomir
