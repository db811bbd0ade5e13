// The XMLTV guide reader: times, a guide fed in pieces of every size, plain and gzip, and guides
// built to exhaust memory or time or to break the parser.
#include "xmltv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <stdexcept>

using namespace palomir::server;

// Feeds whole guides to XmltvReader and compares what its callbacks deliver and how the read ends:
// Complete, Malformed or Cut. Most tests go through `read`, which calls `feed` until it answers
// false, then `finish`, and collects programmes and channels as text lines. Tests that need to
// watch memory, time or exceptions drive the reader themselves in the same order. Inputs are built
// by small helpers from `kGuide`, `programme` and `openGuide`, and `gzip` packs them. The enum is
// registered as a metatype here so that it can be a column of the test tables.
Q_DECLARE_METATYPE(XmltvEnd)

namespace {

// The panel of these tests is three hours behind UTC.
const LocalToUtc kPlus3h = [](long long local) { return local + 3 * 3600; };

// Holds the good cases next to those that must be dropped. The first title with text wins, so the
// empty one is passed over and "News" is ignored; CDATA and entities join into one description;
// elements such as credits and category are ignored.
const std::string kGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<tv generator-info-name="gerador">
  <channel id="globo.br">
    <display-name lang="pt">Globo SP</display-name><display-name>Globo</display-name>
    <icon src="http://logos/globo.png"/>
  </channel>
  <channel id="espn.br"><display-name/><display-name lang="en"> ESPN </display-name></channel>
  <channel id=""><display-name>Sem id</display-name></channel>
  <programme start="20261215183000 -0300" stop="20261215193000 -0300" channel="globo.br">
    <title lang="en"></title>
    <title lang="pt">Jornal &amp; Not&#237;cias</title>
    <title lang="en">News</title>
    <desc lang="pt"><![CDATA[Edição <ao vivo>]]> &#233; &lt;b&gt;</desc>
    <credits><actor>Fulano</actor><director>Beltrano</director></credits>
    <category lang="pt">Notícias</category>
    <icon src="http://logos/jornal.png"/>
  </programme>
  <programme start="20261215193000" stop="20261215200000" channel="espn.br">
    <title>Futebol</title><desc/><desc lang="en">
      Final
    </desc>
  </programme>
  <!-- each of these is skipped -->
  <programme start="20261215200000 +0000" stop="20261215200000 +0000" channel="espn.br"><title>Zero</title></programme>
  <programme start="20261215200000 +0000" stop="20261215190000 +0000" channel="espn.br"><title>Para trás</title></programme>
  <programme start="amanhã" stop="20261215210000 +0000" channel="espn.br"><title>Início ruim</title></programme>
  <programme start="20261215200000 +0000" stop="20261315210000 +0000" channel="espn.br"><title>Fim ruim</title></programme>
  <programme start="20261215200000 +0000" channel="espn.br"><title>Sem fim</title></programme>
  <programme start="20261215200000 +0000" stop="20261215210000 +0000"><title>Sem canal</title></programme>
  <programme start="20261215200000 +0000" stop="20261215210000 +0000" channel=""><title>Canal vazio</title></programme>
  <programme start="202612152100 +0100" stop="202612152200+0100" channel="espn.br"><title>
    Só minutos  </title></programme>
</tv>
)";

// Three of the ten programmes in `kGuide` come out. 18:30 at -0300 is 21:30 UTC, 1797370200. The
// second has no offset, so 19:30 goes through `kPlus3h` and becomes 22:30 UTC. The third has no
// seconds, and its stop has no space before the offset.
const QStringList kGuideProgrammes = {
    "globo.br|1797370200|1797373800|Jornal & Notícias|Edição <ao vivo> é <b>",
    "espn.br|1797373800|1797375600|Futebol|Final",
    "espn.br|1797364800|1797368400|Só minutos|",
};
// The first display name with text is taken and trimmed, and the channel with an empty id is left
// out.
const QStringList kGuideChannels = {"globo.br|Globo SP", "espn.br|ESPN"};

// Flattens a programme to five fields with a bar between them. An empty description still leaves
// its bar, so the count of fields stays five as long as no text holds a bar.
QString line(const XmltvProgramme& p) {
    return QString::fromStdString(p.channel + "|" + std::to_string(p.start) + "|" +
                                  std::to_string(p.stop) + "|" + p.title + "|" + p.description);
}

// Makes a valid programme on a single line, so that tests can predict line numbers in errors. The
// hour is 10 + n % 10, which keeps it at two digits: n = 2 runs from 12:00 to 13:00 UTC on channel
// "c2" with title "P2".
std::string programme(int n) {
    return "<programme start=\"20261215" + QString::number(10 + n % 10).toStdString() +
           "0000 +0000\" stop=\"20261215" + QString::number(11 + n % 10).toStdString() +
           "0000 +0000\" channel=\"c" + std::to_string(n) + "\"><title>P" + std::to_string(n) +
           "</title></programme>\n";
}

// A guide head with `count` programmes, without its end.
std::string openGuide(int count) {
    // The head takes two lines, so programme i stands on line i + 3.
    std::string s = "<?xml version=\"1.0\"?>\n<tv>\n";
    for (int i = 0; i < count; ++i)
        s += programme(i);
    return s;
}

std::string gzip(const std::string& plain) {
    z_stream z{};
    // Adding 16 to the 15 window bits asks zlib for a gzip header and trailer in place of its own.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // `deflateBound` gives room for the worst case, so a single `deflate` call with Z_FINISH is
    // enough; the string is then cut to what was written.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = plain.size();
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The second field of statm is the resident size in pages, taken here as 4 KiB each. It answers -1
// where the file cannot be opened.
long long residentKiB() {
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return f.readAll().split(' ').value(1).toLongLong() * 4;
}

struct Read {
    QStringList programmes, channels;
    XmltvEnd end = XmltvEnd::Complete;
    QString error;
    // Counts guide bytes after decompression: a gzip guide reports the size of its plain text.
    unsigned long long bytes = 0;
    bool refusedAfterEnd = false; // a feed after the end answered false and changed nothing
};

// Feeds `input` in pieces of `piece` bytes until the reader refuses, then finishes.
Read read(const std::string& input, XmltvLimits limits = {}, size_t piece = SIZE_MAX) {
    Read r;
    XmltvReader reader(
        limits, kPlus3h, [&](XmltvProgramme&& p) { r.programmes << line(p); },
        [&](const std::string& id, const std::string& name) {
            r.channels << QString::fromStdString(id + "|" + name);
        });
    for (size_t at = 0; at < input.size(); at += piece)
        if (!reader.feed(input.data() + at, std::min(piece, input.size() - at)))
            break;
    // `finish` is called even after a refusal, and the error is taken after it, because a guide
    // that merely stops too early is only found out here.
    r.end = reader.finish();
    r.error = QString::fromStdString(reader.error());
    r.bytes = reader.bytesRead();
    auto seen = r.programmes.size();
    // Both bounds and damage must leave the reader closed: one more feed answers false and alters
    // neither the end, the programmes nor the byte count.
    r.refusedAfterEnd = !reader.feed("<tv/>", 5) && reader.end() == r.end &&
                        r.programmes.size() == seen && reader.bytesRead() == r.bytes;
    return r;
}

} // namespace

class TestServerXmltv : public QObject {
    Q_OBJECT

private slots:
    void times_data();
    void times();
    void guide_data();
    void guide();
    void hostile_data();
    void hostile();
    void externalEntitiesAreNotRead();
    void gzipBomb();
    void hugeTexts();
    void longTagByteByByte();
    void endlessBody();
    void failingCallback_data();
    void failingCallback();
};

// `utc` counts only in valid rows; the others carry 0 as a filler. Times without an offset go
// through `kPlus3h`, so "zoneless" gives the same value as the row at -0300.
void TestServerXmltv::times_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qlonglong>("utc");
    QTest::newRow("negative offset") << "20261215183000 -0300" << true << 1797370200LL;
    QTest::newRow("UTC") << "20261215183000 +0000" << true << 1797359400LL;
    // 18:30 less 5:30 is 13:00 UTC, 19800 seconds before the UTC row above.
    QTest::newRow("positive half-hour offset, no space")
        << "20261215183000+0530" << true << 1797339600LL;
    QTest::newRow("zoneless") << "20261215183000" << true << 1797370200LL;
    QTest::newRow("minutes only, zoneless") << "202612151830" << true << 1797370200LL;
    QTest::newRow("minutes only with offset") << "202612151830 +0100" << true << 1797355800LL;
    QTest::newRow("offset crosses the year") << "20261231233000 -0300" << true << 1798770600LL;
    // Midnight at +0100 is one hour before the epoch. Negative values are valid results, so a
    // failure needs its own mark and cannot be told by the sign or by -1.
    QTest::newRow("before the epoch") << "19700101000000 +0100" << true << -3600LL;
    QTest::newRow("leap day") << "20240229120000 +0000" << true << 1709208000LL;
    QTest::newRow("spaces around") << "  20261215183000 +0000 " << true << 1797359400LL;
    QTest::newRow("no leap day") << "20230229120000 +0000" << false << 0LL;
    QTest::newRow("month 13") << "20261315183000 +0000" << false << 0LL;
    QTest::newRow("month 0") << "20260015183000 +0000" << false << 0LL;
    QTest::newRow("day 31 of november") << "20261131183000 +0000" << false << 0LL;
    QTest::newRow("hour 24") << "20261215243000 +0000" << false << 0LL;
    QTest::newRow("minute 60") << "20261215186000 +0000" << false << 0LL;
    QTest::newRow("second 60") << "20261215183060 +0000" << false << 0LL;
    QTest::newRow("offset minute 60") << "20261215183000 +0060" << false << 0LL;
    QTest::newRow("offset without sign") << "20261215183000 0300" << false << 0LL;
    QTest::newRow("short offset") << "20261215183000 -03" << false << 0LL;
    QTest::newRow("13 digits") << "2026121518300" << false << 0LL;
    QTest::newRow("date only") << "20261215" << false << 0LL;
    QTest::newRow("trailing text") << "20261215183000 +0000 x" << false << 0LL;
    // The text is 14 characters long, as a full time is. Reading each pair as a signed number
    // would take "-3" for the minute, so every character has to be checked as a digit.
    QTest::newRow("sign inside the digits") << "2026121518-300" << false << 0LL;
    QTest::newRow("garbage") << "amanhã às oito" << false << 0LL;
    QTest::newRow("empty") << "" << false << 0LL;
}

void TestServerXmltv::times() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qlonglong, utc);
    auto t = parseXmltvTime(text.toStdString(), kPlus3h);
    QCOMPARE(t.has_value(), valid);
    // An empty optional must not be dereferenced, so the value is compared only where one is
    // expected.
    if (valid)
        QCOMPARE(*t, utc);
}

void TestServerXmltv::guide_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("plain") << QByteArray::fromStdString(kGuide);
    QTest::newRow("gzip") << QByteArray::fromStdString(gzip(kGuide));
    auto cut = kGuide.find("<programme");
    // A gzip file may be several members one after another. The reader has to start a new inflate
    // at the second and go on with the same XML document.
    QTest::newRow("gzip in two members")
        << QByteArray::fromStdString(gzip(kGuide.substr(0, cut)) + gzip(kGuide.substr(cut)));
}

// Whatever the pieces the network hands over, the same channels and programmes come out.
void TestServerXmltv::guide() {
    QFETCH(QByteArray, input);
    auto bytes = input.toStdString();
    // Trying every size up to the whole input puts the cuts at many places, among them inside
    // multibyte characters, entities, tags and the gzip header. The message names the piece size,
    // so a failure can be repeated.
    for (size_t piece = 1; piece <= bytes.size(); ++piece) {
        auto r = read(bytes, {}, piece);
        QVERIFY2(r.end == XmltvEnd::Complete,
                 qPrintable(QString("pieces of %1: %2").arg(piece).arg(r.error)));
        QCOMPARE(r.programmes, kGuideProgrammes);
        QCOMPARE(r.channels, kGuideChannels);
        // The size of the plain guide is expected for the gzip rows too.
        QCOMPARE(r.bytes, static_cast<unsigned long long>(kGuide.size()));
        QVERIFY(r.error.isEmpty());
        QVERIFY(r.refusedAfterEnd);
    }
}

void TestServerXmltv::hostile_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qulonglong>("maxBytes"); // 0: the default
    QTest::addColumn<XmltvEnd>("end");
    QTest::addColumn<int>("kept"); // programmes delivered; -1 when it depends on the damage
    QTest::addColumn<QString>("errorHas");

    auto row = [](const char* name, const std::string& input, XmltvEnd end, int kept,
                  const QString& errorHas, qulonglong maxBytes = 0) {
        QTest::newRow(name) << QByteArray::fromStdString(input) << maxBytes << end << kept
                            << errorHas;
    };
    // Adds `depth` levels of the same element, so the number of different names stays at one and
    // only the nesting grows.
    auto nest = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "<x>";
            close += "</x>";
        }
        return open + close;
    };
    // The root is depth 1, so 31 more levels reach the limit of 32.
    row("nesting at the limit", openGuide(1) + nest(31) + "</tv>", XmltvEnd::Complete, 1, "");
    // The 32 levels under the root make 33. The programme after them must not come out, so just
    // the one before is kept.
    row("nesting past the limit", openGuide(1) + nest(32) + programme(1) + "</tv>",
        XmltvEnd::Malformed, 1, "32 níveis");
    row("broken midway",
        openGuide(2) + "<programme><title>x</titel></programme>\n" + programme(3) + "</tv>",
        XmltvEnd::Malformed, 2, "linha 5");
    row("truncated", openGuide(2), XmltvEnd::Malformed, 2, "linha");
    row("empty", "", XmltvEnd::Malformed, 0, "linha 1");
    row("not XML", "{\"epg\": []}", XmltvEnd::Malformed, 0, "linha 1");
    row("one byte", "\x1f", XmltvEnd::Malformed, 0, "linha 1");

    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE tv [\n<!ENTITY l0 \"ha\">\n";
    // Each entity repeats the one before it ten times, so `&l9;` stands for 10^9 copies of "ha",
    // about 2 GB from a guide of a few hundred bytes.
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" +
                  QString("&l%1;").arg(i - 1).repeated(10).toStdString() + "\">\n";
    laughs += "]>\n<tv>" + programme(0) + "<programme><title>&l9;</title></programme></tv>";
    row("entity expansion", laughs, XmltvEnd::Malformed, 1, "amplification");

    // A single tag with 2 MiB in one attribute. `longTagByteByByte` reads one of 900 KiB, so the
    // bound has to lie between the two.
    row("huge tag",
        openGuide(1) + "<programme channel=\"" + std::string(2 << 20, 'c') + "\"/></tv>",
        XmltvEnd::Malformed, 1, "marcação");
    std::string doctype = "<!DOCTYPE tv [\n";
    for (int i = 0; doctype.size() < (2 << 20); ++i)
        doctype += "<!ENTITY e" + std::to_string(i) + " \"x\">\n";
    row("huge doctype", doctype + "]>\n<tv/>", XmltvEnd::Malformed, 0, "declaração");
    std::string names = openGuide(1);
    // Each tag is short and closed at once, so neither the depth nor the tag size grows. Only the
    // set of different names does, and that needs a bound of its own; the attribute names below
    // repeat this on one element name.
    for (int i = 0; i < 100000; ++i)
        names += "<e" + std::to_string(i) + "/>";
    row("endless element names", names + "</tv>", XmltvEnd::Malformed, 1, "nomes");
    std::string attributes = openGuide(1);
    for (int i = 0; i < 100000; ++i)
        attributes += "<x a" + std::to_string(i) + "=\"\"/>";
    row("endless attribute names", attributes + "</tv>", XmltvEnd::Malformed, 1, "nomes");

    auto three = openGuide(3) + "</tv>";
    // The bound falls ten bytes into the third programme, so two are kept. This is Cut and not
    // Malformed, as the input itself is sound; the next row shows that a guide of exactly the
    // bound still completes.
    row("past maxBytes", three, XmltvEnd::Cut, 2, "limite", openGuide(2).size() + 10);
    row("exactly maxBytes", three, XmltvEnd::Complete, 3, "", three.size());

    auto packed = gzip(kGuide);
    // Both programmes inflate before the bad bytes are met, so they are delivered. Bytes after a
    // member must be another member or the read fails.
    row("gzip followed by garbage", gzip(openGuide(2)) + "garbage", XmltvEnd::Malformed, 2,
        "corrompido");
    // How many programmes come out before the stream breaks off depends on how zlib packed it, so
    // the count is not checked.
    row("gzip truncated", packed.substr(0, packed.size() / 2), XmltvEnd::Malformed, -1, "terminou");
    auto damaged = packed;
    // Inverts 16 bytes a third of the way in. Which check notices it first depends on the data, so
    // the row accepts any message: an empty `errorHas` is contained in every string.
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 16; ++i)
        damaged[i] = char(~damaged[i]);
    row("gzip damaged", damaged, XmltvEnd::Malformed, -1, "");
}

void TestServerXmltv::hostile() {
    QFETCH(QByteArray, input);
    QFETCH(qulonglong, maxBytes);
    QFETCH(XmltvEnd, end);
    QFETCH(int, kept);
    QFETCH(QString, errorHas);
    XmltvLimits limits;
    if (maxBytes)
        limits.maxBytes = maxBytes;
    auto r = read(input.toStdString(), limits, 64 * 1024);
    QVERIFY2(r.end == end, qPrintable(r.error));
    if (kept >= 0)
        QCOMPARE(r.programmes.size(), kept);
    QVERIFY2(r.error.contains(errorHas), qPrintable(r.error));
    // The error text and the end must agree: there is a message exactly when the read is not
    // Complete.
    QCOMPARE(r.error.isEmpty(), end == XmltvEnd::Complete);
    QVERIFY(r.refusedAfterEnd);
    if (maxBytes)
        QVERIFY(r.bytes <= maxBytes);
}

// The DTD and external entities the guide names are never fetched.
void TestServerXmltv::externalEntitiesAreNotRead() {
    // Both files really exist and hold known words, so a reader that opened either would show it
    // in the title or the description. The directory and its files are removed when `dir` goes out
    // of scope.
    QTemporaryDir dir;
    QFile secret(dir.filePath("segredo.txt")), dtd(dir.filePath("guia.dtd"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("SEGREDO") > 0);
    QVERIFY(dtd.open(QIODevice::WriteOnly) && dtd.write("<!ENTITY fora \"DTD-LIDO\">") > 0);
    // Closing writes the buffered text out; otherwise the files could still be empty during the
    // read, and the test would pass even if they were opened.
    secret.close();
    dtd.close();
    auto url = [&](const QFile& f) { return QUrl::fromLocalFile(f.fileName()).toString(); };
    auto guide = "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"" + url(dtd).toStdString() +
                 "\" [\n<!ENTITY segredo SYSTEM \"" + url(secret).toStdString() +
                 "\">\n]>\n<tv><programme start=\"20261215183000 +0000\" stop=\"20261215193000 "
                 "+0000\" channel=\"a\"><title>T&segredo;</title><desc>D&fora;</desc>"
                 "</programme></tv>";
    auto r = read(guide);
    QVERIFY2(r.end == XmltvEnd::Complete, qPrintable(r.error));
    // Both references vanish and leave "T" and "D", without making the guide malformed. `segredo`
    // is declared in the guide but points outside it, and `fora` is declared only in the DTD that
    // is not read.
    QCOMPARE(r.programmes, QStringList{"a|1797359400|1797363000|T|D"});
}

// 1 GiB of blanks inside the root, compressed to a few MB, read with a 64 MiB bound: the read stops
// at the bound and memory does not grow with what was inflated.
void TestServerXmltv::gzipBomb() {
    std::string bomb(8 << 20, '\0');
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string blanks(1 << 20, ' ');
    blanks.replace(0, 5, "<tv> ");
    z.next_out = reinterpret_cast<Bytef*>(bomb.data());
    z.avail_out = bomb.size();
    for (int i = 0; i < 1024; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(blanks.data());
        z.avail_in = blanks.size();
        QCOMPARE(deflate(&z, i == 1023 ? Z_FINISH : Z_NO_FLUSH), i == 1023 ? Z_STREAM_END : Z_OK);
        // The whole block must be used up with room left over, because the next pass resets
        // `next_in` and would drop any rest.
        QVERIFY(z.avail_in == 0 && z.avail_out > 0);
        blanks.replace(0, 5, "     ");
    }
    bomb.resize(z.total_out);
    deflateEnd(&z);
    QVERIFY(bomb.size() < 8 << 20);

    XmltvLimits limits;
    limits.maxBytes = 64 << 20;
    XmltvReader reader(limits, kPlus3h, [](XmltvProgramme&&) {});
    // Measured once the bomb is built, so its own buffer is not counted as growth.
    auto before = residentKiB(), peak = before;
    for (size_t at = 0; at < bomb.size(); at += 1 << 20) {
        // The whole GiB packs into less than 8 MiB, so one compressed piece of 1 MiB holds well
        // over 64 MiB of blanks. The bound therefore has to act inside a single `feed`, not
        // between calls.
        bool more = reader.feed(bomb.data() + at, std::min<size_t>(1 << 20, bomb.size() - at));
        peak = std::max(peak, residentKiB());
        if (!more)
            break;
    }
    QCOMPARE(reader.finish(), XmltvEnd::Cut);
    // The count must end within the last MiB below the bound: never above it, and not so far below
    // that the read stopped for another reason.
    QVERIFY2(reader.bytesRead() <= limits.maxBytes &&
                 reader.bytesRead() > limits.maxBytes - (1 << 20),
             qPrintable(QString::number(reader.bytesRead())));
    QVERIFY2(peak - before < 16 * 1024, qPrintable(QString("%1 KiB more").arg(peak - before)));
    QVERIFY(QString::fromStdString(reader.error()).contains("64 MB"));
}

// A 10 MB title and description are cut to maxText on a character's boundary, and what follows
// them is still read.
void TestServerXmltv::hugeTexts() {
    // The leading "a" shifts the two-byte letters: 1 + 2047 × 2 = 4095, so byte 4096 would be the
    // first half of an "é". In the description, 1365 × 3 = 4095 leaves one byte that cannot hold a
    // "€".
    std::string title = "a", desc;
    while (title.size() < (10 << 20))
        title += "é";
    while (desc.size() < (10 << 20))
        desc += "€";
    auto guide = openGuide(1) +
                 "<programme start=\"20261215183000 +0000\" stop=\"20261215193000 +0000\" "
                 "channel=\"c9\"><title>" +
                 title + "</title><desc>" + desc + "</desc><title>Outro</title></programme>" +
                 programme(2) + "</tv>";
    // Pieces of 7 bytes split characters and spread each text over more than a million feeds; the
    // largest piece hands everything over at once. The cut must fall at the same place in each
    // case.
    for (size_t piece : {size_t(7), size_t(64 * 1024), guide.size()}) {
        auto r = read(guide, {}, piece);
        QVERIFY2(r.end == XmltvEnd::Complete, qPrintable(r.error));
        // The long programme stands between two ordinary ones. The later title "Outro" must not
        // replace or extend the one that was cut.
        QCOMPARE(r.programmes.size(), 3);
        auto fields = r.programmes[1].split('|');
        QCOMPARE(fields.size(), 5);
        // 4096 bytes end inside a character: the cut leaves it out.
        QCOMPARE(fields[3].toUtf8(), QByteArray::fromStdString(title.substr(0, 4095)));
        QCOMPARE(fields[4].toUtf8(), QByteArray::fromStdString(desc.substr(0, 4095)));
        QCOMPARE(r.programmes[2], "c2|1797336000|1797339600|P2|");
    }
}

// A long tag within the bounds, arriving a byte at a time, is read in time linear in its length
// (the parser rescans an unfinished tag each time it is handed more).
void TestServerXmltv::longTagByteByByte() {
    XmltvLimits limits;
    // The tag takes about 920,000 feeds. Scanning it again from its start on each would visit some
    // 4 × 10^11 bytes and run into this bound, which would end the read as Cut.
    limits.maxTime = std::chrono::seconds(5);
    auto guide = openGuide(1) +
                 "<programme start=\"20261215183000 +0000\" stop=\"20261215193000 +0000\" "
                 "channel=\"c9\" icon=\"" +
                 std::string(900 << 10, 'x') + "\"><title>Longo</title></programme></tv>";
    auto r = read(guide, limits, 1);
    QVERIFY2(r.end == XmltvEnd::Complete, qPrintable(r.error));
    // `value(1)` gives an empty string if the programme is missing, so the comparison fails in the
    // normal way where an index out of range would stop the program.
    QCOMPARE(r.programmes.value(1), "c9|1797359400|1797363000|Longo|");
}

// A guide whose body never ends is cut by the time bound.
void TestServerXmltv::endlessBody() {
    XmltvLimits limits;
    limits.maxTime = std::chrono::seconds(1);
    int delivered = 0;
    QElapsedTimer clock;
    clock.start();
    XmltvReader reader(limits, kPlus3h, [&](XmltvProgramme&&) { ++delivered; });
    auto head = openGuide(0);
    std::string body;
    for (int i = 0; i < 100; ++i)
        body += programme(i);
    QVERIFY(reader.feed(head.data(), head.size()));
    // The 20-second check only keeps the test from hanging if the reader's own bound fails; the
    // upper limit of 5 seconds below then reports it.
    while (reader.feed(body.data(), body.size()) && clock.elapsed() < 20000) {
    }
    QCOMPARE(reader.end(), XmltvEnd::Cut);
    QCOMPARE(reader.finish(), XmltvEnd::Cut);
    // The lower limit and the "1 s" in the error show that time ended the read, and not the byte
    // bound. The clock starts before the reader is made, so it cannot show less than the bound.
    QVERIFY2(clock.elapsed() >= 1000 && clock.elapsed() < 5000,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(delivered > 100);
    QVERIFY2(QString::fromStdString(reader.error()).contains("1 s"), reader.error().c_str());
}

// A callback or the zone conversion that throws (the store failing, say) ends the read, and the
// exception reaches the feeder; what was delivered before stays delivered.
void TestServerXmltv::failingCallback_data() {
    QTest::addColumn<bool>("inZone");
    QTest::newRow("programme callback") << false;
    QTest::newRow("zone conversion") << true;
}

void TestServerXmltv::failingCallback() {
    QFETCH(bool, inZone);
    int delivered = 0, conversions = 0;
    XmltvReader reader(
        {},
        [&](long long local) {
            // Each programme converts its start and its stop.
            if (inZone && ++conversions == 3)
                throw std::runtime_error("fuso desconhecido");
            return local;
        },
        [&](XmltvProgramme&&) {
            if (!inZone && delivered == 1)
                throw std::runtime_error("disco cheio");
            ++delivered;
        });
    std::string guide = "<tv>";
    for (int i = 0; i < 4; ++i)
        guide += "<programme start=\"20261215183000\" stop=\"20261215193000\" channel=\"c\"/>";
    guide += "</tv>";
    // The complete guide goes in with one call, so two more programmes follow the one that fails.
    // They must not be delivered, neither in this call nor by the `feed` and `finish` after it.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.feed(guide.data(), guide.size()));
    QCOMPARE(delivered, 1);
    // The throw leaves the reader ended as Cut with an error text, so a caller that catches the
    // exception and goes on is refused and does not resume in the middle of a guide.
    QCOMPARE(reader.end(), XmltvEnd::Cut);
    QVERIFY(!reader.feed(guide.data(), guide.size()));
    QCOMPARE(reader.finish(), XmltvEnd::Cut);
    QCOMPARE(delivered, 1);
    QVERIFY(!reader.error().empty());
}

QTEST_GUILESS_MAIN(TestServerXmltv)
#include "tst_server_xmltv.moc"
