/*
 * Turns the engine's track list into typed tracks, decides which audio and subtitles a stream
 * starts with, words the menu labels and stores the viewer's choice by profile and channel.
 * Languages are compared through canonicalLanguage, so that "pt", "por" and "portuguese" are one.
 * chooseTracks takes what TrackMemory recalled before the profile's TrackPreference, and both
 * before the engine's own selection. Functions that return tracks as pointers point into the list
 * they were given, which must outlive them unchanged. What has to last between runs goes through
 * TrackMemory into QSettings.
 */
#include "screens/player/tracks.h"

#include "services/user_service.h"

#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <tuple>

namespace palomir::screens {

namespace {

// One row of the language table. An empty b or one means there is no such code. The name is what
// the viewer reads and holds accents, so it is decoded as UTF-8, while the other fields are plain
// ASCII keys in lower case.
struct Language {
    const char* t; // ISO 639-2/T, the canonical form
    const char* b; // ISO 639-2/B where it differs, else empty
    const char* one;
    const char* name;
    const char* english; // streams made by hand often write the English name
};

// The languages met on Brazilian lists and in the films and series they carry.
const Language kLanguages[] = {
    {"por", "", "pt", "Português", "portuguese"},
    {"eng", "", "en", "Inglês", "english"},
    {"spa", "", "es", "Espanhol", "spanish"},
    {"fra", "fre", "fr", "Francês", "french"},
    {"deu", "ger", "de", "Alemão", "german"},
    {"ita", "", "it", "Italiano", "italian"},
    {"jpn", "", "ja", "Japonês", "japanese"},
    {"kor", "", "ko", "Coreano", "korean"},
    {"zho", "chi", "zh", "Chinês", "chinese"},
    {"cmn", "", "", "Mandarim", "mandarin"},
    {"yue", "", "", "Cantonês", "cantonese"},
    {"rus", "", "ru", "Russo", "russian"},
    {"ara", "", "ar", "Árabe", "arabic"},
    {"hin", "", "hi", "Hindi", "hindi"},
    {"tur", "", "tr", "Turco", "turkish"},
    {"pol", "", "pl", "Polonês", "polish"},
    {"nld", "dut", "nl", "Holandês", "dutch"},
    {"swe", "", "sv", "Sueco", "swedish"},
    {"nor", "", "no", "Norueguês", "norwegian"},
    {"dan", "", "da", "Dinamarquês", "danish"},
    {"fin", "", "fi", "Finlandês", "finnish"},
    {"ell", "gre", "el", "Grego", "greek"},
    {"heb", "", "he", "Hebraico", "hebrew"},
    {"ces", "cze", "cs", "Tcheco", "czech"},
    {"hun", "", "hu", "Húngaro", "hungarian"},
    {"ron", "rum", "ro", "Romeno", "romanian"},
    {"ukr", "", "uk", "Ucraniano", "ukrainian"},
    {"bul", "", "bg", "Búlgaro", "bulgarian"},
    {"hrv", "", "hr", "Croata", "croatian"},
    {"srp", "", "sr", "Sérvio", "serbian"},
    {"bos", "", "bs", "Bósnio", "bosnian"},
    {"slk", "slo", "sk", "Eslovaco", "slovak"},
    {"slv", "", "sl", "Esloveno", "slovenian"},
    {"mkd", "mac", "mk", "Macedônio", "macedonian"},
    {"sqi", "alb", "sq", "Albanês", "albanian"},
    {"est", "", "et", "Estoniano", "estonian"},
    {"lav", "", "lv", "Letão", "latvian"},
    {"lit", "", "lt", "Lituano", "lithuanian"},
    {"bel", "", "be", "Bielorrusso", "belarusian"},
    {"isl", "ice", "is", "Islandês", "icelandic"},
    {"gle", "", "ga", "Irlandês", "irish"},
    {"cym", "wel", "cy", "Galês", "welsh"},
    {"tha", "", "th", "Tailandês", "thai"},
    {"vie", "", "vi", "Vietnamita", "vietnamese"},
    {"ind", "", "id", "Indonésio", "indonesian"},
    {"msa", "may", "ms", "Malaio", "malay"},
    {"fil", "", "", "Filipino", "filipino"},
    {"tgl", "", "tl", "Tagalo", "tagalog"},
    {"fas", "per", "fa", "Persa", "persian"},
    {"urd", "", "ur", "Urdu", "urdu"},
    {"ben", "", "bn", "Bengali", "bengali"},
    {"pan", "", "pa", "Punjabi", "punjabi"},
    {"tam", "", "ta", "Tâmil", "tamil"},
    {"tel", "", "te", "Telugo", "telugu"},
    {"hye", "arm", "hy", "Armênio", "armenian"},
    {"kat", "geo", "ka", "Georgiano", "georgian"},
    {"aze", "", "az", "Azerbaijano", "azerbaijani"},
    {"kaz", "", "kk", "Cazaque", "kazakh"},
    {"cat", "", "ca", "Catalão", "catalan"},
    {"glg", "", "gl", "Galego", "galician"},
    {"eus", "baq", "eu", "Basco", "basque"},
    {"lat", "", "la", "Latim", "latin"},
    {"afr", "", "af", "Africâner", "afrikaans"},
    {"swa", "", "sw", "Suaíli", "swahili"},
    {"grn", "", "gn", "Guarani", "guarani"},
    {"que", "", "qu", "Quíchua", "quechua"},
    {"epo", "", "eo", "Esperanto", "esperanto"},
    {"mul", "", "", "Vários idiomas", "multiple languages"},
};

// Other codes in use for the same languages: the Brazilian "pob" of subtitle sites, withdrawn
// ISO 639-1 codes, Norwegian's written forms.
const std::pair<const char*, const char*> kAliases[] = {
    {"pob", "por"}, {"iw", "heb"},  {"in", "ind"}, {"scc", "srp"},     {"scr", "hrv"},
    {"nb", "nor"},  {"nob", "nor"}, {"nn", "nor"}, {"nno", "nor"},     {"gsw", "deu"},
    {"mo", "ron"},  {"mol", "ron"}, {"sh", "hrv"}, {"zh-hans", "zho"},
};

// Looks up a key that is already in lower case; null when it is unknown. The table is built on the
// first call and points into kLanguages, so the pointers stay good for the whole run.
const Language* findLanguage(const QString& key) {
    static const QHash<QString, const Language*> table = [] {
        QHash<QString, const Language*> t;
        QHash<QString, const Language*> byT;
        for (const auto& l : kLanguages) {
            byT.insert(QString::fromLatin1(l.t), &l);
            // All spellings of a language lead to the same row: "fra", "fre", "fr" and "french"
            // all find Francês. Empty codes are skipped, or they would all land on one empty key.
            for (const char* code : {l.t, l.b, l.one, l.english})
                if (*code)
                    t.insert(QString::fromLatin1(code), &l);
        }
        // An alias names its target by the T code, which is why byT is filled first. A new alias
        // needs a row in kLanguages with that code; otherwise it is stored as null and reads as
        // unknown.
        for (const auto& [alias, code] : kAliases)
            t.insert(QString::fromLatin1(alias), byT.value(QString::fromLatin1(code)));
        return t;
    }();
    return table.value(key);
}

// Lower case without spaces around; "" for the codes that say there is no language.
QString normalized(const QString& code) {
    auto c = code.trimmed().toLower();
    // "und" means undetermined and "zxx" no linguistic content; both are treated like a missing
    // code.
    if (c == u"und" || c == u"zxx")
        return {};
    return c;
}

// The language of a code, its region ("pt-BR", "es_419", "zh-Hant") ignored.
const Language* languageOf(const QString& normalizedCode) {
    if (normalizedCode.isEmpty())
        return nullptr;
    // The whole key goes first, so that full names and aliases with a hyphen are found as they
    // stand. Only then is the region cut: "pt-br" gives "pt", which finds the row of "por". The
    // pattern knows only lower case, hence the normalized argument.
    if (auto l = findLanguage(normalizedCode))
        return l;
    static const QRegularExpression withRegion(QStringLiteral("^([a-z]{2,3})[-_][a-z0-9]+$"));
    auto m = withRegion.match(normalizedCode);
    return m.hasMatch() ? findLanguage(m.captured(1)) : nullptr;
}

// The short upper-case name of a decoder.
QString codecName(const QString& codec) {
    static const QHash<QString, QString> names = {
        {"hdmv_pgs_subtitle", "PGS"},  {"dvd_subtitle", "VOBSUB"}, {"dvb_subtitle", "DVB"},
        {"dvb_teletext", "TELETEXTO"}, {"subrip", "SRT"},          {"webvtt", "VTT"},
        {"mov_text", "TX3G"},          {"eia_608", "CC"},          {"aac_latm", "AAC"},
        {"mp3float", "MP3"},
    };
    auto c = codec.trimmed().toLower();
    if (c.startsWith(u"pcm_"))
        return QStringLiteral("PCM");
    // A decoder without an entry shows its own name in capitals: "ac3" becomes "AC3".
    return names.value(c, c.toUpper());
}

QString channelsName(int channels) {
    switch (channels) {
    case 1:
        return QStringLiteral("Mono");
    case 2:
        return QStringLiteral("Estéreo");
    case 6:
        return QStringLiteral("5.1");
    case 8:
        return QStringLiteral("7.1");
    default:
        return QStringLiteral("%1 canais").arg(channels);
    }
}

// The default one among candidates, else the first; null when there are none.
const MediaTrack* pick(const QList<const MediaTrack*>& candidates) {
    for (auto t : candidates)
        if (t->isDefault)
            return t;
    return candidates.isEmpty() ? nullptr : candidates.first();
}

// The tracks of one kind and language, in list order. The language must already be canonical,
// since only the track's side is converted here; an empty one finds the tracks without a language.
// Leaving out forced accepts both full and forced tracks.
QList<const MediaTrack*> tracksIn(const QList<MediaTrack>& tracks, MediaTrack::Kind kind,
                                  const QString& lang, std::optional<bool> forced = {}) {
    QList<const MediaTrack*> found;
    for (const auto& t : tracks)
        if (t.kind == kind && canonicalLanguage(t.lang) == lang && (!forced || t.forced == *forced))
            found << &t;
    return found;
}

bool sameTitle(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

// The track the viewer chose before: the one of the same title and language, else one of the
// language (full subtitles before forced ones).
const MediaTrack* rememberedTrack(const QList<MediaTrack>& tracks, MediaTrack::Kind kind,
                                  const QString& title, const QString& lang) {
    const auto canonical = canonicalLanguage(lang);
    // The title is looked for only among tracks of the remembered language, so a "Stereo" in
    // English never stands in for a "Stereo" in Portuguese. With no language remembered, the
    // search covers the tracks that have none either.
    if (!title.trimmed().isEmpty())
        for (auto t : tracksIn(tracks, kind, canonical))
            if (sameTitle(t->title, title))
                return t;
    // Without a language there is nothing left to go by: the fallback below would take any track
    // that lacks one.
    if (canonical.isEmpty())
        return nullptr;
    if (kind == MediaTrack::Subtitle)
        if (auto t = pick(tracksIn(tracks, kind, canonical, false)))
            return t;
    return pick(tracksIn(tracks, kind, canonical));
}

// The audio that will play: the one chosen, else the engine's.
const MediaTrack* playingAudio(const QList<MediaTrack>& tracks, std::optional<int> chosen) {
    QList<const MediaTrack*> audio;
    for (const auto& t : tracks)
        if (t.kind == MediaTrack::Audio) {
            // Once a track is chosen, the engine's selection no longer counts, because the choice
            // is about to replace it. If neither is found, the default track or the first one is
            // assumed.
            if (chosen ? t.id == *chosen : t.selected)
                return &t;
            audio << &t;
        }
    return pick(audio);
}

// Settings keys hold neither '/' nor '\', and Windows compares them without case.
QString settingsKey(const QString& id) {
    // Capitals are encoded as well, so that "Ab" is stored as "%41b" and stays apart from "ab"
    // where keys are compared without case. Changing this encoding would orphan the choices
    // already stored.
    return QString::fromLatin1(QUrl::toPercentEncoding(id, {}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
}

QString profileGroup(const QString& profile) {
    return QStringLiteral("track_memory/") + settingsKey(profile);
}

// Both sit inside the profile's group: the counter that stamps each save, and the subgroup with
// one entry for each channel.
const QString kNext = QStringLiteral("next");
const QString kChannels = QStringLiteral("channels");

} // namespace

QList<MediaTrack> tracksFromList(const QVariantList& trackList) {
    QList<MediaTrack> tracks;
    for (const auto& entry : trackList) {
        QVariantMap m;
        // Entries may come as a map or as a hash; a hash is copied into a map so that the reading
        // below is written once. Anything else is skipped.
        if (entry.typeId() == QMetaType::QVariantMap)
            m = entry.toMap();
        else if (entry.typeId() == QMetaType::QVariantHash) {
            const auto h = entry.toHash();
            for (auto it = h.begin(); it != h.end(); ++it)
                m.insert(it.key(), it.value());
        } else
            continue;
        const auto type = m.value("type").toString();
        bool hasId = false;
        const int id = m.value("id").toInt(&hasId);
        // The conversion's result is checked, not the number: a missing id would read as 0, which
        // the subtitle menu uses for off. Video and other types are dropped here too.
        if (!hasId || (type != u"audio" && type != u"sub"))
            continue;
        MediaTrack t;
        t.id = id;
        t.kind = type == u"audio" ? MediaTrack::Audio : MediaTrack::Subtitle;
        t.lang = m.value("lang").toString();
        t.title = m.value("title").toString();
        t.codec = m.value("codec").toString();
        // Missing fields become 0, false or empty. A count of 0 channels means unknown, and
        // trackLabel then leaves it out.
        t.channels = m.value("demux-channel-count").toInt();
        t.isDefault = m.value("default").toBool();
        t.forced = m.value("forced").toBool();
        t.selected = m.value("selected").toBool();
        t.external = m.value("external").toBool();
        tracks << t;
    }
    return tracks;
}

const MediaTrack* selectedTrack(const QList<MediaTrack>& tracks, MediaTrack::Kind kind) {
    for (const auto& t : tracks)
        if (t.kind == kind && t.selected)
            return &t;
    return nullptr;
}

QString languageName(const QString& code) {
    const auto c = normalized(code);
    if (c.isEmpty())
        return {};
    if (auto l = languageOf(c))
        return QString::fromUtf8(l->name);
    // An unknown code is shown as the stream wrote it, without the spaces around it.
    return code.trimmed();
}

// The form in which languages are compared and stored: "pt-BR", "pob" and "Portuguese" all give
// "por". An unknown code comes back in lower case, so two tracks that share it still match, and a
// missing one gives an empty string.
QString canonicalLanguage(const QString& code) {
    const auto c = normalized(code);
    if (auto l = languageOf(c))
        return QString::fromLatin1(l->t);
    return c;
}

// Builds the menu's text from what is known. A default Portuguese AAC track with six channels
// reads "Português · AAC · 5.1 (padrão)"; without a language, the track with id 2 begins with
// "Faixa 2".
QString trackLabel(const MediaTrack& track) {
    QStringList parts;
    const auto name = languageName(track.lang);
    parts << (name.isEmpty() ? QStringLiteral("Faixa %1").arg(track.id) : name);
    const auto title = track.title.trimmed();
    // A title that only repeats the language, such as "Portuguese", "por" or "português" on a
    // Portuguese track, would show it twice.
    const bool saysLanguage =
        !name.isEmpty() && (canonicalLanguage(title) == canonicalLanguage(track.lang) ||
                            title.compare(name, Qt::CaseInsensitive) == 0);
    if (!title.isEmpty() && !saysLanguage)
        parts << title;
    if (!track.codec.trimmed().isEmpty())
        parts << codecName(track.codec);
    if (track.kind == MediaTrack::Audio && track.channels > 0)
        parts << channelsName(track.channels);

    QStringList marks;
    if (track.isDefault)
        marks << QStringLiteral("padrão");
    if (track.forced)
        marks << QStringLiteral("forçada");
    auto label = parts.join(QStringLiteral(" · "));
    if (!marks.isEmpty())
        label += QStringLiteral(" (%1)").arg(marks.join(QStringLiteral(", ")));
    return label;
}

TrackPreference TrackPreference::parse(const QString& audio, const QString& subtitles) {
    return of(TrackLanguages::split(audio), TrackLanguages::split(subtitles));
}

// Brings the lists to canonical codes without repeats, keeping the order, which is the order of
// preference: "pt-BR", "por", "en" become "por", "eng". In the subtitle list kOff ends the
// reading, since nothing after it could apply, and it is stored in its own spelling because
// chooseTracks compares it exactly.
TrackPreference TrackPreference::of(const QStringList& audio, const QStringList& subtitles) {
    auto codes = [](const QStringList& parts, bool offAllowed) {
        QStringList list;
        for (const auto& part : parts) {
            if (offAllowed && part.compare(kOff, Qt::CaseInsensitive) == 0) {
                list << kOff;
                break;
            }
            auto code = canonicalLanguage(part);
            if (!code.isEmpty() && !list.contains(code))
                list << code;
        }
        return list;
    };
    return {codes(audio, false), codes(subtitles, true)};
}

// Settles audio first, because the forced subtitles further down depend on it. Subtitles then
// follow the first rule that applies: the remembered choice, off as first preference, full
// subtitles in a preferred language, forced ones in the audio's language. An audioId left unset
// keeps the engine's audio.
TrackChoice chooseTracks(const QList<MediaTrack>& tracks, const TrackPreference& preference,
                         const std::optional<RememberedChoice>& remembered) {
    TrackChoice choice;

    const MediaTrack* audio = nullptr;
    if (remembered)
        audio = rememberedTrack(tracks, MediaTrack::Audio, remembered->audioTitle,
                                remembered->audioLang);
    for (const auto& lang : preference.audio) {
        if (audio)
            break;
        audio = pick(tracksIn(tracks, MediaTrack::Audio, lang));
    }
    if (audio)
        choice.audioId = audio->id;

    if (remembered) {
        if (remembered->subtitlesOff) {
            choice.subtitlesOff = true;
            return choice;
        }
        // When the remembered subtitle is not in this stream, the profile's preference decides as
        // if nothing had been remembered.
        if (auto sub = rememberedTrack(tracks, MediaTrack::Subtitle, remembered->subtitleTitle,
                                       remembered->subtitleLang)) {
            choice.subtitleId = sub->id;
            return choice;
        }
    }
    // Off in first place rules out forced subtitles too. Off after a language only ends the loop
    // below, so with "por" and then off, a stream without full Portuguese subtitles can still get
    // forced ones.
    if (preference.subtitles.value(0) == TrackPreference::kOff) {
        choice.subtitlesOff = true;
        return choice;
    }
    for (const auto& lang : preference.subtitles) {
        if (lang == TrackPreference::kOff)
            break;
        // Only full subtitles count here; a forced track carries just a few lines and would look
        // like broken subtitles.
        if (auto sub = pick(tracksIn(tracks, MediaTrack::Subtitle, lang, false))) {
            choice.subtitleId = sub->id;
            return choice;
        }
    }
    // Forced subtitles translate the parts of the dialogue in another language than the audio's.
    if (auto playing = playingAudio(tracks, choice.audioId)) {
        // With Portuguese audio this picks the forced Portuguese track. Audio without a language
        // is left out, since an empty language would match any forced track that lacks one as
        // well.
        const auto lang = canonicalLanguage(playing->lang);
        if (!lang.isEmpty())
            if (auto sub = pick(tracksIn(tracks, MediaTrack::Subtitle, lang, true))) {
                choice.subtitleId = sub->id;
                return choice;
            }
    }
    // A viewer with preferences that nothing met gets no subtitles, instead of whatever the engine
    // selected. Without preferences neither field is set, and the engine's selection stands.
    choice.subtitlesOff = !preference.subtitles.isEmpty();
    return choice;
}

bool sameTrackSet(const QList<MediaTrack>& a, const QList<MediaTrack>& b) {
    // What the choice reads, apart from the selection.
    auto shape = [](const QList<MediaTrack>& tracks) {
        QList<std::tuple<int, int, QString, QString, bool, bool>> s;
        for (const auto& t : tracks)
            s.append({t.kind, t.id, canonicalLanguage(t.lang), t.title.trimmed(), t.forced,
                      t.isDefault});
        // Sorted so that the same tracks listed in another order still compare equal.
        std::sort(s.begin(), s.end());
        return s;
    };
    return shape(a) == shape(b);
}

// m_settings is initialised from m_owned, so m_owned must be declared before it in the class.
TrackMemory::TrackMemory() : m_owned(std::make_unique<QSettings>()), m_settings(m_owned.get()) {}

// The settings are only borrowed here and must outlive this object.
TrackMemory::TrackMemory(QSettings& settings) : m_settings(&settings) {}

// Defined where QSettings is a complete type, which the unique_ptr needs to delete it.
TrackMemory::~TrackMemory() = default;

void TrackMemory::remember(const QString& profile, const QString& channel, const MediaTrack* audio,
                           const MediaTrack* subtitle) {
    auto& s = *m_settings;
    s.beginGroup(profileGroup(profile));
    // A counter stands in for a date: the higher the stamp, the later the save. Saving a channel
    // again gives it a new stamp and so moves it to the young end, while recall() leaves the stamp
    // alone.
    const auto stamp = s.value(kNext, 1).toLongLong();
    s.setValue(kNext, stamp + 1);

    s.beginGroup(kChannels);
    // Six fields in a fixed order that recall() reads by position: stamp, audio title and
    // language, subtitle title and language, and "1" when subtitles are off. A null subtitle means
    // off; a null audio leaves its two fields empty.
    s.setValue(settingsKey(channel),
               QStringList{QString::number(stamp), audio ? audio->title.trimmed() : QString(),
                           audio ? canonicalLanguage(audio->lang) : QString(),
                           subtitle ? subtitle->title.trimmed() : QString(),
                           subtitle ? canonicalLanguage(subtitle->lang) : QString(),
                           subtitle ? QStringLiteral("0") : QStringLiteral("1")});

    const auto keys = s.childKeys();
    // The new entry is already among the keys, so one channel too many removes the one with the
    // lowest stamp. A stamp that cannot be read counts as 0 and goes first.
    if (keys.size() > kMaxChannels) {
        QList<std::pair<qint64, QString>> byAge;
        for (const auto& key : keys)
            byAge.append({s.value(key).toStringList().value(0).toLongLong(), key});
        std::sort(byAge.begin(), byAge.end());
        for (qsizetype i = 0; i < byAge.size() - kMaxChannels; ++i)
            s.remove(byAge[i].second);
    }
    // One for each beginGroup, so that the settings are left in the group they were in; otherwise
    // the next key would be written deeper.
    s.endGroup();
    s.endGroup();
}

std::optional<RememberedChoice> TrackMemory::recall(const QString& profile,
                                                    const QString& channel) const {
    // The same place remember() reaches through its groups, written as one path; the two must
    // change together.
    const auto key = profileGroup(profile) + '/' + kChannels + '/' + settingsKey(channel);
    const auto fields = m_settings->value(key).toStringList();
    // A channel never saved gives an empty list, and an entry of another length is ignored, which
    // keeps the indexes below in range.
    if (fields.size() != 6)
        return std::nullopt;
    return RememberedChoice{fields[1], fields[2], fields[3], fields[4], fields[5] == u"1"};
}

} // namespace palomir::screens
