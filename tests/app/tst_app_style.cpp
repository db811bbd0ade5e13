// The theme reaches controls of any screen through the real start-up, whichever controls module
// the screen imports.
#include "root_view.h"
#include "server_fixture.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;

// One server and one root view serve the whole run. Both data-driven tests compile a small QML
// snippet in that view's engine, create the object and read its properties back, so no pixels are
// compared. controlsDrawTheTheme looks at named parts of a control, while focusShowsOnEveryControl
// puts the control into the window and searches its item tree before and after it takes focus.
class TestAppStyle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void controlsDrawTheTheme_data();
    void controlsDrawTheTheme();
    void focusShowsOnEveryControl_data();
    void focusShowsOnEveryControl();

private:
    // Declared before m_root so that it is destroyed after it: the server outlives the view that
    // talks to it.
    std::unique_ptr<test::ServerProcess> m_server;
    test::RootView m_root;
};

void TestAppStyle::initTestCase() {
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    QString error;
    // Never shown: the controls are made in its engine.
    QVERIFY2(m_root.start(*m_server, &error, {.windowSize = false}), qPrintable(error));
}

// The view closes before the server is stopped. A server exit code other than 0 fails the run even
// when every control was right.
void TestAppStyle::cleanupTestCase() {
    m_root.close();
    QCOMPARE(m_server->stop(), 0);
}

void TestAppStyle::controlsDrawTheTheme_data() {
    QTest::addColumn<QString>("imports");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");
    // Expected values are wrapped in QVariant because the column has that type, and QtTest rejects
    // a row value whose type differs from its column's. A bare QColor or 12.0 would not do.
    const QVariant fill = QColor(0x1A, 0x1A, 0x1A);
    // Screens import Material after the generic module (for its attached properties): both ways.
    for (const QString imports : {"import QtQuick.Controls\n",
                                  "import QtQuick.Controls\nimport QtQuick.Controls.Material\n"}) {
        // The tag keeps row names distinct between the two passes, for example "controls field
        // fill" and "material field fill". "Material" with a capital occurs only in the second
        // import string.
        const char* tag = imports.contains("Material") ? "material" : "controls";
        QTest::addRow("%s field fill", tag) << imports << "TextField {}"
                                            << "background"
                                            << "color" << fill;
        QTest::addRow("%s field radius", tag) << imports << "TextField {}"
                                              << "background"
                                              << "radius" << QVariant(12.0);
        // No outline in any state: the fill is the whole background, not an underline.
        QTest::addRow("%s field no underline", tag) << imports << "TextField { width: 300 }"
                                                    << "background"
                                                    << "height" << QVariant(56.0);
        QTest::addRow("%s button radius", tag) << imports << "Button { text: 'Entrar' }"
                                               << "background"
                                               << "radius" << QVariant(10.0);
        // The alpha is part of the check: 0.85 becomes 217 of 255 once rgba() reduces it to 8
        // bits, so an opaque thumb of the same red would fail.
        QTest::addRow("%s scroll thumb", tag)
            << imports << "ScrollBar {}"
            << "contentItem"
            << "color"
            << QVariant(QColor::fromRgbF(0xE5 / 255.0f, 0x09 / 255.0f, 0x14 / 255.0f, 0.85f));
        QTest::addRow("%s scroll thickness", tag) << imports << "ScrollBar {}"
                                                  << "contentItem"
                                                  << "implicitWidth" << QVariant(6.0);
        // White at an alpha of 0.10, which is compared as 25 of 255.
        QTest::addRow("%s scroll track", tag)
            << imports << "ScrollBar {}"
            << "background"
            << "color" << QVariant(QColor::fromRgbF(1, 1, 1, 0.10f));
        QTest::addRow("%s menu radius", tag) << imports << "Menu {}"
                                             << "background"
                                             << "radius" << QVariant(12.0);
        QTest::addRow("%s menu colour", tag) << imports << "Menu {}"
                                             << "background"
                                             << "color" << fill;
        // A drop-down box's list is a menu too.
        QTest::addRow("%s drop-down list radius", tag) << imports << "ComboBox {}"
                                                       << "popup.background"
                                                       << "radius" << QVariant(12.0);
        QTest::addRow("%s drop-down list colour", tag) << imports << "ComboBox {}"
                                                       << "popup.background"
                                                       << "color" << fill;
    }
    // Every dialog of the program a tone above the surface, so that filled fields show on it.
    QTest::addRow("dialog colour") << "import Palomir.Widgets\n"
                                   << "AwaitedDialog {}"
                                   << "background"
                                   << "color" << QVariant(QColor(0x2A, 0x2A, 0x2A));
}

void TestAppStyle::controlsDrawTheTheme() {
    QFETCH(QString, imports);
    QFETCH(QString, control);
    QFETCH(QString, part);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);
    // The engine is the one set up by the real start-up, so whatever that start-up did to it
    // applies to the snippet too. A fresh QQmlEngine would not test this.
    QQmlComponent component(m_root.view()->engine());
    component.setData(("import QtQuick\n" + imports + control).toUtf8(), QUrl("qrc:/probe.qml"));
    // create() hands the object to the caller, so it is deleted at the end of each row. It returns
    // null when the snippet does not compile or an import is not found, and errorString() then
    // says why.
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QObject* item = object.get();
    // Walks a dotted path one object at a time: "popup.background" reads the box's popup first,
    // then that popup's background. A plain "background" takes a single step. A missing part stops
    // the test with its name before the null pointer is used.
    for (const QString& step : part.split('.')) {
        item = item->property(step.toUtf8()).value<QObject*>();
        QVERIFY2(item, qPrintable(step));
    }
    const QVariant actual = item->property(property.toUtf8());
    // Colours are compared as 8-bit rgba() values, since QColor's own comparison also sees the
    // colour spec and the finer 16-bit channels. Everything else is compared as a double, so an
    // integer and a real property are treated alike. A misspelt number property reads as 0 and
    // fails.
    if (expected.typeId() == QMetaType::QColor)
        QCOMPARE(actual.value<QColor>().rgba(), expected.value<QColor>().rgba());
    else
        QCOMPARE(actual.toDouble(), expected.toDouble());
}

// Rows give only the control. The test puts the imports in front, with Material last as in the
// screens.
void TestAppStyle::focusShowsOnEveryControl_data() {
    QTest::addColumn<QString>("control");
    QTest::newRow("button") << "Button { text: 'Entrar' }";
    QTest::newRow("flat button") << "Button { text: 'Editar'; flat: true }";
    QTest::newRow("tool button") << "ToolButton { icon.name: 'back' }";
    QTest::newRow("check box") << "CheckBox { text: 'Todos os episódios da temporada' }";
    QTest::newRow("switch") << "Switch { text: 'Perfil infantil' }";
    QTest::newRow("field") << "TextField { placeholderText: 'Buscar' }";
}

// A light ring of at least 2 pixels somewhere in the control: it shows on the dark surfaces and
// on the accent alike, whatever gave the focus (a remote's arrows are not a "visual" focus).
static bool drawsFocusRing(QQuickItem* item) {
    // Matches part of the class name, since QML may use a subclass or add a suffix to the name of
    // a Rectangle with its own properties. A hidden rectangle does not count, and isVisible() is
    // also false when an ancestor is hidden.
    if (item->isVisible() && QByteArray(item->metaObject()->className()).contains("Rectangle")) {
        auto* border = item->property("border").value<QObject*>();
        if (border && border->property("width").toDouble() >= 2 &&
            border->property("color").value<QColor>() == QColor(Qt::white))
            return true;
    }
    // Searches visual children rather than QObject children, so a control's background and content
    // item are reached wherever they were created. The search stops at the first ring found.
    for (QQuickItem* child : item->childItems())
        if (drawsFocusRing(child))
            return true;
    return false;
}

void TestAppStyle::focusShowsOnEveryControl() {
    QFETCH(QString, control);
    QQmlComponent component(m_root.view()->engine());
    component.setData(
        ("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Controls.Material\n" + control)
            .toUtf8(),
        QUrl("qrc:/probe.qml"));
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    QVERIFY(item);
    // An item can hold active focus only inside a window, so it joins the view's content item.
    // This sets the visual parent only; the unique_ptr still owns and deletes it.
    item->setParentItem(m_root.view()->contentItem());
    // Must run before the focus is given: it rules out a control that draws the white border all
    // the time, which would pass the last check without showing focus.
    QVERIFY(!drawsFocusRing(item));
    // OtherFocusReason is not a keyboard reason, so a control's visualFocus stays false. A ring
    // bound to visualFocus instead of activeFocus fails here.
    item->forceActiveFocus(Qt::OtherFocusReason);
    QVERIFY(item->hasActiveFocus());
    QVERIFY(drawsFocusRing(item));
}

// Creates a GUI application, which the Quick view and its controls need.
QTEST_MAIN(TestAppStyle)
#include "tst_app_style.moc"
