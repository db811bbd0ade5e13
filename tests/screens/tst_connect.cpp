// Linking a list account: the screen's state against palomir-server's real "connect" with a real
// palomir-provider, the reply-reading rules on replies the server never sends, and the page
// driven by keys and clicks.
#include "client_fixture.h"
#include "gui_helpers.h"
#include "log_capture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "screens/connect/connect_screen.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "widgets/activate_keys.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;
using palomir::test::runTask;
using screens::ConnectOutcome;
using screens::ConnectScreenState;

namespace {

// Text that doesn't parse, or whose top level isn't an object, comes out as an empty object, not
// as a failure. Bodies that must not be objects are therefore built straight as a QJsonValue in
// the rows of repliesRead_data().
QJsonValue parsed(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// One provider process, one server process and one client serve the whole run, while init() and
// cleanup() run around each data row. Rows stay apart because init() signs in a new account and
// puts the navigator back to the home screen. Tests that need the backend push a
// ConnectScreenState, run _connect() directly or through keys on the page, then compare the
// status, the navigator's depth, the messenger and the stored row.
class TestConnect : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void providerRefuses_data();
    void providerRefuses();
    void linksTrimmedAndCloses();
    void emptyInputSendsNothing_data();
    void emptyInputSendsNothing();
    void leavingWhileValidating();
    void repliesRead_data();
    void repliesRead();

    void keysOnly();
    void buttonDisabledWhileChecking();
    void linksByAddressWithKeys_data();
    void linksByAddressWithKeys();
    void backControls_data();
    void backControls();

private:
    // The pointer returned is borrowed: the navigator owns the state and destroys it once its
    // route is popped. Tests that close the screen and look at it afterwards hold it in a
    // QPointer.
    ConnectScreenState* pushScreen();
    QJsonObject linkedRow();
    // Expects a state already pushed on m_navigator. Returns null when the QML fails to load or
    // the window isn't exposed, so callers wrap it in QVERIFY.
    QQuickItem* showPage(ConnectScreenState* state);
    // Searches the page's whole subtree by objectName and gives null for an unknown name. Call it
    // only while m_page is set.
    QQuickItem* child(const char* name) const { return m_page->findChild<QQuickItem*>(name); }

    // Declared in order of dependence: the server is started with the provider's address, and the
    // client is made for the server. Destruction runs the other way round.
    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    std::unique_ptr<QQuickView> m_view;
    // A QPointer because the page deletes itself when its route is popped; it then reads as null,
    // and the delete in cleanup() does nothing.
    QPointer<QQuickItem> m_page;
    int m_accounts = 0;
};

// The order matters: the provider has to be running before its base URL can go into the server's
// arguments, and the server before a client can be made for it. A QVERIFY2 that fails here keeps
// the tests from running.
void TestConnect::initTestCase() {
    m_provider = std::make_unique<test::ProviderProcess>(QStringList{"--adult"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    m_server = std::make_unique<test::ServerProcess>(
        QStringList{"--provider-host", QString::fromStdString(m_provider->baseUrl()),
                    "--allow-private-addresses"});
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    // The context holds plain pointers to members of this object, so cleanupTestCase() empties it
    // before they go.
    ui::context() = {&m_navigator, &m_messenger, nullptr};
}

// Each test a fresh account with nothing linked, under the home screen.
void TestConnect::init() {
    // The counter rises before use, so the first data row gets 1 and the next 2. No row signs up
    // with an address used earlier in the run, and none finds a list linked by another.
    const QString email = QString("ligar%1@palomir.test").arg(++m_accounts);
    runTask(m_client->signUp(email, "segredo123"));
    runTask(m_client->signInWithPassword(email, "segredo123"));
    // Leaves exactly one route, which is why an open connect screen means depth 2 and a closed one
    // depth 1. It also drops the screen that tests such as providerRefuses() leave open.
    m_navigator.replaceAll(ui::Route::Home, nullptr);
    // A snack bar left from the previous test would break the checks that nothing is shown.
    m_messenger.hide();
}

void TestConnect::cleanup() {
    // The page has only a visual parent in the view, which doesn't own it, so it is deleted here,
    // and before the view takes down the engine it was created with.
    delete m_page;
    m_view.reset();
    // Carries out pending deleteLater() calls now, for all objects, so that nothing from this test
    // is destroyed in the middle of the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestConnect::cleanupTestCase() {
    // The global pointers are cleared first, so neither refers to the client once it is reset. The
    // server stops before the provider it depends on, and its exit code has to be 0.
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

ConnectScreenState* TestConnect::pushScreen() {
    auto owned = std::make_unique<ConnectScreenState>(*m_client);
    // Taken before the move, since owned is null afterwards.
    auto* state = owned.get();
    m_navigator.push(ui::Route::Connect, std::move(owned));
    return state;
}

// The signed-in account's linked list as the backend keeps it; empty when none.
QJsonObject TestConnect::linkedRow() {
    auto rows = runTask(m_client->select(
        backend::Query("user_playlists").select("username,password,exp_date,max_connections")));
    // The guard is needed because first() must not be called on an empty array. Tests read the
    // empty object as "nothing linked".
    return rows.isEmpty() ? QJsonObject() : rows.first().toObject();
}

void TestConnect::providerRefuses_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("backendUp");
    QTest::addColumn<QString>("status");
    // The password in a row must not occur in its expected status, because the test also checks
    // that the status doesn't contain it. "senha" would fail in this row, whose message has that
    // very word, but works for the expired account.
    QTest::newRow("wrong password")
        << "demo"
        << "Errada-7731" << true << "Falhou: Usuário ou senha da lista incorretos.";
    QTest::newRow("expired account")
        << "velho"
        << "senha" << true << "Falhou: A conta da lista está expirada.";
    QTest::newRow("backend unreachable")
        << "demo"
        << "Outra-5529" << false << "Falhou: Não foi possível falar com o servidor: ";
}

void TestConnect::providerRefuses() {
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, backendUp);
    QFETCH(QString, status);
    std::unique_ptr<backend::BackendClient> dead;
    if (!backendUp)
        dead = std::make_unique<backend::BackendClient>(
            backend::BackendClient::Settings{QUrl("http://127.0.0.1:9"), test::kTestKey},
            std::make_shared<MemoryStore>());
    // Both sides of the choice are the same type of object, so the screen is given the chosen
    // client itself and not a copy. pushScreen() can't serve here, as it passes m_client.
    auto owned = std::make_unique<ConnectScreenState>(backendUp ? *m_client : *dead);
    auto* state = owned.get();
    m_navigator.push(ui::Route::Connect, std::move(owned));
    state->setProperty("username", username);
    state->setProperty("password", password);

    // Set up before _connect() starts, so that what is logged from the first step of the request
    // on is captured.
    test::LogCapture log;
    // The call runs up to its first wait and returns, which lets the busy state and the progress
    // text be checked before runTask() carries it to the end.
    auto task = state->_connect();
    QVERIFY(state->busy());
    QCOMPARE(state->status(), QString("Validando a sua conta..."));
    runTask(std::move(task));

    QVERIFY(!state->busy());
    // Only the beginning is compared for the unreachable backend, whose expected text ends in ": "
    // with the reason to follow. The rows with a live backend must match in full.
    QVERIFY2(state->status().startsWith(status), qPrintable(state->status()));
    if (backendUp)
        QCOMPARE(state->status(), status);
    // The screen stays with what was typed, and nothing is linked.
    QCOMPARE(m_navigator.depth(), 2);
    QCOMPARE(state->property("username").toString(), username);
    QCOMPARE(state->property("password").toString(), password);
    QVERIFY(!m_messenger.isVisible());
    QVERIFY(linkedRow().isEmpty());
    // The list password shows nowhere.
    QVERIFY(!state->status().contains(password));
    QVERIFY(!test::LogCapture::mentions(password));
}

void TestConnect::linksTrimmedAndCloses() {
    QPointer<ConnectScreenState> state = pushScreen();
    state->setProperty("username", "  demo ");
    state->setProperty("password", "\tdemo  ");
    // Attached after init() has hidden the messenger, so the count of 1 below covers only what
    // linking does.
    QSignalSpy shown(&m_messenger, &ui::Messenger::changed);
    runTask(state->_connect());

    // Spaces around both are gone: the provider knows only "demo"/"demo".
    const QJsonObject row = linkedRow();
    QCOMPARE(row.value("username").toString(), QString("demo"));
    QCOMPARE(row.value("password").toString(), QString("demo"));
    QCOMPARE(row.value("max_connections").toInt(), 2);
    const QString expiry = row.value("exp_date").toString();
    // The stored value has to be longer than a bare date, since the expected text takes its first
    // 10 characters: "2026-03-01T12:00:00" gives "2026-03-01". An empty value would otherwise put
    // an empty date into the expectation.
    QVERIFY(expiry.size() > 10);

    QCOMPARE(m_messenger.text(),
             "Conta ligada!  Válida até " + expiry.left(10) + "  •  2 tela(s)  •  +18 liberado");
    QVERIFY(m_messenger.isVisible());
    QCOMPARE(shown.count(), 1);
    // Closed without a result: the home screen is on top, the state goes.
    QCOMPARE(m_navigator.depth(), 1);
    QCOMPARE(m_navigator.route(0).page, ui::Route::Home);
    // The pop shows in the depth at once, but the state may be destroyed later from the event
    // loop, hence the wait.
    QVERIFY(QTest::qWaitFor([&] { return state.isNull(); }, 2000));
}

void TestConnect::emptyInputSendsNothing_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("both empty") << ""
                                << "";
    QTest::newRow("username spaces") << "   "
                                     << "demo";
    QTest::newRow("password spaces") << "demo"
                                     << " \t ";
}

void TestConnect::emptyInputSendsNothing() {
    QFETCH(QString, username);
    QFETCH(QString, password);
    auto* state = pushScreen();
    state->setProperty("username", username);
    state->setProperty("password", password);
    // Attached after both properties are set. The single change counted is the message appearing;
    // switching busy on and off would add more.
    QSignalSpy changes(state, &ConnectScreenState::changed);
    auto task = state->_connect();
    // Done without waiting for anything: no request left.
    QVERIFY(task.isReady());
    QCOMPARE(state->status(), QString("Preencha usuário e senha."));
    QVERIFY(!state->busy());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(m_navigator.depth(), 2);
    QVERIFY(linkedRow().isEmpty());
}

// The task outlives its screen here: the state is destroyed while the request is still open, so
// whatever _connect() does after the reply must not touch it.
void TestConnect::leavingWhileValidating() {
    QPointer<ConnectScreenState> state = pushScreen();
    state->setProperty("username", "demo");
    state->setProperty("password", "demo");
    auto task = state->_connect();
    QVERIFY(state->busy());
    state->back();
    // Forces the deletion before the task goes on. Left to the event loop inside runTask(), the
    // reply could arrive while the state still existed, and the case would not be tested.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(state.isNull());
    runTask(std::move(task));
    // The link went through on the server; nothing is shown and nothing more is closed.
    QCOMPARE(linkedRow().value("username").toString(), QString("demo"));
    QVERIFY(!m_messenger.isVisible());
    QCOMPARE(m_navigator.depth(), 1);
}

// The rows fix an order of precedence. An "error" that isn't null wins whatever the status, then a
// status such as 500 fails by its number, then a body that isn't an object fails. Only after that
// are the three fields read.
void TestConnect::repliesRead_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("body");
    QTest::addColumn<bool>("linked");
    QTest::addColumn<QString>("text"); // the snack bar, or the reason after "Falhou: "
    QTest::newRow("200 with an error text")
        << 200 << parsed(R"({"error":"Conta bloqueada"})") << false << "Conta bloqueada";
    QTest::newRow("error text beats the status")
        << 401 << parsed(R"({"error":"Senha errada"})") << false << "Senha errada";
    // An error that isn't text is shown as compact JSON, so the reason is still readable.
    QTest::newRow("error not a text")
        << 200 << parsed(R"({"error":{"code":7}})") << false << R"({"code":7})";
    QTest::newRow("error null is no error")
        << 200 << parsed(R"({"error":null})") << true << "Conta ligada!";
    QTest::newRow("500 without error") << 500 << parsed("{}") << false << "Erro (500)";
    QTest::newRow("502 with a text body")
        << 502 << QJsonValue("Bad Gateway") << false << "Erro (502)";
    QTest::newRow("200 with a body not an object")
        << 200 << QJsonValue(QJsonArray{1}) << false << "Resposta inválida do servidor.";
    QTest::newRow("every field")
        << 200
        << parsed(
               R"({"exp_date":"2026-03-01T12:00:00+00:00","max_connections":2,"has_adult":true})")
        << true << "Conta ligada!  Válida até 2026-03-01  •  2 tela(s)  •  +18 liberado";
    QTest::newRow("none of the three") << 200 << parsed("{}") << true << "Conta ligada!";
    // An absent body counts as an object without fields, unlike the array above, which is refused.
    QTest::newRow("empty body") << 200 << QJsonValue(QJsonValue::Undefined) << true
                                << "Conta ligada!";
    // The fields differ in strictness: a number for exp_date rejects the whole reply, though
    // max_connections beside it is valid.
    QTest::newRow("exp_date a number")
        << 200 << parsed(R"({"exp_date":1767225600,"max_connections":2})") << false
        << R"(valor inválido em "exp_date": esperado texto)";
    // "2026-03" has 7 characters, fewer than the 10 of a date, so the expiry part is left out and
    // the link still counts.
    QTest::newRow("exp_date shorter than a date")
        << 200 << parsed(R"({"exp_date":"2026-03"})") << true << "Conta ligada!";
    // Only a real true adds the +18 part; the text "true" is ignored without an error.
    QTest::newRow("has_adult a text")
        << 200 << parsed(R"({"has_adult":"true"})") << true << "Conta ligada!";
    // The count may also come as text, so "3" gives 3 tela(s), and null reads as absent. Without
    // an expiry the "•" follows "Conta ligada!" directly.
    QTest::newRow("max_connections text, nulls")
        << 200 << parsed(R"({"max_connections":"3","exp_date":null,"has_adult":null})") << true
        << "Conta ligada!  •  3 tela(s)";
}

void TestConnect::repliesRead() {
    QFETCH(int, status);
    QFETCH(QJsonValue, body);
    QFETCH(bool, linked);
    QFETCH(QString, text);
    const ConnectOutcome outcome = screens::readConnectReply(status, body);
    QCOMPARE(outcome.linked, linked);
    // The expected value picks the field to compare, which is sound because the line above has
    // already returned if outcome.linked differs.
    QCOMPARE(linked ? outcome.snack : outcome.reason, text);
}

// ---- the page ----

QQuickItem* TestConnect::showPage(ConnectScreenState* state) {
    m_view = std::make_unique<QQuickView>();
    m_view->engine()->addImportPath("qrc:/");
    test::exposeTheme(*m_view->engine());
    widgets::installActivateKeys(*m_view);
    m_view->resize(800, 600);
    m_view->setColor(QColor(0x14, 0x14, 0x14)); // the application's backdrop
    QQmlComponent component(m_view->engine());
    component.setData("import Palomir.Screens\nConnectScreen {}", QUrl("qrc:/connect.qml"));
    // The controller is passed at creation, so the page's bindings find it from the start instead
    // of first running against null.
    auto* object = component.createWithInitialProperties(
        {{"controller", QVariant::fromValue<QObject*>(state)}});
    if (!object)
        qWarning() << component.errors();
    m_page = qobject_cast<QQuickItem*>(object);
    if (!m_page)
        return nullptr;
    m_page->setParentItem(m_view->contentItem());
    m_page->setSize(m_view->size());
    // As the stack view does: the page goes with its route.
    connect(&m_navigator, &ui::Navigator::poppedTo, m_page, &QObject::deleteLater);
    m_view->show();
    if (!QTest::qWaitForWindowExposed(m_view.get()))
        return nullptr;
    // Key events go to the item with active focus. The page passes it on to its first field, as
    // keysOnly() checks.
    m_page->forceActiveFocus();
    return m_page;
}

void TestConnect::keysOnly() {
    auto* state = pushScreen();
    QVERIFY(showPage(state));
    auto* user = child("userField");
    auto* password = child("passwordField");
    auto* button = child("connectButton");
    QVERIFY(user && password && button);
    QVERIFY(user->hasActiveFocus());

    // Up and Down walk the form; Up from the first field reaches the choice of form, then the
    // way back.
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(password->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(button->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(user->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(child("accountMode")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(child("backButton")->hasActiveFocus());
    // Two presses retrace the way up: from the back button to accountMode, then to the user field.
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(user->hasActiveFocus());

    // Enter opens a field for typing; Escape there only ends the typing.
    auto* userInput = user->findChild<QQuickItem*>("input");
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([userInput] { return userInput->hasActiveFocus(); }, 2000));
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    QVERIFY(!userInput->hasActiveFocus());
    QVERIFY(user->hasActiveFocus());
    // Depth 2 shows that Escape was used up by the field. With no field open for typing, the same
    // key closes the screen, as backControls() checks.
    QCOMPARE(m_navigator.depth(), 2);

    // Enter opens the user field; Enter there goes on to the password, whose Enter links.
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([userInput] { return userInput->hasActiveFocus(); }, 2000));
    test::typeText(m_view.get(), " demo");
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    auto* passwordInput = password->findChild<QQuickItem*>("input");
    QVERIFY(QTest::qWaitFor([passwordInput] { return passwordInput->hasActiveFocus(); }, 2000));
    // The property keeps the space as typed. Trimming happens only on connecting, so " demo" and
    // "demo " still link.
    QCOMPARE(state->property("username").toString(), QString(" demo"));
    test::typeText(m_view.get(), "demo ");
    QCOMPARE(state->property("password").toString(), QString("demo "));
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([this] { return m_navigator.depth() == 1; }, 20000));
    QVERIFY(m_messenger.text().startsWith("Conta ligada!  Válida até "));
    QVERIFY(QTest::qWaitFor([this] { return m_page.isNull(); }, 2000));
}

// A wrong password keeps the screen open after the reply, so the button can be seen coming back.
void TestConnect::buttonDisabledWhileChecking() {
    auto* state = pushScreen();
    QVERIFY(showPage(state));
    state->setProperty("username", "demo");
    state->setProperty("password", "errada");
    auto* button = child("connectButton");
    button->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    // The key click is delivered before keyClick() returns, so busy must be true without waiting.
    QVERIFY(state->busy());
    QVERIFY(!button->isEnabled());
    // A second press while the link is checked sends nothing more.
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!state->busy(), 20000);
    QVERIFY(state->status().startsWith("Falhou: "));
    QVERIFY(button->isEnabled());
    // An item loses active focus while disabled. It has to have it again here, or a user with only
    // keys would be left with nothing to press.
    QVERIFY(button->hasActiveFocus());
}

void TestConnect::linksByAddressWithKeys_data() {
    QTest::addColumn<QString>("path"); // after the provider's origin; empty: a refused address
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("snack");
    // The expected source differs from the next row's: an address that carries a panel's username
    // and password is stored as "painel", a plain playlist as "m3u".
    QTest::newRow("a panel's whole list: linked as its account")
        << "/get.php?username=demo&password=demo&type=m3u_plus"
        << "painel"
        << "Conta ligada!  Válida até ";
    QTest::newRow("a playlist") << "/lista/demo/demo/quirks.m3u"
                                << "m3u"
                                << "Conta ligada!";
    QTest::newRow("a scheme the server does not fetch") << ""
                                                        << ""
                                                        << "";
}

void TestConnect::linksByAddressWithKeys() {
    QFETCH(QString, path);
    QFETCH(QString, source);
    QFETCH(QString, snack);
    auto* state = pushScreen();
    QVERIFY(showPage(state));
    auto* address = child("addressField");
    // The field exists from the start but is hidden, since the page opens on the account form.
    QVERIFY(address && !address->isVisible());

    // Up from the form to the choice, Right to the address, Enter chooses it.
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(child("accountMode")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QVERIFY(child("addressMode")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QCOMPARE(state->mode(), ConnectScreenState::Mode::Address);
    QVERIFY(address->isVisible());
    QVERIFY(!child("userField")->isVisible() && !child("passwordField")->isVisible());
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(address->hasActiveFocus());

    // Enter opens the field; Enter in it links.
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    auto* input = address->findChild<QQuickItem*>("input");
    QVERIFY(QTest::qWaitFor([input] { return input->hasActiveFocus(); }, 2000));
    // An address the server refuses before linking; it needs no path on the provider.
    const QString url = path.isEmpty() ? QString("ftp://exemplo.com/lista.m3u")
                                       : QString::fromStdString(m_provider->baseUrl()) + path;
    test::typeText(m_view.get(), url.toUtf8().constData());
    QCOMPARE(state->property("address").toString(), url);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    if (path.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(!state->busy(), 20000);
        QVERIFY(state->status().startsWith("Falhou: "));
        // The reason shown must not repeat the address that was typed.
        QVERIFY(!state->status().contains("exemplo.com"));
        QCOMPARE(m_navigator.depth(), 2);
        QVERIFY(linkedRow().isEmpty());
        return;
    }
    QVERIFY(QTest::qWaitFor([this] { return m_navigator.depth() == 1; }, 20000));
    QVERIFY2(m_messenger.text().startsWith(snack), qPrintable(m_messenger.text()));
    // linkedRow() doesn't select the source column, so it is read here. The size check also rules
    // out a second row from the same link.
    auto rows = runTask(m_client->select(backend::Query("user_playlists").select("source")));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().toObject().value("source").toString(), source);
}

void TestConnect::backControls_data() {
    QTest::addColumn<QString>("control");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("remote Back") << "back";
    QTest::newRow("click on the bar's arrow") << "click";
}

void TestConnect::backControls() {
    QFETCH(QString, control);
    QPointer<ConnectScreenState> state = pushScreen();
    QVERIFY(showPage(state));
    if (control == "escape")
        QTest::keyClick(m_view.get(), Qt::Key_Escape);
    else if (control == "back")
        QTest::keyClick(m_view.get(), Qt::Key_Back);
    else {
        auto* arrow = child("backButton");
        // The click needs a position in the window, so the arrow's centre is mapped from its own
        // coordinates to the scene, which the view shows from its top left corner.
        QTest::mouseClick(
            m_view.get(), Qt::LeftButton, {},
            arrow->mapToScene(QPointF(arrow->width() / 2, arrow->height() / 2)).toPoint());
    }
    QCOMPARE(m_navigator.depth(), 1);
    // Both QPointers must clear: the state goes with its route, and the page through the poppedTo
    // connection made in showPage().
    QVERIFY(QTest::qWaitFor([&] { return state.isNull() && m_page.isNull(); }, 2000));
}

// Supplies main() with the application object that the windows need. The .moc include after it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestConnect)
#include "tst_connect.moc"
