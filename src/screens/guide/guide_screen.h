#pragma once

#include "screens/player/player_input.h"
#include "services/catalog_service.h"
#include "services/guide_service.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <functional>

namespace palomir::screens {

class GuideScreenState;

// The channel rows of the guide: one row per channel, its cells those of the window in view.
class GuideRows : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, NumberRole, NameRole, LogoRole, CellsRole, NoteRole };

    explicit GuideRows(GuideScreenState& state);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void cellsChanged(int first, int last);

private:
    friend class GuideScreenState;
    GuideScreenState& m_state;
};

// The programme guide over a list of channels: a window of hours across, a focused programme
// moved by keys, and the guide asked only for the channels and hours in view.
class GuideScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
    Q_PROPERTY(QVariantList days READ days NOTIFY daysChanged)
    Q_PROPERTY(int dayOffset READ dayOffset NOTIFY windowChanged)
    Q_PROPERTY(QStringList columns READ columns NOTIFY windowChanged)
    Q_PROPERTY(double nowAt READ nowAt NOTIFY windowChanged)
    Q_PROPERTY(int focusRow READ focusRow NOTIFY focusChanged)
    Q_PROPERTY(QString detailTitle READ detailTitle NOTIFY focusChanged)
    Q_PROPERTY(QString detailTime READ detailTime NOTIFY focusChanged)
    Q_PROPERTY(QString detailDay READ detailDay NOTIFY focusChanged)
    Q_PROPERTY(QString detailDescription READ detailDescription NOTIFY focusChanged)
    Q_PROPERTY(QString detailChannel READ detailChannel NOTIFY focusChanged)
    Q_PROPERTY(QString detailAction READ detailAction NOTIFY focusChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    static constexpr int kColumnMinutes = 30;
    static constexpr int kWindowColumns = 4;
    static constexpr int kChannelBlock = 20;
    static constexpr int kTimeBlockHours = 6;
    static constexpr int kChannelPage = 100;
    static constexpr int kDaysAhead = 6;

    using Clock = std::function<QDateTime()>;
    using Grid =
        std::function<QCoro::Task<QList<GuideProgramme>>(QStringList, QDateTime, QDateTime)>;
    // What Enter did.
    enum class Entered { Nothing, Live, CatchUp, Details };

    // Over the channels `channels` holds and, through its fetch, those it has not loaded yet.
    GuideScreenState(QString title, ChannelSource channels, Clock clock = {}, Grid grid = {},
                     QObject* parent = nullptr);

    QString title() const { return m_title; }
    QObject* rowsObject() { return &m_rows; }
    GuideRows& rows() { return m_rows; }
    QVariantList days() const;
    int dayOffset() const;
    QStringList columns() const;
    // Where now is across the window, 0..1; -1 outside it.
    double nowAt() const;
    int focusRow() const { return m_row; }
    QString detailTitle() const;
    QString detailTime() const;
    QString detailDay() const;
    QString detailDescription() const;
    QString detailChannel() const;
    // What Enter does on the focused programme, said to the viewer.
    QString detailAction() const;
    QString message() const { return m_message; }

    const QList<CatalogItem>& channels() const { return m_channels; }
    QDateTime windowStart() const { return m_viewStart; }
    QDateTime windowEnd() const;
    QDateTime anchor() const { return m_anchor; }
    // The focused programme, when the guide has one there.
    std::optional<GuideProgramme> focused() const;
    // The programme of `row` at `when`.
    std::optional<GuideProgramme> programmeAt(int row, const QDateTime& when) const;
    // The cells of a row in the window: {start, width} as parts of it, title, times and kind.
    QVariantList cells(int row) const;
    bool hasYesterday() const;

    Q_INVOKABLE void left();
    Q_INVOKABLE void right();
    Q_INVOKABLE void up() { moveRows(-1); }
    Q_INVOKABLE void down() { moveRows(1); }
    Q_INVOKABLE void pageUp() { moveRows(-pageRows()); }
    Q_INVOKABLE void pageDown() { moveRows(pageRows()); }
    Q_INVOKABLE void chooseDay(int offset);
    Q_INVOKABLE void focusCell(int row, int cell);
    // A row by its channel, at the same time.
    Q_INVOKABLE void focusRowAt(int row);
    // The wheel: the window by one column.
    Q_INVOKABLE void scroll(int columns);
    Q_INVOKABLE void enter();
    Q_INVOKABLE void back();
    // The rows the view shows; the guide is asked for them.
    Q_INVOKABLE void setVisibleRows(int first, int last);

    QCoro::Task<Entered> _enter();
    // Plays the channel's programme from `url` as a recording.
    void _playRecorded(const QString& url, const QString& title, const CatalogItem& channel);
    // Whether asks for programmes or channels are on their way.
    bool busy() const { return m_pending > 0 || m_channelsLoading; }
    // Puts the focus on the channel `id`, at the same time, where the guide has it.
    void focusChannel(const QString& id);

signals:
    void daysChanged();
    void windowChanged();
    void focusChanged();
    void messageChanged();
    // The view is asked to show the row.
    void rowRequested(int row);
    void asksSettled();

private:
    friend class GuideRows;
    QDateTime now() const { return m_clock(); }
    int pageRows() const { return std::max(1, m_lastVisible - m_firstVisible + 1); }
    void moveRows(int by);
    void setFocus(int row, QDateTime anchor);
    void setWindow(QDateTime start);
    void showCell(const GuideProgramme& p);
    QDateTime firstDay() const;
    QDateTime lastDay() const;
    void ensureLoaded();
    // The programmes of consecutive blocks of channels over time blocks [firstBlock, lastBlock].
    QCoro::Task<> _ask(QList<int> channelBlocks, qint64 firstBlock, qint64 lastBlock);
    QCoro::Task<> _moreChannels();
    QString dayName(const QDate& day) const;
    const QMap<qint64, GuideProgramme>* programmesOf(int row) const;
    // Whether the guide of the row's hours in view has come.
    bool arrived(int row) const;

    const QString m_title;
    ChannelSource m_source;
    Clock m_clock;
    Grid m_grid;
    GuideRows m_rows;
    QList<CatalogItem> m_channels;
    bool m_channelsDone = false;
    bool m_channelsLoading = false;
    QHash<QString, QMap<qint64, GuideProgramme>> m_programmes; // by channel, by start
    QSet<QPair<int, qint64>> m_asked;                          // (channel block, time block) asked
    QSet<QPair<int, qint64>> m_arrived;                        // and answered
    int m_pending = 0;
    QDateTime m_viewStart;
    QDateTime m_anchor;
    int m_row = 0;
    int m_firstVisible = 0;
    int m_lastVisible = 9;
    QString m_message;
    QTimer m_tick;
};

} // namespace palomir::screens
