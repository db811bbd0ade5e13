// The M3U playlist reader: the quirks real lists have, any chunking of the bytes, Latin-1 lists,
// lines and attribute runs past the bounds, relative addresses, and what an entry is classified as.
#include "m3u.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

using namespace palomir::server::m3u;

// Lets a Kind travel in a QVariant, which the Kind column and QFETCH(Kind, kind) of the
// classification test rely on. The macro specialises a Qt template, so it has to stand at global
// scope, before the anonymous namespace.
Q_DECLARE_METATYPE(Kind)

namespace {

const std::string kBase = "http://painel.exemplo:8080/listas/get.php?username=u&password=p";

// Flattens an entry into one line, so a test can compare whole lists of strings. Fields that are
// not set leave no trace, hence an expected string also states what must be absent. The order of
// the calls below is the order the expected strings use.
QString render(const Entry& e) {
    QString s = QString::fromStdString(e.title) + " <" + QString::fromStdString(e.url) + ">";
    // A value that is set but empty would still show, as " id=", which is how the rows tell an
    // empty value from an absent one. Key and value go into one arg() call, so a percent sign in
    // the value is not taken for a placeholder.
    auto text = [&](const char* key, const std::optional<std::string>& v) {
        if (v)
            s += QString(" %1=%2").arg(key, QString::fromStdString(*v));
    };
    auto number = [&](const char* key, const std::optional<long long>& v) {
        if (v)
            s += QString(" %1=%2").arg(key).arg(*v);
    };
    text("id", e.tvgId);
    text("name", e.tvgName);
    text("logo", e.logo);
    text("group", e.group);
    number("chno", e.channelNumber);
    text("catchup", e.catchup);
    number("days", e.catchupDays);
    text("source", e.catchupSource);
    text("ua", e.userAgent);
    text("ref", e.referrer);
    number("dur", e.duration);
    return s;
}

// The outcome of one run. `entries` is gathered from the callback while `count` is the reader's
// own counter, so the two can be checked against each other. `error` stays empty unless finish()
// throws.
struct Read {
    QStringList entries, guides;
    qsizetype count = 0, skipped = 0;
    QString error;
};

// Feeds `input` in pieces whose sizes `nextPiece` picks, then finishes.
template <class NextPiece>
Read read(const QByteArray& input, NextPiece nextPiece, const std::string& base = kBase) {
    Read r;
    // The callback holds a reference to `r`, so `r` has to be declared before the reader. Each
    // entry is rendered at once, and only its text outlives the call.
    Reader reader(base, [&](Entry&& e) { r.entries << render(e); });
    // `nextPiece` is asked once per piece and must return at least 1, or `at` would never advance.
    // Too large a size is trimmed to what is left. Empty input skips the loop, so finish() runs
    // with nothing fed.
    for (qsizetype at = 0; at < input.size();) {
        const qsizetype piece = std::min<qsizetype>(nextPiece(), input.size() - at);
        reader.feed(std::string_view(input.constData() + at, piece));
        at += piece;
    }
    // Only finish() is guarded: a ParseError thrown by feed() would escape this function instead
    // of landing in `error`.
    try {
        reader.finish();
    } catch (const ParseError& e) {
        r.error = QString::fromUtf8(e.what());
    }
    // Read after finish(), also when it threw: the last line may lack its line break, and the rows
    // for error pages still check the skipped count.
    for (const auto& url : reader.guideUrls())
        r.guides << QString::fromStdString(url);
    r.count = reader.entries();
    r.skipped = reader.skipped();
    return r;
}

// The first piece is as long as the input, so everything arrives in a single feed().
Read readWhole(const QByteArray& input, const std::string& base = kBase) {
    return read(
        input, [&] { return input.size(); }, base);
}

// The second field of statm is the resident size in pages, counted here as 4 KiB each. Where the
// file cannot be opened the result is -1; two such readings differ by 0, so the memory tests then
// pass without measuring.
long long residentKiB() {
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(1).toLongLong() * 4;
}

// A playlist with every kind of line break, a BOM, multi-byte UTF-8, a Latin-1 line, headers and
// options: each split point in it is somewhere a reader can go wrong.
const QByteArray kMixed =
    "\xEF\xBB\xBF#EXTM3U url-tvg=\"http://guia/a.xml,http://guia/b.xml\"\r\n"
    "#EXTINF:-1 tvg-id=\"globo.br\" tvg-name=\"Globo SP\" group-title=\"Canais | Abertos\","
    "Globo SP ★ Ação\r\n"
    "#EXTVLCOPT:http-user-agent=Leitor/1.0\r"
    "http://h/live/u/p/1.ts|Referer=http%3A%2F%2Fr%2F\r\n"
    "\r\n"
    "#EXTINF:-1 group-title=Esportes,Esporte \xE9 vida\n"
    "canal2.ts\n"
    "#EXTGRP:Filmes\r"
    "#EXTINF:7200,Matrix (1999)\r"
    "http://h/movie/u/p/9.mkv\r"
    "rtmp://h/ao-vivo\n"
    "http://h/semnome/Canal%20Tr%C3%AAs.m3u8?token=1";

} // namespace

// QtTest finds the private slots through the meta-object. A slot ending in _data is not a test
// itself: it fills the table for the slot of the same name without the suffix, which then runs
// once per row. Renaming one of a pair means renaming the other.
class TestServerM3u : public QObject {
    Q_OBJECT

private slots:
    void quirks_data();
    void quirks();
    void resolve_data();
    void resolve();
    void anyChunking();
    void latin1_data();
    void latin1();
    void longLines_data();
    void longLines();
    void endlessLineKeepsMemory();
    void manyEntriesKeepMemory();
    void attributeBound();
    void classification_data();
    void classification();
};

// Each row gives the raw bytes, the entries as render() writes them, how many were skipped, the
// guide addresses, and whether finish() must throw. The values are streamed in the order the
// columns are added.
void TestServerM3u::quirks_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QStringList>("guides");
    QTest::addColumn<bool>("error");

    // The title starts at the first comma outside quotes and keeps the later ones: "Globo, SP,
    // HD", with the space at its end trimmed.
    QTest::newRow("player API list")
        << QByteArray(
               "#EXTM3U url-tvg=\"http://h/xmltv.php?username=u&password=p\"\n"
               "#EXTINF:-1 tvg-id=\"globo.br\" tvg-name=\"Globo SP\" tvg-logo=\"http://l/g.png\" "
               "group-title=\"Canais\" tvg-chno=\"5\" catchup=\"default\" catchup-days=\"7\" "
               "catchup-source=\"http://h/t/{utc}.ts\",Globo, SP, HD \n"
               "http://h/live/u/p/1.ts\n")
        << QStringList{"Globo, SP, HD <http://h/live/u/p/1.ts> id=globo.br name=Globo SP "
                       "logo=http://l/g.png group=Canais chno=5 catchup=default days=7 "
                       "source=http://h/t/{utc}.ts"}
        << 0 << QStringList{"http://h/xmltv.php?username=u&password=p"} << false;
    // The last address has no line break after it, so only finish() can tell that the line is
    // complete.
    QTest::newRow("BOM, CRLF, lone CR, blank lines, no final break")
        << QByteArray("\xEF\xBB\xBF#EXTM3U\r\n\r\n#EXTINF:-1,A\r\nhttp://h/a.ts\r\r"
                      "#EXTINF:-1,B\rhttp://h/b.ts\n\n#EXTINF:-1,C\nhttp://h/c.ts")
        << QStringList{"A <http://h/a.ts>", "B <http://h/b.ts>", "C <http://h/c.ts>"} << 0
        << QStringList{} << false;
    // Entries alone are enough to make the input a playlist; the missing header is no error.
    QTest::newRow("no #EXTM3U, entries")
        << QByteArray("#EXTINF:-1,A\nhttp://h/a.ts\n") << QStringList{"A <http://h/a.ts>"} << 0
        << QStringList{} << false;
    QTest::newRow("plain addresses, titled by their last segment")
        << QByteArray("http://h/um.ts\nhttps://h/dir/Meu%20Canal.m3u8?x=1\nhttp://h/pasta/\n")
        << QStringList{"um.ts <http://h/um.ts>",
                       "Meu Canal.m3u8 <https://h/dir/Meu%20Canal.m3u8?x=1>", "h <http://h/pasta/>"}
        << 0 << QStringList{} << false;
    // An unquoted value runs up to the next key=, not up to the next space: group-title takes
    // "Filmes Ação" and stops before tvg-chno=.
    QTest::newRow("unquoted attributes, spaces in a value")
        << QByteArray("#EXTINF:-1 tvg-id=abc group-title=Filmes Ação tvg-chno=7,Título\n"
                      "http://h/a.ts\n")
        << QStringList{"Título <http://h/a.ts> id=abc group=Filmes Ação chno=7"} << 0
        << QStringList{} << false;
    // Commas inside either kind of quotes do not start the title; the first one after the closing
    // quote of tvg-name does.
    QTest::newRow("single quotes, keys in any case, commas in quotes")
        << QByteArray("#EXTINF:-1 TVG-ID='x' Group-Title='Séries, Novelas' tvg-name=\"A, B\","
                      "Título, com, vírgulas\nhttp://h/a.ts\n")
        << QStringList{"Título, com, vírgulas <http://h/a.ts> id=x name=A, B "
                       "group=Séries, Novelas"}
        << 0 << QStringList{} << false;
    QTest::newRow("unclosed quote ends at the comma")
        << QByteArray("#EXTINF:-1 tvg-name=\"Aberto,Título\nhttp://h/a.ts\n")
        << QStringList{"Título <http://h/a.ts> name=Aberto"} << 0 << QStringList{} << false;
    // The title is only spaces, so it counts as empty after trimming. A channel number "x" and a
    // negative number of catch-up days are dropped like the empty tvg-id.
    QTest::newRow("empty title takes tvg-name, empty values are absent")
        << QByteArray(
               "#EXTINF:-1 tvg-name=\"Nome\" tvg-id=\"\" tvg-chno=\"x\" catchup-days=\"-2\",  \n"
               "http://h/a.ts\n")
        << QStringList{"Nome <http://h/a.ts> name=Nome"} << 0 << QStringList{} << false;
    // Only positive durations are kept: -1, 0 and a missing number leave the field unset, and
    // 120.5 is cut to 120.
    QTest::newRow("durations")
        << QByteArray("#EXTINF:5400,Longa\nhttp://h/1.mp4\n#EXTINF:0,Zero\nhttp://h/2.ts\n"
                      "#EXTINF:-1,Menos\nhttp://h/3.ts\n#EXTINF:120.5 tvg-id=\"t\",Fração\n"
                      "http://h/4.ts\n#EXTINF:,Nada\nhttp://h/5.ts\n")
        << QStringList{"Longa <http://h/1.mp4> dur=5400", "Zero <http://h/2.ts>",
                       "Menos <http://h/3.ts>", "Fração <http://h/4.ts> id=t dur=120",
                       "Nada <http://h/5.ts>"}
        << 0 << QStringList{} << false;
    // The encoded line break %0D%0A is removed after decoding, so "a" and "X-Mal: 1" join into one
    // value and cannot become two header lines. Keys match in any case, quotes and the spaces
    // around the bar go, and Origin is ignored.
    QTest::newRow("headers after a bar, decoded, line breaks dropped")
        << QByteArray("#EXTINF:-1,A\nhttp://h/a.ts|User-Agent=Foo%20Bar&Referer=http%3A%2F%2Fr%2F"
                      "&Origin=x\n#EXTINF:-1,B\nhttp://h/b.ts | user-agent=\"a%0D%0AX-Mal: 1\"\n")
        << QStringList{"A <http://h/a.ts> ua=Foo Bar ref=http://r/",
                       "B <http://h/b.ts> ua=aX-Mal: 1"}
        << 0 << QStringList{} << false;
    // Also fixes who wins. In B group-title beats #EXTGRP, and the header after the bar (r3) beats
    // the option (r2); in C the option beats the attribute of #EXTINF. Options count whether they
    // stand before or after #EXTINF, and D shows that nothing carries over.
    QTest::newRow("options and #EXTGRP apply to the next entry only")
        << QByteArray(
               "#EXTM3U\n#EXTVLCOPT:http-user-agent=UA1\n#EXTINF:-1,A\n"
               "#EXTVLCOPT:HTTP-REFERER=http://r/\n#EXTGRP:Grupo\nhttp://h/a.ts\n"
               "#EXTINF:-1 group-title=\"Próprio\",B\n#EXTGRP:Outro\n"
               "#EXTVLCOPT:http-referrer=http://r2/\nhttp://h/b.ts|Referer=http://r3/\n"
               "#EXTINF:-1 http-user-agent=\"UA-attr\",C\n#EXTVLCOPT:http-user-agent=UA-opt\n"
               "http://h/c.ts\n#EXTINF:-1,D\nhttp://h/d.ts\n")
        << QStringList{"A <http://h/a.ts> group=Grupo ua=UA1 ref=http://r/",
                       "B <http://h/b.ts> group=Próprio ref=http://r3/",
                       "C <http://h/c.ts> ua=UA-opt", "D <http://h/d.ts>"}
        << 0 << QStringList{} << false;
    // A reference that is only a query keeps the file of the base, so ?outra=1 gives
    // get.php?outra=1 and the title get.php. One starting with // takes just the scheme from the
    // base.
    QTest::newRow("relative addresses")
        << QByteArray("#EXTM3U\ncanal1.ts\n/live/x.ts\n../up.ts\n./a/./b/../c.ts?t=1\n"
                      "//cdn.exemplo/z.ts\n?outra=1\n")
        << QStringList{"canal1.ts <http://painel.exemplo:8080/listas/canal1.ts>",
                       "x.ts <http://painel.exemplo:8080/live/x.ts>",
                       "up.ts <http://painel.exemplo:8080/up.ts>",
                       "c.ts <http://painel.exemplo:8080/listas/a/c.ts?t=1>",
                       "z.ts <http://cdn.exemplo/z.ts>",
                       "get.php <http://painel.exemplo:8080/listas/get.php?outra=1>"}
        << 0 << QStringList{} << false;
    // Five addresses are dropped, the last two for having no host. The pending #EXTINF "R" goes
    // with the rtmp line and is not counted again. The scheme is matched in any case, and the
    // address keeps its spelling.
    QTest::newRow("addresses that are not http are skipped")
        << QByteArray("#EXTM3U\n#EXTINF:-1,R\nrtmp://h/a\nudp://@239.0.0.1:1234\nfile:///x.ts\n"
                      "http://\nhttp:///sem-host\n#EXTINF:-1,Ok\nHTTPS://h/ok.ts\n")
        << QStringList{"Ok <HTTPS://h/ok.ts>"} << 5 << QStringList{} << false;
    // "Perdido" is lost when the next #EXTINF arrives and "Fim" is still waiting when finish()
    // runs, which makes two skipped.
    QTest::newRow("#EXTINF without its address")
        << QByteArray("#EXTM3U\n#EXTINF:-1,Perdido\n#EXTINF:-1,A\nhttp://h/a.ts\n#EXTINF:-1,Fim\n")
        << QStringList{"A <http://h/a.ts>"} << 2 << QStringList{} << false;
    // The empty piece and the ftp address vanish without counting as skipped, and a.xml is listed
    // once although two attributes name it. A second #EXTM3U adds to the list, and the order of
    // appearance is kept.
    QTest::newRow("guide addresses split, resolved, deduplicated")
        << QByteArray(
               "#EXTM3U x-tvg-url=\"http://g/a.xml, http://g/b.xml.gz,,ftp://g/c.xml\" "
               "url-tvg=\"http://g/a.xml\" tvg-url=epg.xml\n#EXTM3U url-tvg=\"http://g/d.xml\"\n")
        << QStringList{} << 0
        << QStringList{"http://g/a.xml", "http://g/b.xml.gz",
                       "http://painel.exemplo:8080/listas/epg.xml", "http://g/d.xml"}
        << false;
    // The header by itself marks a playlist, so finish() accepts it with no entries.
    QTest::newRow("only #EXTM3U: a playlist without entries")
        << QByteArray("#EXTM3U\n") << QStringList{} << 0 << QStringList{} << false;
    // After #EXTM3U a bare word such as canal1.ts is a relative address. Here nothing has marked
    // the input as a playlist yet, so "Unauthorized" is skipped instead of being resolved against
    // the base.
    QTest::newRow("words outside a playlist are no addresses")
        << QByteArray("Unauthorized\nhttp://h/a.ts\n") << QStringList{"a.ts <http://h/a.ts>"} << 1
        << QStringList{} << false;
    // Each of the three lines counts as skipped, and with neither a header nor an entry finish()
    // throws.
    QTest::newRow("error page") << QByteArray("<html><body>\nAcesso negado\n</body></html>\n")
                                << QStringList{} << 3 << QStringList{} << true;
    QTest::newRow("JSON answer") << QByteArray("{\"user_info\":{\"auth\":0}}") << QStringList{} << 1
                                 << QStringList{} << true;
    QTest::newRow("empty") << QByteArray() << QStringList{} << 0 << QStringList{} << true;
    // Comments and options do not count as skipped, but they do not make a playlist either.
    QTest::newRow("comments only")
        << QByteArray("# lista\n#EXTVLCOPT:x=y\n") << QStringList{} << 0 << QStringList{} << true;
}

void TestServerM3u::quirks() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, entries);
    QFETCH(int, skipped);
    QFETCH(QStringList, guides);
    QFETCH(bool, error);
    auto r = readWhole(input);
    QCOMPARE(r.entries, entries);
    // The reader's own counter has to agree with the number of times the callback ran.
    QCOMPARE(r.count, entries.size());
    QCOMPARE(r.skipped, skipped);
    QCOMPARE(r.guides, guides);
    QCOMPARE(!r.error.isEmpty(), error);
    if (error) {
        QCOMPARE(r.error, QString("O endereço não devolveu uma lista M3U."));
        // The query of kBase carries a user name and a password, so the message must not quote the
        // address. This check keeps its worth if the wording above changes.
        QVERIFY(!r.error.contains("painel"));
    }
}

// An empty `url` column means that the reference cannot be resolved.
void TestServerM3u::resolve_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("url");
    QTest::newRow("absolute kept") << "http://a/b/c"
                                   << "https://x/y?z"
                                   << "https://x/y?z";
    // The last segment of the base goes, along with its query and fragment: /b/c?q=1#f leaves /b/,
    // and d.ts is appended.
    QTest::newRow("sibling") << "http://a/b/c?q=1#f"
                             << "d.ts"
                             << "http://a/b/d.ts";
    // Scheme, host and port stay. In the path "." disappears and ".." takes "y" with it, leaving
    // /x/z.
    QTest::newRow("host-relative") << "http://a:81/b/c"
                                   << "/x/./y/../z"
                                   << "http://a:81/x/z";
    QTest::newRow("above the root stays at the root") << "http://a/b"
                                                      << "../../x"
                                                      << "http://a/x";
    // From the directory /b/c/ one step up is /b/, and the slash at the end is kept.
    QTest::newRow("ends in ..") << "http://a/b/c/d"
                                << ".."
                                << "http://a/b/";
    // A base that is only a host needs a slash put in before the reference.
    QTest::newRow("base without path") << "http://a"
                                       << "x.ts"
                                       << "http://a/x.ts";
    // The host ends at the question mark even without a slash before it; otherwise the query would
    // be taken for part of the host.
    QTest::newRow("base query only") << "http://a?u=1"
                                     << "x.ts"
                                     << "http://a/x.ts";
    QTest::newRow("scheme-relative") << "https://a/b"
                                     << "//c/d"
                                     << "https://c/d";
    // The file name "c" stays, unlike in the sibling case, and only the query is replaced.
    QTest::newRow("query") << "http://a/b/c?u=1"
                           << "?v=2"
                           << "http://a/b/c?v=2";
    // Dot segments are resolved in the path only. Following the ".." after the question mark would
    // change the address.
    QTest::newRow("dots in the query untouched") << "http://a/b/"
                                                 << "x?p=../y"
                                                 << "http://a/b/x?p=../y";
    // There is no host or path to build on, so the result is an empty string.
    QTest::newRow("base not hierarchical") << "mailto:x@y"
                                           << "z"
                                           << "";
    QTest::newRow("no base") << ""
                             << "z.ts"
                             << "";
}

void TestServerM3u::resolve() {
    QFETCH(QString, base);
    QFETCH(QString, reference);
    QFETCH(QString, url);
    QCOMPARE(QString::fromStdString(resolveUrl(base.toStdString(), reference.toStdString())), url);
}

// Byte by byte and in random pieces, the same entries as in one piece.
void TestServerM3u::anyChunking() {
    // The reading in one piece is checked against literal values first. The other readings are
    // compared with it, so a mistake common to all of them would still be noticed.
    const auto whole = readWhole(kMixed);
    QCOMPARE(whole.entries,
             (QStringList{"Globo SP ★ Ação <http://h/live/u/p/1.ts> id=globo.br name=Globo SP "
                          "group=Canais | Abertos ua=Leitor/1.0 ref=http://r/",
                          "Esporte é vida <http://painel.exemplo:8080/listas/canal2.ts> "
                          "group=Esportes",
                          "Matrix (1999) <http://h/movie/u/p/9.mkv> group=Filmes dur=7200",
                          "Canal Três.m3u8 <http://h/semnome/Canal%20Tr%C3%AAs.m3u8?token=1>"}));
    // The skipped one is the rtmp address.
    QCOMPARE(whole.skipped, 1);
    QCOMPARE(whole.guides, (QStringList{"http://guia/a.xml", "http://guia/b.xml"}));

    auto same = [&](const Read& r) {
        return r.entries == whole.entries && r.skipped == whole.skipped &&
               r.guides == whole.guides && r.error.isEmpty();
    };
    // One byte at a time cuts through the BOM, each CRLF pair and each multi-byte letter.
    QVERIFY(same(read(kMixed, [] { return 1; })));
    // The upper limit of bounded() is exclusive, so pieces are 1 to 11 bytes long. Seeds are fixed
    // and the failing one is printed, so a failure can be repeated.
    for (quint32 seed = 1; seed <= 200; ++seed) {
        QRandomGenerator random(seed);
        auto r = read(kMixed, [&] { return random.bounded(1, 12); });
        if (!same(r))
            QFAIL(
                qPrintable(QString("pieces from seed %1: %2").arg(seed).arg(r.entries.join("\n"))));
    }
    // Every split in two.
    for (qsizetype at = 0; at <= kMixed.size(); ++at) {
        // The first piece ends at `at`; the second asks for the full size and is trimmed by
        // read(). The lower limit of 1 keeps `at` = 0 from feeding empty pieces forever.
        bool first = true;
        auto r = read(kMixed, [&] {
            const qsizetype piece = first ? at : kMixed.size();
            first = false;
            return std::max<qsizetype>(piece, 1);
        });
        if (!same(r))
            QFAIL(qPrintable(QString("split at %1").arg(at)));
    }
}

void TestServerM3u::latin1_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("entries");
    // The literal is broken after \xED because a hex escape takes in all hex digits that follow,
    // and the "c" of "cias" is one.
    QTest::newRow("Latin-1 letters") << QByteArray("#EXTINF:-1 group-title=\"Not\xED"
                                                   "cias\",A\xE7\xE3o \xC0 Tarde\nhttp://h/a.ts\n")
                                     << QStringList{"Ação À Tarde <http://h/a.ts> group=Notícias"};
    // Bytes from 0x80 to 0x9F are read as Windows-1252, not as control characters: 0x93 and 0x94
    // are the curly quotes, 0x96 the dash, 0x80 the euro sign.
    QTest::newRow("Windows quotes and dash") << QByteArray("#EXTINF:-1,\x93"
                                                           "Filme\x94 \x96 \x80 5\nhttp://h/a.ts\n")
                                             << QStringList{"“Filme” – € 5 <http://h/a.ts>"};
    // The whole line is the unit. In the third entry C3 A9 would be a valid "é", but the lone E9
    // after it makes the line Latin-1, so those two bytes come out as "Ã©".
    QTest::newRow("UTF-8 kept, Latin-1 line by line")
        << QByteArray("#EXTINF:-1,Ação\nhttp://h/a.ts\n#EXTINF:-1,A\xE7\xE3o\nhttp://h/b.ts\n"
                      "#EXTINF:-1,Caf\xC3\xA9 \xE9\nhttp://h/c.ts\n")
        << QStringList{"Ação <http://h/a.ts>", "Ação <http://h/b.ts>", "CafÃ© é <http://h/c.ts>"};
    // C3 lacks its second byte, and C0 AF is an overlong form of "/", which must not be decoded to
    // a slash.
    QTest::newRow("cut or overlong UTF-8 is Latin-1")
        << QByteArray("#EXTINF:-1,x\xC3\nhttp://h/a.ts\n#EXTINF:-1,\xC0\xAF\nhttp://h/b.ts\n")
        << QStringList{"xÃ <http://h/a.ts>", "À¯ <http://h/b.ts>"};
    // The zero byte is appended separately, since a QByteArray made from a plain literal ends at
    // the first zero. Only the control bytes go: the printable rest of the escape sequence,
    // "[31m", stays in the title.
    QTest::newRow("control bytes dropped")
        << QByteArray("#EXTINF:-1,A") + '\0' + "\x1b[31mB\x7f\nhttp://h/a\x01.ts\n"
        << QStringList{"A[31mB <http://h/a.ts>"};
}

void TestServerM3u::latin1() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, entries);
    QCOMPARE(readWhole(input).entries, entries);
    // The encoding is decided per line, so cutting letters apart must not change it.
    QCOMPARE(read(input, [] { return 1; }).entries, entries);
}

// A line past the bound is dropped with the entry it belongs to; what is around it is read.
void TestServerM3u::longLines_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("skipped");
    // `both` holds the neighbours that longLines() puts around the tested line; they have to
    // survive in each row.
    const QByteArray huge(1 << 20, 'x');
    const QStringList both{"A <http://h/a.ts>", "B <http://h/b.ts>"};
    // The address after the dropped #EXTINF goes with it and must not turn up as an untitled
    // entry; together they count as one.
    QTest::newRow("#EXTINF") << "#EXTINF:-1 tvg-name=\"" + huge + "\",Grande\nhttp://h/grande.ts"
                             << both << 1;
    QTest::newRow("address") << "http://h/" + huge << both << 1;
    QTest::newRow("comment") << "#" + huge << both << 0;
    // B must also come out without a user agent, so the overlong value is not kept in a shortened
    // form.
    QTest::newRow("option") << "#EXTVLCOPT:http-user-agent=" + huge << both << 0;
    QTest::newRow("just over the bound")
        << "http://h/" + QByteArray(kMaxLine - 8, 'y') << both << 1;
    QTest::newRow("at the bound, kept") << "http://h/" + QByteArray(kMaxLine - 9, 'y')
                                        << QStringList{"A <http://h/a.ts>",
                                                       QString(kMaxLine - 9, 'y') + " <http://h/" +
                                                           QString(kMaxLine - 9, 'y') + ">",
                                                       "B <http://h/b.ts>"}
                                        << 0;
}

void TestServerM3u::longLines() {
    QFETCH(QByteArray, line);
    QFETCH(QStringList, entries);
    QFETCH(int, skipped);
    const QByteArray input =
        "#EXTM3U\n#EXTINF:-1,A\nhttp://h/a.ts\r\n" + line + "\r\n#EXTINF:-1,B\nhttp://h/b.ts\n";
    // The bound has to act the same whether the long line comes in one piece or grows past it over
    // many small ones.
    for (qsizetype piece : {input.size(), qsizetype(4096), qsizetype(7)}) {
        auto r = read(input, [&] { return piece; });
        QCOMPARE(r.entries, entries);
        QCOMPARE(r.skipped, skipped);
    }
}

// A line that never ends costs no memory past the bound.
void TestServerM3u::endlessLineKeepsMemory() {
    Reader reader(kBase, [](Entry&&) {});
    const std::string piece(1 << 20, 'x');
    reader.feed("#EXTM3U\nhttp://h/");
    // One piece of 1 MiB goes in before the first measurement, so memory the reader takes on the
    // way to the bound is not counted as growth.
    reader.feed(piece);
    const long long before = residentKiB();
    // Another 64 MiB of the same line may add less than 4 MiB of resident memory, which rules out
    // keeping it.
    for (int i = 0; i < 64; ++i)
        reader.feed(piece);
    QVERIFY2(residentKiB() - before < 4096, qPrintable(QString::number(residentKiB() - before)));
    // The line break ends the dropped address, counted as one skipped, and the reader has to pick
    // up again at the next line.
    reader.feed("\nhttp://h/depois.ts\n");
    reader.finish();
    QCOMPARE(reader.entries(), size_t(1));
    QCOMPARE(reader.skipped(), size_t(1));
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer keeps freed memory in quarantine, which would count as the reader's.
extern "C" const char* __asan_default_options() {
    // With no quarantine, freed blocks can be reused at once and the resident size stays
    // comparable.
    return "quarantine_size_mb=0";
}
#endif

// Entries are passed on, not kept: a long playlist reads in the memory of a short one.
void TestServerM3u::manyEntriesKeepMemory() {
    size_t seen = 0;
    Reader reader(kBase, [&](Entry&& e) { seen += !e.url.empty(); });
    // A thousand complete entries numbered from `from`, so that no two blocks are alike.
    auto block = [](int from) {
        std::string s;
        for (int i = from; i < from + 1000; ++i)
            s += "#EXTINF:-1 tvg-id=\"c" + std::to_string(i) +
                 ".br\" tvg-logo=\"http://logos.exemplo/c.png\" group-title=\"Canais\",Canal " +
                 std::to_string(i) + "\nhttp://h/live/u/p/" + std::to_string(i) + ".ts\n";
        return s;
    };
    reader.feed("#EXTM3U\n");
    // The first 20,000 entries let the allocator and the reader's buffers settle before measuring.
    for (int i = 0; i < 20; ++i)
        reader.feed(block(i * 1000));
    const long long before = residentKiB();
    // Another 280,000 entries may add less than 4 MiB, under 15 bytes each, which is less than one
    // of their addresses takes.
    for (int i = 20; i < 300; ++i)
        reader.feed(block(i * 1000));
    QVERIFY2(residentKiB() - before < 4096, qPrintable(QString::number(residentKiB() - before)));
    reader.finish();
    QCOMPARE(seen, size_t(300000));
    QCOMPARE(reader.entries(), size_t(300000));
}

// Past kMaxAttributes the line's attributes are not read, but its title still is.
void TestServerM3u::attributeBound() {
    // Puts `junk` attributes before tvg-id, each with a comma inside its quotes. The title is
    // found only if quotes are still followed after attributes are no longer read.
    auto entryWith = [](size_t junk) {
        QByteArray line = "#EXTINF:-1";
        for (size_t i = 0; i < junk; ++i)
            line += " a" + QByteArray::number(qulonglong(i)) + "=\"v,\"";
        return line + " tvg-id=\"fim\",Título\nhttp://h/a.ts\n";
    };
    // With kMaxAttributes - 1 others tvg-id is the last one allowed; with one more, below, it
    // falls past the bound and is lost.
    QCOMPARE(readWhole(entryWith(kMaxAttributes - 1)).entries,
             QStringList{"Título <http://h/a.ts> id=fim"});
    QCOMPARE(readWhole(entryWith(kMaxAttributes)).entries, QStringList{"Título <http://h/a.ts>"});
    QCOMPARE(readWhole(entryWith(5000)).entries, QStringList{"Título <http://h/a.ts>"});
}

void TestServerM3u::classification_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("catchup");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("series");
    QTest::addColumn<int>("season"); // -1: none
    QTest::addColumn<int>("episode");
    // Fills in what most cases share: no catch-up, no series name, and -1 for season and episode.
    auto row = [](const char* name, QString url, QString title, QString group, Kind kind,
                  QString series = {}, int season = -1, int episode = -1) {
        QTest::newRow(name) << url << title << group << false << kind << series << season
                            << episode;
    };
    // The path decides before title and group do: neither the mark nor "Canais" changes the kind,
    // and no season is reported.
    row("movie path", "http://h/movie/u/p/1.mp4", "Canal S01E02", "Canais", Kind::Movie);
    // The series name is the text before the mark without the separator, so " - Piloto" plays no
    // part in it.
    row("series path with a mark", "http://h/series/u/p/2.mkv", "Lost - S02E05 - Piloto", "",
        Kind::Episode, "Lost", 2, 5);
    // The path alone makes it an episode. The trimmed title then names the series, and season and
    // episode stay unset.
    row("series path without a mark", "http://h/series/u/p/3.mp4", " Lost ", "", Kind::Episode,
        "Lost");
    row("live path wins over a mark", "http://h/live/u/p/4.ts", "Friends S01E01 24h", "",
        Kind::Channel);
    row("S01E02", "http://h/x/5.mp4", "The Office S01E02", "", Kind::Episode, "The Office", 1, 2);
    row("S1 E2", "http://h/x/6", "Dark S1 E2", "", Kind::Episode, "Dark", 1, 2);
    // Only the dot next to the mark is cut; the one inside "Mr.Robot" belongs to the name.
    row("s01.e02 in a dotted name", "http://h/x/7", "Mr.Robot.s01.e02.720p", "", Kind::Episode,
        "Mr.Robot", 1, 2);
    row("1x02", "http://h/x/8", "Chaves | 1x02", "", Kind::Episode, "Chaves", 1, 2);
    row("T02E10 and a bar", "http://h/x/9", "Carrossel_T02E10", "", Kind::Episode, "Carrossel", 2,
        10);
    // Nothing stands before the mark, so the name has to come from somewhere else.
    row("mark first: the group names the series", "http://h/x/10", "S03E04 - O Retorno",
        "Sessão Série", Kind::Episode, "Sessão Série", 3, 4);
    row("mark glued to a word is none", "http://h/x/11.ts", "Canal AS01E02", "", Kind::Channel);
    // This row and the next guard the 1x02 form, which looks much like a picture size or a wheel
    // drive.
    row("resolution is no mark", "http://h/x/12.ts", "Filme 1920x1080", "", Kind::Channel);
    row("4x4 is no mark", "http://h/x/13.ts", "Off Road 4x4", "", Kind::Channel);
    row("mark followed by letters is none", "http://h/x/14.ts", "S01E02HD", "", Kind::Channel);
    row("movies group", "http://h/x/15.ts", "Matrix", "FILMES | Ação", Kind::Movie);
    row("English movies group", "http://h/x/16", "Matrix", "Movies 4K", Kind::Movie);
    row("VOD group", "http://h/x/17", "Matrix", "[VOD] Lançamentos", Kind::Movie);
    // A series group is not enough for an episode; without a mark or a series path the entry is
    // filed as a movie.
    row("series group without a mark", "http://h/x/18", "Lost", "SÉRIES", Kind::Movie);
    row("football league is no series group", "http://h/x/19.ts", "Premiere 2", "Futebol Série A",
        Kind::Channel);
    row("always-on movie channel", "http://h/x/20.ts", "Filmes", "Filmes 24h", Kind::Channel);
    row("always-on in the name", "http://h/x/21.mp4", "Cine 24 Horas", "Filmes", Kind::Channel);
    // The channels word outweighs both the movies word beside it and the file ending.
    row("channels group with an mp4", "http://h/x/22.mp4", "Cine", "Canais | Filmes",
        Kind::Channel);
    // The ending is compared in any case and taken from the path, before the query; the last row()
    // call below shows the reverse, an ending in the query that does not count.
    row("mkv file", "http://h/x/23.MKV?t=1", "Algo", "", Kind::Movie);
    row("avi file", "http://h/x/24.avi", "Algo", "Diversos", Kind::Movie);
    row("ts with no hint", "http://h/x/25.ts", "Globo", "", Kind::Channel);
    row("m3u8 with no hint", "http://h/x/26.m3u8", "Globo", "Abertos", Kind::Channel);
    row("mp4 in the query only", "http://h/x/27?f=a.mp4", "Globo", "", Kind::Channel);
    // Catch-up exists for live channels only.
    QTest::newRow("catch-up in a movies group")
        << "http://h/x/28.mp4"
        << "Jornal"
        << "Filmes" << true << Kind::Channel << QString() << -1 << -1;
}

void TestServerM3u::classification() {
    QFETCH(QString, url);
    QFETCH(QString, title);
    QFETCH(QString, group);
    QFETCH(bool, catchup);
    QFETCH(Kind, kind);
    QFETCH(QString, series);
    QFETCH(int, season);
    QFETCH(int, episode);
    // Built by hand, so classify() is tested apart from the reader, with just the fields the table
    // names.
    Entry e;
    e.url = url.toStdString();
    e.title = title.toStdString();
    // An empty group stays unset rather than set to "", the way the reader leaves out empty
    // values.
    if (!group.isEmpty())
        e.group = group.toStdString();
    if (catchup)
        e.catchup = "default";
    const auto c = classify(e);
    QCOMPARE(c.kind, kind);
    QCOMPARE(QString::fromStdString(c.seriesName), series);
    // An unset season or episode becomes -1, the table's sign for none.
    QCOMPARE(c.season.value_or(-1), season);
    QCOMPARE(c.episode.value_or(-1), episode);
}

QTEST_GUILESS_MAIN(TestServerM3u)
#include "tst_server_m3u.moc"
