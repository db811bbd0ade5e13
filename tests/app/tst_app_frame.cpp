// The application frame: session gate, navigation with its route observer, snack bars,
// awaited dialogs and the media engine's one-time start.
#include "app/auth_gate.h"
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/media/media_engine.h"
#include "run_task.h"
#include "screens/login/login_screen.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotimer.h>

using namespace palomir;
using namespace palomir::app;
using namespace palomir::ui;
using palomir::test::runTask;
using Screen = AuthGate::Screen;

namespace {

// Answers a turn of the event loop later, as the OS credential store does; the memory store
// answers at once, which would hide what happens to a screen while the session is being kept.
class LateStore : public SecureStore {
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override {
        co_await aTurn();
        co_return co_await m_values.read(key);
    }
    QCoro::Task<bool> write(QString key, QByteArray value) override {
        co_await aTurn();
        co_return co_await m_values.write(key, value);
    }
    QCoro::Task<> remove(QString key) override {
        co_await aTurn();
        co_await m_values.remove(key);
    }

private:
    static QCoro::Task<> aTurn() {
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
    }
    MemoryStore m_values;
};

} // namespace

class TestAppFrame : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decision_data();
    void decision();
    void gateFollowsAuthEvents();
    void signUpThroughTheGate();
    void navigatorAndRouteObserver();
    void messengerShowsFourSeconds();
    void dialogsAreAwaited();
    void mediaEngineStartsOnce();

private:
    QTemporaryDir m_prefs;
};

void TestAppFrame::initTestCase() {
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_prefs.filePath("prefs.ini"), QSettings::IniFormat));
    ProfileStore::clear();
}

void TestAppFrame::decision_data() {
    QTest::addColumn<bool>("session");
    QTest::addColumn<bool>("profile");
    QTest::addColumn<Screen>("screen");
    QTest::newRow("nothing") << false << false << Screen::Login;
    QTest::newRow("a saved profile but no session") << false << true << Screen::Login;
    QTest::newRow("session, no profile") << true << false << Screen::ProfileSelection;
    QTest::newRow("session and profile") << true << true << Screen::Home;
}

void TestAppFrame::decision() {
    QFETCH(bool, session);
    QFETCH(bool, profile);
    QFETCH(Screen, screen);
    QCOMPARE(AuthGate::decide(session, profile), screen);
}

void TestAppFrame::gateFollowsAuthEvents() {
    test::ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    backend::BackendClient client(test::settingsFor(server), std::make_shared<MemoryStore>());
    runTask(client.initialize());
    Navigator navigator;
    AuthGate gate(client, navigator);
    QSignalSpy changes(&gate, &AuthGate::screenChanged);
    QCOMPARE(gate.screen(), Screen::Login);

    runTask(client.signUp("porta@palomir.test", "segredo123"));
    QCOMPARE(gate.screen(), Screen::ProfileSelection);
    Profile chosen;
    chosen.id = "p1";
    ProfileStore::set(chosen);
    // Choosing a profile does not re-run the gate; the next auth event does.
    QCOMPARE(gate.screen(), Screen::ProfileSelection);
    runTask(client.refreshSession());
    QCOMPARE(gate.screen(), Screen::Home);
    QCOMPARE(changes.size(), 2);

    // A token refresh while home is shown keeps it: no change at all.
    runTask(client.refreshSession());
    QCOMPARE(changes.size(), 2);

    // The session ends without the profile being cleared: the next sign-in goes straight home.
    runTask(client.signOut());
    QCOMPARE(gate.screen(), Screen::Login);
    runTask(client.signInWithPassword("porta@palomir.test", "segredo123"));
    QCOMPARE(gate.screen(), Screen::Home);
    ProfileStore::clear();
}

void TestAppFrame::signUpThroughTheGate() {
    test::ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    backend::BackendClient client(test::settingsFor(server), std::make_shared<LateStore>());
    runTask(client.initialize());
    Navigator navigator;
    AuthGate gate(client, navigator);
    QPointer<screens::LoginState> login = qobject_cast<screens::LoginState*>(gate.state());
    QVERIFY(login);
    login->switchMode();
    login->setProperty("email", "cadastro@palomir.test");
    login->setProperty("password", "segredo123");
    qRegisterMetaType<backend::AuthEvent>();
    QSignalSpy events(&client, &backend::BackendClient::authStateChanged);
    // The sign-up's own session makes the gate replace the login screen while the session is
    // still being kept; the screen's work must end there.
    runTask(login->_submit());
    QVERIFY(!login);
    QCOMPARE(gate.screen(), Screen::ProfileSelection);
    QVERIFY(client.currentSession());
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0][0].value<backend::AuthEvent>(), backend::AuthEvent::SignedIn);
}

void TestAppFrame::navigatorAndRouteObserver() {
    Navigator nav;
    auto home = std::make_unique<QObject>();
    QObject* homeState = home.get();
    nav.replaceAll(ui::Route::Home, std::move(home));
    int reloads = 0;
    routeObserver().subscribe(homeState, nav.indexOf(homeState), [&] { ++reloads; });

    nav.push(ui::Route::Detail, std::make_unique<QObject>());
    nav.push(ui::Route::Player, std::make_unique<QObject>());
    QCOMPARE(nav.depth(), 3);
    nav.pop(); // the player closes: the page above home is still there
    QCOMPARE(reloads, 0);
    nav.pop(); // the detail page directly above home closes
    QCOMPARE(reloads, 1);
    nav.pop(); // the first page stays
    QCOMPARE(nav.depth(), 1);

    nav.push(ui::Route::Detail, std::make_unique<QObject>());
    nav.push(ui::Route::Detail, std::make_unique<QObject>());
    nav.popToFirst();
    QCOMPARE(nav.depth(), 1);
    QCOMPARE(reloads, 2);

    QPointer<QObject> old(homeState);
    nav.replaceAll(ui::Route::Gate, std::make_unique<QObject>());
    QCOMPARE(nav.route(0).page, ui::Route::Gate);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!old); // the replaced page's state is gone, and so is its subscription
    nav.push(ui::Route::Detail, std::make_unique<QObject>());
    nav.pop();
    QCOMPARE(reloads, 2);
}

void TestAppFrame::messengerShowsFourSeconds() {
    Messenger m;
    m.show("Erro: falhou");
    QVERIFY(m.isVisible());
    QCOMPARE(m.text(), QString("Erro: falhou"));
    QCOMPARE(m.durationMs(), 4000);
    m.show("outra", 50);
    QTRY_VERIFY_WITH_TIMEOUT(!m.isVisible(), 2000);
    QCOMPARE(m.durationMs(), 0);
}

void TestAppFrame::dialogsAreAwaited() {
    Dialogs dialogs;
    QSignalSpy requested(&dialogs, &Dialogs::requested);
    int firstId = 0;
    connect(&dialogs, &Dialogs::requested, this, [&](int id, ui::DialogKind::Kind kind) {
        if (kind == ui::DialogKind::Confirm)
            firstId = id;
        QTimer::singleShot(0, &dialogs, [&dialogs, id, kind] {
            if (kind == ui::DialogKind::Confirm)
                dialogs.answer(id, true);
            else
                dialogs.dismiss(id);
        });
    });
    QVERIFY(runTask(dialogs.confirm("Apagar perfil?", "", "Apagar", "Cancelar")));
    QObject pinState;
    auto none = runTask(dialogs.pin(&pinState));
    QVERIFY(!none);
    QCOMPARE(requested.size(), 2);
    QCOMPARE(requested[0][2].toMap().value("title").toString(), QString("Apagar perfil?"));
    QVERIFY(firstId > 0);
    QCOMPARE(dialogs.openCount(), 0);
}

void TestAppFrame::mediaEngineStartsOnce() {
    QVERIFY(!MediaEngine::isInitialized());
    MediaEngine::initialize();
    QVERIFY(MediaEngine::isInitialized());
    MediaEngine::initialize(); // nothing happens the second time
    QVERIFY(MediaEngine::isInitialized());
}

QTEST_GUILESS_MAIN(TestAppFrame)
#include "tst_app_frame.moc"
