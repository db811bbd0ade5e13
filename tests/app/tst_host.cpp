// The host program: it fails cleanly without its module and stays up with it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestHost : public QObject {
    Q_OBJECT

private slots:
    void missingModule_data();
    void missingModule();
    void startsWithItsModule();
    void refusesAnInsecureBackend();

private:
    // The window system does not matter here; offscreen runs without a display.
    static void useOffscreen(QProcess& p) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Start-up needs a backend address; nothing has to answer there for the first screen.
        env.insert("PALOMIR_BACKEND_URL", "http://127.0.0.1:9");
        env.insert("PALOMIR_BACKEND_KEY", "k");
        p.setProcessEnvironment(env);
    }
    static QString host() {
        return QDir(QCoreApplication::applicationDirPath()).filePath("palomir");
    }
};

void TestHost::missingModule_data() {
    QTest::addColumn<QByteArray>("module"); // contents of data/libapp.so, or empty for none
    QTest::newRow("no data folder") << QByteArray();
    QTest::newRow("not a library") << QByteArray("not an ELF file");
}

void TestHost::missingModule() {
    QFETCH(QByteArray, module);
    QTemporaryDir dir;
    QVERIFY(QFile::copy(host(), dir.filePath("palomir")));
    if (!module.isEmpty()) {
        QDir(dir.path()).mkdir("data");
        QFile f(dir.filePath("data/libapp.so"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(module);
    }
    QProcess p;
    useOffscreen(p);
    p.start(dir.filePath("palomir"));
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains("Failed to create view controller.\n"));
}

void TestHost::startsWithItsModule() {
    QProcess p;
    useOffscreen(p);
    p.start(host());
    QVERIFY(p.waitForStarted());
    QVERIFY2(!p.waitForFinished(1500), p.readAllStandardError().constData());
    p.terminate();
    p.waitForFinished(5000);
}

void TestHost::refusesAnInsecureBackend() {
    QProcess p;
    useOffscreen(p);
    auto env = p.processEnvironment();
    env.insert("PALOMIR_BACKEND_URL", "http://backend.example");
    p.setProcessEnvironment(env);
    p.start(host());
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    auto err = p.readAllStandardError();
    QVERIFY(err.contains("Endere"));
    QVERIFY(err.contains("Failed to create view controller."));
}

QTEST_GUILESS_MAIN(TestHost)
#include "tst_host.moc"
