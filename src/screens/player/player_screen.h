#pragma once

#include "platform/media/media_player.h"
#include "screens/player/player_input.h"
#include "screens/player/recovery.h"
#include "screens/player/tracks.h"
#include "services/catalog_service.h"
#include "services/guide_service.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace palomir::screens {

// One stream in the whole window: resume, progress saves, next episode, the overlay's rules.
class PlayerScreenState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* player READ playerObject CONSTANT)
    Q_PROPERTY(QString title READ curTitle NOTIFY changed)
    Q_PROPERTY(qint64 positionMs READ positionMs NOTIFY positionChanged)
    Q_PROPERTY(qint64 durationMs READ durationMs NOTIFY changed)
    Q_PROPERTY(QString positionText READ positionText NOTIFY positionChanged)
    Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
    Q_PROPERTY(bool hasDuration READ hasDuration NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    // The title played to its end with nothing after it: the overlay stays, and play starts over.
    Q_PROPERTY(bool ended READ ended NOTIFY changed)
    Q_PROPERTY(bool controlsVisible READ controlsVisible NOTIFY changed)
    Q_PROPERTY(bool hasNext READ hasNext NOTIFY changed)
    Q_PROPERTY(bool showNextButton READ showNextButton NOTIFY changed)
    Q_PROPERTY(bool windowFullScreen READ windowFullScreen NOTIFY changed)
    Q_PROPERTY(bool hasChannels READ hasChannels CONSTANT)
    // Up and Down switch channels while the overlay is hidden (shown, they move between buttons).
    Q_PROPERTY(bool arrowsSwitchChannels READ arrowsSwitchChannels NOTIFY changed)
    // A live channel: no seeking, no seek bar.
    Q_PROPERTY(bool live READ live NOTIFY changed)
    // A programme of a channel's archive, from its start: seekable, with "Ao vivo" back.
    Q_PROPERTY(bool catchUp READ catchUp NOTIFY changed)
    // What is on the live channel, from its guide: empty without one.
    Q_PROPERTY(QString programmeTitle READ programmeTitle NOTIFY changed)
    Q_PROPERTY(QString programmeTime READ programmeTime NOTIFY changed)
    Q_PROPERTY(QString programmeDescription READ programmeDescription NOTIFY changed)
    Q_PROPERTY(double programmeProgress READ programmeProgress NOTIFY positionChanged)
    Q_PROPERTY(QString nextProgramme READ nextProgramme NOTIFY changed)
    // The current programme can be played from its start (the channel keeps an archive).
    Q_PROPERTY(bool canStartOver READ canStartOver NOTIFY changed)
    // The channel's number and name, shown for a while after it is tuned, overlay or not.
    Q_PROPERTY(QString banner READ banner NOTIFY changed)
    Q_PROPERTY(bool bannerVisible READ bannerVisible NOTIFY changed)
    // The digits of a channel's place typed so far; it is tuned after a pause or Enter.
    Q_PROPERTY(QString numberEntry READ numberEntry NOTIFY changed)
    // The stream broke off and is being opened again: "Reconectando…" with the attempt.
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY changed)
    Q_PROPERTY(QString reconnectText READ reconnectText NOTIFY changed)
    // Recovery gave up: the message and "Tentar de novo" stay until a key or the button acts.
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    // The menus of the stream's tracks: {id, label, selected} each; subtitles start with
    // "Desligadas" (id 0). "Áudio" shows with two tracks or more, "Legendas" with one.
    Q_PROPERTY(QVariantList audioTracks READ audioTracks NOTIFY tracksChanged)
    Q_PROPERTY(QVariantList subtitleTracks READ subtitleTracks NOTIFY tracksChanged)

public:
    static constexpr int kHideMs = 4000;
    static constexpr int kBannerMs = 3000;
    static constexpr int kNumberMs = 1500;
    static constexpr int kMaxNumberDigits = 4;
    static constexpr qint64 kSaveSpacingSeconds = 10;
    static constexpr qint64 kNextButtonSeconds = 80;
    // A title whose stream ends further than this before its length broke off.
    static constexpr qint64 kEarlyEndMs = 10'000;

    // What the channel's guide says; the backend's guide by default.
    struct Guide {
        std::function<QCoro::Task<QList<NowNext>>(QStringList)> nowNext;
        std::function<QCoro::Task<QString>(QString, QDateTime)> programmeUrl;
    };
    // Where progress goes and comes from; the watch history by default.
    struct History {
        std::function<QCoro::Task<qint64>(QString)> resumeSeconds;
        std::function<QCoro::Task<>(QString, qint64, std::optional<qint64>)> save;
    };
    using PlayerFactory = std::function<std::unique_ptr<MediaPlayer>()>;
    using Clock = std::function<QDateTime()>;
    // What the list's streams are requested with; the linked list's settings by default.
    using HeadersSource = std::function<QCoro::Task<StreamHeaders>()>;

    explicit PlayerScreenState(PlayerInput input, PlayerFactory factory = {}, History history = {},
                               Clock clock = {}, Guide guide = {}, HeadersSource headers = {},
                               QObject* parent = nullptr);
    // Closing: the last save, the subscriptions, full screen and the player, in that order.
    ~PlayerScreenState() override;

    // Opening: full-screen mode, start (not awaited), the overlay's hide timer.
    void open();
    // Leaving the stack: the last save starts here, before the page below is told, so that what
    // it reads again sees this save; the rest of closing waits for the destructor.
    void close();

    const PlayerInput& input() const { return m_input; }
    QObject* playerObject() const { return m_player.get(); }
    MediaPlayer& player() const { return *m_player; }
    QString curTitle() const;
    QString curUrl() const;
    std::optional<QString> curId() const;
    bool hasNext() const;
    int index() const { return m_idx; }
    qint64 positionMs() const { return m_position; }
    qint64 durationMs() const { return m_duration; }
    QString positionText() const { return _fmt(m_position); }
    QString durationText() const { return _fmt(m_duration); }
    bool hasDuration() const { return m_duration >= 1000; }
    bool playing() const { return m_playing; }
    bool ended() const { return m_ended; }
    bool controlsVisible() const { return m_controlsVisible; }
    bool showNextButton() const;
    bool windowFullScreen() const { return m_windowFullScreen; }
    bool switching() const { return m_switching; }
    bool hideTimerActive() const { return m_hideTimer.isActive(); }
    bool hasChannels() const { return m_channels != nullptr; }
    bool live() const { return hasChannels() && !m_catchUp; }
    bool catchUp() const { return m_catchUp; }
    QString programmeTitle() const;
    QString programmeTime() const;
    QString programmeDescription() const;
    double programmeProgress() const;
    QString nextProgramme() const;
    bool canStartOver() const;
    // The channels known so far, pages fetched while switching included.
    const PagedList* channels() const { return m_channels; }
    bool arrowsSwitchChannels() const { return hasChannels() && !m_controlsVisible; }
    QString banner() const;
    bool bannerVisible() const { return m_bannerTimer.isActive(); }
    QString numberEntry() const { return m_number; }
    bool reconnecting() const { return m_recovery.reconnecting(); }
    QString reconnectText() const;
    bool failed() const { return m_recovery.gaveUp(); }
    QString failureText() const;
    StreamRecovery& recovery() { return m_recovery; }
    QVariantList audioTracks() const { return m_audioMenu; }
    QVariantList subtitleTracks() const { return m_subtitleMenu; }

    QCoro::Task<> _start();
    QCoro::Task<> _saveNow();
    QCoro::Task<> _goNext();
    QCoro::Task<> _toggleWindowFullscreen();
    // To the channel `step` places away in the list, round its ends; nothing is recorded. The
    // pages past the loaded ones are fetched first, so the ends meet only at the list's own end.
    QCoro::Task<> _switchChannel(int step);
    // What is on the channel playing, asked again when it ends; a late answer for a channel left
    // meanwhile is dropped.
    QCoro::Task<> _loadProgramme();
    // The current programme from its start, from the channel's archive.
    QCoro::Task<> _startOver();
    // Back to the channel live from a programme of its archive.
    QCoro::Task<> _goLive();
    static QString _fmt(qint64 ms);
    Q_INVOKABLE QString fmt(qint64 ms) const { return _fmt(ms); }

    Q_INVOKABLE void _seekBy(int seconds);
    Q_INVOKABLE void _scheduleHide();
    Q_INVOKABLE void _toggleControls();
    Q_INVOKABLE void pointerMoved();
    // A key while the overlay is hidden: it shows the overlay and does nothing else, except
    // Left/Right on a title, which also step ten seconds. False when the key is not taken here
    // (the overlay is shown, or the key closes the player).
    Q_INVOKABLE bool keyWhileHidden(int key);
    Q_INVOKABLE void togglePlay();
    Q_INVOKABLE void seekTo(qint64 ms);
    Q_INVOKABLE void goNext();
    Q_INVOKABLE void previousChannel();
    Q_INVOKABLE void nextChannel();
    Q_INVOKABLE void toggleWindowFullscreen();
    Q_INVOKABLE void startOver();
    // The programme guide of the channels this one was chosen from, in place of the player.
    Q_INVOKABLE void openGuide();
    Q_INVOKABLE void goLive();
    // Digits of a channel's place, and the keys back to the last channel (Backspace while the
    // overlay is hidden): false when the key is not one of them here.
    Q_INVOKABLE bool numberKey(int key);
    // Tunes the place typed so far (Enter, or a pause after the last digit).
    Q_INVOKABLE void confirmNumber();
    // Back to the channel shown before this one; again to return.
    Q_INVOKABLE void lastChannel();
    // To the channel at that place of the list (from 1), pages past the loaded ones fetched.
    QCoro::Task<> _tunePosition(int position);
    // "Tentar de novo": the stream from the start of its recovery.
    Q_INVOKABLE void retry();
    // The viewer's track, remembered for the channel playing (by the profile).
    Q_INVOKABLE void chooseAudio(int id);
    // 0: subtitles off.
    Q_INVOKABLE void chooseSubtitle(int id);
    Q_INVOKABLE void back();
    // The program went to the background (hidden, suspended or minimised): pause, and stay paused.
    Q_INVOKABLE void toBackground();
    // What the hide timer does when it fires.
    Q_INVOKABLE void _hideNow();
    // The next-episode button has appeared: answers whether it may take the focus, which it does
    // only the first time.
    Q_INVOKABLE bool nextButtonShown();

signals:
    void changed();
    // Position ticks come many times a second: only what shows the position is read again.
    void positionChanged();
    void tracksChanged();

private:
    void onDuration(qint64 ms);
    void onPlaying(bool playing);
    void onPosition(qint64 ms);
    void onCompleted(bool completed);
    void onFailed();
    void onTracks(const QVariantList& list);
    // The profile's languages, or what the viewer chose on this channel, on a new track list.
    void applyTrackChoice();
    void rememberTracks(const MediaTrack* audio, const MediaTrack* subtitle);
    void updateTrackMenus();
    // Opens what the viewer chose, recovery starting afresh for it.
    QCoro::Task<> openChosen();
    // To the channel at `index` of the loaded ones.
    QCoro::Task<> tuneTo(int index);
    // Opens the current address; a refusal counts as the stream failing.
    QCoro::Task<> openCurrent();
    // What recovery asks for: the same address again, a title where it stopped.
    QCoro::Task<> _reopen();
    std::optional<qint64> durationForSave() const;
    const CatalogItem* currentChannel() const;
    // Where the playing channel is among the loaded ones, found by its address; -1 when not.
    int playingChannelIndex() const;
    // The channel tuned, or a notice in its place.
    void showBanner(const QString& notice = {});
    void loadProgramme();
    // The programme on now, from the channel's guide.
    const GuideProgramme* programmeNow() const;

    PlayerInput m_input;
    History m_history;
    Clock m_clock;
    std::unique_ptr<MediaPlayer> m_player;
    QList<QMetaObject::Connection> m_subscriptions;
    int m_idx;
    qint64 m_resumePoint = 0;
    bool m_resumed = false;
    qint64 m_position = 0;
    qint64 m_duration = 0;
    bool m_playing = true;
    QDateTime m_lastSave = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    bool m_controlsVisible = true;
    bool m_ended = false;
    QTimer m_hideTimer;
    QTimer m_bannerTimer;
    QString m_notice; // shown in the banner in place of the channel
    QString m_number;
    QTimer m_numberTimer;
    int m_previousIdx = -1;
    StreamRecovery m_recovery;
    QList<MediaTrack> m_tracks;
    QVariantList m_audioMenu, m_subtitleMenu;
    TrackMemory m_trackMemory;
    QTimer m_recoveryTimer;
    Guide m_guide;
    HeadersSource m_headers;
    std::optional<NowNext> m_nowNext;
    QTimer m_programmeTimer; // fires when the programme on now ends
    int m_programmeAsk = 0;
    bool m_catchUp = false;
    QString m_catchUpUrl, m_catchUpTitle;
    QString m_liveUrl; // the address that finds the channel in the list
    bool m_windowFullScreen = false;
    bool m_switching = false;
    bool m_nextButtonSeen = false;
    PagedList* m_channels = nullptr;
    std::function<void(const CatalogItem&)> m_leftOn;
    bool m_closed = false;
};

} // namespace palomir::screens
