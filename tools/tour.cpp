// Walks the program through its screens against a fresh palomir-server and saves one picture per
// state into a folder it prints. Run it under a display (tools/screenshot-tour does).
#include "auth_gate.h"
#include "backend/shared.h"
#include "login_screen.h"
#include "navigator.h"
#include "pin.h"
#include "player_screen.h"
#include "profile_screen.h"
#include "server_fixture.h"
#include "startup.h"
#include "user_service.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace palomir;

namespace {

QQuickView* view = nullptr;
QString folder;
int failures = 0;

void grab(const QString& name) {
    QTest::qWait(900); // let entrance animations settle
    const QString path = QDir(folder).filePath(name + ".png");
    if (!view->grabWindow().save(path)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
        ++failures;
    }
}

bool waitFor(const std::function<bool()>& done, const char* what) {
    if (QTest::qWaitFor(done, 15000))
        return true;
    std::fprintf(stderr, "timed out waiting for %s\n", what);
    ++failures;
    return false;
}

QQuickItem* item(const char* name) {
    return view->rootObject()->findChild<QQuickItem*>(name);
}

template <typename T> T* gateState(app::AppObjects& objects) {
    return qobject_cast<T*>(objects.gate->state());
}

void press(const char* button) {
    if (auto* b = item(button))
        QMetaObject::invokeMethod(b, "clicked");
    else
        ++failures, std::fprintf(stderr, "no %s\n", button);
}

} // namespace

int main(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");

    QTemporaryDir shots(QDir::temp().filePath("palomir-tour-XXXXXX"));
    shots.setAutoRemove(false);
    folder = shots.path();
    QTemporaryDir prefs;
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(prefs.filePath("prefs.ini"), QSettings::IniFormat));

    test::ServerProcess server;
    if (!server.running()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.startError()));
        return 1;
    }
    test::Api api(server.port());
    const std::string email = "tour@palomir.local";
    api.signUp(email, "tour1234");

    qputenv("PALOMIR_BACKEND_URL", QByteArray::fromStdString(server.baseUrl()));
    qputenv("PALOMIR_BACKEND_KEY", test::kTestKey);
    app::AppObjects objects; // outlives the view that binds to it
    QQuickView window;
    view = &window;
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(1280, 720);
    QString error;
    if (!app::startUp(window, objects, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    window.show();
    window.requestActivate();
    if (!QTest::qWaitForWindowActive(&window))
        ++failures;

    // Login: sign-in mode, sign-up mode, a backend error.
    grab("01-login-sign-in");
    auto* login = gateState<screens::LoginState>(objects);
    login->switchMode();
    grab("02-login-sign-up");
    login->switchMode();
    login->setProperty("email", "tour@palomir.local");
    login->setProperty("password", "errada");
    login->submit();
    waitFor([&] { return !login->busy() && !login->error().isEmpty(); }, "the sign-in error");
    grab("03-login-error");

    // Profile selection without profiles.
    login->setProperty("password", "tour1234");
    login->submit();
    waitFor([&] { return objects.gate->screen() == app::AuthGate::Screen::ProfileSelection; },
            "profile selection");
    auto* profiles = gateState<screens::ProfileScreenState>(objects);
    waitFor([&] { return !profiles->loading(); }, "the profile list");
    grab("04-profiles-none");

    // Five profiles, one kids and one locked.
    const auto session = api.signIn(email, "tour1234");
    const std::string token = session.value("access_token", "");
    const std::string pin = hashPin("1234").toStdString();
    const test::json rows = test::json::array({
        {{"name", "Ana"}, {"color_theme", "#E50914"}, {"avatar_url", "icon:star"}},
        {{"name", "Bruno"}, {"color_theme", "#4A9DFF"}},
        {{"name", "Crianças"},
         {"color_theme", "#3DDC97"},
         {"is_kids", true},
         {"maturity_level", 12},
         {"avatar_url", "icon:child_care"},
         {"pin_hash", pin}},
        {{"name", "Diego"},
         {"color_theme", "#B96BFF"},
         {"avatar_url", "icon:sports_esports"},
         {"pin_hash", pin}},
        {{"name", "Eva"}, {"color_theme", "#FF6B9D"}, {"avatar_url", "icon:music_note"}},
    });
    const auto userId = api.get("/auth/v1/user", token).body.value("id", "");
    for (auto row : rows) {
        row["user_id"] = userId;
        api.post("/rest/v1/profiles", row, token);
    }
    QMetaObject::invokeMethod(profiles, [profiles] { profiles->_load(); });
    waitFor([&] { return profiles->profiles().size() == 5 && !profiles->loading(); },
            "five profiles");
    grab("05-profiles-five");

    // The profile dialog: creating.
    profiles->create();
    waitFor([] { return item("saveButton") && item("saveButton")->isVisible(); }, "the dialog");
    grab("06-dialog-create");
    QTest::keyClick(&window, Qt::Key_Escape);
    QTest::qWait(400);

    // Editing the kids profile: its PIN first.
    profiles->edit(2);
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); },
            "the PIN dialog");
    item("pinField")->setProperty("text", "1234");
    press("pinEnter");
    waitFor([] { return item("kidsSwitch") && item("kidsSwitch")->isVisible(); },
            "the kids profile dialog");
    grab("07-dialog-edit-kids");
    QTest::keyClick(&window, Qt::Key_Escape);
    QTest::qWait(400);

    // Editing the locked profile.
    profiles->edit(3);
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); },
            "the PIN dialog");
    item("pinField")->setProperty("text", "1234");
    press("pinEnter");
    waitFor([] { return item("lockSwitch") && item("lockSwitch")->isVisible(); },
            "the locked profile dialog");
    grab("08-dialog-edit-locked");
    QTest::keyClick(&window, Qt::Key_Escape);
    QTest::qWait(400);

    // A wrong PIN.
    profiles->select(3);
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); },
            "the PIN dialog");
    item("pinField")->setProperty("text", "9999");
    press("pinEnter");
    waitFor([] { return item("pinError") && item("pinError")->isVisible(); }, "PIN incorreto");
    grab("09-pin-wrong");

    QTest::keyClick(&window, Qt::Key_Escape);
    QTest::qWait(400);

    // The player with its overlay, on the demo provider's movie.
    test::ProviderProcess provider;
    if (!provider.running()) {
        std::fprintf(stderr, "%s\n", qPrintable(provider.startError()));
        return 1;
    }
    const QString movie = QString::fromStdString(provider.baseUrl()) + "/movie/demo/demo/1000.mp4";
    auto player = std::make_unique<screens::PlayerScreenState>(
        screens::PlayerInput{movie, "Filme de demonstração", std::nullopt, std::nullopt, 0});
    auto* playing = player.get();
    objects.navigator->push("Player", std::move(player));
    playing->open();
    waitFor([&] { return playing->positionMs() >= 1500; }, "the movie to play");
    grab("10-player-overlay");
    objects.navigator->pop();

    // Switching profile from the home screen: a top bar with the way back, no "Sair".
    auto switching = std::make_unique<screens::ProfileScreenState>(backend::shared(), true);
    auto* switchScreen = switching.get();
    objects.navigator->push("Profiles", std::move(switching));
    waitFor([&] { return !switchScreen->loading(); }, "the profile list");
    grab("11-profiles-switch");
    objects.navigator->pop();

    std::printf("%s\n", qPrintable(folder));
    window.close();
    server.stop();
    return failures == 0 ? 0 : 1;
}
