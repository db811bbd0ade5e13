// The home screen in the real root view under a display, driven by keys only: from the profile
// choice through the "Canais" chip and a channel folder to a playing channel and back; the guide
// from the "Canais" chip to a recorded programme and back; the menu sheet and the update offer by
// keys.
#include "account_fixture.h"
#include "app/auth_gate.h"
#include "gui_helpers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "root_view.h"
#include "run_task.h"
#include "screens/common/pin_dialog.h"
#include "screens/guide/guide_screen.h"
#include "screens/home/home_screen.h"
#include "screens/player/player_screen.h"
#include "screens/routes.h"
#include "server_fixture.h"
#include "services/catalog_service.h"
#include "services/guide_service.h"
#include "services/pin.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "ui/navigator.h"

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
    void guideToARecordingAndBackByKeys();
    void titleFromARowAndBackByKeys();
    void focusedTileSurvivesAReload();
    void leavingASearchByKeys_data();
    void leavingASearchByKeys();
    void menuByKeys();
    void continueTileKeepsTheFocus();
    void pinConfirmedByEnter_data();
    void pinConfirmedByEnter();
    void mandatoryUpdateOffer();
    void focusAlwaysShown_data();
    void focusAlwaysShown();

private:
    QQuickItem* item(const char* name) const;
    QQuickItem* focused() const { return m_root.view()->activeFocusItem(); }
    void press(Qt::Key key, int times = 1);
    screens::HomeScreenState* home() const;
    bool focusInside(const char* name) const;
    // Why the focus is not on a visible item on screen; empty when it is.
    QString focusLost() const;

    std::unique_ptr<test::ProviderProcess> m_provider;
    std::unique_ptr<test::ServerProcess> m_server;
    test::RootView m_root;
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
    QString error;
    QVERIFY2(test::accountWithList(*m_server, m_email, &error), qPrintable(error));

    QVERIFY2(m_root.start(*m_server, &error), qPrintable(error));
    QVERIFY(m_root.show());
    test::runTask(
        backend::shared().signInWithPassword(QString::fromStdString(m_email), "segredo123"));
    QTRY_COMPARE(m_root.objects().gate->screen(), app::AuthGate::Screen::ProfileSelection);
    // Asking the session store on a machine without one can take the activation away under Xvfb.
    QVERIFY(m_root.activate());
}

void TestHomeGui::cleanupTestCase() {
    m_root.close();
    QCOMPARE(m_server->stop(), 0);
    m_provider->stop();
}

QQuickItem* TestHomeGui::item(const char* name) const {
    if (auto* found = m_root.view()->rootObject()->findChild<QQuickItem*>(name))
        return found;
    return test::findItem(m_root.view()->contentItem(), QString::fromUtf8(name));
}

void TestHomeGui::press(Qt::Key key, int times) {
    for (int i = 0; i < times; ++i) {
        QTest::keyClick(m_root.view(), key);
        QTest::qWait(60);
    }
}

screens::HomeScreenState* TestHomeGui::home() const {
    return qobject_cast<screens::HomeScreenState*>(
        m_root.objects().navigator->route(0).state.get());
}

bool TestHomeGui::focusInside(const char* name) const {
    for (auto* i = focused(); i; i = i->parentItem())
        if (i->objectName() == QLatin1String(name))
            return true;
    return false;
}

QString TestHomeGui::focusLost() const {
    QQuickItem* f = focused();
    if (!f || f == m_root.view()->contentItem())
        return QStringLiteral("nothing has the focus");
    const QString name = f->objectName().isEmpty() ? QString::fromUtf8(f->metaObject()->className())
                                                   : f->objectName();
    if (!f->isVisible())
        return name + QStringLiteral(" has the focus, hidden");
    qreal opacity = 1;
    for (QQuickItem* i = f; i; i = i->parentItem())
        opacity *= i->opacity();
    if (opacity < 0.5)
        return name + QStringLiteral(" has the focus, transparent");
    const QRectF onScreen = f->mapRectToScene(QRectF(0, 0, f->width(), f->height()));
    if (!onScreen.intersects(QRectF(0, 0, m_root.view()->width(), m_root.view()->height()))) {
        QStringList path;
        for (QQuickItem* i = f; i; i = i->parentItem())
            if (!i->objectName().isEmpty())
                path << i->objectName();
        return name + QStringLiteral(" has the focus, off screen, in ") + path.join('/');
    }
    return {};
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
    // The chip keeps the focus once its rows are in; Down to the guide's button, then the
    // folders: the second one opens.
    QTRY_VERIFY(item("folder0"));
    QTRY_VERIFY(focusInside("chip_canal"));
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("guideButton"));
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("folder0"));
    press(Qt::Key_Down);
    QVERIFY(focusInside("folder1"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QCOMPARE(m_root.objects().navigator->route(1).page, ui::Route::ChannelList);

    // The list's first channel plays.
    QTRY_VERIFY_WITH_TIMEOUT(focused() && focused() != m_root.view()->contentItem(), 10000);
    QTest::qWait(300);
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 3);
    auto* player = m_root.routeState<screens::PlayerScreenState>(2);
    QVERIFY(player);
    QVERIFY(player->input().url.contains("/live/demo/demo/"));
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() > 0 || player->playing(), 20000);

    // Back twice: the player, then the channel list; the focus is on the folder again.
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QTRY_VERIFY(focusInside("rows"));
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    QTRY_VERIFY(focusInside("folder1"));
}

void TestHomeGui::guideToARecordingAndBackByKeys() {
    // The list's guide is read a few seconds after its catalog.
    QTRY_VERIFY_WITH_TIMEOUT(test::runTask(GuideService::listState()).status == "pronto", 60000);
    QVERIFY(home());
    item("chip_canal")->forceActiveFocus();
    press(Qt::Key_Return);
    QTRY_VERIFY(!home()->loading() && home()->filter() == "canal");
    QTRY_VERIFY(item("folder0"));
    QTRY_VERIFY(focusInside("chip_canal"));
    // Down goes back to the folder focused last; Up from the first folder reaches the button.
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("homeRow0"));
    for (int i = 0; i < 5 && focusInside("folders"); ++i)
        press(Qt::Key_Up);
    QTRY_VERIFY(focusInside("guideButton"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QCOMPARE(m_root.objects().navigator->route(1).page, ui::Route::Guide);
    auto* guide = m_root.routeState<screens::GuideScreenState>(1);
    QVERIFY(guide);
    QTRY_VERIFY(focusInside("guideGrid"));
    QTRY_VERIFY_WITH_TIMEOUT(!guide->busy() && guide->focused(), 10000);

    // Up to the day chips ("Ontem" first: the list keeps an archive), two days ahead, back to
    // today, Down into the grid.
    press(Qt::Key_Up);
    QTRY_VERIFY(focusInside("day-1"));
    press(Qt::Key_Right, 3);
    QVERIFY(focusInside("day2"));
    press(Qt::Key_Return);
    QTRY_COMPARE(guide->dayOffset(), 2);
    QTRY_VERIFY(!guide->busy() && guide->focused());
    press(Qt::Key_Left, 2);
    QVERIFY(focusInside("day0"));
    press(Qt::Key_Return);
    QTRY_COMPARE(guide->dayOffset(), 0);
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("guideGrid"));
    QTRY_VERIFY(!guide->busy() && guide->focused());
    QVERIFY(guide->focused()->isOn(QDateTime::currentDateTimeUtc()));

    // The first channel keeps an archive: the programme before the one on now plays recorded.
    QVERIFY(guide->channels().first().tv_archive);
    press(Qt::Key_Left);
    const auto past = guide->focused();
    QVERIFY(past && past->archive);
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 3);
    auto* player = m_root.routeState<screens::PlayerScreenState>(2);
    QVERIFY(player);
    QVERIFY2(player->input().url.contains("/timeshift/"), qPrintable(player->input().url));
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() > 0 || player->playing(), 20000);

    // Back: the guide, the focus on that same cell.
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QTRY_VERIFY(focusInside("guideGrid"));
    QCOMPARE(guide->focusRow(), 0);
    QVERIFY(guide->focused());
    QCOMPARE(guide->focused()->start, past->start);
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    QTRY_VERIFY(focusInside("guideButton"));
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
    QPointer<QQuickItem> tile = focused();
    QVERIFY(tile);
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QCOMPARE(m_root.objects().navigator->route(1).page, ui::Route::Detail);
    // The first focus is on "Assistir": Enter plays, Back returns to it.
    QTRY_VERIFY(focusInside("watchButton"));
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 3);
    auto* player = m_root.routeState<screens::PlayerScreenState>(2);
    QVERIFY(player);
    QTRY_VERIFY_WITH_TIMEOUT(player->positionMs() > 0, 20000);
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    QTRY_VERIFY(focusInside("watchButton"));
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    // Back on the poster tile that opened the page.
    QTRY_VERIFY(tile && tile->hasActiveFocus());
}

void TestHomeGui::focusedTileSurvivesAReload() {
    // F5 on the third tile of the first row: the rows load again in place, the tile keeps the
    // focus.
    QVERIFY(home());
    home()->choose("");
    QTRY_VERIFY(!home()->loading());
    QTest::qWait(500); // the rows' first answers
    item("chip_all")->forceActiveFocus();
    press(Qt::Key_Down);
    QTRY_VERIFY(focusInside("homePage") && !focusInside("chips"));
    press(Qt::Key_Right, 2);
    QPointer<QQuickItem> tile = focused();
    QVERIFY(tile);
    QSignalSpy loading(home(), &screens::HomeScreenState::loadingChanged);
    press(Qt::Key_F5);
    QTRY_COMPARE(loading.count(), 2);
    QTest::qWait(300);
    QVERIFY(tile);
    QVERIFY(tile->hasActiveFocus());
}

void TestHomeGui::leavingASearchByKeys_data() {
    QTest::addColumn<bool>("fromResults");
    QTest::addColumn<int>("key");
    QTest::newRow("Escape in the field") << false << int(Qt::Key_Escape);
    QTest::newRow("Back in the results") << true << int(Qt::Key_Back);
}

void TestHomeGui::leavingASearchByKeys() {
    QFETCH(bool, fromResults);
    QFETCH(int, key);
    QVERIFY(home());
    home()->choose("");
    QTRY_VERIFY(!home()->loading());
    item("searchField")->forceActiveFocus();
    test::typeText(m_root.view(), "a");
    QTRY_VERIFY_WITH_TIMEOUT(home()->search().query() == "a" && !home()->search().searching() &&
                                 !home()->search().results().isEmpty(),
                             5000);
    if (fromResults) {
        press(Qt::Key_Down);
        QTRY_VERIFY(focusInside("searchResults"));
    } else {
        // The clear button is reached by Right at the end of the text.
        press(Qt::Key_Right);
        QVERIFY(focusInside("clearSearch"));
        press(Qt::Key_Left);
        QVERIFY(focusInside("searchField"));
    }
    press(Qt::Key(key));
    QCOMPARE(home()->search().query(), QString());
    QTRY_VERIFY(focusInside("chips"));
    QVERIFY(item("homePage")->isVisible());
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
    // The whole sheet is on screen, down to its last entry.
    press(Qt::Key_Down, 3);
    QVERIFY(focusInside("menu_logout"));
    const QRectF last =
        focused()->mapRectToScene(QRectF(0, 0, focused()->width(), focused()->height()));
    QVERIFY2(last.bottom() <= m_root.view()->height(),
             qPrintable(QStringLiteral("ends at %1").arg(last.bottom())));
    // Escape closes the sheet and the focus goes back to the avatar.
    press(Qt::Key_Escape);
    QTRY_VERIFY(focusInside("avatarButton"));
    QCOMPARE(m_root.objects().navigator->depth(), 1);
}

void TestHomeGui::continueTileKeepsTheFocus() {
    QVERIFY(home());
    const auto some = test::runTask(CatalogService::search(QStringLiteral("a")));
    QVERIFY(some.size() >= 3);
    for (int i = 0; i < 3; ++i)
        test::runTask(HistoryService::save(some.at(i).id, 600 + 300 * i, 5400));
    home()->reload();
    QTRY_VERIFY_WITH_TIMEOUT(item("continueTile1") && item("continueTile1")->isVisible(), 10000);
    // The second tile opens the player; Back at once (nothing saved, the row keeps its order).
    item("continueTile1")->forceActiveFocus();
    press(Qt::Key_Return);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 2);
    press(Qt::Key_Escape);
    QTRY_COMPARE(m_root.objects().navigator->depth(), 1);
    QTest::qWait(1000); // the row read again
    QTRY_VERIFY(focusInside("continueTile1"));
    test::runTask(HistoryService::clear());
}

namespace {
QCoro::Task<> askParents(std::optional<std::optional<bool>>* answer) {
    *answer = co_await screens::HomeScreenState::_askParentPin();
}
QCoro::Task<> askOwn(std::optional<std::optional<bool>>* answer) {
    Profile locked;
    locked.name = QStringLiteral("Trancado");
    locked.pin_hash = hashPin("1234");
    screens::PinDialogState state(locked);
    *answer = co_await screens::askPin(state);
}
} // namespace

void TestHomeGui::pinConfirmedByEnter_data() {
    QTest::addColumn<bool>("parents");
    QTest::newRow("the parents' PIN") << true;
    QTest::newRow("a profile's own PIN") << false;
}

void TestHomeGui::pinConfirmedByEnter() {
    QFETCH(bool, parents);
    ProfileStore::activeKids = true;
    ProfileStore::activePinHash = hashPin("1234");
    std::optional<std::optional<bool>> answer;
    auto task = parents ? askParents(&answer) : askOwn(&answer);
    QTRY_VERIFY(item("pinField") && item("pinField")->hasActiveFocus());
    test::typeText(m_root.view(), "1234");
    press(Qt::Key_Return);
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, std::optional<bool>(true));
    ProfileStore::activeKids = false;
    ProfileStore::activePinHash.reset();
}

void TestHomeGui::mandatoryUpdateOffer() {
    QCOMPARE(m_server->admin({"release", "set", "--platform", UpdateService::platform(), "--latest",
                              "2.0.0", "--min-version", "1.5.0", "--url",
                              "http://127.0.0.1:9/palomir-2.0.0", "--notes", ""}),
             0);
    UpdateService::resetCheckedForTests();
    home()->reload();
    QTRY_VERIFY_WITH_TIMEOUT(item("updateNow") && item("updateNow")->isVisible(), 10000);
    auto* dialog = m_root.view()->rootObject()->findChild<QObject*>("updateDialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->property("title").toString(), QString("Nova versão 2.0.0"));
    QCOMPARE(dialog->property("text").toString(), QString("Uma atualização está disponível."));
    QVERIFY(!item("updateLater")->isVisible());
    // Neither Escape nor a click outside puts a mandatory update off.
    press(Qt::Key_Escape);
    QTest::mouseClick(m_root.view(), Qt::LeftButton, {}, QPoint(10, 700));
    QTest::qWait(300);
    QVERIFY(dialog->property("visible").toBool());
    QMetaObject::invokeMethod(dialog, "close");
    QTRY_VERIFY(!dialog->property("visible").toBool());
}

enum class Walked {
    HomeAll,
    HomeFavoritesEmpty,
    Movie,
    Series,
    Category,
    Channels,
    Requests,
    MyRequests,
    Settings,
    Connect,
    Profiles,
    Player,
    Guide
};

void TestHomeGui::focusAlwaysShown_data() {
    QTest::addColumn<int>("screen");
    QTest::newRow("home") << int(Walked::HomeAll);
    QTest::newRow("empty favourites, chosen by Enter") << int(Walked::HomeFavoritesEmpty);
    QTest::newRow("a movie's page") << int(Walked::Movie);
    QTest::newRow("a series' page") << int(Walked::Series);
    QTest::newRow("a category") << int(Walked::Category);
    QTest::newRow("a channel list") << int(Walked::Channels);
    QTest::newRow("requests") << int(Walked::Requests);
    QTest::newRow("my requests") << int(Walked::MyRequests);
    QTest::newRow("settings") << int(Walked::Settings);
    QTest::newRow("link a list") << int(Walked::Connect);
    QTest::newRow("switch profiles") << int(Walked::Profiles);
    QTest::newRow("a movie playing") << int(Walked::Player);
    QTest::newRow("the guide") << int(Walked::Guide);
}

void TestHomeGui::focusAlwaysShown() {
    QFETCH(int, screen);
    auto& navigator = m_root.objects().navigator;
    while (navigator->depth() > 1)
        navigator->pop();
    if (!home()) {
        QTRY_VERIFY(focusInside("profileTile0"));
        press(Qt::Key_Return);
        QTRY_VERIFY(home());
    }
    home()->choose("");
    QTRY_VERIFY_WITH_TIMEOUT(!home()->loading(), 10000);
    const QString pl = home()->playlistId().value_or(QString());
    const QList<CatalogItem> titles = test::runTask(CatalogService::search("a"));
    auto first = [&](const char* type) {
        for (const auto& t : titles)
            if (t.content_type == QLatin1String(type))
                return t;
        return CatalogItem();
    };
    switch (Walked(screen)) {
    case Walked::HomeAll:
        break;
    case Walked::HomeFavoritesEmpty:
        QTRY_VERIFY(item("chip_fav"));
        item("chip_fav")->forceActiveFocus();
        press(Qt::Key_Return);
        QTRY_VERIFY(!home()->loading() && home()->filter() == "fav");
        break;
    case Walked::Movie:
        screens::openDetail(pl, first("filme"));
        break;
    case Walked::Series:
        screens::openDetail(pl, first("serie"));
        break;
    case Walked::Category:
        screens::openCategory(pl, first("filme").category.value_or("Outros"), "filme");
        break;
    case Walked::Channels:
        screens::openChannelList(pl, first("canal").category.value_or("Outros"));
        break;
    case Walked::Requests:
        screens::openRequests();
        break;
    case Walked::MyRequests:
        screens::openMyRequests();
        break;
    case Walked::Settings:
        screens::openSettings();
        break;
    case Walked::Connect:
        screens::openConnect(backend::shared());
        break;
    case Walked::Profiles:
        screens::openProfileSwitch(backend::shared());
        break;
    case Walked::Player: {
        const CatalogItem movie = first("filme");
        screens::pushPlayer(
            {movie.streamUrl().value_or(QString()), movie.title, movie.id, std::nullopt, 0});
        break;
    }
    case Walked::Guide:
        screens::openListGuide();
        break;
    }
    // The page settles (its first focus, its rows), then every key leaves the focus on a visible
    // item: Tab round the page, and the arrows to every side.
    QTest::qWait(800);
    QTRY_VERIFY2(focusLost().isEmpty(), qPrintable(focusLost()));
    const QList<Qt::Key> walk{
        Qt::Key_Tab,   Qt::Key_Tab,  Qt::Key_Tab,  Qt::Key_Tab,     Qt::Key_Tab,    Qt::Key_Tab,
        Qt::Key_Down,  Qt::Key_Down, Qt::Key_Down, Qt::Key_Down,    Qt::Key_Right,  Qt::Key_Right,
        Qt::Key_Right, Qt::Key_Up,   Qt::Key_Up,   Qt::Key_Up,      Qt::Key_Up,     Qt::Key_Up,
        Qt::Key_Left,  Qt::Key_Left, Qt::Key_Left, Qt::Key_Backtab, Qt::Key_Backtab};
    for (int i = 0; i < walk.size(); ++i) {
        press(walk[i]);
        const QString lost = focusLost();
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("key %1: %2").arg(i).arg(lost)));
    }
    while (navigator->depth() > 1)
        navigator->pop();
}

QTEST_MAIN(TestHomeGui)
#include "tst_home_gui.moc"
