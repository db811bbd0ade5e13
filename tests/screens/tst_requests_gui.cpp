// "Pedidos", the series dialog, "Meus pedidos" and the settings screen in the real root view,
// driven by arrows and Enter only, against palomir-server with a title file and a real
// palomir-provider. Each state it reaches is grabbed as a PNG (PALOMIR_KEEP_SHOTS=1 keeps them).
#include "account_fixture.h"
#include "gui_helpers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "request_steps.h"
#include "root_view.h"
#include "run_task.h"
#include "screens/requests/my_requests_screen.h"
#include "screens/requests/requests_screen.h"
#include "screens/settings/settings_screen.h"
#include "server_fixture.h"
#include "services/catalog_service.h"
#include "services/playlist_service.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"

#include <QJsonArray>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;
using palomir::test::runTask;

// Presses keys in the real window and checks where the focus lands, what the controls show and
// what the server stored. signIn() makes an account and a profile and waits for the home screen as
// the sole page; a test then pushes its page, waits for a known control, and works through key()
// and typeInto(), ending with Escape back to depth 1. Controls are looked up by object name in the
// live tree, so init() must first clear away the pages of the test before. The server, the
// provider and the window are shared by all the tests.
class TestRequestsGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void searchAndRequestByKeys();
    void seriesDialogByKeys();
    void myRequestsPictures();
    void settingsByKeys();
    void listHeadersByKeys();

private:
    // Expects the home screen to become the sole page, the depth of 1 that the tests return to
    // with Escape.
    void signIn();
    void grab(const QString& name);
    void key(Qt::Key k, int times = 1);
    QQuickItem* find(const char* name) const;
    QObject* popup(const char* name) const;
    // Returns false when the focus was not on the field or did not come back to it, so callers
    // wrap it in QVERIFY.
    bool typeInto(QQuickItem* field, const char* text);
    QJsonArray stored();

    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    test::RootView m_root;
    QTemporaryDir m_dir;
    test::Screenshots m_shots;
    // Gives each account of the run its own address; tests rebuild the current one from it.
    int m_accounts = 0;
};

// The provider starts first because its base URL goes into the cover links, then the server gets
// the title file, then the window gets the server. The window is shown last, once the update
// preferences point to the temporary folder.
void TestRequestsGui::initTestCase() {
    m_provider = std::make_unique<test::ProviderProcess>();
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    // Covers served by the provider, as in the demo.
    const QString images = QString::fromStdString(m_provider->baseUrl()) + "/images/poster/";
    QJsonArray titles;
    titles.append(QJsonObject{{"id", 603},
                              {"tipo", "filme"},
                              {"titulo", "Matriz"},
                              {"ano", "1999"},
                              {"rating", 8.7},
                              {"capa", images + "1.jpg"},
                              {"descricao", "Um programador descobre que o mundo em que vive é "
                                            "uma simulação e se junta à resistência."}});
    titles.append(QJsonObject{{"id", 604},
                              {"tipo", "filme"},
                              {"titulo", "Matriz Recarregada"},
                              {"ano", "2003"},
                              {"capa", images + "2.jpg"}});
    // Three seasons, so the dialog has a real list to open; its summary adds up 10 + 8 + 6 = 24
    // episodes.
    titles.append(QJsonObject{
        {"id", 77},
        {"tipo", "serie"},
        {"titulo", "Cidade Sombria"},
        {"ano", "2017"},
        {"rating", 8},
        {"capa", images + "3.jpg"},
        {"descricao", "Crianças desaparecem numa pequena cidade."},
        {"seasons", QJsonArray{QJsonObject{{"season_number", 1}, {"episode_count", 10}},
                               QJsonObject{{"season_number", 2}, {"episode_count", 8}},
                               QJsonObject{{"season_number", 3}, {"episode_count", 6}}}}});
    m_server = test::serverWithTitles(m_dir, QJsonDocument(titles).toJson());
    QVERIFY(m_server);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    QString error;
    QVERIFY2(m_root.start(*m_server, &error), qPrintable(error));
    UpdateService::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("update.ini"), QSettings::IniFormat));
    QVERIFY(m_root.show());
}

void TestRequestsGui::cleanup() {
    // Every dialog a test opened has closed and answered.
    QTRY_COMPARE(m_root.objects().dialogs->openCount(), 0);
}

// find() returns the first object with a given name, so a page still waiting for deletion could be
// found in place of the new one. The wait and the forced deletions rule that out. The account data
// is static and has to be cleared by hand.
void TestRequestsGui::init() {
    // The pages of the test before are gone before this one looks for its controls.
    m_root.objects().navigator->popToFirst();
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AccountInfo::clear();
    m_root.objects().messenger->hide();
}

// The window closes before the server and the provider it talks to are stopped.
void TestRequestsGui::cleanupTestCase() {
    AccountInfo::clear();
    m_root.close();
    QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

// A fresh account with an active profile; the gate then shows the home screen below our pages.
void TestRequestsGui::signIn() {
    auto& client = backend::shared();
    const QString email = QString("tela%1@palomir.test").arg(++m_accounts);
    runTask(client.signUp(email, "segredo123"));
    runTask(client.signInWithPassword(email, "segredo123"));
    // The profile is created on the server first, and the stored result becomes the active one;
    // without it the gate would not reach the home screen.
    ProfileStore::set(runTask(ProfilesService::create("Bia", "#E50914", false, {}, {})));
    QVERIFY(QTest::qWaitFor([this] { return m_root.objects().navigator->depth() == 1; }, 5000));
}

// Fails the calling test's picture step if the file cannot be saved, but QVERIFY here leaves just
// this function, so the caller carries on.
void TestRequestsGui::grab(const QString& name) {
    QTest::qWait(400); // the page's transition and the covers
    QVERIFY(m_shots.save(m_root.view(), name));
}

// Each press is delivered to the window and goes to whatever item has the focus at that moment, so
// callers check the focus before relying on it.
void TestRequestsGui::key(Qt::Key k, int times) {
    for (int i = 0; i < times; ++i)
        QTest::keyClick(m_root.view(), k);
}

// Returns null while a page is not built yet, which is why the first wait on a new page tests the
// pointer before using it.
QQuickItem* TestRequestsGui::find(const char* name) const {
    return m_root.view()->rootObject()->findChild<QQuickItem*>(name);
}

// A Qt Quick Controls popup is a QObject but not a QQuickItem, so find() would never match it.
QObject* TestRequestsGui::popup(const char* name) const {
    return m_root.view()->rootObject()->findChild<QObject*>(name);
}

// Enter opens the field, the text is typed, Enter closes it.
bool TestRequestsGui::typeInto(QQuickItem* field, const char* text) {
    if (!field->hasActiveFocus())
        return false;
    key(Qt::Key_Return);
    auto* input = field->findChild<QQuickItem*>("input");
    // The inner input takes the focus a little after Enter; characters typed earlier would go to
    // the outer field and be lost.
    if (!QTest::qWaitFor([input] { return input->hasActiveFocus(); }, 2000))
        return false;
    test::typeText(m_root.view(), text);
    key(Qt::Key_Return);
    // The second Enter must hand the focus back to the field, because the arrow keys that follow
    // start from there.
    return field->hasActiveFocus();
}

QJsonArray TestRequestsGui::stored() {
    return runTask(backend::shared().select(backend::Query("content_requests")
                                                .select("titulo, acao, detalhes_serie")
                                                .order("created_at")));
}

// Sends a film request and then an error report for the same title, moving between the selectors,
// the field and the list by arrows.
void TestRequestsGui::searchAndRequestByKeys() {
    signIn();
    m_root.objects().navigator->push(ui::Route::Requests,
                                     std::make_unique<screens::RequestsScreenState>());
    QTRY_VERIFY(find("movieSegment") && find("movieSegment")->hasActiveFocus());
    grab("requests-empty");

    // From the kind selector, one step to the action selector and one to the search field.
    key(Qt::Key_Down, 2);
    auto* field = find("searchField");
    QVERIFY(typeInto(field, "matriz"));
    // Enter in the open field was the search key.
    QTRY_COMPARE(find("results")->property("count").toInt(), 2);
    // The count can be right before the progress bar has gone, so the picture waits for both.
    QTRY_VERIFY(!find("searchProgress")->isVisible());
    grab("requests-results");

    key(Qt::Key_Down);
    auto* list = find("results");
    QVERIFY(list->hasActiveFocus());
    key(Qt::Key_Down);
    QCOMPARE(list->property("currentIndex").toInt(), 1);
    // Back to index 0, so Enter sends "Matriz" and not the second film.
    key(Qt::Key_Up);
    key(Qt::Key_Return);
    QTRY_VERIFY(m_root.objects().messenger->isVisible());
    QCOMPARE(m_root.objects().messenger->text(),
             QString("Pedido enviado! Avisaremos quando o título chegar."));
    // The spinner is a dialog and holds the keys while it is open; the next arrow must not be
    // pressed before it has closed.
    QTRY_VERIFY(!popup("busyDialog")->property("visible").toBool());
    grab("request-sent");

    // Up to the action selector, "Erro de reprodução", and back down to the same card.
    key(Qt::Key_Up);
    QVERIFY(field->hasActiveFocus());
    key(Qt::Key_Up);
    key(Qt::Key_Right);
    QVERIFY(find("reportSegment")->hasActiveFocus());
    // Moving the focus to a segment does not choose it; Enter does.
    key(Qt::Key_Return);
    key(Qt::Key_Down, 2);
    QVERIFY(list->hasActiveFocus());
    // The results survive the change of action, so no second search is needed.
    QCOMPARE(list->property("count").toInt(), 2);
    key(Qt::Key_Return);
    // Waits for the new text, since the first message may still be on the screen.
    QTRY_COMPARE(m_root.objects().messenger->text(),
                 QString("Problema relatado. Obrigado por avisar!"));
    grab("error-report-sent");
    const QJsonArray rows = stored();
    QCOMPARE(rows.size(), 2);
    // Rows come oldest first, so index 1 is the report sent second.
    QCOMPARE(rows.at(1).toObject().value("acao").toString(), QString("error"));

    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
}

// Goes through the series dialog to a request for two episodes of the second season, checking that
// each choice reveals the right controls and that the focus survives the nested season list.
void TestRequestsGui::seriesDialogByKeys() {
    signIn();
    m_root.objects().navigator->push(ui::Route::Requests,
                                     std::make_unique<screens::RequestsScreenState>());
    QTRY_VERIFY(find("movieSegment") && find("movieSegment")->hasActiveFocus());
    // Right moves to the series segment and Enter selects it, which has to happen before the
    // search.
    key(Qt::Key_Right);
    key(Qt::Key_Return);
    key(Qt::Key_Down, 2);
    // A word from the middle of the title is enough to find it.
    QVERIFY(typeInto(find("searchField"), "sombria"));
    QTRY_COMPARE(find("results")->property("count").toInt(), 1);
    key(Qt::Key_Down);
    key(Qt::Key_Return);

    auto* dialog = popup("seriesDialog");
    QTRY_VERIFY(dialog->property("opened").toBool());
    // Looks inside the dialog's content item, since the content of a popup is not a visual child
    // of the page. It searches afresh on each call.
    auto part = [dialog](const char* name) {
        return dialog->property("contentItem").value<QQuickItem*>()->findChild<QQuickItem*>(name);
    };
    QTRY_VERIFY(part("wholeChoice")->hasActiveFocus());
    QCOMPARE(part("seriesSummary")->property("text").toString(),
             QString("3 temporada(s) • 24 episódio(s)"));
    grab("series-dialog-whole");

    // Down reaches the choice of a single season and Enter selects it, which brings up the season
    // controls.
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    // The seasons are known here, so the list is shown and the field for typing a number stays
    // hidden.
    QVERIFY(part("seasonList")->isVisible());
    QVERIFY(!part("seasonField")->isVisible());
    grab("series-dialog-season");

    // Enter opens the season list; Down and Enter choose the second season.
    key(Qt::Key_Down);
    QVERIFY(part("seasonList")->hasActiveFocus());
    key(Qt::Key_Return);
    // The drop-down opens with some delay; a Down pressed too early would move the focus in the
    // dialog instead.
    QTRY_VERIFY(
        part("seasonList")->property("popup").value<QObject*>()->property("opened").toBool());
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    QTRY_COMPARE(part("seasonList")->property("currentIndex").toInt(), 1);
    // Closing the drop-down has to return the focus to its own control, or the next Down would
    // start from somewhere else.
    QTRY_VERIFY(part("seasonList")->hasActiveFocus());
    key(Qt::Key_Down);
    QVERIFY(part("allEpisodes")->hasActiveFocus());
    // Enter switches "all episodes" off, and the episodes field appears below it.
    key(Qt::Key_Return);
    QVERIFY(part("episodesField")->isVisible());
    key(Qt::Key_Down);
    QVERIFY(typeInto(part("episodesField"), "1,2"));
    grab("series-dialog-episodes");
    // One step down to the confirming button, then Enter to send.
    key(Qt::Key_Down);
    key(Qt::Key_Return);

    QTRY_COMPARE(m_root.objects().messenger->text(),
                 QString("Pedido enviado! Avisaremos quando o título chegar."));
    // The index chosen was 1, so the text names season 2, followed by the episodes as typed.
    QCOMPARE(stored().at(0).toObject().value("detalhes_serie").toString(),
             QString("Temporada 2 - Episodios: 1,2"));
    // The focus is back on the card once the spinner has gone.
    QTRY_COMPARE(m_root.view()->activeFocusItem()->objectName(), QString("requestButton"));
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
}

// Shows the page first with no requests and then with four, and walks through the cards to the
// last and back to the bar.
void TestRequestsGui::myRequestsPictures() {
    signIn();
    m_root.objects().navigator->push(ui::Route::MyRequests,
                                     std::make_unique<screens::MyRequestsScreenState>());
    QTRY_VERIFY(find("emptyText") && find("emptyText")->isVisible());
    grab("my-requests-empty");
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);

    // Four requests, three of them answered by the admin command.
    auto requests = std::make_unique<screens::RequestsScreenState>();
    // This state is never pushed as a page; it serves to send the film requests and to find the
    // series.
    test::requestFilmsThenFindSeries(*requests, "matriz", "cidade");
    m_root.objects().messenger->hide();
    const QString email = QString("tela%1@palomir.test").arg(m_accounts);
    QVERIFY(test::answerRequests(*m_server, email, {"erro", "duplicado", "enviado"}));
    // Calls the service directly with the finished text, so no series dialog has to be answered.
    // It is sent after the admin's answers and therefore stays pending.
    runTask(
        RequestsService::send("adicionar", QString("Serie completa"), requests->results().at(0)));

    m_root.objects().navigator->push(ui::Route::MyRequests,
                                     std::make_unique<screens::MyRequestsScreenState>());
    // The list fills before the spinner is hidden, so both are awaited before the picture.
    QTRY_COMPARE(find("requestList")->property("count").toInt(), 4);
    QTRY_VERIFY(!find("spinner")->isVisible());
    grab("my-requests-statuses");
    // Keys move through the cards and back up to the bar.
    key(Qt::Key_Down);
    QVERIFY(find("requestList")->hasActiveFocus());
    key(Qt::Key_Down, 3);
    QCOMPARE(find("requestList")->property("currentIndex").toInt(), 3);
    // Three steps up return to the first card, and the fourth leaves the list for the back button.
    key(Qt::Key_Up, 4);
    QVERIFY(find("backButton")->hasActiveFocus());
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
}

// Visits the settings page three times with different account data: a provider that answers, one
// that stays silent, and none. The data must be set before each push, because the page asks for
// its count as it opens.
void TestRequestsGui::settingsByKeys() {
    signIn();
    runTask(HistoryService::clear());
    // Fills the account data directly without giving the server a list; the guide correction
    // further down is refused for just that reason.
    AccountInfo::host = QString::fromStdString(m_provider->baseUrl());
    AccountInfo::username = "demo";
    AccountInfo::password = "demo";
    AccountInfo::expDate = "2027-06-30T00:00:00+00:00";
    AccountInfo::hasAdultValue = true;
    m_root.objects().navigator->push(ui::Route::Settings,
                                     std::make_unique<screens::SettingsScreenState>());
    QTRY_VERIFY(find("liveBadge") && find("liveBadge")->isVisible());
    // The provider reports no active connection out of two allowed for this account.
    QCOMPARE(find("liveBadge")->findChild<QQuickItem*>()->property("text").toString(),
             QString("0/2 ao vivo"));
    QVERIFY(find("liveEntry")->hasActiveFocus());
    grab("settings-live");

    // Down past the guide's state to its correction. Right steps it by half an hour; this
    // account has no list to correct, so the server's refusal shows and the step is undone.
    key(Qt::Key_Down);
    QVERIFY(find("guideEntry")->hasActiveFocus());
    key(Qt::Key_Down);
    QVERIFY(find("correctionEntry")->hasActiveFocus());
    key(Qt::Key_Right);
    QTRY_VERIFY(
        m_root.objects().messenger->text().contains("Ligue uma lista antes de corrigir o guia."));
    // The half-hour step shows at first and is taken back after the refusal, hence the wait for "0
    // h".
    QTRY_COMPARE(find("correctionText")->property("text").toString(), QString("0 h"));

    // Down to "Apagar histórico"; Enter asks with the focus on "Cancelar"; Right, Enter on
    // "Apagar" clears.
    key(Qt::Key_Down);
    QVERIFY(find("clearEntry")->hasActiveFocus());
    key(Qt::Key_Return);

    QTRY_VERIFY(m_root.objects().dialogs->openCount() == 1);
    grab("settings-clear-confirm");
    // The focus starts on "Cancelar", so a careless second Enter would change nothing; Right is
    // needed to reach "Apagar".
    key(Qt::Key_Right);
    key(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().messenger->text(), QString("Histórico apagado."));
    // The focus has to return to the entry that opened the dialog, since the next Down counts from
    // it.
    QTRY_VERIFY(find("clearEntry")->hasActiveFocus());

    // Down to the update switch; Enter flips it.
    key(Qt::Key_Down);
    QVERIFY(find("autoUpdateEntry")->hasActiveFocus());
    // Read first and compared with its opposite, so the test does not depend on the default
    // setting.
    const bool before = find("autoUpdateSwitch")->property("checked").toBool();
    key(Qt::Key_Return);
    QTRY_COMPARE(find("autoUpdateSwitch")->property("checked").toBool(), !before);
    // Asks the service too, which shows that the new value was stored and not just drawn.
    QCOMPARE(runTask(UpdateService::autoUpdateEnabled()), !before);
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);

    // Busy: a provider that accepts and never answers.
    test::SilentProvider silent;
    QVERIFY(silent.listening());
    // Replaced before the push, so the new page's request goes to the silent provider and stays
    // unanswered.
    AccountInfo::host = silent.address();
    m_root.objects().navigator->push(ui::Route::Settings,
                                     std::make_unique<screens::SettingsScreenState>());
    QTRY_VERIFY(find("liveSpinner") && find("liveSpinner")->isVisible());
    // Refreshing is blocked while a count is pending, and the badge stays hidden because there is
    // no number to show.
    QVERIFY(!find("liveRefresh")->isEnabled());
    QVERIFY(!find("liveBadge")->isVisible());
    grab("settings-busy");
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);

    // Without a list: no count, "Conta ligada".
    AccountInfo::clear();
    m_root.objects().navigator->push(ui::Route::Settings,
                                     std::make_unique<screens::SettingsScreenState>());
    // The refresh button becoming enabled is the sign that the page has finished asking.
    QTRY_VERIFY(find("liveRefresh") && find("liveRefresh")->isEnabled());
    QVERIFY(!find("liveBadge")->isVisible());
    grab("settings-no-list");
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
}

// Edits the two headers kept with a list and saves them in two ways: with Enter in the field, and
// with the "Salvar" button.
void TestRequestsGui::listHeadersByKeys() {
    signIn();
    const auto email = QString("tela%1@palomir.test").arg(m_accounts).toStdString();
    // The header fields need a list to belong to, so the account gets a catalogue with a single
    // channel.
    QVERIFY(test::loadCatalog(
        *m_server, email,
        test::json::array({{{"title", "Um"}, {"content_type", "canal"}, {"external_id", "u"}}})));
    m_root.objects().navigator->push(ui::Route::Settings,
                                     std::make_unique<screens::SettingsScreenState>());
    QTRY_VERIFY(find("userAgentField") && find("userAgentField")->isEnabled());
    QVERIFY(find("liveEntry")->hasActiveFocus());
    grab("settings-list-headers");

    // Down to the User-Agent; Enter edits it, Enter again saves.
    key(Qt::Key_Down);
    QVERIFY(find("userAgentField")->hasActiveFocus());
    QVERIFY(typeInto(find("userAgentField"), "Caixa/1"));
    // QTRY_COMPARE evaluates its expression again on each try, so the headers are fetched from the
    // server until the saved value appears.
    QTRY_COMPARE(runTask(PlaylistService::headers())->userAgent, std::optional<QString>("Caixa/1"));
    QTRY_COMPARE(m_root.objects().messenger->text(), QString("Cabeçalhos da lista salvos."));

    // Down to the Referer, typed and left with Down for "Salvar", which saves it.
    m_root.objects().messenger->hide();
    key(Qt::Key_Down);
    QVERIFY(find("refererField")->hasActiveFocus());
    key(Qt::Key_Return);
    auto* input = find("refererField")->findChild<QQuickItem*>("input");
    // Typing has to wait until the inner input has the focus, as in typeInto(), which is not used
    // here because its closing Enter would save at once.
    QTRY_VERIFY(input->hasActiveFocus());
    test::typeText(m_root.view(), "http://painel.example/");
    // Leaving the open field with Down keeps the typed text and moves on to the button without
    // saving.
    key(Qt::Key_Down);
    QVERIFY(find("headersSave")->hasActiveFocus());
    grab("settings-list-headers-typed");
    key(Qt::Key_Return);
    QTRY_COMPARE(runTask(PlaylistService::headers())->referer,
                 std::optional<QString>("http://painel.example/"));
    // The earlier message had the same words and was hidden before this step, so being visible
    // again proves that this save was reported too.
    QTRY_VERIFY(m_root.objects().messenger->isVisible());
    QCOMPARE(m_root.objects().messenger->text(), QString("Cabeçalhos da lista salvos."));
    // The focus comes back to the button once saved, and goes on to the guide.
    QTRY_VERIFY(find("headersSave")->hasActiveFocus());
    key(Qt::Key_Down);
    QVERIFY(find("guideEntry")->hasActiveFocus());
    // From the guide up past "Salvar" and the Referer to the User-Agent, the same stops as on the
    // way down.
    key(Qt::Key_Up, 3);
    QVERIFY(find("userAgentField")->hasActiveFocus());
    key(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
}

QTEST_MAIN(TestRequestsGui)
#include "tst_requests_gui.moc"
