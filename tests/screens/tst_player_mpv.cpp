// The player screen on real libmpv, drawn under a display, playing palomir-provider's streams
// with no audio output, and recording progress in palomir-server.
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/media/media_engine.h"
#include "platform/media/mpv_player.h"
#include "platform/media/video_view.h"
#include "platform/screen_awake.h"
#include "run_task.h"
#include "screens/player/player_screen.h"
#include "scripted_player.h"
#include "services/catalog_service.h"
#include "services/user_service.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "widgets/activate_keys.h"

#include "gui_helpers.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <httplib.h>

#include <QtTest>

#include <algorithm>

#include <sys/socket.h>

using namespace palomir;
using palomir::test::runTask;
using palomir::test::ScriptedPlayer;
using screens::PlayerInput;
using screens::PlayerScreenState;

namespace {

// Takes connections and never answers, as a stalled stream does; notes whether a connection
// came while an earlier one was still open.
class SilentServer : public QTcpServer {
public:
    SilentServer() {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                for (QTcpSocket* earlier : std::as_const(held))
                    overlapped |= !closedByPeer(earlier);
                held << socket;
            }
        });
    }
    QString address() const { return QString("http://127.0.0.1:%1").arg(serverPort()); }
    bool allClosed() const {
        return std::all_of(held.begin(), held.end(), &SilentServer::closedByPeer);
    }
    // The peer has closed it: Qt has seen the end, or the end waits behind the request.
    static bool closedByPeer(QTcpSocket* socket) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return true;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(static_cast<int>(socket->socketDescriptor()), buffer,
                                  sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return n == 0;
        }
    }

    QList<QTcpSocket*> held;
    bool overlapped = false;
};

} // namespace

class TestPlayerMpv : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void moviePlaysAndRecords();
    void savedPositionResumed();
    void overlayByKeys();
    void keysWhileTheOverlayIsHidden();
    void episodesMoveOn();
    void liveShowsOnlyFullScreen();
    void catchUpPlaysSeeksAndGoesLive();
    void refusedAddressKeepsTheScreen();
    void nextScreenReusesTheEngine();
    void noFrameOfThePreviousTitle_data();
    void noFrameOfThePreviousTitle();
    void channelKeysSwitchAlongTheList();
    void silentServerDoesNotHoldTheScreen();
    void engineMessagesHideTheAccount();
    void pointerOverButtonsKeepsTheOverlay();
    void nextButtonGlowsAndTakesTheFocusOnce();
    void liveComesBackByItself_data();
    void liveComesBackByItself();
    void listUserAgentGetsPastARefusal();
    void liveGivesUpAfterTwoMinutes();
    void tracksByTheProfileAndTheMenus();

private:
    PlayerScreenState* show(PlayerInput input, PlayerScreenState::PlayerFactory factory = {},
                            PlayerScreenState::Clock clock = {},
                            PlayerScreenState::HeadersSource headers = {});
    // A channel of the demo list at its address with the provider's failing mode asked in
    // `query`, opened from a list of it and the plain channel.
    PlayerScreenState* showFailingChannel(const QString& query, PlayerScreenState::Clock clock = {},
                                          bool listHeaders = true);
    // The provider's count of the demo account's stream connections.
    test::json connections();
    ScriptedPlayer* showScripted(PlayerInput input);
    QPoint centreOf(const char* name) const;
    // Points of the picture's middle, away from the edges, that are not dark.
    int litPixels() const;
    void hideOverlay(PlayerScreenState* s);
    // The 12 s movie playing in an active window, the page holding the focus; null on failure.
    PlayerScreenState* playMovieByKeys();
    QString focusedName() const {
        auto* item = m_view->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    void close();
    CatalogItem item(const QString& externalId) const;
    QQuickItem* child(const char* name) const {
        return m_page ? m_page->findChild<QQuickItem*>(name) : nullptr;
    }

    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    std::unique_ptr<QQuickView> m_view;
    QTemporaryDir m_dir;
    QList<CatalogItem> m_items;
    std::unique_ptr<PlayerScreenState> m_state;
    QQuickItem* m_page = nullptr;
};

void TestPlayerMpv::initTestCase() {
    MediaEngine::initialize();
    m_provider = std::make_unique<test::ProviderProcess>(QStringList{"--multi-track"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    runTask(m_client->signUp("player@palomir.test", "segredo123"));
    QVERIFY(test::loadCatalog(*m_server, "player@palomir.test", test::json::parse(R"([
        {"external_id":"movie:1000","title":"Filme Um","content_type":"filme","stream_ext":"mp4"},
        {"external_id":"movie:1001","title":"Filme Dois","content_type":"filme","stream_ext":"mp4"},
        {"external_id":"episode:101101","title":"Episódio 1","content_type":"episodio",
         "series_key":"1","season_number":1,"episode_number":1,"stream_ext":"mp4"},
        {"external_id":"episode:101102","title":"Episódio 2","content_type":"episodio",
         "series_key":"1","season_number":1,"episode_number":2,"stream_ext":"mp4"},
        {"external_id":"live:5000","title":"Canal","content_type":"canal"}])")));
    for (const auto& row : runTask(m_client->select(backend::Query("catalog").select("*"))))
        m_items << CatalogItem::fromRow(row.toObject());
    QCOMPARE(m_items.size(), 5);
    AccountInfo::host = QString::fromStdString(m_provider->baseUrl());
    AccountInfo::username = "demo";
    AccountInfo::password = "demo";
    ProfileStore::set(
        runTask(ProfilesService::create("Ana", "#E50914", false, std::nullopt, std::nullopt)));

    m_view = std::make_unique<QQuickView>();
    m_view->engine()->addImportPath("qrc:/");
    test::exposeTheme(*m_view->engine());
    widgets::installActivateKeys(*m_view);
    m_view->resize(960, 540);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
}

void TestPlayerMpv::cleanupTestCase() {
    // The window takes the render context with it; the run's end then lets the engine go.
    m_view.reset();
    MpvShared::releaseEngine();
    QVERIFY(QTest::qWaitFor([] { return MpvShared::alive() == 0; }, 5000));
    AccountInfo::clear();
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

void TestPlayerMpv::cleanup() {
    close();
    // One engine for the run, and nothing left playing once the page has gone.
    QVERIFY(MpvShared::alive() <= 1);
    const auto engine = MpvShared::existing();
    QVERIFY(QTest::qWaitFor([&] { return !engine || engine->idle(); }, 5000));
    QCOMPARE(ScreenAwake::holders(), 0);
}

CatalogItem TestPlayerMpv::item(const QString& externalId) const {
    for (const auto& i : m_items)
        if (i.external_id == externalId)
            return i;
    return {};
}

PlayerScreenState* TestPlayerMpv::show(PlayerInput input, PlayerScreenState::PlayerFactory factory,
                                       PlayerScreenState::Clock clock,
                                       PlayerScreenState::HeadersSource headers) {
    if (!factory)
        factory = [] { return std::make_unique<MpvPlayer>(QStringList{"ao=null"}); };
    m_state = std::make_unique<PlayerScreenState>(std::move(input), std::move(factory),
                                                  PlayerScreenState::History{}, std::move(clock),
                                                  PlayerScreenState::Guide{}, std::move(headers));
    QQmlComponent component(m_view->engine());
    component.setData("import Palomir.Screens\nPlayerScreen {}", QUrl("qrc:/player.qml"));
    auto* object = component.createWithInitialProperties(
        {{"controller", QVariant::fromValue<QObject*>(m_state.get())}});
    if (!object)
        qWarning() << component.errors();
    m_page = qobject_cast<QQuickItem*>(object);
    m_page->setParentItem(m_view->contentItem());
    m_page->setSize(m_view->size());
    m_state->open();
    return m_state.get();
}

ScriptedPlayer* TestPlayerMpv::showScripted(PlayerInput input) {
    ScriptedPlayer* player = nullptr;
    auto* s = show(std::move(input), [&player] {
        auto made = std::make_unique<ScriptedPlayer>();
        player = made.get();
        return made;
    });
    // Once the screen listens to its player (after the resume lookup), a length gets through.
    if (!QTest::qWaitFor(
            [&] {
                emit player->durationChanged(100000);
                return s->durationMs() == 100000;
            },
            10000))
        qWarning("the screen does not listen to its player");
    return player;
}

QPoint TestPlayerMpv::centreOf(const char* name) const {
    auto* item = child(name);
    return item ? item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint()
                : QPoint();
}

int TestPlayerMpv::litPixels() const {
    const QImage frame = m_view->grabWindow();
    int lit = 0;
    for (int y = 100; y < frame.height() - 100; y += 20)
        for (int x = 100; x < frame.width() - 100; x += 20)
            lit += qGray(frame.pixel(x, y)) > 40;
    return lit;
}

void TestPlayerMpv::hideOverlay(PlayerScreenState* s) {
    s->_hideNow();
    QVERIFY(!s->controlsVisible());
    QVERIFY(QTest::qWaitFor([&] { return child("overlay")->opacity() == 0; }, 3000));
}

PlayerScreenState* TestPlayerMpv::playMovieByKeys() {
    const auto movie = item("movie:1000");
    auto* s = show({*movie.streamUrl(), movie.title, std::nullopt, std::nullopt, 0});
    m_view->requestActivate();
    if (!s || !QTest::qWaitForWindowActive(m_view.get()))
        return nullptr;
    m_page->forceActiveFocus();
    if (!QTest::qWaitFor([&] { return s->durationMs() > 11000 && s->playing(); }, 20000))
        return nullptr;
    return s;
}

PlayerScreenState* TestPlayerMpv::showFailingChannel(const QString& query,
                                                     PlayerScreenState::Clock clock,
                                                     bool listHeaders) {
    const CatalogItem channel = item("live:5000");
    // The provider's failing modes are those of its endless TS.
    const QString url = channel.streamUrl()->replace(".m3u8", ".ts") + query;
    // Not found among the list by its address: the failing one plays until a channel key.
    PlayerScreenState::HeadersSource headers;
    if (!listHeaders) // the engine's own
        headers = []() -> QCoro::Task<StreamHeaders> { co_return StreamHeaders{}; };
    return show({url, channel.title, std::nullopt, std::nullopt, -1,
                 screens::ChannelSource{{channel}, {}, 50, {}}},
                {}, std::move(clock), std::move(headers));
}

test::json TestPlayerMpv::connections() {
    httplib::Client provider(m_provider->baseUrl());
    auto r = provider.Get("/_demo/connections");
    return r && r->status == 200
               ? test::json::parse(r->body)["accounts"].value("demo", test::json())
               : test::json();
}

void TestPlayerMpv::close() {
    // The page goes first, as the navigation stack does it; then the screen's state.
    delete m_page;
    m_page = nullptr;
    m_state.reset();
}

void TestPlayerMpv::moviePlaysAndRecords() {
    const auto movie = item("movie:1000");
    QVERIFY(movie.streamUrl());
    auto* s = show({*movie.streamUrl(), movie.title, movie.id, std::nullopt, 0});
    QVERIFY(QTest::qWaitFor([&] { return s->durationMs() > 11000; }, 20000));
    QVERIFY(s->durationMs() < 13000); // the clip lasts 12 s
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= 1500; }, 10000));
    QVERIFY(s->playing());
    auto* video = qobject_cast<VideoView*>(child("video"));
    QVERIFY(video);
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 5000));
    // Playing keeps the screen awake; pausing lets it sleep again.
    QCOMPARE(ScreenAwake::holders(), 1);
    s->togglePlay();
    QVERIFY(QTest::qWaitFor([&] { return !s->playing(); }, 3000));
    QCOMPARE(ScreenAwake::holders(), 0);
    s->togglePlay();
    QVERIFY(QTest::qWaitFor([&] { return s->playing(); }, 3000));
    QCOMPARE(ScreenAwake::holders(), 1);
    // The picture is the stream's, not black.
    const QImage frame = m_view->grabWindow();
    int lit = 0;
    for (int y = 100; y < frame.height() - 100; y += 20)
        for (int x = 100; x < frame.width() - 100; x += 20)
            lit += qGray(frame.pixel(x, y)) > 40;
    QVERIFY2(lit > 50, qPrintable(QString::number(lit)));
    if (qEnvironmentVariableIsSet("PALOMIR_KEEP_SHOTS"))
        frame.save(QDir::temp().filePath("palomir-player.png"));
    // Progress reaches the backend.
    QVERIFY(QTest::qWaitFor(
        [&] {
            auto rows = runTask(m_client->select(
                backend::Query("watch_history").select("*").eq("catalog_id", movie.id)));
            return rows.size() == 1 &&
                   rows.first().toObject().value("progress_seconds").toInt() >= 1;
        },
        5000));
    QCOMPARE(runTask(m_client->select(backend::Query("watch_history").select("*")))
                 .first()
                 .toObject()
                 .value("duration_seconds")
                 .toInt(),
             12);
}

void TestPlayerMpv::savedPositionResumed() {
    const auto movie = item("movie:1001");
    runTask(HistoryService::save(movie.id, 6, 12));
    auto* s = show({*movie.streamUrl(), movie.title, movie.id, std::nullopt, 0});
    QVERIFY(QTest::qWaitFor([&] { return s->durationMs() > 11000; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= 6000; }, 3000));
    // Reached by the seek, not by playing six seconds.
    QVERIFY(s->positionMs() < 9000);
}

void TestPlayerMpv::overlayByKeys() {
    auto* s = playMovieByKeys();
    QVERIFY(s);
    // The first arrow lands on play/pause; the next ones move along the row.
    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QCOMPARE(focusedName(), QString("playButton"));
    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QCOMPARE(focusedName(), QString("forwardButton"));
    const qint64 before = s->positionMs();
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= before + 8000; }, 3000));
    QTest::keyClick(m_view.get(), Qt::Key_Left);
    QCOMPARE(focusedName(), QString("playButton"));
    QTest::keyClick(m_view.get(), Qt::Key_Space);
    QVERIFY(QTest::qWaitFor([&] { return !s->playing(); }, 3000));
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QCOMPARE(focusedName(), QString("fullscreenButton"));
    // On the seek bar the arrows step ten seconds as the buttons do, paused or playing, and the
    // focus stays on it.
    QTest::keyClick(m_view.get(), Qt::Key_Left);
    QCOMPARE(focusedName(), QString("seekBar"));
    const qint64 paused = s->positionMs();
    QVERIFY(paused >= 9000);
    QTest::keyClick(m_view.get(), Qt::Key_Left);
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() <= paused - 8000; }, 3000));
    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QVERIFY2(QTest::qWaitFor([&] { return s->positionMs() >= paused - 1000; }, 3000),
             qPrintable(QString::number(s->positionMs())));
    QCOMPARE(focusedName(), QString("seekBar"));
}

void TestPlayerMpv::keysWhileTheOverlayIsHidden() {
    auto* s = playMovieByKeys();
    QVERIFY(s);
    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QCOMPARE(focusedName(), QString("playButton"));
    // Hidden, Enter shows the overlay and does nothing else: the film goes on.
    hideOverlay(s);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(s->controlsVisible());
    QTest::qWait(300);
    QVERIFY(s->playing());
    QCOMPARE(focusedName(), QString("playButton"));
    // Hidden, Right steps ten seconds and shows the overlay.
    hideOverlay(s);
    const qint64 before = s->positionMs();
    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QVERIFY(s->controlsVisible());
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= before + 8000; }, 3000));
    QCOMPARE(focusedName(), QString("playButton"));
    // Escape is not taken to show the overlay: it goes on to close the player.
    hideOverlay(s);
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    QVERIFY(!s->controlsVisible());
}

void TestPlayerMpv::episodesMoveOn() {
    const QList<CatalogItem> episodes{item("episode:101101"), item("episode:101102")};
    auto* s = show({*episodes[0].streamUrl(), "Série", episodes[0].id, episodes, 0});
    QVERIFY(s->hasNext());
    QVERIFY(QTest::qWaitFor([&] { return s->index() == 1; }, 30000));
    QCOMPARE(s->curTitle(), QString("Episódio 2"));
    QVERIFY(!s->hasNext());
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= 1000; }, 15000));
    // The first episode's progress was saved before the move.
    auto rows = runTask(m_client->select(
        backend::Query("watch_history").select("*").eq("catalog_id", episodes[0].id)));
    QCOMPARE(rows.size(), 1);
    QVERIFY(rows.first().toObject().value("progress_seconds").toInt() >= 10);
}

void TestPlayerMpv::liveShowsOnlyFullScreen() {
    const auto channel = item("live:5000");
    auto* s = show({*channel.streamUrl(), channel.title, std::nullopt, std::nullopt, 0});
    auto* video = qobject_cast<VideoView*>(child("video"));
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 20000));
    QTest::qWait(500);
    QVERIFY(!s->hasDuration());
    QVERIFY(child("fullscreenButton")->isVisible());
    QVERIFY(!child("seekBar")->isVisible());
    QVERIFY(!child("positionLabel")->isVisible());
    QVERIFY(!child("durationLabel")->isVisible());
    QVERIFY(!child("nextButton")->isVisible());
    // Channels are never recorded.
    QVERIFY(runTask(m_client->select(
                        backend::Query("watch_history").select("*").eq("catalog_id", channel.id)))
                .isEmpty());
}

void TestPlayerMpv::catchUpPlaysSeeksAndGoesLive() {
    // A channel of the demo list that keeps an archive, and a programme of an hour and a half ago
    // in its archive, as the server's guide_programme_url writes the address (the panel's zone).
    httplib::Client provider(m_provider->baseUrl());
    auto streams =
        provider.Get("/player_api.php?username=demo&password=demo&action=get_live_streams");
    QVERIFY(streams && streams->status == 200);
    QString streamId;
    for (const auto& c : test::json::parse(streams->body))
        if (c.value("tv_archive", 0) == 1) {
            streamId = QString::number(c["stream_id"].get<long long>());
            break;
        }
    QVERIFY(!streamId.isEmpty());
    auto login = provider.Get("/player_api.php?username=demo&password=demo");
    QVERIFY(login && login->status == 200);
    const auto info = test::json::parse(login->body)["server_info"];
    const QDateTime panelNow = QDateTime::fromString(
        QString::fromStdString(info["time_now"].get<std::string>()), "yyyy-MM-dd HH:mm:ss");
    const QString start = panelNow.addSecs(-90 * 60).toString("yyyy-MM-dd:HH-mm");
    const QString base = QString::fromStdString(m_provider->baseUrl());
    const QString archive = base + "/timeshift/demo/demo/30/" + start + "/" + streamId + ".ts";
    const CatalogItem channel =
        CatalogItem::fromRow(QJsonObject{{"id", "canal-arquivo"},
                                         {"title", "Canal com arquivo"},
                                         {"content_type", "canal"},
                                         {"external_id", "live:" + streamId},
                                         {"tv_archive", true}});
    const int historyBefore =
        runTask(m_client->select(backend::Query("watch_history").select("id"))).size();
    auto* s = show({archive, "Programa antigo", std::nullopt, std::nullopt, -1,
                    screens::ChannelSource{{channel}, {}, 50, {}}, channel.streamUrl()});
    auto* video = qobject_cast<VideoView*>(child("video"));
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 20000));
    QVERIFY(s->catchUp());
    QCOMPARE(s->curTitle(), QString("Programa antigo"));
    // Recorded: its own length, a seek bar, and seeking moves in it.
    QVERIFY(QTest::qWaitFor([&] { return s->durationMs() > 25 * 60 * 1000; }, 10000));
    QVERIFY(child("seekBar")->isVisible());
    QVERIFY(child("catchUpTag")->isVisible());
    QCOMPARE(child("liveAction")->property("text").toString(), QString("Ao vivo"));
    s->_seekBy(600);
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= 600'000; }, 10000));
    // "Ao vivo": the channel's own stream, live again.
    const int framesBefore = video->framesDrawn();
    runTask(s->_goLive());
    QVERIFY(s->live());
    QVERIFY(!child("seekBar")->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > framesBefore + 5; }, 20000));
    // Neither the programme nor the channel went into the history.
    QCOMPARE(runTask(m_client->select(backend::Query("watch_history").select("id"))).size(),
             historyBefore);
}

void TestPlayerMpv::refusedAddressKeepsTheScreen() {
    const QString refused =
        QString::fromStdString(m_provider->baseUrl()) + "/movie/demo/errada/1000.mp4";
    auto* s = show({refused, "Recusado", QString("1"), std::nullopt, 0});
    QTest::qWait(3000);
    QVERIFY(m_page->isVisible());
    QCOMPARE(s->durationMs(), 0);
    QCOMPARE(s->curTitle(), QString("Recusado"));
}

void TestPlayerMpv::nextScreenReusesTheEngine() {
    const auto first = item("movie:1000");
    auto* s = show({*first.streamUrl(), first.title, std::nullopt, std::nullopt, 0});
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() >= 1000; }, 20000));
    const auto engine = MpvShared::existing();
    QVERIFY(engine);
    // Closing while playing stops the stream and keeps the engine.
    close();
    QCOMPARE(MpvShared::alive(), 1);
    QVERIFY(QTest::qWaitFor([&] { return engine->idle(); }, 5000));

    const auto second = item("movie:1001");
    s = show({*second.streamUrl(), second.title, std::nullopt, std::nullopt, 0});
    auto* video = qobject_cast<VideoView*>(child("video"));
    QCOMPARE(video->engine(), engine);
    QVERIFY(
        QTest::qWaitFor([&] { return s->durationMs() > 11000 && s->positionMs() >= 1000; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 5000));
    QVERIFY(s->playing());
    QCOMPARE(MpvShared::alive(), 1);
}

void TestPlayerMpv::noFrameOfThePreviousTitle_data() {
    QTest::addColumn<bool>("sameScreen");
    QTest::newRow("in the next screen") << false;
    QTest::newRow("on the next channel") << true;
}

void TestPlayerMpv::noFrameOfThePreviousTitle() {
    QFETCH(bool, sameScreen);
    // What comes next never answers, so whatever the view draws then is left from before.
    SilentServer silent;
    const QString provider = *AccountInfo::host;
    auto restore = qScopeGuard([provider] { AccountInfo::host = provider; });
    const QList<CatalogItem> channels{item("live:5000"), item("live:5000")};
    auto* s = show({*channels[0].streamUrl(), channels[0].title, std::nullopt, std::nullopt, 0,
                    screens::ChannelSource{channels, {}, 50, {}}});
    auto* video = qobject_cast<VideoView*>(child("video"));
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 20000));
    hideOverlay(s);
    QVERIFY(litPixels() > 50);

    if (sameScreen) {
        // The next channel's address is made when switching: it points at the silent server.
        AccountInfo::host = silent.address();
        s->nextChannel();
    } else {
        close();
        s = show(
            {silent.address() + "/live/demo/demo/1.m3u8", "Parado", std::nullopt, std::nullopt, 0});
        hideOverlay(s);
    }
    QVERIFY(QTest::qWaitFor([&] { return silent.held.size() == 1; }, 10000));
    QCOMPARE(litPixels(), 0);

    if (sameScreen) {
        // A channel that never came leaves the player usable: back to the first, which plays.
        AccountInfo::host = provider;
        video = qobject_cast<VideoView*>(child("video"));
        const int before = video->framesDrawn();
        s->previousChannel();
        QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > before + 5; }, 20000));
        QVERIFY(litPixels() > 50);
        QVERIFY(QTest::qWaitFor([&] { return silent.allClosed(); }, 5000));
    }
}

void TestPlayerMpv::channelKeysSwitchAlongTheList() {
    // Channels of a server that never answers: each one that opens holds one connection.
    SilentServer silent;
    const auto provider = AccountInfo::host;
    AccountInfo::host = silent.address();
    auto restore = qScopeGuard([provider] { AccountInfo::host = provider; });
    QList<CatalogItem> channels;
    for (int i = 1; i <= 3; ++i)
        channels << CatalogItem::fromRow(QJsonObject{{"id", QString::number(9000 + i)},
                                                     {"title", QString("Canal %1").arg(i)},
                                                     {"content_type", "canal"},
                                                     {"external_id", QString("live:%1").arg(i)}});
    auto* s = show({*channels[0].streamUrl(), channels[0].title, std::nullopt, std::nullopt, 0,
                    screens::ChannelSource{channels, {}, 50, {}}});
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    m_page->forceActiveFocus();
    QVERIFY(QTest::qWaitFor([&] { return silent.held.size() == 1; }, 10000));

    auto press = [&](Qt::Key key, const QString& title) {
        const qsizetype before = silent.held.size();
        // The test library has no text for the remote's keys: sent without one.
        QTest::sendKeyEvent(QTest::Click, m_view.get(), key, QString(), Qt::NoModifier);
        return s->curTitle() == title &&
               QTest::qWaitFor([&] { return silent.held.size() == before + 1; }, 10000);
    };
    // The channel keys and Page Up/Down switch wherever the focus is, round the list's ends.
    QVERIFY(press(Qt::Key_PageDown, "Canal 2"));
    QVERIFY(press(Qt::Key_ChannelDown, "Canal 3"));
    QVERIFY(press(Qt::Key_ChannelDown, "Canal 1"));
    QVERIFY(press(Qt::Key_PageUp, "Canal 3"));
    QVERIFY(press(Qt::Key_ChannelUp, "Canal 2"));
    // With the overlay shown, Up goes to its buttons; hidden, Up and Down switch.
    s->pointerMoved();
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QCOMPARE(s->curTitle(), QString("Canal 2"));
    QCOMPARE(m_view->activeFocusItem()->objectName(), QString("playButton"));
    hideOverlay(s);
    QVERIFY(press(Qt::Key_Up, "Canal 1"));
    QVERIFY(press(Qt::Key_Down, "Canal 2"));
    QVERIFY(!s->controlsVisible());

    // Every stream closed before the next one opened, and the last closes with the screen.
    QVERIFY(!silent.overlapped);
    close();
    QVERIFY(QTest::qWaitFor([&] { return silent.allClosed(); }, 5000));
}

void TestPlayerMpv::silentServerDoesNotHoldTheScreen() {
    // A server that takes the connection and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> held;
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (auto* socket = silent.nextPendingConnection())
            held << socket;
    });
    const QString url =
        QString("http://127.0.0.1:%1/movie/demo/demo/1.mp4").arg(silent.serverPort());
    auto* s = show({url, "Mudo", std::nullopt, std::nullopt, 0});
    QVERIFY(QTest::qWaitFor([&] { return !held.isEmpty(); }, 10000));
    QTest::qWait(500);
    QCOMPARE(s->durationMs(), 0);
    QVERIFY(m_page->isVisible());
    // Closing closes the connection without waiting for the network's 60-second time-out.
    close();
    QVERIFY(QTest::qWaitFor([&] { return SilentServer::closedByPeer(held.first()); }, 10000));
}

void TestPlayerMpv::engineMessagesHideTheAccount() {
    const QString text = "Opening " + QString::fromStdString(m_provider->baseUrl()) +
                         "/movie/conta/segredo/1000.mp4 and /series/conta/segredo/5.mp4";
    const QString clean = MpvPlayer::redact(text);
    QVERIFY(!clean.contains("segredo"));
    QVERIFY(!clean.contains("conta"));
    QVERIFY(clean.startsWith("Opening <address>"));
}

void TestPlayerMpv::pointerOverButtonsKeepsTheOverlay() {
    const auto movie = item("movie:1000");
    auto* player = showScripted({*movie.streamUrl(), movie.title, std::nullopt, std::nullopt, 0});
    auto* s = m_state.get();
    // Paused, the overlay stays once its hide timer has run out.
    emit player->playingChanged(false);
    QVERIFY(QTest::qWaitFor([&] { return !s->hideTimerActive(); }, 8000));
    QVERIFY(s->controlsVisible());
    const QPoint forward = centreOf("forwardButton");
    QTest::mouseMove(m_view.get(), forward);
    QTest::mouseMove(m_view.get(), forward + QPoint(3, 2));
    QVERIFY(child("forwardButton")->property("hovered").toBool());
    QVERIFY(s->hideTimerActive());
}

void TestPlayerMpv::nextButtonGlowsAndTakesTheFocusOnce() {
    const QList<CatalogItem> episodes{item("episode:101101"), item("episode:101102")};
    auto* player = showScripted({*episodes[0].streamUrl(), "Série", episodes[0].id, episodes, 0});
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    m_page->forceActiveFocus();
    auto* next = child("nextButton");
    emit player->positionChanged(10000); // 90 s left: hidden
    QVERIFY(!next->isVisible());
    emit player->positionChanged(30000); // 70 s left: shown, and it takes the focus
    QVERIFY(next->isVisible());
    QCOMPARE(m_view->activeFocusItem(), next);

    // The pill glows red around its edge (the picture behind is black here).
    QVERIFY(QTest::qWaitFor([&] {
        const QImage shot = m_view->grabWindow();
        const QPointF edge = next->mapToScene(QPointF(next->width() + 4, next->height() / 2));
        const QColor beside = shot.pixelColor(edge.toPoint());
        return beside.red() > 20 && beside.red() > 3 * beside.green() + 10;
    }));

    // Hidden, and nothing in the screen holds the focus any more; shown again, it leaves the
    // focus alone.
    emit player->positionChanged(5000);
    QVERIFY(!next->isVisible());
    next->setFocus(false);
    QCOMPARE(m_view->activeFocusItem(), m_page);
    emit player->positionChanged(40000);
    QVERIFY(next->isVisible());
    QCOMPARE(m_view->activeFocusItem(), m_page);
}

void TestPlayerMpv::liveComesBackByItself_data() {
    QTest::addColumn<QString>("query"); // the provider's failing mode for this stream
    QTest::newRow("dropped") << "?drop=3";
    QTest::newRow("stalled") << "?stall=3";
    // The token address has expired when the stream drops: only the channel's own address
    // gets a new one.
    QTest::newRow("redirected to a token address") << "?redirect=1&drop=7";
}

void TestPlayerMpv::liveComesBackByItself() {
    QFETCH(QString, query);
    httplib::Client provider(m_provider->baseUrl());
    QVERIFY(provider.Post("/_demo/connections/reset"));
    auto* s = showFailingChannel(query);
    bool sawReconnecting = false;
    connect(s, &PlayerScreenState::changed, this,
            [&] { sawReconnecting |= s->reconnecting() && child("reconnecting")->isVisible(); });
    auto* video = qobject_cast<VideoView*>(child("video"));
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return sawReconnecting; }, 30000));
    // A new frame after the reconnection ends it.
    QVERIFY(QTest::qWaitFor([&] { return !s->reconnecting(); }, 30000));
    const int drawn = video->framesDrawn();
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > drawn + 5; }, 10000));
    QVERIFY(!s->failed());
    // Opened again, and never two connections at once.
    const test::json counted = connections();
    QVERIFY2(counted.value("opened", 0) >= 2, counted.dump().c_str());
    QVERIFY2(counted.value("max_open", 0) == 1, counted.dump().c_str());
}

void TestPlayerMpv::listUserAgentGetsPastARefusal() {
    // The provider turns away the engine's own User-Agent...
    auto* s = showFailingChannel("?refuse_agent=libmpv", {}, false);
    QVERIFY(
        QTest::qWaitFor([&] { return s->reconnecting() && s->recovery().attempt() >= 2; }, 15000));
    QCOMPARE(s->positionMs(), 0);
    close();
    // ...and lets the list's own through (the program's, as the list has none set).
    s = showFailingChannel("?refuse_agent=libmpv");
    auto* video = qobject_cast<VideoView*>(child("video"));
    QVERIFY(QTest::qWaitFor([&] { return video->framesDrawn() > 5; }, 20000));
    QVERIFY(!s->reconnecting());
    const std::string agent = connections().value("last_user_agent", "");
    QVERIFY2(agent.starts_with("PALOMIR/"), agent.c_str());
}

void TestPlayerMpv::liveGivesUpAfterTwoMinutes() {
    QDateTime now = QDateTime::currentDateTimeUtc();
    auto* s = showFailingChannel("?refuse_agent=palomir", [&now] { return now; });
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    m_page->forceActiveFocus();
    // Refused at every attempt: the pauses between them grow on the test's clock.
    QVERIFY(
        QTest::qWaitFor([&] { return s->reconnecting() && s->recovery().attempt() >= 2; }, 15000));
    QVERIFY(child("reconnecting")->isVisible());
    now = now.addSecs(121);
    QVERIFY(QTest::qWaitFor([&] { return s->failed(); }, 5000));
    QVERIFY(child("failurePanel")->isVisible());
    QVERIFY(!child("reconnecting")->isVisible());
    QCOMPARE(s->failureText(), QString("Não foi possível reproduzir este canal."));
    QCOMPARE(focusedName(), QString("retryButton"));
    // Enter on "Tentar de novo" tries again at once.
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return s->reconnecting(); }, 5000));
    now = now.addSecs(121);
    QVERIFY(QTest::qWaitFor([&] { return s->failed(); }, 5000));
    // The channel keys still tune: the list's plain channel plays.
    QTest::sendKeyEvent(QTest::Click, m_view.get(), Qt::Key_ChannelDown, QString(), Qt::NoModifier);
    QVERIFY(QTest::qWaitFor([&] { return !s->failed() && s->positionMs() > 0; }, 20000));
    QVERIFY(!child("failurePanel")->isVisible());
}

void TestPlayerMpv::tracksByTheProfileAndTheMenus() {
    // The demo film with Portuguese (the default) and English audio and Portuguese subtitles.
    ProfileStore::activeLanguages = {{"eng"}, {"off"}};
    auto restore = qScopeGuard([] { ProfileStore::activeLanguages = {}; });
    const QString url = QString::fromStdString(m_provider->baseUrl()) + "/movie/demo/demo/1040.mkv";
    auto* s = show({url, "Filme Multi Áudio", std::nullopt, std::nullopt, 0});
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    auto selected = [](const QVariantList& menu) {
        for (const QVariant& entry : menu)
            if (entry.toMap()["selected"].toBool())
                return entry.toMap()["label"].toString();
        return QString();
    };
    // The profile's language wins over the film's default.
    QVERIFY(
        QTest::qWaitFor([&] { return selected(s->audioTracks()).startsWith("Inglês"); }, 20000));
    QCOMPARE(s->subtitleTracks().size(), 2);
    QCOMPARE(selected(s->subtitleTracks()), QString("Desligadas"));
    QVERIFY(QTest::qWaitFor([&] { return s->positionMs() > 500; }, 10000));

    // By keys: to "Áudio", its menu, up to Portuguese.
    m_page->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key_Down); // shows the overlay
    child("audioButton")->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    auto* audioMenu = m_page->findChild<QObject*>("audioMenu");
    QVERIFY(QTest::qWaitFor([&] { return audioMenu->property("opened").toBool(); }, 3000));
    QCOMPARE(audioMenu->property("currentIndex").toInt(), 2); // Inglês, under the heading
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(
        QTest::qWaitFor([&] { return selected(s->audioTracks()).startsWith("Português"); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return !audioMenu->property("visible").toBool(); }, 3000));
    // "Legendas": from "Desligadas" down to the Portuguese ones.
    child("subtitleButton")->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    auto* subtitleMenu = m_page->findChild<QObject*>("subtitleMenu");
    QVERIFY(QTest::qWaitFor([&] { return subtitleMenu->property("opened").toBool(); }, 3000));
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return selected(s->subtitleTracks()).startsWith("Português"); },
                            5000));
}

int main(int argc, char** argv) {
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    TestPlayerMpv test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_player_mpv.moc"
