// The session in the OS credential store: kept across store instances and across processes.
// Runs inside its own D-Bus session with an unlocked keyring (see with-keyring.sh).
#include "platform/backend/backend_client.h"
#include "platform/secure_store.h"
#include "run_task.h"
#include "server_fixture.h"

#include <QProcess>
#include <QtTest>

#include <iostream>

using namespace palomir;
using namespace palomir::backend;
using palomir::test::runTask;

namespace {
// The parent test and the process it starts both open the store under this name; with two
// different names the child would find no session.
const QString kService = QStringLiteral("palomir-tests");
}

// Both tests prove persistence by reading through objects that never held the value: first new
// stores in the same process, then a second run of this very program.
class TestSecureStore : public QObject {
    Q_OBJECT

private slots:
    void keptOutsideTheProcess();
    void sessionRestoredByANewProcess();
};

void TestSecureStore::keptOutsideTheProcess() {
    // Each step builds its own store, so a value kept in the writer's members could not make the
    // read succeed.
    KeychainStore writer(kService);
    QVERIFY(runTask(writer.write("chave", "valor secreto")));
    KeychainStore reader(kService);
    QCOMPARE(runTask(reader.read("chave")), std::optional<QByteArray>("valor secreto"));
    runTask(reader.remove("chave"));
    KeychainStore after(kService);
    QVERIFY(!runTask(after.read("chave")));
}

void TestSecureStore::sessionRestoredByANewProcess() {
    palomir::test::ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    QString base = QString::fromStdString(server.baseUrl());
    QString userId;
    {
        // The client and its store live in this block alone, so they are destroyed before the
        // child starts and only the user id is carried out for the comparison.
        BackendClient client({QUrl(base), palomir::test::kTestKey},
                             std::make_shared<KeychainStore>(kService));
        runTask(client.initialize());
        auto session = runTask(client.signUp("cofre@palomir.test", "segredo123"));
        QVERIFY(session);
        userId = session->userId();
    }
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--restore", base});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), userId);

    BackendClient client({QUrl(base), palomir::test::kTestKey},
                         std::make_shared<KeychainStore>(kService));
    runTask(client.initialize());
    runTask(client.signOut());
    // The same QProcess can start again because the first run has been waited for.
    child.start(QCoreApplication::applicationFilePath(), {"--restore", base});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), QString("none"));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // This must come before qExec, which would take "--restore" for an option of the test
    // framework.
    if (argc == 3 && QByteArray(argv[1]) == "--restore") {
        // The second process: restore whatever session the first one saved.
        BackendClient client({QUrl(QString::fromUtf8(argv[2])), palomir::test::kTestKey},
                             std::make_shared<KeychainStore>(kService));
        runTask(client.initialize());
        // Standard output is the answer the parent compares, so nothing else may be printed there
        // in this mode.
        std::cout << client.currentUserId().value_or("none").toStdString() << std::endl;
        return 0;
    }
    TestSecureStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secure_store.moc"
