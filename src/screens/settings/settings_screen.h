#pragma once

#include "services/catalog_service.h"
#include "services/guide_service.h"
#include "services/playlist_service.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace palomir::screens {

// The linked list account's row: its status line and the live connection count, asked of the
// list provider at once and then every 20 seconds while the tile lives.
class LiveAccountTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString badge READ badge NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)

public:
    static constexpr std::chrono::seconds kRefreshEvery{20};

    // `limit` bounds each provider request (AccountInfo::kLiveTimeout unless a test shortens it).
    LiveAccountTile(std::function<QString()> status, std::chrono::milliseconds limit,
                    QObject* parent = nullptr);

    bool busy() const { return m_busy; }
    // "A/M ao vivo", empty while the maximum is unknown.
    QString badge() const;
    QString status() const { return m_status(); }
    QTimer& timer() { return m_timer; }

    // The refresh control: ignored while a refresh runs (the control shows itself disabled).
    Q_INVOKABLE void refresh();
    QCoro::Task<> _refresh();

signals:
    void changed();

private:
    std::function<QString()> m_status;
    std::chrono::milliseconds m_limit;
    bool m_busy = true;
    QTimer m_timer;
};

// The automatic-update switch, read from and written to the update service.
class AutoUpdateTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool value READ value NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)

public:
    explicit AutoUpdateTile(QObject* parent = nullptr);

    bool value() const { return m_value; }
    bool loaded() const { return m_loaded; }

    Q_INVOKABLE void set(bool on);
    QCoro::Task<> _load();
    QCoro::Task<> _set(bool on);

signals:
    void changed();

private:
    bool m_value = false;
    bool m_loaded = false;
};

// The linked list's programme guide: how its last read went, and the owner's correction of its
// times, changed in half-hour steps and written at each step.
class GuideTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(int correction READ correction NOTIFY changed)
    Q_PROPERTY(QString correctionText READ correctionText NOTIFY changed)

public:
    static constexpr int kStepMinutes = 30;
    static constexpr int kMaxMinutes = 12 * 60;
    // How often the state is read again while the list or its guide is being read.
    static constexpr std::chrono::seconds kRereadEvery{5};

    explicit GuideTile(QObject* parent = nullptr);

    QString status() const { return m_status; }
    bool loaded() const { return m_loaded; }
    int correction() const { return m_correction; }
    QString correctionText() const { return _correctionText(m_correction); }
    QTimer& rereadTimer() { return m_reread; }

    // One step later (+1) or earlier (-1), within ±12 h; ignored until the state is read.
    Q_INVOKABLE void step(int direction);
    Q_INVOKABLE void reload();
    QCoro::Task<> _load();
    // Writes the shown correction, one write at a time, until the server has the last one.
    QCoro::Task<> _write();

    // "Atualizado às HH:MM", "Atualizando…", the failure's reason, …
    static QString _statusText(const GuideListState& state);
    // "+1 h 30", "0 h", "−2 h".
    static QString _correctionText(int minutes);

signals:
    void changed();

private:
    QString m_status;
    bool m_loaded = false;
    int m_correction = 0;
    int m_written = 0; // what the server has
    bool m_writing = false;
    QTimer m_reread;
};

// The linked list's User-Agent and Referer: what the viewer types is kept as drafts until it is
// saved, and stays after a failed save so that nothing typed is lost.
class ListHeadersTile : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(QString userAgent READ userAgent WRITE setUserAgent NOTIFY changed)
    Q_PROPERTY(QString referer READ referer WRITE setReferer NOTIFY changed)
    Q_PROPERTY(QString userAgentHint READ userAgentHint CONSTANT)
    Q_PROPERTY(QString userAgentStatus READ userAgentStatus NOTIFY changed)
    Q_PROPERTY(QString refererStatus READ refererStatus NOTIFY changed)

public:
    explicit ListHeadersTile(QObject* parent = nullptr);

    // Read, with a list linked: the fields can be edited.
    bool loaded() const { return m_loaded; }
    bool saving() const { return m_saving; }
    // Something typed differs from what the list has.
    bool canSave() const;
    QString userAgent() const { return m_userAgent; }
    void setUserAgent(const QString& text);
    QString referer() const { return m_referer; }
    void setReferer(const QString& text);
    // The default, shown in the empty field.
    QString userAgentHint() const { return PlaylistService::defaultUserAgent(); }
    QString userAgentStatus() const;
    QString refererStatus() const;

    Q_INVOKABLE void save();
    QCoro::Task<> _load();
    QCoro::Task<> _save();

signals:
    void changed();

private:
    void show(const ListHeaders& kept);

    bool m_loaded = false;
    bool m_saving = false;
    bool m_noList = false;
    QString m_failure; // why the values could not be read
    QString m_userAgent, m_referer;
    ListHeaders m_kept;
};

// Information and actions: the active profile, the list account, clearing history, updates.
class SettingsScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString profileName READ profileName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QObject* live READ liveObject CONSTANT)
    Q_PROPERTY(QObject* autoUpdate READ autoUpdateObject CONSTANT)
    Q_PROPERTY(QObject* guide READ guideObject CONSTANT)
    Q_PROPERTY(QObject* listHeaders READ listHeadersObject CONSTANT)

public:
    explicit SettingsScreenState(std::chrono::milliseconds liveLimit = AccountInfo::kLiveTimeout,
                                 QObject* parent = nullptr);

    // The active profile's name, "—" without one.
    QString profileName() const;
    // "PALOMIR" and the release running.
    QString version() const;
    LiveAccountTile& live() { return m_live; }
    QObject* liveObject() { return &m_live; }
    AutoUpdateTile& autoUpdate() { return m_autoUpdate; }
    QObject* autoUpdateObject() { return &m_autoUpdate; }
    GuideTile& guide() { return m_guide; }
    QObject* guideObject() { return &m_guide; }
    ListHeadersTile& listHeaders() { return m_listHeaders; }
    QObject* listHeadersObject() { return &m_listHeaders; }

    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void back();

    // "Válido até …" and "+18 liberado" joined by "  •  ", or "Conta ligada".
    static QString _accountStatus();
    QCoro::Task<> _clearHistory();

private:
    LiveAccountTile m_live;
    AutoUpdateTile m_autoUpdate;
    GuideTile m_guide;
    ListHeadersTile m_listHeaders;
};

} // namespace palomir::screens
