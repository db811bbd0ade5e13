// The host program: it fails cleanly without its module and stays up with it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "version.h"

// Runs the built program as a child process and judges it from outside, by whether it stays up,
// its exit code and what it prints. The tests share no state: each has its own QProcess, and those
// that need another file layout copy the program into a temporary folder.
class TestHost : public QObject {
    Q_OBJECT

private slots:
    void missingModule_data();
    void missingModule();
    void startsWithItsModule();
    void startsFromAnInstalledTree();
    void refusesAnInsecureBackend();
    void namesAMissingSetting_data();
    void namesAMissingSetting();
    void printsItsVersion();

private:
    // The window system does not matter here; offscreen runs without a display.
    static void useOffscreen(QProcess& p) {
        // setProcessEnvironment replaces the whole environment, so it starts from the current one
        // to keep such things as library paths.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Start-up needs a backend address; nothing has to answer there for the first screen.
        env.insert("PALOMIR_BACKEND_URL", "http://127.0.0.1:9");
        env.insert("PALOMIR_BACKEND_KEY", "k");
        p.setProcessEnvironment(env);
    }
    // The program is expected in the same folder as this test's executable.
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
    // The copy leaves the build's data folder behind, so the program finds no module beside it.
    // QFile::copy keeps the execute permission.
    QVERIFY(QFile::copy(host(), dir.filePath("palomir")));
    if (!module.isEmpty()) {
        QDir(dir.path()).mkdir("data");
        // The file closes at the end of this block, which flushes the bytes to disk before the
        // program starts.
        QFile f(dir.filePath("data/libapp.so"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(module);
    }
    QProcess p;
    useOffscreen(p);
    p.start(dir.filePath("palomir"));
    QVERIFY(p.waitForFinished(20000));
    // Checked before the exit code, which means something only after a normal exit. A crash must
    // not pass for a refusal.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains("Failed to create view controller.\n"));
}

void TestHost::startsWithItsModule() {
    QProcess p;
    useOffscreen(p);
    p.start(host());
    QVERIFY(p.waitForStarted());
    // Here a timeout is the success: still running after 1.5 seconds means start-up did not give
    // up. An earlier exit fails with the program's error output.
    QVERIFY2(!p.waitForFinished(1500), p.readAllStandardError().constData());
    p.terminate();
    p.waitForFinished(5000);
}

// Installed, the program is in bin/ and its module in a library folder, named relative to bin/.
void TestHost::startsFromAnInstalledTree() {
    QTemporaryDir dir;
    const QDir root(dir.path());
    // The macro is a string literal, joined to "bin/" at compile time. cleanPath resolves any ".."
    // in it as text: a value such as "../lib/x" would give lib/x under the root.
    const QString moduleDir = QDir::cleanPath(root.filePath("bin/" PALOMIR_INSTALLED_MODULE));
    QVERIFY(root.mkpath("bin") && root.mkpath(moduleDir));
    QVERIFY(QFile::copy(host(), root.filePath("bin/palomir")));
    // No data folder is made next to the copied program, so staying up shows that the module was
    // found at its installed place.
    QVERIFY(QFile::copy(QDir(QCoreApplication::applicationDirPath()).filePath("data/libapp.so"),
                        QDir(moduleDir).filePath("libapp.so")));
    QProcess p;
    useOffscreen(p);
    p.start(root.filePath("bin/palomir"));
    QVERIFY(p.waitForStarted());
    QVERIFY2(!p.waitForFinished(1500), p.readAllStandardError().constData());
    p.terminate();
    p.waitForFinished(5000);
}

void TestHost::refusesAnInsecureBackend() {
    QProcess p;
    useOffscreen(p);
    // processEnvironment() returns a copy, so the change must be set back. It has to follow
    // useOffscreen, which would otherwise overwrite the address.
    auto env = p.processEnvironment();
    env.insert("PALOMIR_BACKEND_URL", "http://backend.example");
    p.setProcessEnvironment(env);
    p.start(host());
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    auto err = p.readAllStandardError();
    // Matches only the plain ASCII start of the word in the raw output bytes.
    QVERIFY(err.contains("Endere"));
    QVERIFY(err.contains("Failed to create view controller."));
}

// An empty string leaves the variable set but empty; it is not removed from the environment.
void TestHost::namesAMissingSetting_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("named");
    QTest::newRow("no address") << ""
                                << "k" << QStringList{"PALOMIR_BACKEND_URL"};
    QTest::newRow("no key") << "http://127.0.0.1:9"
                            << "" << QStringList{"PALOMIR_BACKEND_KEY"};
    QTest::newRow("neither") << ""
                             << "" << QStringList{"PALOMIR_BACKEND_URL", "PALOMIR_BACKEND_KEY"};
}

void TestHost::namesAMissingSetting() {
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(QStringList, named);
    QProcess p;
    useOffscreen(p);
    auto env = p.processEnvironment();
    env.insert("PALOMIR_BACKEND_URL", url);
    env.insert("PALOMIR_BACKEND_KEY", key);
    p.setProcessEnvironment(env);
    p.start(host());
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    const int failed = err.indexOf("Failed to create view controller.");
    // Greater than 0, not just found: some text has to precede the final message.
    QVERIFY2(failed > 0, qPrintable(err));
    // The line that names what is missing comes first.
    for (const QString& setting :
         {QString("PALOMIR_BACKEND_URL"), QString("PALOMIR_BACKEND_KEY")}) {
        const int at = err.indexOf(setting);
        // Tests both directions. In the "no key" row PALOMIR_BACKEND_KEY must appear before the
        // failure line, and PALOMIR_BACKEND_URL must not.
        QVERIFY2((at >= 0 && at < failed) == named.contains(setting), qPrintable(err));
    }
}

// Without a module and with a window system it cannot reach: the answer needs neither.
void TestHost::printsItsVersion() {
    QTemporaryDir dir;
    QVERIFY(QFile::copy(host(), dir.filePath("palomir")));
    QProcess p;
    // Does not use useOffscreen: with xcb and no display, creating a GUI application would abort,
    // so exit code 0 shows that the version is answered before that.
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    p.setProcessEnvironment(env);
    p.start(dir.filePath("palomir"), {"--version"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    // The whole output is compared, newline included, and the error output must be empty, so a
    // stray warning fails too.
    QCOMPARE(p.readAllStandardOutput(), QByteArray("PALOMIR ") + palomir::kVersion + '\n');
    QCOMPARE(p.readAllStandardError(), QByteArray());
}

// A QCoreApplication is enough for QProcess and applicationDirPath(), so the test itself needs no
// display.
QTEST_GUILESS_MAIN(TestHost)
#include "tst_host.moc"
