// The home screen in the real root view under a display, driven by keys only: from the profile
// choice through the "Canais" chip and a channel folder to a playing channel and back; the menu
// sheet and the update offer by keys.
#include "auth_gate.h"
#include "backend/backend_client.h"
#include "backend/shared.h"
#include "gui_helpers.h"
#include "home_screen.h"
#include "navigator.h"
#include "player_screen.h"
#include "run_task.h"
#include "server_fixture.h"
#include "startup.h"
#include "update_service.h"
#include "user_service.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;
using palomir::test::json;

class TestHomeGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { test::failOnQmlErrors(); }
    void channelFromHomeAndBackByKeys();
    void titleFromARowAndBackByKeys();
    void menuByKeys();
    void mandatoryUpdateOffer();

private:
    QQuickItem* item(const char* name) const;
    QQuickItem* focused() const { return m_view->activeFocusItem(); }
    void press(Qt::Key key, int times = 1);
    screens::HomeScreenState* home() const;
    bool focusInside(const char* name) const;

    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<QQuickView> m_view;
    app::AppObjects m_objects;
    QTemporaryDir m_prefs;
    const std::string m_email = "sofa@palomir.test";
};

void TestHomeGui::initTestCase() {
    m_provider = std::make_unique<test::ProviderProcess>(
        QStringList{"--movies", "40", "--series", "3", "--channels", "24"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    m_server = std::make_unique<test::ServerProcess>(
        QStringList{"--provider-host", QString::fromStdString(m_provider->baseUrl())});
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));

    // An account with one profile and a linked list, imported before the program starts.
    test::Api api(m_server->port());
    auto session = api.signUp(m_email);
    const std::string token = session.value("access_token", "");
    QVERIFY(!token.empty());
    const std::string userId = session["user"]["id"];
    QCOMPARE(api.post("/rest/v1/profiles", {{"user_id", userId}, {"name", "Ana"}}, token).status,
             201);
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
    m_view = std::make_unique<QQuickView>();
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(1280, 720);
    QString error;
    QVERIFY2(app::startUp(*m_view, m_objects, &error), qPrintable(error));
    m_view->show();
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    test::runTask(
        backend::shared().signInWithPassword(QString::fromStdString(m_email), "segredo123"));
    QTRY_COMPARE(m_objects.gate->screen(), app::AuthGate::Screen::ProfileSelection);
    // Asking the session store on a machine without one can take the activation away under Xvfb.
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
}

void TestHomeGui::cleanupTestCase() {
    m_view.reset();
    QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

// Searched in the item tree: the rows of a list view have no object parent to find them by.
static QQuickItem* findItem(QQuickItem* from, const QString& name) {
    if (from->objectName() == name)
        return from;
    for (auto* child : from->childItems())
        if (auto* found = findItem(child, name))
            return found;
    return nullptr;
}

QQuickItem* TestHomeGui::item(const char* name) const {
    if (auto* found = m_view->rootObject()->findChild<QQuickItem*>(name))
        return found;
    return findItem(m_view->contentItem(), QString::fromUtf8(name));
}

void TestHomeGui::press(Qt::Key key, int times) {
    for (int i = 0; i < times; ++i) {
        QTest::keyClick(m_view.get(), key);
        QTest::qWait(60);
    }
}

screens::HomeScreenState* TestHomeGui::home() const {
    return qobject_cast<screens::HomeScreenState*>(m_objects.navigator->route(0).state.get());
}

bool TestHomeGui::focusInside(const char* name) const {
    for (auto* i = focused(); i; i = i->parentItem())
        if (i->objectName() == QLatin1String(name))
            return true;
    return false;
}

void TestHomeGui::channelFromHomeAndBackByKeys() {
    // The profile screen focuses the first profile: Enter opens it.
    QTRY_VERIFY(focusInside("profileTile0"));
    press(Qt::Key_Return);
    QTRY_VERIFY(home());
    QTRY_VERIFY_WITH_TIMEOUT(!home()->loading() && home()->hasList(), 15000);
    // The first focus lands on the first chip; Right three times reaches "Canais".
    QTRY_VERIFY(focusInside("chip_all"));
    press(Qt::Key_Right, 3);
    QVERIFY(focusInside("chip_canal"));
    press(Qt::Key_Return);
    QTRY_VERIFY(!home()->loading() && home()->filter() == "canal");
    // Down to the folders; the second one opens.
    QTRY_VERIFY(item("folder0"));
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("folder0"));
    press(Qt::Key_Down);
    QVERIFY(focusInside("folder1"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_objects.navigator->depth(), 2);
    QCOMPARE(m_objects.navigator->route(1).page, QString("ChannelList"));

    // The list's first channel plays.
    QTRY_VERIFY_WITH_TIMEOUT(focused() && focused() != m_view->contentItem(), 10000);
    QTest::qWait(300);
    press(Qt::Key_Return);
    QTRY_COMPARE(m_objects.navigator->depth(), 3);
    auto* player =
        qobject_cast<screens::PlayerScreenState*>(m_objects.navigator->route(2).state.get());
    QVERIFY(player);
    QVERIFY(player->input().url.contains("/live/demo/demo/"));
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() > 0 || player->playing(), 20000);

    // Back twice: the player, then the channel list; the focus is on the folder again.
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_objects.navigator->depth(), 2);
    QTRY_VERIFY(focusInside("rows"));
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_objects.navigator->depth(), 1);
    QTRY_VERIFY(focusInside("folder1"));
}

void TestHomeGui::titleFromARowAndBackByKeys() {
    // From the "Tudo" chip, Down into the first row with titles, Enter opens the detail page.
    QVERIFY(home());
    item("chip_all")->forceActiveFocus();
    press(Qt::Key_Return);
    QTRY_VERIFY(!home()->loading() && home()->filter().isEmpty());
    QTest::qWait(500); // the rows' first answers
    item("chip_all")->forceActiveFocus();
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("homePage") && !focusInside("chips"));
    press(Qt::Key_Right);
    press(Qt::Key_Return);
    QTRY_COMPARE(m_objects.navigator->depth(), 2);
    QCOMPARE(m_objects.navigator->route(1).page, QString("Detail"));
    // The first focus is on "Assistir": Enter plays, Back returns to it.
    QTRY_VERIFY(focusInside("watchButton"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_objects.navigator->depth(), 3);
    auto* player =
        qobject_cast<screens::PlayerScreenState*>(m_objects.navigator->route(2).state.get());
    QVERIFY(player);
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() > 0, 20000);
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_objects.navigator->depth(), 2);
    QTRY_VERIFY(focusInside("watchButton"));
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_objects.navigator->depth(), 1);
}

void TestHomeGui::menuByKeys() {
    // The top bar's avatar opens the sheet with Enter; arrows move through it, Escape closes it.
    QVERIFY(home());
    home()->choose("");
    QTRY_VERIFY(!home()->loading());
    QTRY_VERIFY(focusInside("chip_all") || focusInside("homePage"));
    item("avatarButton")->forceActiveFocus();
    press(Qt::Key_Return);
    QTRY_VERIFY(focusInside("menu_connect"));
    press(Qt::Key_Down);
    QVERIFY(focusInside("menu_switch"));
    // Escape closes the sheet and the focus goes back to the avatar.
    press(Qt::Key_Escape);
    QTRY_VERIFY(focusInside("avatarButton"));
    QCOMPARE(m_objects.navigator->depth(), 1);
}

void TestHomeGui::mandatoryUpdateOffer() {
    QCOMPARE(m_server->admin({"release", "set", "--platform", UpdateService::platform(), "--latest",
                              "2.0.0", "--min-version", "1.5.0", "--url",
                              "http://127.0.0.1:9/palomir-2.0.0", "--notes", ""}),
             0);
    UpdateService::resetCheckedForTests();
    home()->reload();
    QTRY_VERIFY_WITH_TIMEOUT(item("updateNow") && item("updateNow")->isVisible(), 10000);
    auto* dialog = m_view->rootObject()->findChild<QObject*>("updateDialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->property("title").toString(), QString("Nova versão 2.0.0"));
    QCOMPARE(dialog->property("text").toString(), QString("Uma atualização está disponível."));
    QVERIFY(!item("updateLater")->isVisible());
    // Neither Escape nor a click outside puts a mandatory update off.
    press(Qt::Key_Escape);
    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, QPoint(10, 700));
    QTest::qWait(300);
    QVERIFY(dialog->property("visible").toBool());
    QMetaObject::invokeMethod(dialog, "close");
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

QTEST_MAIN(TestHomeGui)
#include "tst_home_gui.moc"
