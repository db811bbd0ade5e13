// UpdateService against a real palomir-server for the release row, and a local HTTP file server
// standing in for the host that publishes installers. The installer is a tiny script that writes
// its arguments to a marker file; the program's end is observed through the exit hook. The package
// install command is never run for real: a recorder stands in for it.
#include "client_fixture.h"
#include "file_server.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/link_opener.h"
#include "run_task.h"
#include "services/update_service.h"
#include "signing_key.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QtTest>

#include <sqlite3.h>

using namespace palomir;
using palomir::test::FileServer;
using palomir::test::runTask;

namespace {

// Length of the installer whose download is stopped halfway. Half of it is a whole number of
// bytes, 2,000,000, so the progress can be exactly 0.5.
constexpr qint64 kHeldSize = 4'000'000;

// A loopback address where nothing listens.
QString closedPort() {
    // Listening without a port number makes the system pick a free one. The port is read while the
    // probe still listens; the probe closes when the function returns, which leaves the address
    // without a listener.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

} // namespace

// Tests UpdateService with everything that reaches outside replaced by hooks: starting programs,
// ending the program, opening links, installing packages and presenting the dialog. initTestCase
// sets the hooks that stay the same, init sets the others and empties the records before each
// test, and cleanup removes the release rows. The tests run a check or an update and then compare
// what the hooks recorded.
class TestUpdateService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void isNewer_data();
    void isNewer();
    void check_data();
    void check();
    void checkAnswersOncePerRun();
    void checkWithoutABackend();
    void autoUpdateSwitch();
    void installerPath_data();
    void installerPath();
    void packageOwner_data();
    void packageOwner();
    void checkReadsTheRowOfHowItWasInstalled_data();
    void checkReadsTheRowOfHowItWasInstalled();

    void downloadShowsProgressOfTheAnnouncedLength();
    void downloadWithoutALength();
    void existingFileReplacedThroughARedirect();
    void installerNotStarted_data();
    void installerNotStarted();
    void packageInstalledThroughApt_data();
    void packageInstalledThroughApt();
    void packageManagerLeftAlone_data();
    void packageManagerLeftAlone();
    void missingPkexecFallsBackToTheBrowser();

private:
    void setRelease(const QString& platform, const QString& latest, const QString& minVersion,
                    const QString& url, const QString& notes = {});
    // Runs one statement directly on the server's database, for states that the admin command does
    // not produce here, such as a null column.
    void sql(const QString& statement);
    // A shell script that writes its arguments, one a line, to the marker file, padded to `size`.
    std::string installer(qint64 size) const;
    // Publishes `name` and its signature by the update key.
    void publish(const std::string& name, const std::string& body);
    // A release 1.2.0 at the given address, which fixes the installer's name on disk to
    // palomir-update-1.2.0 plus its ending.
    UpdateInfo info(const QString& url) const;
    // Records every dialog shown and each change it saw.
    void presentDialogs();
    // Stands in for the package install command, recording it and what the dialog showed.
    void recordInstalls();

    std::unique_ptr<test::ServerProcess> m_server;
    // The shared backend points at this client without owning it.
    std::unique_ptr<backend::BackendClient> m_client;
    std::unique_ptr<FileServer> m_files;
    QTemporaryDir m_dir;
    QTemporaryDir m_tmp; // the program's temporary directory in these tests
    // Its public half is the trusted update key, and publish signs with it.
    test::SigningKey m_key;

    // What the hooks saw.
    QList<QPointer<UpdateDownload>> m_dialogs;
    // Counts the changes from open to closed, so a value of 1 also shows that the dialog did not
    // reopen and close again.
    int m_dialogsClosed = 0;
    QStringList m_progressTexts;
    double m_lastProgress = 0;
    QList<QStringList> m_started; // program, then its arguments
    // Whether a dialog was open at the latest start of a program. It stays false when nothing was
    // started.
    bool m_dialogOpenAtStart = false;
    QList<int> m_exits;
    QList<QUrl> m_opened;
    bool m_restartWorks = true; // whether starting the packaged program succeeds
    // The package install command: what it was given, what it answers, what it saw.
    QList<QStringList> m_installs;
    // Exit code that the recorded install command returns; -1 stands for a command that did not
    // run to its end.
    int m_installExit = 0;
    QString m_textAtInstall;
    QString m_titleAtInstall;
    bool m_dialogOpenAtInstall = false;
    // The package file as it was on disk when the install command was called.
    QByteArray m_fileAtInstall;
};

void TestUpdateService::initTestCase() {
    m_key.trust();
    // Qt takes the temporary directory from TMPDIR, so downloads land in m_tmp. m_tmp itself was
    // created with the test object, before this change.
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    // Keeps the tests away from the preferences of the person running them; autoUpdateSwitch reads
    // this same file.
    UpdateService::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));

    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    m_files = std::make_unique<FileServer>();

    // Records each start. The packaged program is not really launched, and m_restartWorks answers
    // for it; the installer script is launched, so its marker file can prove that it ran.
    UpdateService::setStarter([this](const QString& program, const QStringList& args) {
        m_started.append(QStringList{program} + args);
        // The entries are QPointers, which turn null when a dialog is deleted, so the pointer is
        // tested before isOpen() is asked.
        m_dialogOpenAtStart =
            !m_dialogs.isEmpty() && m_dialogs.last() && m_dialogs.last()->isOpen();
        if (program == UpdateService::kPackagedProgram)
            return m_restartWorks;
        return QProcess::startDetached(program, args);
    });
    // Recording the code instead of ending the process lets the test go on and check it.
    UpdateService::setExit([this](int code) { m_exits.append(code); });
    // Answers true, so the service takes the link as opened, and no browser starts.
    setLinkOpener([this](const QUrl& url) {
        m_opened.append(url);
        return true;
    });
}

void TestUpdateService::recordInstalls() {
    UpdateService::setInstallRunner([this](const QString& program, const QStringList& args) {
        m_installs.append(QStringList{program} + args);
        // data() gives null for a dialog that has been deleted, and the lines below then record
        // empty texts and "not open".
        const auto* dialog = m_dialogs.isEmpty() ? nullptr : m_dialogs.last().data();
        m_dialogOpenAtInstall = dialog && dialog->isOpen();
        m_textAtInstall = dialog ? dialog->progressText() : QString();
        m_titleAtInstall = dialog ? dialog->title() : QString();
        // The package path is the last argument. The file is read during the call, which shows
        // that the download was complete before the command was given it.
        QFile file(args.last());
        m_fileAtInstall = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        return m_installExit;
    });
}

void TestUpdateService::cleanupTestCase() {
    // The hooks set in this class capture this object, so empty ones replace them before it goes
    // away.
    UpdateService::setDialogPresenter({});
    UpdateService::setStarter({});
    UpdateService::setExit({});
    UpdateService::setPackageOwner({});
    UpdateService::setInstallRunner({});
    setLinkOpener({});
    m_files.reset();
    backend::setShared(nullptr);
    m_client.reset();
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
}

void TestUpdateService::init() {
    // The service answers one check per run of the program. Without this reset only the first test
    // that checks would get an answer.
    UpdateService::resetCheckedForTests();
    presentDialogs();
    m_dialogs.clear();
    m_dialogsClosed = 0;
    m_progressTexts.clear();
    m_lastProgress = 0;
    m_started.clear();
    m_exits.clear();
    m_opened.clear();
    m_dialogOpenAtStart = false;
    m_restartWorks = true;
    m_installs.clear();
    m_installExit = 0;
    m_textAtInstall.clear();
    m_titleAtInstall.clear();
    m_dialogOpenAtInstall = false;
    m_fileAtInstall.clear();
    // The real package database: this test's binary belongs to no package.
    UpdateService::setPackageOwner({});
    // Set anew for each test, since missingPkexecFallsBackToTheBrowser takes the recorder out.
    recordInstalls();
    // A marker left by an earlier test would satisfy the wait for this test's installer.
    QFile::remove(m_dir.filePath("marker"));
}

void TestUpdateService::cleanup() {
    // A test that stops at a failed check may leave the file server holding a download back, which
    // would stall the next one.
    m_files->release();
    // Checks look for a row by platform, so a row left here could answer a later test.
    sql("DELETE FROM app_release");
}

// Writes the release row through the server's admin command. A failed comparison returns from this
// helper only: the test is marked as failed, but its function carries on.
void TestUpdateService::setRelease(const QString& platform, const QString& latest,
                                   const QString& minVersion, const QString& url,
                                   const QString& notes) {
    QString output;
    QCOMPARE(m_server->admin({"release", "set", "--platform", platform, "--latest", latest,
                              "--min-version", minVersion, "--url", url, "--notes", notes},
                             &output),
             0);
}

void TestUpdateService::sql(const QString& statement) {
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open((m_server->dataDir() + "/palomir.db").toUtf8().constData(), &db),
             SQLITE_OK);
    // The running server has the same database file open, so a lock is waited for, up to five
    // seconds, instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    const int rc = sqlite3_exec(db, statement.toUtf8().constData(), nullptr, nullptr, nullptr);
    // Closed before the result is compared, because a failed QCOMPARE returns and would leave the
    // connection open.
    sqlite3_close(db);
    QCOMPARE(rc, SQLITE_OK);
}

// The script ends with "exit 0" before the padding, and the padding is made of comment lines, so
// the size has no effect on what it does.
std::string TestUpdateService::installer(qint64 size) const {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                         m_dir.filePath("marker").toStdString() + "'\nexit 0\n";
    // Each round adds up to 99 signs and a line break, and the last round fits exactly: with 250
    // bytes to go it adds 100, 100 and then 49 + 1. A size below the script's own length adds
    // nothing and returns the script whole.
    while (qint64(script.size()) < size)
        script += std::string(std::min<qint64>(99, size - qint64(script.size()) - 1), '#') + "\n";
    return script;
}

// The signature lies beside the file under the same name plus ".sig". Tests for a bad signature
// replace or remove that entry after this call.
void TestUpdateService::publish(const std::string& name, const std::string& body) {
    m_files->put(name, body);
    m_files->put(name + ".sig", m_key.sign(body));
}

void TestUpdateService::presentDialogs() {
    UpdateService::setDialogPresenter([this](UpdateDownload* d) {
        m_dialogs.append(d);
        // The signal comes for opening as well as closing, so the state is asked and only closings
        // are counted.
        connect(d, &UpdateDownload::openChanged, this, [this, d] {
            if (!d->isOpen())
                ++m_dialogsClosed;
        });
        // Keeps each text in the order shown, since the final text alone would not tell what came
        // before.
        connect(d, &UpdateDownload::progressChanged, this, [this, d] {
            m_progressTexts.append(d->progressText());
            m_lastProgress = d->progress();
        });
    });
}

UpdateInfo TestUpdateService::info(const QString& url) const {
    UpdateInfo i;
    i.version = "1.2.0";
    i.url = url;
    return i;
}

// ---- the release check ----

void TestUpdateService::isNewer_data() {
    // The rows compare against the running version, 1.1.0. Up to three parts count, from the left,
    // and a part that is missing or not a plain number counts as 0.
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same") << "1.1.0" << false;
    QTest::newRow("older patch") << "1.0.9" << false;
    QTest::newRow("newer patch") << "1.1.1" << true;
    QTest::newRow("two parts") << "1.2" << true;
    QTest::newRow("newer major") << "2.0.0" << true;
    QTest::newRow("one part") << "2" << true;
    // The missing third part is 0, which makes this equal to 1.1.0.
    QTest::newRow("short equal") << "1.1" << false;
    QTest::newRow("fourth part ignored") << "1.1.0.9" << false;
    // The last part, "0-beta", reads as 0. That changes nothing, because the 2 in the middle has
    // already decided.
    QTest::newRow("suffix counts as 0") << "1.2.0-beta" << true;
    // Here the suffix sits on the deciding part: "1-rc" reads as 0, giving 1.1.0, which is not
    // newer.
    QTest::newRow("suffix on the changed part") << "1.1.1-rc" << false;
    QTest::newRow("numbers, not text") << "1.0.10" << false;
    QTest::newRow("two digits newer") << "1.10.0" << true;
    // Spaces are trimmed from each part, not just from the ends of the text.
    QTest::newRow("spaces trimmed") << " 1 . 2 . 0 " << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not a version") << "abc" << false;
}

void TestUpdateService::isNewer() {
    QFETCH(QString, version);
    QFETCH(bool, newer);
    QCOMPARE(UpdateService::_isNewer(version), newer);
}

void TestUpdateService::check_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("minVersion"); // "null" stores no value
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("notes"); // "null" stores no value
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("mandatory");

    // Rows are stored for the platform the test runs on, and the last row deliberately for a
    // different one.
    const auto here = UpdateService::platform();
    const QString url = "https://downloads.palomir.test/palomir-1.2.0.run";
    QTest::newRow("same version") << here << "1.1.0"
                                  << "1.0.0" << url << "" << false << false;
    QTest::newRow("older") << here << "1.0.9"
                           << "1.0.0" << url << "" << false << false;
    QTest::newRow("1.1.1") << here << "1.1.1"
                           << "1.0.0" << url << "Correções" << true << false;
    QTest::newRow("1.2") << here << "1.2"
                         << "1.0.0" << url << "" << true << false;
    // A minimum equal to the running version does not make the update mandatory; only a higher one
    // does.
    QTest::newRow("2.0.0") << here << "2.0.0"
                           << "1.1.0" << url << "" << true << false;
    QTest::newRow("no minimum") << here << "1.2.0"
                                << "null" << url << "null" << true << false;
    QTest::newRow("minimum above the running version") << here << "1.2.0"
                                                       << "1.2.0" << url << "" << true << true;
    // Without an address there is nothing to download, so no update is offered, even though the
    // minimum would make it mandatory.
    QTest::newRow("empty address") << here << "1.2.0"
                                   << "1.2.0"
                                   << ""
                                   << "" << false << false;
    QTest::newRow("only another platform") << (here == "linux" ? "windows" : "linux") << "9.0.0"
                                           << "9.0.0" << url << "" << false << false;
}

// Stores one release row, asks the service and compares the whole answer. "null" goes to the admin
// command as an empty text and is then turned into a real NULL by sql; those statements need no
// condition, because cleanup leaves this row as the only one.
void TestUpdateService::check() {
    QFETCH(QString, platform);
    QFETCH(QString, latest);
    QFETCH(QString, minVersion);
    QFETCH(QString, url);
    QFETCH(QString, notes);
    QFETCH(bool, update);
    QFETCH(bool, mandatory);

    setRelease(platform, latest, minVersion == "null" ? "" : minVersion, url,
               notes == "null" ? "" : notes);
    if (minVersion == "null")
        sql("UPDATE app_release SET min_version = NULL");
    if (notes == "null")
        sql("UPDATE app_release SET notes = NULL");

    auto answer = runTask(UpdateService::check());
    QCOMPARE(answer.has_value(), update);
    // Without an update there is no value to read, so the comparisons below are skipped.
    if (!update)
        return;
    QCOMPARE(answer->version, latest);
    QCOMPARE(answer->url, url);
    // A NULL in the notes column has to read as an empty text.
    QCOMPARE(answer->notes, notes == "null" ? QString() : notes);
    QCOMPARE(answer->mandatory, mandatory);
}

void TestUpdateService::checkAnswersOncePerRun() {
    setRelease(UpdateService::platform(), "1.2.0", "1.0.0", "https://downloads.palomir.test/x");
    // The second call is made while the first still waits for the backend.
    auto first = UpdateService::check();
    // The one check is used up when it begins and not when it is answered, so this call finds
    // nothing although no answer has arrived yet.
    auto second = runTask(UpdateService::check());
    QVERIFY(!second);
    auto answer = runTask(std::move(first));
    QVERIFY(answer);
    QCOMPARE(answer->version, "1.2.0");
    // The same release is still stored, so the empty answer comes from the used-up check.
    QVERIFY(!runTask(UpdateService::check()));
}

void TestUpdateService::checkWithoutABackend() {
    backend::BackendClient unreachable({QUrl(closedPort()), test::kTestKey},
                                       std::make_shared<MemoryStore>());
    // The shared pointer now refers to a local object. It is set back right after the call and
    // before any check, because a failed QVERIFY would return and leave it pointing at a destroyed
    // client.
    backend::setShared(&unreachable);
    auto answer = runTask(UpdateService::check());
    backend::setShared(m_client.get());
    QVERIFY(!answer);
    // The failed check used up the run's one check.
    setRelease(UpdateService::platform(), "1.2.0", "1.0.0", "https://downloads.palomir.test/x");
    // A newer release is available and the backend is reachable again, so only the used-up check
    // explains an empty answer.
    QVERIFY(!runTask(UpdateService::check()));
}

void TestUpdateService::autoUpdateSwitch() {
    // Nothing has been stored yet, which means off.
    QVERIFY(!runTask(UpdateService::autoUpdateEnabled()));
    runTask(UpdateService::setAutoUpdate(true));
    QVERIFY(runTask(UpdateService::autoUpdateEnabled()));
    // Stored under its key in the preference file, not only in memory.
    QSettings stored(m_dir.filePath("prefs.ini"), QSettings::IniFormat);
    QCOMPARE(stored.value("auto_update_enabled").toBool(), true);
    runTask(UpdateService::setAutoUpdate(false));
    QVERIFY(!runTask(UpdateService::autoUpdateEnabled()));
}

// Letters and digits of ASCII, dot, plus, hyphen and underscore stay in the name; each other
// character becomes one underscore. The ending follows the kind of install: .deb for the package,
// .run otherwise.
void TestUpdateService::installerPath_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("package");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "1.2.0" << false << "palomir-update-1.2.0.run";
    QTest::newRow("package") << "1.2.0" << true << "palomir-update-1.2.0.deb";
    QTest::newRow("Debian revision kept")
        << "1.2.0+deb12u1-2_x" << true << "palomir-update-1.2.0+deb12u1-2_x.deb";
    // The dots stay, but without the slashes they are part of a single file name and lead nowhere.
    QTest::newRow("climbs out of the folder")
        << "1.0/../../x" << false << "palomir-update-1.0_.._.._x.run";
    QTest::newRow("absolute path") << "/etc/passwd" << true << "palomir-update-_etc_passwd.deb";
    QTest::newRow("backslash, space and tilde")
        << "1.2 rc\\1~b" << false << "palomir-update-1.2_rc_1_b.run";
    QTest::newRow("non-ASCII letter") << "versão" << false << "palomir-update-vers_o.run";
    QTest::newRow("line break") << "1.2\n0" << false << "palomir-update-1.2_0.run";
    // An empty version is not refused; it yields a name with nothing between the hyphen and the
    // ending.
    QTest::newRow("empty") << "" << false << "palomir-update-.run";
}

void TestUpdateService::installerPath() {
    QFETCH(QString, version);
    QFETCH(bool, package);
    QFETCH(QString, name);
    const auto path = UpdateService::installerPath(
        version, package ? UpdateService::Install::Package : UpdateService::Install::Standalone);
    QCOMPARE(path, m_tmp.filePath(name));
    // Whatever the version text holds, the file has to lie directly in the temporary directory.
    QCOMPARE(QFileInfo(path).absolutePath(), m_tmp.path());
}

// An empty owner stands for everything that is not exactly one file of exactly one package.
void TestUpdateService::packageOwner_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("owner");
    QTest::newRow("a file of a package") << "/usr/bin/dpkg-query"
                                         << "dpkg";
    // For such a package dpkg names the owner with its architecture, as in libc6:amd64; the part
    // from the colon on has to go.
    QTest::newRow("architecture qualifier dropped") << "/usr/share/doc/libc6/copyright"
                                                    << "libc6";
    QTest::newRow("the test in the build folder")
        << QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath() << "";
    // Many packages contain this folder, so no single one can be called its owner.
    QTest::newRow("a folder of several packages") << "/usr/bin"
                                                  << "";
    // dpkg-query reads a search text as a pattern. This one would match its own program file, but
    // no file has that literal name, so there must be no owner.
    QTest::newRow("a pattern matching a packaged file") << "/usr/bin/dpkg-quer*"
                                                        << "";
    QTest::newRow("no such file") << "/usr/bin/palomir-nothing-here"
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUpdateService::packageOwner() {
    // The expected owners come from a real dpkg database, which other distributions do not have.
    if (!QFile::exists("/usr/bin/dpkg-query"))
        QSKIP("no package database on this machine");
    QFETCH(QString, path);
    QFETCH(QString, owner);
    QCOMPARE(runTask(UpdateService::packageOwner(path)), owner);
    // Unless told otherwise, the service asks the same database about itself.
    QCOMPARE(runTask(UpdateService::installed()), UpdateService::Install::Standalone);
}

// The package's own row is read only when the owner is exactly "palomir". The name
// "palomir-server" begins the same way and still counts as not installed from the package.
void TestUpdateService::checkReadsTheRowOfHowItWasInstalled_data() {
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("version");
    QTest::newRow("from the package") << "palomir"
                                      << "1.3.0";
    QTest::newRow("from no package") << ""
                                     << "1.2.0";
    QTest::newRow("from another package") << "palomir-server"
                                          << "1.2.0";
}

void TestUpdateService::checkReadsTheRowOfHowItWasInstalled() {
    QFETCH(QString, owner);
    QFETCH(QString, version);
    QStringList asked;
    // Captures locals of this function by reference, so it must not be called after the test
    // returns; init puts the default back before the next test.
    UpdateService::setPackageOwner([&](const QString& path) {
        asked.append(path);
        return owner;
    });
    // Both rows are newer than the running version, so the answer's version tells which of them
    // was read.
    setRelease("linux", "1.2.0", "1.0.0", "https://downloads.palomir.test/palomir-1.2.0.run");
    setRelease("linux-deb", "1.3.0", "1.0.0", "https://downloads.palomir.test/palomir_1.3.0.deb");

    const auto answer = runTask(UpdateService::check());
    QVERIFY(answer);
    QCOMPARE(answer->version, version);
    QCOMPARE(answer->url.endsWith(".deb"), owner == "palomir");
    // The owner is looked up once per check, for the running program's path with symbolic links
    // resolved.
    QCOMPARE(asked,
             QStringList{QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()});
}

// ---- download and start ----

void TestUpdateService::downloadShowsProgressOfTheAnnouncedLength() {
    const auto body = installer(kHeldSize);
    publish("installer.run", body);
    // Set before the update starts, so the file server can keep the download at its halfway point
    // until release is called.
    m_files->hold();
    QObject screen;

    double atHalf = -1;
    QString textAtHalf;
    auto task =
        UpdateService::startInAppUpdate(&screen, info(m_files->url("held", "installer.run")));
    // The dialog is already there before the task is run to its end, which is what allows the
    // signal below to be connected in time.
    QCOMPARE(m_dialogs.size(), 1);
    // A guarded pointer, because the dialog may be deleted once the update is over.
    QPointer<UpdateDownload> dialog = m_dialogs.first();
    QCOMPARE(dialog->title(), "Baixando versão 1.2.0...");
    QCOMPARE(dialog->progressText(), "Iniciando...");
    QVERIFY(dialog->isOpen());
    connect(dialog, &UpdateDownload::progressChanged, this, [&] {
        // Takes the first report at or past the half and ignores later ones. Releasing from here
        // lets the rest of the file through; without it the held download would not finish.
        if (atHalf < 0 && dialog->progress() >= 0.5) {
            atHalf = dialog->progress();
            textAtHalf = dialog->progressText();
            m_files->release();
        }
    });
    runTask(std::move(task));

    // Exactly half of the announced 4,000,000 bytes: progress is measured against the length the
    // host gives.
    QCOMPARE(atHalf, 0.5);
    QCOMPARE(textAtHalf, "50%");
    QCOMPARE(m_lastProgress, 1.0);
    QCOMPARE(m_progressTexts.last(), "100%");
    QCOMPARE(m_dialogsClosed, 1);
    QVERIFY(!m_dialogOpenAtStart); // closed before the installer starts

    const auto path = UpdateService::installerPath("1.2.0");
    QCOMPARE(path, m_tmp.filePath("palomir-update-1.2.0.run"));
    QCOMPARE(m_started.size(), 1);
    QCOMPARE(m_started.first(), QStringList({path, "/VERYSILENT", "/NORESTART"}));
    // The program ends itself with code 0 once the installer has been started.
    QCOMPARE(m_exits, QList<int>{0});
    QVERIFY(m_opened.isEmpty());
    // The script runs on its own, so its output is waited for. The size is tested rather than the
    // existence, because the shell creates the file empty before it writes.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_dir.filePath("marker")).size() > 0, 10000);
    QFile marker(m_dir.filePath("marker"));
    QVERIFY(marker.open(QIODevice::ReadOnly));
    // One argument a line, which shows that the script received both, separately and in this
    // order.
    QCOMPARE(marker.readAll(), "/VERYSILENT\n/NORESTART\n");
}

void TestUpdateService::downloadWithoutALength() {
    // Served in chunks without an announced length, so there is no total from which a percentage
    // could be worked out.
    publish("installer.run", installer(1'500'000));
    QObject screen;
    runTask(
        UpdateService::startInAppUpdate(&screen, info(m_files->url("chunked", "installer.run"))));

    QCOMPARE(m_dialogs.size(), 1);
    QVERIFY(m_progressTexts.isEmpty()); // "Iniciando..." throughout
    QCOMPARE(m_dialogsClosed, 1);
    QCOMPARE(m_started.size(), 1);
    QCOMPARE(m_exits, QList<int>{0});
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_dir.filePath("marker")).size() > 0, 10000);
}

void TestUpdateService::existingFileReplacedThroughARedirect() {
    const auto body = installer(200'000);
    publish("installer.run", body);
    const auto path = UpdateService::installerPath("1.2.0");
    {
        // The block closes the file, so its bytes are on disk before the download writes to the
        // same path.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(500'000, 'x')); // longer than the new one: no tail may remain
    }
    QObject screen;
    // The "moved" address answers with a redirect, which the download has to follow.
    runTask(UpdateService::startInAppUpdate(&screen, info(m_files->url("moved", "installer.run"))));

    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray::fromStdString(body));
    // The old file was written as plain data, so the right to execute has to be set by the
    // service; without it the script could not be started.
    QVERIFY(written.permissions() & QFile::ExeOwner);
    QCOMPARE(m_started.size(), 1);
    QCOMPARE(m_exits, QList<int>{0});
}

// Ways in which an update must stop before the installer is started. The route says where the file
// is fetched from, the signature what is published beside it; with "good" only the download itself
// goes wrong.
void TestUpdateService::installerNotStarted_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("signature");
    QTest::newRow("signed by another key") << "files"
                                           << "other key";
    QTest::newRow("no signature published") << "files"
                                            << "missing";
    QTest::newRow("signature cut short") << "files"
                                         << "short";
    QTest::newRow("no public key set") << "files"
                                       << "no key set";
    // The valid signature is followed by 2 MiB of zero bytes. It has to be refused as a whole, not
    // accepted for its beginning.
    QTest::newRow("oversized signature, the right one first") << "files"
                                                              << "oversized";
    // The environment variable names the key that really signed the file, so this row fails if
    // that variable is ever taken into account.
    QTest::newRow("the environment names the signer's key") << "files"
                                                            << "key from the environment";
    QTest::newRow("installer missing (404)") << "absent"
                                             << "good";
    QTest::newRow("host unreachable") << "unreachable"
                                      << "good";
}

void TestUpdateService::installerNotStarted() {
    QFETCH(QString, route);
    QFETCH(QString, signature);
    const auto body = installer(100'000);
    publish("installer.run", body);
    if (signature == "other key") {
        // A key made on the spot: the signature is well formed and fits the file, but its signer
        // is not the trusted one.
        m_files->put("installer.run.sig", test::SigningKey().sign(body));
    } else if (signature == "missing") {
        m_files->remove("installer.run.sig");
    } else if (signature == "short") {
        m_files->put("installer.run.sig", m_key.sign(body).substr(0, 63));
    } else if (signature == "oversized") {
        m_files->put("installer.run.sig", m_key.sign(body) + std::string(2 << 20, '\0'));
    }
    // Used only in the row about the environment; it is created here so that the same key signs
    // and is named in the variable.
    const test::SigningKey other;
    if (signature == "no key set")
        update_signature::trustForTesting(QString());
    if (signature == "key from the environment") {
        m_files->put("installer.run.sig", other.sign(body));
        qputenv("PALOMIR_UPDATE_PUBLIC_KEY", other.publicHex().c_str());
    }

    QString url = m_files->url("files", "installer.run");
    if (route == "absent") {
        url = m_files->url("files", "nothing-here.run");
    } else if (route == "unreachable") {
        url = closedPort() + "/installer.run";
    }
    QObject screen;
    runTask(UpdateService::startInAppUpdate(&screen, info(url)));
    // Undone before the checks, because a failed check returns at once and would leave the
    // variable and the missing key to later tests.
    qunsetenv("PALOMIR_UPDATE_PUBLIC_KEY");
    m_key.trust();

    QVERIFY(m_started.isEmpty());
    QVERIFY(m_exits.isEmpty());
    // The fallback is the browser, opened once with the address of the installer as given in the
    // release.
    QCOMPARE(m_opened, QList<QUrl>{QUrl(url)});
    QCOMPARE(m_dialogs.size(), 1);
    // The dialog closes on failure too, and no second one is presented.
    QCOMPARE(m_dialogsClosed, 1);
}

// The outcome hangs on two things. Any exit code other than 0 opens the browser and leaves the
// program running; with 0 the browser stays shut, and the program ends only if its new version
// could be started.
void TestUpdateService::packageInstalledThroughApt_data() {
    QTest::addColumn<int>("installExit"); // -1: the command never ran to an end
    QTest::addColumn<bool>("restartWorks");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<bool>("browser");
    QTest::newRow("installed and restarted") << 0 << true << true << false;
    // The new version runs from the next start; its download would not help.
    QTest::newRow("installed, restart refused") << 0 << false << false << false;
    // 126 and 127 are pkexec's own codes, for a dismissed prompt and for a missing authorisation.
    // Other codes come from the command it ran.
    QTest::newRow("password prompt dismissed") << 126 << true << false << true;
    QTest::newRow("not authorised") << 127 << true << false << true;
    QTest::newRow("apt-get failed") << 100 << true << false << true;
    QTest::newRow("command did not run") << -1 << true << false << true;
}

void TestUpdateService::packageInstalledThroughApt() {
    QFETCH(int, installExit);
    QFETCH(bool, restartWorks);
    QFETCH(bool, ends);
    QFETCH(bool, browser);
    // Makes the service believe that it was installed from its package, which selects the apt
    // route.
    UpdateService::setPackageOwner([](const QString&) { return QString("palomir"); });
    m_installExit = installExit;
    m_restartWorks = restartWorks;
    // Only the beginning looks like a Debian package. That is enough, because the recorder reads
    // the file without installing it.
    const std::string body = "!<arch>\ndebian-binary   " + std::string(300'000, 'd');
    publish("palomir_1.2.0_amd64.deb", body);
    const auto url = m_files->url("files", "palomir_1.2.0_amd64.deb");

    QObject screen;
    runTask(UpdateService::startInAppUpdate(&screen, info(url)));

    const auto path = m_tmp.filePath("palomir-update-1.2.0.deb");
    // Both programs are named by full path, and --yes is there because apt-get has no terminal to
    // ask its question on.
    const QStringList command{"/usr/bin/pkexec", "/usr/bin/apt-get", "install", "--yes", path};
    QCOMPARE(m_installs, QList<QStringList>{command});
    QCOMPARE(m_fileAtInstall, QByteArray::fromStdString(body));
    // Unlike with the installer script, the dialog stays open during the installation and shows
    // its state.
    QVERIFY(m_dialogOpenAtInstall);
    QCOMPARE(m_textAtInstall, "Instalando...");
    QCOMPARE(m_titleAtInstall, "Instalando versão 1.2.0...");
    QCOMPARE(m_dialogsClosed, 1);
    // The packaged program is started without arguments, and only after a successful installation.
    QCOMPARE(m_started, installExit == 0 ? QList<QStringList>{{UpdateService::kPackagedProgram}}
                                         : QList<QStringList>{});
    QVERIFY(!m_dialogOpenAtStart);
    // After a refused restart the old program keeps running, so the user is not left without one.
    QCOMPARE(m_exits, ends ? QList<int>{0} : QList<int>{});
    QCOMPARE(m_opened, browser ? QList<QUrl>{QUrl(url)} : QList<QUrl>{});
}

// Cases in which the install command must not be called: the program does not belong to the
// package, or the file is not signed by the trusted key.
void TestUpdateService::packageManagerLeftAlone_data() {
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("signature");
    QTest::newRow("owned by no package") << ""
                                         << "good";
    QTest::newRow("owned by another package") << "palomir-server"
                                              << "good";
    QTest::newRow("package, signed by another key") << "palomir"
                                                    << "other key";
}

void TestUpdateService::packageManagerLeftAlone() {
    QFETCH(QString, owner);
    QFETCH(QString, signature);
    UpdateService::setPackageOwner([owner](const QString&) { return owner; });
    const auto body = installer(100'000);
    // The published name has no ending, so the .run expected below has to come from the kind of
    // install and not from the address.
    publish("installer", body);
    if (signature == "other key")
        m_files->put("installer.sig", test::SigningKey().sign(body));
    const auto url = m_files->url("files", "installer");

    QObject screen;
    runTask(UpdateService::startInAppUpdate(&screen, info(url)));

    // True for all rows; what happens instead depends on the signature.
    QVERIFY(m_installs.isEmpty());
    QCOMPARE(m_dialogsClosed, 1);
    // The package with a bad signature ends like any other failed update: nothing is started and
    // the address goes to the browser.
    if (signature != "good") {
        QVERIFY(m_started.isEmpty());
        QVERIFY(m_exits.isEmpty());
        QCOMPARE(m_opened, QList<QUrl>{QUrl(url)});
        return;
    }
    // With a good signature the file is treated as a standalone installer and started directly.
    const auto path = m_tmp.filePath("palomir-update-1.2.0.run");
    const QStringList start{path, "/VERYSILENT", "/NORESTART"};
    QCOMPARE(m_started, QList<QStringList>{start});
    QCOMPARE(m_exits, QList<int>{0});
    QVERIFY(m_opened.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_dir.filePath("marker")).size() > 0, 10000);
}

void TestUpdateService::missingPkexecFallsBackToTheBrowser() {
    // The service's own install command runs in this test, so it makes sense only where that
    // command cannot start.
    if (QFile::exists("/usr/bin/pkexec"))
        QSKIP("pkexec is installed here: the real install command would ask for a password");
    UpdateService::setPackageOwner([](const QString&) { return QString("palomir"); });
    // Takes out the recorder that init put in, which brings the real command back.
    UpdateService::setInstallRunner({});
    const std::string body = "!<arch>\n" + std::string(1000, 'd');
    publish("palomir.deb", body);
    const auto url = m_files->url("files", "palomir.deb");

    QObject screen;
    runTask(UpdateService::startInAppUpdate(&screen, info(url)));

    // No pkexec counts as a failed installation: the program stays open, the dialog closes and the
    // browser gets the address.
    QVERIFY(m_started.isEmpty());
    QVERIFY(m_exits.isEmpty());
    QCOMPARE(m_opened, QList<QUrl>{QUrl(url)});
    QCOMPARE(m_dialogsClosed, 1);
}

// The application object comes first, since the network calls need its event loop and the tests
// ask it for the program's path. The test object is destroyed before it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TestUpdateService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_update_service.moc"
