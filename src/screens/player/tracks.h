#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>

class QSettings;

namespace palomir::screens {

// One audio or subtitle track of the stream, as the engine's track list describes it.
struct MediaTrack {
    enum Kind { Audio, Subtitle };

    int id = 0;
    Kind kind = Audio;
    QString lang; // as the stream writes it: "pt", "por", "pt-BR", empty …
    QString title;
    QString codec; // the decoder's name: "aac", "eac3", "subrip" …
    int channels = 0;
    bool isDefault = false;
    bool forced = false;
    bool selected = false;
    bool external = false;
};

// The audio and subtitle tracks of the engine's track list read as a variant list of maps (id,
// type, lang, title, codec, demux-channel-count, default, forced, selected, external). Video
// tracks, entries of another shape and entries without an id are left out.
QList<MediaTrack> tracksFromList(const QVariantList& trackList);

// The selected track of a kind, null when none is.
const MediaTrack* selectedTrack(const QList<MediaTrack>& tracks, MediaTrack::Kind kind);

// The Portuguese name of an ISO 639-1, 639-2/B or 639-2/T code in any case, a region part
// ("pt-BR") ignored: "Português". Empty for no language ("", "und"); an unknown code as given.
QString languageName(const QString& code);

// The one form of a language code that compares equal for every way of writing it (the
// ISO 639-2/T code: "pt", "POR", "pt-BR" → "por"). Empty for no language; an unknown code in
// lower case.
QString canonicalLanguage(const QString& code);

// What a track menu shows: "Inglês · Director's Commentary · AC3 · 5.1 (padrão)"; a track without
// a language is "Faixa N".
QString trackLabel(const MediaTrack& track);

// The languages a profile prefers, in order, as canonical codes. Subtitles may hold "off" (kOff),
// always last: what follows it could never be chosen.
struct TrackPreference {
    static inline const QString kOff = QStringLiteral("off");

    QStringList audio;
    QStringList subtitles;

    // From the profile's stored texts, codes separated by commas, semicolons or spaces
    // ("por, eng"; "off"); empty or null texts prefer nothing.
    static TrackPreference parse(const QString& audio, const QString& subtitles);
    // From the codes as the profile keeps them, in canonical form; subtitles end at "off".
    static TrackPreference of(const QStringList& audio, const QStringList& subtitles);
};

// What the viewer last chose on a channel. Languages are canonical codes.
struct RememberedChoice {
    QString audioTitle;
    QString audioLang;
    QString subtitleTitle;
    QString subtitleLang;
    bool subtitlesOff = false;
};

// The tracks to select. An absent id leaves the engine's own choice; subtitlesOff turns them off.
struct TrackChoice {
    std::optional<int> audioId;
    std::optional<int> subtitleId;
    bool subtitlesOff = false;
};

// Picks the tracks for a stream: what the viewer chose on this channel before, else the profile's
// languages. Among tracks of one language the default one wins, then the first.
TrackChoice chooseTracks(const QList<MediaTrack>& tracks, const TrackPreference& preference,
                         const std::optional<RememberedChoice>& remembered = std::nullopt);

// True when the two lists hold the same tracks, whatever is selected: a live stream that only
// changed its selection needs no new choice, one that changed its tracks does.
bool sameTrackSet(const QList<MediaTrack>& a, const QList<MediaTrack>& b);

// The tracks each profile chose per channel, kept in the preference store. Only the latest
// kMaxChannels channels of a profile are kept.
class TrackMemory {
public:
    static constexpr int kMaxChannels = 500;

    // On the application's settings.
    TrackMemory();
    // On settings that outlive the memory.
    explicit TrackMemory(QSettings& settings);
    ~TrackMemory();

    // A null subtitle means subtitles off.
    void remember(const QString& profile, const QString& channel, const MediaTrack* audio,
                  const MediaTrack* subtitle);
    std::optional<RememberedChoice> recall(const QString& profile, const QString& channel) const;

private:
    std::unique_ptr<QSettings> m_owned;
    QSettings* m_settings;
};

} // namespace palomir::screens
