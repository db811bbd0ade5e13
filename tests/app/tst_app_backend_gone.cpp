// The program in its real root view while its backend goes away and comes back: the home screen's
// actions fail with their message, nothing crashes, and the next action after the server returns on
// the same data folder and port works without a restart of the program.
#include "auth_gate.h"
#include "backend/backend_client.h"
#include "backend/shared.h"
#include "home_screen.h"
#include "messenger.h"
#include "run_task.h"
#include "server_fixture.h"
#include "startup.h"

#include <QQuickItem>
#include <QQuickView>
#include <QSettings>
#include <QtTest>

using namespace palomir;

class TestAppBackendGone : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void homeSurvivesServerGoingAndComing();

private:
    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<QQuickView> m_view;
    app::AppObjects m_objects;
    QTemporaryDir m_data;
    QTemporaryDir m_prefs;
    QStringList m_serverArgs;
    const std::string m_email = "volta@example.com";
};

void TestAppBackendGone::initTestCase() {
    m_provider = std::make_unique<test::ProviderProcess>(
        QStringList{"--movies", "20", "--series", "2", "--channels", "6"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    m_serverArgs = {"--provider-host", QString::fromStdString(m_provider->baseUrl())};
    m_server = std::make_unique<test::ServerProcess>(m_serverArgs, m_data.path());
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));

    // An account with a profile that is already the active one and a ready list.
    test::Api api(m_server->port());
    auto session = api.signUp(m_email);
    const std::string token = session.value("access_token", "");
    QVERIFY(!token.empty());
    const std::string userId = session["user"]["id"];
    auto profile = api.post("/rest/v1/profiles", {{"user_id", userId}, {"name", "Ana"}}, token,
                            {{"Prefer", "return=representation"}});
    QCOMPARE(profile.status, 201);
    auto linked =
        api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token);
    QVERIFY2(linked.status == 200, linked.raw.c_str());
    QVERIFY(QTest::qWaitFor(
        [&] {
            auto rows = api.get("/rest/v1/user_playlists?select=status", token).body;
            return rows.is_array() && !rows.empty() && rows[0]["status"] == "pronto";
        },
        60000));

    qputenv("PALOMIR_BACKEND_URL", QByteArray::fromStdString(m_server->baseUrl()));
    qputenv("PALOMIR_BACKEND_KEY", test::kTestKey);
    qputenv("XDG_CONFIG_HOME", m_prefs.path().toUtf8());
    {
        QSettings prefs(m_prefs.filePath("PALOMIR/palomir.conf"), QSettings::IniFormat);
        prefs.setValue("active_profile_id", QString::fromStdString(profile.body[0]["id"]));
        prefs.setValue("active_profile_name", "Ana");
    }
    m_view = std::make_unique<QQuickView>();
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(1280, 720);
    QString error;
    QVERIFY2(app::startUp(*m_view, m_objects, &error), qPrintable(error));
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    test::runTask(
        backend::shared().signInWithPassword(QString::fromStdString(m_email), "segredo123"));
    QTRY_COMPARE(m_objects.gate->screen(), app::AuthGate::Screen::Home);
}

void TestAppBackendGone::cleanupTestCase() {
    m_view.reset();
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

void TestAppBackendGone::homeSurvivesServerGoingAndComing() {
    auto* home = qobject_cast<screens::HomeScreenState*>(m_objects.gate->state());
    QVERIFY(home);
    QTRY_VERIFY_WITH_TIMEOUT(!home->loading() && home->hasList(), 30000);
    const int port = m_server->port();

    QCOMPARE(m_server->stop(), 0);
    home->choose("filme");
    QTRY_VERIFY_WITH_TIMEOUT(m_objects.messenger->text().startsWith("Erro ao carregar: "), 30000);
    QTRY_VERIFY(!home->loading());
    QVERIFY(m_view->rootObject());

    m_server = std::make_unique<test::ServerProcess>(m_serverArgs, m_data.path(), port);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    QStringList shown;
    connect(m_objects.messenger.get(), &app::Messenger::changed, this, [&] {
        if (m_objects.messenger->isVisible())
            shown << m_objects.messenger->text();
    });
    home->choose("canal");
    QTRY_VERIFY_WITH_TIMEOUT(!home->loading(), 30000);
    QCOMPARE(home->filter(), QString("canal"));
    QVERIFY(home->hasList());
    QCOMPARE(shown, QStringList());
}

QTEST_MAIN(TestAppBackendGone)
#include "tst_app_backend_gone.moc"
