#include "services/update_service.h"

#include "services/row.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/link_opener.h"
#include "platform/update_signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QScopedPointer>
#include <qcoro/qcoronetworkreply.h>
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

bool g_checked = false;
std::unique_ptr<QSettings> g_preferences;
std::function<void(UpdateDownload*)> g_present;
std::function<bool(const QString&, const QStringList&)> g_start;
std::function<void(int)> g_exit;

QSettings& preferences() {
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
    request.setTransferTimeout(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout).count()));
    return request;
}

// Streams the body of `url` into `path` chunk by chunk, reporting progress when a length is
// announced. True when the whole body was written.
QCoro::Task<bool> downloadTo(QNetworkAccessManager& network, QUrl url, QString path,
                             UpdateDownload* download) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lc) << "cannot write" << path << file.errorString();
        co_return false;
    }
    std::unique_ptr<QNetworkReply> reply(network.get(requestFor(url)));
    auto* r = reply.get();
    qint64 received = 0;
    bool written = true;
    QObject::connect(r, &QNetworkReply::readyRead, r, [&, r] {
        const auto chunk = r->readAll();
        if (file.write(chunk) != chunk.size()) {
            written = false;
            r->abort();
            return;
        }
        received += chunk.size();
        const auto length = r->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (length >= 1)
            download->setProgress(std::min(1.0, double(received) / double(length)));
    });
    co_await qCoro(r).waitForFinished();
    QObject::disconnect(r, &QNetworkReply::readyRead, r, nullptr);
    if (r->error() != QNetworkReply::NoError || !written) {
        qCWarning(lc) << "download failed:" << (written ? r->errorString() : file.errorString());
        co_return false;
    }
    // The last bytes may still wait in the reply when it finishes.
    const auto rest = r->readAll();
    if (file.write(rest) != rest.size() || !file.flush()) {
        qCWarning(lc) << "cannot write" << path << file.errorString();
        co_return false;
    }
    file.close();
    co_return file.error() == QFileDevice::NoError;
}

#ifndef Q_OS_WIN
// The detached signature published beside the installer; empty when it cannot be fetched.
QCoro::Task<QByteArray> fetchSignature(QNetworkAccessManager& network, QUrl url) {
    std::unique_ptr<QNetworkReply> reply(network.get(requestFor(url)));
    auto* r = reply.get();
    QByteArray body;
    QObject::connect(r, &QNetworkReply::readyRead, r, [&body, r] {
        body += r->readAll();
        if (body.size() > kMaxSignatureBytes)
            r->abort();
    });
    co_await qCoro(r).waitForFinished();
    QObject::disconnect(r, &QNetworkReply::readyRead, r, nullptr);
    body += r->readAll();
    if (r->error() != QNetworkReply::NoError || body.size() > kMaxSignatureBytes)
        co_return QByteArray();
    co_return body;
}
#endif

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
    return QStringLiteral("Baixando versão ") + m_version + QStringLiteral("...");
}

QString UpdateDownload::progressText() const {
    if (m_progress <= 0)
        return QStringLiteral("Iniciando...");
    return QString::number(std::lround(m_progress * 100)) + u'%';
}

void UpdateDownload::setProgress(double progress) {
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged();
}

void UpdateDownload::close() {
    if (!m_open)
        return;
    m_open = false;
    emit openChanged();
}

backend::BackendClient& UpdateService::_sb() {
    return backend::shared();
}

QString UpdateService::platform() {
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

QString UpdateService::installerPath(const QString& version) {
#ifdef Q_OS_WIN
    const auto extension = QStringLiteral("exe");
#else
    // A self-contained executable installer; ".run" is what such files are called on Linux.
    const auto extension = QStringLiteral("run");
#endif
    return QDir::tempPath() + QStringLiteral("/palomir-update-") + version + u'.' + extension;
}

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

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check() {
    if (g_checked)
        co_return std::nullopt;
    // Set before the first wait, so a second call made meanwhile already answers nothing.
    g_checked = true;
    try {
        const auto query = backend::Query(QStringLiteral("app_release"))
                               .select(QStringLiteral("latest,min_version,url,notes"))
                               .eq(QStringLiteral("platform"), platform());
        const auto row = co_await _sb().maybeSingle(query);
        if (!row)
            co_return std::nullopt;
        const Row values(*row);
        UpdateInfo info;
        info.version = values.text(QStringLiteral("latest"), QString());
        info.url = values.text(QStringLiteral("url"), QString());
        if (info.url.isEmpty() || !_isNewer(info.version))
            co_return std::nullopt;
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
    co_return s.status() == QSettings::NoError&& value.isValid() && value.toBool();
}

QCoro::Task<> UpdateService::setAutoUpdate(bool on) {
    auto& s = preferences();
    s.setValue(kAutoUpdate, on);
    s.sync();
    co_return;
}

QCoro::Task<> UpdateService::startInAppUpdate(QObject* screen, UpdateInfo info) {
    const QPointer<QObject> shown(screen);
    // deleteLater: the dialog may still hold it while it closes.
    QScopedPointer<UpdateDownload, QScopedPointerDeleteLater> download(
        new UpdateDownload(info.version));
    if (g_present)
        g_present(download.get());

    const auto path = installerPath(info.version);
    QFile::remove(path); // a failure shows when the file is written
    bool started = false;
    try {
        QNetworkAccessManager network;
        if (co_await downloadTo(network, QUrl(info.url), path, download.get()) &&
            co_await verified(network, info, path)) {
            if (shown)
                download->close();
#ifndef Q_OS_WIN
            QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
#endif
            started =
                startDetached(path, {QStringLiteral("/VERYSILENT"), QStringLiteral("/NORESTART")});
            if (!started)
                qCWarning(lc) << "cannot start" << path;
        } else {
            qCWarning(lc) << "installer not started:" << path;
        }
    } catch (const std::exception& e) {
        qCWarning(lc) << "update failed:" << e.what();
    }

    if (started) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(kExitDelayMs));
        exitProgram(0);
        co_return;
    }
    // Closed whether or not the screen is still shown: a dialog without buttons that nothing
    // closes would lock the program.
    download->close();
    openLink(QUrl(info.url));
}

void UpdateService::setDialogPresenter(std::function<void(UpdateDownload*)> present) {
    g_present = std::move(present);
}

void UpdateService::setStarter(std::function<bool(const QString&, const QStringList&)> start) {
    g_start = std::move(start);
}

void UpdateService::setExit(std::function<void(int)> exit) {
    g_exit = std::move(exit);
}

void UpdateService::usePreferences(std::unique_ptr<QSettings> settings) {
    g_preferences = std::move(settings);
}

void UpdateService::resetCheckedForTests() {
    g_checked = false;
}

} // namespace palomir
