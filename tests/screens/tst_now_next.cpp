// Now and next under the channel rows, against a real palomir-server that imported the demo
// provider's guide: one ask per page of rows, rows changed in place, channels the guide lacks,
// lists without a guide, and the ask again when a programme ends (the client's clock injected,
// the server's stopped with PALOMIR_SERVER_NOW).
#include "account_fixture.h"
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "screens/browse/browse_screens.h"
#include "screens/common/now_next.h"
#include "screens/common/paged_list.h"
#include "screens/common/tile_list.h"
#include "services/guide_service.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QSignalSpy>
#include <QtTest>

using namespace palomir;
using palomir::test::json;
using palomir::test::runTask;
using screens::ChannelListScreenState;
using screens::NowNextStore;
using screens::PagedList;
using screens::Tile;
using screens::TileList;

namespace {

// The main account: its list comes from the demo provider and its guide has been read. init()
// signs it in before each test.
const char* kEmail = "guia@palomir.test";
// The second account, with two channels loaded by hand. Only listWithoutGuide() signs it in, after
// writing the guide status it wants to see.
const char* kPlainEmail = "semguia@palomir.test";
// The provider's live categories cycle over 36 channels: "Abertos" holds the 1st (no guide id),
// the 36th (an id the guide has no programmes for) and four with a guide.
const char* kCategory = "Abertos";

// The asks a store makes, each with the ids asked, passed on to the guide service.
struct AskLog {
    // One entry per ask, in order, so the size tells how many requests the store made and each
    // entry which channels went together.
    QList<QStringList> asks;
    // The returned function keeps a pointer to this log, so the log has to outlive the store and
    // stay where it is. The tests declare it before the store or screen that uses it.
    NowNextStore::Ask ask() {
        return [this](QStringList ids) {
            asks << ids;
            return GuideService::nowNext(std::move(ids));
        };
    }
};

// Reads through the model's data(), as a view does. A role without a value and an empty text both
// come out as an empty string.
QString rowText(const PagedList& list, int row, int role) {
    return list.data(list.index(row), role).toString();
}

QString timeText(const GuideProgramme& p) {
    return p.start.toLocalTime().toString("HH:mm") + "–" + p.stop.toLocalTime().toString("HH:mm");
}

// When an answer goes stale: the end of the programme on now or, in a gap, the start of the next
// one. With neither it is an invalid time, which callers have to skip.
QDateTime endOf(const NowNext& n) {
    return n.now ? n.now->stop : n.next ? n.next->start : QDateTime();
}

} // namespace

// One provider, one server and one client serve all the tests. initTestCase() also keeps the
// server's answers in m_expected, and the tests hold the models against them. The last test
// restarts the server with a stopped clock, so a test added after it would run on that clock.
class TestNowNext : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void onePageOneAsk();
    void channelScreenAsksItsPage();
    void channelsWithoutMatch();
    void channelTilesSayWhatIsOn();
    void failedAskIsQuiet();
    void listWithoutGuide_data();
    void listWithoutGuide();
    void askedAgainWhenProgrammeEnds();

private:
    // Reads the category's channels page by page from the server, as the signed-in account sees
    // them.
    PagedList::Fetch fetch() {
        return [](int offset, int limit) {
            return CatalogService::categoryItems(kCategory, QStringLiteral("canal"), limit, false,
                                                 offset);
        };
    }
    // Starts the server, or restarts it over the same data. A non-empty now, in seconds since the
    // epoch, stops its clock at that moment.
    void startServer(const QByteArray& now = {});
    void signIn(const char* email);

    // Declared before the server, so it is destroyed after it: the server's data lives in this
    // directory.
    QTemporaryDir m_data;
    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    // 0 until the first start, then the port that server got. A restart asks for it again, because
    // m_client was made for the first server.
    int m_port = 0;
    QStringList m_ids;                  // the category's channels, in the list's order
    QHash<QString, NowNext> m_expected; // the server's own answer for them
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
};

void TestNowNext::startServer(const QByteArray& now) {
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
    // The child process inherits the variable when it is started. It is unset again right after,
    // so that it reaches this one server only.
    if (!now.isEmpty())
        qputenv("PALOMIR_SERVER_NOW", now);
    // The data directory is the same at each start, so a restarted server still has the accounts,
    // the catalog and the guide imported earlier.
    m_server = std::make_unique<test::ServerProcess>(
        QStringList{"--provider-host", QString::fromStdString(m_provider->baseUrl())} +
            test::sharedSecretArgs(m_data.path()),
        m_data.filePath("server"), m_port);
    qunsetenv("PALOMIR_SERVER_NOW");
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_port = m_server->port();
}

void TestNowNext::signIn(const char* email) {
    runTask(m_client->signInWithPassword(email, "segredo123"));
}

void TestNowNext::initTestCase() {
    QVERIFY(QDir().mkpath(m_data.filePath("server")));
    m_provider = std::make_unique<test::ProviderProcess>(
        QStringList{"--channels", "36", "--guide-missing-ids", "1", "--guide-lacks", "1"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    startServer();
    QString error;
    auto account = test::accountWithList(*m_server, kEmail, &error);
    QVERIFY2(account, qPrintable(error));
    QVERIFY(test::guideRead(*m_server, *account));

    // A list of two channels whose guide was never read.
    test::Api api(m_server->port());
    QVERIFY(!api.signUp(kPlainEmail).empty());
    // One channel has a guide id and the other has none, so listWithoutGuide() covers both kinds.
    QVERIFY(test::loadCatalog(
        *m_server, kPlainEmail,
        json::parse(R"([{"external_id":"live:1","title":"Um","content_type":"canal",
            "category":"Abertos","epg_channel_id":"um.br"},
            {"external_id":"live:2","title":"Dois","content_type":"canal","category":"Abertos"}])")));

    m_client = test::clientFor(*m_server);
    // The catalog and guide services are called without a client, so the shared one has to be set
    // before the first call below.
    backend::setShared(m_client.get());
    ui::context() = {&m_navigator, &m_messenger, nullptr};
    signIn(kEmail);
    for (const auto& item : runTask(CatalogService::categoryItems(kCategory, "canal", 100)))
        m_ids << item.id;
    QCOMPARE(m_ids.size(), 6);
    for (const auto& n : runTask(GuideService::nowNext(m_ids)))
        m_expected.insert(n.catalog_id, n);
    // The server answers for the two unmatched channels too, with no programme in the entry. The
    // tests can therefore look up any of the six ids.
    QCOMPARE(m_expected.size(), 6);
    int withGuide = 0;
    // has_value() adds 1 or 0: six channels less the one without an id and the one the guide lacks
    // leave 4.
    for (const auto& n : m_expected)
        withGuide += n.now.has_value();
    QCOMPARE(withGuide, 4);
}

void TestNowNext::init() {
    // listWithoutGuide() leaves the other account signed in, so the main one is signed in again
    // each time.
    signIn(kEmail);
}

void TestNowNext::cleanupTestCase() {
    // Requests still in flight use the client, so they finish before it goes. The context and the
    // shared pointer are cleared before what they point to is destroyed.
    if (m_client)
        QTRY_COMPARE_WITH_TIMEOUT(m_client->requestsInFlight(), 0, 10000);
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
    if (m_provider)
        m_provider->stop();
}

void TestNowNext::onePageOneAsk() {
    AskLog log;
    // Pages of 4 over 6 channels: the first ask carries ids 0 to 3, the second only 4 and 5.
    PagedList list(4, fetch());
    NowNextStore store(log.ask());
    list.setGuide(&store);
    QVERIFY(log.asks.isEmpty()); // nothing loaded, nothing asked
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&list, &QAbstractItemModel::dataChanged);

    list.more();
    QTRY_COMPARE(list.count(), 4);
    QTRY_COMPARE(log.asks.size(), 1);
    QCOMPARE(log.asks[0], m_ids.mid(0, 4));
    QTRY_VERIFY(!changes.isEmpty());

    list.more();
    QTRY_COMPARE(list.count(), 6);
    QTRY_COMPARE(log.asks.size(), 2);
    QCOMPARE(log.asks[1], m_ids.mid(4));

    // Each row says what the server says of its channel.
    for (int row = 0; row < 6; ++row) {
        const NowNext& n = m_expected[m_ids[row]];
        const QString title = n.now ? "Agora: " + n.now->title : QString();
        // The ask is logged when it is made, not when it is answered, so the title is waited for.
        // The other roles come from the same answer and can be compared at once.
        QTRY_COMPARE(rowText(list, row, PagedList::NowTitleRole), title);
        QCOMPARE(rowText(list, row, PagedList::NowTimeRole), n.now ? timeText(*n.now) : QString());
        QCOMPARE(rowText(list, row, PagedList::NextTextRole),
                 n.next ? "A seguir: " + n.next->title + " · " +
                              n.next->start.toLocalTime().toString("HH:mm")
                        : QString());
        // Progress runs from 0 to 1 while a programme is on; -1 means there is none, which 0 could
        // not say because a programme just starting has 0.
        const double progress = list.data(list.index(row), PagedList::NowProgressRole).toDouble();
        if (n.now)
            QVERIFY2(progress >= 0 && progress <= 1, qPrintable(QString::number(progress)));
        else
            QCOMPARE(progress, -1.0);
    }
    // Rows changed in place: the view's current row stays where it is.
    QCOMPARE(resets.size(), 0);
    for (const auto& change : changes) {
        // The third argument of dataChanged lists the roles. An empty list, which in Qt means all
        // roles, would fail here: the model has to name what changed.
        const auto roles = change.at(2).value<QList<int>>();
        QVERIFY(roles.contains(PagedList::NowTitleRole));
    }
    // A channel asked once is not asked again.
    store.ask(m_ids);
    // Leaves time for an unwanted ask to show up before the count is compared.
    QTest::qWait(100);
    QCOMPARE(log.asks.size(), 2);
}

void TestNowNext::channelScreenAsksItsPage() {
    AskLog log;
    // The screen makes its own list and store; only the ask is handed in, so the log sees what the
    // screen requests by itself.
    ChannelListScreenState screen("pl", kCategory, nullptr, log.ask());
    QVERIFY(screen.guide());
    QTRY_COMPARE(screen.list()->count(), 6);
    QTRY_COMPARE(log.asks.size(), 1);
    QCOMPARE(log.asks[0], m_ids);
    // The row of the first channel with a programme on now. Row 0 has no guide id, so this gives
    // 1.
    const int withGuide =
        static_cast<int>(std::find_if(m_ids.cbegin(), m_ids.cend(),
                                      [&](auto& id) { return m_expected[id].now.has_value(); }) -
                         m_ids.cbegin());
    QTRY_COMPARE(rowText(*screen.list(), withGuide, PagedList::NowTitleRole),
                 "Agora: " + m_expected[m_ids[withGuide]].now->title);
    QTest::qWait(100);
    QCOMPARE(log.asks.size(), 1);
}

void TestNowNext::channelsWithoutMatch() {
    AskLog log;
    PagedList list(10, fetch());
    NowNextStore store(log.ask());
    list.setGuide(&store);
    list.more();
    QTRY_COMPARE(log.asks.size(), 1);
    // Waits for the answer itself. Checked any earlier, the texts below would be empty for every
    // channel and the test would prove nothing.
    QTRY_VERIFY(!store.nowTitle(m_ids[1]).isEmpty() || !store.nowTitle(m_ids[2]).isEmpty());
    // The first channel has no guide id, the last an id the guide lacks: nothing under either,
    // and no "Sem guia" since the list's guide is whole.
    int without = 0;
    for (int row = 0; row < list.count(); ++row) {
        if (m_expected[m_ids[row]].now || m_expected[m_ids[row]].next)
            continue;
        ++without;
        QCOMPARE(rowText(list, row, PagedList::NowTitleRole), QString());
        QCOMPARE(rowText(list, row, PagedList::NextTextRole), QString());
        QCOMPARE(rowText(list, row, PagedList::NowTimeRole), QString());
        QCOMPARE(list.data(list.index(row), PagedList::NowProgressRole).toDouble(), -1.0);
    }
    // Makes sure the loop did not pass by skipping every row.
    QCOMPARE(without, 2);
}

void TestNowNext::channelTilesSayWhatIsOn() {
    const auto channels = runTask(CatalogService::categoryItems(kCategory, "canal", 10));
    QList<Tile> tiles = TileList::of(channels);
    // A title that is not a channel, and a channel whose subtitle is its own.
    Tile movie;
    movie.key = movie.itemId = "filme-1";
    movie.title = "Filme";
    // Moves the channels after the first down by one: first channel, movie, second channel and so
    // on. tiles[2] is therefore the second channel, index 1 in m_ids, the one removed from the
    // expected ask.
    tiles.insert(1, movie);
    tiles[2].subtitle = "Favorito";

    AskLog log;
    NowNextStore store(log.ask());
    TileList list;
    list.setGuide(&store);
    // Watching starts before assign(), so neither filling the list nor the guide's answer may
    // reset the model.
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&list, &QAbstractItemModel::dataChanged);
    list.assign(tiles);
    QTRY_COMPARE(log.asks.size(), 1);
    QStringList asked = m_ids;
    asked.removeAt(1); // the channel with a subtitle of its own
    QCOMPARE(log.asks[0], asked);
    QTRY_VERIFY(!changes.isEmpty());

    for (int row = 0; row < list.count(); ++row) {
        const Tile& tile = list.at(row);
        const QString subtitle = list.data(list.index(row), TileList::SubtitleRole).toString();
        // Three cases: a title that is no channel gets no guide text, a subtitle of the tile's own
        // wins over the guide, and other channels show what is on now.
        if (!tile.channel)
            QCOMPARE(subtitle, QString());
        else if (!tile.subtitle.isEmpty())
            QCOMPARE(subtitle, tile.subtitle);
        else {
            const NowNext& n = m_expected[tile.key];
            QCOMPARE(subtitle, n.now ? "Agora: " + n.now->title : QString());
        }
    }
    QCOMPARE(resets.size(), 0);
    // The same tiles again: nothing new to ask.
    list.assign(tiles);
    QTest::qWait(100);
    QCOMPARE(log.asks.size(), 1);
}

void TestNowNext::failedAskIsQuiet() {
    int asked = 0;
    // The co_return is never reached, but it makes the lambda a coroutine: the exception travels
    // in the task to whoever awaits it instead of leaving the call directly.
    NowNextStore store([&asked](QStringList) -> QCoro::Task<QList<NowNext>> {
        ++asked;
        throw std::runtime_error("sem rede");
        co_return {};
    });
    QSignalSpy changed(&store, &NowNextStore::changed);
    // Runs the store's own task to its end, so the checks need no waiting. The exception has to
    // stop inside the store, or it would come out here.
    runTask(store._ask(m_ids));
    QCOMPARE(asked, 1);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(store.nowTitle(m_ids[1]), QString());
    // Without an answer there is no programme end to wait for, so no refresh is planned.
    QVERIFY(!store.refreshTimer().isActive());
    // A failed ask leaves the channels to be asked again.
    runTask(store._ask(m_ids));
    QCOMPARE(asked, 2);
}

void TestNowNext::listWithoutGuide_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("shown");
    // An empty status is written as NULL. Only "erro" and "por_canal" show "Sem guia"; a guide
    // never read, or whole but empty, shows nothing.
    QTest::newRow("never read") << QString() << QString();
    QTest::newRow("whole but empty") << "pronto" << QString();
    QTest::newRow("failed") << "erro"
                            << "Sem guia";
    QTest::newRow("per channel, none came") << "por_canal"
                                            << "Sem guia";
}

void TestNowNext::listWithoutGuide() {
    QFETCH(QString, status);
    QFETCH(QString, shown);
    const std::string value = status.isEmpty() ? "NULL" : "'" + status.toStdString() + "'";
    QVERIFY(test::runSql(m_server->dataDir(),
                         "UPDATE user_playlists SET guide_status = " + value +
                             " WHERE user_id = (SELECT id FROM users WHERE email = '" +
                             kPlainEmail + "');"));
    signIn(kPlainEmail);
    const auto channels = runTask(CatalogService::categoryItems(kCategory, "canal", 10));
    QCOMPARE(channels.size(), 2);
    // The rows are given at once and there is no fetch, so setGuide() has to ask for rows already
    // in the list.
    PagedList list(10, {}, channels);
    NowNextStore store;
    QSignalSpy changed(&store, &NowNextStore::changed);
    list.setGuide(&store);
    // The signal is expected in every case, even when the rows stay empty: it tells that the
    // answer has come.
    QVERIFY(changed.wait(10000));
    for (int row = 0; row < 2; ++row) {
        QCOMPARE(rowText(list, row, PagedList::NowTitleRole), shown);
        QCOMPARE(rowText(list, row, PagedList::NextTextRole), QString());
    }
}

void TestNowNext::askedAgainWhenProgrammeEnds() {
    QDateTime now = QDateTime::currentDateTimeUtc();
    AskLog log;
    // The clock reads the local variable by reference, so assigning now further down moves the
    // store's time.
    NowNextStore store(log.ask(), {}, [&now] { return now; });
    QSignalSpy changed(&store, &NowNextStore::changed);
    store.ask(m_ids);
    QVERIFY(changed.wait(10000));

    // The timer waits for the earliest end among the shown channels.
    QDateTime earliest;
    for (const auto& n : m_expected)
        if (endOf(n).isValid() && (!earliest.isValid() || endOf(n) < earliest))
            earliest = endOf(n);
    QCOMPARE(store.nextRefreshAt(), earliest);
    QVERIFY(store.refreshTimer().isActive());
    // The timer was set a little after now was read, hence the margin of 2 seconds.
    QVERIFY(qAbs(store.refreshTimer().remainingTime() - now.msecsTo(earliest)) < 2000);

    // The server's clock and ours reach that end.
    const QStringList due = [&] {
        QStringList ids;
        for (const auto& id : m_ids)
            if (endOf(m_expected[id]) == earliest)
                ids << id;
        return ids;
    }();
    QVERIFY(!due.isEmpty());
    // The server has to stand at the same moment as the store, or it would still answer with the
    // programme that has ended.
    startServer(QByteArray::number(earliest.toSecsSinceEpoch()));
    now = earliest;
    // The times shown before the refresh: the due channels have to differ from them, the others
    // have to match.
    QHash<QString, QString> before;
    for (const auto& id : m_ids)
        before[id] = store.nowTime(id);
    // Fires the refresh at once instead of waiting for the programme's real end.
    store.refreshTimer().start(0);
    QTRY_COMPARE(log.asks.size(), 2);
    // Compared as sets, because the order of the ids in a repeated ask does not matter.
    auto asSet = [](const QStringList& ids) { return QSet<QString>(ids.cbegin(), ids.cend()); };
    QCOMPARE(asSet(log.asks[1]), asSet(due));
    QTRY_VERIFY(changed.size() == 2);
    QCOMPARE(asSet(changed.at(1).at(0).toStringList()), asSet(due));

    // The ended channels show what comes after; the others stay as they were.
    for (const auto& n : runTask(GuideService::nowNext(due))) {
        QVERIFY(n.now);
        QCOMPARE(store.nowTitle(n.catalog_id), "Agora: " + n.now->title);
        QCOMPARE(store.nowTime(n.catalog_id), timeText(*n.now));
        QVERIFY(store.nowTime(n.catalog_id) != before[n.catalog_id]);
        // Both clocks stand exactly where one programme ends and the following one starts, so the
        // new one is on with nothing of it played: a stop time no longer belongs to its programme.
        QCOMPARE(store.nowProgress(n.catalog_id), 0.0);
    }
    for (const auto& id : m_ids)
        if (!due.contains(id))
            QCOMPARE(store.nowTime(id), before[id]);
    // The next refresh has to lie strictly later; one planned for this same moment would fire
    // again at once.
    QVERIFY(store.nextRefreshAt() > earliest);
}

// Models and services only, so a core application is enough and no display is needed.
QTEST_GUILESS_MAIN(TestNowNext)
#include "tst_now_next.moc"
