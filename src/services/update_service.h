#pragma once

#include "version.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace palomir {

namespace backend {
class BackendClient;
}

// A release of the program that the backend announces, newer than the running one.
struct UpdateInfo {
    Q_GADGET
    Q_PROPERTY(QString version MEMBER version CONSTANT)
    Q_PROPERTY(QString url MEMBER url CONSTANT)
    Q_PROPERTY(QString notes MEMBER notes CONSTANT)
    Q_PROPERTY(bool mandatory MEMBER mandatory CONSTANT)

public:
    QString version;
    QString url;
    QString notes;
    bool mandatory = false;
};

// What the download dialog shows of one installer download, then of the package installation that
// may follow it; the dialog closes when `open` ends.
class UpdateDownload : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY progressChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    Q_PROPERTY(bool installing READ isInstalling NOTIFY progressChanged)
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

public:
    explicit UpdateDownload(QString version, QObject* parent = nullptr);

    QString title() const;
    const QString& version() const { return m_version; }
    // 0 until a download with an announced length has received its first bytes, then up to 1.
    double progress() const { return m_progress; }
    // "42%", "Iniciando..." while the progress is 0, "Instalando..." once the package installs.
    QString progressText() const;
    bool isInstalling() const { return m_installing; }
    bool isOpen() const { return m_open; }

    void setProgress(double progress);
    // The download is over and the package manager installs it.
    void setInstalling();
    void close();

signals:
    void progressChanged();
    void openChanged();

private:
    QString m_version;
    double m_progress = 0;
    bool m_installing = false;
    bool m_open = true;
};

// Finds, downloads and starts new releases of the program.
class UpdateService {
public:
    static inline const QString kRunningVersion = QString::fromLatin1(kVersion);
    static constexpr int kExitDelayMs = 400;
    // The Debian package the program ships in, and where it puts the program.
    static inline const QString kPackage = QStringLiteral("palomir");
    static inline const QString kPackagedProgram = QStringLiteral("/usr/bin/palomir");

    // How the running program was installed: it decides the release row and how the update
    // installs.
    enum class Install { Standalone, Package };

    // The newer release for this platform, at most once per run; nothing otherwise. Never fails.
    static QCoro::Task<std::optional<UpdateInfo>> check();
    static QCoro::Task<bool> autoUpdateEnabled();
    static QCoro::Task<> setAutoUpdate(bool on);
    // Downloads and verifies the installer, then starts it (or, for a package, installs it and
    // starts the new program) and asks the program to end. Completes after that request, or after
    // the failure path has opened the address in the browser.
    static QCoro::Task<> startInAppUpdate(QObject* screen, UpdateInfo info);

    static bool _isNewer(const QString& version);

    // "windows" on Windows; "linux-deb" for a package install, "linux" otherwise: the release row
    // this copy reads.
    static QString platform(Install install = Install::Standalone);
    // Where the installer of `version` is downloaded to; only [0-9A-Za-z.+_-] of the version are
    // kept, so the name never leaves the temporary folder.
    static QString installerPath(const QString& version, Install install = Install::Standalone);
    // Package when the package database says the package `kPackage` owns the running executable.
    static QCoro::Task<Install> installed();
    // The package owning the file at `path` per dpkg-query; empty when none does or there is no
    // package database.
    static QCoro::Task<QString> packageOwner(QString path);

    // Shows the download dialog (start-up installs the dialog host's); no dialog when empty.
    static void setDialogPresenter(std::function<void(UpdateDownload*)> present);
    // Replace the installer start and the program's end (tests); empty functions restore them.
    static void setStarter(std::function<bool(const QString& program, const QStringList& args)>);
    static void setExit(std::function<void(int code)> exit);
    // Replace the package database query and the run of the package install command, which
    // answers the command's exit code (tests); empty functions restore them.
    static void setPackageOwner(std::function<QString(const QString& path)> owner);
    static void
        setInstallRunner(std::function<int(const QString& program, const QStringList& args)>);
    // The store of "auto_update_enabled"; the application's settings by default.
    static void usePreferences(std::unique_ptr<QSettings> settings);
    // Tests only: lets `check` answer again.
    static void resetCheckedForTests();

private:
    static backend::BackendClient& _sb();
};

} // namespace palomir
