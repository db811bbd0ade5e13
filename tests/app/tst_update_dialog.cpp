// The download dialog in the real root view: shown by an in-app update, following its progress,
// not closed by the viewer, and closed by the update itself on success and on failure.
#include "file_server.h"
#include "platform/link_opener.h"
#include "root_view.h"
#include "run_task.h"
#include "server_fixture.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "signing_key.h"
#include "ui/dialogs.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;
using palomir::test::runTask;

// Both tests run in declaration order against one root view and one file server. Hooks installed
// in initTestCase record what the update would start, exit with or open, and the tests read those
// lists.
class TestUpdateDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void followsTheDownloadAndClosesItself();
    void closesWhenTheUpdateFails();

private:
    QObject* dialog() const;
    QString text(const char* name) const;
    QQuickItem* part(const char* name) const;
    void grab(const QString& name);

    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<test::FileServer> m_files;
    test::SigningKey m_key;
    test::RootView m_root;
    QTemporaryDir m_dir;
    test::Screenshots m_shots;
    QList<QStringList> m_started;
    QList<int> m_exits;
    QList<QUrl> m_opened;
};

void TestUpdateDialog::initTestCase() {
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    // Qt takes its temporary path on Unix from TMPDIR, so temporary files made through it from
    // here on land in m_dir.
    qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
    m_key.trust();
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    m_files = std::make_unique<test::FileServer>();
    // The installer is not run here (the service test does that): only its start is seen.
    UpdateService::setStarter([this](const QString& program, const QStringList& args) {
        m_started.append(QStringList{program} + args);
        return true;
    });
    // The code is only recorded; a real exit would end the test process in the middle of a test.
    UpdateService::setExit([this](int code) { m_exits.append(code); });
    setLinkOpener([this](const QUrl& url) {
        m_opened.append(url);
        return true;
    });

    // The profile store has its file above; the program's other preferences stay where it keeps
    // them.
    QString error;
    QVERIFY2(m_root.start(*m_server, &error, {.ownPreferences = false}), qPrintable(error));
    QVERIFY(m_root.show());
    // The helpers below use dialog() without a null check, so its presence is settled here, before
    // any test runs.
    QVERIFY(dialog());
}

void TestUpdateDialog::cleanupTestCase() {
    // The hooks capture this fixture, so they are emptied before it goes away.
    UpdateService::setStarter({});
    UpdateService::setExit({});
    UpdateService::setDialogPresenter({});
    setLinkOpener({});
    m_root.close();
    m_files.reset();
    QCOMPARE(m_server->stop(), 0);
}

QObject* TestUpdateDialog::dialog() const {
    return m_root.view()->rootObject()->findChild<QObject*>("downloadDialog");
}

// Looks below the popup's content item, where its visual parts live. Null means there is no
// content item or no part of that name.
QQuickItem* TestUpdateDialog::part(const char* name) const {
    auto* content = dialog()->property("contentItem").value<QQuickItem*>();
    return content ? content->findChild<QQuickItem*>(name) : nullptr;
}

// A missing part reads as an empty string, so a comparison fails with a message instead of
// crashing.
QString TestUpdateDialog::text(const char* name) const {
    auto* item = part(name);
    return item ? item->property("text").toString() : QString();
}

void TestUpdateDialog::grab(const QString& name) {
    QVERIFY(m_shots.save(m_root.view(), name));
}

void TestUpdateDialog::followsTheDownloadAndClosesItself() {
    const std::string body(4'000'000, 'i');
    m_files->put("installer.run", body);
    m_files->put("installer.run.sig", m_key.sign(body));
    // Set before the update starts, so the transfer is sure to stop midway and the 50% state can
    // be inspected at leisure.
    m_files->hold();
    UpdateInfo info;
    info.version = "1.2.0";
    info.url = m_files->url("held", "installer.run");
    QObject screen;

    auto task = UpdateService::startInAppUpdate(&screen, info);
    QTRY_VERIFY(dialog()->property("opened").toBool());
    QCOMPARE(dialog()->property("title").toString(), "Baixando versão 1.2.0...");
    QCOMPARE(text("downloadHint"), "Ao terminar, confirme a instalação.");
    QCOMPARE(m_root.objects().dialogs->openCount(), 1);

    // Held at half of the announced length.
    QTRY_COMPARE(text("downloadPercent"), "50%");
    QCOMPARE(part("downloadBar")->property("indeterminate").toBool(), false);
    QCOMPARE(part("downloadBar")->property("value").toDouble(), 0.5);
    grab("download-dialog-50");

    // Neither Escape nor a click outside closes it.
    QTest::keyClick(m_root.view(), Qt::Key_Escape);
    QTest::mouseClick(m_root.view(), Qt::LeftButton, {}, QPoint(10, 10));
    // Gives a wrongly accepted close time to show; checking at once could pass before the dialog
    // reacted.
    QTest::qWait(100);
    QVERIFY(dialog()->property("opened").toBool());

    // The task can't finish while the second half is held, so the release has to come before
    // runTask waits for it.
    m_files->release();
    runTask(std::move(task));
    // A popup stays visible until its exit transition ends, so this waits for the complete close,
    // not just its beginning.
    QTRY_VERIFY(!dialog()->property("visible").toBool());
    QTRY_COMPARE(m_root.objects().dialogs->openCount(), 0);
    QCOMPARE(m_started.size(), 1);
    QCOMPARE(m_exits, QList<int>{0});
    QVERIFY(m_opened.isEmpty());
}

void TestUpdateDialog::closesWhenTheUpdateFails() {
    // The lists still hold the start and exit recorded by the previous test, and the checks below
    // need them empty.
    m_started.clear();
    m_exits.clear();
    m_opened.clear();
    UpdateInfo info;
    info.version = "1.3.0";
    // No file was put under this name, so the download has nothing to fetch.
    info.url = m_files->url("chunked", "nothing-here.run");
    QObject screen;
    // The dialog opens before the update's first wait, so it is seen before anything arrives.
    auto task = UpdateService::startInAppUpdate(&screen, info);
    // Checks visible, not opened: opened turns true only after the enter transition, and no event
    // loop has run yet.
    QVERIFY(dialog()->property("visible").toBool());
    QCOMPARE(text("downloadPercent"), "Iniciando...");
    QCOMPARE(part("downloadBar")->property("indeterminate").toBool(), true);
    runTask(std::move(task));

    QTRY_VERIFY(!dialog()->property("visible").toBool());
    QTRY_COMPARE(m_root.objects().dialogs->openCount(), 0);
    QVERIFY(m_started.isEmpty());
    QVERIFY(m_exits.isEmpty());
    // On failure the user is sent to the download's own address through the link opener, exactly
    // once.
    QCOMPARE(m_opened, QList<QUrl>{QUrl(info.url)});
}

int main(int argc, char** argv) {
    // The basic loop renders on the GUI thread. Qt Quick reads this variable and the graphics API
    // choice when it sets up its first window, so both come before any window exists.
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    TestUpdateDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_update_dialog.moc"
