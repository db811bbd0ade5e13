// The program in its real root view while its backend goes away and comes back: the home screen's
// and the player's actions fail with their message (or quietly, where nothing is shown for them),
// nothing crashes, and the next action after the server returns on the same data folder and port
// works without a restart of the program.
#include "account_fixture.h"
#include "app/auth_gate.h"
#include "gui_helpers.h"
#include "log_capture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "root_view.h"
#include "run_task.h"
#include "screens/detail/detail_screen.h"
#include "screens/home/home_screen.h"
#include "screens/player/player_screen.h"
#include "server_fixture.h"
#include "ui/messenger.h"
#include "ui/navigator.h"

#include <QQuickItem>
#include <QQuickView>
#include <QSettings>
#include <QtTest>

using namespace palomir;

namespace {

// A warning the program logged, for failures that show the viewer nothing.
bool logged(const QString& start) {
    for (const auto& w : test::LogCapture::lines())
        if (w.startsWith(start))
            return true;
    return false;
}

} // namespace

class TestAppBackendGone : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { test::failOnQmlErrors(); }
    void homeSurvivesServerGoingAndComing();
    void playerSurvivesServerGoingAndComing();

private:
    QQuickItem* item(const char* name) const;
    bool focusInside(const char* name) const;
    void press(Qt::Key key);
    void click(const char* name);
    screens::HomeScreenState* home() const;
    // A row of the home page has its titles.
    bool titlesShown() const;
    // The active profile's progress on `catalogId`, read straight from the server; -1 without row.
    int savedSeconds(const QString& catalogId);

    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    test::RootView m_root;
    std::optional<test::LogCapture> m_warnings; // while the tests run
    QTemporaryDir m_data;
    QStringList m_serverArgs;
    QStringList m_shown; // the snack bars shown, since a test last cleared the list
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
    QString error;
    const auto account = test::accountWithList(*m_server, m_email, &error);
    QVERIFY2(account, qPrintable(error));
    {
        QSettings prefs(m_root.preferencesFile("PALOMIR/palomir.conf"), QSettings::IniFormat);
        prefs.setValue("active_profile_id", QString::fromStdString(account->profileId));
        prefs.setValue("active_profile_name", "Ana");
    }
    QVERIFY2(m_root.start(*m_server, &error), qPrintable(error));
    QVERIFY(m_root.show(test::RootView::Wait::Exposed));
    test::runTask(
        backend::shared().signInWithPassword(QString::fromStdString(m_email), "segredo123"));
    QTRY_COMPARE(m_root.objects().gate->screen(), app::AuthGate::Screen::Home);
    m_warnings.emplace(QtWarningMsg);
    connect(m_root.objects().messenger.get(), &ui::Messenger::changed, this, [this] {
        if (m_root.objects().messenger->isVisible())
            m_shown << m_root.objects().messenger->text();
    });
}

void TestAppBackendGone::cleanupTestCase() {
    m_warnings.reset();
    m_root.close();
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

void TestAppBackendGone::homeSurvivesServerGoingAndComing() {
    auto* home = qobject_cast<screens::HomeScreenState*>(m_root.objects().gate->state());
    QVERIFY(home);
    QTRY_VERIFY_WITH_TIMEOUT(!home->loading() && home->hasList(), 30000);
    const int port = m_server->port();

    QCOMPARE(m_server->stop(), 0);
    home->choose("filme");
    QTRY_VERIFY_WITH_TIMEOUT(m_root.objects().messenger->text().startsWith("Erro ao carregar: "),
                             30000);
    QTRY_VERIFY(!home->loading());
    QVERIFY(m_root.view()->rootObject());

    m_server = std::make_unique<test::ServerProcess>(m_serverArgs, m_data.path(), port);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_shown.clear();
    home->choose("canal");
    QTRY_VERIFY_WITH_TIMEOUT(!home->loading(), 30000);
    QCOMPARE(home->filter(), QString("canal"));
    QVERIFY(home->hasList());
    QCOMPARE(m_shown, QStringList());
}

QQuickItem* TestAppBackendGone::item(const char* name) const {
    return test::findItem(m_root.view()->contentItem(), QString::fromUtf8(name));
}

bool TestAppBackendGone::focusInside(const char* name) const {
    for (auto* at = m_root.view()->activeFocusItem(); at; at = at->parentItem())
        if (at->objectName() == QLatin1String(name))
            return true;
    return false;
}

void TestAppBackendGone::press(Qt::Key key) {
    QTest::keyClick(m_root.view(), key);
}

void TestAppBackendGone::click(const char* name) {
    auto* target = item(name);
    QVERIFY2(target, name);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_root.view(), Qt::LeftButton, {}, centre.toPoint());
}

screens::HomeScreenState* TestAppBackendGone::home() const {
    // The session gate shows the home screen as its own content, under every pushed page.
    return qobject_cast<screens::HomeScreenState*>(m_root.objects().gate->state());
}

bool TestAppBackendGone::titlesShown() const {
    auto& rows = home()->sections();
    for (int row = 0; row < rows.count(); ++row)
        if (rows.at(row).tiles->count() > 0)
            return true;
    return false;
}

int TestAppBackendGone::savedSeconds(const QString& catalogId) {
    test::Api api(m_server->port());
    const std::string token = api.signIn(m_email).value("access_token", "");
    auto rows = api.get("/rest/v1/watch_history?select=progress_seconds&catalog_id=eq." +
                            catalogId.toStdString(),
                        token)
                    .body;
    if (!rows.is_array() || rows.empty() || !rows[0]["progress_seconds"].is_number())
        return -1;
    return rows[0]["progress_seconds"].get<int>();
}

void TestAppBackendGone::playerSurvivesServerGoingAndComing() {
    m_root.view()->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_root.view()));
    QVERIFY(home());
    m_shown.clear();

    // "Filmes", then Down into the first row with titles and Enter: the detail page; "Assistir".
    click("chip_filme");
    QTRY_VERIFY_WITH_TIMEOUT(!home()->loading() && home()->filter() == "filme", 30000);
    QTRY_VERIFY(focusInside("chip_filme"));
    QTRY_VERIFY_WITH_TIMEOUT(titlesShown(), 30000);
    // The page settles its focus once a load has ended, before the viewer's next key.
    QTest::qWait(200);
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("homePage") && !focusInside("chips"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    auto* detail = m_root.routeState<screens::DetailScreenState>(1);
    QVERIFY(detail && !detail->isSeries());
    const QString title = detail->item().id;
    QTRY_VERIFY(focusInside("watchButton"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 3);
    auto* player = m_root.routeState<screens::PlayerScreenState>(2);
    QVERIFY(player);
    QCOMPARE(player->curId(), std::optional(title));
    // The first whole second is recorded at once.
    QTRY_VERIFY_WITH_TIMEOUT(savedSeconds(title) >= 1, 30000);
    const int savedBefore = savedSeconds(title);

    // The server goes while the title plays: the stream comes from the list's provider, so
    // playback goes on; saves fail without a word to the viewer.
    const int port = m_server->port();
    QCOMPARE(m_server->stop(), 0);
    const qint64 stoppedAt = player->positionMs();
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() >= stoppedAt + 1000, 20000);
    QCOMPARE(m_root.objects().navigator->depth(), 3);

    // Leaving the player: its closing save fails quietly and the detail page is back.
    test::LogCapture::clear();
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(logged("progress save failed: "), 30000);
    QCOMPARE(m_shown, QStringList());
    // The next action, the heart, fails with its message.
    QTRY_VERIFY(focusInside("watchButton"));
    press(Qt::Key_Right);
    QVERIFY(focusInside("heartButton"));
    press(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_root.objects().messenger->text().startsWith("Não foi possível favoritar: "), 30000);
    QTRY_VERIFY(!detail->favoriteBusy());
    QVERIFY(!detail->favorite());
    // Back home: the continue row cannot be read again, and the home screen stays as it was.
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(logged("[HomeScreen] continuar assistindo: "), 30000);
    QVERIFY(home()->hasList());

    // The server comes back: the home screen loads, with the title in "Continuar assistindo" at
    // the second it was saved before the server went.
    m_server = std::make_unique<test::ServerProcess>(m_serverArgs, m_data.path(), port);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    QCOMPARE(savedSeconds(title), savedBefore);
    m_shown.clear();
    test::LogCapture::clear();
    click("chip_filme");
    QTRY_VERIFY_WITH_TIMEOUT(!home()->loading(), 30000);
    QVERIFY(home()->hasList());
    // Seen once under a loaded machine (not again in many runs): what the viewer was told says why.
    QVERIFY2(!home()->continueEntries().isEmpty(), qPrintable(m_shown.join(" | ")));
    QCOMPARE(home()->continueEntries().first().catalog.id, title);

    // Playing it again from there records progress again.
    QTRY_VERIFY(item("continueTile0"));
    click("continueTile0");
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    player = m_root.routeState<screens::PlayerScreenState>(1);
    QVERIFY(player);
    QCOMPARE(player->curId(), std::optional(title));
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() >= (savedBefore + 2) * 1000, 20000);
    const qint64 leftAt = player->positionMs() / 1000;
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(savedSeconds(title) >= leftAt, 30000);
    QCOMPARE(m_shown, QStringList());
    QVERIFY(!logged("progress save failed: "));
}

QTEST_MAIN(TestAppBackendGone)
#include "tst_app_backend_gone.moc"
