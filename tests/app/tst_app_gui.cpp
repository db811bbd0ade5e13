// The real QML frame under a display: first screen, and a confirm dialog answered by keys only.
#include "app/auth_gate.h"
#include "app/window_scale.h"
#include "gui_helpers.h"
#include "platform/link_opener.h"
#include "root_view.h"
#include "run_task.h"
#include "screens/login/login_screen.h"
#include "screens/profiles/profile_screen.h"
#include "server_fixture.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;

class TestAppGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { test::failOnQmlErrors(); }
    void confirmDialogByKeys_data();
    void confirmDialogByKeys();
    void contactButtonsTakeSelect();
    void scaleFactor_data();
    void scaleFactor();
    void interfaceScalesWithTheWindow();
    void loginCardWholeAfterGrowing();
    void loginToProfileByKeysOnly();
    void profileTilesKeepTheFocus();

private:
    bool focused(const char* name) const;
    void tabTo(const char* name);
    void grab(const QString& name);
    QQuickItem* item(const char* name) const;
    void type(const char* text);
    void press(Qt::Key key, int times = 1);
    void click(const char* name);

    std::unique_ptr<test::ServerProcess> m_server;
    test::RootView m_root;
    test::Screenshots m_shots;
};

void TestAppGui::initTestCase() {
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    QString error;
    QVERIFY2(m_root.start(*m_server, &error), qPrintable(error));
    QVERIFY(m_root.show());
    grab("first-screen");
}

void TestAppGui::cleanupTestCase() {
    m_root.close();
    QCOMPARE(m_server->stop(), 0);
}

void TestAppGui::grab(const QString& name) {
    QVERIFY(m_shots.save(m_root.view(), name));
}

void TestAppGui::confirmDialogByKeys_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("answered");
    // The choices are destructive: the focus starts on "Cancelar".
    QTest::newRow("Enter keeps") << QList<int>{Qt::Key_Return} << false;
    QTest::newRow("Right, Enter confirms") << QList<int>{Qt::Key_Right, Qt::Key_Return} << true;
    QTest::newRow("Escape dismisses") << QList<int>{Qt::Key_Escape} << false;
}

void TestAppGui::confirmDialogByKeys() {
    QFETCH(QList<int>, keys);
    QFETCH(bool, answered);
    auto* dialogs = m_root.objects().dialogs.get();
    QTimer::singleShot(1000, this, [this, keys] {
        grab(QString("confirm-dialog-%1").arg(QTest::currentDataTag()));
        for (int key : keys)
            QTest::keyClick(m_root.view(), Qt::Key(key));
    });
    const bool confirmed = test::runTask(dialogs->confirm(
        "Apagar perfil?", "Esta ação não pode ser desfeita.", "Apagar", "Cancelar"));
    QCOMPARE(confirmed, answered);
}

QQuickItem* TestAppGui::item(const char* name) const {
    return m_root.view()->rootObject()->findChild<QQuickItem*>(name);
}

void TestAppGui::type(const char* text) {
    test::typeText(m_root.view(), text);
}

void TestAppGui::press(Qt::Key key, int times) {
    for (int i = 0; i < times; ++i)
        QTest::keyClick(m_root.view(), key);
}

bool TestAppGui::focused(const char* name) const {
    // Items a view made are not children of the root object: they are found by focus, on the
    // focused item or a control around it (a tile's focus is on the button inside).
    return QTest::qWaitFor(
        [&] {
            for (auto* at = m_root.view()->activeFocusItem(); at; at = at->parentItem())
                if (at->objectName() == name)
                    return true;
            return item(name) && item(name)->hasActiveFocus();
        },
        5000);
}

void TestAppGui::tabTo(const char* name) {
    for (int i = 0; i < 40 && !item(name)->hasActiveFocus(); ++i)
        press(Qt::Key_Tab);
    QVERIFY2(item(name)->hasActiveFocus(), name);
}

void TestAppGui::click(const char* name) {
    auto* target = test::findItem(m_root.view()->contentItem(), QString::fromUtf8(name));
    QVERIFY2(target, name);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_root.view(), Qt::LeftButton, {}, centre.toPoint());
}

void TestAppGui::scaleFactor_data() {
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<double>("factor");
    QTest::newRow("720p is the reference") << QSizeF(1280, 720) << 1.0;
    QTest::newRow("1080p") << QSizeF(1920, 1080) << 1.5;
    QTest::newRow("1440p") << QSizeF(2560, 1440) << 2.0;
    QTest::newRow("small windows do not shrink") << QSizeF(1024, 600) << 1.0;
    QTest::newRow("narrow and tall: by the width") << QSizeF(1280, 1080) << 1.25;
    QTest::newRow("wide and short: by the height") << QSizeF(2560, 800) << 800 / 720.0;
    QTest::newRow("no size yet") << QSizeF(0, 0) << 1.0;
}

void TestAppGui::scaleFactor() {
    QFETCH(QSizeF, window);
    QFETCH(double, factor);
    QCOMPARE(app::WindowScale::factorFor(window), factor);
}

void TestAppGui::interfaceScalesWithTheWindow() {
    QQuickView* view = m_root.view();
    view->resize(1920, 1080);
    // Laid out as at 720p and drawn half as large again, dialogs too.
    QTRY_COMPARE(view->contentItem()->scale(), 1.5);
    QCOMPARE(view->rootObject()->width(), 1280.0);
    QCOMPARE(view->rootObject()->height(), 720.0);
    QCOMPARE(m_root.objects().theme->scale(), 1.5);
    auto* dialogs = m_root.objects().dialogs.get();
    QRectF shown;
    QTimer::singleShot(800, this, [&] {
        grab("dialog-1080p");
        auto* dialog = view->rootObject()->findChild<QObject*>("confirmDialog");
        if (auto* frame = dialog ? dialog->property("background").value<QQuickItem*>() : nullptr)
            shown = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
        QTest::keyClick(view, Qt::Key_Escape);
    });
    test::runTask(dialogs->confirm("Apagar perfil?", "Esta ação não pode ser desfeita.", "Apagar",
                                   "Cancelar"));
    QVERIFY2(!shown.isEmpty(), "no dialog");
    // In the middle of the window, as wide as its laid-out 460 drawn 1.5 times.
    QVERIFY2(
        std::abs(shown.center().x() - 960) < 2 && std::abs(shown.center().y() - 540) < 40,
        qPrintable(
            QStringLiteral("centred at %1,%2").arg(shown.center().x()).arg(shown.center().y())));
    QCOMPARE(shown.width(), 690.0);
    view->resize(1280, 720);
    QTRY_COMPARE(view->contentItem()->scale(), 1.0);
    QTRY_COMPARE(view->rootObject()->width(), 1280.0);
}

void TestAppGui::loginCardWholeAfterGrowing() {
    QCOMPARE(m_root.objects().gate->screen(), app::AuthGate::Screen::Login);
    QQuickView* view = m_root.view();
    auto* scroller = item("loginScroller");
    auto* card = item("loginCard");
    QVERIFY(scroller && card);
    // Too short for the card: scrolled to its end, then grown back.
    view->resize(1024, 420);
    QTRY_COMPARE(view->rootObject()->height(), 420.0);
    QTRY_VERIFY(scroller->property("contentHeight").toDouble() > scroller->height());
    scroller->setProperty("contentY",
                          scroller->property("contentHeight").toDouble() - scroller->height());
    view->resize(1024, 800);
    QTRY_COMPARE(view->rootObject()->height(), 800.0);
    const QRectF whole = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    QVERIFY2(whole.top() >= 0 && whole.bottom() <= 800,
             qPrintable(QStringLiteral("card from %1 to %2").arg(whole.top()).arg(whole.bottom())));
    view->resize(1280, 720);
    QTRY_COMPARE(view->rootObject()->height(), 720.0);
}

void TestAppGui::contactButtonsTakeSelect() {
    QCOMPARE(m_root.objects().gate->screen(), app::AuthGate::Screen::Login);
    QList<QUrl> opened;
    setLinkOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    QVERIFY(item("trialButton") && item("socialButton"));
    item("trialButton")->forceActiveFocus();
    press(Qt::Key_Select);
    item("socialButton")->forceActiveFocus();
    press(Qt::Key_Enter);
    setLinkOpener({});
    QCOMPARE(opened, (QList<QUrl>{QUrl(screens::LoginState::trialLink()),
                                  QUrl(screens::LoginState::socialLink())}));
    item("emailField")->forceActiveFocus();
}

void TestAppGui::loginToProfileByKeysOnly() {
    test::Api api(m_server->port());
    QVERIFY(!api.signUp("teclas@palomir.test", "segredo123").empty());
    QCOMPARE(m_root.objects().gate->screen(), app::AuthGate::Screen::Login);
    // The e-mail field holds the focus first; Enter opens it for typing.
    QVERIFY(focused("emailField"));
    press(Qt::Key_Return);
    QVERIFY(
        QTest::qWaitFor([&] { return m_root.view()->activeFocusItem()->objectName() == "input"; }));
    type("teclas@palomir.test");
    // Enter in the e-mail goes on to the password, which takes what is typed next.
    press(Qt::Key_Return);
    QVERIFY(focused("passwordField"));
    QVERIFY(
        QTest::qWaitFor([&] { return m_root.view()->activeFocusItem()->objectName() == "input"; }));
    type("segredo123");
    grab("keys-login");
    auto* login = qobject_cast<screens::LoginState*>(m_root.objects().gate->state());
    QVERIFY(login);
    QCOMPARE(login->property("email").toString(), QString("teclas@palomir.test"));
    QCOMPARE(login->property("password").toString(), QString("segredo123"));
    // Enter in the password signs in.
    press(Qt::Key_Return);

    // No profile yet: the add tile has the focus.
    QVERIFY(QTest::qWaitFor(
        [&] { return m_root.objects().gate->screen() == app::AuthGate::Screen::ProfileSelection; },
        10000));
    QVERIFY(focused("addTile"));
    press(Qt::Key_Return);
    QVERIFY(focused("nameField"));
    type("Teclado");
    // The remote's Select picks the second avatar and the second colour.
    press(Qt::Key_Down);
    press(Qt::Key_Right);
    press(Qt::Key_Select);
    press(Qt::Key_Down);
    QVERIFY(focused("color_#E50914"));
    press(Qt::Key_Right);
    press(Qt::Key_Select);
    // Tab through the dialog to its "Criar" button.
    tabTo("saveButton");
    grab("keys-profile-dialog");
    press(Qt::Key_Return);

    // The focus comes back to the add tile; the new profile's tile is to its left.
    QVERIFY(QTest::qWaitFor(
        [&] {
            auto* screen =
                qobject_cast<screens::ProfileScreenState*>(m_root.objects().gate->state());
            return screen && screen->profiles().size() == 1;
        },
        5000));
    QVERIFY(focused("addTile"));
    press(Qt::Key_Left);
    QVERIFY(focused("profileTile0"));
    grab("keys-profiles");

    // With the mouse, the labels under the boxes count as the tiles: "Novo perfil" opens the
    // dialog, the name opens the profile.
    click("addLabel");
    QVERIFY(QTest::qWaitFor([&] { return m_root.objects().dialogs->openCount() == 1; }, 5000));
    // Escape reaches the dialog once it holds the focus, which it takes when it has opened.
    QVERIFY(focused("nameField"));
    press(Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return m_root.objects().dialogs->openCount() == 0; }, 5000));
    click("profileName0");
    QVERIFY(QTest::qWaitFor([&] { return ProfileStore::activeName.has_value(); }, 5000));
    QCOMPARE(*ProfileStore::activeName, QString("Teclado"));
    QCOMPARE(ProfileStore::activeColor, std::optional<QString>("#F5A623"));
    QVERIFY(ProfileStore::activeAvatar && ProfileStore::activeAvatar->startsWith("icon:"));
    QCOMPARE(m_root.objects().navigator->depth(), 1);
    QCOMPARE(m_root.objects().navigator->route(0).page, ui::Route::Home);
    // The choice is kept under the program's own names, where the next start reads it.
    const QString kept = m_root.preferencesFile("PALOMIR/palomir.conf");
    QTRY_VERIFY(QFile::exists(kept));
    QCOMPARE(QSettings(kept, QSettings::IniFormat).value("active_profile_name").toString(),
             QString("Teclado"));
}

// The tiles are rows of a model that a reload changes in place: the tile that holds the focus
// keeps it when a profile is created, edited or removed, with no bookkeeping in the view.
void TestAppGui::profileTilesKeepTheFocus() {
    // From the home screen's menu, "Trocar perfil".
    QTRY_COMPARE(m_root.objects().navigator->route(0).page, ui::Route::Home);
    click("avatarButton");
    QVERIFY(focused("menu_connect"));
    press(Qt::Key_Down);
    QVERIFY(focused("menu_switch"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    auto* screen = qobject_cast<screens::ProfileScreenState*>(
        m_root.objects().navigator->route(1).state.get());
    QVERIFY(screen);
    QTRY_VERIFY(!screen->loading());
    QVERIFY(focused("profileTile0"));
    // Escape leaves it as its back arrow does; the menu opens it again.
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    click("avatarButton");
    QVERIFY(focused("menu_connect"));
    press(Qt::Key_Down);
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    screen = qobject_cast<screens::ProfileScreenState*>(
        m_root.objects().navigator->route(1).state.get());
    QVERIFY(screen);
    QTRY_VERIFY(!screen->loading());
    QVERIFY(focused("profileTile0"));

    // Created: the add tile keeps the focus, one place on; the new profile is left of it.
    press(Qt::Key_Right);
    QVERIFY(focused("addTile"));
    press(Qt::Key_Return);
    QVERIFY(focused("nameField"));
    type("Outro");
    tabTo("saveButton");
    press(Qt::Key_Return);
    QTRY_COMPARE(screen->profiles().size(), 2);
    QTRY_VERIFY(!screen->loading());
    QVERIFY(focused("addTile"));
    press(Qt::Key_Left);
    QVERIFY(focused("profileTile1"));

    // Edited: the focus stays on the first tile's "Editar", which shows the new name.
    press(Qt::Key_Left);
    QVERIFY(focused("profileTile0"));
    press(Qt::Key_Down);
    QVERIFY(focused("editButton0"));
    press(Qt::Key_Return);
    QVERIFY(focused("nameField"));
    press(Qt::Key_End);
    type("s");
    tabTo("saveButton");
    press(Qt::Key_Return);
    QTRY_COMPARE(screen->profiles().at(0).name, QString("Teclados"));
    QTRY_VERIFY(!screen->loading());
    QVERIFY(focused("editButton0"));
    grab("keys-profile-edited");

    // Removed: the focus goes to the tile that took its place, here the add tile.
    press(Qt::Key_Right);
    QVERIFY(focused("editButton1"));
    press(Qt::Key_Return);
    QVERIFY(focused("nameField"));
    tabTo("deleteButton");
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().dialogs->openCount(), 2);
    press(Qt::Key_Right); // from "Cancelar" to "Apagar" in the confirmation
    press(Qt::Key_Return);
    QTRY_COMPARE(screen->profiles().size(), 1);
    QTRY_VERIFY(!screen->loading());
    QVERIFY(focused("addTile"));

    // The renamed profile opens from its tile.
    press(Qt::Key_Left);
    QVERIFY(focused("profileTile0"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    QCOMPARE(*ProfileStore::activeName, QString("Teclados"));
}

int main(int argc, char** argv) {
    // Render on the GUI thread so that grabs and key clicks see one consistent frame.
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    TestAppGui test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_app_gui.moc"
