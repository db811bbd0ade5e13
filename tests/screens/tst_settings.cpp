// The settings screen's state: the account status line, the live connection count from a real
// palomir-provider (and from one that never answers, with the time limit shortened), clearing the
// profile's history against palomir-server with the viewer confirming, and the update switch.
#include "client_fixture.h"
#include "dialog_answers.h"
#include "log_capture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "screens/settings/settings_screen.h"
#include "services/guide_service.h"
#include "services/playlist_service.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "version.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace palomir;
using palomir::test::runTask;
using screens::GuideTile;
using screens::ListHeadersTile;
using screens::LiveAccountTile;
using screens::SettingsScreenState;

namespace {

// A list provider that accepts connections and never says a word.
class SilentProvider : public QTcpServer {
public:
    // The loop takes each pending socket, as one signal may find several queued. listen() is given
    // no port, so the system picks a free one and address() is usable only once listening has
    // succeeded.
    SilentProvider() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = nextPendingConnection())
                m_held << socket;
        });
        listen(QHostAddress::LocalHost);
    }
    QString address() const { return QString("http://127.0.0.1:%1").arg(serverPort()); }
    // Counts connections accepted since construction. Nothing leaves m_held when a peer hangs up,
    // so the number only grows and a second request shows as 2 even after the first was given up.
    int connections() const { return static_cast<int>(m_held.size()); }

private:
    // Plain pointers without ownership: Qt makes each pending socket a child of the server, which
    // deletes them when it goes.
    QList<QTcpSocket*> m_held;
};

// clear() runs before the three assignments so they survive it. Tests that need known counts set
// them after calling this, for the same reason.
void linkAccount(const QString& host, const QString& user, const QString& password) {
    AccountInfo::clear();
    AccountInfo::host = host;
    AccountInfo::username = user;
    AccountInfo::password = password;
}

} // namespace

// One provider, one server and one client serve the whole run, and Qt Test calls init() before
// each data row. init() resets the program's state but not the server's database, so tests that
// need an account sign up under an address of their own.
class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void accountStatus_data();
    void accountStatus();
    void liveCountFromProvider_data();
    void liveCountFromProvider();
    void liveReplies_data();
    void liveReplies();
    void badge_data();
    void badge();
    void providerNeverAnswers();
    void ticksOverlapAndStopWithTheScreen();
    void withoutListAccount();
    void addressesMasked_data();
    void addressesMasked();
    void clearHistory_data();
    void clearHistory();
    void clearHistoryFailure();
    void updateSwitchRoundTrip();
    void guideStatus_data();
    void guideStatus();
    void correctionText_data();
    void correctionText();
    void guideFromServer();
    void correctionStepsWithinBounds();
    void listHeadersRoundTrip();
    void listHeadersRefusalKeepsWhatWasTyped_data();
    void listHeadersRefusalKeepsWhatWasTyped();
    void listHeadersWithoutList();
    void streamHeadersAreReadOnceAndFollowTheSettings();

private:
    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    ui::Dialogs m_dialogs;
    // Built from m_dialogs, so it has to be declared after it: members are constructed in
    // declaration order.
    test::DialogAnswers m_answers{m_dialogs};
    // Holds both preference files, which keeps the run away from the user's real settings. The
    // directory is removed when the fixture is destroyed.
    QTemporaryDir m_dir;
    // Empty means the viewer dismissed the dialog, which differs from a QVariant holding false,
    // the cancel button. init() empties it, so a test has to set it before the question is asked.
    std::optional<QVariant> m_answer; // what the viewer answers in the confirmation
};

void TestSettings::initTestCase() {
    // Accounts are separated by commas, user and password by a colon. The second has characters
    // with a meaning of their own in a query string, so a login with it works only if they are
    // encoded on the way.
    m_provider = std::make_unique<test::ProviderProcess>(
        QStringList{"--accounts", "demo:demo,f&x#1:p&ss#w=rd+1"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    // The shared client is a plain pointer and m_client stays the owner, so it has to be unset
    // before m_client is reset.
    backend::setShared(m_client.get());
    // The context holds the addresses of fixture members; cleanupTestCase() empties it before they
    // are destroyed.
    ui::context() = {&m_navigator, &m_messenger, &m_dialogs};
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    UpdateService::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("update.ini"), QSettings::IniFormat));
    // The lambda reads m_answer when the question is asked, not when it is installed, so one
    // viewer serves the whole run.
    m_answers.setViewer([this](const QString&, const QVariantMap&) { return m_answer; });
}

void TestSettings::init() {
    AccountInfo::clear();
    ProfileStore::clear();
    // Drops the screen an earlier test or row pushed, so its timers and requests don't run on into
    // the next one.
    m_navigator.replaceAll(ui::Route::Home, nullptr);
    // clearHistory() takes a visible messenger as proof of a new message, so one left over from
    // the previous row has to go.
    m_messenger.hide();
    m_answers.forget();
    m_answer.reset();
}

// Teardown runs from users to providers: screens first, then the global pointers, then the client,
// and the processes last. A screen destroyed later could reach a context or client that is already
// gone.
void TestSettings::cleanupTestCase() {
    AccountInfo::clear();
    m_navigator.replaceAll(ui::Route::Home, nullptr);
    // Screens taken off the navigator are deleted through the event queue. Handling those events
    // here destroys them while the context and the shared client are still set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    // The exit code is part of the test: a server that ends with anything but 0 fails the run.
    QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

// The status joins the parts that are known and falls back to "Conta ligada" when there are none.
// An expiry counts from 10 characters on and only the first 10 are shown:
// "2026-03-01T12:00:00+00:00" gives "2026-03-01", while the 7 characters of "2026-03" are left
// out.
void TestSettings::accountStatus_data() {
    QTest::addColumn<QVariant>("expDate");
    QTest::addColumn<bool>("adult");
    QTest::addColumn<QString>("status");
    QTest::newRow("nothing known") << QVariant() << false << "Conta ligada";
    QTest::newRow("expiry and +18") << QVariant("2026-03-01T12:00:00+00:00") << true
                                    << "Válido até 2026-03-01  •  +18 liberado";
    QTest::newRow("expiry of exactly 10")
        << QVariant("2026-03-01") << false << "Válido até 2026-03-01";
    QTest::newRow("expiry shorter than 10 left out")
        << QVariant("2026-03") << true << "+18 liberado";
    QTest::newRow("short expiry alone") << QVariant("2026") << false << "Conta ligada";
}

void TestSettings::accountStatus() {
    QFETCH(QVariant, expDate);
    QFETCH(bool, adult);
    QFETCH(QString, status);
    // An invalid variant leaves expDate as init() cleared it, so that row tests an unknown expiry
    // rather than an empty text.
    if (expDate.isValid())
        AccountInfo::expDate = expDate.toString();
    AccountInfo::hasAdultValue = adult;
    QCOMPARE(SettingsScreenState::_accountStatus(), status);
}

void TestSettings::liveCountFromProvider_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("badge");
    QTest::newRow("demo account") << "demo"
                                  << "demo"
                                  << "0/2 ao vivo";
    // Read only if the provider received both values whole.
    QTest::newRow("ampersand, hash, equals and plus") << "f&x#1"
                                                      << "p&ss#w=rd+1"
                                                      << "0/2 ao vivo";
    // A refused login has a summary without counts: the known ones stay.
    QTest::newRow("wrong password") << "demo"
                                    << "outra"
                                    << "9/9 ao vivo";
}

void TestSettings::liveCountFromProvider() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, badge);
    linkAccount(QString::fromStdString(m_provider->baseUrl()), user, password);
    // Counts the provider would not report. Afterwards 0/2 proves that the reply was read, and 9/9
    // that a refused login left them alone.
    AccountInfo::activeCons = 9;
    AccountInfo::maxConnections = 9;

    SettingsScreenState screen;
    LiveAccountTile& live = screen.live();
    // Asked at once: the spinner replaces the badge and the refresh control waits.
    QVERIFY(live.busy());
    // The spy starts after the constructor has begun the request, so what it counts comes from the
    // request's progress and end, not from its start.
    QSignalSpy changes(&live, &LiveAccountTile::changed);
    live.refresh();
    QVERIFY(QTest::qWaitFor([&] { return !live.busy(); }, 10000));
    QCOMPARE(live.badge(), badge);
    QCOMPARE(live.status(), QString("Conta ligada"));
    // The tile asks again every 20 s, and the timer keeps running after a refused login too.
    QCOMPARE(live.timer().interval(), 20000);
    QVERIFY(live.timer().isActive());
    QVERIFY(changes.count() >= 1);
}

// The result tells whether user_info was found as an object, not whether a count changed. Each
// count is taken by itself and only if it is a whole number, as a number or as text; otherwise the
// old one stays. From 1/4, a reply with only "max_connections":"6" gives 1/6.
void TestSettings::liveReplies_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("counts"); // active/max afterwards, from 1/4
    QTest::newRow("numeric text and number")
        << QByteArray(R"({"user_info":{"active_cons":"3","max_connections":5}})") << true << "3/5";
    QTest::newRow("only the maximum")
        << QByteArray(R"({"user_info":{"max_connections":"6"}})") << true << "1/6";
    // Neither "dois" nor 2.5 is a whole number, so both counts stay, yet the reply still counts as
    // read because user_info is an object.
    QTest::newRow("values that are no whole number")
        << QByteArray(R"({"user_info":{"active_cons":"dois","max_connections":2.5}})") << true
        << "1/4";
    QTest::newRow("null and boolean values")
        << QByteArray(R"({"user_info":{"active_cons":null,"max_connections":true}})") << true
        << "1/4";
    QTest::newRow("user_info missing") << QByteArray(R"({"server_info":{}})") << false << "1/4";
    QTest::newRow("user_info null") << QByteArray(R"({"user_info":null})") << false << "1/4";
    QTest::newRow("user_info a text") << QByteArray(R"({"user_info":"x"})") << false << "1/4";
    QTest::newRow("HTML error page")
        << QByteArray("<html><body>502 Bad Gateway</body></html>") << false << "1/4";
    QTest::newRow("a list") << QByteArray("[]") << false << "1/4";
    QTest::newRow("empty body") << QByteArray() << false << "1/4";
    // The byte 0xff cannot occur in UTF-8, so the whole body is refused: active_cons stays 1
    // although its own value, "2", would be readable.
    QTest::newRow("malformed UTF-8")
        << QByteArray("{\"user_info\":{\"active_cons\":\"2\",\"x\":\"\xff\"}}") << false << "1/4";
}

void TestSettings::liveReplies() {
    QFETCH(QByteArray, body);
    QFETCH(bool, read);
    QFETCH(QString, counts);
    AccountInfo::activeCons = 1;
    AccountInfo::maxConnections = 4;
    QCOMPARE(AccountInfo::applyLive(body), read);
    // Dereferencing is allowed even for refused bodies, because both counts were set above and a
    // refusal does not empty them.
    QCOMPARE(QString("%1/%2").arg(*AccountInfo::activeCons).arg(*AccountInfo::maxConnections),
             counts);
}

// The maximum decides whether there is a badge at all. An unknown active count is shown as 0, but
// without a maximum the text is empty.
void TestSettings::badge_data() {
    QTest::addColumn<QVariant>("active");
    QTest::addColumn<QVariant>("max");
    QTest::addColumn<QString>("badge");
    QTest::newRow("both") << QVariant(1) << QVariant(3) << "1/3 ao vivo";
    QTest::newRow("active unknown") << QVariant() << QVariant(3) << "0/3 ao vivo";
    QTest::newRow("maximum unknown: no badge") << QVariant(2) << QVariant() << "";
}

void TestSettings::badge() {
    QFETCH(QVariant, active);
    QFETCH(QVariant, max);
    QFETCH(QString, badge);
    if (active.isValid())
        AccountInfo::activeCons = active.toLongLong();
    if (max.isValid())
        AccountInfo::maxConnections = max.toLongLong();
    // The badge is read straight after construction, with no turn of the event loop between, so it
    // reflects the counts set above and not a reply.
    LiveAccountTile tile([] { return QString(); }, std::chrono::milliseconds(1));
    QCOMPARE(tile.badge(), badge);
}

void TestSettings::providerNeverAnswers() {
    SilentProvider silent;
    QVERIFY(silent.isListening());
    // The ampersand gives the password two spellings, raw and percent-encoded (%26), and the log
    // check at the end looks for both.
    linkAccount(silent.address(), "demo", "Segredo&42");
    AccountInfo::activeCons = 1;
    AccountInfo::maxConnections = 3;
    // Capturing begins before the screen exists, so lines logged by its first request are
    // included.
    test::LogCapture log;

    // The limit is shortened from 8 s so the test need not wait.
    SettingsScreenState screen(std::chrono::milliseconds(300));
    LiveAccountTile& live = screen.live();
    QVERIFY(live.busy());
    // Waits until the request has arrived; from here on, a second connection could only come from
    // the refresh() below.
    QVERIFY(QTest::qWaitFor([&] { return silent.connections() == 1; }, 5000));
    // While it waits, the refresh control is ignored.
    live.refresh();
    QVERIFY(QTest::qWaitFor([&] { return !live.busy(); }, 10000));
    // Still one connection, so the refresh() made during the wait was dropped and not queued for
    // later.
    QCOMPARE(silent.connections(), 1);
    // A request that runs into the limit leaves the last known counts in place.
    QCOMPARE(live.badge(), QString("1/3 ao vivo"));

    // The tile stays usable: the control asks again, and again the limit ends the wait.
    live.refresh();
    QVERIFY(live.busy());
    QVERIFY(QTest::qWaitFor([&] { return !live.busy(); }, 10000));
    QCOMPARE(silent.connections(), 2);
    QCOMPARE(live.badge(), QString("1/3 ao vivo"));
    // Two requests have failed by now, and an error text can carry the request address. The
    // password must not reach the log that way.
    for (const auto& line : test::LogCapture::lines()) {
        QVERIFY2(!line.contains("Segredo"), qPrintable(line));
        QVERIFY2(!line.contains("Segredo%2642"), qPrintable(line));
    }
}

// A tick differs from the refresh control: refresh() is ignored while a request waits, but a tick
// starts another one. The 30 s limit is long enough that no request ends during the test, so the
// connections pile up and the tile stays busy.
void TestSettings::ticksOverlapAndStopWithTheScreen() {
    SilentProvider silent;
    linkAccount(silent.address(), "demo", "demo");
    auto owned = std::make_unique<SettingsScreenState>(std::chrono::seconds(30));
    // Taken before ownership moves to the navigator. The move does not change the object's
    // address, and the QPointer turns null by itself when the tile is destroyed.
    QPointer<LiveAccountTile> live = &owned->live();
    m_navigator.push(ui::Route::Settings, std::move(owned));
    QVERIFY(QTest::qWaitFor([&] { return silent.connections() == 1; }, 5000));
    // A tick while the first refresh still waits starts another one.
    live->timer().setInterval(50);
    live->timer().start();
    // Three means the first request and at least two ticks, so ticks go on while requests are
    // open.
    QVERIFY(QTest::qWaitFor([&] { return silent.connections() >= 3; }, 5000));
    QVERIFY(live->busy());
    // Leaving the screen ends the ticks.
    m_navigator.pop();
    // pop() leaves the deletion to the event queue. Handling it here destroys the tile now, so the
    // null check needs no waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(live.isNull());
    const int asked = silent.connections();
    // Room for about six ticks at 50 ms. qWait() runs the event loop, so a timer still alive would
    // fire and its connection would be counted.
    QTest::qWait(300);
    QCOMPARE(silent.connections(), asked);
}

void TestSettings::withoutListAccount() {
    AccountInfo::activeCons = 2; // known, but without a maximum no badge
    SettingsScreenState screen;
    // init() cleared the account and none is linked here, so there is no provider to ask and the
    // refresh reports false.
    QVERIFY(!runTask(AccountInfo::refreshLive()));
    QVERIFY(QTest::qWaitFor([&] { return !screen.live().busy(); }, 2000));
    QCOMPARE(screen.live().badge(), QString());
    QCOMPARE(screen.live().status(), QString("Conta ligada"));
    // The dash stands in for the name while no profile is chosen.
    QCOMPARE(screen.profileName(), QString("—"));
}

// The password has to vanish in both spellings: "&" is %26 in an encoded address, so Segredo&42
// also appears as Segredo%2642. The user name, the rest of the address and the text around it stay
// readable for diagnosis.
void TestSettings::addressesMasked_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");
    QTest::newRow("query value") << "Error transferring http://h/player_api.php?username=u&"
                                    "password=Segredo%2642 - server replied: Not Found"
                                 << "Error transferring http://h/player_api.php?username=u&"
                                    "password=*** - server replied: Not Found";
    QTest::newRow("stream path, raw") << "http://h/movie/u/Segredo&42/7.mp4"
                                      << "http://h/movie/u/***/7.mp4";
    QTest::newRow("stream path, encoded") << "http://h/live/u/Segredo%2642/7.m3u8"
                                          << "http://h/live/u/***/7.m3u8";
    QTest::newRow("nothing to hide") << "Connection refused"
                                     << "Connection refused";
}

void TestSettings::addressesMasked() {
    QFETCH(QString, text);
    QFETCH(QString, masked);
    AccountInfo::password = "Segredo&42";
    QCOMPARE(maskProviderAddress(text), masked);
}

void TestSettings::clearHistory_data() {
    QTest::addColumn<QVariant>("answer"); // invalid: dismissed
    QTest::addColumn<bool>("cleared");
    QTest::newRow("Apagar") << QVariant(true) << true;
    QTest::newRow("Cancelar") << QVariant(false) << false;
    QTest::newRow("dismissed") << QVariant() << false;
}

void TestSettings::clearHistory() {
    QFETCH(QVariant, answer);
    QFETCH(bool, cleared);
    // Counts across the data rows, giving apagar1, apagar2 and so on. The server keeps its data
    // between rows, so a fresh account is what gives each row an empty history to start from.
    static int accounts = 0;
    const QString email = QString("apagar%1@palomir.test").arg(++accounts);
    runTask(m_client->signUp(email, "segredo123"));
    runTask(m_client->signInWithPassword(email, "segredo123"));
    test::json rows = test::json::array();
    for (const char* title : {"Matriz", "Cidade"})
        rows.push_back({{"title", title}, {"content_type", "filme"}, {"external_id", title}});
    QVERIFY(test::loadCatalog(*m_server, email.toStdString(), rows));
    ProfileStore::set(runTask(ProfilesService::create("Bia", "#E50914", false, {}, {})));
    // An empty search returns the whole catalog, which supplies the ids the server gave to the two
    // titles.
    const auto items = runTask(CatalogService::search("", false));
    QCOMPARE(items.size(), 2);
    for (const auto& item : items)
        runTask(HistoryService::save(item.id, 120, 600));
    // A position of 120 out of 600 is partly watched, so both titles are listed here. Without this
    // check an empty list at the end would prove nothing.
    QCOMPARE(runTask(HistoryService::continueWatching()).size(), 2);

    // For the dismissed row m_answer stays empty, as init() left it.
    if (answer.isValid())
        m_answer = answer;
    // The 1 ms limit keeps the live count request short, as this test has no use for it.
    auto owned = std::make_unique<SettingsScreenState>(std::chrono::milliseconds(1));
    // The navigator takes ownership on the next line; the raw pointer stays valid as long as the
    // screen is on its stack.
    auto* screen = owned.get();
    m_navigator.push(ui::Route::Settings, std::move(owned));
    runTask(screen->_clearHistory());

    // Exactly one question, whatever the answer. init() made the viewer forget those of earlier
    // rows.
    QCOMPARE(m_answers.seen().size(), 1);
    const QVariantMap asked = m_answers.seen().first();
    QCOMPARE(asked.value("kind").toString(), QString("confirm"));
    QCOMPARE(asked.value("title").toString(), QString("Apagar histórico"));
    QCOMPARE(asked.value("text").toString(),
             QString("Apagar todo o histórico e \"Continuar assistindo\" do perfil Bia?"));
    QCOMPARE(asked.value("confirm").toString(), QString("Apagar"));
    QCOMPARE(asked.value("cancel").toString(), QString("Cancelar"));
    // Checks both directions: the list is empty after "Apagar" and must still hold its titles
    // after a refusal or a dismissal.
    QCOMPARE(runTask(HistoryService::continueWatching()).isEmpty(), cleared);
    QCOMPARE(m_messenger.isVisible(), cleared);
    if (cleared)
        QCOMPARE(m_messenger.text(), QString("Histórico apagado."));
}

void TestSettings::clearHistoryFailure() {
    Profile ana;
    ana.id = "perfil-1";
    ana.name = "Ana";
    // The profile exists only locally. The name is enough for the question, and no server is
    // needed because the request is meant to fail.
    ProfileStore::set(ana);
    // The fresh MemoryStore holds no session, so the request cannot succeed through this client.
    backend::BackendClient dead({QUrl("http://127.0.0.1:9"), test::kTestKey},
                                std::make_shared<MemoryStore>());
    backend::setShared(&dead);
    m_answer = true;
    auto owned = std::make_unique<SettingsScreenState>(std::chrono::milliseconds(1));
    auto* screen = owned.get();
    m_navigator.push(ui::Route::Settings, std::move(owned));
    runTask(screen->_clearHistory());
    // Restored before the checks, because a failed check returns at once and would leave the
    // shared pointer on a local object that is about to be destroyed.
    backend::setShared(m_client.get());
    QVERIFY2(m_messenger.text().startsWith("Erro: "), qPrintable(m_messenger.text()));
    // "Erro: " is 6 characters long, so more than 6 means that a reason follows it.
    QVERIFY(m_messenger.text().size() > 6);
    QCOMPARE(m_answers.seen().first().value("text").toString(),
             QString("Apagar todo o histórico e \"Continuar assistindo\" do perfil Ana?"));
}

void TestSettings::updateSwitchRoundTrip() {
    // Writes a known starting value, so the result does not depend on what was stored before.
    runTask(UpdateService::setAutoUpdate(true));
    SettingsScreenState screen(std::chrono::milliseconds(1));
    auto& tile = screen.autoUpdate();
    QVERIFY(QTest::qWaitFor([&] { return tile.loaded(); }, 2000));
    QVERIFY(tile.value());

    // The call changes the tile's value at once and returns the task that finishes the job.
    // Holding the task back allows a look at the tile before anything is awaited.
    auto off = tile._set(false);
    QVERIFY(!tile.value()); // shown at once
    runTask(std::move(off));
    QCOMPARE(m_messenger.text(), QString("Atualização automática desligada."));
    QVERIFY(!runTask(UpdateService::autoUpdateEnabled()));
    {
        // A second screen starts from what is stored, which shows that the choice was saved and
        // not just held by the first tile.
        SettingsScreenState again(std::chrono::milliseconds(1));
        QVERIFY(QTest::qWaitFor([&] { return again.autoUpdate().loaded(); }, 2000));
        QVERIFY(!again.autoUpdate().value());
    }
    runTask(tile._set(true));
    QVERIFY(tile.value());
    QCOMPARE(m_messenger.text(), QString("Atualização automática ligada."));
    QVERIFY(runTask(UpdateService::autoUpdateEnabled()));
}

namespace {
// A signed-in account whose list has two channels and a guide state set on the server.
void accountWithGuide(backend::BackendClient& client, const test::ServerProcess& server,
                      const QString& email, const std::string& guideSet) {
    // Signing in changes the session of the client passed in. With the shared client, the services
    // then act for this account.
    runTask(client.signUp(email, "segredo123"));
    runTask(client.signInWithPassword(email, "segredo123"));
    test::json rows = test::json::array();
    for (const char* title : {"Um", "Dois"})
        rows.push_back({{"title", title}, {"content_type", "canal"}, {"external_id", title}});
    QVERIFY(test::loadCatalog(server, email.toStdString(), rows));
    // guideSet goes into the statement as it stands, so it has to be a list of SQL assignments;
    // empty leaves the list as loaded. The update comes after loadCatalog() because it needs the
    // account's list row to exist.
    if (!guideSet.empty())
        QVERIFY(test::runSql(server.dataDir(),
                             "UPDATE user_playlists SET " + guideSet +
                                 " WHERE user_id = (SELECT id FROM users WHERE email = '" +
                                 email.toStdString() + "');"));
}
} // namespace

// The list's state is judged before the guide's. A list being imported shows "Atualizando…" even
// if its guide is "pronto", and a failed or absent list shows "Sem guia". Only with the list at
// "pronto" does the guide's own state choose the text, and an empty one there means it is still to
// be read.
void TestSettings::guideStatus_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("guide");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::newRow("read") << "pronto"
                          << "pronto"
                          << ""
                          << "Atualizado às 21:45";
    QTest::newRow("cut at a bound") << "pronto"
                                    << "parcial"
                                    << "limite de 2048 MB"
                                    << "Atualizado às 21:45 (incompleto)";
    QTest::newRow("failed") << "pronto"
                            << "erro"
                            << "xmltv.php respondeu 404"
                            << "Falha ao atualizar: xmltv.php respondeu 404";
    QTest::newRow("failed without a reason") << "pronto"
                                             << "erro"
                                             << ""
                                             << "Falha ao atualizar";
    QTest::newRow("per channel") << "pronto"
                                 << "por_canal"
                                 << ""
                                 << "Lido canal a canal: o provedor não tem o guia completo";
    QTest::newRow("list importing") << "importando"
                                    << "pronto"
                                    << ""
                                    << "Atualizando…";
    QTest::newRow("guide not read yet") << "pronto"
                                        << ""
                                        << ""
                                        << "Atualizando…";
    QTest::newRow("list failed") << "erro"
                                 << ""
                                 << ""
                                 << "Sem guia";
    QTest::newRow("no list") << ""
                             << ""
                             << ""
                             << "Sem guia";
}

void TestSettings::guideStatus() {
    QFETCH(QString, list);
    QFETCH(QString, guide);
    QFETCH(QString, error);
    QFETCH(QString, shown);
    GuideListState state;
    state.listStatus = list;
    state.status = guide;
    state.error = error;
    // 21:45 in the viewer's own zone.
    state.updatedAt = QDateTime(QDate(2026, 12, 15), QTime(21, 45), Qt::LocalTime).toUTC();
    // The time was built as local 21:45 and stored as UTC, so the expected text holds in whatever
    // zone the test runs.
    QCOMPARE(GuideTile::_statusText(state), shown);
}

// Hours and minutes are taken from the absolute value and the sign is put in front: -690 is 11 ×
// 60 + 30, hence "−11 h 30". At -30 the hours are 0, so the sign cannot come from them. Zero has
// no sign, full hours drop the minutes, and the minus is the typographic one, not a hyphen.
void TestSettings::correctionText_data() {
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << 0 << "0 h";
    QTest::newRow("half an hour") << 30 << "+0 h 30";
    QTest::newRow("an hour and a half") << 90 << "+1 h 30";
    QTest::newRow("two hours earlier") << -120 << "−2 h";
    QTest::newRow("half an hour earlier") << -30 << "−0 h 30";
    QTest::newRow("most") << 720 << "+12 h";
    QTest::newRow("least") << -690 << "−11 h 30";
}

void TestSettings::correctionText() {
    QFETCH(int, minutes);
    QFETCH(QString, shown);
    QCOMPARE(GuideTile::_correctionText(minutes), shown);
}

void TestSettings::guideFromServer() {
    accountWithGuide(*m_client, *m_server, "guia-estado@palomir.test",
                     "guide_status = 'erro', guide_error = 'xmltv.php respondeu 404', "
                     "guide_correction_min = -90");
    // The constructor starts reading the state but does not wait, so the tile is still unloaded on
    // the next line.
    GuideTile tile;
    QVERIFY(!tile.loaded());
    tile.step(1); // before the state is read: nothing to step from
    QTRY_VERIFY(tile.loaded());
    QCOMPARE(tile.status(), QString("Falha ao atualizar: xmltv.php respondeu 404"));
    // Had the early step counted, this would be -60, as one step is 30 minutes.
    QCOMPARE(tile.correction(), -90);
    QCOMPARE(tile.correctionText(), QString("−1 h 30"));
    // A failure is a final state, so no rereading is scheduled for it.
    QVERIFY(!tile.rereadTimer().isActive());
    QCOMPARE(runTask(GuideService::listState()).correctionMinutes, -90);

    // A list whose guide is being read is read again until it is.
    QVERIFY(test::runSql(m_server->dataDir(),
                         "UPDATE user_playlists SET guide_status = NULL WHERE user_id = (SELECT id "
                         "FROM users WHERE email = 'guia-estado@palomir.test');"));
    // Loads directly instead of waiting for a timer, since none is running after the failed state.
    runTask(tile._load());
    QCOMPARE(tile.status(), QString("Atualizando…"));
    QVERIFY(tile.rereadTimer().isActive());
}

void TestSettings::correctionStepsWithinBounds() {
    accountWithGuide(*m_client, *m_server, "guia-ajuste@palomir.test", "guide_status = 'pronto'");
    SettingsScreenState screen(std::chrono::milliseconds(1));
    GuideTile& tile = screen.guide();
    QTRY_VERIFY(tile.loaded());
    QCOMPARE(tile.correction(), 0);
    QSignalSpy changed(&tile, &GuideTile::changed);

    tile.step(1);
    tile.step(1);
    tile.step(1);
    QCOMPARE(tile.correction(), 90); // shown at once
    QCOMPARE(tile.correctionText(), QString("+1 h 30"));
    // step() changes the tile at once and the write follows later, so the server is asked
    // repeatedly until it has the value.
    QTRY_COMPARE(runTask(GuideService::listState()).correctionMinutes, 90);

    // Past +12 h nothing moves and nothing is written.
    for (int i = 0; i < 30; ++i)
        tile.step(1);
    // The top is 720 / 30 = 24 steps from zero. Three were taken above, so 21 of these 30 move the
    // value and the other 9 do nothing.
    QCOMPARE(tile.correction(), 720);
    QCOMPARE(tile.correctionText(), QString("+12 h"));
    // The signal count at the top; if a further step leaves it unchanged, the tile did not even
    // announce a change.
    const auto stepsToTop = changed.size();
    tile.step(1);
    QCOMPARE(changed.size(), stepsToTop);
    QTRY_COMPARE(runTask(GuideService::listState()).correctionMinutes, 720);

    for (int i = 0; i < 60; ++i)
        tile.step(-1);
    // From 720 down to -720 is 48 steps, so the last 12 of the 60 are ignored at the lower bound.
    QCOMPARE(tile.correction(), -720);
    QCOMPARE(tile.correctionText(), QString("−12 h"));
    QTRY_COMPARE(runTask(GuideService::listState()).correctionMinutes, -720);

    // A screen opened later shows what was written.
    SettingsScreenState again(std::chrono::milliseconds(1));
    QTRY_VERIFY(again.guide().loaded());
    QCOMPARE(again.guide().correction(), -720);
}

namespace {
// Builds the expected headers for comparison. An empty referer stands for one that is not sent.
StreamHeaders sent(const QString& userAgent, const QString& referer = {}) {
    StreamHeaders h;
    h.userAgent = userAgent;
    h.referer = referer;
    return h;
}
} // namespace

void TestSettings::listHeadersRoundTrip() {
    accountWithGuide(*m_client, *m_server, "cabecalhos@palomir.test", "");
    const QString ours = PlaylistService::defaultUserAgent();
    QCOMPARE(ours, QString("PALOMIR/") + kVersion);
    SettingsScreenState screen(std::chrono::milliseconds(1));
    ListHeadersTile& tile = screen.listHeaders();
    QTRY_VERIFY(tile.loaded());
    // The field stays empty while the default is in use; the default appears only as hint and
    // status, so it is not mistaken for something typed.
    QCOMPARE(tile.userAgent(), QString());
    QCOMPARE(tile.userAgentHint(), ours);
    QCOMPARE(tile.userAgentStatus(), "Padrão: " + ours);
    QCOMPARE(tile.refererStatus(), QString("Nenhum enviado"));
    // Nothing differs from what is kept, so there is nothing to save.
    QVERIFY(!tile.canSave());

    // The outer spaces are there to be trimmed. The one before "(Linux)" belongs to the value and
    // stays.
    tile.setUserAgent("  MeuPlayer/2.0 (Linux)  ");
    tile.setReferer("http://painel.example/");
    QVERIFY(tile.canSave());
    runTask(tile._save());
    QCOMPARE(m_messenger.text(), QString("Cabeçalhos da lista salvos."));
    QCOMPARE(tile.userAgent(), QString("MeuPlayer/2.0 (Linux)")); // as kept
    // The saved values are the new point of comparison, so the tile counts as unchanged again.
    QVERIFY(!tile.canSave());
    QCOMPARE(tile.userAgentStatus(), "Apague para voltar ao padrão (" + ours + ")");
    QCOMPARE(tile.refererStatus(), QString("Apague para não enviar"));
    auto kept = runTask(PlaylistService::headers());
    // The result is itself optional and has to be checked before its fields are read.
    QVERIFY(kept);
    QCOMPARE(kept->userAgent, std::optional<QString>("MeuPlayer/2.0 (Linux)"));
    QCOMPARE(kept->referer, std::optional<QString>("http://painel.example/"));

    // A screen opened later shows them; emptied, the list goes back to the default.
    SettingsScreenState again(std::chrono::milliseconds(1));
    QTRY_VERIFY(again.listHeaders().loaded());
    QCOMPARE(again.listHeaders().userAgent(), QString("MeuPlayer/2.0 (Linux)"));
    QCOMPARE(again.listHeaders().referer(), QString("http://painel.example/"));
    // A lone space is trimmed to nothing. Both headers are then kept as absent, not as empty
    // texts, and that brings the default back.
    again.listHeaders().setUserAgent(" ");
    again.listHeaders().setReferer({});
    runTask(again.listHeaders()._save());
    kept = runTask(PlaylistService::headers());
    QCOMPARE(kept->userAgent, std::nullopt);
    QCOMPARE(kept->referer, std::nullopt);
    QCOMPARE(again.listHeaders().userAgentStatus(), "Padrão: " + ours);
}

// The limit is 512 characters, so 513 is the shortest text refused. A line break is refused
// because it would end the header and make "X: 1" a header of its own.
void TestSettings::listHeadersRefusalKeepsWhatWasTyped_data() {
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QString>("referer");
    QTest::addColumn<bool>("backendDown");
    QTest::addColumn<QString>("shown");
    QTest::newRow("too long") << QString(513, 'a') << "" << false
                              << "Erro ao salvar: O User-Agent da lista pode ter no máximo 512 "
                                 "caracteres.";
    QTest::newRow("line break") << "Caixa/1"
                                << "http://a/\nX: 1" << false
                                << "Erro ao salvar: O Referer da lista não pode ter quebras de "
                                   "linha nem caracteres de controle.";
    // A backend that cannot take it: here one without the session.
    QTest::newRow("backend unreachable")
        << "Caixa/1"
        << "" << true << "Erro ao salvar: Nenhuma sessão ativa. Entre novamente.";
}

void TestSettings::listHeadersRefusalKeepsWhatWasTyped() {
    QFETCH(QString, userAgent);
    QFETCH(QString, referer);
    QFETCH(bool, backendDown);
    QFETCH(QString, shown);
    static int accounts = 0;
    accountWithGuide(*m_client, *m_server,
                     QString("cabecalhos-recusa%1@palomir.test").arg(++accounts), "");
    // Something already kept on the server, so the last check can tell a refused save from one
    // that wrote or emptied the value.
    runTask(PlaylistService::setHeaders(QString("Antes/1"), std::nullopt));
    ListHeadersTile tile;
    QTRY_VERIFY(tile.loaded());
    tile.setUserAgent(userAgent);
    tile.setReferer(referer);
    backend::BackendClient dead({QUrl("http://127.0.0.1:9"), test::kTestKey},
                                std::make_shared<MemoryStore>());
    if (backendDown)
        backend::setShared(&dead);
    {
        // The guard puts the working client back when the block ends, however it is left. The
        // checks below need it, and the shared pointer must not outlive the local client.
        auto back = qScopeGuard([this] { backend::setShared(m_client.get()); });
        runTask(tile._save());
    }
    QVERIFY2(m_messenger.text().startsWith(shown), qPrintable(m_messenger.text()));
    QVERIFY(!tile.saving());
    // The typed text stays exactly as entered, so the viewer can correct it instead of typing it
    // again.
    QCOMPARE(tile.userAgent(), userAgent);
    QCOMPARE(tile.referer(), referer);
    QVERIFY(tile.canSave()); // saved again with one key
    QCOMPARE(runTask(PlaylistService::headers())->userAgent, std::optional<QString>("Antes/1"));
}

void TestSettings::listHeadersWithoutList() {
    // The account is signed up without loading a catalog, so it has no list that could keep
    // headers.
    runTask(m_client->signUp("sem-lista-cabecalhos@palomir.test", "segredo123"));
    runTask(m_client->signInWithPassword("sem-lista-cabecalhos@palomir.test", "segredo123"));
    ListHeadersTile tile;
    QTRY_COMPARE(tile.userAgentStatus(), QString("Ligue uma lista para escolher"));
    // The status has settled, yet the tile does not count as loaded, and that keeps saving off
    // even after something is typed.
    QVERIFY(!tile.loaded());
    tile.setUserAgent("Caixa/1");
    QVERIFY(!tile.canSave());
    // Without a list, playback still gets usable headers: the default user agent and no referer.
    QCOMPARE(runTask(PlaylistService::streamHeaders()), sent(PlaylistService::defaultUserAgent()));
}

void TestSettings::streamHeadersAreReadOnceAndFollowTheSettings() {
    accountWithGuide(*m_client, *m_server, "fluxo-a@palomir.test", "");
    const StreamHeaders ours = sent(PlaylistService::defaultUserAgent());
    // This first read is what gets remembered; the checks below depend on it coming before the
    // direct change in the database.
    QCOMPARE(runTask(PlaylistService::streamHeaders()), ours);
    // Changed behind the program's back: the player keeps what it read.
    auto setBehind = [this](const std::string& email, const std::string& agent) {
        // Writes to the database directly, so PlaylistService has no way of noticing the change.
        QVERIFY(test::runSql(m_server->dataDir(),
                             "UPDATE user_playlists SET user_agent = '" + agent +
                                 "' WHERE user_id = (SELECT id FROM users WHERE email = '" + email +
                                 "');"));
    };
    setBehind("fluxo-a@palomir.test", "Lado/1");
    QCOMPARE(runTask(PlaylistService::streamHeaders()), ours);
    // Changed in the settings: the next stream has it at once.
    ListHeadersTile tile;
    QTRY_VERIFY(tile.loaded());
    // The tile reads from the server and not from the remembered headers, so it sees "Lado/1"
    // while streams still use the default.
    QCOMPARE(tile.userAgent(), QString("Lado/1"));
    tile.setUserAgent("Caixa/2");
    tile.setReferer("http://painel.example/");
    // Saving through the settings also renews what streams use, without a new sign-in or a
    // restart.
    runTask(tile._save());
    QCOMPARE(runTask(PlaylistService::streamHeaders()), sent("Caixa/2", "http://painel.example/"));

    // Another account reads its own.
    accountWithGuide(*m_client, *m_server, "fluxo-b@palomir.test", "");
    // Changed before this account's first read, so "Outra/3" can only come from the server. The
    // later "Outra/4" goes unnoticed, as the headers are remembered by then.
    setBehind("fluxo-b@palomir.test", "Outra/3");
    QCOMPARE(runTask(PlaylistService::streamHeaders()), sent("Outra/3"));
    setBehind("fluxo-b@palomir.test", "Outra/4");
    QCOMPARE(runTask(PlaylistService::streamHeaders()), sent("Outra/3"));
}

// Supplies main() with the application object and event loop that the timers, sockets and waits
// rely on. The moc output is included after it because the Q_OBJECT class is defined in a source
// file, not a header.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
