// The requests screens' states against palomir-server with a title file: searching, the series
// dialog's choices and the text each sends, error reports, the answers' snack bars, failures,
// and "Meus pedidos" with the statuses the admin command gives. The test plays the viewer in
// the dialogs.
#include "account_fixture.h"
#include "client_fixture.h"
#include "dialog_answers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "request_steps.h"
#include "run_task.h"
#include "screens/requests/my_requests_screen.h"
#include "screens/requests/request_dialogs.h"
#include "screens/requests/requests_screen.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace palomir;
using palomir::test::runTask;
using screens::MyRequestsScreenState;
using screens::RequestsScreenState;
using screens::SeriesDialogState;

namespace {

// Drives the requests screen and "Meus pedidos" through their state objects, without any QML,
// against one server process shared by all the tests. A test pushes a state onto the navigator,
// runs its coroutines with runTask, and compares the state, the rows stored on the server and the
// snack bar. Dialogs raised on the way are answered through m_answers: the series dialog by the
// function in m_choice, the spinner by the request's own progress. init() has to run before each
// test, since it puts the live client back, empties the recorded dialogs and signs in a new
// account where rows will be counted.
const char* kTitles = R"([
  {"id": 603, "tipo": "filme", "titulo": "Matriz", "ano": "1999", "rating": 7.5},
  {"id": 604, "tipo": "filme", "titulo": "Matriz Recarregada", "ano": "2003"},
  {"id": 77, "tipo": "serie", "titulo": "Cidade Sombria", "ano": "2017",
   "seasons": [{"season_number": 1, "episode_count": 10}, {"season_number": 2, "episode_count": 8}]},
  {"id": 78, "tipo": "serie", "titulo": "Cidade Vazia", "ano": "2020"},
  {"id": "sem-numero", "tipo": "serie", "titulo": "Cidade Sem Ficha"}
])";

// What the viewer does in the series dialog; nothing answered means it was dismissed.
using SeriesChoice = std::function<std::optional<QVariant>(SeriesDialogState&)>;

} // namespace

// Lets a SeriesChoice travel inside a QVariant, which QTest::addColumn and QFETCH need for the
// "choice" column. It specialises a Qt template, so it has to stand at global scope, outside the
// anonymous namespace.
Q_DECLARE_METATYPE(SeriesChoice)

class TestRequests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void searchStates();
    void blankSearchDoesNothing_data();
    void blankSearchDoesNothing();
    void kindSwitchEmptiesResults();
    void failedSearchKeepsResults();
    void cardTexts_data();
    void cardTexts();
    void seriesDialogOutcomes_data();
    void seriesDialogOutcomes();
    void seriesWithoutDetails_data();
    void seriesWithoutDetails();
    void errorReportOpensNoDialog();
    void answersShown_data();
    void answersShown();
    void closedDuringDialogSendsNothing();
    void myRequestsStatuses();
    void myRequestsEmptyAndFailure();
    void chips_data();
    void chips();

private:
    // The returned pointer is borrowed: the navigator owns the state, so it dangles once the page
    // is popped.
    RequestsScreenState* pushRequests();
    QJsonArray stored();
    void useDeadBackend();

    // Holds the preferences file and is handed to the server fixture. It is declared before
    // m_server, so at destruction the server object goes first and the folder last.
    QTemporaryDir m_dir;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    // A client whose address is meant to refuse connections; useDeadBackend() makes it the shared
    // one.
    std::unique_ptr<backend::BackendClient> m_dead;
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    ui::Dialogs m_dialogs;
    // Built from m_dialogs, so it must stay declared after it.
    test::DialogAnswers m_answers{m_dialogs};
    // Empty means the series dialog is dismissed unanswered.
    SeriesChoice m_choice;
    // Spinners opened minus spinners closed; cleanup() expects it back at zero, so one left
    // hanging fails the test that opened it.
    int m_busyOpen = 0;
    // Never reset, because the server lives through the whole run and a reused address would meet
    // an existing account.
    int m_accounts = 0;
};

// The order matters in places: the client needs the running server, and the viewer must be
// installed before a test raises a dialog. Preferences go to a file in the temporary folder, which
// keeps the profile settings of the machine out of the run.
void TestRequests::initTestCase() {
    m_server = test::serverWithTitles(m_dir, kTitles);
    QVERIFY(m_server);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    m_dead = std::make_unique<backend::BackendClient>(
        backend::BackendClient::Settings{QUrl("http://127.0.0.1:9"), test::kTestKey},
        std::make_shared<MemoryStore>());
    // These are plain pointers to members of this object, which is why cleanupTestCase() empties
    // the context again.
    ui::context() = {&m_navigator, &m_messenger, &m_dialogs};
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    // Answers the dialogs in the viewer's place. A kind other than "series", or a test that set no
    // choice, gets nullopt, which counts as a dismissal.
    m_answers.setViewer(
        [this](const QString& kind, const QVariantMap& args) -> std::optional<QVariant> {
            auto* series = qobject_cast<SeriesDialogState*>(args.value("state").value<QObject*>());
            if (kind == "series" && series && m_choice)
                return m_choice(*series);
            return std::nullopt;
        });
    // The spinner closes only when the request lets it.
    m_answers.leaveToTest("busy");
    // Plays the part of the spinner's view. It follows the BusyDialogState passed in the arguments
    // and dismisses the dialog when that state changes, so a request that never ends its spinner
    // leaves m_busyOpen above zero.
    connect(&m_dialogs, &ui::Dialogs::requested, this,
            [this](int id, ui::DialogKind::Kind kind, const QVariantMap& args) {
                if (kind != ui::DialogKind::Busy)
                    return;
                ++m_busyOpen;
                auto* busy =
                    qobject_cast<screens::BusyDialogState*>(args.value("state").value<QObject*>());
                // The id is captured by value, so overlapping spinners would each dismiss their
                // own dialog.
                auto close = [this, id] {
                    --m_busyOpen;
                    m_dialogs.dismiss(id);
                };
                // A request may be over before the dialog is announced. No openChanged would
                // follow then, so the closing is queued for the next turn of the event loop
                // instead of running inside the signal that is opening the dialog.
                if (!busy->isOpen())
                    QTimer::singleShot(0, this, close);
                else
                    connect(busy, &screens::BusyDialogState::openChanged, this, close);
            });
}

// Each test a fresh account, no active profile, the home screen at the bottom.
void TestRequests::init() {
    // Also undoes useDeadBackend() from the test before, which would otherwise make this one's
    // requests fail.
    backend::setShared(m_client.get());
    // The backend limits sign-ups: only the tests that send requests get an account of their own.
    static const QStringList pure = {"blankSearchDoesNothing", "cardTexts", "chips"};
    if (!pure.contains(QTest::currentTestFunction())) {
        // The counter grows before use, so the first account is "telas1", the next "telas2". Tests
        // that need the address later rebuild it from m_accounts.
        const QString email = QString("telas%1@palomir.test").arg(++m_accounts);
        runTask(m_client->signUp(email, "segredo123"));
        runTask(m_client->signInWithPassword(email, "segredo123"));
    }
    ProfileStore::clear();
    // Drops the pages of the test before, leaving one entry without a state.
    m_navigator.replaceAll(ui::Route::Home, nullptr);
    m_messenger.hide();
    m_choice = nullptr;
    // Clears the recorded dialog kinds; the tests compare asked() with an exact list and would
    // otherwise see earlier rows' dialogs.
    m_answers.forget();
    m_busyOpen = 0;
}

// The pages go first, then their deferred deletions run, and the spinner count is checked last,
// when a state's destruction has had its effect on it.
void TestRequests::cleanup() {
    m_navigator.replaceAll(ui::Route::Home, nullptr);
    // Objects released with deleteLater() are normally destroyed by the event loop; this forces it
    // now, so none reaches into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Every spinner opened was closed again.
    QCOMPARE(m_busyOpen, 0);
}

// The global pointers are cleared before the client they refer to is destroyed. The exit code of 0
// then shows that the server also shut down in order.
void TestRequests::cleanupTestCase() {
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// The raw pointer is taken before the move, since owned is null afterwards.
RequestsScreenState* TestRequests::pushRequests() {
    auto owned = std::make_unique<RequestsScreenState>();
    auto* state = owned.get();
    m_navigator.push(ui::Route::Requests, std::move(owned));
    return state;
}

// Reads through m_client and not the shared client, so it works even while the dead one is shared.
// The query names no account: the exact row counts in the tests rely on the backend returning just
// the signed-in account's rows. Oldest come first, so at(0) is the first request sent.
QJsonArray TestRequests::stored() {
    return runTask(m_client->select(backend::Query("content_requests")
                                        .select("titulo, acao, detalhes_serie, status")
                                        .order("created_at")));
}

// Affects calls made from here on; it lasts until a test shares m_client again or the next init()
// does.
void TestRequests::useDeadBackend() {
    backend::setShared(m_dead.get());
}

// Follows one search from its start to its results, checking the state both while the request is
// pending and after it.
void TestRequests::searchStates() {
    auto* state = pushRequests();
    QSignalSpy changes(state, &RequestsScreenState::changed);
    // The padding must not reach the query, yet the field keeps it: the last text check expects
    // the same spaces back.
    state->setSearchText("  matriz ");
    // The coroutine runs up to its first wait as soon as it is called, so loading is already true
    // before runTask lets it finish.
    auto task = state->_search();
    QVERIFY(state->loading());
    QVERIFY(state->showList());
    QCOMPARE(state->errorText(), QString());
    runTask(std::move(task));
    QVERIFY(!state->loading());
    // "matriz" matches the two films, "Matriz" and "Matriz Recarregada", whatever the case.
    QCOMPARE(state->results().size(), 2);
    QCOMPARE(state->results().at(0).titulo, QString("Matriz"));
    auto* cards = qobject_cast<screens::CardList*>(state->resultsObject());
    QCOMPARE(cards->count(), 2);
    // The QML-facing list is filled from the same results: year 1999 and rating 7.5 become one
    // line.
    QCOMPARE(cards->at(0).value("meta").toString(), QString("1999  •  ★ 7.5"));
    QCOMPARE(state->searchText(), QString("  matriz "));
    // At least one signal for the start and one for the end; further ones are allowed.
    QVERIFY(changes.count() >= 2);
}

void TestRequests::blankSearchDoesNothing_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    // The tab shows that all white space counts as blank, not just the space character.
    QTest::newRow("spaces and a tab") << "  \t ";
}

void TestRequests::blankSearchDoesNothing() {
    QFETCH(QString, text);
    auto* state = pushRequests();
    state->setSearchText(text);
    // Created after the text is set, so it counts signals from _search() alone.
    QSignalSpy changes(state, &RequestsScreenState::changed);
    auto task = state->_search();
    // Ready at once means the coroutine returned without waiting for a request.
    QVERIFY(task.isReady());
    QCOMPARE(changes.count(), 0);
    QVERIFY(!state->loading());
    QVERIFY(!state->showList());
}

// Contrasts the two selectors: changing the action leaves the found titles alone, while changing
// the kind discards them because they belong to the other kind.
void TestRequests::kindSwitchEmptiesResults() {
    auto* state = pushRequests();
    state->setSearchText("cidade");
    state->setSeries(true);
    runTask(state->_search());
    // All three series contain "cidade", including the one whose id is no number; a search does
    // not need the id to be usable.
    QCOMPARE(state->results().size(), 3);
    // The action keeps the results; only their buttons change.
    state->setAction("error");
    QCOMPARE(state->results().size(), 3);
    QCOMPARE(state->requestLabel(), QString("Reportar erro"));
    QCOMPARE(state->requestIcon(), QString("warning"));
    state->setSeries(false);
    QVERIFY(state->results().isEmpty());
    QVERIFY(!state->showList());
    // The typed text survives, so the viewer can repeat the search for the other kind without
    // typing again.
    QCOMPARE(state->searchText(), QString("cidade"));
    QCOMPARE(qobject_cast<screens::CardList*>(state->resultsObject())->count(), 0);
}

// A failed search must not take away what an earlier one found: the two films stay in the list
// with the error beside them.
void TestRequests::failedSearchKeepsResults() {
    auto* state = pushRequests();
    state->setSearchText("matriz");
    runTask(state->_search());
    QCOMPARE(state->results().size(), 2);
    useDeadBackend();
    state->setSearchText("outra");
    runTask(state->_search());
    QVERIFY(!state->loading());
    QVERIFY2(state->errorText().startsWith("Erro: "), qPrintable(state->errorText()));
    // "Erro: " is 6 characters long, so a longer text proves that a reason follows the prefix.
    QVERIFY(state->errorText().size() > 6);
    QCOMPARE(state->results().size(), 2);
    // The next search clears the error as it starts.
    backend::setShared(m_client.get());
    // Searches for "outra" again, this time with an answer; the check is on the error alone.
    runTask(state->_search());
    QCOMPARE(state->errorText(), QString());
}

// The separator appears only with both parts present. A whole rating keeps one decimal (7.0), and
// a finer one is not rounded (8.25).
void TestRequests::cardTexts_data() {
    QTest::addColumn<QString>("ano");
    QTest::addColumn<QVariant>("rating");
    QTest::addColumn<QString>("meta");
    QTest::newRow("year and integer rating") << "1999" << QVariant(7.0) << "1999  •  ★ 7.0";
    QTest::newRow("rating only") << "" << QVariant(8.25) << "★ 8.25";
    QTest::newRow("year only") << "2003" << QVariant() << "2003";
    QTest::newRow("neither") << "" << QVariant() << "";
}

void TestRequests::cardTexts() {
    QFETCH(QString, ano);
    QFETCH(QVariant, rating);
    QFETCH(QString, meta);
    SearchResult r;
    r.ano = ano;
    // An invalid QVariant stands for a title without a rating, so the field is left unset rather
    // than made 0.
    if (rating.isValid())
        r.rating = rating.toDouble();
    QCOMPARE(RequestsScreenState::cardMeta(r), meta);
}

// A choice returns true to confirm, false for "Cancelar" and nullopt for a dismissal. Some choices
// also check what the dialog shows and return nullopt when it differs: nothing is sent then, and
// the row fails on the missing "busy" dialog.
void TestRequests::seriesDialogOutcomes_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<SeriesChoice>("choice");
    QTest::addColumn<QString>("sent"); // empty: nothing is sent
    // The scope is left untouched, so this also pins the default to the whole series. The summary
    // adds up the seasons: 10 + 8 = 18 episodes in 2 seasons.
    QTest::newRow("whole series") << "Cidade Sombria" << SeriesChoice([](SeriesDialogState& d) {
        // The viewer reads the season summary first.
        if (d.summary() != "2 temporada(s) • 18 episódio(s)")
            return std::optional<QVariant>();
        return std::optional<QVariant>(true);
    }) << "Serie completa";
    // The index counts from zero: 1 picks the second label, and the text sent names "Temporada 2".
    QTest::newRow("second season from the list, all episodes")
        << "Cidade Sombria" << SeriesChoice([](SeriesDialogState& d) {
               if (d.seasonLabels() != QStringList{"Temporada 1 (10 ep.)", "Temporada 2 (8 ep.)"})
                   return std::optional<QVariant>();
               d.setScope("temporada");
               d.setSeasonIndex(1);
               return std::optional<QVariant>(true);
           })
        << "Temporada 2 - Todos os episodios";
    // No season is chosen here, so the first one in the list applies. The outer spaces go, the
    // commas stay.
    QTest::newRow("some episodes, spaces trimmed")
        << "Cidade Sombria" << SeriesChoice([](SeriesDialogState& d) {
               d.setScope("temporada");
               d.setAllEpisodes(false);
               d.setEpisodes("  1,2,5 ");
               return std::optional<QVariant>(true);
           })
        << "Temporada 1 - Episodios: 1,2,5";
    QTest::newRow("episodes left empty")
        << "Cidade Sombria" << SeriesChoice([](SeriesDialogState& d) {
               d.setScope("temporada");
               d.setAllEpisodes(false);
               return std::optional<QVariant>(true);
           })
        << "Temporada 1 - Episodios: todos";
    // The scope at the moment of confirming decides; season index 1 stays behind in the dialog and
    // is ignored.
    QTest::newRow("season chosen, then back to the whole series")
        << "Cidade Sombria" << SeriesChoice([](SeriesDialogState& d) {
               d.setScope("temporada");
               d.setSeasonIndex(1);
               d.setScope("completa");
               return std::optional<QVariant>(true);
           })
        << "Serie completa";
    // A changed scope makes no difference once the answer is false.
    QTest::newRow("Cancelar") << "Cidade Sombria" << SeriesChoice([](SeriesDialogState& d) {
        d.setScope("temporada");
        return std::optional<QVariant>(false);
    }) << "";
    QTest::newRow("dismissed") << "Cidade Sombria" << SeriesChoice([](SeriesDialogState&) {
        return std::optional<QVariant>();
    }) << "";
}

// Each row runs the whole way from search to stored row. An empty "sent" column turns the
// expectations round: one dialog, no row and no message.
void TestRequests::seriesDialogOutcomes() {
    QFETCH(QString, title);
    QFETCH(SeriesChoice, choice);
    QFETCH(QString, sent);
    // Must be set before _request(), which raises the dialog that calls it.
    m_choice = choice;
    auto* state = pushRequests();
    state->setSeries(true);
    state->setSearchText(title);
    runTask(state->_search());
    // The full title singles out one of the three series, so at(0) below is certain to be the
    // intended one.
    QCOMPARE(state->results().size(), 1);

    runTask(state->_request(state->results().at(0)));
    const QJsonArray rows = stored();
    if (sent.isEmpty()) {
        // No "busy" here: the spinner may open only after the viewer has confirmed.
        QCOMPARE(m_answers.asked(), QStringList{"series"});
        QCOMPARE(rows.size(), 0);
        QVERIFY(!m_messenger.isVisible());
        return;
    }
    QCOMPARE(m_answers.asked(), QStringList({"series", "busy"}));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toObject().value("detalhes_serie").toString(), sent);
    QCOMPARE(rows.at(0).toObject().value("acao").toString(), QString("adicionar"));
    QCOMPARE(m_messenger.text(), QString("Pedido enviado! Avisaremos quando o título chegar."));
    QCOMPARE(m_messenger.tint(), QColor(0xFF2E7D32));
}

// Two ways to end up without a season list: the details arrive with no seasons in them, or the
// request for them fails because the id "sem-numero" is no number.
void TestRequests::seriesWithoutDetails_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("summary"); // the backend answered, without seasons
    QTest::newRow("series without seasons") << "Cidade Vazia" << true;
    QTest::newRow("details refused by the backend") << "Cidade Sem Ficha" << false;
}

// Without a season list the dialog falls back to a typed season number, starting at "1". The
// choice walks through several inputs and records what the dialog makes of each.
void TestRequests::seriesWithoutDetails() {
    QFETCH(QString, title);
    QFETCH(bool, summary);
    // First untouched, then a typed season, then a text that is no number.
    QStringList seen;
    // Captures the local list by reference, so it may be called only while this test runs; init()
    // drops it before the next one.
    m_choice = [&seen](SeriesDialogState& d) -> std::optional<QVariant> {
        seen << d.summary();
        d.setScope("temporada");
        // Leaving early keeps the list at one entry, so the comparison below fails and shows how
        // far the dialog got.
        if (d.hasSeasonList() || d.seasonText() != "1" || !d.canConfirm())
            return std::nullopt;
        seen << d.detailsText();
        d.setSeasonText("3");
        seen << d.detailsText();
        // An empty field and "x2" both have to block confirming, since neither yields a season
        // number.
        d.setSeasonText("");
        seen << (d.canConfirm() ? "can" : "cannot");
        d.setSeasonText("x2");
        seen << (d.canConfirm() ? "can" : "cannot");
        // Spaces around a valid number are accepted: " 4 " is sent as "Temporada 4".
        d.setSeasonText(" 4 ");
        return true;
    };
    auto* state = pushRequests();
    state->setSeries(true);
    state->setSearchText(title);
    runTask(state->_search());
    QCOMPARE(state->results().size(), 1);
    runTask(state->_request(state->results().at(0)));

    // The first entry tells the two rows apart: zero counts when the backend answered, an empty
    // summary when it refused. From there on both behave alike.
    QCOMPARE(seen, QStringList({summary ? "0 temporada(s) • 0 episódio(s)" : "",
                                "Temporada 1 - Todos os episodios",
                                "Temporada 3 - Todos os episodios", "cannot", "cannot"}));
    QCOMPARE(stored().at(0).toObject().value("detalhes_serie").toString(),
             QString("Temporada 4 - Todos os episodios"));
}

// An error report concerns the title as a whole, so even a series skips the choice of seasons and
// goes straight to the spinner.
void TestRequests::errorReportOpensNoDialog() {
    // Would confirm a series dialog if one opened, so a mistake shows up in asked() and not as a
    // request that was never sent.
    m_choice = [](SeriesDialogState&) { return std::optional<QVariant>(true); };
    auto* state = pushRequests();
    state->setSeries(true);
    state->setAction("error");
    state->setSearchText("Cidade Sombria");
    runTask(state->_search());
    runTask(state->_request(state->results().at(0)));
    QCOMPARE(m_answers.asked(), QStringList{"busy"});
    const QJsonObject row = stored().at(0).toObject();
    QCOMPARE(row.value("acao").toString(), QString("error"));
    QCOMPARE(row.value("detalhes_serie").toString(), QString(""));
    QCOMPARE(m_messenger.text(), QString("Problema relatado. Obrigado por avisar!"));
    QCOMPARE(m_messenger.tint(), QColor(0xFF2E7D32));
    // The screen is as it was.
    QCOMPARE(state->results().size(), 1);
    QCOMPARE(state->action(), QString("error"));
}

// A row is described by how often the same title is sent, whether the backend is reachable, and
// whether the result still has its id.
void TestRequests::answersShown_data() {
    QTest::addColumn<int>("sends");
    QTest::addColumn<bool>("backendUp");
    QTest::addColumn<bool>("withId"); // without one the backend refuses the request (400)
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("tint");
    QTest::newRow("sent") << 1 << true << true
                          << "Pedido enviado! Avisaremos quando o título chegar."
                          << QColor(0xFF2E7D32);
    // The first send succeeds and the second is recognised as a repeat; the message checked is the
    // one from the second.
    QTest::newRow("duplicate on dark grey")
        << 2 << true << true << "Você já pediu este título. Aguarde!" << QColor(0xFF424242);
    QTest::newRow("refused in the backend's words, on dark grey")
        << 1 << true << false << "Pedido inválido." << QColor(0xFF424242);
    // Only the fixed beginning is given, because the reason after it comes from the failed
    // connection.
    QTest::newRow("failure on dark red")
        << 1 << false << true << "Erro ao enviar: " << QColor(0xFFC62828);
}

// Sends a film, which needs no series dialog, and checks the snack bar left by the last send.
void TestRequests::answersShown() {
    QFETCH(int, sends);
    QFETCH(bool, backendUp);
    QFETCH(bool, withId);
    QFETCH(QString, text);
    QFETCH(QColor, tint);
    auto* state = pushRequests();
    state->setSearchText("Matriz Recarregada");
    runTask(state->_search());
    if (!backendUp)
        useDeadBackend();
    // A copy, so that clearing the id below leaves the screen's own results untouched.
    SearchResult result = state->results().at(0);
    if (!withId)
        result.id.clear();
    for (int i = 0; i < sends; ++i)
        runTask(state->_request(result));
    QVERIFY2(m_messenger.text().startsWith(text), qPrintable(m_messenger.text()));
    // A failure has to add a reason after the prefix.
    if (!backendUp)
        QVERIFY(m_messenger.text().size() > text.size());
    QCOMPARE(m_messenger.tint(), tint);
    QCOMPARE(m_messenger.durationMs(), ui::Messenger::kDefaultDurationMs);
    // One spinner for each send, whether it succeeded, was refused or failed.
    QCOMPARE(m_answers.asked().count("busy"), sends);
}

// The request outlives its screen here: the page is popped while the coroutine waits for the
// dialog, and it must notice this before it sends anything.
void TestRequests::closedDuringDialogSendsNothing() {
    // A QPointer turns null when the object is destroyed, which is what the test checks after the
    // pop.
    QPointer<RequestsScreenState> state = pushRequests();
    state->setSeries(true);
    state->setSearchText("Cidade Sombria");
    runTask(state->_search());
    m_choice = [this](SeriesDialogState&) {
        m_navigator.pop(); // the viewer leaves while the dialog is open
        // Confirms after leaving, so the missing screen is the sole reason for nothing being sent.
        return std::optional<QVariant>(true);
    };
    auto task = state->_request(state->results().at(0));
    runTask(std::move(task));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(state.isNull());
    QCOMPARE(m_answers.asked(), QStringList{"series"});
    QCOMPARE(stored().size(), 0);
    QVERIFY(!m_messenger.isVisible());
}

// Covers the path from requests sent, through statuses set by the admin command, to the cards. The
// rows arrive newest first, so the cards run in the reverse order of sending.
void TestRequests::myRequestsStatuses() {
    backend::setShared(m_client.get());
    // Four requests, answered by the admin command with three statuses; one stays pending.
    auto* requests = pushRequests();
    // Leaves three film requests behind, two to add a film and one error report for "Matriz", and
    // the series search results ready for the request below.
    test::requestFilmsThenFindSeries(*requests, "Matriz", "Cidade Sombria");
    m_choice = [](SeriesDialogState&) { return std::optional<QVariant>(true); };
    runTask(requests->_request(requests->results().at(0)));

    QString out;
    QCOMPARE(m_server->admin({"requests", "list"}, &out), 0);
    const QString email = QString("telas%1@palomir.test").arg(m_accounts);
    QHash<QString, QString> ids; // title and action -> id
    for (const QString& line : out.split('\n')) {
        // The listing is tab-separated with 9 fields: 0 is the id, 2 the account, 5 the action, 6
        // the title. The account check is needed because the server still holds the requests of
        // earlier tests.
        const QStringList f = line.split('\t');
        if (f.size() == 9 && f.at(2) == email)
            ids.insert(f.at(6) + '/' + f.at(5), f.at(0));
    }
    // "Matriz" occurs with two actions, so the title alone would give 3 keys. Checking for 4 also
    // guards the commands below, as value() returns an empty id for a missing key.
    QCOMPARE(ids.size(), 4);
    QCOMPARE(m_server->admin(
                 {"requests", "set", "--id", ids.value("Matriz/adicionar"), "--status", "enviado"}),
             0);
    QCOMPARE(m_server->admin({"requests", "set", "--id", ids.value("Matriz Recarregada/adicionar"),
                              "--status", "duplicado"}),
             0);
    QCOMPARE(
        m_server->admin({"requests", "set", "--id", ids.value("Matriz/error"), "--status", "erro"}),
        0);

    auto owned = std::make_unique<MyRequestsScreenState>();
    auto* state = owned.get();
    m_navigator.push(ui::Route::MyRequests, std::move(owned));
    // Loading starts with the page; the test calls nothing for it.
    QVERIFY(state->loading());
    // While loading, the list has no rows yet, but the screen must not claim that there are no
    // requests.
    QVERIFY(!state->empty());
    QVERIFY(QTest::qWaitFor([state] { return !state->loading(); }, 10000));
    QCOMPARE(state->errorText(), QString());
    QVERIFY(!state->empty());
    // Newest first, each with its chip.
    const auto& cards = state->requests();
    QCOMPARE(cards.count(), 4);
    auto card = [&](int i, const char* key) { return cards.at(i).value(key); };
    QCOMPARE(card(0, "title").toString(), QString("Cidade Sombria"));
    QCOMPARE(card(0, "meta").toString(), QString("Série  •  2017"));
    QCOMPARE(card(0, "details").toString(), QString("Serie completa"));
    QCOMPARE(card(0, "statusLabel").toString(), QString("Pendente"));
    QCOMPARE(card(1, "title").toString(), QString("Matriz"));
    // An error report carries a third part in its line, which a request to add a title does not.
    QCOMPARE(card(1, "meta").toString(), QString("Filme  •  1999  •  Erro de reprodução"));
    QCOMPARE(card(1, "statusLabel").toString(), QString("Falhou"));
    QCOMPARE(card(1, "statusColor").value<QColor>(), QColor(0xFFF44336));
    // The stored "duplicado" is shown as "Em análise", not under its own name.
    QCOMPARE(card(2, "statusLabel").toString(), QString("Em análise"));
    QCOMPARE(card(2, "statusColor").value<QColor>(), QColor(0xFFFF9800));
    QCOMPARE(card(2, "details").toString(), QString(""));
    QCOMPARE(card(3, "statusLabel").toString(), QString("Enviado"));
    QCOMPARE(card(3, "statusColor").value<QColor>(), QColor(0xFF4CAF50));

    // A pull loads again and shows what changed since.
    QCOMPARE(m_server->admin({"requests", "set", "--id", ids.value("Cidade Sombria/adicionar"),
                              "--status", "enviado"}),
             0);
    state->refresh();
    QVERIFY(state->loading());
    QVERIFY(QTest::qWaitFor([state] { return !state->loading(); }, 10000));
    // Read through the reference taken before the refresh: the same list object is filled again,
    // not replaced.
    QCOMPARE(cards.at(0).value("statusLabel").toString(), QString("Enviado"));
}

// Keeps three situations apart that all have no rows: still loading, loaded with none, and failed.
// Only the second counts as empty.
void TestRequests::myRequestsEmptyAndFailure() {
    auto owned = std::make_unique<MyRequestsScreenState>();
    QPointer<MyRequestsScreenState> state = owned.get();
    m_navigator.push(ui::Route::MyRequests, std::move(owned));
    QVERIFY(QTest::qWaitFor([&] { return !state->loading(); }, 10000));
    QVERIFY(state->empty());
    QCOMPARE(state->errorText(), QString());

    useDeadBackend();
    state->refresh();
    QVERIFY(state->loading());
    QVERIFY(!state->empty());
    QVERIFY(QTest::qWaitFor([&] { return !state->loading(); }, 10000));
    QVERIFY2(state->errorText().startsWith("Erro: "), qPrintable(state->errorText()));
    // With an error the viewer must see the error and not be told there are no requests.
    QVERIFY(!state->empty());

    // Pulling again tries again; leaving while it loads is harmless.
    backend::setShared(m_client.get());
    state->refresh();
    m_navigator.pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(state.isNull());
    // Gives the abandoned request time to answer after its screen has gone; a late write into the
    // destroyed state would show here.
    QTest::qWait(200);
}

// Just three stored texts have a chip of their own. The match is exact, so "Enviado" with a
// capital falls back to the grey "Pendente", like an unknown or missing status.
void TestRequests::chips_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QColor>("color");
    QTest::newRow("enviado") << QVariant("enviado") << "Enviado" << QColor(0xFF4CAF50);
    QTest::newRow("duplicado") << QVariant("duplicado") << "Em análise" << QColor(0xFFFF9800);
    QTest::newRow("erro") << QVariant("erro") << "Falhou" << QColor(0xFFF44336);
    QTest::newRow("pendente") << QVariant("pendente") << "Pendente" << QColor(0xFF9E9E9E);
    QTest::newRow("another text") << QVariant("aprovado") << "Pendente" << QColor(0xFF9E9E9E);
    QTest::newRow("another case") << QVariant("Enviado") << "Pendente" << QColor(0xFF9E9E9E);
    QTest::newRow("missing") << QVariant() << "Pendente" << QColor(0xFF9E9E9E);
}

void TestRequests::chips() {
    QFETCH(QVariant, stored);
    QFETCH(QString, label);
    QFETCH(QColor, color);
    const auto status = MyRequestsScreenState::status(stored);
    QCOMPARE(status.label, label);
    // fromRgba keeps the alpha byte, so a colour stored without full opacity would differ from the
    // expected one.
    QCOMPARE(QColor::fromRgba(status.color), color);
}

// The moc include after it is needed because the Q_OBJECT class is declared in this source file
// and not in a header.
QTEST_MAIN(TestRequests)
#include "tst_requests.moc"
