// The guide screen's state against a real palomir-server that imported the demo provider's guide:
// what it asks for as the view moves (counted through the grid seam), the moves by keys and day
// chips, cells cut by the window and by midnight, and what Enter does on a programme.
#include "account_fixture.h"
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/media/media_engine.h"
#include "run_task.h"
#include "screens/browse/browse_screens.h"
#include "screens/guide/guide_screen.h"
#include "screens/player/player_screen.h"
#include "services/guide_service.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QSignalSpy>
#include <QtTest>

using namespace palomir;
using palomir::test::json;
using palomir::test::runTask;
using screens::GuideRows;
using screens::GuideScreenState;

namespace {

const char* kEmail = "grade@palomir.test";
constexpr int kChannels = 48;
constexpr qint64 kSpan = GuideScreenState::kColumnMinutes * 60 * GuideScreenState::kWindowColumns;

// The grid asks of one state, passed on to the guide service.
struct AskLog {
    struct Ask {
        QStringList ids;
        QDateTime from, to;
    };
    QList<Ask> asks;
    GuideScreenState::Grid grid() {
        return [this](QStringList ids, QDateTime from, QDateTime to) {
            asks << Ask{ids, from, to};
            return GuideService::grid(std::move(ids), std::move(from), std::move(to));
        };
    }
};

QString at(const QDateTime& t) {
    return t.toLocalTime().toString("dd/MM HH:mm");
}

} // namespace

class TestGuide : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void asksOnlyWhatIsInView();
    void leftAndRightCellByCell();
    void upAndDownKeepTheTime();
    void dayChips();
    void cellsCutByTheWindow();
    void programmeOverMidnight();
    void enter_data();
    void enter();
    void fromAChannelFolder();

private:
    std::unique_ptr<GuideScreenState> open(AskLog* log);
    void settle(GuideScreenState& state);
    // The server's own programmes of a row's channel over [from, to).
    QList<GuideProgramme> programmes(int row, const QDateTime& from, const QDateTime& to);
    screens::PlayerScreenState* pushedPlayer();

    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    QList<CatalogItem> m_channels; // by channel number
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
};

void TestGuide::initTestCase() {
    MediaEngine::initialize();
    m_provider = std::make_unique<test::ProviderProcess>(
        QStringList{"--channels", QString::number(kChannels)});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    m_server = std::make_unique<test::ServerProcess>(
        QStringList{"--provider-host", QString::fromStdString(m_provider->baseUrl())});
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    QString error;
    auto account = test::accountWithList(*m_server, kEmail, &error);
    QVERIFY2(account, qPrintable(error));
    QVERIFY(test::guideRead(*m_server, *account));

    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    ui::context() = {&m_navigator, &m_messenger, nullptr};
    m_navigator.push(ui::Route::Home, nullptr);
    runTask(m_client->signInWithPassword(kEmail, "segredo123"));
    // The channels' addresses are made from the linked account.
    AccountInfo::host = QString::fromStdString(m_provider->baseUrl());
    AccountInfo::username = "demo";
    AccountInfo::password = "demo";
    m_channels = runTask(GuideService::channels(0, 500));
    QCOMPARE(m_channels.size(), kChannels);
    for (int i = 1; i < m_channels.size(); ++i)
        QVERIFY(m_channels[i - 1].channel_num.value_or(0) <= m_channels[i].channel_num.value_or(0));
}

void TestGuide::cleanup() {
    while (m_navigator.depth() > 1)
        m_navigator.pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestGuide::cleanupTestCase() {
    if (m_client)
        QTRY_COMPARE_WITH_TIMEOUT(m_client->requestsInFlight(), 0, 10000);
    ui::context() = {};
    AccountInfo::clear();
    backend::setShared(nullptr);
    m_client.reset();
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
    if (m_provider)
        m_provider->stop();
}

std::unique_ptr<GuideScreenState> TestGuide::open(AskLog* log) {
    // Pages of 20 channels: the list comes in as the view goes down.
    screens::ChannelSource source{{}, &GuideService::channels, 20, {}};
    auto state = std::make_unique<GuideScreenState>("Todos", std::move(source), nullptr,
                                                    log ? log->grid() : nullptr);
    return state;
}

void TestGuide::settle(GuideScreenState& state) {
    QTRY_VERIFY_WITH_TIMEOUT(!state.channels().isEmpty() && !state.busy(), 10000);
    QTest::qWait(50);
    QTRY_VERIFY(!state.busy());
}

QList<GuideProgramme> TestGuide::programmes(int row, const QDateTime& from, const QDateTime& to) {
    return runTask(GuideService::grid({m_channels[row].id}, from, to));
}

screens::PlayerScreenState* TestGuide::pushedPlayer() {
    if (m_navigator.depth() < 2 ||
        m_navigator.route(m_navigator.depth() - 1).page != ui::Route::Player)
        return nullptr;
    return qobject_cast<screens::PlayerScreenState*>(
        m_navigator.route(m_navigator.depth() - 1).state.get());
}

void TestGuide::asksOnlyWhatIsInView() {
    AskLog log;
    auto state = open(&log);
    QSignalSpy resets(&state->rows(), &QAbstractItemModel::modelReset);
    auto note = [&](int row) {
        return state->rows().data(state->rows().index(row), GuideRows::NoteRole).toString();
    };
    // Rows in before their programmes say so.
    QString firstNote;
    connect(&state->rows(), &QAbstractItemModel::rowsInserted, this, [&] {
        if (firstNote.isEmpty())
            firstNote = note(0);
    });
    QTRY_VERIFY(!state->channels().isEmpty());
    QCOMPARE(firstNote, "Carregando…");
    settle(*state);
    for (int row = 0; row < GuideScreenState::kChannelBlock; ++row)
        QCOMPARE(note(row), state->cells(row).isEmpty() ? "Sem programação" : "");
    // The view's first rows and the hours around now, in one ask: the first block of channels.
    const QDateTime from = state->windowStart().addSecs(-3600);
    const QDateTime to = state->windowEnd().addSecs(3600);
    QStringList firstBlock, secondBlock;
    for (int i = 0; i < GuideScreenState::kChannelBlock; ++i) {
        firstBlock << state->channels()[i].id;
        secondBlock << state->channels()[GuideScreenState::kChannelBlock + i].id;
    }
    // Two pages of channels, not all of them: the view shows ten.
    QCOMPARE(state->channels().size(), 40);
    QCOMPARE(log.asks.size(), 1);
    const auto first = log.asks.first();
    QCOMPARE(first.ids, firstBlock);
    QVERIFY2(first.from <= from && first.to >= to, qPrintable(at(first.from) + " " + at(first.to)));
    QVERIFY(first.from.secsTo(from) < GuideScreenState::kTimeBlockHours * 3600);
    QVERIFY(to.secsTo(first.to) < GuideScreenState::kTimeBlockHours * 3600);
    // The rows carry what the server has for them.
    const auto expected = programmes(0, state->windowStart(), state->windowEnd());
    const QVariantList cells = state->cells(0);
    QCOMPARE(cells.size(), expected.size());
    for (int i = 0; i < cells.size(); ++i)
        QCOMPARE(cells[i].toMap()["title"].toString(), expected[i].title);

    // Scrolled down: the block in view, the same hours, nothing asked twice.
    state->setVisibleRows(25, 34);
    settle(*state);
    QCOMPARE(log.asks.size(), 2);
    QCOMPARE(log.asks[1].ids, secondBlock);
    QCOMPARE(log.asks[1].from, first.from);
    QCOMPARE(log.asks[1].to, first.to);
    state->setVisibleRows(0, 9);
    state->setVisibleRows(25, 34);
    settle(*state);
    QCOMPARE(log.asks.size(), 2);

    // Hours later, both blocks in view: one ask for both, the new hours only.
    state->setVisibleRows(15, 24);
    while (state->windowEnd().addSecs(3600) <= first.to)
        state->scroll(1);
    settle(*state);
    QCOMPARE(log.asks.size(), 3);
    QCOMPARE(log.asks[2].ids, firstBlock + secondBlock);
    QCOMPARE(log.asks[2].from, first.to);

    // The last rows in view, the focus still on the first: those two blocks, not the ones between.
    QStringList lastBlock;
    for (int i = 2 * GuideScreenState::kChannelBlock; i < kChannels; ++i)
        lastBlock << state->channels()[i].id;
    state->setVisibleRows(40, 47);
    settle(*state);
    QCOMPARE(log.asks.size(), 4);
    QCOMPARE(log.asks[3].ids, lastBlock);
    const QDateTime known = log.asks[2].to;
    while (state->windowEnd().addSecs(3600) <= known)
        state->scroll(1);
    settle(*state);
    QCOMPARE(log.asks.size(), 5);
    QCOMPARE(log.asks[4].ids, firstBlock + lastBlock);
    QCOMPARE(resets.count(), 0);
}

void TestGuide::leftAndRightCellByCell() {
    auto state = open(nullptr);
    settle(*state);
    const auto first = state->focused();
    QVERIFY(first);
    QVERIFY(first->isOn(QDateTime::currentDateTimeUtc()));
    const QDateTime startWindow = state->windowStart();
    QList<QDateTime> starts{first->start};
    // Right, cell after cell, until the window has moved twice its width.
    while (state->windowStart() < startWindow.addSecs(2 * kSpan)) {
        const auto before = state->focused();
        state->right();
        settle(*state);
        const auto now = state->focused();
        QVERIFY(now);
        QCOMPARE(now->start, before->stop); // the next cell, none skipped
        QVERIFY(now->start < state->windowEnd() && now->stop > state->windowStart());
        int marked = 0;
        for (const auto& cell : state->cells(0))
            marked += cell.toMap()["focused"].toBool();
        QCOMPARE(marked, 1);
        QCOMPARE(state->detailTitle(), now->title);
        QCOMPARE(state->detailTime(), now->start.toLocalTime().toString("HH:mm") + "–" +
                                          now->stop.toLocalTime().toString("HH:mm"));
        starts << now->start;
        QVERIFY(starts.size() < 40);
    }
    // And back, the same cells in reverse.
    for (qsizetype i = starts.size() - 2; i >= 0; --i) {
        state->left();
        settle(*state);
        QVERIFY(state->focused());
        QCOMPARE(state->focused()->start, starts[i]);
        QVERIFY(state->windowStart() <= starts[i] || i == 0);
    }
}

void TestGuide::upAndDownKeepTheTime() {
    auto state = open(nullptr);
    settle(*state);
    state->right();
    state->right();
    settle(*state);
    const auto cell = state->focused();
    QVERIFY(cell);
    const QDateTime anchor = state->anchor();
    // The middle of the visible part of the focused cell.
    const QDateTime a = std::max(cell->start, state->windowStart());
    const QDateTime b = std::min(cell->stop, state->windowEnd());
    QCOMPARE(anchor, a.addSecs(a.secsTo(b) / 2));

    // Down and down again: each row's programme at that same moment, even where the middle row's
    // programme is shorter or longer.
    for (int row = 1; row <= 4; ++row) {
        state->down();
        settle(*state);
        QCOMPARE(state->focusRow(), row);
        QCOMPARE(state->anchor(), anchor);
        const auto expected = programmes(row, anchor, anchor.addSecs(1));
        if (expected.isEmpty()) {
            QVERIFY(!state->focused());
            continue;
        }
        QVERIFY(state->focused());
        QCOMPARE(state->focused()->start, expected.first().start);
        QCOMPARE(state->focused()->title, expected.first().title);
    }
    state->up();
    QCOMPARE(state->focusRow(), 3);

    // A page of the rows in view; the channels past the loaded ones come in.
    state->setVisibleRows(0, 9);
    QSignalSpy requested(state.get(), &GuideScreenState::rowRequested);
    state->pageDown();
    QCOMPARE(state->focusRow(), 13);
    QCOMPARE(requested.size(), 1);
    for (int i = 0; i < 3; ++i) {
        settle(*state);
        state->pageDown();
    }
    settle(*state);
    QCOMPARE(state->focusRow(), 43);
    QCOMPARE(state->channels().size(), kChannels);
    state->pageDown();
    QCOMPARE(state->focusRow(), kChannels - 1);
    for (int i = 0; i < 6; ++i)
        state->pageUp();
    QCOMPARE(state->focusRow(), 0);
    state->up();
    QCOMPARE(state->focusRow(), 0);
    QCOMPARE(state->anchor(), anchor);
}

void TestGuide::dayChips() {
    AskLog log;
    auto state = open(&log);
    settle(*state);
    const QDate today = QDate::currentDate();
    QStringList labels;
    for (const auto& day : state->days())
        labels << day.toMap()["label"].toString();
    // Half of the provider's channels keep an archive: yesterday is there.
    QStringList expected{"Ontem", "Hoje", "Amanhã"};
    const char* names[] = {"Segunda", "Terça", "Quarta", "Quinta", "Sexta", "Sábado", "Domingo"};
    for (int offset = 2; offset <= GuideScreenState::kDaysAhead; ++offset)
        expected << QString::fromUtf8(names[today.addDays(offset).dayOfWeek() - 1]);
    QCOMPARE(labels, expected);
    QCOMPARE(state->dayOffset(), 0);
    QVERIFY(state->nowAt() >= 0);

    const QTime timeOfDay = state->anchor().toLocalTime().time();
    const int asked = static_cast<int>(log.asks.size());
    state->chooseDay(2);
    settle(*state);
    QCOMPARE(state->dayOffset(), 2);
    QCOMPARE(state->anchor().toLocalTime().date(), today.addDays(2));
    QCOMPARE(state->anchor().toLocalTime().time(), timeOfDay);
    QVERIFY(state->windowStart() <= state->anchor() && state->anchor() < state->windowEnd());
    QCOMPARE(state->nowAt(), -1.0);
    QVERIFY(log.asks.size() > asked);
    for (int i = asked; i < log.asks.size(); ++i)
        QVERIFY(log.asks[i].to > today.addDays(2).startOfDay());
    const auto there = programmes(0, state->anchor(), state->anchor().addSecs(1));
    QVERIFY(!there.isEmpty());
    QCOMPARE(state->detailTitle(), there.first().title);
    QVERIFY(state->detailDay().startsWith(expected[3]));

    state->chooseDay(-1);
    settle(*state);
    QCOMPARE(state->dayOffset(), -1);
    QCOMPARE(state->detailDay(), "Ontem");
    // Nothing before yesterday: left stops at its first programme.
    for (int i = 0; i < 80; ++i)
        state->left();
    QVERIFY(state->windowStart() >= today.addDays(-1).startOfDay());

    state->chooseDay(0);
    QCOMPARE(state->dayOffset(), 0);
    QVERIFY(state->nowAt() >= 0);
    settle(*state);
    QVERIFY(state->focused() && state->focused()->isOn(QDateTime::currentDateTimeUtc()));

    // Past the last day: the last one.
    state->chooseDay(12);
    QCOMPARE(state->dayOffset(), GuideScreenState::kDaysAhead);
}

void TestGuide::cellsCutByTheWindow() {
    auto state = open(nullptr);
    state->setVisibleRows(0, 19);
    // A window starting on the hour and half hour cuts programmes of 45 and 75 minutes.
    state->scroll(3);
    settle(*state);
    const QDateTime from = state->windowStart();
    const QDateTime to = state->windowEnd();
    int cutLeft = 0, cutRight = 0;
    for (int row = 0; row < 20; ++row) {
        const auto expected = programmes(row, from, to);
        const QVariantList cells = state->cells(row);
        QCOMPARE(cells.size(), expected.size());
        double end = 0;
        for (int i = 0; i < cells.size(); ++i) {
            const QVariantMap cell = cells[i].toMap();
            const GuideProgramme& p = expected[i];
            const double x = std::max<qint64>(0, from.secsTo(p.start)) / double(kSpan);
            const double right = std::min<qint64>(kSpan, from.secsTo(p.stop)) / double(kSpan);
            QCOMPARE(cell["x"].toDouble(), x);
            QCOMPARE(cell["w"].toDouble(), right - x);
            QCOMPARE(cell["clippedLeft"].toBool(), p.start < from);
            QCOMPARE(cell["clippedRight"].toBool(), p.stop > to);
            QVERIFY(cell["x"].toDouble() >= end - 1e-9); // no overlaps
            end = right;
            cutLeft += p.start < from;
            cutRight += p.stop > to;
        }
        QVERIFY(end <= 1.0);
        // A click on a cell focuses its programme, cut or not.
        for (int i = 0; i < cells.size(); ++i) {
            state->focusCell(row, i);
            QCOMPARE(state->focusRow(), row);
            QVERIFY(state->focused());
            QCOMPARE(state->focused()->start, expected[i].start);
        }
    }
    QVERIFY(cutLeft > 0);
    QVERIFY(cutRight > 0);
}

void TestGuide::programmeOverMidnight() {
    auto state = open(nullptr);
    settle(*state);
    // A channel of the first rows whose programme runs over tonight's midnight.
    const QDateTime midnight = QDate::currentDate().addDays(1).startOfDay();
    int row = -1;
    GuideProgramme over;
    for (int r = 0; r < GuideScreenState::kChannelBlock && row < 0; ++r)
        for (const auto& p : programmes(r, midnight, midnight.addSecs(1)))
            if (p.start < midnight) {
                row = r;
                over = p;
            }
    QVERIFY2(row >= 0, "no programme runs over midnight");
    state->focusChannel(m_channels[row].id);
    QCOMPARE(state->focusRow(), row);

    // The evening's window ends at midnight: the programme is cut on its right.
    state->scroll(static_cast<int>(state->windowStart().secsTo(midnight.addSecs(-kSpan)) / 1800));
    settle(*state);
    QCOMPARE(state->windowEnd(), midnight);
    QCOMPARE(state->dayOffset(), 0);
    QVariantMap last = state->cells(row).last().toMap();
    QCOMPARE(last["title"].toString(), over.title);
    QVERIFY(last["clippedRight"].toBool());

    // The next column: the same programme starts the next day's window.
    state->scroll(GuideScreenState::kWindowColumns);
    settle(*state);
    QCOMPARE(state->windowStart(), midnight);
    QCOMPARE(state->dayOffset(), 1);
    const QVariantMap first = state->cells(row).first().toMap();
    QCOMPARE(first["title"].toString(), over.title);
    QVERIFY(first["clippedLeft"].toBool());
    QCOMPARE(first["x"].toDouble(), 0.0);
    QCOMPARE(first["time"].toString(), over.start.toLocalTime().toString("HH:mm"));
    // Its details tell the day it started.
    state->left();
    if (state->focused() && state->focused()->start == over.start)
        QCOMPARE(state->detailDay(), "Hoje");
}

void TestGuide::enter_data() {
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("archive");
    QTest::addColumn<int>("entered");
    QTest::addColumn<QString>("action");
    QTest::newRow("on now") << "now" << true << int(GuideScreenState::Entered::Live)
                            << "Ao vivo · OK para assistir";
    QTest::newRow("past, in the archive")
        << "past" << true << int(GuideScreenState::Entered::CatchUp)
        << "Gravado · OK para assistir desde o início";
    QTest::newRow("past, no archive")
        << "past" << false << int(GuideScreenState::Entered::Details) << "Fora do arquivo do canal";
    QTest::newRow("to come") << "future" << true << int(GuideScreenState::Entered::Details)
                             << "Ainda não começou";
}

void TestGuide::enter() {
    QFETCH(QString, when);
    QFETCH(bool, archive);
    QFETCH(int, entered);
    QFETCH(QString, action);
    auto state = open(nullptr);
    settle(*state);
    // A channel with a guide that keeps an archive, or one that does not.
    int row = 0;
    for (; row < 20; ++row) {
        if (row > 0) {
            state->down();
            settle(*state);
        }
        if (state->channels()[row].tv_archive == archive && state->focused())
            break;
    }
    QVERIFY(row < 20);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (when == "past") {
        state->left();
        state->left();
    } else if (when == "future") {
        state->right();
    }
    settle(*state);
    const auto p = state->focused();
    QVERIFY(p);
    QCOMPARE(p->isOn(now), when == "now");
    QCOMPARE(p->stop <= now, when == "past");
    QCOMPARE(p->archive, when == "past" && archive);

    QCOMPARE(state->detailAction(), action);
    const int depth = m_navigator.depth();
    QCOMPARE(int(runTask(state->_enter())), entered);
    auto* player = pushedPlayer();
    switch (GuideScreenState::Entered(entered)) {
    case GuideScreenState::Entered::Live:
        QVERIFY(player);
        QCOMPARE(player->input().url, *state->channels()[row].streamUrl());
        QVERIFY(player->channels());
        QCOMPARE(player->channels()->count(), state->channels().size());
        break;
    case GuideScreenState::Entered::CatchUp:
        QVERIFY(player);
        QVERIFY2(player->input().url.contains("/timeshift/"), qPrintable(player->input().url));
        QVERIFY(!player->input().catalogId); // not kept in the history
        QVERIFY(player->input().title.startsWith(p->title));
        break;
    default:
        QCOMPARE(m_navigator.depth(), depth);
        QVERIFY(!player);
        QCOMPARE(state->detailTitle(), p->title);
    }
    // Back from the player, the focus is where it was.
    cleanup();
    QCOMPARE(state->focusRow(), row);
    QVERIFY(state->focused());
    QCOMPARE(state->focused()->start, p->start);
}

void TestGuide::fromAChannelFolder() {
    // The folder's own channels, those loaded and the pages still to come.
    const QString category = m_channels.first().category.value_or("Outros");
    screens::ChannelListScreenState folder("lista", category);
    QTRY_VERIFY(!folder.list()->loading() && folder.list()->count() > 0);
    folder.openGuide();
    QCOMPARE(m_navigator.route(m_navigator.depth() - 1).page, ui::Route::Guide);
    auto* guide =
        qobject_cast<GuideScreenState*>(m_navigator.route(m_navigator.depth() - 1).state.get());
    QVERIFY(guide);
    QCOMPARE(guide->title(), category);
    settle(*guide);
    QVERIFY(!guide->channels().isEmpty());
    for (const auto& channel : guide->channels())
        QCOMPARE(channel.category.value_or("Outros"), category);
    QCOMPARE(guide->channels().first().id, folder.list()->items().first().id);
    QVERIFY(guide->focused());
}

QTEST_MAIN(TestGuide)
#include "tst_guide.moc"
