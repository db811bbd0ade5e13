/*
 * Drives a TV guide grid of channels down and time across, and starts playback from it. The state
 * keeps a window start, a focused row and a focused moment, the anchor; the focused programme is
 * looked up from the last two whenever it is needed. Moves go through setWindow and setFocus,
 * which repaint the affected rows, emit signals and call ensureLoaded. That one fetches more
 * channels and asks for the guide in blocks of channels by blocks of hours, keeping track of what
 * was asked and what arrived. Answers land in m_programmes, from which GuideRows serves cells to
 * the view. The coroutines hold a QPointer to the state, because the screen may be gone when an
 * await returns.
 */
#include "screens/guide/guide_screen.h"

#include "platform/detach.h"
#include "screens/routes.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

namespace palomir::screens {

namespace {
constexpr qint64 kColumnSecs = GuideScreenState::kColumnMinutes * 60;
constexpr qint64 kSpanSecs = kColumnSecs * GuideScreenState::kWindowColumns;
constexpr qint64 kBlockSecs = GuideScreenState::kTimeBlockHours * 3600;
// Asked beyond each side of the window, so that a step along time finds its cell there.
constexpr qint64 kMarginSecs = 3600;

// Columns are aligned on multiples of kColumnSecs since the epoch. The second modulo keeps the
// remainder positive for times before 1970: with 1800 s columns, 4000 gives 3600 and -100 gives
// -1800, not 0.
QDateTime floorColumn(const QDateTime& t) {
    const qint64 s = t.toSecsSinceEpoch();
    return QDateTime::fromSecsSinceEpoch(s - ((s % kColumnSecs) + kColumnSecs) % kColumnSecs);
}

QDateTime ceilColumn(const QDateTime& t) {
    const QDateTime f = floorColumn(t);
    return f == t ? f : f.addSecs(kColumnSecs);
}

QString hhmm(const QDateTime& t) {
    return t.toLocalTime().toString(QStringLiteral("HH:mm"));
}

// The day must be valid: dayOfWeek() runs from 1 (Monday) to 7 (Sunday), but is 0 for an invalid
// date, which would index before the array.
QString weekday(const QDate& day) {
    static const char* names[] = {"Segunda", "Terça",  "Quarta", "Quinta",
                                  "Sexta",   "Sábado", "Domingo"};
    return QString::fromUtf8(names[day.dayOfWeek() - 1]);
}

// The midpoint of the part of the programme inside the window, so that an anchor put there is in
// view. For 20:00 to 22:00 in a window that opens at 21:00, it is 21:30.
QDateTime middle(const GuideProgramme& p, const QDateTime& from, const QDateTime& to) {
    const QDateTime a = std::max(p.start, from);
    const QDateTime b = std::min(p.stop, to);
    return a.addSecs(a.secsTo(b) / 2);
}
} // namespace

// Only binds the reference: the state builds this model as a member, while its own construction is
// still going on.
GuideRows::GuideRows(GuideScreenState& state) : m_state(state) {}

int GuideRows::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_state.m_channels.size());
}

QVariant GuideRows::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_state.m_channels.size())
        return {};
    const CatalogItem& c = m_state.m_channels.at(index.row());
    switch (role) {
    case IdRole:
        return c.id;
    case NumberRole:
        return c.channel_num ? QString::number(*c.channel_num) : QString();
    case NameRole:
        return c.title;
    case LogoRole:
        return c.coverUrl();
    // Computed from the state at each read, nothing is kept here, so a change shows only after
    // cellsChanged tells the view to read again.
    case CellsRole:
        return m_state.cells(index.row());
    case NoteRole: {
        // An empty row means either that the guide answered with nothing for these hours or that
        // the answer is still awaited; arrived() tells the two apart.
        if (!m_state.cells(index.row()).isEmpty())
            return QString();
        return m_state.arrived(index.row()) ? QStringLiteral("Sem programação")
                                            : QStringLiteral("Carregando…");
    }
    }
    return {};
}

QHash<int, QByteArray> GuideRows::roleNames() const {
    return {{IdRole, "channelId"}, {NumberRole, "number"}, {NameRole, "name"},
            {LogoRole, "logo"},    {CellsRole, "cells"},   {NoteRole, "note"}};
}

// Clamps the range, so callers may pass a whole channel block that runs past the last row, or last
// = -1 for an empty list, which emits nothing.
void GuideRows::cellsChanged(int first, int last) {
    first = std::max(first, 0);
    last = std::min(last, rowCount() - 1);
    if (first <= last)
        emit dataChanged(index(first), index(last), {CellsRole, NoteRole});
}

GuideScreenState::GuideScreenState(QString title, ChannelSource channels, Clock clock, Grid grid,
                                   QObject* parent)
    : QObject(parent), m_title(std::move(title)), m_source(std::move(channels)),
      m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      m_grid(grid ? std::move(grid) : Grid(&GuideService::grid)), m_rows(*this) {
    // Paging goes on from the end of the channels handed over. A source without a fetch has
    // nothing more to give, so the list counts as complete from the start.
    m_channels = m_source.loaded;
    m_channelsDone = !m_source.fetch;
    m_anchor = now();
    m_viewStart = floorColumn(m_anchor);
    // The live flags and the line at now follow the clock.
    m_tick.setInterval(30000);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        m_rows.cellsChanged(0, static_cast<int>(m_channels.size()) - 1);
        emit windowChanged();
    });
    m_tick.start();
    // Comes last because it reads the channels, the window start and the focused row set up above.
    ensureLoaded();
}

QDateTime GuideScreenState::windowEnd() const {
    return m_viewStart.addSecs(kSpanSecs);
}

// Yesterday is offered as soon as one channel has an archive. The answer can change when a page of
// channels arrives, and firstDay(), days() and chooseDay() change with it.
bool GuideScreenState::hasYesterday() const {
    return std::any_of(m_channels.begin(), m_channels.end(),
                       [](const CatalogItem& c) { return c.tv_archive; });
}

QDateTime GuideScreenState::firstDay() const {
    const QDate today = now().toLocalTime().date();
    return today.addDays(hasYesterday() ? -1 : 0).startOfDay();
}

// An exclusive bound, the local midnight after the last day offered. Were kDaysAhead 2, on the
// 10th it would be the 13th at 00:00.
QDateTime GuideScreenState::lastDay() const {
    return now().toLocalTime().date().addDays(kDaysAhead + 1).startOfDay();
}

QString GuideScreenState::dayName(const QDate& day) const {
    const qint64 offset = now().toLocalTime().date().daysTo(day);
    if (offset == 0)
        return QStringLiteral("Hoje");
    if (offset == 1)
        return QStringLiteral("Amanhã");
    if (offset == -1)
        return QStringLiteral("Ontem");
    return weekday(day);
}

QVariantList GuideScreenState::days() const {
    QVariantList out;
    const QDate today = now().toLocalTime().date();
    for (int offset = hasYesterday() ? -1 : 0; offset <= kDaysAhead; ++offset)
        out << QVariantMap{{"label", dayName(today.addDays(offset))}, {"offset", offset}};
    return out;
}

int GuideScreenState::dayOffset() const {
    return static_cast<int>(now().toLocalTime().date().daysTo(m_anchor.toLocalTime().date()));
}

QStringList GuideScreenState::columns() const {
    QStringList out;
    for (int i = 0; i < kWindowColumns; ++i)
        out << hhmm(m_viewStart.addSecs(i * kColumnSecs));
    return out;
}

// The position of now as a fraction of the window, or -1 when now is outside it. In a three-hour
// window, 45 minutes after its start gives 0.25; the end itself is already outside.
double GuideScreenState::nowAt() const {
    const qint64 at = m_viewStart.secsTo(now());
    return at < 0 || at >= kSpanSecs ? -1.0 : static_cast<double>(at) / kSpanSecs;
}

// Null for a row out of range and for a channel whose guide has not been answered; a channel known
// to have no programmes gives an empty map. The pointer leads into m_programmes, so don't keep it
// across a change of that map.
const QMap<qint64, GuideProgramme>* GuideScreenState::programmesOf(int row) const {
    if (row < 0 || row >= m_channels.size())
        return nullptr;
    auto it = m_programmes.constFind(m_channels.at(row).id);
    return it == m_programmes.cend() ? nullptr : &it.value();
}

std::optional<GuideProgramme> GuideScreenState::programmeAt(int row, const QDateTime& when) const {
    const auto* programmes = programmesOf(row);
    if (!programmes)
        return std::nullopt;
    // The map is keyed by start, so the candidate is the entry just before the first one starting
    // after the moment. With 20:00 to 21:00 and 21:30 to 22:00, asking for 21:10 steps back to the
    // first, whose stop has passed, and gives none. A stop is exclusive: at 21:00 the first one is
    // already over.
    auto it = programmes->upperBound(when.toSecsSinceEpoch());
    if (it == programmes->cbegin())
        return std::nullopt;
    --it;
    if (it->stop > when)
        return *it;
    return std::nullopt;
}

// True once each time block that the window touches has been answered for the row's channel block.
// The margin that ensureLoaded asks for on both sides doesn't count here.
bool GuideScreenState::arrived(int row) const {
    const int cb = row / kChannelBlock;
    const qint64 from = m_viewStart.toSecsSinceEpoch();
    for (qint64 tb = from / kBlockSecs; tb * kBlockSecs < from + kSpanSecs; ++tb)
        if (!m_arrived.contains({cb, tb}))
            return false;
    return true;
}

// The focus is a row and a moment, not a programme, so it can rest where no guide is loaded and
// finds its programme once the answer arrives.
std::optional<GuideProgramme> GuideScreenState::focused() const {
    return programmeAt(m_row, m_anchor);
}

QVariantList GuideScreenState::cells(int row) const {
    QVariantList out;
    const auto* programmes = programmesOf(row);
    if (!programmes)
        return out;
    const QDateTime from = m_viewStart;
    const QDateTime to = windowEnd();
    const QDateTime at = now();
    const std::optional<GuideProgramme> current = row == m_row ? focused() : std::nullopt;
    // Steps back one entry, since the programme before the first one starting in the window may
    // still be running when it opens; the stop check in the loop drops it if not.
    auto it = programmes->upperBound(from.toSecsSinceEpoch());
    if (it != programmes->cbegin())
        --it;
    for (; it != programmes->cend() && it->start < to; ++it) {
        if (it->stop <= from)
            continue;
        const QDateTime a = std::max(it->start, from);
        const QDateTime b = std::min(it->stop, to);
        // x and w are fractions of the window, cut at its edges, while the time stays the real
        // start. In a window from 20:00 to 23:00, a programme from 19:30 to 20:30 gets x 0, w 1/6,
        // the time 19:30 and clippedLeft.
        out << QVariantMap{
            {"x", static_cast<double>(from.secsTo(a)) / kSpanSecs},
            {"w", static_cast<double>(a.secsTo(b)) / kSpanSecs},
            {"title", it->title},
            {"time", hhmm(it->start)},
            {"focused", current && current->start == it->start},
            {"live", it->isOn(at)},
            {"archive", it->archive},
            {"clippedLeft", it->start < from},
            {"clippedRight", it->stop > to},
        };
    }
    return out;
}

QString GuideScreenState::detailTitle() const {
    if (auto p = focused())
        return p->title;
    return m_channels.isEmpty() ? QString() : QStringLiteral("Sem programação");
}

QString GuideScreenState::detailTime() const {
    if (auto p = focused())
        return hhmm(p->start) + QStringLiteral("–") + hhmm(p->stop);
    return {};
}

QString GuideScreenState::detailDay() const {
    // The day is that of the programme's start: one begun at 23:30 keeps that day's name even when
    // the anchor lies after midnight.
    const QDateTime when = focused() ? focused()->start : m_anchor;
    const QDate day = when.toLocalTime().date();
    const QString name = dayName(day);
    const qint64 offset = now().toLocalTime().date().daysTo(day);
    if (offset >= -1 && offset <= 1)
        return name;
    return name + QStringLiteral(", ") + day.toString(QStringLiteral("dd/MM"));
}

QString GuideScreenState::detailDescription() const {
    if (auto p = focused())
        return p->description;
    return {};
}

// The cases follow the same tests as _enter(), so the text matches what OK does; change the two
// together.
QString GuideScreenState::detailAction() const {
    const auto p = focused();
    const QDateTime at = now();
    if (!p || p->isOn(at))
        return QStringLiteral("Ao vivo · OK para assistir");
    if (p->stop <= at && p->archive)
        return QStringLiteral("Gravado · OK para assistir desde o início");
    if (p->stop <= at)
        return QStringLiteral("Fora do arquivo do canal");
    return QStringLiteral("Ainda não começou");
}

QString GuideScreenState::detailChannel() const {
    return m_row < m_channels.size() ? m_channels.at(m_row).title : QString();
}

void GuideScreenState::setWindow(QDateTime start) {
    const QDateTime low = firstDay();
    const QDateTime high = lastDay().addSecs(-kSpanSecs);
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. The anchor isn't touched, so a caller whose anchor may end up outside the window
    // has to move it.
    start = std::clamp(start, low, std::max(low, high));
    if (start == m_viewStart)
        return;
    m_viewStart = start;
    m_rows.cellsChanged(0, static_cast<int>(m_channels.size()) - 1);
    emit windowChanged();
    ensureLoaded();
}

// Neither the row nor the anchor is checked here; callers pass a row in range. The state is set
// before the repaints, as cells() reads it to flag the focused cell, and the old row is repainted
// to lose that flag.
void GuideScreenState::setFocus(int row, QDateTime anchor) {
    const int old = m_row;
    m_row = row;
    m_anchor = std::move(anchor);
    m_rows.cellsChanged(old, old);
    m_rows.cellsChanged(row, row);
    emit focusChanged();
    emit windowChanged(); // the day may have changed
    ensureLoaded();
}

// Moves the window only when the programme sticks out of it. With half-hour columns and a window
// from 18:00 to 21:00, a programme from 20:45 to 21:45 moves it to 19:00, just enough for the end
// to show. One longer than the window opens at its start instead, which is what the min picks.
void GuideScreenState::showCell(const GuideProgramme& p) {
    QDateTime start = m_viewStart;
    if (p.start < start)
        start = floorColumn(std::max(p.start, firstDay()));
    else if (p.stop > windowEnd())
        start = std::min(floorColumn(p.start), ceilColumn(p.stop).addSecs(-kSpanSecs));
    setWindow(start);
    // After setWindow, because the midpoint depends on the window as it was really placed,
    // clamping included.
    setFocus(m_row, middle(p, m_viewStart, windowEnd()));
}

void GuideScreenState::right() {
    const auto p = focused();
    // The stop is exclusive, so a programme that follows without a gap is found at that very
    // moment.
    const QDateTime target = p ? p->stop : floorColumn(m_anchor).addSecs(kColumnSecs);
    if (target >= lastDay())
        return;
    if (auto next = programmeAt(m_row, target)) {
        showCell(*next);
        return;
    }
    // No guide there (yet): a column at a time.
    const QDateTime anchor = floorColumn(target).addSecs(kColumnSecs / 2);
    // Scrolls so that the anchor's column becomes the last one: with half-hour columns and a
    // three-hour window, an anchor at 21:15 gives 18:30 to 21:30.
    if (anchor >= windowEnd())
        setWindow(floorColumn(anchor).addSecs(kColumnSecs - kSpanSecs));
    setFocus(m_row, anchor);
}

void GuideScreenState::left() {
    const auto p = focused();
    // One second before the start, so that a previous programme ending exactly there still counts
    // as running: from 20:00 the lookup is at 19:59:59.
    const QDateTime target = p ? p->start.addSecs(-1) : floorColumn(m_anchor).addSecs(-1);
    if (target < firstDay())
        return;
    if (auto previous = programmeAt(m_row, target)) {
        showCell(*previous);
        return;
    }
    const QDateTime anchor = floorColumn(target).addSecs(kColumnSecs / 2);
    if (anchor < m_viewStart)
        setWindow(floorColumn(anchor));
    setFocus(m_row, anchor);
}

void GuideScreenState::moveRows(int by) {
    if (m_channels.isEmpty())
        return;
    // Steps past either end stop at the first or last row, and a move that changes nothing emits
    // nothing.
    const int row = std::clamp(m_row + by, 0, static_cast<int>(m_channels.size()) - 1);
    if (row == m_row)
        return;
    // The time stays: the neighbour's programme at the same moment.
    setFocus(row, m_anchor);
    emit rowRequested(row);
}

void GuideScreenState::chooseDay(int offset) {
    const QDateTime at = now();
    const QDate today = at.toLocalTime().date();
    offset = std::clamp(offset, hasYesterday() ? -1 : 0, kDaysAhead);
    // Today opens at now; another day at the time of day the viewer is looking at.
    const QDateTime anchor =
        offset == 0 ? at : QDateTime(today.addDays(offset), m_anchor.toLocalTime().time());
    // Near the end of the last day setWindow opens earlier than asked: for 23:40 and a three-hour
    // window it opens at 21:00, and the anchor is still in view.
    setWindow(floorColumn(anchor));
    setFocus(m_row, anchor);
}

// Negative columns go back. The window moves first, then an anchor left outside is pulled to the
// middle of the nearest edge column; an anchor still in view stays where it is.
void GuideScreenState::scroll(int columns) {
    setWindow(m_viewStart.addSecs(columns * kColumnSecs));
    if (m_anchor < m_viewStart)
        setFocus(m_row, m_viewStart.addSecs(kColumnSecs / 2));
    else if (m_anchor >= windowEnd())
        setFocus(m_row, windowEnd().addSecs(-kColumnSecs / 2));
}

void GuideScreenState::focusCell(int row, int cell) {
    if (row < 0 || row >= m_channels.size())
        return;
    // The cell index counts the cells shown now, so it has to come from the current window. The
    // anchor goes to the middle of the visible part: x 0.25 and w 0.5 give half the window.
    const QVariantList shown = cells(row);
    if (cell < 0 || cell >= shown.size())
        return;
    const double x = shown.at(cell).toMap().value("x").toDouble();
    const double w = shown.at(cell).toMap().value("w").toDouble();
    setFocus(row, m_viewStart.addSecs(static_cast<qint64>((x + w / 2) * kSpanSecs)));
}

// Unlike moveRows() and focusChannel(), this doesn't emit rowRequested.
void GuideScreenState::focusRowAt(int row) {
    if (row >= 0 && row < m_channels.size() && row != m_row)
        setFocus(row, m_anchor);
}

// Called back from the player as its channel changes, so the guide follows. An id not in the list
// leaves the focus alone.
void GuideScreenState::focusChannel(const QString& id) {
    for (int row = 0; row < m_channels.size(); ++row)
        if (m_channels.at(row).id == id) {
            if (row != m_row) {
                setFocus(row, m_anchor);
                emit rowRequested(row);
            }
            return;
        }
}

void GuideScreenState::back() {
    if (auto* navigator = ui::context().navigator)
        navigator->pop();
}

void GuideScreenState::enter() {
    // The wrapper drops the result of _enter() to give detach a plain task. The pointer is a
    // parameter, not a capture: parameters are copied into the coroutine frame, whereas captures
    // would die with the temporary lambda at the first suspension.
    detach([](GuideScreenState* self) -> QCoro::Task<> { co_await self->_enter(); }(this),
           "GuideScreenState::enter");
}

void GuideScreenState::_playRecorded(const QString& url, const QString& title,
                                     const CatalogItem& channel) {
    // The player's archive mode: seekable, no history, "Ao vivo" back to the channel, whose
    // keys zap along the guide's channels.
    QPointer<GuideScreenState> self(this);
    // Once the channel list is complete an empty fetch is passed, the same sign of completeness
    // that the constructor reads. The callback holds a QPointer because it may be called after
    // this screen is gone.
    ChannelSource source{m_channels, m_channelsDone ? PagedList::Fetch() : m_source.fetch,
                         m_source.pageSize, [self](const CatalogItem& item) {
                             if (self)
                                 self->focusChannel(item.id);
                         }};
    pushPlayer(PlayerInput{url, title, std::nullopt, std::nullopt, -1, std::move(source),
                           channel.streamUrl()});
}

QCoro::Task<GuideScreenState::Entered> GuideScreenState::_enter() {
    if (m_row >= m_channels.size())
        co_return Entered::Nothing;
    // The channel and the programme are copied, since the focus, the lists or the screen itself
    // may change during the await below.
    const CatalogItem channel = m_channels.at(m_row);
    const std::optional<GuideProgramme> p = focused();
    const QDateTime at = now();
    // Without a known programme the channel is played live too, so a missing guide doesn't stop
    // anyone from watching.
    if (!p || p->isOn(at)) {
        QPointer<GuideScreenState> self(this);
        ChannelSource source{m_channels, m_channelsDone ? PagedList::Fetch() : m_source.fetch,
                             m_source.pageSize, [self](const CatalogItem& item) {
                                 if (self)
                                     self->focusChannel(item.id);
                             }};
        playChannel(channel, std::move(source));
        co_return Entered::Live;
    }
    // Yet to start, or over and not archived: nothing is played and the caller learns so from
    // Details.
    if (p->stop > at || !p->archive)
        co_return Entered::Details;
    QPointer<GuideScreenState> self(this);
    const QString title = p->title;
    QString url;
    try {
        url = co_await GuideService::programmeUrl(channel.id, p->start);
    } catch (const std::exception& e) {
        if (self && ui::context().messenger)
            ui::context().messenger->show(QStringLiteral("Não foi possível abrir o programa: ") +
                                          QString::fromUtf8(e.what()));
        co_return Entered::Nothing;
    }
    // _playRecorded() reads members, so the screen must still exist here.
    if (!self)
        co_return Entered::Nothing;
    _playRecorded(url, title, channel);
    co_return Entered::CatchUp;
}

void GuideScreenState::setVisibleRows(int first, int last) {
    if (first == m_firstVisible && last == m_lastVisible)
        return;
    m_firstVisible = std::max(0, first);
    m_lastVisible = std::max(m_firstVisible, last);
    ensureLoaded();
}

void GuideScreenState::ensureLoaded() {
    const int count = static_cast<int>(m_channels.size());
    // The next page is asked for once the view or the focus comes within one block of the end.
    // Repeated calls are harmless, as _moreChannels() returns at once while a page is on its way.
    if (!m_channelsDone && std::max(m_lastVisible, m_row) + kChannelBlock >= count)
        detach(_moreChannels(), "GuideScreenState::_moreChannels");
    if (count == 0)
        return;
    // The blocks in view and the focused row's, not those between.
    QList<int> blocks;
    // The visible range may reach beyond the loaded channels, so both ends are held to the last
    // row.
    for (int cb = std::min(m_firstVisible, count - 1) / kChannelBlock;
         cb <= std::min(m_lastVisible, count - 1) / kChannelBlock; ++cb)
        blocks << cb;
    if (m_row < count && !blocks.contains(m_row / kChannelBlock))
        blocks << m_row / kChannelBlock;
    std::sort(blocks.begin(), blocks.end());
    const qint64 from = m_viewStart.toSecsSinceEpoch() - kMarginSecs;
    const qint64 to = m_viewStart.toSecsSinceEpoch() + kSpanSecs + kMarginSecs;
    // One ask for the blocks of channels missing the same hours: a step costs one round trip.
    QMap<QPair<qint64, qint64>, QList<int>> missing;
    for (int cb : blocks) {
        // A block of the last page may grow: it is asked once complete.
        if ((cb + 1) * kChannelBlock > count && !m_channelsDone)
            continue;
        // The first and last missing time blocks, -1 for none. If 5 and 7 are missing and 6 is
        // not, 5 to 7 is asked as one range; programmes that come twice replace themselves, being
        // keyed by start.
        qint64 low = -1, high = -1;
        for (qint64 tb = from / kBlockSecs; tb * kBlockSecs < to; ++tb)
            if (!m_asked.contains({cb, tb})) {
                low = low < 0 ? tb : low;
                high = tb;
            }
        if (low >= 0)
            missing[{low, high}] << cb;
    }
    for (auto it = missing.cbegin(); it != missing.cend(); ++it) {
        // Marked before the request starts, so that a move made while it is under way doesn't ask
        // for the same blocks again. _ask() takes the marks back on failure.
        for (int cb : it.value())
            for (qint64 tb = it.key().first; tb <= it.key().second; ++tb)
                m_asked.insert({cb, tb});
        detach(_ask(it.value(), it.key().first, it.key().second), "GuideScreenState::_ask");
    }
}

QCoro::Task<> GuideScreenState::_ask(QList<int> channelBlocks, qint64 firstBlock,
                                     qint64 lastBlock) {
    QPointer<GuideScreenState> self(this);
    // The ids are gathered before the await, while the rows are known to match the blocks;
    // afterwards the answer is filed by id.
    QStringList ids;
    for (int cb : channelBlocks)
        for (int row = cb * kChannelBlock;
             row < std::min((cb + 1) * kChannelBlock, static_cast<int>(m_channels.size())); ++row)
            ids << m_channels.at(row).id;
    const QDateTime from = QDateTime::fromSecsSinceEpoch(firstBlock * kBlockSecs);
    const QDateTime to = QDateTime::fromSecsSinceEpoch((lastBlock + 1) * kBlockSecs);
    // A copy in the coroutine frame, so the function outlives the screen if that is destroyed
    // during the await.
    Grid grid = m_grid;
    ++m_pending;
    QList<GuideProgramme> answer;
    try {
        answer = co_await grid(ids, from, to);
    } catch (const std::exception& e) {
        // Checked before members are touched, on this path as on the successful one.
        if (!self)
            co_return;
        --m_pending;
        // Asked again when the view next moves.
        for (int cb : channelBlocks)
            for (qint64 tb = firstBlock; tb <= lastBlock; ++tb)
                m_asked.remove({cb, tb});
        m_message = QStringLiteral("Erro ao carregar o guia: ") + QString::fromUtf8(e.what());
        emit messageChanged();
        if (m_pending == 0)
            emit asksSettled();
        co_return;
    }
    if (!self)
        co_return;
    --m_pending;
    for (const QString& id : ids)
        m_programmes[id]; // a channel without programmes is known to have none
    // Set before the rows are repainted below, because the note of an empty row depends on it.
    for (int cb : channelBlocks)
        for (qint64 tb = firstBlock; tb <= lastBlock; ++tb)
            m_arrived.insert({cb, tb});
    // Keyed by start, so a programme that crosses a block edge and comes with two answers is
    // stored once.
    for (const GuideProgramme& p : answer)
        m_programmes[p.catalog_id].insert(p.start.toSecsSinceEpoch(), p);
    if (!m_message.isEmpty()) {
        m_message.clear();
        emit messageChanged();
    }
    for (int cb : channelBlocks)
        m_rows.cellsChanged(cb * kChannelBlock, (cb + 1) * kChannelBlock - 1);
    // The detail texts read the focused programme, which this answer may just have brought.
    if (channelBlocks.contains(m_row / kChannelBlock))
        emit focusChanged();
    if (m_pending == 0)
        emit asksSettled();
}

QCoro::Task<> GuideScreenState::_moreChannels() {
    // One page at a time: a second request from the same offset would append the same channels
    // twice.
    if (m_channelsLoading || m_channelsDone)
        co_return;
    QPointer<GuideScreenState> self(this);
    m_channelsLoading = true;
    const PagedList::Fetch fetch = m_source.fetch;
    const int size = std::max(m_source.pageSize, 1);
    const int offset = static_cast<int>(m_channels.size());
    QList<CatalogItem> page;
    try {
        page = co_await fetch(offset, size);
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        // The list isn't marked complete on failure, so the next ensureLoaded() near the end tries
        // again.
        m_channelsLoading = false;
        m_message = QStringLiteral("Erro ao carregar os canais: ") + QString::fromUtf8(e.what());
        emit messageChanged();
        co_return;
    }
    if (!self)
        co_return;
    // Cleared before the ensureLoaded() at the end, which may need to start the next page at once.
    m_channelsLoading = false;
    const bool hadYesterday = hasYesterday();
    if (!page.isEmpty()) {
        m_rows.beginInsertRows({}, offset, offset + static_cast<int>(page.size()) - 1);
        m_channels += page;
        m_rows.endInsertRows();
    }
    // A page shorter than asked ends the list: 37 channels for 50 asked is the last page. If
    // exactly 50 come, one more request is needed, and its empty page ends it.
    m_channelsDone = page.size() < size;
    if (hasYesterday() != hadYesterday)
        emit daysChanged();
    // The first page gives the focused row a channel, so the details that were empty have to be
    // read again.
    if (offset == 0)
        emit focusChanged();
    // The new channels may complete a block that was held back, or the view may still be close to
    // the end and need another page.
    ensureLoaded();
}

} // namespace palomir::screens
