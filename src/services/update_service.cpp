/*
 * Looks for a newer release once per run and, when asked, downloads it, checks its signature and
 * installs or starts it. check() first finds out whether the running program belongs to a system
 * package, since that decides which release row is asked for. startInAppUpdate() then takes the
 * file through downloadTo(), verified() and either installPackage() or a detached start, while an
 * UpdateDownload carries the state to the dialog. If nothing could be installed, the release
 * address is opened instead. The file-level variables hold the once-only flag, the preferences and
 * replaceable actions that are consulted before the real ones.
 */
#include "services/update_service.h"

#include "services/row.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/link_opener.h"
#include "platform/update_signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QScopedPointer>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cmath>

namespace palomir {

namespace {
Q_LOGGING_CATEGORY(lc, "palomir.update")

const QString kAutoUpdate = QStringLiteral("auto_update_enabled");
// A download that receives nothing for this long is a broken connection: without it a stalled
// server would keep the buttonless dialog up for ever.
constexpr auto kStallTimeout = std::chrono::seconds(30);
// A detached signature is 64 bytes; anything much larger is not one.
constexpr qint64 kMaxSignatureBytes = 1024;
// A query of the local package database; more than this means something is wrong with it.
constexpr auto kPackageQueryTimeout = std::chrono::seconds(10);
// How much of a failed install's output goes to the log.
constexpr qsizetype kInstallLogBytes = 2000;

// Shared by the whole process: once a check has begun, later calls to check() answer nothing, even
// if that first one failed.
bool g_checked = false;
std::unique_ptr<QSettings> g_preferences;
// This one has no built-in counterpart: while it is empty the update runs without a dialog. The
// functions below replace a real action when set, and the real action runs when they are empty.
std::function<void(UpdateDownload*)> g_present;
std::function<bool(const QString&, const QStringList&)> g_start;
std::function<void(int)> g_exit;
std::function<QString(const QString&)> g_owner;
std::function<int(const QString&, const QStringList&)> g_install;

QSettings& preferences() {
    // Created on first use, because a default QSettings takes the organisation and application
    // names that are set at the moment it is constructed.
    if (!g_preferences)
        g_preferences = std::make_unique<QSettings>();
    return *g_preferences;
}

bool startDetached(const QString& program, const QStringList& args) {
    if (g_start)
        return g_start(program, args);
    return QProcess::startDetached(program, args);
}

void exitProgram(int code) {
    if (g_exit)
        g_exit(code);
    else
        QCoreApplication::exit(code);
}

// Installs the downloaded package the way the package manager does, as the administrator after
// their password. No time limit: the password prompt waits for the viewer.
QCoro::Task<bool> installPackage(QString path) {
    // Absolute paths and a separate argument list: neither PATH nor a shell has a part in what
    // runs as administrator.
    const auto program = QStringLiteral("/usr/bin/pkexec");
    const QStringList args{QStringLiteral("/usr/bin/apt-get"), QStringLiteral("install"),
                           QStringLiteral("--yes"), path};
    // Stays -1 when the process crashes, so a run without a normal exit counts as a failure.
    int code = -1;
    if (g_install) {
        code = g_install(program, args);
    } else {
        QProcess process;
        // With no input to read from, apt-get could not get an answer to a question; --yes above
        // keeps it from asking.
        process.setStandardInputFile(QProcess::nullDevice());
        // Merged so that the single readAll() below returns errors and normal output together, in
        // the order they came.
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (!co_await qCoro(process).start(program, args)) {
            qCWarning(lc) << "cannot start" << program << process.errorString();
            co_return false;
        }
        // A timeout of -1 waits without limit, and the event loop keeps running meanwhile.
        co_await qCoro(process).waitForFinished(std::chrono::milliseconds(-1));
        if (process.exitStatus() == QProcess::NormalExit)
            code = process.exitCode();
        if (code != 0)
            qCWarning(lc).noquote()
                << "install output:"
                << QString::fromLocal8Bit(process.readAll().right(kInstallLogBytes));
    }
    // pkexec itself uses 126 for a dismissed prompt and 127 for a refused authorisation. The split
    // only changes the log line; the result is false either way.
    if (code == 126 || code == 127)
        qCWarning(lc) << "package install cancelled or not authorised, exit" << code;
    else if (code != 0)
        qCWarning(lc) << "package install failed, exit" << code;
    co_return code == 0;
}

// Splits at the dots and reads a part that is not a plain number as 0: "1.4.2" gives 1, 4, 2 and
// "2.5-beta" gives 2, 0.
QList<int> versionParts(const QString& version) {
    QList<int> parts;
    for (const auto& part : version.split(u'.')) {
        bool ok = false;
        int value = part.trimmed().toInt(&ok);
        parts.append(ok ? value : 0);
    }
    return parts;
}

QNetworkRequest requestFor(const QUrl& url) {
    QNetworkRequest request(url);
    // Redirects are followed, but never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // Qt takes the limit as an int of milliseconds, here 30000. Reaching it aborts the reply,
    // which ends the waits below with an error.
    request.setTransferTimeout(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout).count()));
    return request;
}

// Streams the body of `url` into `path` chunk by chunk, reporting progress when a length is
// announced. True when the whole body was written.
QCoro::Task<bool> downloadTo(QNetworkAccessManager& network, QUrl url, QString path,
                             UpdateDownload* download) {
    QFile file(path);
    // Truncating makes sure that no bytes of an earlier, longer file remain behind the new ones.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lc) << "cannot write" << path << file.errorString();
        co_return false;
    }
    std::unique_ptr<QNetworkReply> reply(network.get(requestFor(url)));
    auto* r = reply.get();
    qint64 received = 0;
    bool written = true;
    // The handler refers to locals of this coroutine, which stay alive across the wait below; it
    // must not run after they are gone.
    QObject::connect(r, &QNetworkReply::readyRead, r, [&, r] {
        const auto chunk = r->readAll();
        if (file.write(chunk) != chunk.size()) {
            // abort() ends the wait below, and this flag tells the log whether the disk or the
            // network was at fault.
            written = false;
            r->abort();
            return;
        }
        received += chunk.size();
        // A missing header reads as 0 and leaves the progress untouched. The cap at 1.0 matters
        // when Qt unpacks a compressed body, as more bytes can then arrive than the header
        // announced.
        const auto length = r->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (length >= 1)
            download->setProgress(std::min(1.0, double(received) / double(length)));
    });
    co_await qCoro(r).waitForFinished();
    // From here on the remaining bytes are read directly, so the handler must no longer take any.
    QObject::disconnect(r, &QNetworkReply::readyRead, r, nullptr);
    if (r->error() != QNetworkReply::NoError || !written) {
        qCWarning(lc) << "download failed:" << (written ? r->errorString() : file.errorString());
        co_return false;
    }
    // The last bytes may still wait in the reply when it finishes.
    const auto rest = r->readAll();
    // The flush forces buffered data out, so a full disk shows up here and not after the file has
    // been accepted.
    if (file.write(rest) != rest.size() || !file.flush()) {
        qCWarning(lc) << "cannot write" << path << file.errorString();
        co_return false;
    }
    file.close();
    // Closing can fail as well, so the error state is read once more afterwards.
    co_return file.error() == QFileDevice::NoError;
}

#ifndef Q_OS_WIN
// The detached signature published beside the installer; empty when it cannot be fetched.
QCoro::Task<QByteArray> fetchSignature(QNetworkAccessManager& network, QUrl url) {
    std::unique_ptr<QNetworkReply> reply(network.get(requestFor(url)));
    auto* r = reply.get();
    QByteArray body;
    QObject::connect(r, &QNetworkReply::readyRead, r, [&body, r] {
        // The limit is applied while data arrives, so an oversized answer is cut off instead of
        // being collected in memory.
        body += r->readAll();
        if (body.size() > kMaxSignatureBytes)
            r->abort();
    });
    co_await qCoro(r).waitForFinished();
    QObject::disconnect(r, &QNetworkReply::readyRead, r, nullptr);
    body += r->readAll();
    // The size is tested again because the last read may have added bytes the handler never
    // counted.
    if (r->error() != QNetworkReply::NoError || body.size() > kMaxSignatureBytes)
        co_return QByteArray();
    co_return body;
}
#endif

// On Windows the file alone is handed to verify(); elsewhere the signature is first fetched from
// an address derived from the installer's. A failed fetch does not stop here: verify() then
// receives an empty signature.
QCoro::Task<bool> verified(QNetworkAccessManager& network, const UpdateInfo& info,
                           const QString& path) {
#ifdef Q_OS_WIN
    Q_UNUSED(network);
    Q_UNUSED(info);
    co_return update_signature::verify(path);
#else
    auto signature =
        co_await fetchSignature(network, update_signature::signatureUrl(QUrl(info.url)));
    co_return update_signature::verify(path, signature);
#endif
}
} // namespace

UpdateDownload::UpdateDownload(QString version, QObject* parent)
    : QObject(parent), m_version(std::move(version)) {}

QString UpdateDownload::title() const {
    return (m_installing ? QStringLiteral("Instalando versão ")
                         : QStringLiteral("Baixando versão ")) +
           m_version + QStringLiteral("...");
}

QString UpdateDownload::progressText() const {
    if (m_installing)
        return QStringLiteral("Instalando...");
    // Also the text for a whole download whose length was not announced, since its progress stays
    // at 0.
    if (m_progress <= 0)
        return QStringLiteral("Iniciando...");
    // Rounded to the nearest whole number: 0.426 shows as 43%.
    return QString::number(std::lround(m_progress * 100)) + u'%';
}

void UpdateDownload::setProgress(double progress) {
    // Repeated values emit nothing, for example when chunks keep arriving after the cap of 1.0 is
    // reached.
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged();
}

void UpdateDownload::setInstalling() {
    if (m_installing)
        return;
    m_installing = true;
    // The number has not changed, but title() and progressText() both choose their words by
    // m_installing.
    emit progressChanged();
}

void UpdateDownload::close() {
    // A second call does nothing, which startInAppUpdate() relies on: it may close the dialog
    // before starting the installer and again at its end.
    if (!m_open)
        return;
    m_open = false;
    emit openChanged();
}

backend::BackendClient& UpdateService::_sb() {
    return backend::shared();
}

// The value looked up in the platform column of app_release, so the packaged and the standalone
// Linux builds each get their own row.
QString UpdateService::platform(Install install) {
#ifdef Q_OS_WIN
    Q_UNUSED(install);
    return QStringLiteral("windows");
#else
    return install == Install::Package ? QStringLiteral("linux-deb") : QStringLiteral("linux");
#endif
}

QString UpdateService::installerPath(const QString& version, Install install) {
#ifdef Q_OS_WIN
    Q_UNUSED(install);
    const auto extension = QStringLiteral("exe");
#else
    // Otherwise a self-contained executable installer; ".run" is what such files are called on
    // Linux.
    const auto extension =
        install == Install::Package ? QStringLiteral("deb") : QStringLiteral("run");
#endif
    // The version comes from the backend: no separator or other surprise may reach the path.
    QString name = version;
    // Replaces everything but ASCII letters, digits, dot, plus, underscore and hyphen: "1.2/3"
    // becomes "1.2_3". With the fixed prefix in front, the result stays a single file name inside
    // the temporary folder.
    for (auto& c : name) {
        const bool kept = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
                          (c >= u'a' && c <= u'z') || c == u'.' || c == u'+' || c == u'_' ||
                          c == u'-';
        if (!kept)
            c = u'_';
    }
    return QDir::tempPath() + QStringLiteral("/palomir-update-") + name + u'.' + extension;
}

QCoro::Task<UpdateService::Install> UpdateService::installed() {
#ifdef Q_OS_WIN
    co_return Install::Standalone;
#else
    // Links are resolved first, because the package database is asked about the real file and
    // packageOwner() accepts only an exact path.
    const auto self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    QString owner;
    if (g_owner)
        owner = g_owner(self);
    else
        owner = co_await packageOwner(self);
    // An empty owner, which is also what a failed query gives, counts as a standalone install.
    co_return owner == kPackage ? Install::Package : Install::Standalone;
#endif
}

QCoro::Task<QString> UpdateService::packageOwner(QString path) {
    // canonicalFilePath() gives an empty string for a file that does not exist; there is nothing
    // to ask about then.
    if (path.isEmpty())
        co_return QString();
    QProcess query;
    query.setStandardInputFile(QProcess::nullDevice());
    // Absolute: a program found on PATH could answer anything.
    const auto program = QStringLiteral("/usr/bin/dpkg-query");
    const QStringList args{QStringLiteral("-S"), path};
    // Logged only at debug level: a system without dpkg is an ordinary case and simply has no
    // owner to report.
    if (!co_await qCoro(query).start(program, args)) {
        qCDebug(lc) << "no package database:" << query.errorString();
        co_return QString();
    }
    if (!co_await qCoro(query).waitForFinished(kPackageQueryTimeout)) {
        // The process is killed and then waited for, so that the QProcess is not destroyed while
        // its child still runs.
        query.kill();
        query.waitForFinished();
        qCWarning(lc) << "the package database did not answer";
        co_return QString();
    }
    // Lines read "package: path" or "package:arch: path"; the path is a pattern to dpkg-query, so
    // only a line naming it exactly counts, and diversions or several owners are not ours.
    const auto suffix = QStringLiteral(": ") + path;
    for (const auto& line : QString::fromLocal8Bit(query.readAllStandardOutput()).split(u'\n')) {
        if (!line.endsWith(suffix))
            continue;
        // From "foo:amd64: /usr/bin/foo" the suffix ": /usr/bin/foo" is cut, leaving "foo:amd64";
        // the section below then keeps "foo".
        const auto owner = line.chopped(suffix.size());
        if (owner.startsWith(QStringLiteral("diversion by ")) || owner.contains(u','))
            continue;
        co_return owner.section(u':', 0, 0).trimmed();
    }
    co_return QString();
}

// Compares three numbers from the left and lets the first difference decide, so 1.10.0 is newer
// than 1.9.9. Missing parts count as 0, a fourth part is ignored, and equal versions are not
// newer.
bool UpdateService::_isNewer(const QString& version) {
    const auto given = versionParts(version);
    const auto running = versionParts(kRunningVersion);
    for (int i = 0; i < 3; ++i) {
        const int a = i < given.size() ? given[i] : 0;
        const int b = i < running.size() ? running[i] : 0;
        if (a != b)
            return a > b;
    }
    return false;
}

// Gives an update only when the row has an address and a version above the running one. Standard
// exceptions are logged and answered with nothing, so a failed check does not reach the caller.
QCoro::Task<std::optional<UpdateInfo>> UpdateService::check() {
    if (g_checked)
        co_return std::nullopt;
    // Set before the first wait, so a second call made meanwhile already answers nothing.
    g_checked = true;
    try {
        const auto install = co_await installed();
        const auto query = backend::Query(QStringLiteral("app_release"))
                               .select(QStringLiteral("latest,min_version,url,notes"))
                               .eq(QStringLiteral("platform"), platform(install));
        const auto row = co_await _sb().maybeSingle(query);
        if (!row)
            co_return std::nullopt;
        const Row values(*row);
        UpdateInfo info;
        info.version = values.text(QStringLiteral("latest"), QString());
        info.url = values.text(QStringLiteral("url"), QString());
        // Without an address there would be nothing to download or open, so such a row is treated
        // as no update.
        if (info.url.isEmpty() || !_isNewer(info.version))
            co_return std::nullopt;
        // Mandatory when the running version is below min_version: 1.2.0 running against a minimum
        // of 1.3.0. A missing minimum becomes 0.0.0, which is never newer.
        info.mandatory =
            _isNewer(values.text(QStringLiteral("min_version"), QStringLiteral("0.0.0")));
        info.notes = values.text(QStringLiteral("notes"), QString());
        co_return info;
    } catch (const std::exception& e) {
        qCInfo(lc) << "no update:" << e.what();
    }
    co_return std::nullopt;
}

QCoro::Task<bool> UpdateService::autoUpdateEnabled() {
    auto& s = preferences();
    const auto value = s.value(kAutoUpdate);
    // Off unless a readable setting says otherwise: a storage error or a value never written both
    // give false.
    co_return s.status() == QSettings::NoError&& value.isValid() && value.toBool();
}

QCoro::Task<> UpdateService::setAutoUpdate(bool on) {
    auto& s = preferences();
    s.setValue(kAutoUpdate, on);
    // Written out at once, so the choice is not lost if the program ends soon after.
    s.sync();
    co_return;
}

// Runs the whole update and ends in one of three ways: a new program was started and this one
// exits, the package was installed but could not be started, or nothing was installed and the
// address is opened. The presenter gets a plain pointer; the object remains owned here and is
// deleted through the event loop when the coroutine ends.
QCoro::Task<> UpdateService::startInAppUpdate(QObject* screen, UpdateInfo info) {
    // Becomes null if the screen is destroyed during one of the waits below.
    const QPointer<QObject> shown(screen);
    // deleteLater: the dialog may still hold it while it closes.
    QScopedPointer<UpdateDownload, QScopedPointerDeleteLater> download(
        new UpdateDownload(info.version));
    if (g_present)
        g_present(download.get());

    const auto install = co_await installed();
    const auto path = installerPath(info.version, install);
    // Clears a file left at this path by an earlier attempt at the same version.
    QFile::remove(path); // a failure shows when the file is written
    bool started = false;
    bool packageInstalled = false;
    try {
        QNetworkAccessManager network;
        // The order carries the rule: the signature is checked only on a completely written file,
        // and neither branch below is reached unless both steps succeed.
        if (co_await downloadTo(network, QUrl(info.url), path, download.get()) &&
            co_await verified(network, info, path)) {
            if (install == Install::Package) {
                // Switches the dialog's texts before the wait, which can be long because it
                // includes the password prompt.
                download->setInstalling();
                packageInstalled = co_await installPackage(path);
                if (packageInstalled) {
                    if (shown)
                        download->close();
                    // Starts the newly installed copy; the old one is still running and leaves
                    // only at the end of this method.
                    started = startDetached(kPackagedProgram, {});
                    if (!started)
                        qCWarning(lc) << "installed, but cannot start" << kPackagedProgram;
                }
            } else {
                if (shown)
                    download->close();
#ifndef Q_OS_WIN
                // A freshly written download has no execute permission, and on these systems the
                // start below would fail without it. The bit is added only after the signature
                // check.
                QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
#endif
                started = startDetached(
                    path, {QStringLiteral("/VERYSILENT"), QStringLiteral("/NORESTART")});
                if (!started)
                    qCWarning(lc) << "cannot start" << path;
            }
        } else {
            qCWarning(lc) << "installer not started:" << path;
        }
    } catch (const std::exception& e) {
        // Goes on to the common ending below, so an exception also closes the dialog and, if
        // nothing was installed, opens the address.
        qCWarning(lc) << "update failed:" << e.what();
    }

    if (started) {
        // The pause leaves the new process time to come up before this one quits.
        co_await QCoro::sleepFor(std::chrono::milliseconds(kExitDelayMs));
        exitProgram(0);
        co_return;
    }
    // Closed whether or not the screen is still shown: a dialog without buttons that nothing
    // closes would lock the program.
    download->close();
    // An installed package runs from the next start; downloading it again would not help.
    if (!packageInstalled)
        openLink(QUrl(info.url));
}

void UpdateService::setDialogPresenter(std::function<void(UpdateDownload*)> present) {
    g_present = std::move(present);
}

void UpdateService::setStarter(std::function<bool(const QString&, const QStringList&)> start) {
    g_start = std::move(start);
}

// The replacement may return, unlike a real exit, so startInAppUpdate() returns right after
// calling it.
void UpdateService::setExit(std::function<void(int)> exit) {
    g_exit = std::move(exit);
}

// Receives the resolved path of the running program and answers the owning package's name, which
// installed() compares with kPackage.
void UpdateService::setPackageOwner(std::function<QString(const QString&)> owner) {
    g_owner = std::move(owner);
}

// Its return value is read as the exit code of the install: 0 is success, anything else a failure.
void UpdateService::setInstallRunner(std::function<int(const QString&, const QStringList&)> run) {
    g_install = std::move(run);
}

// Takes ownership and drops the previous object, so references from preferences() must not be kept
// across this call. Passing null brings back the default settings on the next use.
void UpdateService::usePreferences(std::unique_ptr<QSettings> settings) {
    g_preferences = std::move(settings);
}

void UpdateService::resetCheckedForTests() {
    g_checked = false;
}

} // namespace palomir
