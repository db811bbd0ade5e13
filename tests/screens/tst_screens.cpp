// Login, profile selection and profile dialog states against a real palomir-server; the test
// plays the viewer's part in the dialogs.
#include "client_fixture.h"
#include "dialog_answers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/link_opener.h"
#include "run_task.h"
#include "screens/common/pin_dialog.h"
#include "screens/login/login_screen.h"
#include "screens/profiles/profile_dialog.h"
#include "screens/profiles/profile_screen.h"
#include "services/pin.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QScopeGuard>
#include <QtTest>

using namespace palomir;
using palomir::test::runTask;
using screens::LoginState;
using screens::PinDialogState;
using screens::ProfileDialogState;
using screens::ProfileScreenState;
using screens::ProfileTiles;

// Runs the screen states' tasks to their end with runTask and then checks what they left behind:
// error text, session, navigator stack, message, active profile and the rows on the server. One
// server process and one client serve the whole run, and ProfilesService reaches that client
// through backend::setShared. init() resets just the dialog answers and the message before a test
// or data row, so accounts, the session, ProfileStore and the navigator carry over. Tests
// therefore sign out or sign in to an account of their own first. Qt runs the slots in the order
// declared, and signIn comes first because later login rows reuse its account.
class TestScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void signIn();
    // Qt calls a slot named like a test plus _data before that test, then runs the test once for
    // each row. QFETCH reads the columns by name and type, so both must match the addColumn calls.
    void authErrorsInPortuguese_data();
    void authErrorsInPortuguese();
    void signUpThenSignIn();
    void emailTrimmedPasswordAsTyped();
    void forgotPassword_data();
    void forgotPassword();
    void switchingModeClearsTheError();
    void linkThatCannotOpen();

    void pinAskedOnlyWhereDue_data();
    void pinAskedOnlyWhereDue();
    void wrongPinKeepsAsking();
    void fiveProfilesAtMost();
    void tilesChangeInPlace_data();
    void tilesChangeInPlace();
    void logoutClearsTheProfile();
    void switchUse();

    void createNeedsAName();
    void protectedProfileNeedsAPin_data();
    void protectedProfileNeedsAPin();
    void editKeepsOrReplacesThePin_data();
    void editKeepsOrReplacesThePin();
    void avatarAndMaturityStored_data();
    void avatarAndMaturityStored();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void failedDeleteIsShown();
    void savingLeavesTheActiveProfileAlone();
    void languagesSavedWithTheProfile_data();
    void languagesSavedWithTheProfile();
    void activeProfileLanguagesFollowTheDialog();

private:
    void signInFresh(const QString& email);
    void clearProfiles();
    Profile makeProfile(const QString& name, bool kids, std::optional<QString> pin);
    QJsonObject rawRow(const QString& id);
    std::unique_ptr<ProfileScreenState> loadedScreen(bool switchUse = false);

    // Declared before the client, so that on destruction the client goes first and the server it
    // talks to goes after it.
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    ui::Dialogs m_dialogs;
    // Takes a reference to m_dialogs in its initializer, so it must stay declared after it;
    // members are built in declaration order.
    test::DialogAnswers m_answers{m_dialogs};
    // The folder is removed with the test object, so the active profile written during a run
    // reaches neither the user's own settings nor the next run.
    QTemporaryDir m_prefs;
    // Counted up by the data-driven tests to give each row an address not used before. The account
    // is then new and its profile list empty, which the checks on list sizes need.
    int m_accounts = 0;
};

// The shared client and the ui context must be in place before a screen or dialog state is used:
// the states show messages, ask questions and move between pages through the objects set here.
void TestScreens::initTestCase() {
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    ui::context() = {&m_navigator, &m_messenger, &m_dialogs};
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_prefs.filePath("prefs.ini"), QSettings::IniFormat));
}

// Qt calls this before each test and each data row. Dropping the viewer function matters because
// many of them capture locals of a test that has ended. Forgetting the asked kinds lets a test
// compare asked() with a full list, and hiding the message makes isVisible() tell whether this
// test showed one.
void TestScreens::init() {
    m_answers.setViewer(nullptr);
    m_answers.forget();
    m_messenger.hide();
}

// The global pointers are cleared before the client they refer to is destroyed, and the client
// goes before the server stops. The last check also makes the run fail when the server ends with
// an exit code other than 0.
void TestScreens::cleanupTestCase() {
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// Leaves the client signed in to the new account, replacing the session of the test before. The
// address must not have been used earlier in the run, or the profiles made for it would still be
// listed.
void TestScreens::signInFresh(const QString& email) {
    runTask(m_client->signUp(email, "segredo123"));
    runTask(m_client->signInWithPassword(email, "segredo123"));
}

void TestScreens::clearProfiles() {
    for (const auto& p : runTask(ProfilesService::list()))
        runTask(ProfilesService::remove(p.id));
}

// Goes straight to the service, past the dialog and its checks, so a test can set up states such
// as a kids profile without a PIN. The PIN is hashed here, as create takes the hash and not the
// digits; std::nullopt makes a profile without one.
Profile TestScreens::makeProfile(const QString& name, bool kids, std::optional<QString> pin) {
    return runTask(ProfilesService::create(name, "#4A9DFF", kids, std::nullopt,
                                           pin ? std::optional(hashPin(*pin)) : std::nullopt));
}

// Reads the row as the server returns it, not through Profile, so a test can see columns such as
// maturity_level and tell a stored null from a value.
QJsonObject TestScreens::rawRow(const QString& id) {
    return runTask(m_client->single(backend::Query("profiles").eq("id", id)));
}

// The screen starts loading its list on its own when built, so this only runs the event loop until
// loading() falls. After 10 seconds without a result it warns and still returns the screen, and
// the caller's own checks have to catch the missing list.
std::unique_ptr<ProfileScreenState> TestScreens::loadedScreen(bool switchUse) {
    auto screen = std::make_unique<ProfileScreenState>(*m_client, switchUse);
    if (!QTest::qWaitFor([&] { return !screen->loading(); }, 10000))
        qWarning("profile list did not load");
    return screen;
}

// ---- login ----

void TestScreens::signIn() {
    runTask(m_client->signOut());
    // This account stays on the server for the rest of the run. The "address taken" row needs it
    // to exist, and the password reset rows use it as the known account.
    runTask(m_client->signUp("entrar@palomir.test", "segredo123"));
    runTask(m_client->signOut());
    LoginState login(*m_client);
    login.setProperty("email", "entrar@palomir.test");
    login.setProperty("password", "segredo123");
    // Created after the sign-out above, so it counts only the changes that the submit causes.
    QSignalSpy auth(m_client.get(), &backend::BackendClient::authStateChanged);
    runTask(login._submit());
    QVERIFY(m_client->currentSession());
    QCOMPARE(login.error(), QString());
    QVERIFY(!login.busy());
    QVERIFY(auth.count() >= 1);
}

void TestScreens::authErrorsInPortuguese_data() {
    QTest::addColumn<bool>("signUp");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wrong password") << false << "entrar@palomir.test"
                                    << "errada"
                                    << "Email ou senha incorretos.";
    QTest::newRow("both empty") << false << ""
                                << ""
                                << "Digite seu email e sua senha.";
    // Five characters, one below the minimum of six that the message names.
    QTest::newRow("short password") << true << "curta@palomir.test"
                                    << "12345"
                                    << "A senha precisa ter pelo menos 6 caracteres.";
    QTest::newRow("address taken") << true << "entrar@palomir.test"
                                   << "segredo123"
                                   << "Este email já tem uma conta.";
}

void TestScreens::authErrorsInPortuguese() {
    QFETCH(bool, signUp);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    runTask(m_client->signOut());
    LoginState login(*m_client);
    // A new LoginState starts in sign-in mode, so a single switch puts it in sign-up mode.
    if (signUp)
        login.switchMode();
    login.setProperty("email", email);
    login.setProperty("password", password);
    runTask(login._submit());
    QCOMPARE(login.error(), expected);
    // Holds for the sign-up rows too: a refused sign-up must not leave the viewer signed in. The
    // sign-out at the start makes this check meaningful, since the session of an earlier test
    // would otherwise still be there.
    QVERIFY(!m_client->currentSession());
    QCOMPARE(login.property("email").toString(), email); // the typed text stays
    QVERIFY(!login.busy());
}

void TestScreens::signUpThenSignIn() {
    runTask(m_client->signOut());
    LoginState login(*m_client);
    login.switchMode();
    QVERIFY(login.signUpMode());
    login.setProperty("email", "nova@palomir.test");
    login.setProperty("password", "segredo123");
    // In sign-up mode one submit does both steps, creating the account and signing in to it, so a
    // session is expected straight after it.
    runTask(login._submit());
    QVERIFY(m_client->currentSession());
    QCOMPARE(login.error(), QString());

    // A second sign-up of the same address fails and skips the sign-in; the form stays.
    runTask(m_client->signOut());
    LoginState again(*m_client);
    again.switchMode();
    again.setProperty("email", "nova@palomir.test");
    again.setProperty("password", "segredo123");
    runTask(again._submit());
    QVERIFY(!again.error().isEmpty());
    // The message must be one worded for the viewer, not the general form with the "Erro: " prefix
    // that a failed profile deletion shows.
    QVERIFY(!again.error().startsWith("Erro: "));
    QVERIFY(!m_client->currentSession());
    QVERIFY(again.signUpMode());
}

void TestScreens::emailTrimmedPasswordAsTyped() {
    runTask(m_client->signOut());
    // The account is made through the test Api and not through LoginState, so the spaces in the
    // password are known to reach the server whatever the login form does with them.
    test::Api api(m_server->port());
    QVERIFY(!api.signUp("espacos@palomir.test", "  com espacos  ").empty());
    LoginState login(*m_client);
    login.setProperty("email", "   espacos@palomir.test  ");
    login.setProperty("password", "  com espacos  ");
    runTask(login._submit());
    QCOMPARE(login.error(), QString());
    QVERIFY(m_client->currentSession());

    // The trimmed password is a different one.
    runTask(m_client->signOut());
    // Only the password changes; the email field still holds the padded address that has just
    // worked. A refusal here can thus only come from the missing spaces, which shows that the
    // first submit sent them.
    login.setProperty("password", "com espacos");
    runTask(login._submit());
    QVERIFY(!login.error().isEmpty());
    QVERIFY(!m_client->currentSession());
}

void TestScreens::forgotPassword_data() {
    QTest::addColumn<QString>("email");
    // Says whether a request goes out at all. The first three rows are refused on the spot with
    // the local text, while "entrar@" gets past that check because it has an @ and is turned down
    // only after the request.
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("snack");
    const QString local = "Digite seu email acima para redefinir a senha.";
    const QString done = "Enviamos um link de redefinição para o seu email.";
    QTest::newRow("empty") << "" << false << local << "";
    QTest::newRow("spaces") << "   " << false << local << "";
    QTest::newRow("no @") << "entrar.palomir.test" << false << local << "";
    QTest::newRow("incomplete address is sent") << "entrar@" << true << "Digite um email válido."
                                                << "";
    // The spaces around the address must be dropped before it is sent, or the known account would
    // not be found and no mail would be written.
    QTest::newRow("known account") << " entrar@palomir.test " << true << "" << done;
}

void TestScreens::forgotPassword() {
    QFETCH(QString, email);
    QFETCH(bool, sent);
    QFETCH(QString, error);
    QFETCH(QString, snack);
    const QDir outbox(m_server->dataDir() + "/outbox");
    // The outbox is shared by the whole run, so the test compares with the count before the
    // request instead of expecting exactly one file.
    const auto mailsBefore = outbox.entryList(QDir::Files).size();
    LoginState login(*m_client);
    login.setProperty("email", email);
    QSignalSpy changes(&login, &LoginState::changed);
    runTask(login._forgotPassword());
    QCOMPARE(login.error(), error);
    QVERIFY(!login.busy());
    // Text left from an earlier message does not count: when the messenger is hidden the
    // comparison uses an empty string, which is what the rows without a snack expect.
    QCOMPARE(m_messenger.isVisible() ? m_messenger.text() : QString(), snack);
    // A request raises busy and lowers it again: two changes; a refusal only sets the message.
    QCOMPARE(changes.size() >= 2, sent);
    if (!snack.isEmpty())
        QCOMPARE(outbox.entryList(QDir::Files).size(), mailsBefore + 1);
}

void TestScreens::switchingModeClearsTheError() {
    LoginState login(*m_client);
    // With no email typed the reset is refused locally, which is a quick way to get an error on
    // the form without a request.
    runTask(login._forgotPassword());
    QVERIFY(!login.error().isEmpty());
    login.setProperty("email", "fica@palomir.test");
    login.switchMode();
    QCOMPARE(login.error(), QString());
    QVERIFY(login.signUpMode());
    QCOMPARE(login.property("email").toString(), QString("fica@palomir.test"));
}

void TestScreens::linkThatCannotOpen() {
    QList<QUrl> opened;
    bool works = true;
    // Stands in for the system's link handling, so no browser opens. Each address is noted before
    // the result is returned, which is why the refused link also counts towards the two expected
    // below.
    setLinkOpener([&](const QUrl& url) {
        opened << url;
        return works;
    });
    LoginState login(*m_client);
    login.open(LoginState::trialLink());
    QVERIFY(!m_messenger.isVisible());
    works = false;
    login.open(LoginState::socialLink());
    QCOMPARE(m_messenger.text(), QString("Não foi possível abrir o link."));
    // The installed function refers to the locals opened and works, so it must not stay in place
    // once they are gone.
    setLinkOpener({});
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened[0], QUrl(LoginState::trialLink()));
    QVERIFY(opened[0].isValid() && opened[1].isValid());
}

// ---- profile selection ----

void TestScreens::pinAskedOnlyWhereDue_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<bool>("withPin");
    QTest::addColumn<bool>("edit");
    QTest::addColumn<bool>("asked");
    QTest::newRow("open profile, choose") << false << false << false << false;
    QTest::newRow("open profile, edit") << false << false << true << false;
    QTest::newRow("locked, choose") << false << true << false << true;
    QTest::newRow("locked, edit") << false << true << true << true;
    QTest::newRow("kids with PIN, choose") << true << true << false << false;
    QTest::newRow("kids with PIN, edit") << true << true << true << true;
    QTest::newRow("kids without PIN, edit") << true << false << true << false;
}

void TestScreens::pinAskedOnlyWhereDue() {
    QFETCH(bool, kids);
    QFETCH(bool, withPin);
    QFETCH(bool, edit);
    QFETCH(bool, asked);
    signInFresh(QString("pin%1@palomir.test").arg(++m_accounts));
    makeProfile("Alvo", kids, withPin ? std::optional<QString>("4321") : std::nullopt);
    ProfileStore::clear();
    // Starting from the gate with no active profile makes the later checks on Home and activeId
    // show a real change, not something left from the row before.
    m_navigator.replaceAll(ui::Route::Gate, nullptr);
    auto screen = loadedScreen();
    QCOMPARE(screen->profiles().size(), 1);

    // Answers as a viewer who knows the PIN. The dialog's state arrives as a QObject pointer under
    // "state", and submit() runs the real check on it. Returning a value closes the dialog with
    // that answer, while std::nullopt stands for dismissing it.
    m_answers.setViewer(
        [](const QString& kind, const QVariantMap& args) -> std::optional<QVariant> {
            if (kind == "pin") {
                auto* pin = qobject_cast<PinDialogState*>(args.value("state").value<QObject*>());
                return pin && pin->submit("4321") ? std::optional<QVariant>(true) : std::nullopt;
            }
            return std::nullopt; // the profile dialog is dismissed
        });
    if (edit) {
        runTask(screen->_createOrEdit(screen->profiles().first()));
        // asked() keeps the order of the questions, so this also checks that the PIN comes before
        // the profile dialog. In the open rows the profile dialog must be the only one.
        const QStringList expected = asked ? QStringList{"pin", "profile"} : QStringList{"profile"};
        QCOMPARE(m_answers.asked(), expected);
    } else {
        runTask(screen->_select(screen->profiles().first()));
        const QStringList expected = asked ? QStringList{"pin"} : QStringList{};
        QCOMPARE(m_answers.asked(), expected);
        QCOMPARE(ProfileStore::activeId, std::optional(screen->profiles().first().id));
        // A depth of 1 shows that Home replaced the gate and was not pushed on top of it, so there
        // is no way back to the gate.
        QCOMPARE(m_navigator.depth(), 1);
        QCOMPARE(m_navigator.route(0).page, ui::Route::Home);
    }
}

void TestScreens::wrongPinKeepsAsking() {
    signInFresh("errado@palomir.test");
    makeProfile("Trancado", false, QString("1111"));
    ProfileStore::clear();
    m_navigator.replaceAll(ui::Route::Gate, nullptr);
    auto screen = loadedScreen();

    // Dismissing the question leaves everything as it was.
    m_answers.setViewer([](const QString&, const QVariantMap&) { return std::nullopt; });
    runTask(screen->_select(screen->profiles().first()));
    QVERIFY(!ProfileStore::activeId);
    QCOMPARE(m_navigator.route(0).page, ui::Route::Gate);

    // Two wrong tries keep the dialog with its message, the right one opens the profile.
    QStringList errors;
    // Both wrong tries go to the same PinDialogState, which shows that a refusal leaves it usable.
    // Should a wrong PIN be accepted, the early return leaves the error list short and the
    // comparison below fails.
    m_answers.setViewer(
        [&errors](const QString&, const QVariantMap& args) -> std::optional<QVariant> {
            auto* pin = qobject_cast<PinDialogState*>(args.value("state").value<QObject*>());
            for (const char* attempt : {"0000", "9999"}) {
                if (pin->submit(attempt))
                    return true;
                errors << pin->error();
            }
            return pin->submit("1111");
        });
    runTask(screen->_select(screen->profiles().first()));
    QCOMPARE(errors, QStringList({"PIN incorreto", "PIN incorreto"}));
    QCOMPARE(ProfileStore::activeName, std::optional<QString>("Trancado"));
    QCOMPARE(m_navigator.route(0).page, ui::Route::Home);
}

void TestScreens::fiveProfilesAtMost() {
    signInFresh("cinco@palomir.test");
    auto screen = loadedScreen();
    QVERIFY(screen->profiles().isEmpty());
    QVERIFY(screen->canAdd());
    // Made through the service, behind the screen's back, so the screen learns of the new profiles
    // only through the _load() that follows.
    for (int i = 0; i < 4; ++i)
        makeProfile(QString("P%1").arg(i), false, std::nullopt);
    runTask(screen->_load());
    QCOMPARE(screen->profiles().size(), 4);
    QVERIFY(screen->canAdd());
    makeProfile("P4", false, std::nullopt);
    runTask(screen->_load());
    QCOMPARE(screen->profiles().size(), 5);
    QVERIFY(!screen->canAdd());
    auto& tiles = screen->tiles();
    // Five rows for five profiles means the add tile is gone; with four profiles there would also
    // be five rows, the last being the add tile. The AddRole check on row 4 tells the two cases
    // apart.
    QCOMPARE(tiles.rowCount(), 5);
    QCOMPARE(tiles.data(tiles.index(0), ProfileTiles::NameRole).toString(), QString("P0"));
    QVERIFY(!tiles.data(tiles.index(4), ProfileTiles::AddRole).toBool());
}

// A reload after the dialog says which rows came, went or changed, so the tile a view holds (a
// persistent index here) stays on the same profile; a reset would lose it.
void TestScreens::tilesChangeInPlace_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("heldRow"); // where the tile of the second profile is afterwards
    QTest::newRow("nothing changed") << 3 << "" << QStringList{} << 1;
    // With three profiles the add tile sits in row 3. The new profile is inserted in front of it
    // at row 3, and the add tile moves to row 4 without a signal of its own.
    QTest::newRow("created") << 3 << "create" << QStringList{"insert 3"} << 1;
    QTest::newRow("held one edited") << 3 << "rename 1" << QStringList{"change 1"} << 1;
    QTest::newRow("other edited") << 3 << "rename 2" << QStringList{"change 2"} << 1;
    QTest::newRow("one before removed") << 3 << "remove 0" << QStringList{"remove 0"} << 0;
    // A persistent index whose row is removed becomes invalid, and its row() is then -1.
    QTest::newRow("held one removed") << 3 << "remove 1" << QStringList{"remove 1"} << -1;
    QTest::newRow("last removed") << 3 << "remove 2" << QStringList{"remove 2"} << 1;
    // The fifth profile takes the add tile's place, and a view on that tile moves onto it.
    QTest::newRow("fifth created") << 4 << "create" << QStringList{"insert 4", "remove 5"} << 1;
    // Removing row 0 leaves four profiles in rows 0 to 3, so the add tile comes back at row 4. The
    // held tile moves up from row 1 to row 0.
    QTest::newRow("one of five removed")
        << 5 << "remove 0" << QStringList{"remove 0", "insert 4"} << 0;
}

void TestScreens::tilesChangeInPlace() {
    QFETCH(int, before);
    QFETCH(QString, change);
    QFETCH(QStringList, expected);
    QFETCH(int, heldRow);
    signInFresh(QString("lugar%1@palomir.test").arg(++m_accounts));
    QList<Profile> made;
    for (int i = 0; i < before; ++i)
        made << makeProfile(QString("P%1").arg(i), false, std::nullopt);
    auto screen = loadedScreen();
    auto& tiles = screen->tiles();
    // Three profiles give four rows and four give five, each with the add tile. Five profiles also
    // give five rows, as the add tile is left out at the limit.
    QCOMPARE(tiles.rowCount(), std::min(before + 1, ProfileTiles::kMaxProfiles));
    // Qt moves a persistent index along with its row as long as the model announces inserts and
    // removals properly, so where it ends up shows whether the model did.
    const QPersistentModelIndex held(tiles.index(1));

    // Filled in the order the signals arrive, one entry per row, so a single signal for rows 3 to
    // 4 would give "insert 3" and "insert 4". The connections are made after the first load, which
    // leaves only the reload in the list.
    QStringList seen;
    connect(&tiles, &QAbstractItemModel::rowsInserted, screen.get(),
            [&](const QModelIndex&, int first, int last) {
                for (int row = first; row <= last; ++row)
                    seen << QString("insert %1").arg(row);
            });
    connect(&tiles, &QAbstractItemModel::rowsRemoved, screen.get(),
            [&](const QModelIndex&, int first, int last) {
                for (int row = first; row <= last; ++row)
                    seen << QString("remove %1").arg(row);
            });
    connect(&tiles, &QAbstractItemModel::dataChanged, screen.get(),
            [&](const QModelIndex& from, const QModelIndex& to) {
                for (int row = from.row(); row <= to.row(); ++row)
                    seen << QString("change %1").arg(row);
            });
    // No data row expects "reset", so a model that rebuilds itself fails even when its final
    // contents are right.
    connect(&tiles, &QAbstractItemModel::modelReset, screen.get(), [&] { seen << "reset"; });

    // "rename 1" splits into the action "rename" and the target 1. "create" has no second word and
    // its target becomes 0, which is not used. An empty change matches no branch, so the list is
    // reloaded as it was.
    const QString action = change.section(' ', 0, 0);
    const int target = change.section(' ', 1, 1).toInt();
    if (action == "create") {
        makeProfile("Novo", true, std::nullopt);
    } else if (action == "rename") {
        const Profile& p = made.at(target);
        // The update takes the other fields as well, so they are passed back as they were and only
        // the name differs.
        runTask(ProfilesService::update(p.id, "Outro nome", p.color_theme, p.is_kids, p.avatar_url,
                                        p.pin_hash));
    } else if (action == "remove") {
        runTask(ProfilesService::remove(made.at(target).id));
    }
    runTask(screen->_load());
    QCOMPARE(seen, expected);

    QCOMPARE(held.row(), heldRow);
    // The right row number is not enough; the profile in that row must still be the second one
    // made.
    if (heldRow >= 0)
        QCOMPARE(screen->profiles().at(heldRow).id, made.at(1).id);
    // The model answers what the list says, row by row, with the add tile last while one fits.
    const auto listed = runTask(ProfilesService::list());
    QCOMPARE(screen->profiles().size(), listed.size());
    for (int row = 0; row < listed.size(); ++row) {
        QCOMPARE(screen->profiles().at(row).id, listed.at(row).id);
        QCOMPARE(tiles.data(tiles.index(row), ProfileTiles::NameRole).toString(),
                 listed.at(row).name);
        QCOMPARE(tiles.data(tiles.index(row), ProfileTiles::KidsRole).toBool(),
                 listed.at(row).is_kids);
        QVERIFY(!tiles.data(tiles.index(row), ProfileTiles::AddRole).toBool());
    }
    const bool addShown = listed.size() < ProfileTiles::kMaxProfiles;
    QCOMPARE(tiles.rowCount(), listed.size() + (addShown ? 1 : 0));
    QCOMPARE(screen->canAdd(), addShown);
    if (addShown)
        QVERIFY(tiles.data(tiles.index(tiles.rowCount() - 1), ProfileTiles::AddRole).toBool());
}

void TestScreens::logoutClearsTheProfile() {
    signInFresh("sair@palomir.test");
    auto profile = makeProfile("Vai", false, std::nullopt);
    ProfileStore::set(profile);
    m_navigator.replaceAll(ui::Route::Gate, nullptr);
    // Two pages are put on the stack so that a depth of 1 afterwards shows that logging out
    // replaced both, not just the top one.
    m_navigator.push(ui::Route::Detail, nullptr);
    auto screen = loadedScreen();
    runTask(screen->_logout());
    QVERIFY(!m_client->currentSession());
    QVERIFY(!ProfileStore::activeId);
    QCOMPARE(m_navigator.depth(), 1);
}

void TestScreens::switchUse() {
    signInFresh("trocar@palomir.test");
    auto profile = makeProfile("Outro", false, std::nullopt);
    m_navigator.replaceAll(ui::Route::Home, nullptr);
    auto owned = std::make_unique<ProfileScreenState>(*m_client, true);
    // The navigator takes over the screen on push, so the test keeps a plain pointer. It must not
    // be used once the page has been left, which is why it is set again before the second half.
    auto* screen = owned.get();
    m_navigator.push(ui::Route::Profiles, std::move(owned));
    QVERIFY(QTest::qWaitFor([&] { return !screen->loading(); }, 10000));
    QVERIFY(screen->switchUse());
    // Back returns to the home screen.
    screen->back();
    QCOMPARE(m_navigator.depth(), 1);

    // Choosing a profile leaves only the home screen.
    owned = std::make_unique<ProfileScreenState>(*m_client, true);
    screen = owned.get();
    m_navigator.push(ui::Route::Profiles, std::move(owned));
    QVERIFY(QTest::qWaitFor([&] { return !screen->loading(); }, 10000));
    runTask(screen->_select(profile));
    QCOMPARE(m_navigator.depth(), 1);
    QCOMPARE(m_navigator.route(0).page, ui::Route::Home);
    QCOMPARE(ProfileStore::activeId, std::optional(profile.id));

    // In the gate use there is no way back.
    auto gate = loadedScreen(false);
    // The stack holds Home from the choice above and now Detail, so a back() that did anything
    // would bring the depth down to 1.
    m_navigator.push(ui::Route::Detail, nullptr);
    gate->back();
    QCOMPARE(m_navigator.depth(), 2);
}

// ---- profile dialog ----

void TestScreens::createNeedsAName() {
    signInFresh("nome@palomir.test");
    ProfileDialogState dialog(std::nullopt);
    QVERIFY(!dialog.isEdit());
    QVERIFY(!dialog.canSave());
    // Spaces alone do not count as a name. The name is trimmed for the check and again in what is
    // stored, so "  Maria  " is kept as "Maria".
    dialog.setProperty("name", "    ");
    QVERIFY(!dialog.canSave());
    dialog.setProperty("name", "  Maria  ");
    QVERIFY(dialog.canSave());
    QSignalSpy done(&dialog, &ProfileDialogState::done);
    runTask(dialog._save());
    QCOMPARE(done.count(), 1);
    auto all = runTask(ProfilesService::list());
    QCOMPARE(all.size(), 1);
    QCOMPARE(all.first().name, QString("Maria"));
    // No color was set on the dialog, so this is the one a new profile starts with.
    QCOMPARE(all.first().color_theme, QString("#E50914"));
    QVERIFY(!all.first().hasPin());
}

void TestScreens::protectedProfileNeedsAPin_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("message");
    QTest::newRow("kids, empty PIN") << true << ""
                                     << "Defina um PIN de 4 dígitos para o perfil infantil.";
    QTest::newRow("locked, empty PIN") << false << ""
                                       << "Defina uma senha de 4 dígitos para o perfil.";
    QTest::newRow("locked, three digits") << false << "123"
                                          << "Defina uma senha de 4 dígitos para o perfil.";
    QTest::newRow("kids, four digits") << true << "2468"
                                       << "";
}

void TestScreens::protectedProfileNeedsAPin() {
    QFETCH(bool, kids);
    QFETCH(QString, pin);
    QFETCH(QString, message);
    signInFresh(QString("protegido%1@palomir.test").arg(++m_accounts));
    ProfileDialogState dialog(std::nullopt);
    dialog.setProperty("name", "Protegido");
    // Either switch makes the profile protected and so requires a PIN; they differ only in the
    // message shown when it is missing.
    dialog.setProperty(kids ? "kids" : "lock", true);
    dialog.setProperty("pin", pin);
    QSignalSpy done(&dialog, &ProfileDialogState::done);
    runTask(dialog._save());
    auto all = runTask(ProfilesService::list());
    if (message.isEmpty()) {
        QCOMPARE(done.count(), 1);
        QCOMPARE(all.size(), 1);
        // What is stored is a hash, so the typed PIN is checked against it and not compared with
        // it.
        QVERIFY(verifyPin(pin, all.first().pin_hash));
    } else {
        QCOMPARE(done.count(), 0);
        QVERIFY(!dialog.saving()); // the dialog stays usable
        QCOMPARE(m_messenger.text(), message);
        QVERIFY(all.isEmpty());
    }
}

void TestScreens::editKeepsOrReplacesThePin_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<bool>("lock");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("opens"); // the PIN that opens it afterwards; empty: no PIN
    QTest::newRow("empty field keeps") << false << true << ""
                                       << "1234";
    // When editing, an incomplete PIN is ignored and the old one kept. A new profile has no old
    // PIN to fall back on, so there three digits are refused.
    QTest::newRow("partial text keeps") << false << true << "12"
                                        << "1234";
    QTest::newRow("four digits replace") << false << true << "5678"
                                         << "5678";
    // Turning the lock off is what removes a PIN. An empty field alone does not, as the first row
    // shows.
    QTest::newRow("lock off removes") << false << false << ""
                                      << "";
    QTest::newRow("kids on keeps the hash as parents' PIN") << true << true << ""
                                                            << "1234";
}

void TestScreens::editKeepsOrReplacesThePin() {
    QFETCH(bool, kids);
    QFETCH(bool, lock);
    QFETCH(QString, typed);
    QFETCH(QString, opens);
    signInFresh(QString("editar%1@palomir.test").arg(++m_accounts));
    auto locked = makeProfile("Trancado", false, QString("1234"));
    ProfileDialogState dialog(locked);
    QVERIFY(dialog.isEdit());
    QCOMPARE(dialog.property("lock").toBool(), true);
    QCOMPARE(dialog.pinHint(), QString("•••• (vazio = manter)"));
    dialog.setProperty("kids", kids);
    dialog.setProperty("lock", lock);
    dialog.setProperty("pin", typed);
    QSignalSpy done(&dialog, &ProfileDialogState::done);
    runTask(dialog._save());
    QCOMPARE(done.count(), 1);
    auto saved = Profile::fromRow(rawRow(locked.id));
    QCOMPARE(saved.is_kids, kids);
    if (opens.isEmpty()) {
        QVERIFY(!saved.hasPin());
    } else {
        QVERIFY(verifyPin(opens, saved.pin_hash));
        // verifyPin would also pass if the same PIN had been hashed anew, so the hashes are
        // compared to show that the stored one was carried over untouched.
        if (opens == "1234")
            QCOMPARE(saved.pin_hash, locked.pin_hash);
    }
}

void TestScreens::avatarAndMaturityStored_data() {
    QTest::addColumn<QVariant>("avatarKey");
    QTest::addColumn<bool>("kids");
    QTest::addColumn<QJsonValue>("storedAvatar");
    QTest::addColumn<int>("maturity");
    // An empty key means no icon. The profile starts with the star icon, so the dialog has to
    // write a null over it and not leave the old value.
    QTest::newRow("letter") << QVariant() << false << QJsonValue() << 18;
    QTest::newRow("icon") << QVariant("rocket_launch") << false << QJsonValue("icon:rocket_launch")
                          << 18;
    QTest::newRow("kids icon") << QVariant("pets") << true << QJsonValue("icon:pets") << 12;
}

void TestScreens::avatarAndMaturityStored() {
    QFETCH(QVariant, avatarKey);
    QFETCH(bool, kids);
    QFETCH(QJsonValue, storedAvatar);
    QFETCH(int, maturity);
    signInFresh(QString("avatar%1@palomir.test").arg(++m_accounts));
    auto existing = runTask(
        ProfilesService::create("Ícone", "#E50914", false, QString("icon:star"), std::nullopt));
    ProfileDialogState dialog(existing);
    // The row holds "icon:star" while the dialog works with "star"; the prefix is taken off on
    // reading and put back on saving.
    QCOMPARE(dialog.avatarKey(), QVariant("star"));
    dialog.setAvatarKey(avatarKey);
    dialog.setProperty("kids", kids);
    // Needed by the row that turns the profile into a kids one, since the profile was made without
    // a PIN.
    dialog.setProperty("pin", "1357");
    dialog.setProperty("color", "#3DDC97");
    runTask(dialog._save());
    auto row = rawRow(existing.id);
    // A column missing from the row reads as undefined, which is not null in Qt's JSON, so the
    // "letter" row also checks that the column is really there.
    QCOMPARE(row.value("avatar_url").isNull(), storedAvatar.isNull());
    if (!storedAvatar.isNull())
        QCOMPARE(row.value("avatar_url"), storedAvatar);
    QCOMPARE(row.value("maturity_level").toInt(), maturity);
    QCOMPARE(row.value("color_theme").toString(), QString("#3DDC97"));
}

void TestScreens::deleteAsksFirst_data() {
    QTest::addColumn<int>("answer"); // 1 confirm, 0 dismiss
    QTest::newRow("confirmed") << 1;
    QTest::newRow("dismissed") << 0;
}

void TestScreens::deleteAsksFirst() {
    QFETCH(int, answer);
    signInFresh(QString("apagar%1@palomir.test").arg(++m_accounts));
    auto profile = makeProfile("Vai Embora", false, std::nullopt);
    QVariantMap shown;
    m_answers.setViewer([&](const QString&, const QVariantMap& args) -> std::optional<QVariant> {
        shown = args;
        return answer ? std::optional<QVariant>(true) : std::nullopt;
    });
    ProfileDialogState dialog(profile);
    QSignalSpy done(&dialog, &ProfileDialogState::done);
    runTask(dialog._delete());
    QCOMPARE(m_answers.asked(), QStringList{"confirm"});
    QCOMPARE(shown.value("title").toString(), QString("Apagar perfil"));
    QCOMPARE(shown.value("text").toString(),
             QString("Apagar \"Vai Embora\"? Histórico e favoritos serão perdidos."));
    // The answer doubles as the expected count: 1 when confirmed, and 0 when dismissed, where the
    // dialog stays open and the profile stays listed.
    QCOMPARE(done.count(), answer);
    QCOMPARE(runTask(ProfilesService::list()).size(), answer ? 0 : 1);
}

void TestScreens::failedDeleteIsShown() {
    signInFresh("naoapaga@palomir.test");
    auto profile = makeProfile("Fica", false, std::nullopt);
    m_answers.setViewer(
        [](const QString&, const QVariantMap&) -> std::optional<QVariant> { return true; });
    ProfileDialogState dialog(profile);
    QSignalSpy done(&dialog, &ProfileDialogState::done);
    // The backend cannot be reached when the viewer confirms.
    backend::BackendClient down({QUrl("http://127.0.0.1:9"), test::kTestKey},
                                std::make_shared<MemoryStore>());
    backend::setShared(&down);
    {
        // The guard puts the real client back when the block ends, even if the task throws. That
        // must happen before "down" is destroyed, and before the list is read again below.
        auto back = qScopeGuard([this] { backend::setShared(m_client.get()); });
        runTask(dialog._delete());
    }
    QCOMPARE(done.count(), 0);
    // Only the start is compared, so whatever detail follows it may differ.
    QVERIFY2(m_messenger.text().startsWith("Erro: Não foi possível falar com o servidor"),
             qPrintable(m_messenger.text()));
    QCOMPARE(runTask(ProfilesService::list()).size(), 1);
}

void TestScreens::savingLeavesTheActiveProfileAlone() {
    signInFresh("ativo@palomir.test");
    auto profile = makeProfile("Ativo", false, std::nullopt);
    ProfileStore::set(profile);
    ProfileDialogState dialog(profile);
    dialog.setProperty("name", "Renomeado");
    runTask(dialog._save());
    // The store keeps the name the profile had when it was chosen, although the row already has
    // the new one. Languages are different: activeProfileLanguagesFollowTheDialog checks that
    // those do follow a save.
    QCOMPARE(ProfileStore::activeName, std::optional<QString>("Ativo"));
    QCOMPARE(runTask(ProfilesService::list()).first().name, QString("Renomeado"));
}

void TestScreens::languagesSavedWithTheProfile_data() {
    // What the viewer types, what the row keeps (null: no preference), or the refusal shown.
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QString>("subtitles");
    QTest::addColumn<QJsonValue>("storedAudio");
    QTest::addColumn<QJsonValue>("storedSubtitles");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("in order") << "por, eng"
                              << "por, off" << QJsonValue("por, eng") << QJsonValue("por, off")
                              << "";
    // Commas, semicolons and runs of spaces all separate codes, and capitals become small letters:
    // " POR;eng  spa" is stored as "por, eng, spa" and "pt-BR" as "pt-br".
    QTest::newRow("loosely typed")
        << " POR;eng  spa"
        << "pt-BR" << QJsonValue("por, eng, spa") << QJsonValue("pt-br") << "";
    // Blank text is a valid choice that clears the preference: the "ita" the profile starts with
    // is replaced by null.
    QTest::newRow("none") << "  "
                          << "" << QJsonValue() << QJsonValue() << "";
    QTest::newRow("names instead of codes")
        << "português"
        << "" << QJsonValue("ita") << QJsonValue() // what the profile had stays
        << "Erro: Idiomas de áudio: use códigos de idioma separados por vírgula, como \"por, "
           "eng\".";
    // "off" is accepted for subtitles, as the first row shows, but not for audio, where it is
    // refused like any other word that is not a language code.
    QTest::newRow("audio off") << "off"
                               << "" << QJsonValue("ita") << QJsonValue()
                               << "Erro: Idiomas de áudio: use códigos de idioma separados por "
                                  "vírgula, como \"por, eng\".";
}

void TestScreens::languagesSavedWithTheProfile() {
    QFETCH(QString, audio);
    QFETCH(QString, subtitles);
    QFETCH(QJsonValue, storedAudio);
    QFETCH(QJsonValue, storedSubtitles);
    QFETCH(QString, refusal);
    signInFresh(QString("idiomas%1@palomir.test").arg(++m_accounts));
    // Starts with an audio preference and none for subtitles, so the rows can tell a cleared value
    // from one left alone.
    auto existing = runTask(ProfilesService::create("Idiomas", "#E50914", false, std::nullopt,
                                                    std::nullopt, {{"ita"}, {}}));
    QCOMPARE(existing.languages(), (TrackLanguages{{"ita"}, {}}));
    ProfileDialogState dialog(existing);
    QCOMPARE(dialog.property("audioLanguages").toString(), QString("ita"));
    QCOMPARE(dialog.property("subtitleLanguages").toString(), QString());
    dialog.setProperty("audioLanguages", audio);
    dialog.setProperty("subtitleLanguages", subtitles);
    QSignalSpy done(&dialog, &ProfileDialogState::done);
    runTask(dialog._save());
    const auto row = rawRow(existing.id);
    QCOMPARE(row.value("audio_languages"), storedAudio);
    QCOMPARE(row.value("subtitle_languages"), storedSubtitles);
    if (refusal.isEmpty()) {
        QCOMPARE(done.count(), 1);
        // The list read gives the same preferences back.
        const auto listed = runTask(ProfilesService::list()).first();
        QCOMPARE(listed.audio_languages,
                 storedAudio.isNull() ? std::nullopt : std::optional(storedAudio.toString()));
        // Opened again, the dialog shows what was kept.
        ProfileDialogState again(listed);
        // toString() on a JSON null gives an empty string, so a profile without a preference is
        // expected to show an empty field.
        QCOMPARE(again.property("audioLanguages").toString(), storedAudio.toString());
        QCOMPARE(again.property("subtitleLanguages").toString(), storedSubtitles.toString());
    } else {
        // A refused language stops the whole save: done is not emitted and the row checked above
        // still holds "ita".
        QCOMPARE(done.count(), 0);
        QCOMPARE(m_messenger.text(), refusal);
        QVERIFY(!dialog.saving());
        // Nothing typed is lost.
        QCOMPARE(dialog.property("audioLanguages").toString(), audio);
        QCOMPARE(dialog.property("subtitleLanguages").toString(), subtitles);
    }
}

void TestScreens::activeProfileLanguagesFollowTheDialog() {
    signInFresh("idiomas-ativo@palomir.test");
    auto active = makeProfile("Ativo", false, std::nullopt);
    auto other = makeProfile("Outro", false, std::nullopt);
    ProfileStore::set(active);
    QCOMPARE(ProfileStore::activeLanguages, TrackLanguages{});

    // Saving the dialog of a profile that is not active must leave the active languages alone;
    // only the dialog opened for the active one, further down, may change them.
    ProfileDialogState otherDialog(other);
    otherDialog.setProperty("audioLanguages", "eng");
    runTask(otherDialog._save());
    QCOMPARE(ProfileStore::activeLanguages, TrackLanguages{});

    ProfileDialogState dialog(active);
    dialog.setProperty("name", "Renomeado");
    dialog.setProperty("audioLanguages", "por, eng");
    dialog.setProperty("subtitleLanguages", "off");
    runTask(dialog._save());
    const TrackLanguages chosen{{"por", "eng"}, {"off"}};
    // The languages take effect as soon as the dialog saves, without choosing the profile again,
    // while the name in the store stays the old one.
    QCOMPARE(ProfileStore::activeLanguages, chosen);
    QCOMPARE(ProfileStore::activeName, std::optional<QString>("Ativo"));
    // Kept for the next run, and chosen again from the list the same.
    ProfileStore::activeLanguages = {};
    ProfileStore::load();
    QCOMPARE(ProfileStore::activeLanguages, chosen);
    ProfileStore::clear();
    QCOMPARE(ProfileStore::activeLanguages, TrackLanguages{});
    // "Ativo" was created before "Outro" and the list keeps that order, so the first entry is the
    // profile edited above.
    ProfileStore::set(runTask(ProfilesService::list()).first());
    QCOMPARE(ProfileStore::activeLanguages, chosen);
    ProfileStore::clear();
    // Loading after clear() must find nothing, which shows that clear() also wipes the saved copy
    // and not just the one in memory.
    ProfileStore::load();
    QCOMPARE(ProfileStore::activeLanguages, TrackLanguages{});
}

// Runs the tests with a QCoreApplication, so no display is needed while the event loop still
// serves the tasks and waits. The moc output is included below because the Q_OBJECT class is
// declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestScreens)
#include "tst_screens.moc"
