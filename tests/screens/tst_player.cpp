// The player screen's rules with a scripted player and clock (no engine, no window): resume,
// saves, next episode, seeking, times and the overlay.
#include "run_task.h"
#include "screens/player/player_screen.h"
#include "services/guide_service.h"
#include "services/user_service.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QtTest>
#include <qcoro/qcorotimer.h>

using namespace palomir;
using palomir::test::runTask;
using screens::ChannelSource;
using screens::PlayerInput;
using screens::PlayerScreenState;

namespace {

// Stands in for the engine: records what the screen asks and reports what the test says.
class FakePlayer : public MediaPlayer {
public:
    QStringList options;
    QStringList opened;
    QList<qint64> seeks;
    int toggles = 0;
    QStringList* events = nullptr; // shared with the test's history, to see the order
    QString refuse;                // an option name to refuse
    QStringList unplayable;        // addresses whose open fails
    StreamHeaders headers;
    QStringList chosen; // tracks selected, "aid=N" and "sid=N"

    QCoro::Task<> setOption(QString name, QString value) override {
        if (name == refuse)
            throw std::runtime_error("refused");
        options << name + '=' + value;
        co_return;
    }
    QCoro::Task<> open(QString url) override {
        opened << url;
        if (unplayable.contains(url))
            throw std::runtime_error("no stream");
        co_return;
    }
    void setStreamHeaders(StreamHeaders h) override { headers = h; }
    void seek(qint64 ms) override { seeks << ms; }
    void playOrPause() override { ++toggles; }
    void selectAudio(int id) override { chosen << "aid=" + QString::number(id); }
    void selectSubtitle(int id) override { chosen << "sid=" + QString::number(id); }
    void dispose() override {
        if (events)
            *events << "dispose";
    }

    void position(qint64 seconds) { emit positionChanged(seconds * 1000); }
    void duration(qint64 seconds) { emit durationChanged(seconds * 1000); }
};

// One page of a channel list held by the test; the offsets asked are noted, a failing one throws.
QCoro::Task<QList<CatalogItem>> page(QList<CatalogItem> all, int offset, int limit,
                                     QList<int>* asked, bool fails) {
    asked->append(offset);
    if (fails)
        throw std::runtime_error("page failed");
    co_return all.mid(offset, limit);
}

struct Save {
    QString id;
    qint64 position;
    std::optional<qint64> duration;
};

} // namespace

class TestPlayer : public QObject {
    Q_OBJECT

private slots:
    void init();
    void startSetsThePlayerUp();
    void refusedSettingStillPlays();
    void resume_data();
    void resume();
    void resumeWithLateLength();
    void saveSpacing_data();
    void saveSpacing();
    void liveIsNeverRecorded();
    void nextButtonWindow_data();
    void nextButtonWindow();
    void positionTicksNotifyOnlyThePosition();
    void earlyAdvanceAndCompletion();
    void switchingIgnoresASecondMove();
    void endOfAMovieKeepsTheOverlay();
    void lastEpisodeStays();
    void seekBy_data();
    void seekBy();
    void fmt_data();
    void fmt();
    void overlayHides();
    void backgroundPauses();
    void closingOrder();
    void channelSwitching_data();
    void channelSwitching();
    void channelSwitchingAcrossPages_data();
    void channelSwitchingAcrossPages();
    void failedChannelLeavesThePlayerUsable();
    void arrowsSwitchOnlyWhileHidden();
    void liveChannelBannerAndKeys();
    void liveProgrammeInTheOverlay();
    void startOverAndBackToLive();
    void liveRecoveryBacksOffThenGivesUp();
    void liveStallIsNoticed_data();
    void liveStallIsNoticed();
    void titleReopensWhereItStopped();
    void channelNumbers_data();
    void channelNumbers();
    void lastChannelToggles();
    void tracksFollowTheProfile_data();
    void tracksFollowTheProfile();
    void trackListChangingMidStream();
    void channelTrackChoiceRemembered();

private:
    std::unique_ptr<PlayerScreenState> screen(PlayerInput input);

    FakePlayer* m_player = nullptr;
    QDateTime m_now;
    qint64 m_resume = 0;
    bool m_resumeFails = false;
    QList<Save> m_saves;
    QStringList m_events;
    QString m_refuse; // a player setting the next player refuses
    bool m_holdSaves = false;
    QMap<QString, NowNext> m_guide; // what the guide says per channel id
    QList<QStringList> m_guideAsks;
    std::unique_ptr<QTemporaryDir> m_prefs;
};

void TestPlayer::init() {
    m_player = nullptr;
    m_now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    m_resume = 0;
    m_resumeFails = false;
    m_saves.clear();
    m_events.clear();
    m_refuse.clear();
    m_holdSaves = false;
    m_guide.clear();
    m_guideAsks.clear();
    AccountInfo::clear();
    // Per-profile choices go to a file of the test's own, new for every test.
    m_prefs = std::make_unique<QTemporaryDir>();
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_prefs->filePath("prefs.ini"), QSettings::IniFormat));
    ProfileStore::activeId = QString("perfil-1");
    ProfileStore::activeLanguages = {};
}

std::unique_ptr<PlayerScreenState> TestPlayer::screen(PlayerInput input) {
    PlayerScreenState::History history{
        [this](QString) -> QCoro::Task<qint64> {
            if (m_resumeFails)
                throw std::runtime_error("offline");
            co_return m_resume;
        },
        [this](QString id, qint64 position, std::optional<qint64> duration) -> QCoro::Task<> {
            m_saves.append({id, position, duration});
            m_events << "save";
            // A held save does not end until the test lets it.
            while (m_holdSaves) {
                QTimer tick;
                tick.setSingleShot(true);
                tick.start(5);
                co_await tick;
            }
        }};
    auto state = std::make_unique<PlayerScreenState>(
        std::move(input),
        [this] {
            auto player = std::make_unique<FakePlayer>();
            player->events = &m_events;
            player->refuse = m_refuse;
            m_player = player.get();
            return player;
        },
        history, [this] { return m_now; },
        PlayerScreenState::Guide{
            [this](QStringList ids) -> QCoro::Task<QList<NowNext>> {
                m_guideAsks << ids;
                QList<NowNext> out;
                for (const auto& id : ids)
                    if (m_guide.contains(id))
                        out << m_guide.value(id);
                co_return out;
            },
            [this](QString id, QDateTime start) -> QCoro::Task<QString> {
                m_events << "archive " + id + " " + start.toString(Qt::ISODate);
                co_return QString("http://127.0.0.1:9/timeshift/u/p/32/x/%1.ts").arg(id);
            }},
        []() -> QCoro::Task<StreamHeaders> {
            co_return StreamHeaders{"Lista/2.0", "http://lista.test/", {}};
        });
    state->open();
    return state;
}

PlayerInput movie(std::optional<QString> id = QString("42")) {
    return {"http://127.0.0.1:9/movie/u/p/42.mp4", "Filme", id, std::nullopt, 0};
}

PlayerInput series(int count, int start) {
    QList<CatalogItem> list;
    for (int i = 0; i < count; ++i)
        list << CatalogItem::fromRow(QJsonObject{{"id", QString::number(100 + i)},
                                                 {"title", QString("Episódio %1").arg(i + 1)},
                                                 {"content_type", "episodio"}});
    return {"http://127.0.0.1:9/fallback.mp4", "Série", std::nullopt, list, start};
}

// Channels "Canal 1"… of a list; those in `noAddress` have no stream address.
QList<CatalogItem> channels(int count, const QList<int>& noAddress = {}) {
    AccountInfo::host = "http://127.0.0.1:9";
    AccountInfo::username = "u";
    AccountInfo::password = "p";
    QList<CatalogItem> list;
    for (int i = 0; i < count; ++i) {
        QJsonObject row{{"id", QString::number(500 + i)},
                        {"title", QString("Canal %1").arg(i + 1)},
                        {"content_type", "canal"},
                        {"channel_num", 100 + i}};
        if (!noAddress.contains(i))
            row["external_id"] = QString("live:%1").arg(i + 1);
        list << CatalogItem::fromRow(row);
    }
    return list;
}

PlayerInput channelList(int count, int start, const QList<int>& noAddress = {}) {
    const QList<CatalogItem> list = channels(count, noAddress);
    const QString url = list[start].streamUrl().value_or(QString());
    return {
        url, list[start].title, std::nullopt, std::nullopt, start, ChannelSource{list, {}, 50, {}}};
}

QString channelUrl(int number) {
    return QString("http://127.0.0.1:9/live/u/p/%1.m3u8").arg(number);
}

void TestPlayer::startSetsThePlayerUp() {
    auto s = screen(movie());
    QCOMPARE(m_player->headers, StreamHeaders({"Lista/2.0", "http://lista.test/", {}}));
    QCOMPARE(m_player->options,
             QStringList({"hwdec=auto-safe", "cache=yes", "demuxer-max-bytes=128MiB",
                          "demuxer-max-back-bytes=32MiB", "demuxer-readahead-secs=60",
                          "network-timeout=10", "demuxer-termination-timeout=0"}));
    QCOMPARE(m_player->opened, QStringList{"http://127.0.0.1:9/movie/u/p/42.mp4"});
    QVERIFY(s->controlsVisible());
    QVERIFY(s->hideTimerActive());
    QCOMPARE(s->curTitle(), QString("Filme"));
}

void TestPlayer::refusedSettingStillPlays() {
    // The third setting is refused: the rest are skipped, the stream still opens.
    m_refuse = "demuxer-max-bytes";
    auto s = screen(movie());
    QCOMPARE(m_player->options, QStringList({"hwdec=auto-safe", "cache=yes"}));
    QCOMPARE(m_player->opened.size(), 1);
}

void TestPlayer::resume_data() {
    QTest::addColumn<qint64>("resume");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QList<qint64>>("seeks");
    QTest::newRow("3 s is too early") << 3LL << 600LL << false << QList<qint64>{};
    QTest::newRow("4 s resumes") << 4LL << 600LL << false << QList<qint64>{4000};
    QTest::newRow("100 of 104: too close to the end") << 100LL << 104LL << false << QList<qint64>{};
    QTest::newRow("100 of 105: too close to the end") << 100LL << 105LL << false << QList<qint64>{};
    QTest::newRow("100 of 106") << 100LL << 106LL << false << QList<qint64>{100000};
    QTest::newRow("lookup fails") << 100LL << 600LL << true << QList<qint64>{};
}

void TestPlayer::resume() {
    QFETCH(qint64, resume);
    QFETCH(qint64, length);
    QFETCH(bool, fails);
    QFETCH(QList<qint64>, seeks);
    m_resume = resume;
    m_resumeFails = fails;
    auto s = screen(movie());
    m_player->duration(length);
    QCOMPARE(m_player->seeks, seeks);
}

void TestPlayer::resumeWithLateLength() {
    m_resume = 100;
    auto s = screen(movie());
    m_player->duration(0);
    QVERIFY(m_player->seeks.isEmpty());
    m_player->duration(1200);
    QCOMPARE(m_player->seeks, QList<qint64>{100000});
    m_player->duration(1300); // resumed once only
    QCOMPARE(m_player->seeks, QList<qint64>{100000});
}

void TestPlayer::saveSpacing_data() {
    // Positions reported and the clock's seconds at each; the saves expected (positions).
    QTest::addColumn<QList<qint64>>("positions");
    QTest::addColumn<QList<qint64>>("clock");
    QTest::addColumn<QList<qint64>>("saved");
    QTest::newRow("first whole second saves at once")
        << QList<qint64>{0, 1, 2} << QList<qint64>{0, 0, 1} << QList<qint64>{1};
    QTest::newRow("nine seconds later: no save; ten: save")
        << QList<qint64>{1, 5, 10, 11} << QList<qint64>{0, 9, 9, 10} << QList<qint64>{1, 11};
    QTest::newRow("a save every ten seconds")
        << QList<qint64>{5, 15, 25, 26} << QList<qint64>{0, 10, 20, 29} << QList<qint64>{5, 15, 25};
}

void TestPlayer::saveSpacing() {
    QFETCH(QList<qint64>, positions);
    QFETCH(QList<qint64>, clock);
    QFETCH(QList<qint64>, saved);
    auto s = screen(movie());
    m_player->duration(600);
    const QDateTime start = m_now;
    for (int i = 0; i < positions.size(); ++i) {
        m_now = start.addSecs(clock[i]);
        m_player->position(positions[i]);
    }
    QList<qint64> got;
    for (const auto& save : m_saves) {
        got << save.position;
        QCOMPARE(save.id, QString("42"));
        QCOMPARE(save.duration, std::optional<qint64>(600));
    }
    QCOMPARE(got, saved);
}

void TestPlayer::liveIsNeverRecorded() {
    m_resume = 500;
    auto s = screen(movie(std::nullopt));
    m_player->duration(0);
    for (int i = 1; i < 30; ++i) {
        m_now = m_now.addSecs(11);
        m_player->position(i * 11);
    }
    s.reset();
    QVERIFY(m_saves.isEmpty());
}

void TestPlayer::nextButtonWindow_data() {
    // Remaining time is cut to whole seconds: 80.9 s left counts as 80.
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<qint64>("positionMs");
    QTest::addColumn<bool>("shown");
    QTest::newRow("81 s") << 1'000'000LL << 1'000'000LL - 81'900 << false;
    QTest::newRow("80 s") << 1'000'000LL << 1'000'000LL - 80'900 << true;
    QTest::newRow("1 s") << 1'000'000LL << 1'000'000LL - 1'900 << true;
    // Under a second left of a short clip (the early advance needs a whole second played).
    QTest::newRow("0 s") << 1'500LL << 600LL << false;
}

void TestPlayer::nextButtonWindow() {
    QFETCH(qint64, durationMs);
    QFETCH(qint64, positionMs);
    QFETCH(bool, shown);
    auto s = screen(series(3, 0));
    s->_hideNow();
    emit m_player->durationChanged(durationMs);
    emit m_player->positionChanged(positionMs);
    QCOMPARE(s->index(), 0);
    QCOMPARE(s->showNextButton(), shown);
}

void TestPlayer::positionTicksNotifyOnlyThePosition() {
    auto s = screen(series(3, 0));
    s->_hideNow();
    m_player->duration(1000);
    QSignalSpy whole(s.get(), &screens::PlayerScreenState::changed);
    QSignalSpy position(s.get(), &screens::PlayerScreenState::positionChanged);
    m_player->position(10);
    m_player->position(11);
    QCOMPARE(position.count(), 2);
    QCOMPARE(whole.count(), 0);
    // Entering the next-episode window changes what the overlay shows: everything is read again.
    m_player->position(930);
    QVERIFY(s->showNextButton());
    QCOMPARE(whole.count(), 1);
}

void TestPlayer::earlyAdvanceAndCompletion() {
    auto s = screen(series(3, 0));
    m_player->duration(100);
    m_player->position(98);
    QCOMPARE(s->index(), 0);
    m_player->position(99); // one second left: moves on
    QCOMPARE(s->index(), 1);
    QCOMPARE(s->positionMs(), 0);
    QCOMPARE(s->durationMs(), 0);
    QVERIFY(s->controlsVisible());
    QCOMPARE(m_player->opened.size(), 2);
    QCOMPARE(m_player->opened.last(), QString("http://127.0.0.1:9/fallback.mp4"));
    // The finished episode's progress was saved before the move.
    QCOMPARE(m_saves.last().id, QString("100"));
    QCOMPARE(m_saves.last().position, 99);
    // The next one starts from its beginning, whatever was saved for it.
    m_resume = 50;
    m_player->duration(100);
    QVERIFY(m_player->seeks.isEmpty());
    // The end of a file moves on too.
    m_player->position(95);
    emit m_player->completedChanged(true);
    QCOMPARE(s->index(), 2);
    QCOMPARE(s->curTitle(), QString("Episódio 3"));
}

void TestPlayer::switchingIgnoresASecondMove() {
    // A save that does not end until told keeps the move running.
    m_holdSaves = true;
    auto s = screen(series(3, 0));
    m_player->duration(100);
    emit m_player->positionChanged(50'000);
    s->goNext();
    QVERIFY(s->switching());
    s->goNext();
    emit m_player->completedChanged(true);
    m_holdSaves = false;
    QVERIFY(QTest::qWaitFor([&] { return !s->switching(); }));
    QCOMPARE(s->index(), 1);
    QCOMPARE(m_player->opened.size(), 2);
}

void TestPlayer::endOfAMovieKeepsTheOverlay() {
    auto s = screen(movie());
    m_player->duration(100);
    emit m_player->playingChanged(true);
    m_player->position(99);
    s->_hideNow();
    QVERIFY(!s->controlsVisible());
    // The end: the overlay comes back and stays, play offers to start over.
    emit m_player->completedChanged(true);
    QVERIFY(s->ended());
    QVERIFY(s->controlsVisible());
    s->_hideNow();
    QVERIFY(s->controlsVisible());
    m_player->seeks.clear();
    const int toggles = m_player->toggles;
    emit m_player->playingChanged(false);
    s->togglePlay();
    QCOMPARE(m_player->seeks, QList<qint64>{0});
    QCOMPARE(m_player->toggles, toggles + 1);
    QVERIFY(!s->ended());
}

void TestPlayer::lastEpisodeStays() {
    auto s = screen(series(2, 1));
    QVERIFY(!s->hasNext());
    m_player->duration(100);
    m_player->position(99);
    emit m_player->completedChanged(true);
    s->goNext();
    QCOMPARE(s->index(), 1);
    QCOMPARE(m_player->opened.size(), 1);
    QVERIFY(!s->showNextButton());
}

void TestPlayer::seekBy_data() {
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<int>("step");
    QTest::addColumn<qint64>("target");
    QTest::newRow("back at 4 s") << 4LL << 100LL << -10 << 0LL;
    QTest::newRow("forward 2 s before the end") << 98LL << 100LL << 10 << 100LL;
    QTest::newRow("forward in the middle") << 40LL << 100LL << 10 << 50LL;
    QTest::newRow("forward without length") << 40LL << 0LL << 10 << 50LL;
}

void TestPlayer::seekBy() {
    QFETCH(qint64, position);
    QFETCH(qint64, duration);
    QFETCH(int, step);
    QFETCH(qint64, target);
    auto s = screen(movie());
    m_player->duration(duration);
    m_player->position(position);
    s->_hideNow();
    s->_seekBy(step);
    QCOMPARE(m_player->seeks.last(), target * 1000);
    QVERIFY(s->hideTimerActive());
}

void TestPlayer::fmt_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0LL << "00:00";
    QTest::newRow("5 min 3 s") << 303'999LL << "05:03";
    QTest::newRow("59 min 59 s") << 3'599'000LL << "59:59";
    QTest::newRow("60 min") << 3'600'000LL << "01:00:00";
    QTest::newRow("1 h 2 min 3 s") << 3'723'000LL << "01:02:03";
    QTest::newRow("over 99 h") << 360'000'000LL << "100:00:00";
}

void TestPlayer::fmt() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(PlayerScreenState::_fmt(ms), text);
}

void TestPlayer::overlayHides() {
    auto s = screen(movie());
    QVERIFY(s->controlsVisible());
    s->_hideNow(); // the 4-second timer fires while playing
    QVERIFY(!s->controlsVisible());
    s->pointerMoved();
    QVERIFY(s->controlsVisible());
    QVERIFY(s->hideTimerActive());
    // Paused: the overlay stays.
    emit m_player->playingChanged(false);
    s->_hideNow();
    QVERIFY(s->controlsVisible());
    // Playing again with the button: hidden when the timer fires after the press.
    s->togglePlay();
    QCOMPARE(m_player->toggles, 1);
    emit m_player->playingChanged(true);
    QVERIFY(s->hideTimerActive());
    s->_hideNow();
    QVERIFY(!s->controlsVisible());
    // A click on the picture toggles.
    s->_toggleControls();
    QVERIFY(s->controlsVisible());
    s->_toggleControls();
    QVERIFY(!s->controlsVisible());
}

void TestPlayer::backgroundPauses() {
    auto s = screen(movie());
    s->toBackground();
    QCOMPARE(m_player->toggles, 1);
    emit m_player->playingChanged(false);
    // Already paused, and coming back does not resume.
    s->toBackground();
    QCOMPARE(m_player->toggles, 1);
    QVERIFY(!s->playing());
}

void TestPlayer::closingOrder() {
    ui::Navigator navigator;
    ui::context().navigator = &navigator;
    navigator.push(ui::Route::Gate, nullptr);
    auto state = screen(movie());
    FakePlayer* player = m_player;
    player->duration(300);
    player->position(0);
    m_now = m_now.addSecs(5);
    emit player->positionChanged(61'500);
    runTask(state->_toggleWindowFullscreen());
    QVERIFY(state->windowFullScreen());
    QSignalSpy destroyed(player, &QObject::destroyed);
    navigator.push(ui::Route::Player, std::move(state));
    m_events.clear();
    navigator.pop();
    QVERIFY(QTest::qWaitFor([&] { return destroyed.count() == 1; }));
    // The last position is saved before the player is let go, and only then.
    QCOMPARE(m_events, QStringList({"save", "dispose"}));
    QCOMPARE(m_saves.last().position, 61);
    QCOMPARE(m_saves.last().duration, std::optional<qint64>(300));
    ui::context().navigator = nullptr;
}

void TestPlayer::channelSwitching_data() {
    // Steps taken (+1 next, -1 previous) and the channel numbers shown after each.
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("start");
    QTest::addColumn<QList<int>>("noAddress");
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("next and back in the middle")
        << 3 << 1 << QList<int>{} << QList<int>{1, -1} << QList<int>{3, 2};
    QTest::newRow("next after the last is the first")
        << 3 << 2 << QList<int>{} << QList<int>{1, 1} << QList<int>{1, 2};
    QTest::newRow("previous before the first is the last")
        << 3 << 0 << QList<int>{} << QList<int>{-1, -1} << QList<int>{3, 2};
    QTest::newRow("channels without an address are passed by")
        << 5 << 1 << QList<int>{2, 3} << QList<int>{1, -1, -1} << QList<int>{5, 2, 1};
    QTest::newRow("the only playable channel stays")
        << 3 << 0 << QList<int>{1, 2} << QList<int>{1, -1} << QList<int>{1, 1};
}

void TestPlayer::channelSwitching() {
    QFETCH(int, count);
    QFETCH(int, start);
    QFETCH(QList<int>, noAddress);
    QFETCH(QList<int>, steps);
    QFETCH(QList<int>, shown);
    // A resume point and a length that would be used for a recorded title.
    m_resume = 100;
    auto s = screen(channelList(count, start, noAddress));
    QCOMPARE(m_player->opened, QStringList{channelUrl(start + 1)});
    QStringList expectOpened = m_player->opened;
    for (int i = 0; i < steps.size(); ++i) {
        m_player->duration(600);
        m_now = m_now.addSecs(30);
        m_player->position(25);
        runTask(s->_switchChannel(steps[i]));
        QCOMPARE(s->index(), shown[i] - 1);
        QCOMPARE(s->curTitle(), QString("Canal %1").arg(shown[i]));
        // Opened once per move: the player's open replaces the playing stream.
        const bool moved = expectOpened.last() != channelUrl(shown[i]);
        if (moved)
            expectOpened << channelUrl(shown[i]);
        QCOMPARE(m_player->opened, expectOpened);
        QCOMPARE(s->positionMs(), moved ? 0 : 25'000);
        QCOMPARE(s->durationMs(), moved ? 0 : 600'000);
    }
    // Channels are neither resumed nor recorded, also when the player closes (which frees the
    // scripted player, so its seeks are read first).
    QVERIFY(m_player->seeks.isEmpty());
    s.reset();
    QVERIFY(m_saves.isEmpty());
}

void TestPlayer::channelSwitchingAcrossPages_data() {
    QTest::addColumn<int>("count");   // channels in the whole list
    QTest::addColumn<int>("loaded");  // of them, loaded when the player opens
    QTest::addColumn<int>("playing"); // the channel number playing; not among the loaded ones
    QTest::addColumn<bool>("fails");  // every page asked for fails
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<QList<int>>("asked"); // offsets of the pages asked for
    QTest::newRow("next past the loaded page fetches the next")
        << 51 << 50 << 50 << false << QList<int>{1} << QList<int>{51} << QList<int>{50};
    QTest::newRow("next past the real end is the first")
        << 51 << 50 << 50 << false << QList<int>{1, 1} << QList<int>{51, 1} << QList<int>{50};
    QTest::newRow("a full last page: one empty page more")
        << 100 << 50 << 100 << false << QList<int>{1} << QList<int>{1} << QList<int>{50, 100};
    QTest::newRow("previous before the first is the real last")
        << 120 << 50 << 1 << false << QList<int>{-1, 1} << QList<int>{120, 1}
        << QList<int>{50, 100};
    QTest::newRow("opened outside the list: found, then the next")
        << 120 << 0 << 75 << false << QList<int>{1, -1} << QList<int>{76, 75} << QList<int>{0, 50};
    QTest::newRow("a failed page wraps over the loaded ones")
        << 51 << 50 << 50 << true << QList<int>{1} << QList<int>{1} << QList<int>{50};
}

void TestPlayer::channelSwitchingAcrossPages() {
    QFETCH(int, count);
    QFETCH(int, loaded);
    QFETCH(int, playing);
    QFETCH(bool, fails);
    QFETCH(QList<int>, steps);
    QFETCH(QList<int>, shown);
    QFETCH(QList<int>, asked);
    const QList<CatalogItem> all = channels(count);
    QList<int> offsets;
    QStringList leftOn;
    screens::ChannelSource source{
        all.mid(0, loaded),
        [&](int offset, int limit) { return page(all, offset, limit, &offsets, fails); }, 50,
        [&](const CatalogItem& last) { leftOn << last.title; }};
    const CatalogItem& current = all.at(playing - 1);
    const int start = playing <= loaded ? playing - 1 : -1;
    auto s =
        screen({*current.streamUrl(), current.title, std::nullopt, std::nullopt, start, source});
    QCOMPARE(s->curTitle(), current.title);
    for (int i = 0; i < steps.size(); ++i) {
        runTask(s->_switchChannel(steps[i]));
        QCOMPARE(s->curTitle(), QString("Canal %1").arg(shown[i]));
        QCOMPARE(m_player->opened.last(), channelUrl(shown[i]));
    }
    QCOMPARE(offsets, asked);
    // Closing tells the list which channel played last, once.
    QVERIFY(leftOn.isEmpty());
    s->close();
    s.reset();
    QCOMPARE(leftOn, QStringList{QString("Canal %1").arg(shown.last())});
}

void TestPlayer::failedChannelLeavesThePlayerUsable() {
    auto s = screen(channelList(3, 0));
    m_player->unplayable << channelUrl(2);
    s->nextChannel();
    // The title follows even though the stream did not open, which is tried again at once and
    // then after a pause.
    QCOMPARE(s->index(), 1);
    QCOMPARE(s->curTitle(), QString("Canal 2"));
    QVERIFY(s->reconnecting());
    QCOMPARE(s->reconnectText(), QString("Reconectando… (tentativa 2)"));
    s->nextChannel();
    QVERIFY(!s->reconnecting());
    QCOMPARE(s->curTitle(), QString("Canal 3"));
    s->previousChannel();
    s->previousChannel();
    QCOMPARE(s->curTitle(), QString("Canal 1"));
    QCOMPARE(m_player->opened,
             QStringList({channelUrl(1), channelUrl(2), channelUrl(2), channelUrl(3), channelUrl(2),
                          channelUrl(2), channelUrl(1)}));
}

void TestPlayer::arrowsSwitchOnlyWhileHidden() {
    auto channel = screen(channelList(2, 0));
    QVERIFY(channel->hasChannels());
    QVERIFY(!channel->arrowsSwitchChannels());
    channel->_hideNow();
    QVERIFY(channel->arrowsSwitchChannels());
    channel->pointerMoved();
    QVERIFY(!channel->arrowsSwitchChannels());
    // Titles not chosen from a channel list leave the arrows to the overlay.
    auto film = screen(movie());
    film->_hideNow();
    QVERIFY(!film->hasChannels());
    QVERIFY(!film->arrowsSwitchChannels());
}

void TestPlayer::liveChannelBannerAndKeys() {
    auto s = screen(channelList(3, 0));
    QVERIFY(s->live());
    // Tuned: the channel's name shows for a while, then goes.
    QVERIFY(s->bannerVisible());
    QCOMPARE(s->banner(), QString("100  Canal 1"));
    QTRY_VERIFY_WITH_TIMEOUT(!s->bannerVisible(), PlayerScreenState::kBannerMs + 1000);
    // Switching shows it again, with the overlay hidden too.
    s->_hideNow();
    runTask(s->_switchChannel(1));
    QVERIFY(s->bannerVisible());
    QCOMPARE(s->banner(), QString("101  Canal 2"));
    QVERIFY(!s->controlsVisible());
    // Left and Right on a hidden overlay only show it: a live stream is not seeked.
    m_player->duration(600);
    m_player->position(300);
    QVERIFY(s->keyWhileHidden(Qt::Key_Right));
    QVERIFY(s->controlsVisible());
    QVERIFY(m_player->seeks.isEmpty());
    // A title has neither the banner nor the live rules.
    auto film = screen(movie());
    QVERIFY(!film->live());
    QVERIFY(!film->bannerVisible());
}

GuideProgramme programme(const QString& title, const QDateTime& start, int minutes) {
    GuideProgramme p;
    p.title = title;
    p.description = "Sobre " + title;
    p.start = start;
    p.stop = start.addSecs(minutes * 60);
    return p;
}

void TestPlayer::liveProgrammeInTheOverlay() {
    m_now = QDateTime::currentDateTimeUtc();
    const QDateTime started = m_now.addSecs(-600);
    m_guide["500"] = {"500", programme("Jornal", started, 30),
                      programme("Novela", started.addSecs(1800), 60)};
    auto s = screen(channelList(3, 0));
    QTRY_COMPARE(s->programmeTitle(), QString("Jornal"));
    const auto hhmm = [](const QDateTime& t) { return t.toLocalTime().toString("HH:mm"); };
    QCOMPARE(s->programmeTime(), hhmm(started) + "–" + hhmm(started.addSecs(1800)));
    QCOMPARE(s->programmeDescription(), QString("Sobre Jornal"));
    QCOMPARE(s->nextProgramme(), "A seguir: Novela · " + hhmm(started.addSecs(1800)));
    QVERIFY(std::abs(s->programmeProgress() - 1.0 / 3) < 0.01);
    QCOMPARE(m_guideAsks, QList<QStringList>{{"500"}});
    // Another channel: its own guide, or nothing for a channel without one.
    runTask(s->_switchChannel(1));
    QTRY_COMPARE(m_guideAsks.size(), 2);
    QCOMPARE(m_guideAsks.last(), QStringList{"501"});
    QCOMPARE(s->programmeTitle(), QString());
    QCOMPARE(s->nextProgramme(), QString());
    // When the programme on now ends, the guide is asked again.
    m_guide["501"] = {"501", programme("Filme", m_now.addSecs(-60), 1), std::nullopt};
    runTask(s->_loadProgramme());
    const int asks = m_guideAsks.size();
    QTRY_VERIFY_WITH_TIMEOUT(m_guideAsks.size() > asks, 5000);
    // A title never asks.
    m_guideAsks.clear();
    auto film = screen(movie());
    QTest::qWait(50);
    QVERIFY(m_guideAsks.isEmpty());
    QCOMPARE(film->programmeTitle(), QString());
}

void TestPlayer::startOverAndBackToLive() {
    m_now = QDateTime::currentDateTimeUtc();
    const QDateTime started = m_now.addSecs(-600);
    QList<CatalogItem> list = channels(2);
    QJsonObject archived{{"id", "500"},
                         {"title", "Canal 1"},
                         {"content_type", "canal"},
                         {"external_id", "live:1"},
                         {"tv_archive", true}};
    list[0] = CatalogItem::fromRow(archived);
    m_guide["500"] = {"500", programme("Jornal", started, 30), std::nullopt};
    m_guide["501"] = {"501", programme("Esporte", started, 30), std::nullopt};
    auto s = screen({*list[0].streamUrl(), list[0].title, std::nullopt, std::nullopt, 0,
                     ChannelSource{list, {}, 50, {}}});
    QTRY_VERIFY(s->canStartOver());
    runTask(s->_startOver());
    QVERIFY(s->catchUp());
    QVERIFY(!s->live());
    QCOMPARE(s->curTitle(), QString("Jornal"));
    QCOMPARE(s->banner(), QString("Canal 1"));
    QVERIFY(m_events.contains("archive 500 " + started.toString(Qt::ISODate)));
    QCOMPARE(m_player->opened.last(), QString("http://127.0.0.1:9/timeshift/u/p/32/x/500.ts"));
    // A recorded programme: seekable, shown from its start, never in the history.
    m_player->duration(1860);
    m_now = m_now.addSecs(30);
    m_player->position(120);
    s->_hideNow();
    QVERIFY(s->keyWhileHidden(Qt::Key_Right));
    QCOMPARE(m_player->seeks.last(), 130'000);
    QVERIFY(m_saves.isEmpty());
    // "Ao vivo" goes back to the channel.
    runTask(s->_goLive());
    QVERIFY(!s->catchUp());
    QVERIFY(s->live());
    QCOMPARE(m_player->opened.last(), channelUrl(1));
    QCOMPARE(s->curTitle(), QString("Canal 1"));
    // A channel without an archive does not offer to start over.
    runTask(s->_switchChannel(1));
    QTRY_COMPARE(s->programmeTitle(), QString("Esporte"));
    QVERIFY(!s->canStartOver());
    s.reset();
    QVERIFY(m_saves.isEmpty());
}

void TestPlayer::liveRecoveryBacksOffThenGivesUp() {
    auto s = screen(channelList(3, 0));
    emit m_player->frameShown();
    const QDateTime dropped = m_now;
    QList<qint64> reopenedAt; // seconds after the drop
    auto tickUntil = [&](qint64 seconds) {
        while (dropped.secsTo(m_now) < seconds) {
            m_now = m_now.addMSecs(250);
            const int before = m_player->opened.size();
            s->recovery().tick();
            if (m_player->opened.size() > before)
                reopenedAt << dropped.secsTo(m_now);
        }
    };
    // The live stream ends: opened again at once at the same address.
    emit m_player->completedChanged(true);
    QCOMPARE(m_player->opened, QStringList({channelUrl(1), channelUrl(1)}));
    QVERIFY(s->reconnecting());
    QVERIFY(!s->ended());
    // Every attempt fails as soon as it is made.
    auto failEachAttempt = QObject::connect(
        &s->recovery(), &screens::StreamRecovery::reopen, m_player,
        [this] { emit m_player->failed(); }, Qt::QueuedConnection);
    emit m_player->failed();
    for (qint64 second = 0; second < 125; ++second) {
        tickUntil(second + 1);
        QCoreApplication::processEvents();
    }
    QObject::disconnect(failEachAttempt);
    QCOMPARE(reopenedAt, QList<qint64>({1, 3, 7, 15, 30, 45, 60, 75, 90, 105}));
    QVERIFY(s->failed());
    QVERIFY(!s->reconnecting());
    QCOMPARE(s->failureText(), QString("Não foi possível reproduzir este canal."));
    // "Tentar de novo" tries at once; a frame ends the recovery.
    const int before = m_player->opened.size();
    s->retry();
    QCOMPARE(m_player->opened.size(), before + 1);
    QVERIFY(s->reconnecting());
    emit m_player->frameShown();
    QVERIFY(!s->reconnecting() && !s->failed());
    // Given up again, the channel keys still tune.
    emit m_player->failed();
    m_now = m_now.addSecs(121);
    s->recovery().tick();
    QVERIFY(s->failed());
    s->nextChannel();
    QVERIFY(!s->failed());
    QCOMPARE(m_player->opened.last(), channelUrl(2));
}

void TestPlayer::liveStallIsNoticed_data() {
    QTest::addColumn<bool>("paused");
    QTest::addColumn<qint64>("stillMs"); // how long nothing moves
    QTest::addColumn<bool>("reopened");
    QTest::newRow("just under the limit")
        << false << screens::StreamRecovery::kStallMs - 250 << false;
    QTest::newRow("at the limit") << false << screens::StreamRecovery::kStallMs << true;
    QTest::newRow("paused by the viewer") << true << 60'000LL << false;
}

void TestPlayer::liveStallIsNoticed() {
    QFETCH(bool, paused);
    QFETCH(qint64, stillMs);
    QFETCH(bool, reopened);
    auto s = screen(channelList(2, 1));
    emit m_player->frameShown();
    m_player->position(10);
    if (paused)
        emit m_player->playingChanged(false);
    for (qint64 ms = 0; ms < stillMs; ms += 250) {
        m_now = m_now.addMSecs(250);
        s->recovery().tick();
    }
    QCOMPARE(m_player->opened.size(), reopened ? 2 : 1);
    QCOMPARE(s->reconnecting(), reopened);
    QCOMPARE(m_player->opened.last(), channelUrl(2));
}

void TestPlayer::titleReopensWhereItStopped() {
    auto s = screen(movie());
    m_player->duration(600);
    emit m_player->frameShown();
    m_player->position(200);
    // The connection breaks: the same address again, and the place once its length is known.
    emit m_player->failed();
    QCOMPARE(m_player->opened.size(), 2);
    QCOMPARE(m_player->opened.last(), movie().url);
    QVERIFY(s->reconnecting());
    m_player->duration(600);
    QCOMPARE(m_player->seeks, QList<qint64>{200'000});
    m_player->position(200);
    QVERIFY(!s->reconnecting());
    // A stream that ends well before its length broke off too.
    emit m_player->completedChanged(true);
    QCOMPARE(m_player->opened.size(), 3);
    QVERIFY(!s->ended());
    // Five reopens in a row at most; then the viewer is told, and may try again.
    for (int i = 0; i < 3; ++i)
        emit m_player->failed();
    QCOMPARE(m_player->opened.size(), 6);
    emit m_player->failed();
    QCOMPARE(m_player->opened.size(), 6);
    QVERIFY(s->failed());
    QCOMPARE(s->failureText(), QString("Não foi possível reproduzir este título."));
    s->retry();
    QCOMPARE(m_player->opened.size(), 7);
    // Playing steadily for a while clears the count.
    m_player->position(201);
    m_now = m_now.addMSecs(screens::StreamRecovery::kTitleSteadyMs);
    m_player->position(231);
    for (int i = 0; i < 5; ++i)
        emit m_player->failed();
    QCOMPARE(m_player->opened.size(), 12);
    QVERIFY(!s->failed());
}

void TestPlayer::channelNumbers_data() {
    QTest::addColumn<int>("count");  // channels in the whole list
    QTest::addColumn<int>("loaded"); // of them, loaded when the player opens
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enter"); // else the pause after the last digit tunes
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("banner");
    QTest::addColumn<QList<int>>("asked"); // offsets of the pages asked for
    QTest::newRow("a pause tunes") << 20 << 20 << "12" << false << "Canal 12"
                                   << "111  Canal 12" << QList<int>{};
    QTest::newRow("Enter tunes at once") << 20 << 20 << "3" << true << "Canal 3"
                                         << "102  Canal 3" << QList<int>{};
    QTest::newRow("past the loaded pages") << 120 << 50 << "75" << true << "Canal 75"
                                           << "174  Canal 75" << QList<int>{50};
    QTest::newRow("past the list") << 60 << 50 << "61" << true << "Canal 1"
                                   << "Não há canal 61 nesta lista." << QList<int>{50};
    QTest::newRow("zero") << 20 << 20 << "0" << true << "Canal 1"
                          << "Não há canal 0 nesta lista." << QList<int>{};
    QTest::newRow("four digits at most") << 20 << 20 << "123456" << true << "Canal 1"
                                         << "Não há canal 1234 nesta lista." << QList<int>{20};
}

void TestPlayer::channelNumbers() {
    QFETCH(int, count);
    QFETCH(int, loaded);
    QFETCH(QString, typed);
    QFETCH(bool, enter);
    QFETCH(QString, shown);
    QFETCH(QString, banner);
    QFETCH(QList<int>, asked);
    const QList<CatalogItem> all = channels(count);
    QList<int> offsets;
    ChannelSource source{
        all.mid(0, loaded),
        [&](int offset, int limit) { return page(all, offset, limit, &offsets, false); },
        50,
        {}};
    auto s = screen({*all[0].streamUrl(), all[0].title, std::nullopt, std::nullopt, 0, source});
    s->_hideNow();
    for (QChar digit : typed)
        QVERIFY(s->numberKey(Qt::Key_0 + digit.digitValue()));
    // The digits show as they are typed, and nothing is tuned yet.
    QCOMPARE(s->numberEntry(), typed.left(PlayerScreenState::kMaxNumberDigits));
    QCOMPARE(m_player->opened.size(), 1);
    if (enter)
        s->confirmNumber();
    QTRY_COMPARE_WITH_TIMEOUT(s->curTitle(), shown, PlayerScreenState::kNumberMs + 1000);
    QTRY_COMPARE(s->banner(), banner);
    QVERIFY(s->bannerVisible());
    QCOMPARE(s->numberEntry(), QString());
    QCOMPARE(m_player->opened.size(), shown == "Canal 1" ? 1 : 2);
    QCOMPARE(offsets, asked);
}

void TestPlayer::lastChannelToggles() {
    auto s = screen(channelList(5, 0));
    // Nothing to go back to yet.
    s->lastChannel();
    QCOMPARE(s->curTitle(), QString("Canal 1"));
    runTask(s->_tunePosition(4));
    s->lastChannel();
    QCOMPARE(s->curTitle(), QString("Canal 1"));
    s->lastChannel();
    QCOMPARE(s->curTitle(), QString("Canal 4"));
    // Backspace does it while the overlay is hidden; shown, the key is left to the overlay.
    QVERIFY(!s->numberKey(Qt::Key_Backspace));
    s->_hideNow();
    QVERIFY(s->numberKey(Qt::Key_Backspace));
    QCOMPARE(s->curTitle(), QString("Canal 1"));
    runTask(s->_switchChannel(1));
    QVERIFY(s->numberKey(Qt::Key_LastNumberRedial));
    QCOMPARE(s->curTitle(), QString("Canal 1"));
    QCOMPARE(m_player->opened,
             QStringList({channelUrl(1), channelUrl(4), channelUrl(1), channelUrl(4), channelUrl(1),
                          channelUrl(2), channelUrl(1)}));
    // A title has no channels to type.
    auto film = screen(movie());
    QVERIFY(!film->numberKey(Qt::Key_5));
}

namespace {
QVariantMap track(int id, const QString& type, const QString& lang, bool selected = false,
                  bool isDefault = false, bool forced = false) {
    return {{"id", id},
            {"type", type},
            {"lang", lang},
            {"codec", "aac"},
            {"title", ""},
            {"selected", selected},
            {"default", isDefault},
            {"forced", forced},
            {"demux-channel-count", 2}};
}

// A film's tracks as the engine lists them: English audio chosen by default, Portuguese beside it,
// and the forced English subtitles the engine turned on.
QVariantList filmTracks() {
    return {track(1, "video", ""), track(1, "audio", "eng", true, true), track(2, "audio", "por"),
            track(1, "sub", "por"), track(2, "sub", "eng", true, false, true)};
}
} // namespace

void TestPlayer::tracksFollowTheProfile_data() {
    QTest::addColumn<QStringList>("audio");
    QTest::addColumn<QStringList>("subtitles");
    QTest::addColumn<QStringList>("chosen");
    QTest::newRow("Portuguese audio, subtitles off")
        << QStringList{"por", "eng"} << QStringList{"off"} << QStringList{"aid=2", "sid=0"};
    QTest::newRow("two-letter code")
        << QStringList{"pt"} << QStringList{"off"} << QStringList{"aid=2", "sid=0"};
    QTest::newRow("English audio kept, Portuguese subtitles")
        << QStringList{"eng"} << QStringList{"por"} << QStringList{"sid=1"};
    QTest::newRow("a language the film lacks: forced subtitles stay")
        << QStringList{"jpn"} << QStringList{"jpn"} << QStringList{};
    QTest::newRow("no preferences: the engine's choice")
        << QStringList{} << QStringList{} << QStringList{};
}

void TestPlayer::tracksFollowTheProfile() {
    QFETCH(QStringList, audio);
    QFETCH(QStringList, subtitles);
    QFETCH(QStringList, chosen);
    ProfileStore::activeLanguages = {audio, subtitles};
    auto s = screen(movie());
    emit m_player->tracksChanged(filmTracks());
    QCOMPARE(m_player->chosen, chosen);
    // The menus: every audio track, and subtitles after "Desligadas".
    const QVariantList audioMenu = s->audioTracks();
    QCOMPARE(audioMenu.size(), 2);
    QVERIFY(audioMenu[0].toMap()["label"].toString().startsWith("Inglês"));
    QVERIFY(audioMenu[0].toMap()["selected"].toBool());
    QVERIFY(audioMenu[1].toMap()["label"].toString().startsWith("Português"));
    const QVariantList subtitleMenu = s->subtitleTracks();
    QCOMPARE(subtitleMenu.size(), 3);
    QCOMPARE(subtitleMenu[0].toMap()["label"], QVariant("Desligadas"));
    QCOMPARE(subtitleMenu[0].toMap()["id"], QVariant(0));
    QVERIFY(!subtitleMenu[0].toMap()["selected"].toBool());
}

void TestPlayer::trackListChangingMidStream() {
    ProfileStore::activeLanguages = {{"por"}, {"off"}};
    auto s = screen(channelList(2, 0));
    emit m_player->tracksChanged(filmTracks());
    QCOMPARE(m_player->chosen, QStringList({"aid=2", "sid=0"}));
    // The engine reports the selection it was asked for: nothing is chosen again.
    QVariantList selected = {track(1, "audio", "eng", false, true), track(2, "audio", "por", true),
                             track(1, "sub", "por"), track(2, "sub", "eng", false, false, true)};
    emit m_player->tracksChanged(selected);
    QCOMPARE(m_player->chosen.size(), 2);
    // The live stream's tracks change midway (a programme with other audio): chosen afresh.
    emit m_player->tracksChanged({track(3, "audio", "spa", true, true), track(4, "audio", "por")});
    QCOMPARE(m_player->chosen, QStringList({"aid=2", "sid=0", "aid=4"}));
    // A channel opened again chooses again, even from the same list.
    s->nextChannel();
    emit m_player->tracksChanged(filmTracks());
    QCOMPARE(m_player->chosen.last(), QString("sid=0"));
    QCOMPARE(m_player->chosen.size(), 5);
}

void TestPlayer::channelTrackChoiceRemembered() {
    ProfileStore::activeLanguages = {{"por"}, {}};
    {
        auto s = screen(channelList(2, 0));
        emit m_player->tracksChanged(filmTracks());
        QCOMPARE(m_player->chosen, QStringList({"aid=2"}));
        // The viewer wants English and the Portuguese subtitles on this channel.
        s->chooseAudio(1);
        s->chooseSubtitle(1);
        QCOMPARE(m_player->chosen, QStringList({"aid=2", "aid=1", "sid=1"}));
        // Another channel follows the profile.
        s->nextChannel();
        emit m_player->tracksChanged(filmTracks());
        QCOMPARE(m_player->chosen.last(), QString("aid=2"));
        // Back: the viewer's choice again.
        s->lastChannel();
        m_player->chosen.clear();
        emit m_player->tracksChanged(filmTracks());
        QCOMPARE(m_player->chosen, QStringList({"sid=1"})); // English audio is already on
    }
    // Kept for the profile on this computer, and not for another profile.
    auto again = screen(channelList(2, 0));
    emit m_player->tracksChanged(filmTracks());
    QCOMPARE(m_player->chosen, QStringList({"sid=1"}));
    ProfileStore::activeId = QString("perfil-2");
    auto other = screen(channelList(2, 0));
    emit m_player->tracksChanged(filmTracks());
    QCOMPARE(m_player->chosen, QStringList({"aid=2"}));
}

QTEST_GUILESS_MAIN(TestPlayer)
#include "tst_player.moc"
