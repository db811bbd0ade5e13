// The shared controls: their pure rules, the waves' drawing, and the QML controls driven by
// keys and the mouse in a real window.
#include "client_fixture.h"
#include "gui_helpers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "services/user_service.h"
#include "ui/messenger.h"
#include "ui/ui_context.h"
#include "widgets/activate_keys.h"
#include "widgets/heart_state.h"
#include "widgets/helpers.h"
#include "widgets/image_cache.h"
#include "widgets/waves.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

#include <cmath>
#include <thread>

using namespace palomir;
using namespace palomir::widgets;
using palomir::test::runTask;
using palomir::test::typeText;

// Runs Qt Test checks on the shared controls: table-driven calls to plain functions (masked text,
// avatar keys, colours, carousel offsets, wave geometry), then QML snippets operated with
// synthesized keys and mouse events. One window and one QML engine, set up in initTestCase, serve
// the whole run. A QML test passes its snippet to create(), which leaves the item in m_root;
// child() finds named parts below it, and cleanup() deletes it before the next test or data row.
// Slots run in declaration order, and heartFailure relies on this, because the client it needs is
// made by heartIgnoresSecondPress.
class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    // Qt Test recognises these three by name: initTestCase runs once before the tests, cleanup
    // after each test function and data row, and cleanupTestCase once at the end.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    // A slot ending in _data is not a test itself. It fills the table for the slot of the same
    // name, which then runs once per row.
    void displayText_data();
    void displayText();
    void avatars_data();
    void avatars();
    void colours_data();
    void colours();
    void everyIconNameHasAGlyph();
    void carouselTargets_data();
    void carouselTargets();

    void waveEndsAtTheCorner_data();
    void waveEndsAtTheCorner();
    void waveLayerAlphas();
    void glowRestartsWithoutAJump();
    void wavesRepaintOnlyWhenTChanges();

    void focusScaleHighlight();
    void focusScaleActivates();
    void enterActivatesButtons_data();
    void enterActivatesButtons();
    void interactiveButtonWithoutAction();
    void interactiveButtonLoading();
    void tvFieldBullets_data();
    void tvFieldBullets();
    void tvFieldEditing();
    void typingOnAFieldStartsEditing();
    void tvFieldLetsArrowsPass();
    void carouselArrows();
    void carouselWithNothingToScroll();
    void posterPlaceholder_data();
    void posterPlaceholder();
    void posterFromDiskCache();
    void heartIgnoresSecondPress();
    void heartFailure();
    void posterTooltipWhileHovered();
    void posterSubtitleLine_data();
    void posterSubtitleLine();

private:
    QQuickItem* create(const QByteArray& qml);
    // Searches recursively below m_root by objectName, so the root itself is not found. The answer
    // is null when no descendant of type T has that name.
    template <typename T = QQuickItem> T* child(const char* name) {
        return m_root->findChild<T*>(name);
    }

    std::unique_ptr<QQuickView> m_view;
    // Owned by the test and deleted in cleanup(); null between tests and in tests that load no
    // QML.
    QQuickItem* m_root = nullptr;
    // Holds the run's preferences and picture cache, so both start empty and disappear with the
    // test object.
    QTemporaryDir m_dir;
    // Stays null until heartIgnoresSecondPress starts it, so a run limited to other tests starts
    // no server.
    std::unique_ptr<test::ServerProcess> m_server;
    // The backend keeps a plain pointer to this client through setShared, so that pointer has to
    // be withdrawn before the client is destroyed.
    std::unique_ptr<backend::BackendClient> m_client;
    ui::Messenger m_messenger;
};

// The preferences, messenger, import path, theme and image cache are all in place before the first
// snippet is loaded into the engine.
void TestWidgets::initTestCase() {
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    ui::context().messenger = &m_messenger;
    m_view = std::make_unique<QQuickView>();
    // Lets the snippets' "import Palomir.Widgets" resolve to a module inside the program's
    // resources.
    m_view->engine()->addImportPath("qrc:/");
    test::exposeTheme(*m_view->engine());
    // The cache folder is new for each run, which posterFromDiskCache needs in order to count its
    // requests from nothing.
    installImageCache(*m_view->engine(), m_dir.filePath("images"));
    widgets::installActivateKeys(*m_view);
    // Tests aim the mouse at fixed points in this 800 by 600 window. A root placed at 0,0 makes a
    // snippet's own coordinates equal window coordinates.
    m_view->resize(800, 600);
    m_view->show();
    m_view->requestActivate();
    // Items get active focus only while their window is active, so the key and focus tests would
    // fail if they started earlier.
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
}

// Takes things down in reverse order of dependence: the window and its QML first, then the context
// that points at m_messenger, then the shared pointer, the client and finally the server.
void TestWidgets::cleanupTestCase() {
    m_view.reset();
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    // The server is there only if a heart test ran. Its exit code is compared too, so a crash or
    // an error reported at exit fails the run.
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
}

// Deleting null does nothing, so this also suits tests without QML, and posterFromDiskCache can
// call it by hand midway.
void TestWidgets::cleanup() {
    delete m_root;
    m_root = nullptr;
}

// Builds the item synchronously and answers null, after printing the QML errors, when the snippet
// does not load. It overwrites m_root without deleting the old item, so a second call in one test
// needs cleanup() in between.
QQuickItem* TestWidgets::create(const QByteArray& qml) {
    QQmlComponent component(m_view->engine());
    // The imports go in front of the snippet, so a snippet may open with further imports of its
    // own. The address serves as the base for relative names and as the file name in error
    // messages.
    component.setData("import QtQuick\nimport Palomir.Widgets\n" + qml, QUrl("qrc:/harness.qml"));
    auto* object = component.create();
    if (!object)
        qWarning() << component.errors();
    m_root = qobject_cast<QQuickItem*>(object);
    if (m_root) {
        // create() gives the item no visual parent. Without this it would be neither drawn nor
        // reached by the mouse.
        m_root->setParentItem(m_view->contentItem());
        m_root->forceActiveFocus();
    }
    return m_root;
}

// ---- pure rules ----

void TestWidgets::displayText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("obscure");
    QTest::addColumn<QString>("shown");
    const QString bullet(QChar(0x2022));
    // Masked text stops at 12 bullets, so 20 characters look the same as 12 and the display does
    // not give away a longer length. Shorter text shows one bullet per character.
    QTest::newRow("password of 20") << QString(20, 'x') << true << bullet.repeated(12);
    QTest::newRow("password of 12") << QString(12, 'x') << true << bullet.repeated(12);
    QTest::newRow("password of 3") << "abc" << true << bullet.repeated(3);
    QTest::newRow("plain text") << "ana@palomir.test" << false << "ana@palomir.test";
    QTest::newRow("long plain text") << QString(30, 'y') << false << QString(30, 'y');
}

void TestWidgets::displayText() {
    QFETCH(QString, text);
    QFETCH(bool, obscure);
    QFETCH(QString, shown);
    QCOMPARE(widgets::displayText(text, obscure), shown);
}

void TestWidgets::avatars_data() {
    QTest::addColumn<QVariant>("stored");
    // QVariant columns let a row say "no value": an invalid stored value means no address, and an
    // invalid key means that no key is expected.
    QTest::addColumn<QVariant>("key");
    QTest::addColumn<QString>("icon");
    QTest::newRow("pets") << QVariant("icon:pets") << QVariant("pets") << "pets";
    QTest::newRow("person") << QVariant("icon:person") << QVariant("person") << "person";
    QTest::newRow("outside the catalogue")
        << QVariant("icon:dragon") << QVariant("dragon") << "person";
    // The prefix alone still counts as an icon address: the key is present but empty, and its icon
    // falls back to person.
    QTest::newRow("nothing after the prefix") << QVariant("icon:") << QVariant("") << "person";
    QTest::newRow("web address") << QVariant("https://x/y.png") << QVariant() << "";
    QTest::newRow("absent") << QVariant() << QVariant() << "";
}

void TestWidgets::avatars() {
    QFETCH(QVariant, stored);
    QFETCH(QVariant, key);
    QFETCH(QString, icon);
    // Turns the table's invalid QVariant into an empty optional, which is different from an empty
    // string.
    std::optional<QString> value;
    if (stored.isValid())
        value = stored.toString();
    auto got = avatarKeyFromUrl(value);
    QCOMPARE(got.has_value(), key.isValid());
    // The icon column is compared only when a key came back; rows without a key leave it blank.
    if (got) {
        QCOMPARE(*got, key.toString());
        QCOMPARE(avatarIcon(*got), icon);
        QVERIFY(!iconGlyph(avatarIcon(*got)).isEmpty());
    }
    QCOMPARE(avatarLetter("maria"), QString("M"));
    QCOMPARE(avatarLetter(""), QString("?"));
    // The first letter is taken as a character and not as a byte, so an accented letter is raised
    // to its accented capital.
    QCOMPARE(avatarLetter("élia"), QString("É"));
}

void TestWidgets::colours_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("argb");
    QTest::newRow("default") << "#E50914" << 0xFFE50914u;
    QTest::newRow("green") << "#3DDC97" << 0xFF3DDC97u;
    // Without the hash the six digits are read as a whole ARGB number, which leaves the alpha byte
    // at 00.
    QTest::newRow("no hash: transparent") << "3DDC97" << 0x003DDC97u;
}

void TestWidgets::colours() {
    QFETCH(QString, text);
    QFETCH(uint, argb);
    QCOMPARE(colorFromHex(text).rgba(), QRgb(argb));
}

// Works in two steps: it takes the rest of the line after name: or iconName:, then every quoted
// word in it. A line such as name: on ? "pause" : "play" therefore has both branches checked. The
// look-behind keeps out longer properties, such as filename:.
void TestWidgets::everyIconNameHasAGlyph() {
    // Every quoted name given to an icon in the program's QML must be a glyph of the font.
    const QRegularExpression setting(
        QStringLiteral(R"re((?<![A-Za-z])(?:name|iconName)\s*:\s*([^\n]+))re"));
    // Accepts lower-case letters, digits and underscores only, so quoted text with capitals or
    // spaces is not taken for an icon.
    const QRegularExpression quoted(QStringLiteral(R"re("([a-z0-9_]+)")re"));
    const QRegularExpression stateName(
        QStringLiteral(R"re((?<![A-Za-z])(?:to|from|state)\s*:\s*"([a-z0-9_]+)")re"));
    // Reads the QML from the source tree on disk, not from the resources, so the sources must be
    // present where the test runs.
    QDirIterator files(PALOMIR_SOURCE_DIR "/src", {"*.qml"}, QDir::Files,
                       QDirIterator::Subdirectories);
    int checked = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // A state's name is no icon: it is the one its transitions go to or from.
        QSet<QString> states;
        // Collects the state names of the whole file before checking any icon, since a State may
        // stand above the transitions that mention it. The set is per file, so the same word is
        // still checked as an icon elsewhere.
        for (auto m = stateName.globalMatch(text); m.hasNext();)
            states.insert(m.next().captured(1));
        for (auto line = setting.globalMatch(text); line.hasNext();) {
            const QString value = line.next().captured(1);
            for (auto name = quoted.globalMatch(value); name.hasNext();) {
                const QString icon = name.next().captured(1);
                if (states.contains(icon))
                    continue;
                QVERIFY2(!iconGlyph(icon).isEmpty(), qPrintable(icon + " in " + file.fileName()));
                ++checked;
            }
        }
    }
    // Catalogue keys come from C++ code, where the scan of the QML files would not see them.
    for (const QString& key : avatarCatalogue())
        QVERIFY2(!iconGlyph(key).isEmpty(), qPrintable(key));
    // Guards against an empty success: with a wrong folder or a pattern that matches nothing, the
    // loops above would pass without checking a name.
    QVERIFY(checked > 20);
}

void TestWidgets::carouselTargets_data() {
    QTest::addColumn<double>("offset");
    QTest::addColumn<int>("direction");
    QTest::addColumn<double>("maxOffset");
    QTest::addColumn<double>("target");
    // One press moves by 380 and the result is held between 0 and maxOffset. From 800 to the
    // right, 1180 becomes 1000; from 200 to the left, -180 becomes 0; from 123.5 to the right,
    // 503.5 is kept.
    QTest::newRow("right from the start") << 0.0 << 1 << 1000.0 << 380.0;
    QTest::newRow("right near the end") << 800.0 << 1 << 1000.0 << 1000.0;
    QTest::newRow("right at the end") << 1000.0 << 1 << 1000.0 << 1000.0;
    QTest::newRow("left at the start") << 0.0 << -1 << 1000.0 << 0.0;
    QTest::newRow("left near the start") << 200.0 << -1 << 1000.0 << 0.0;
    // When everything fits, maxOffset is 0, and the clamp keeps the row where it is.
    QTest::newRow("nothing to scroll") << 0.0 << 1 << 0.0 << 0.0;
    QTest::newRow("mid-way") << 123.5 << 1 << 1000.0 << 503.5;
}

void TestWidgets::carouselTargets() {
    QFETCH(double, offset);
    QFETCH(int, direction);
    QFETCH(double, maxOffset);
    QFETCH(double, target);
    QCOMPARE(carouselTarget(offset, direction, maxOffset), target);
}

// ---- waves ----

void TestWidgets::waveEndsAtTheCorner_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<int>("samples");
    // Samples stand 14 apart starting at 0, so their count is the whole part of width / 14, plus
    // one. For 1280 that is 91 + 1 = 92, and the last sample is at 91 * 14 = 1274.
    QTest::newRow("1280 (not a multiple of 14)") << 1280.0 << 92; // 0 … 1274
    QTest::newRow("100") << 100.0 << 8;                           // 0 … 98
    QTest::newRow("140 (a multiple)") << 140.0 << 11;             // 0 … 140
}

void TestWidgets::waveEndsAtTheCorner() {
    QFETCH(double, width);
    QFETCH(int, samples);
    const double height = 720;
    for (const auto& layer : waveLayers()) {
        auto path = wavePath(layer, 0.25, width, height);
        // The outline is the bottom-left corner, the samples from left to right, then the
        // bottom-right corner, which makes two points more than the samples.
        QCOMPARE(path.size(), samples + 2);
        QCOMPARE(path.first(), QPointF(0, height));
        // The closing corner uses the full width even when the last sample falls short: at 1280
        // the outline goes from x = 1274 to the corner at 1280, so the fill reaches the edge.
        QCOMPARE(path.last(), QPointF(width, height));
        const QPointF lastSample = path.at(path.size() - 2);
        QCOMPARE(lastSample.x(), (samples - 1) * 14.0);
        QVERIFY(lastSample.x() <= width);
        // Samples stay within the wave's band.
        for (int i = 1; i < path.size() - 1; ++i)
            QVERIFY(std::abs(path[i].y() - layer.base * height) <=
                    1.35 * layer.amplitude * height + 1e-9);
    }
}

void TestWidgets::waveLayerAlphas() {
    QList<int> alphas;
    for (const auto& layer : widgets::waveLayers())
        alphas << layer.alpha();
    // Comparing the whole list fixes the number of layers and their order as well as each alpha.
    QCOMPARE(alphas, QList<int>({41, 46, 56, 51}));
    // At t = 0 and x = 0 every wave sits at its base level.
    for (const auto& layer : widgets::waveLayers())
        QCOMPARE(wavePath(layer, 0, 1280, 720).at(1).y(), layer.base * 720);
}

void TestWidgets::glowRestartsWithoutAJump() {
    QCOMPARE(glowCenter(0.0), QPointF(-0.5, -0.6));
    // A value just below 1 stands for the end of the cycle. It has to land almost where 0 does, or
    // the glow would jump at each restart.
    QVERIFY(std::abs(glowCenter(0.999999).x() - glowCenter(0.0).x()) < 1e-4);
    const QColor end = glowColor(0.999999), start = glowColor(0.0);
    // Colour channels are whole numbers, so rounding may leave the two ends one step apart.
    QVERIFY(std::abs(end.red() - start.red()) <= 1 && std::abs(end.green() - start.green()) <= 1 &&
            std::abs(end.blue() - start.blue()) <= 1);
    // The centre swings 0.4 to either side of its starting x of -0.5, reaching -0.1 at a quarter
    // of the cycle and -0.9 at three quarters.
    QCOMPARE(glowCenter(0.25).x(), -0.1);
    QCOMPARE(glowCenter(0.75).x(), -0.9);
    QCOMPARE(glowColor(0.25), QColor(0x5A, 0x0E, 0x18));
    QCOMPARE(glowColor(0.75), QColor(0x3A, 0x0B, 0x12));
}

void TestWidgets::wavesRepaintOnlyWhenTChanges() {
    auto* root = create("WavesBackground { width: 320; height: 200 }");
    QVERIFY(root);
    auto* waves = qobject_cast<WavesBackground*>(root);
    // Painting happens later, when the window renders a frame, so the first count has to be waited
    // for and not read straight after create().
    QVERIFY(QTest::qWaitFor([&] { return waves->paintCount() >= 1; }));
    const int first = waves->paintCount();
    waves->setT(0.5);
    QVERIFY(QTest::qWaitFor([&] { return waves->paintCount() == first + 1; }));
    // Setting the value already held must not schedule a repaint.
    waves->setT(0.5);
    m_view->update(); // the window redraws, the item does not
    // A repaint that should not come cannot be waited for, so the test gives it time to show up
    // and then compares the count.
    QTest::qWait(200);
    QCOMPARE(waves->paintCount(), first + 1);
}

// ---- focus controls ----

void TestWidgets::focusScaleHighlight() {
    create(R"(Item {
        width: 400; height: 300
        FocusScale { objectName: "tile"; x: 50; y: 50; width: 100; height: 150; action: () => {} }
        Item { objectName: "other"; x: 300; y: 0; width: 50; height: 50; activeFocusOnTab: true }
    })");
    auto* tile = child("tile");
    QVERIFY(tile);
    // highlightedChanged comes from a QML property and has no C++ member to point at, hence the
    // SIGNAL() string form.
    QSignalSpy changes(tile, SIGNAL(highlightedChanged()));
    tile->forceActiveFocus();
    QCOMPARE(tile->property("highlighted").toBool(), true);
    // The latest notification wins: the mouse leaving clears it while the focus stays.
    QTest::mouseMove(m_view.get(), QPoint(100, 120));
    // The tile covers x 50 to 150 and y 50 to 200, so this point is well outside it, and the move
    // before it was inside.
    QTest::mouseMove(m_view.get(), QPoint(380, 280));
    QVERIFY(QTest::qWaitFor([&] { return !tile->property("highlighted").toBool(); }));
    QVERIFY(tile->hasActiveFocus());
    // The tile still has the focus here, and focusing it again would notify nothing. Moving the
    // focus away first makes its return a real change.
    child("other")->forceActiveFocus();
    tile->forceActiveFocus();
    QCOMPARE(tile->property("highlighted").toBool(), true);
    // _set with the value held changes nothing.
    const int before = changes.count();
    // _set is a QML function with an untyped parameter, so its argument has to be passed as a
    // QVariant.
    QMetaObject::invokeMethod(tile, "_set", Q_ARG(QVariant, true));
    QCOMPARE(changes.count(), before);
    QMetaObject::invokeMethod(tile, "_set", Q_ARG(QVariant, false));
    QCOMPARE(changes.count(), before + 1);
}

void TestWidgets::focusScaleActivates() {
    create(R"(Item {
        width: 400; height: 300
        property int taps: 0
        FocusScale { objectName: "tile"; x: 50; y: 50; width: 100; height: 150
                     action: () => parent.taps++ }
    })");
    auto* tile = child("tile");
    tile->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QTest::keyClick(m_view.get(), Qt::Key_Space);
    // The point lies inside the tile, so Return, Space and the click each run the action once,
    // giving 3 taps.
    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, QPoint(100, 120));
    QCOMPARE(m_root->property("taps").toInt(), 3);
}

void TestWidgets::enterActivatesButtons_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    QTest::newRow("remote Select") << int(Qt::Key_Select);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void TestWidgets::enterActivatesButtons() {
    QFETCH(int, key);
    // The snippet opens with an import of its own, which works because create() only puts lines in
    // front of it. The import brings in the stock Button and Switch.
    QVERIFY(create(R"(import QtQuick.Controls
    Column {
        property int clicks: 0
        Button { objectName: "button"; text: "Entrar"; onClicked: parent.clicks++ }
        Switch { objectName: "switch"; text: "Perfil infantil" }
        FocusScale { objectName: "tile"; width: 100; height: 100; action: () => parent.clicks++ }
        InteractiveButton { objectName: "primary"; label: "Entrar"
                            action: () => parent.clicks++ }
        TvField { objectName: "field"; width: 300; label: "Email" }
    })"));
    // Every control that takes the focus, stock or our own, through the same activation.
    int clicks = 0;
    // clicks goes up by one per control and must equal the QML counter each time, so both a missed
    // and a doubled activation fail, with the control's name in the message.
    for (const char* name : {"button", "tile", "primary"}) {
        child(name)->forceActiveFocus();
        QTest::keyClick(m_view.get(), Qt::Key(key));
        QVERIFY2(m_root->property("clicks").toInt() == ++clicks, name);
    }
    // The switch and the field do not add to the click counter, so each is judged by the property
    // that its activation changes.
    child("switch")->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key(key));
    QCOMPARE(child("switch")->property("checked").toBool(), true);
    child("field")->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key(key));
    QVERIFY(child("field")->property("editing").toBool());
    // Held down, the key does not repeat the click.
    child("button")->forceActiveFocus();
    QTest::keyPress(m_view.get(), Qt::Key(key));
    for (int i = 0; i < 3; ++i) {
        // The last argument marks the event as an auto-repeat, which is how the system reports a
        // key held down.
        QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QCoreApplication::sendEvent(m_view.get(), &repeat);
    }
    QTest::keyRelease(m_view.get(), Qt::Key(key));
    // clicks is 3 after the loop, so the counter must read 4: the press, three repeats and the
    // release together make one click.
    QCOMPARE(m_root->property("clicks").toInt(), clicks + 1);
}

void TestWidgets::interactiveButtonWithoutAction() {
    create(R"(Item {
        width: 400; height: 300
        property int taps: 0
        property bool armed: false
        InteractiveButton { objectName: "button"; x: 50; y: 50; width: 240; label: "Entrar"
                            action: parent.armed ? () => parent.taps++ : null }
    })");
    auto* button = child("button");
    button->forceActiveFocus();
    // A button with no action still takes the focus and shows it, so moving through a screen with
    // keys does not skip it.
    QCOMPARE(button->property("highlighted").toBool(), true);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, QPoint(150, 76));
    QCOMPARE(m_root->property("taps").toInt(), 0);
    // The binding on armed swaps null for a function on the live button. The same key and click
    // that did nothing before must now count once each.
    m_root->setProperty("armed", true);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, QPoint(150, 76));
    QCOMPARE(m_root->property("taps").toInt(), 2);
}

void TestWidgets::interactiveButtonLoading() {
    create(R"(InteractiveButton { width: 240; label: "Entrar"; loading: true })");
    // While loading, the spinner takes the place of both label forms.
    QCOMPARE(child("spinner")->isVisible(), true);
    QCOMPARE(child("plainLabel")->isVisible(), false);
    QCOMPARE(child("iconLabel")->isVisible(), false);
    m_root->setProperty("loading", false);
    QCOMPARE(child("spinner")->isVisible(), false);
    // This button has no icon, so the plain label is the one that comes back.
    QCOMPARE(child("plainLabel")->isVisible(), true);
}

void TestWidgets::tvFieldBullets_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("obscure");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("dim");
    const QString bullet(QChar(0x2022));
    QTest::newRow("20 characters") << QString(20, 'a') << true << bullet.repeated(12) << false;
    QTest::newRow("3 characters") << "abc" << true << bullet.repeated(3) << false;
    // An empty field shows its label in place of the text, unmasked even when obscure is set, and
    // dimmed so that it does not pass for typed text.
    QTest::newRow("empty shows the label") << "" << true << "Senha" << true;
    QTest::newRow("plain") << "ana" << false << "ana" << false;
}

void TestWidgets::tvFieldBullets() {
    QFETCH(QString, text);
    QFETCH(bool, obscure);
    QFETCH(QString, shown);
    QFETCH(bool, dim);
    // The text is pasted into the QML source as it is, so the table's values must not contain
    // quotes or backslashes.
    create(QByteArray("TvField { width: 300; label: \"Senha\"; obscure: ") +
           (obscure ? "true" : "false") + "; text: \"" + text.toUtf8() + "\" }");
    auto* label = child("shownText");
    QCOMPARE(label->property("text").toString(), shown);
    const auto colour = label->property("color").value<QColor>();
    // Only the opacity is tested, with 0.6 as the dividing line, so the exact colours can change
    // without breaking the test.
    QCOMPARE(colour.alphaF() < 0.6, dim);
}

void TestWidgets::tvFieldEditing() {
    // The field does not keep the text for itself: it reports edits through onEdited, the parent
    // stores them in value, and the binding brings them back. Reading value therefore tests the
    // whole loop.
    create(R"(Item {
        width: 600; height: 400
        property string value: ""
        TvField { objectName: "field"; x: 20; y: 20; width: 300; label: "Email"
                  text: parent.value; onEdited: (t) => parent.value = t }
    })");
    auto* field = child("field");
    auto* input = child("input");
    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, QPoint(100, 48));
    QVERIFY(field->property("editing").toBool());
    // Typed keys go to whatever has the focus, so typing waits until the inner input has it.
    QVERIFY(QTest::qWaitFor([&] { return input->hasActiveFocus(); }));
    typeText(m_view.get(), "ana@x");
    QCOMPARE(m_root->property("value").toString(), QString("ana@x"));
    // A press outside returns to display mode with the text kept.
    QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, QPoint(500, 350));
    // The press lands at 500,350 on empty space, so the field has to notice it although the press
    // is not on any control.
    QVERIFY(!field->property("editing").toBool());
    QCOMPARE(m_root->property("value").toString(), QString("ana@x"));
    QCOMPARE(child("shownText")->property("text").toString(), QString("ana@x"));
    // Enter ends editing too, and the remote keeps its place on the field.
    field->forceActiveFocus();
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(field->property("editing").toBool());
    QVERIFY(QTest::qWaitFor([&] { return input->hasActiveFocus(); }));
    QTest::keyClick(m_view.get(), Qt::Key_Left); // moves the caret, not the focus
    typeText(m_view.get(), "b");
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(!field->property("editing").toBool());
    // The caret was after the x and moved one place left, so the b goes in front of it: "ana@x"
    // becomes "ana@bx". If Left had moved the focus instead, this would not hold.
    QCOMPARE(m_root->property("value").toString(), QString("ana@bx"));
    QVERIFY(field->hasActiveFocus());
}

void TestWidgets::typingOnAFieldStartsEditing() {
    create(R"(Column {
        width: 300
        property string value: "ana"
        property int accepted: 0
        TvField { objectName: "a"; width: 300; label: "Email"
                  text: parent.value; onEdited: (t) => parent.value = t
                  onAccepted: parent.accepted++ }
    })");
    child("a")->forceActiveFocus();
    // A keyboard user types on the highlighted field without Select first: the text goes on.
    typeText(m_view.get(), "@x.b");
    // The first key both opens editing and has to arrive as text. If it were used up by the
    // switch, the result would be "anax.b".
    QCOMPARE(m_root->property("value").toString(), QString("ana@x.b"));
    QVERIFY(child("a")->property("editing").toBool());
    QVERIFY(child("input")->hasActiveFocus());
    // Enter: the text is done, and the screen hears it.
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(!child("a")->property("editing").toBool());
    // accepted fires once, for the Enter that ends editing; the typing before it does not count.
    QCOMPARE(m_root->property("accepted").toInt(), 1);
    QCOMPARE(m_root->property("value").toString(), QString("ana@x.b"));
}

void TestWidgets::tvFieldLetsArrowsPass() {
    create(R"(Column {
        width: 300
        TvField { id: a; objectName: "a"; width: 300; label: "Email"; KeyNavigation.down: b }
        TvField { id: b; objectName: "b"; width: 300; label: "Senha"; KeyNavigation.up: a }
    })");
    child("a")->forceActiveFocus();
    // In display mode the field leaves the arrow to KeyNavigation. While it is being edited, the
    // arrows belong to the caret.
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(child("b")->hasActiveFocus());
    // Arriving with the arrows highlights the field but does not open it, so passing over a form
    // does not start editing.
    QVERIFY(!child("b")->property("editing").toBool());
    QCOMPARE(child("b")->property("highlighted").toBool(), true);
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(child("a")->hasActiveFocus());
}

void TestWidgets::carouselArrows() {
    create(R"(CarouselRow {
        width: 600
        model: ListModel {
            Component.onCompleted: {
                for (let i = 0; i < 20; ++i)
                    append({itemId: "" + i, title: "Título " + i, coverUrl: "", ratio: -1,
                            subtitle: ""})
            }
        }
    })");
    auto* list = m_root->property("list").value<QQuickItem*>();
    QVERIFY(list);
    // The model is filled once the component completes and the view lays its posters out after
    // that, so the width has to grow before an offset can be computed.
    QVERIFY(QTest::qWaitFor([&] { return list->property("contentWidth").toDouble() > 2000; }));
    const double maxOffset = list->property("contentWidth").toDouble() - 600;
    // A ListView may move its origin while it lays out items, so the distance scrolled is contentX
    // measured from originX, not contentX alone.
    auto offset = [&] {
        return list->property("contentX").toDouble() - list->property("originX").toDouble();
    };
    // Waits up to two seconds for the animation to come within half a pixel of the target.
    auto settle = [&](double expected) {
        return QTest::qWaitFor([&] { return std::abs(offset() - expected) < 0.5; }, 2000);
    };
    auto* left = child("leftArrow");
    auto* right = child("rightArrow");
    // At the start only ">" shows: nothing is to the left, and the first poster is not covered.
    QVERIFY(!left->isVisible());
    QVERIFY(right->isVisible());
    // The arrows stand outside the posters.
    const QRectF posters = list->mapRectToScene(list->boundingRect());
    QVERIFY(!right->mapRectToScene(right->boundingRect()).intersects(posters));
    // Left at the start stays.
    QMetaObject::invokeMethod(m_root, "_scroll", Q_ARG(QVariant, -1));
    QVERIFY(settle(0));
    // A second press during the animation starts from where it has got to.
    QMetaObject::invokeMethod(m_root, "_scroll", Q_ARG(QVariant, 1));
    QVERIFY(QTest::qWaitFor([&] { return offset() > 0; }, 1000));
    const double midway = offset();
    // Proves the first move was caught in flight; once finished, it would stand at 380.
    QVERIFY(midway > 0 && midway < 380);
    QMetaObject::invokeMethod(m_root, "_scroll", Q_ARG(QVariant, 1));
    // The second step is added to the place reached, not to the first target: caught at 100, the
    // row ends at 480, not 760.
    QVERIFY(settle(midway + 380));
    // The right arrow at the end stays at the end.
    list->setProperty("contentX", list->property("originX").toDouble() + maxOffset);
    QMetaObject::invokeMethod(m_root, "_scroll", Q_ARG(QVariant, 1));
    // The row already stands at the expected offset, so settle() alone would pass at once. The
    // pause gives a wrong move time to show.
    QTest::qWait(400);
    QVERIFY(settle(maxOffset));
    QVERIFY(left->isVisible());
    QVERIFY(!right->isVisible());
    // The arrow buttons are focus stops that react to Enter.
    left->forceActiveFocus();
    QVERIFY(left->hasActiveFocus());
    // Saves a picture of the row in the temporary folder when this variable is set; it has no
    // effect on the result.
    if (qEnvironmentVariableIsSet("PALOMIR_KEEP_SHOTS"))
        m_view->grabWindow().save(QDir::temp().filePath("palomir-carousel.png"));
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QVERIFY(settle(maxOffset - 380));
    // Back at the start the left arrow hides: the focus goes to the row, not nowhere.
    for (int press = 0; press < 20 && offset() > 0.5; ++press) {
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        // Lets each move finish before the next press, so that every press gets its full step. The
        // limit of 20 presses ends the loop even if the row does not move.
        QTest::qWait(350);
    }
    QVERIFY(!left->isVisible());
    QVERIFY(list->hasActiveFocus());
}

void TestWidgets::carouselWithNothingToScroll() {
    create(R"(CarouselRow {
        width: 600
        model: ListModel {
            ListElement { itemId: "1"; title: "Um"; coverUrl: ""; ratio: -1; subtitle: "" }
            ListElement { itemId: "2"; title: "Dois"; coverUrl: ""; ratio: -1; subtitle: "" }
        }
    })");
    // Both checks are for something absent, so the layout gets a moment to settle first. Otherwise
    // arrows that had not appeared yet would pass.
    QTest::qWait(100);
    QVERIFY(!child("leftArrow")->isVisible());
    QVERIFY(!child("rightArrow")->isVisible());
}

void TestWidgets::posterPlaceholder_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("titled");
    // A title of spaces counts as no title, so the placeholder shows without a title line.
    QTest::newRow("no address, blank title") << ""
                                             << "   " << false;
    QTest::newRow("no address, title") << ""
                                       << "Bravo" << true;
    // Nothing is expected to listen on this loopback port, so the load fails without leaving the
    // machine.
    QTest::newRow("address that fails") << "http://127.0.0.1:9/capa.jpg"
                                        << "Bravo" << true;
    QTest::newRow("not a picture") << "data:text/plain,oi"
                                   << "" << false;
}

void TestWidgets::posterPlaceholder() {
    QFETCH(QString, source);
    QFETCH(QString, title);
    QFETCH(bool, titled);
    create(QByteArray("PosterImage { width: 118; height: 170; source: \"") + source.toUtf8() +
           "\"; title: \"" + title.toUtf8() + "\" }");
    // With an address, the load needs time to fail; checked at once, loaded would be false simply
    // because nothing had arrived yet.
    if (!source.isEmpty())
        QTest::qWait(500);
    QCOMPARE(m_root->property("loaded").toBool(), false);
    QVERIFY(child("placeholder")->isVisible());
    QCOMPARE(child("placeholderTitle")->isVisible(), titled);
}

void TestWidgets::posterFromDiskCache() {
    // A small picture server that can be switched off.
    QImage picture(40, 60, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    httplib::Server server;
    // Atomic because the handler counts on the server's thread while the test reads the value on
    // its own.
    std::atomic<int> served = 0;
    server.Get("/capa.png", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content(png.toStdString(), "image/png");
    });
    // Binding comes before the thread starts, so the port is known when the address is built.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(port) + "/capa.png";

    create("PosterImage { width: 118; height: 170; title: \"Capa\"; source: \"" + url + "\" }");
    QVERIFY(QTest::qWaitFor([&] { return m_root->property("loaded").toBool(); }, 5000));
    // Waited for separately, since the placeholder may go a little after the picture reports
    // itself loaded.
    QVERIFY(QTest::qWaitFor([&] { return !child("placeholder")->isVisible(); }, 2000));
    QCOMPARE(served.load(), 1);
    // With the server stopped and its thread joined, the second picture cannot come over the
    // network, and the handler no longer touches this function's variables.
    server.stop();
    thread.join();
    // Deletes the first poster, since the next create() replaces m_root without doing so.
    cleanup();

    // Another decode width is a new picture for the engine; the disk still has the bytes.
    create("PosterImage { width: 200; height: 120; decodeWidth: 200; source: \"" + url + "\" }");
    QVERIFY(QTest::qWaitFor([&] { return m_root->property("loaded").toBool(); }, 5000));
    // The picture loaded with the count still at 1, so its bytes came from the cache folder.
    QCOMPARE(served.load(), 1);
}

// ---- favourite heart ----

void TestWidgets::heartIgnoresSecondPress() {
    // The server and client stay in members after this test, because heartFailure uses the client
    // and cleanupTestCase checks how the server exits.
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    runTask(m_client->signUp("coracao@palomir.test", "segredo123"));
    QVERIFY(test::loadCatalog(*m_server, "coracao@palomir.test",
                              test::json::parse(R"([{"external_id":"movie:1","title":"Bravo",
                                                    "content_type":"filme"}])")));
    auto rows = runTask(m_client->select(backend::Query("catalog").select("id")));
    QCOMPARE(rows.size(), 1);
    // Going through QVariant gives text whether the id arrives as a JSON number or a string;
    // toString() on a numeric JSON value would give an empty string.
    const QString id = rows.first().toObject().value("id").toVariant().toString();
    ProfileStore::set(
        runTask(ProfilesService::create("Ana", "#E50914", false, std::nullopt, std::nullopt)));
    // The set of favourite ids is shared by all hearts, so it is emptied to make both start
    // unmarked.
    FavoritesStore::ids.clear();

    HeartState heart;
    heart.setItemId(id);
    HeartState sameTitleElsewhere; // the same title in another row
    sameTitleElsewhere.setItemId(id);
    QSignalSpy otherRedrawn(&sameTitleElsewhere, &HeartState::changed);
    QVERIFY(!heart.favorite());
    auto first = heart._toggle();
    // busy is already set when _toggle() returns, before the server has answered. That is what
    // lets a second press be recognised.
    QVERIFY(heart.busy());
    runTask(heart._toggle()); // ignored: ends at once
    QVERIFY(heart.busy());
    QVERIFY(QTest::qWaitFor([&] { return !heart.busy(); }, 10000));
    QVERIFY(heart.favorite());
    QVERIFY(sameTitleElsewhere.favorite());
    // One change of the shared ids redraws the other heart once; a count of 2 would mean that the
    // ignored press had also had an effect.
    QCOMPARE(otherRedrawn.count(), 1);
    auto saved = runTask(m_client->select(backend::Query("my_list").select("catalog_id")));
    // The server holds a single row, so the second press neither added a duplicate nor took the
    // first one back.
    QCOMPARE(saved.size(), 1);

    // The next press removes it again.
    runTask(heart._toggle());
    QVERIFY(!heart.favorite());
    QVERIFY(!m_messenger.isVisible());
}

void TestWidgets::heartFailure() {
    // Fails here when run alone, because the client is made by heartIgnoresSecondPress.
    QVERIFY(m_client);
    // Without a chosen profile the toggle cannot save, which brings about the failure under test.
    ProfileStore::clear();
    HeartState heart;
    heart.setItemId("1");
    runTask(heart._toggle());
    // busy has to be cleared on failure too, or the heart would ignore every later press.
    QVERIFY(!heart.busy());
    QVERIFY(!heart.favorite());
    QVERIFY(m_messenger.text().startsWith("Não foi possível favoritar: "));
    // The message must be longer than its fixed beginning, so the reason for the failure is shown
    // as well.
    QVERIFY(m_messenger.text().size() > QString("Não foi possível favoritar: ").size());
}

void TestWidgets::posterTooltipWhileHovered() {
    auto* tile = create(R"(PosterTile {
        width: 118; height: 170; x: 40; y: 80
        index: 0; itemId: "1"; title: "Bravo"; coverUrl: ""; ratio: -1; subtitle: ""
    })");
    QVERIFY(tile);
    // Looks the tooltip up by class name, because it has no objectName here. QML may add a suffix
    // to the type's name, hence contains() and not an exact match.
    auto tooltip = [&]() -> QObject* {
        for (auto* o : tile->findChildren<QObject*>())
            if (QByteArray(o->metaObject()->className()).contains("ToolTip"))
                return o;
        return nullptr;
    };
    // No tooltip exists until the pointer is over the tile; it shows the title above it.
    QVERIFY(!tooltip());
    // The tile covers x 40 to 158 and y 80 to 250, so this point is over it.
    QTest::mouseMove(m_view.get(), QPoint(100, 160));
    QTRY_VERIFY(tooltip() && tooltip()->property("visible").toBool());
    QCOMPARE(tooltip()->property("text").toString(), QString("Bravo"));
    // y is relative to the tile, so a negative value puts the tooltip's top above the tile's top
    // edge.
    QVERIFY(tooltip()->property("y").toReal() < 0);
    QTest::mouseMove(m_view.get(), QPoint(600, 600));
    // The tooltip has to be gone, not just hidden, so a long row does not keep one for every tile
    // the pointer crossed.
    QTRY_VERIFY(!tooltip());
}

void TestWidgets::posterSubtitleLine_data() {
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("an episode's code") << "T2:E3";
    QTest::newRow("none") << "";
}

void TestWidgets::posterSubtitleLine() {
    QFETCH(QString, subtitle);
    auto* tile = create(QString(R"(PosterTile {
        width: 118; height: 208; posterName: "poster"
        index: 0; itemId: ""; title: "Uma série de nome longo demais para uma linha"
        coverUrl: ""; ratio: 0.5; subtitle: "%1"
    })")
                            .arg(subtitle)
                            .toUtf8());
    QVERIFY(tile);
    auto* line = child("tileSubtitle");
    // The line exists even with no subtitle and is merely invisible, so the checks below can read
    // its text in both rows.
    QVERIFY(line);
    QCOMPARE(line->isVisible(), !subtitle.isEmpty());
    QCOMPARE(line->property("text").toString(), subtitle);
    // The tile keeps its size: the poster is as tall with the line as without it, and the caption
    // ends inside the tile.
    QCOMPARE(child("poster")->height(), 208.0 - 32 - 4);
    if (line->isVisible()) {
        // The line may sit inside other items, so its rectangle is mapped into the tile's
        // coordinates before it is compared with the tile's sizes.
        const QRectF shown = line->mapRectToItem(tile, line->boundingRect());
        // The poster is 208 - 32 - 4 = 172 tall, so the line has to lie between 172 and the tile's
        // bottom at 208.
        QVERIFY(shown.top() > child("poster")->height());
        QVERIFY(shown.bottom() <= tile->height());
    }
}

int main(int argc, char** argv) {
    // Has to be set before the first window exists. The basic loop renders on the main thread, so
    // painting does not run alongside the test's own code.
    qputenv("QSG_RENDER_LOOP", "basic");
    // Qt Quick accepts this choice only before the first window is created, and initTestCase
    // creates it.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    // Declared before the test object, so the application is still there when that object's
    // members are destroyed.
    QGuiApplication app(argc, argv);
    TestWidgets test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_widgets.moc"
