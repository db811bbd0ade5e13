// Audio and subtitle tracks: the engine's track list read, language names and codes, menu labels,
// the choice by the profile's languages and by what the viewer chose before, and its memory.
#include "screens/player/tracks.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace palomir::screens;

using Remembered = std::optional<RememberedChoice>;
// Table cells travel through Qt's metatype system in addColumn and QFETCH, so both types must be
// declared before a table can hold them. The alias gives the macro a plain name for the optional.
Q_DECLARE_METATYPE(MediaTrack)
Q_DECLARE_METATYPE(Remembered)

namespace {

// The flags are positional: the fourth argument is the default mark and the fifth the selection.
// Codec, channel count, forced and external keep the struct's own defaults, and tests that need
// them set them afterwards.
MediaTrack audio(int id, const QString& lang, const QString& title = {}, bool isDefault = false,
                 bool selected = false) {
    MediaTrack t;
    t.id = id;
    t.kind = MediaTrack::Audio;
    t.lang = lang;
    t.title = title;
    t.isDefault = isDefault;
    t.selected = selected;
    return t;
}

// Here the fourth argument is forced and the default mark comes fifth, unlike audio(), where the
// default mark is fourth. So subtitle(3, "en", {}, false, true) is a default track that is not
// forced.
MediaTrack subtitle(int id, const QString& lang, const QString& title = {}, bool forced = false,
                    bool isDefault = false) {
    MediaTrack t;
    t.id = id;
    t.kind = MediaTrack::Subtitle;
    t.lang = lang;
    t.title = title;
    t.forced = forced;
    t.isDefault = isDefault;
    return t;
}

// A film as the engine lists it: ids count per kind, so audio and subtitle ids overlap. Two
// Portuguese audio tracks with the default second; the engine plays the English one; the first
// Portuguese subtitle is forced.
QList<MediaTrack> film() {
    // Tests also address these tracks by position: tracks[1] is audio 2, tracks[4] is subtitle 1
    // and tracks[6] is subtitle 3. Inserting or moving an entry shifts those indexes, so
    // expectations in the memory and track set tests would have to move too.
    return {audio(1, "eng", "Principal", true, true),
            audio(2, "por", "Principal"),
            audio(3, "pt-BR", {}, true),
            audio(4, "spa"),
            subtitle(1, "por", "Forçada", true),
            subtitle(2, "por"),
            subtitle(3, "en", {}, false, true),
            subtitle(4, "eng", {}, true)};
}

// A live channel whose tracks say no language.
QList<MediaTrack> unlabelled() {
    // The empty code and "und" both reduce to an empty canonical language, so no preference can
    // match any of these. Nothing is forced either, which leaves the choice without a fallback.
    return {audio(1, {}, {}, false, true), audio(2, "und"), subtitle(1, {})};
}

// The braces fill RememberedChoice in field order. Four of the values are strings, so swapping two
// of them would still compile and only show up as a wrong choice.
RememberedChoice remembered(const QString& audioTitle, const QString& audioLang,
                            const QString& subtitleTitle = {}, const QString& subtitleLang = {},
                            bool subtitlesOff = false) {
    return {audioTitle, audioLang, subtitleTitle, subtitleLang, subtitlesOff};
}

} // namespace

// Qt Test calls a slot ending in _data once to build its table, then runs the slot of the same
// name once for each row. The remaining slots run once and build what they need themselves.
class TestTracks : public QObject {
    Q_OBJECT

private slots:
    void tracksFromList();
    void languages_data();
    void languages();
    void labels_data();
    void labels();
    void preferences_data();
    void preferences();
    void choice_data();
    void choice();
    void sameTrackSet_data();
    void sameTrackSet();
    void memoryPersists();
    void memoryKeepsTheLatestChannels();
};

void TestTracks::tracksFromList() {
    // The video entry shares id 1 with the audio track and is also selected, so it would show up
    // in the result if entries were not filtered by type.
    QVariantMap video{{"id", 1LL}, {"type", "video"}, {"codec", "h264"}, {"selected", true}};
    QVariantMap english{{"id", 1LL},        {"type", "audio"},
                        {"lang", "eng"},    {"title", "Principal"},
                        {"codec", "eac3"},  {"demux-channel-count", 6LL},
                        {"default", true},  {"forced", false},
                        {"selected", true}, {"external", false}};
    // This entry is a hash while the others are maps, so the reader has to accept both containers.
    QVariantHash forced{
        {"id", 2LL}, {"type", "sub"}, {"lang", "por"}, {"forced", true}, {"external", true}};
    QVariantMap bare{{"id", 3LL}, {"type", "audio"}};
    // An entry without an id cannot be named to the engine later, so it must be dropped even
    // though its type and language are valid.
    QVariantMap noId{{"type", "audio"}, {"lang", "spa"}};
    // Inside the class the test slot's name hides the free function, hence the full qualification.
    const auto tracks =
        palomir::screens::tracksFromList({video, english, QString("lixo"), forced, noId, bare});

    // Of six entries three remain, in list order: the video, the plain string and the map without
    // an id are skipped without disturbing their neighbours.
    QCOMPARE(tracks.size(), 3);
    const auto& a = tracks[0];
    QCOMPARE(a.id, 1);
    QCOMPARE(a.kind, MediaTrack::Audio);
    QCOMPARE(a.lang, QString("eng"));
    QCOMPARE(a.title, QString("Principal"));
    QCOMPARE(a.codec, QString("eac3"));
    QCOMPARE(a.channels, 6);
    QVERIFY(a.isDefault && a.selected && !a.forced && !a.external);
    const auto& s = tracks[1];
    QCOMPARE(s.id, 2);
    QCOMPARE(s.kind, MediaTrack::Subtitle);
    QCOMPARE(s.lang, QString("por"));
    QVERIFY(s.forced && s.external && !s.isDefault && !s.selected);
    // Only id and type were given here, so this checks what absent keys become: empty strings,
    // zero channels and false flags.
    const auto& b = tracks[2];
    QCOMPARE(b.id, 3);
    QVERIFY(b.lang.isEmpty() && b.codec.isEmpty());
    QCOMPARE(b.channels, 0);
    QVERIFY(!b.isDefault && !b.selected);

    // The comparison is by address: selectedTrack returns a pointer into the list it was given, so
    // the pointer is valid only while that list lives unchanged.
    QCOMPARE(selectedTrack(tracks, MediaTrack::Audio), &tracks[0]);
    QCOMPARE(selectedTrack(tracks, MediaTrack::Subtitle), nullptr);
}

// The canonical column is the form in which languages are compared elsewhere, so different
// spellings of one language must end in the same code.
void TestTracks::languages_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("639-1") << "pt"
                           << "Português"
                           << "por";
    QTest::newRow("639-2") << "por"
                           << "Português"
                           << "por";
    QTest::newRow("upper case") << "POR"
                                << "Português"
                                << "por";
    QTest::newRow("spaces around") << " en "
                                   << "Inglês"
                                   << "eng";
    QTest::newRow("region") << "pt-BR"
                            << "Português"
                            << "por";
    QTest::newRow("region with underscore") << "es_419"
                                            << "Espanhol"
                                            << "spa";
    QTest::newRow("Brazilian subtitle code") << "pob"
                                             << "Português"
                                             << "por";
    QTest::newRow("English name") << "English"
                                  << "Inglês"
                                  << "eng";
    QTest::newRow("withdrawn 639-1") << "iw"
                                     << "Hebraico"
                                     << "heb";
    QTest::newRow("Bokmål") << "nob"
                            << "Norueguês"
                            << "nor";
    QTest::newRow("no 639-1 code") << "fil"
                                   << "Filipino"
                                   << "fil";
    // Each entry holds the two-letter code, the bibliographic and the terminological three-letter
    // codes, and the display name. These are languages whose two three-letter codes differ, and
    // the terminological one is the expected canonical form.
    const char* pairs[][4] = {
        {"de", "ger", "deu", "Alemão"},   {"fr", "fre", "fra", "Francês"},
        {"zh", "chi", "zho", "Chinês"},   {"cs", "cze", "ces", "Tcheco"},
        {"nl", "dut", "nld", "Holandês"}, {"el", "gre", "ell", "Grego"},
        {"fa", "per", "fas", "Persa"},    {"ro", "rum", "ron", "Romeno"},
        {"sk", "slo", "slk", "Eslovaco"}, {"eu", "baq", "eus", "Basco"},
        {"ms", "may", "msa", "Malaio"},   {"is", "ice", "isl", "Islandês"},
    };
    // Each language gives four rows. For German, "de", "ger", "deu" and "GER" must all yield
    // "Alemão" and "deu".
    for (const auto& [one, b, t, name] : pairs) {
        for (const char* code : {one, b, t})
            QTest::addRow("%s", code) << code << QString::fromUtf8(name) << t;
        QTest::addRow("%s upper", b) << QString(b).toUpper() << QString::fromUtf8(name) << t;
    }
    QTest::newRow("ja") << "ja"
                        << "Japonês"
                        << "jpn";
    QTest::newRow("ko") << "kor"
                        << "Coreano"
                        << "kor";
    QTest::newRow("ar") << "ar"
                        << "Árabe"
                        << "ara";
    QTest::newRow("uk") << "ukr"
                        << "Ucraniano"
                        << "ukr";
    QTest::newRow("many") << "mul"
                          << "Vários idiomas"
                          << "mul";
    // An undetermined language gives empty results, exactly like an absent code, so users of these
    // functions need only one test for "no language".
    QTest::newRow("undetermined") << "und"
                                  << ""
                                  << "";
    QTest::newRow("undetermined upper") << "UND"
                                        << ""
                                        << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow("blank") << "  "
                           << ""
                           << "";
    // An unknown code is not discarded: its name stays as written, while the canonical form is
    // lowercased so that comparison ignores case.
    QTest::newRow("unknown") << "Xyz"
                             << "Xyz"
                             << "xyz";
    // The region is cut only when the language is known: "pt-BR" becomes "por", but this code
    // keeps its suffix in both results.
    QTest::newRow("unknown with region") << "qaa-BR"
                                         << "qaa-BR"
                                         << "qaa-br";
}

void TestTracks::languages() {
    QFETCH(QString, code);
    QFETCH(QString, name);
    QFETCH(QString, canonical);
    QCOMPARE(languageName(code), name);
    QCOMPARE(canonicalLanguage(code), canonical);
}

// A label is language, title, codec and channel layout joined by middle dots, with the flags in
// parentheses at the end. Missing parts leave no stray separator.
void TestTracks::labels_data() {
    QTest::addColumn<MediaTrack>("track");
    QTest::addColumn<QString>("label");
    auto a = audio(1, "eng", "Director's Commentary", true);
    a.codec = "ac3";
    a.channels = 6;
    QTest::newRow("everything") << a << "Inglês · Director's Commentary · AC3 · 5.1 (padrão)";
    a = audio(2, "por", "Português");
    a.codec = "aac";
    a.channels = 2;
    QTest::newRow("title is the name") << a << "Português · AAC · Estéreo";
    // The title repeats the language in another tongue and another case, so it adds nothing and is
    // left out of the label.
    a = audio(2, "eng", "english");
    a.codec = "eac3";
    a.channels = 8;
    QTest::newRow("title is the English name") << a << "Inglês · EAC3 · 7.1";
    // Title and code are spelled differently here, "POR" against "pt-BR", so the repetition is
    // found by comparing them as languages, not as text.
    a = audio(2, "pt-BR", "POR");
    QTest::newRow("title is the code") << a << "Português";
    // A title that merely begins with the language name still carries information, so it is kept
    // whole.
    a = audio(2, "por", "Português (Brasil)");
    QTest::newRow("title says more") << a << "Português · Português (Brasil)";
    // Without a language the label falls back to "Faixa" and the track id, which keeps unlabelled
    // tracks distinguishable in a menu.
    a = audio(3, {});
    a.codec = "mp2";
    a.channels = 1;
    QTest::newRow("no language") << a << "Faixa 3 · MP2 · Mono";
    // Three channels have no layout name, so the count is written out. The codec's sample format
    // suffix is dropped, giving "PCM".
    a = audio(4, "und", "Comentários");
    a.codec = "pcm_s16le";
    a.channels = 3;
    QTest::newRow("undetermined with a title") << a << "Faixa 4 · Comentários · PCM · 3 canais";
    a = audio(5, "qaa", "qaa");
    QTest::newRow("unknown language") << a << "qaa";

    auto s = subtitle(1, "por", {}, true);
    s.codec = "subrip";
    QTest::newRow("forced subtitle") << s << "Português · SRT (forçada)";
    // Both flags share one pair of parentheses, the default mark first.
    s = subtitle(2, "por", "SDH", true, true);
    s.codec = "hdmv_pgs_subtitle";
    s.channels = 2; // subtitles have no channels, whatever is reported
    QTest::newRow("default and forced") << s << "Português · SDH · PGS (padrão, forçada)";
    s = subtitle(7, {});
    QTest::newRow("subtitle without anything") << s << "Faixa 7";
}

void TestTracks::labels() {
    QFETCH(MediaTrack, track);
    QFETCH(QString, label);
    QCOMPARE(trackLabel(track), label);
}

// Parsing turns free text into ordered lists of canonical codes. The order matters because the
// choice tries languages from first to last.
void TestTracks::preferences_data() {
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QString>("subtitles");
    QTest::addColumn<QStringList>("audioCodes");
    QTest::addColumn<QStringList>("subtitleCodes");
    QTest::newRow("stored form") << "por, eng"
                                 << "off" << QStringList{"por", "eng"} << QStringList{"off"};
    // Commas, semicolons and runs of spaces all separate, and empty pieces vanish: "pt;EN  spa"
    // gives por, eng, spa.
    QTest::newRow("every form and separator")
        << "pt;EN  spa"
        << "pt-BR,eng" << QStringList{"por", "eng", "spa"} << QStringList{"por", "eng"};
    // Duplicates are detected after canonicalising, so three spellings of Portuguese leave a
    // single entry.
    QTest::newRow("one language written twice") << "por, pt, POR"
                                                << "" << QStringList{"por"} << QStringList{};
    // "off" is recognised in any case and ends the subtitle list, so "spa" after it is never
    // considered.
    QTest::newRow("nothing after off")
        << ""
        << "eng, OFF, spa" << QStringList{} << QStringList{"eng", "off"};
    QTest::newRow("undetermined left out") << "und, eng"
                                           << "" << QStringList{"eng"} << QStringList{};
    QTest::newRow("separators only") << " , ;"
                                     << " " << QStringList{} << QStringList{};
    QTest::newRow("null") << QString() << QString() << QStringList{} << QStringList{};
}

void TestTracks::preferences() {
    QFETCH(QString, audio);
    QFETCH(QString, subtitles);
    QFETCH(QStringList, audioCodes);
    QFETCH(QStringList, subtitleCodes);
    const auto p = TrackPreference::parse(audio, subtitles);
    QCOMPARE(p.audio, audioCodes);
    QCOMPARE(p.subtitles, subtitleCodes);
}

void TestTracks::choice_data() {
    QTest::addColumn<QList<MediaTrack>>("tracks");
    QTest::addColumn<QString>("audioPref");
    QTest::addColumn<QString>("subtitlePref");
    QTest::addColumn<Remembered>("memory");
    // -1: left to the engine.
    QTest::addColumn<int>("audioId");
    // A -1 here has two meanings, told apart by the next column: with off false the engine keeps
    // its own subtitle state, with off true subtitles are switched off.
    QTest::addColumn<int>("subtitleId");
    QTest::addColumn<bool>("off");
    const Remembered none;

    // Audio by the profile's languages.
    for (const char* code : {"pt", "por", "POR", "pt-BR"})
        QTest::addRow("audio %s, default among equals", code)
            << film() << code << "" << none << 3 << 1 << false;
    // There is no French audio, so Spanish audio 4 wins over English, which comes later in the
    // list. No forced Spanish subtitle exists, so none is chosen.
    QTest::newRow("first preferred with a track") << film() << "fra, spa, eng"
                                                  << "" << none << 4 << -1 << false;
    // With no audio choice, the language of the track the engine is already playing decides the
    // forced subtitle: English audio 1 leads to subtitle 4.
    QTest::newRow("no audio preference") << film() << ""
                                         << "" << none << -1 << 4 << false;
    QTest::newRow("no language matches") << film() << "jpn"
                                         << "" << none << -1 << 4 << false;
    // Subtitles were asked for, but no language matches and nothing is forced, so they are turned
    // off. The next row asks for nothing and leaves them to the engine.
    QTest::newRow("tracks without language") << unlabelled() << "por"
                                             << "por" << none << -1 << -1 << true;
    QTest::newRow("nothing preferred, nothing to force") << unlabelled() << ""
                                                         << "" << none << -1 << -1 << false;

    // Subtitles by the profile's languages.
    QTest::newRow("subtitles off") << film() << "por"
                                   << "off" << none << 3 << -1 << true;
    // Subtitles 1 and 2 are both Portuguese. The forced one comes first in the list, yet the full
    // one is taken when the viewer wants that language.
    QTest::newRow("full subtitles before forced ones") << film() << "eng"
                                                       << "pt" << none << 1 << 2 << false;
    QTest::newRow("first preferred subtitle with a track") << film() << "por"
                                                           << "fra, eng" << none << 3 << 3 << false;
    QTest::newRow("forced in the chosen audio language") << film() << "por"
                                                         << "jpn" << none << 3 << 1 << false;
    QTest::newRow("forced in the engine's audio language") << film() << ""
                                                           << "jpn" << none << -1 << 4 << false;
    // Here "off" is reached only after a language that found no track, and the forced subtitle 1
    // is still shown, unlike when "off" stands first.
    QTest::newRow("off after no match still shows forced") << film() << "por"
                                                           << "jpn, off" << none << 3 << 1 << false;
    QTest::newRow("no match and nothing forced: off") << film() << "spa"
                                                      << "jpn" << none << 4 << -1 << true;
    QTest::newRow("no subtitle preference and nothing forced") << film() << "spa"
                                                               << "" << none << 4 << -1 << false;

    // What the viewer chose before on this channel.
    QTest::newRow("remembered title in its language")
        << film() << "eng"
        << "" << Remembered(remembered("Principal", "por")) << 2 << 1 << false;
    // The old title no longer exists, so the search widens to its language and takes audio 3, the
    // default among the Portuguese tracks.
    QTest::newRow("remembered title gone: its language")
        << film() << "eng"
        << "" << Remembered(remembered("Dublagem antiga", "por")) << 3 << 1 << false;
    // "es" matches the track marked "spa", and the remembered language outranks the profile's
    // Portuguese.
    QTest::newRow("remembered language without title")
        << film() << "por"
        << "" << Remembered(remembered({}, "es")) << 4 << -1 << false;
    // Two tracks are titled "Principal", but neither is Japanese. A title counts only within its
    // remembered language, so the profile's Spanish decides.
    QTest::newRow("remembered language gone: preferences")
        << film() << "spa"
        << "" << Remembered(remembered("Principal", "jpn")) << 4 << -1 << false;
    // The two halves of the memory work separately: no audio was remembered, so the profile picks
    // audio 3, while the remembered off overrides the wish for Portuguese subtitles.
    QTest::newRow("remembered subtitles off")
        << film() << "por"
        << "por" << Remembered(remembered({}, {}, {}, {}, true)) << 3 << -1 << true;
    // The title matches regardless of case and the language as "pt" for "por". An exact title may
    // pick a forced subtitle, ahead of the full ones.
    QTest::newRow("remembered forced subtitle by title")
        << film() << "eng"
        << "eng" << Remembered(remembered({}, {}, "forçada", "pt")) << 1 << 1 << false;
    // A remembered language overrides the profile's "off". Without a title to single one out, the
    // full subtitle 2 goes before the forced 1.
    QTest::newRow("remembered subtitle language: full ones first")
        << film() << ""
        << "off" << Remembered(remembered({}, {}, {}, "por")) << -1 << 2 << false;
    QTest::newRow("remembered subtitle gone: preferences")
        << film() << ""
        << "eng" << Remembered(remembered({}, {}, "Comentários", "jpn")) << -1 << 3 << false;
}

void TestTracks::choice() {
    QFETCH(QList<MediaTrack>, tracks);
    QFETCH(QString, audioPref);
    QFETCH(QString, subtitlePref);
    QFETCH(Remembered, memory);
    QFETCH(int, audioId);
    QFETCH(int, subtitleId);
    QFETCH(bool, off);
    // The preferences go through the real parser, so these rows also depend on its handling of
    // separators, spellings and "off".
    const auto c = chooseTracks(tracks, TrackPreference::parse(audioPref, subtitlePref), memory);
    QCOMPARE(c.audioId.value_or(-1), audioId);
    QCOMPARE(c.subtitleId.value_or(-1), subtitleId);
    QCOMPARE(c.subtitlesOff, off);
}

// Each row alters a fresh film() in one respect. Kind, id, language and the forced mark identify a
// track; selection, order, codec and channel count do not.
void TestTracks::sameTrackSet_data() {
    QTest::addColumn<QList<MediaTrack>>("after");
    QTest::addColumn<bool>("same");
    QTest::newRow("unchanged") << film() << true;

    auto changed = film();
    changed[0].selected = false;
    changed[2].selected = true;
    changed[5].selected = true;
    QTest::newRow("another selection") << changed << true;

    changed = film();
    std::reverse(changed.begin(), changed.end());
    QTest::newRow("another order") << changed << true;

    changed = film();
    changed[1].codec = "aac";
    changed[1].channels = 2;
    QTest::newRow("format learnt later") << changed << true;

    // "pt-BR" becomes "POR", and both have the canonical form "por", so rewriting a code does not
    // make it a different set.
    changed = film();
    changed[2].lang = "POR";
    QTest::newRow("same language written otherwise") << changed << true;

    changed = film();
    changed << audio(5, "fra");
    QTest::newRow("track added") << changed << false;

    changed = film();
    changed.removeLast();
    QTest::newRow("track gone") << changed << false;

    changed = film();
    changed[3].lang = "jpn";
    QTest::newRow("language changed") << changed << false;

    changed = film();
    changed[3].id = 9;
    QTest::newRow("id changed") << changed << false;

    // Audio 4 becomes a second subtitle with id 4. The number of tracks is unchanged, so only a
    // comparison that includes the kind notices.
    changed = film();
    changed[3].kind = MediaTrack::Subtitle;
    QTest::newRow("kind changed") << changed << false;

    changed = film();
    changed[5].forced = true;
    QTest::newRow("became forced") << changed << false;
}

void TestTracks::sameTrackSet() {
    QFETCH(QList<MediaTrack>, after);
    QFETCH(bool, same);
    // Both directions are checked because a test for mere inclusion would pass one of them: every
    // film() track is still present after one is added, but not the reverse.
    QCOMPARE(palomir::screens::sameTrackSet(film(), after), same);
    QCOMPARE(palomir::screens::sameTrackSet(after, film()), same);
}

void TestTracks::memoryPersists() {
    QTemporaryDir dir;
    const auto file = dir.filePath("prefs.ini");
    const auto tracks = film();
    {
        // The inner scope matters: destroying QSettings writes pending changes to disk, and the
        // file is copied right after.
        QSettings settings(file, QSettings::IniFormat);
        TrackMemory memory(settings);
        memory.remember("perfil-1", "12", &tracks[1], &tracks[4]);
        // A null subtitle pointer records that subtitles were turned off. The ids with a slash and
        // a backslash must stay separate entries although settings give slashes a meaning of their
        // own.
        memory.remember("perfil-1", "a/b", &tracks[3], nullptr);
        memory.remember("perfil-1", "a\\b", &tracks[0], &tracks[6]);
        memory.remember("perfil-2", "12", &tracks[0], &tracks[6]);
        // A later choice on a channel replaces the earlier one.
        memory.remember("perfil-2", "12", &tracks[2], &tracks[6]);
    }

    // A copy is read from the disk, not from the first settings' cache.
    const auto copy = dir.filePath("copy.ini");
    QVERIFY(QFile::copy(file, copy));
    QSettings settings(copy, QSettings::IniFormat);
    TrackMemory memory(settings);
    auto one = memory.recall("perfil-1", "12");
    QVERIFY(one);
    QCOMPARE(one->audioTitle, QString("Principal"));
    QCOMPARE(one->audioLang, QString("por"));
    QCOMPARE(one->subtitleTitle, QString("Forçada"));
    QCOMPARE(one->subtitleLang, QString("por"));
    QVERIFY(!one->subtitlesOff);
    // What was remembered picks the same tracks again, not what the profile prefers.
    auto c = chooseTracks(tracks, TrackPreference::parse("eng", "eng"), one);
    // The profile's "eng" alone would give audio 1 and subtitle 3, so getting 2 and 1 proves that
    // the stored choice was used.
    QCOMPARE(c.audioId.value_or(-1), 2);
    QCOMPARE(c.subtitleId.value_or(-1), 1);

    auto slash = memory.recall("perfil-1", "a/b");
    QVERIFY(slash);
    QCOMPARE(slash->audioLang, QString("spa"));
    QVERIFY(slash->audioTitle.isEmpty());
    QVERIFY(slash->subtitlesOff);
    QVERIFY(slash->subtitleLang.isEmpty());

    auto backslash = memory.recall("perfil-1", "a\\b");
    QVERIFY(backslash);
    QCOMPARE(backslash->audioLang, QString("eng"));
    QVERIFY(!backslash->subtitlesOff);

    auto two = memory.recall("perfil-2", "12");
    QVERIFY(two);
    QVERIFY(two->audioTitle.isEmpty());
    // The remembered track was marked "pt-BR" and its subtitle "en", yet "por" and "eng" come
    // back: languages are recalled in canonical form.
    QCOMPARE(two->audioLang, QString("por"));
    QCOMPARE(two->subtitleLang, QString("eng"));

    // "a" is only the part of "a/b" before the slash and must not be found as a channel. The next
    // line shows that ids differ by case.
    QVERIFY(!memory.recall("perfil-1", "a"));
    QVERIFY(!memory.recall("perfil-1", "A/B"));
    QVERIFY(!memory.recall("perfil-3", "12"));
    QVERIFY(!memory.recall("perfil-1", "13"));
}

void TestTracks::memoryKeepsTheLatestChannels() {
    QTemporaryDir dir;
    QSettings settings(dir.filePath("prefs.ini"), QSettings::IniFormat);
    TrackMemory memory(settings);
    const auto tracks = film();
    // Ids are any text: half of them hold a slash, which settings read as a group.
    auto id = [](int n) { return QString(n % 2 ? "filmes/%1" : "%1").arg(n); };
    // This entry is older than all of the other profile's. It must survive the overflow below,
    // which shows that the limit applies per profile.
    memory.remember("outro", id(0), &tracks[0], nullptr);
    // This fills the profile exactly to its limit, so nothing may be dropped yet, as the next two
    // checks confirm.
    for (int channel = 0; channel < TrackMemory::kMaxChannels; ++channel)
        memory.remember("perfil", id(channel), &tracks[0], nullptr);
    QVERIFY(memory.recall("perfil", id(0)));
    // Reading does not refresh an entry: channel 1 is recalled here and is still the one dropped
    // later.
    QVERIFY(memory.recall("perfil", id(1)));
    // Channel 0 chosen again becomes the latest: channel 1 is then the oldest.
    memory.remember("perfil", id(0), &tracks[1], nullptr);
    // This is one channel over the limit, so the oldest entry has to make room.
    memory.remember("perfil", "novo", &tracks[0], nullptr);

    QVERIFY(!memory.recall("perfil", id(1)));
    // The second choice replaced the first as well as renewing its age: the audio was English and
    // is now Portuguese.
    QCOMPARE(memory.recall("perfil", id(0))->audioLang, QString("por"));
    QVERIFY(memory.recall("perfil", id(2)));
    QVERIFY(memory.recall("perfil", "novo"));
    QVERIFY(memory.recall("outro", id(0)));
    // Only what the bound dropped is gone.
    int kept = 0;
    for (int channel = 0; channel < TrackMemory::kMaxChannels; ++channel)
        kept += memory.recall("perfil", id(channel)) ? 1 : 0;
    // The loop counts only the numbered channels. One of them gave its place to "novo", which is
    // not counted, hence one less than the limit.
    QCOMPARE(kept, TrackMemory::kMaxChannels - 1);
}

// The guiless main creates a core application only, so the tests run without a display. The moc
// output is included below because the Q_OBJECT class is declared in a source file rather than a
// header.
QTEST_GUILESS_MAIN(TestTracks)
#include "tst_tracks.moc"
