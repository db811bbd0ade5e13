// The real QML frame under a display: first screen, and a confirm dialog answered by keys only.
#include "dialogs.h"
#include "messenger.h"
#include "run_task.h"
#include "server_fixture.h"
#include "startup.h"

#include <QGuiApplication>
#include <QQuickView>
#include <QtTest>

using namespace palomir;

class TestAppGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void confirmDialogByKeys_data();
    void confirmDialogByKeys();

private:
    void grab(const QString& name);

    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<QQuickView> m_view;
    app::AppObjects m_objects;
    QTemporaryDir m_shots;
};

void TestAppGui::initTestCase() {
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    qputenv("PALOMIR_BACKEND_URL", QByteArray::fromStdString(m_server->baseUrl()));
    qputenv("PALOMIR_BACKEND_KEY", test::kTestKey);
    m_view = std::make_unique<QQuickView>();
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->resize(1280, 720);
    QString error;
    QVERIFY2(app::startUp(*m_view, m_objects, &error), qPrintable(error));
    m_view->show();
    m_view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    // PALOMIR_KEEP_SHOTS=1 keeps the pictures to look at.
    m_shots.setAutoRemove(!qEnvironmentVariableIsSet("PALOMIR_KEEP_SHOTS"));
    if (!m_shots.autoRemove())
        qInfo() << "screenshots in" << m_shots.path();
    grab("first-screen");
}

void TestAppGui::cleanupTestCase() {
    m_view.reset();
    QCOMPARE(m_server->stop(), 0);
}

void TestAppGui::grab(const QString& name) {
    QVERIFY(m_view->grabWindow().save(m_shots.filePath(name + ".png")));
}

void TestAppGui::confirmDialogByKeys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("answered");
    QTest::newRow("Enter confirms") << int(Qt::Key_Return) << true;
    QTest::newRow("Escape dismisses") << int(Qt::Key_Escape) << false;
}

void TestAppGui::confirmDialogByKeys() {
    QFETCH(int, key);
    QFETCH(bool, answered);
    auto* dialogs = m_objects.dialogs.get();
    QTimer::singleShot(1000, this, [this, key] {
        grab(QString("confirm-dialog-%1").arg(key));
        QTest::keyClick(m_view.get(), Qt::Key(key));
    });
    auto result =
        test::runTask(dialogs->open("confirm", {{"title", "Apagar perfil?"},
                                                {"text", "Esta ação não pode ser desfeita."},
                                                {"confirm", "Apagar"},
                                                {"cancel", "Cancelar"}}));
    QCOMPARE(result.has_value(), answered);
    if (answered)
        QCOMPARE(result->toBool(), true);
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
