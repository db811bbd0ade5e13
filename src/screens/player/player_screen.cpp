/*
 * Drives playback of a title, a run of episodes or a channel list, on top of a media player it
 * owns. `open` starts `_start`, which prepares the player, connects its signals and opens whatever
 * `curUrl` names; each later change of channel, episode or programme first updates the index and
 * flags, then goes through `openChosen`. Failures reach the recovery object, whose `reopen` signal
 * leads back to `openCurrent`. Most work runs in detached coroutines, so the screen can be
 * destroyed at a suspension: they check a QPointer before touching members again.
 */
#include "screens/player/player_screen.h"

#include "platform/detach.h"
#include "platform/media/mpv_player.h"
#include "platform/window_service.h"
#include "screens/routes.h"
#include "services/playlist_service.h"
#include "services/user_service.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QGuiApplication>
#include <QPointer>

namespace palomir::screens {

namespace {
// The libmpv settings of every stream: a large cache read well ahead, safe hardware decoding, a
// silent network given up on after 10 s (recovery takes over), and the stream being replaced
// cut at once rather than let finish its request (up to 0.2 s more per channel switch).
const std::pair<const char*, const char*> kPlayerOptions[] = {
    {"hwdec", "auto-safe"},
    {"cache", "yes"},
    {"demuxer-max-bytes", "128MiB"},
    {"demuxer-max-back-bytes", "32MiB"},
    {"demuxer-readahead-secs", "60"},
    {"network-timeout", "10"},
    {"demuxer-termination-timeout", "0"},
};

// The desktop has no system bars or orientations to change; these mark where a platform that
// has them switches its immersive mode.
void enterFullscreenMode() {}
void exitFullscreenMode() {}
} // namespace

// Only wires things up; nothing plays until `open` is called. The recovery clock lambda reads
// `m_clock` through `this`, so a supplied clock serves both this class and the recovery.
PlayerScreenState::PlayerScreenState(PlayerInput input, PlayerFactory factory, History history,
                                     Clock clock, Guide guide, HeadersSource headers,
                                     QObject* parent)
    : QObject(parent), m_input(std::move(input)), m_history(std::move(history)),
      m_clock(clock ? std::move(clock) : [] { return QDateTime::currentDateTimeUtc(); }),
      m_idx(m_input.startIndex), m_recovery([this] { return m_clock(); }),
      m_trackMemory(ProfileStore::preferences()), m_guide(std::move(guide)),
      m_headers(std::move(headers)) {
    // An empty function among the arguments stands for the real service, here and in the similar
    // checks below, so later code can call them without testing.
    if (!m_headers)
        m_headers = [] { return PlaylistService::streamHeaders(); };
    if (!m_guide.nowNext)
        m_guide.nowNext = [](QStringList ids) { return GuideService::nowNext(std::move(ids)); };
    if (!m_guide.programmeUrl)
        m_guide.programmeUrl = [](QString id, QDateTime start) {
            return GuideService::programmeUrl(std::move(id), std::move(start));
        };
    // For an archived programme the live address is the channel's, not the one being played.
    // `playingChannelIndex` compares against it, so it has to be set before the index is looked up
    // further down.
    m_liveUrl = m_input.catchUpOf.value_or(m_input.url);
    // An archive programme counts as catch-up only when it comes with a channel list; `_goLive`
    // needs a current channel to return to.
    if (m_input.catchUpOf && m_input.channels) {
        m_catchUp = true;
        m_catchUpUrl = m_input.url;
        m_catchUpTitle = m_input.title;
    }
    if (!m_history.resumeSeconds)
        m_history.resumeSeconds = [](QString id) { return HistoryService::resumeSeconds(id); };
    if (!m_history.save)
        m_history.save = [](QString id, qint64 position, std::optional<qint64> duration) {
            return HistoryService::save(id, position, duration);
        };
    m_player = factory ? factory() : std::make_unique<MpvPlayer>();
    if (m_input.channels) {
        auto& source = *m_input.channels;
        // The list takes over the loaded channels and is a child of this object, so it dies with
        // the screen. Coroutines holding a pointer to it must check the screen first.
        m_channels = new PagedList(source.pageSize, source.fetch, std::move(source.loaded), this);
        m_leftOn = std::move(source.leftOn);
        m_input.channels.reset();
        // A start index of -1 is resolved now if the channel is among the loaded ones. Otherwise
        // it stays -1, `currentChannel` returns null, and `_switchChannel` searches the following
        // pages.
        if (m_idx < 0)
            m_idx = playingChannelIndex();
    }
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(kHideMs);
    connect(&m_hideTimer, &QTimer::timeout, this, &PlayerScreenState::_hideNow);
    m_numberTimer.setSingleShot(true);
    m_numberTimer.setInterval(kNumberMs);
    connect(&m_numberTimer, &QTimer::timeout, this, &PlayerScreenState::confirmNumber);
    m_bannerTimer.setSingleShot(true);
    m_bannerTimer.setInterval(kBannerMs);
    // The timeout only announces a change; the notice text stays in `m_notice` until the next
    // `showBanner` replaces it.
    connect(&m_bannerTimer, &QTimer::timeout, this, &PlayerScreenState::changed);
    // Stalls are noticed, and attempts started, by this tick.
    m_recoveryTimer.setInterval(250);
    connect(&m_recoveryTimer, &QTimer::timeout, &m_recovery, &StreamRecovery::tick);
    connect(&m_recovery, &StreamRecovery::changed, this, &PlayerScreenState::changed);
    connect(&m_recovery, &StreamRecovery::reopen, this, [this] { detach(_reopen(), "reopen"); });
    m_programmeTimer.setSingleShot(true);
    connect(&m_programmeTimer, &QTimer::timeout, this, &PlayerScreenState::loadProgramme);
    // The navigator announces the closing of any screen, hence the comparison with this one.
    // Closing here saves progress without waiting for the destructor.
    if (auto* navigator = ui::context().navigator)
        connect(navigator, &ui::Navigator::closing, this, [this](QObject* state) {
            if (state == this)
                close();
        });
    // The cast gives null when the application object is not a GUI one, and then there is no
    // background handling.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
                        toBackground();
                });
}

// `close` does nothing if the navigator already triggered it. The window leaves full screen only
// if this screen put it there, and the player is disposed of last, after the final progress has
// been read.
PlayerScreenState::~PlayerScreenState() {
    close();
    exitFullscreenMode();
    if (m_windowFullScreen)
        WindowService::instance().setFullScreen(false);
    m_player->dispose();
}

// Runs its body once, whether reached from the navigator or the destructor. The channel is
// reported while the list still exists.
void PlayerScreenState::close() {
    if (m_closed)
        return;
    // Set before anything else so that a nested call returns at once, and so that a `_start` still
    // waiting on a service opens no stream afterwards.
    m_closed = true;
    m_hideTimer.stop();
    m_programmeTimer.stop();
    m_recoveryTimer.stop();
    m_numberTimer.stop();
    if (m_leftOn && currentChannel())
        m_leftOn(*currentChannel());
    // The last progress: _saveNow reads it before its first suspension and touches nothing of
    // this screen afterwards, so it may outlive the screen.
    detach(_saveNow(), "closing save");
    // No position may start a save after the last one.
    for (const auto& subscription : m_subscriptions)
        disconnect(subscription);
    m_subscriptions.clear();
}

// The recovery tick starts alongside `_start`, not after it, because the start is detached and may
// still be waiting for its lookups when this returns.
void PlayerScreenState::open() {
    enterFullscreenMode();
    detach(_start(), "player start");
    m_recoveryTimer.start();
    _scheduleHide();
    if (live())
        showBanner();
    if (hasChannels())
        loadProgramme();
}

// Stopping the timer first drops a refresh that was planned for the previous channel or programme.
void PlayerScreenState::loadProgramme() {
    m_programmeTimer.stop();
    detach(_loadProgramme(), "programme guide");
}

// Asks the guide for the current channel and plans the next question. An error leaves the answer
// empty, which clears the shown programme and plans no refresh.
QCoro::Task<> PlayerScreenState::_loadProgramme() {
    const CatalogItem* channel = currentChannel();
    if (!channel || m_closed)
        co_return;
    QPointer<PlayerScreenState> self(this);
    // Each question takes a new number. If the viewer changes channel while question 4 is waiting,
    // question 5 raises the counter and the answer to 4 is dropped when it arrives.
    const int ask = ++m_programmeAsk;
    // Copied because the pointer leads into the channel list, which can change while the guide is
    // being asked.
    const QString id = channel->id;
    QList<NowNext> answer;
    // Named first: GCC 12 mishandles a braced temporary inside a co_await expression.
    QStringList ids{id};
    try {
        answer = co_await m_guide.nowNext(ids);
    } catch (const std::exception& e) {
        qWarning("programme guide not read: %s", e.what());
    }
    if (!self || ask != m_programmeAsk)
        co_return;
    m_nowNext.reset();
    for (const auto& n : answer)
        if (n.catalog_id == id)
            m_nowNext = n;
    emit changed();
    // Asked again when the programme on now ends.
    if (const GuideProgramme* now = programmeNow()) {
        const qint64 ms = m_clock().msecsTo(now->stop);
        // One second is added so the programme is over when asked again: one ending in 10 minutes
        // gives 600000 + 1000 = 601000 ms. The lower bound keeps an already finished programme
        // from causing a busy loop, and the upper one, six hours, also keeps the value within an
        // int.
        m_programmeTimer.start(static_cast<int>(std::clamp<qint64>(ms + 1000, 1000, 6 * 3600'000)));
    }
}

// The pointer leads into `m_nowNext` and is valid only until that is reset, so anything needed
// after a suspension must be copied.
const GuideProgramme* PlayerScreenState::programmeNow() const {
    if (!m_nowNext || !m_nowNext->now)
        return nullptr;
    return &*m_nowNext->now;
}

namespace {
// Converts to the viewer's local time zone before formatting, so 20:05 local time reads "20:05".
QString clockText(const QDateTime& at) {
    return at.toLocalTime().toString(QStringLiteral("HH:mm"));
}
} // namespace

QString PlayerScreenState::programmeTitle() const {
    const GuideProgramme* now = programmeNow();
    return now && live() ? now->title : QString();
}

QString PlayerScreenState::programmeTime() const {
    const GuideProgramme* now = programmeNow();
    if (!now || !live())
        return {};
    return clockText(now->start) + QStringLiteral("–") + clockText(now->stop);
}

QString PlayerScreenState::programmeDescription() const {
    const GuideProgramme* now = programmeNow();
    return now && live() ? now->description : QString();
}

double PlayerScreenState::programmeProgress() const {
    const GuideProgramme* now = programmeNow();
    return now && live() ? now->progressAt(m_clock()) : 0.0;
}

// Needs only a following programme, so it can have text even in a gap where nothing is on now.
QString PlayerScreenState::nextProgramme() const {
    if (!live() || !m_nowNext || !m_nowNext->next)
        return {};
    return QStringLiteral("A seguir: ") + m_nowNext->next->title + QStringLiteral(" · ") +
           clockText(m_nowNext->next->start);
}

bool PlayerScreenState::canStartOver() const {
    const CatalogItem* channel = currentChannel();
    return live() && channel && channel->tv_archive && programmeNow();
}

void PlayerScreenState::startOver() {
    detach(_startOver(), "start over");
}

// Fetches the archive address of the programme on now and switches the screen to it. Until that
// address arrives nothing changes, so a failure leaves the live stream playing and shows only a
// message.
QCoro::Task<> PlayerScreenState::_startOver() {
    const GuideProgramme* now = programmeNow();
    const CatalogItem* channel = currentChannel();
    if (!canStartOver() || !now || !channel)
        co_return;
    QPointer<PlayerScreenState> self(this);
    // The programme and the channel id are copied because a guide refresh or a channel switch may
    // replace both while the address is being fetched.
    const GuideProgramme programme = *now;
    const QString id = channel->id;
    QString url;
    try {
        url = co_await m_guide.programmeUrl(id, programme.start);
    } catch (const std::exception& e) {
        if (self)
            if (auto* messenger = ui::context().messenger)
                messenger->show(QStringLiteral("Não foi possível assistir do início: ") +
                                QString::fromUtf8(e.what()));
        co_return;
    }
    // The viewer may have changed channel during the request; an address for the earlier one is
    // then ignored, as is an empty one.
    if (!self || url.isEmpty() || currentChannel() == nullptr || currentChannel()->id != id)
        co_return;
    // These flags and texts must be set before `openChosen`, since `curUrl` and `curTitle` return
    // the archive values only while `m_catchUp` is true.
    m_catchUp = true;
    m_catchUpUrl = url;
    m_catchUpTitle = programme.title;
    m_position = 0;
    m_duration = 0;
    m_ended = false;
    emit changed();
    emit positionChanged();
    _scheduleHide();
    co_await openChosen();
}

void PlayerScreenState::openGuide() {
    const CatalogItem* channel = currentChannel();
    auto* navigator = ui::context().navigator;
    if (!channel || !navigator)
        return;
    // Taken before the pop: this screen is closed by it.
    ChannelSource channels = channelsOf(*m_channels);
    const QString focus = channel->id;
    navigator->pop();
    screens::openGuide(QStringLiteral("Guia de programação"), std::move(channels), focus);
}

void PlayerScreenState::goLive() {
    detach(_goLive(), "back to live");
}

// Returns from an archived programme to the same channel's live stream. Does nothing if no
// programme is being played or the channel has not been found in the list.
QCoro::Task<> PlayerScreenState::_goLive() {
    if (!m_catchUp || !currentChannel())
        co_return;
    // Cleared before the stream is opened, so that `curUrl` yields the channel's address and no
    // longer the programme's.
    m_catchUp = false;
    m_position = 0;
    m_duration = 0;
    m_ended = false;
    showBanner();
    emit positionChanged();
    loadProgramme();
    _scheduleHide();
    co_await openChosen();
}

// Called without a notice it clears the previous one, so the banner shows the channel again. A
// repeated call restarts the display time.
void PlayerScreenState::showBanner(const QString& notice) {
    m_notice = notice;
    m_bannerTimer.start();
    emit changed();
}

// A notice comes first, then the channel, then the plain title. A channel numbered 12 reads as
// "12", two spaces and its name; one without a number shows the name alone.
QString PlayerScreenState::banner() const {
    if (!m_notice.isEmpty())
        return m_notice;
    // The channel's own name, also while one of its programmes plays from the archive.
    const CatalogItem* channel = currentChannel();
    if (!channel)
        return curTitle();
    if (!channel->channel_num)
        return channel->title;
    return QString::number(*channel->channel_num) + QStringLiteral("  ") + channel->title;
}

// Looks only among the pages loaded so far. A channel without an address cannot match, because an
// empty optional never equals a string.
int PlayerScreenState::playingChannelIndex() const {
    for (int i = 0; i < m_channels->count(); ++i)
        if (m_channels->items().at(i).streamUrl() == m_liveUrl)
            return i;
    return -1;
}

// Null when there is no list, when the channel is not yet found (-1) or when the index is out of
// range. The pointer leads into the list, so it should not be kept across a page load.
const CatalogItem* PlayerScreenState::currentChannel() const {
    if (!m_channels || m_idx < 0 || m_idx >= m_channels->count())
        return nullptr;
    return &m_channels->items().at(m_idx);
}

QString PlayerScreenState::curTitle() const {
    if (m_catchUp)
        return m_catchUpTitle;
    if (hasChannels())
        return currentChannel() ? currentChannel()->title : m_input.title;
    if (!m_input.episodes)
        return m_input.title;
    // `value` gives a default item for an index out of range, so the title is then that item's and
    // no bounds check is needed.
    return m_input.episodes->value(m_idx).title;
}

// The archive address wins over the channel, and the channel over the episodes. Where an item has
// no address of its own, the address the screen was opened with is used.
QString PlayerScreenState::curUrl() const {
    if (m_catchUp)
        return m_catchUpUrl;
    if (hasChannels())
        return currentChannel() ? currentChannel()->streamUrl().value_or(m_liveUrl) : m_liveUrl;
    const auto& list = m_input.episodes;
    if (!list || m_idx < 0 || m_idx >= list->size())
        return m_input.url;
    return list->at(m_idx).streamUrl().value_or(m_input.url);
}

// The key under which progress is stored and looked up. No value means neither happens, which is
// how a bad episode index is handled too.
std::optional<QString> PlayerScreenState::curId() const {
    // Channels are never resumed or recorded.
    if (hasChannels())
        return std::nullopt;
    if (!m_input.episodes)
        return m_input.catalogId;
    if (m_idx < 0 || m_idx >= m_input.episodes->size())
        return std::nullopt;
    return m_input.episodes->at(m_idx).id;
}

bool PlayerScreenState::hasNext() const {
    return m_input.episodes && m_idx >= 0 && m_idx < m_input.episodes->size() - 1;
}

// With a known length the button belongs to the last seconds only, whether or not the controls are
// visible. Without one it comes and goes with the controls. At less than a whole second remaining
// it is hidden again.
bool PlayerScreenState::showNextButton() const {
    if (!hasNext())
        return false;
    if (m_duration / 1000 >= 1) {
        const qint64 remaining = (m_duration - m_position) / 1000;
        return remaining >= 1 && remaining <= kNextButtonSeconds;
    }
    return m_controlsVisible;
}

// In whole seconds; a length under one second counts as unknown and is left out of the save.
std::optional<qint64> PlayerScreenState::durationForSave() const {
    return m_duration / 1000 >= 1 ? std::optional<qint64>(m_duration / 1000) : std::nullopt;
}

// Prepares the player in a fixed order: resume point, settings, headers, signals, stream. A failed
// lookup or refused setting is logged and the stream is opened all the same.
QCoro::Task<> PlayerScreenState::_start() {
    QPointer<PlayerScreenState> self(this);
    if (auto id = curId()) {
        try {
            qint64 resume = co_await m_history.resumeSeconds(*id);
            if (!self)
                co_return;
            // Only stored here; the seek waits for `onDuration`, since it depends on the length of
            // the stream.
            m_resumePoint = resume;
        } catch (const std::exception& e) {
            qWarning("resume lookup failed: %s", e.what());
        }
    }
    if (!self)
        co_return;
    try {
        for (const auto& [name, value] : kPlayerOptions) {
            QString n = QString::fromLatin1(name);
            QString v = QString::fromLatin1(value);
            co_await m_player->setOption(n, v);
            if (!self)
                co_return;
        }
    } catch (const std::exception& e) {
        qWarning("player setting refused: %s", e.what());
    }
    // The default user agent stays in force if reading the headers throws.
    StreamHeaders headers{PlaylistService::defaultUserAgent(), {}, {}};
    try {
        headers = co_await m_headers();
    } catch (const std::exception& e) {
        qWarning("list headers not read: %s", e.what());
    }
    // A player closed while it was being set up opens nothing.
    if (!self || m_closed)
        co_return;
    m_player->setStreamHeaders(headers);
    // Connected before the stream opens so that its first reports are not missed. The connections
    // are kept because `close` cuts them one by one after the last save.
    m_subscriptions = {
        connect(m_player.get(), &MediaPlayer::durationChanged, this,
                &PlayerScreenState::onDuration),
        connect(m_player.get(), &MediaPlayer::playingChanged, this, &PlayerScreenState::onPlaying),
        connect(m_player.get(), &MediaPlayer::positionChanged, this,
                &PlayerScreenState::onPosition),
        connect(m_player.get(), &MediaPlayer::completedChanged, this,
                &PlayerScreenState::onCompleted),
        connect(m_player.get(), &MediaPlayer::frameShown, &m_recovery, &StreamRecovery::progressed),
        connect(m_player.get(), &MediaPlayer::failed, this, &PlayerScreenState::onFailed),
        connect(m_player.get(), &MediaPlayer::tracksChanged, this, &PlayerScreenState::onTracks),
    };
    co_await openChosen();
}

// For a stream newly chosen by the viewer or by the end of an episode. Recovery's own attempts go
// directly to `openCurrent`, so they do not start the recovery over.
QCoro::Task<> PlayerScreenState::openChosen() {
    m_recovery.start(live() ? StreamRecovery::Kind::Live : StreamRecovery::Kind::Title);
    co_await openCurrent();
}

QCoro::Task<> PlayerScreenState::openCurrent() {
    // The stream opened chooses its tracks afresh, the same ones included.
    m_tracks.clear();
    updateTrackMenus();
    QPointer<PlayerScreenState> self(this);
    const QString url = curUrl();
    try {
        co_await m_player->open(url);
    } catch (const std::exception& e) {
        qWarning("stream did not open: %s", e.what());
        // A failed open is treated like a stream that broke later: recovery decides whether to try
        // again.
        if (self)
            m_recovery.failed();
    }
}

QCoro::Task<> PlayerScreenState::_reopen() {
    if (m_closed)
        co_return;
    // A title goes on where it stopped once the reopened stream tells its length; a resume
    // still waiting for that keeps its place.
    if (!live()) {
        // A title broken off at 754000 ms resumes from 754. If it broke before its first resume to
        // 754 was carried out, the position is still 0 and the larger value, 754, is kept.
        m_resumePoint = std::max(m_position / 1000, m_resumed ? 0 : m_resumePoint);
        m_resumed = false;
    }
    co_await openCurrent();
}

namespace {
const MediaTrack* trackOf(const QList<MediaTrack>& tracks, MediaTrack::Kind kind, int id) {
    for (const MediaTrack& t : tracks)
        if (t.kind == kind && t.id == id)
            return &t;
    return nullptr;
}

QVariantList menuOf(const QList<MediaTrack>& tracks, MediaTrack::Kind kind) {
    QVariantList out;
    for (const MediaTrack& t : tracks)
        if (t.kind == kind)
            out << QVariantMap{{"id", t.id}, {"label", trackLabel(t)}, {"selected", t.selected}};
    return out;
}
} // namespace

void PlayerScreenState::onTracks(const QVariantList& list) {
    QList<MediaTrack> tracks = tracksFromList(list);
    // A selection changing is no new list; a live stream's tracks changing midway is.
    const bool fresh = !sameTrackSet(m_tracks, tracks);
    m_tracks = std::move(tracks);
    if (fresh && !m_tracks.isEmpty())
        applyTrackChoice();
    updateTrackMenus();
}

void PlayerScreenState::updateTrackMenus() {
    // The engine reports its list often while a stream starts; the menus are built again, on the
    // thread that draws, only when what they show changed.
    QVariantList audio = menuOf(m_tracks, MediaTrack::Audio);
    QVariantList subtitles = menuOf(m_tracks, MediaTrack::Subtitle);
    // The "off" entry appears only when there are subtitles to turn off. Its id 0 is what
    // `chooseSubtitle` accepts without finding a track, and it is marked selected when no subtitle
    // track is.
    if (!subtitles.isEmpty())
        subtitles.prepend(
            QVariantMap{{"id", 0},
                        {"label", QStringLiteral("Desligadas")},
                        {"selected", !selectedTrack(m_tracks, MediaTrack::Subtitle)}});
    if (audio == m_audioMenu && subtitles == m_subtitleMenu)
        return;
    m_audioMenu = std::move(audio);
    m_subtitleMenu = std::move(subtitles);
    emit tracksChanged();
}

// Combines the profile's languages with what was remembered for this channel, and calls the player
// only where the result differs from the present selection.
void PlayerScreenState::applyTrackChoice() {
    const TrackLanguages& languages = ProfileStore::activeLanguages;
    const TrackPreference preference = TrackPreference::of(languages.audio, languages.subtitles);
    std::optional<RememberedChoice> remembered;
    if (live() && currentChannel() && ProfileStore::activeId)
        remembered = m_trackMemory.recall(*ProfileStore::activeId, currentChannel()->id);
    const TrackChoice choice = chooseTracks(m_tracks, preference, remembered);
    const MediaTrack* audio = selectedTrack(m_tracks, MediaTrack::Audio);
    if (choice.audioId && (!audio || audio->id != *choice.audioId))
        m_player->selectAudio(*choice.audioId);
    const MediaTrack* subtitle = selectedTrack(m_tracks, MediaTrack::Subtitle);
    if (choice.subtitlesOff && subtitle)
        m_player->selectSubtitle(0);
    else if (choice.subtitleId && (!subtitle || subtitle->id != *choice.subtitleId))
        m_player->selectSubtitle(*choice.subtitleId);
}

void PlayerScreenState::chooseAudio(int id) {
    const MediaTrack* audio = trackOf(m_tracks, MediaTrack::Audio, id);
    if (!audio)
        return;
    m_player->selectAudio(id);
    // The chosen track is passed on directly because `m_tracks` still shows the old selection
    // until the player reports again. The other kind is taken from the list as it stands.
    rememberTracks(audio, selectedTrack(m_tracks, MediaTrack::Subtitle));
    _scheduleHide();
}

void PlayerScreenState::chooseSubtitle(int id) {
    const MediaTrack* subtitle = trackOf(m_tracks, MediaTrack::Subtitle, id);
    // Id 0 means no subtitles and passes with a null track; another id must be in the current
    // list, so one from an outdated menu is ignored.
    if (id != 0 && !subtitle)
        return;
    m_player->selectSubtitle(id);
    rememberTracks(selectedTrack(m_tracks, MediaTrack::Audio), subtitle);
    _scheduleHide();
}

void PlayerScreenState::rememberTracks(const MediaTrack* audio, const MediaTrack* subtitle) {
    // Only channels: a title's tracks follow the profile's languages.
    if (live() && currentChannel() && ProfileStore::activeId)
        m_trackMemory.remember(*ProfileStore::activeId, currentChannel()->id, audio, subtitle);
}

void PlayerScreenState::onFailed() {
    m_recovery.failed();
}

void PlayerScreenState::retry() {
    m_recovery.retry();
}

QString PlayerScreenState::reconnectText() const {
    if (!m_recovery.reconnecting())
        return {};
    return QStringLiteral("Reconectando… (tentativa %1)").arg(m_recovery.attempt());
}

QString PlayerScreenState::failureText() const {
    if (!m_recovery.gaveUp())
        return {};
    return live() ? QStringLiteral("Não foi possível reproduzir este canal.")
                  : QStringLiteral("Não foi possível reproduzir este título.");
}

void PlayerScreenState::onDuration(qint64 ms) {
    m_duration = ms;
    emit changed();
    // Resumes once, when the length is known. With a length of 1200 s, a point at 40 seeks to
    // 40000 ms. A point of 3 or less starts from the beginning, and so does 1196, because 1196 + 5
    // is not below 1200.
    if (!m_resumed && m_resumePoint > 3 && m_resumePoint + 5 < ms / 1000) {
        m_player->seek(m_resumePoint * 1000);
        m_resumed = true;
    }
}

void PlayerScreenState::onPlaying(bool playing) {
    m_playing = playing;
    m_recovery.setPaused(!playing);
    emit changed();
}

void PlayerScreenState::onPosition(qint64 ms) {
    // Taken before the position changes, so that `changed` is sent only when the button appears or
    // disappears and not with every position.
    const bool nextShown = showNextButton();
    m_position = ms;
    m_recovery.progressed();
    emit positionChanged();
    if (showNextButton() != nextShown)
        emit changed();
    const qint64 positionSeconds = ms / 1000;
    const auto id = curId();
    const QDateTime now = m_clock();
    // Spaced out because positions arrive far more often than they need storing; nothing is stored
    // within the first second.
    if (id && positionSeconds >= 1 && m_lastSave.secsTo(now) >= kSaveSpacingSeconds) {
        m_lastSave = now;
        detach(m_history.save(*id, positionSeconds, durationForSave()), "progress save");
    }
    const qint64 durationSeconds = m_duration / 1000;
    // Moves on about a second before the end: at 1799 of 1800 s the difference is 1. Reports keep
    // coming while the switch is under way, and `m_switching` keeps them from skipping a further
    // episode.
    if (hasNext() && !m_switching && durationSeconds >= 1 && positionSeconds >= 1 &&
        durationSeconds - positionSeconds <= 1)
        detach(_goNext(), "next episode");
}

void PlayerScreenState::onCompleted(bool completed) {
    // A live stream has no end, and a title that ends well before its length broke off; the
    // end of one left for the next episode is neither.
    const bool early = !m_switching && hasDuration() && m_position + kEarlyEndMs < m_duration;
    if (completed && !m_switching && (live() || early)) {
        m_recovery.failed();
        return;
    }
    if (completed && hasNext()) {
        detach(_goNext(), "next episode");
        return;
    }
    // The end with nothing after it: the overlay comes and stays, so there is something to press.
    if (completed == m_ended)
        return;
    m_ended = completed;
    if (m_ended) {
        m_hideTimer.stop();
        m_controlsVisible = true;
    }
    emit changed();
}

// Stores the position of whatever `curId` names at the moment of the call. Under one second
// nothing is stored, so closing a title that never got going does not store a zero.
QCoro::Task<> PlayerScreenState::_saveNow() {
    // Only the lines before the co_await may read members (see the destructor).
    auto id = curId();
    if (!id || m_position / 1000 < 1)
        co_return;
    try {
        co_await m_history.save(*id, m_position / 1000, durationForSave());
    } catch (const std::exception& e) {
        qWarning("progress save failed: %s", e.what());
    }
}

// Reached from the button, from a position near the end and from the completed signal, so a second
// call during a switch has to return at once.
QCoro::Task<> PlayerScreenState::_goNext() {
    if (!hasNext() || m_switching)
        co_return;
    QPointer<PlayerScreenState> self(this);
    m_switching = true;
    // Has to come before the index moves on; otherwise the old position would be stored under the
    // next episode's id.
    co_await _saveNow();
    if (!self)
        co_return;
    ++m_idx;
    m_position = 0;
    m_duration = 0;
    // Marks the resume as already done, so the next episode starts at zero instead of at the
    // previous one's resume point.
    m_resumed = true;
    m_resumePoint = 0;
    m_controlsVisible = true;
    emit changed();
    emit positionChanged();
    co_await openChosen();
    if (!self)
        co_return;
    // Lowered only once the new stream has been opened, so an end reported by the outgoing one
    // during the switch is not acted on.
    m_switching = false;
    _scheduleHide();
}

// Steps to the nearest playable channel in the given direction, loading pages as needed and
// wrapping round at the ends. If it finds none, the present channel plays on.
QCoro::Task<> PlayerScreenState::_switchChannel(int step) {
    // A switch asked for while a page is on its way is dropped.
    if (!hasChannels() || m_channels->loading())
        co_return;
    QPointer<PlayerScreenState> self(this);
    PagedList* list = m_channels;
    auto playable = [list](int i) {
        const auto url = list->items().at(i).streamUrl();
        return url && !url->isEmpty();
    };
    // A channel chosen outside the loaded ones (a row, a search) is looked for in the next pages.
    while (m_idx < 0 && !list->done()) {
        const bool grew = co_await list->_nextPage();
        if (!self)
            co_return;
        if (!grew)
            break;
        m_idx = playingChannelIndex();
    }
    // With the channel still unknown, the walk starts just outside the list: forwards from -1 to
    // the first channel, backwards from the count to the last loaded one.
    int target = m_idx >= 0 ? m_idx : (step > 0 ? -1 : list->count());
    bool found = false;
    // Channels without an address are passed by, never more than once round the list.
    for (int walked = 0; walked <= list->count();) {
        int next = target + step;
        // Going past either end loads more before wrapping. Stepping back from the first channel
        // therefore loads page after page, so that it lands on the last channel of the whole list.
        // `continue` tries the same step against the longer list.
        if ((next < 0 || next >= list->count()) && !list->done()) {
            const bool grew = co_await list->_nextPage();
            if (!self)
                co_return;
            if (grew)
                continue;
        }
        const int count = list->count();
        if (count == 0)
            break;
        // Wraps in both directions: with 50 channels, -1 becomes (-1 + 50) % 50 = 49 and 50
        // becomes 0. Adding the count is needed because the remainder of a negative number is
        // negative in C++.
        target = (next % count + count) % count;
        ++walked;
        // Back at the starting channel, so no other one is playable and the stream is left alone.
        if (target == m_idx)
            break;
        if (playable(target)) {
            found = true;
            break;
        }
    }
    if (!found)
        co_return;
    co_await tuneTo(target);
}

// The common end of the channel keys, a typed number and the return to the last channel. The index
// must be valid; the callers check it.
QCoro::Task<> PlayerScreenState::tuneTo(int index) {
    // Tuning to the same channel keeps the earlier one remembered for `lastChannel`.
    if (index != m_idx)
        m_previousIdx = m_idx;
    m_idx = index;
    m_position = 0;
    m_duration = 0;
    m_catchUp = false;
    // Keeps the previous channel's programme from being shown under the new one until the guide
    // answers.
    m_nowNext.reset();
    showBanner();
    emit positionChanged();
    loadProgramme();
    // The player's open replaces the stream: the old connection closes before the new opens.
    co_await openChosen();
}

// Returns true when the key was used. Digits need a channel list and collect in `m_number` until
// `confirmNumber` takes them.
bool PlayerScreenState::numberKey(int key) {
    if (!hasChannels())
        return false;
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        if (m_number.size() < kMaxNumberDigits)
            m_number += QChar('0' + (key - Qt::Key_0));
        // Restarted by each digit, so the number is confirmed after a pause following the last
        // one. A digit beyond the limit is dropped but still counts as used.
        m_numberTimer.start();
        emit changed();
        return true;
    }
    // Backspace goes back to the last channel only where it edits nothing: the overlay hidden.
    if (key == Qt::Key_LastNumberRedial ||
        (key == Qt::Key_Backspace && !m_controlsVisible && m_number.isEmpty())) {
        lastChannel();
        return true;
    }
    return false;
}

void PlayerScreenState::confirmNumber() {
    m_numberTimer.stop();
    if (m_number.isEmpty())
        return;
    const int position = m_number.toInt();
    // Cleared before tuning starts, so digits typed while pages are loading begin a new number.
    m_number.clear();
    emit changed();
    detach(_tunePosition(position), "channel number");
}

// The number is a place in the list counted from 1, not the channel's own number: 5 means index 4.
// Typing 0 gives index -1, which ends in the notice below.
QCoro::Task<> PlayerScreenState::_tunePosition(int position) {
    if (!hasChannels() || m_channels->loading())
        co_return;
    QPointer<PlayerScreenState> self(this);
    PagedList* list = m_channels;
    // The pages up to that place, asked for as the list would when scrolled there.
    while (list->count() < position && !list->done()) {
        const bool grew = co_await list->_nextPage();
        if (!self)
            co_return;
        if (!grew)
            break;
    }
    const int index = position - 1;
    const auto url =
        index >= 0 && index < list->count() ? list->items().at(index).streamUrl() : std::nullopt;
    if (!url || url->isEmpty()) {
        showBanner(QStringLiteral("Não há canal %1 nesta lista.").arg(position));
        co_return;
    }
    if (index == m_idx) {
        showBanner();
        co_return;
    }
    co_await tuneTo(index);
}

// `tuneTo` stores the channel being left, so repeated calls alternate between two: from 7 with 3
// remembered it goes to 3 and remembers 7.
void PlayerScreenState::lastChannel() {
    if (!hasChannels() || m_previousIdx < 0 || m_previousIdx >= m_channels->count() ||
        m_previousIdx == m_idx)
        return;
    detach(tuneTo(m_previousIdx), "last channel");
}

// Keeps the target within the title: 10 back from 5 s gives 0, and 10 on from 595 of 600 s gives
// 600. With no known length only the lower bound applies.
void PlayerScreenState::_seekBy(int seconds) {
    qint64 target = m_position / 1000 + seconds;
    if (target < 0)
        target = 0;
    const qint64 durationSeconds = m_duration / 1000;
    if (durationSeconds >= 1 && target > durationSeconds)
        target = durationSeconds;
    m_player->seek(target * 1000);
    _scheduleHide();
}

// Hours appear only from one hour on: 3725000 ms is 3725 s, so 1 hour, 62 - 60 = 2 minutes and
// 3725 - 3720 = 5 seconds, "01:02:05". 65000 ms gives "01:05".
QString PlayerScreenState::_fmt(qint64 ms) {
    const qint64 totalSeconds = ms / 1000;
    const qint64 hours = totalSeconds / 3600;
    const qint64 minutes = totalSeconds / 60 - 60 * hours;
    const qint64 seconds = totalSeconds - 60 * (totalSeconds / 60);
    auto two = [](qint64 v) { return QString::number(v).rightJustified(2, '0'); };
    if (hours < 1)
        return two(minutes) + ':' + two(seconds);
    return two(hours) + ':' + two(minutes) + ':' + two(seconds);
}

// Starting a running timer restarts it, so each action gives the controls their full time again.
void PlayerScreenState::_scheduleHide() {
    m_hideTimer.start();
}

void PlayerScreenState::_hideNow() {
    // While paused or at the end the controls stay. The timer is single-shot and is not set again
    // here; the next action does that through `_scheduleHide`.
    if (!m_playing || !m_controlsVisible || m_ended)
        return;
    m_controlsVisible = false;
    emit changed();
}

// Answers true on the first call and notes that the button has been seen, so the caller can treat
// its first appearance differently.
bool PlayerScreenState::nextButtonShown() {
    const bool first = !m_nextButtonSeen;
    m_nextButtonSeen = true;
    return first;
}

void PlayerScreenState::_toggleControls() {
    m_controlsVisible = !m_controlsVisible;
    emit changed();
    if (m_controlsVisible)
        _scheduleHide();
}

void PlayerScreenState::pointerMoved() {
    if (!m_controlsVisible) {
        m_controlsVisible = true;
        emit changed();
    }
    _scheduleHide();
}

// The first key press while the controls are hidden brings them up and is used up by that, with
// left and right also seeking 10 s in a title of known length. Escape and Back are passed on so
// they can still leave the screen.
bool PlayerScreenState::keyWhileHidden(int key) {
    if (m_controlsVisible || key == Qt::Key_Escape || key == Qt::Key_Back)
        return false;
    if (hasDuration() && !live() && (key == Qt::Key_Left || key == Qt::Key_Right))
        _seekBy(key == Qt::Key_Left ? -10 : 10);
    pointerMoved();
    return true;
}

void PlayerScreenState::togglePlay() {
    // At the end, play starts the title over.
    if (m_ended) {
        m_player->seek(0);
        m_ended = false;
        emit changed();
        // `playOrPause` is a toggle, so it is called only when playback has stopped; otherwise it
        // would pause the title just restarted.
        if (!m_playing)
            m_player->playOrPause();
        _scheduleHide();
        return;
    }
    m_player->playOrPause();
    _scheduleHide();
}

void PlayerScreenState::seekTo(qint64 ms) {
    m_player->seek(std::max<qint64>(0, ms));
    _scheduleHide();
}

void PlayerScreenState::goNext() {
    detach(_goNext(), "next episode");
}

void PlayerScreenState::previousChannel() {
    detach(_switchChannel(-1), "previous channel");
}

void PlayerScreenState::nextChannel() {
    detach(_switchChannel(1), "next channel");
}

QCoro::Task<> PlayerScreenState::_toggleWindowFullscreen() {
    // Remembered so that the destructor knows whether to take the window out of full screen.
    m_windowFullScreen = !m_windowFullScreen;
    WindowService::instance().setFullScreen(m_windowFullScreen);
    emit changed();
    _scheduleHide();
    co_return;
}

void PlayerScreenState::toggleWindowFullscreen() {
    detach(_toggleWindowFullscreen(), "full screen");
}

void PlayerScreenState::toBackground() {
    // The check matters because the call toggles: without it, hiding the application would start a
    // paused stream. Nothing resumes playback on return.
    if (m_playing)
        m_player->playOrPause();
}

void PlayerScreenState::back() {
    // The bottom screen is never popped, as there would be nothing beneath it to show.
    if (ui::context().navigator && ui::context().navigator->depth() > 1)
        ui::context().navigator->pop();
}

} // namespace palomir::screens
