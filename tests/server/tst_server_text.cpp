// Case folding and LIKE matching behind the REST `like` and `ilike` operators, the texts of the
// guide listings providers send, and outside texts made safe to print in a terminal.
#include "provider_answers.h"
#include "text.h"

#include <QtTest>

using namespace palomir::server;

// Runs three groups of text functions against tables of rows: `like` and `ilike`,
// `readGuideListings`, and `terminalSafe`. Qt Test calls a `_data` slot first and then the slot of
// the same name once for each row, which takes its columns with QFETCH by name and type. The
// functions under test work on bytes, so QString columns are turned into UTF-8 on the way in,
// while the terminal rows stay QByteArray because many of them are not valid UTF-8. Rows share no
// state, and a failure is reported under the row's name.
class TestServerText : public QObject {
    Q_OBJECT

private slots:
    void matching_data();
    void matching();
    void guideListings_data();
    void guideListings();
    void terminalText_data();
    void terminalText();
};

// Each row is checked against both operators. In the rows that say false and then true, case
// folding alone decides the match; in the others the two operators must agree.
void TestServerText::matching_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("like");
    QTest::addColumn<bool>("ilike");
    QTest::newRow("accented capitals") << "AÇÃO"
                                       << "%ação%" << false << true;
    QTest::newRow("accented name") << "Érica"
                                   << "érica" << false << true;
    // Ł (U+0141) and Ź (U+0179) lie beyond Latin-1, so folding that stops at U+00FF fails here.
    QTest::newRow("extended latin") << "ŁÓDŹ"
                                    << "łódź" << false << true;
    QTest::newRow("same case") << "Ação Total"
                               << "Ação%" << true << true;
    // In UTF-8 "ç" is two bytes. A `_` that took one byte would leave the second byte to be
    // compared with "ã" and the match would fail.
    QTest::newRow("_ is one code point") << "ação"
                                         << "a_ão" << true << true;
    QTest::newRow("_ not zero") << "ao"
                                << "a_o" << false << false;
    QTest::newRow("% spans nothing") << "abc"
                                     << "abc%" << true << true;
    // The end of the pattern claims the last "ab", which leaves "aa" for the piece "a" and the two
    // `%`.
    QTest::newRow("backtracking") << "aaab"
                                  << "%a%ab" << true << true;
    // The C++ literal doubles the backslash: the pattern is `100\%`, which matches a real percent
    // sign and nothing else in its place.
    QTest::newRow("escaped %") << "100%"
                               << "100\\%" << true << true;
    QTest::newRow("escaped % is literal") << "1000"
                                          << "100\\%" << false << false;
    QTest::newRow("anchored end") << "abcd"
                                  << "%bc" << false << false;
    QTest::newRow("empty pattern") << ""
                                   << "" << true << true;
    // × (U+00D7) and ÷ (U+00F7) are 0x20 apart, like the Latin-1 capitals and small letters around
    // them. Folding that range by adding 0x20 would wrongly make them equal.
    QTest::newRow("multiplication sign has no case") << "×"
                                                     << "÷" << false << false;
    // The ends of a pattern are anchored and never share characters of the text.
    QTest::newRow("one character, two anchors") << "a"
                                                << "a%a" << false << false;
    QTest::newRow("two characters, two anchors") << "aa"
                                                 << "a%a" << true << true;
    // The piece "ab" would use both characters and leave none for the anchored "b", so there is no
    // match. In the next row "xabb" has one "b" more: "ab" sits at index 1 and the last "b" is
    // free for the end.
    QTest::newRow("middle piece may not reach into the end") << "ab"
                                                             << "%ab%b" << false << false;
    QTest::newRow("middle piece before the end") << "xabb"
                                                 << "%ab%b" << true << true;
    // From index 0 "aa" fits but the third "a" is not "b". The search has to restart at index 1,
    // where "aab" is found; going on after the characters already compared would miss it.
    QTest::newRow("piece that overlaps itself") << "aaab"
                                                << "%aab%" << true << true;
    QTest::newRow("pieces in order") << "cab"
                                     << "%a%c%" << false << false;
    QTest::newRow("_ inside a middle piece") << "xxabcx"
                                             << "%a_c%" << true << true;
    QTest::newRow("only %") << "anything"
                            << "%%" << true << true;
    QTest::newRow("trailing backslash is literal") << "a\\"
                                                   << "a\\" << true << true;
    // Trying each start in turn costs about 3000 starts times 2000 equal letters, some six million
    // comparisons, before the answer is no. A matcher that backtracks over more than the latest
    // `%` would cost far more on such repeated text.
    QTest::newRow("long text, long pattern, no match")
        << QString(5000, 'a') << "%" + QString(2000, 'a') + "b%" << false << false;
    QTest::newRow("long text, long pattern, match at the end")
        << QString(5000, 'a') + "b"
        << "%" + QString(2000, 'a') + "b" << true << true;
}

void TestServerText::matching() {
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(bool, like);
    QFETCH(bool, ilike);
    auto t = text.toStdString(), p = pattern.toStdString();
    QCOMPARE(palomir::server::like(t, p), like);
    QCOMPARE(palomir::server::ilike(t, p), ilike);
}

namespace {

// Gives the base64 form in which the titles and descriptions of these listings travel. It takes
// bytes rather than a QString, so a row can choose the encoding, such as Latin-1.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

// The bodies are JSON as a panel answers it, and `one` wraps the fields of a single listing. Short
// titles are written directly in base64: "eA==" is "x" and "b2s=" is "ok". A missing description
// comes out as an empty last field.
void TestServerText::guideListings_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("maxText");
    QTest::addColumn<int>("maxListings");
    QTest::addColumn<QStringList>("expected"); // start-stop|title|description
    auto one = [](const QString& fields) { return R"({"epg_listings":[{)" + fields + "}]}"; };
    // The start is given twice and the two disagree: the timestamp 100 wins over the local text
    // from 2001.
    QTest::newRow("timestamps as text or numbers")
        << one(R"("title":")" + b64("Jornal") + R"(","description":")" + b64("Notícias") +
               R"(","start_timestamp":"100","stop_timestamp":200,"start":"2001-01-01 00:00:00")")
        << 4096 << 100 << QStringList{"100-200|Jornal|Notícias"};
    QString wrapped = b64("Ação!");
    // The seven bytes of "Ação!" make twelve base64 characters, two of them padding. The break
    // goes in after the first four, so the decoder has to skip it inside the data and not just at
    // the end.
    wrapped.insert(4, "\\r\\n"); // escaped, as JSON carries them
    QTest::newRow("padding and line breaks")
        << one(R"("title":")" + wrapped + R"(","start_timestamp":1,"stop_timestamp":2)") << 4096
        << 100 << QStringList{"1-2|Ação!|"};
    // The panel's zone is three hours behind UTC here.
    QTest::newRow("local times in the panel's zone")
        << one(R"("title":"eA==","start":"1970-01-01 00:10:00","end":"1970-01-01 00:20:00")")
        << 4096 << 100 << QStringList{"11400-12000|x|"};
    // The end may also come under "stop", and a time without seconds is accepted.
    QTest::newRow("stop as the other text")
        << one(R"("title":"eA==","start":"1970-01-01 00:10:00","stop":"1970-01-01 00:20")") << 4096
        << 100 << QStringList{"11400-12000|x|"};
    // Left out in turn are a stop equal to its start, a missing stop, times that cannot be read,
    // and entries that are not objects. One bad entry must not lose the good one after it.
    QTest::newRow("unusable listings left out")
        << R"({"epg_listings":[{"title":"eA==","start_timestamp":5,"stop_timestamp":5},
              {"title":"eA==","start_timestamp":5},{"title":"eA==","start":"ontem","end":"hoje"},
              7,null,{"title":"b2s=","start_timestamp":"1","stop_timestamp":"2"}]})"
        << 4096 << 100 << QStringList{"1-2|ok|"};
    // The decoded byte 0xED for "í" is not valid UTF-8 before "c", so the text is taken as Latin-1
    // and comes out as UTF-8.
    QTest::newRow("Latin-1 bytes") << one(R"("title":")" + b64(QString("Notícias").toLatin1()) +
                                          R"(","start_timestamp":1,"stop_timestamp":2)")
                                   << 4096 << 100 << QStringList{"1-2|Notícias|"};
    QTest::newRow("not base64: as written")
        << one(R"("title":" Sessão da Tarde ","start_timestamp":1,"stop_timestamp":2)") << 4096
        << 100 << QStringList{"1-2|Sessão da Tarde|"};
    // The limit counts bytes of the decoded text. "Not" takes three and "í" the fourth and fifth,
    // so a limit of 4 drops "í" whole, while 5 in the next row keeps it.
    QTest::newRow("cut before a character that does not fit")
        << one(R"("title":")" + b64("Notícias") + R"(","start_timestamp":1,"stop_timestamp":2)")
        << 4 << 100 << QStringList{"1-2|Not|"};
    QTest::newRow("cut after a character that fits")
        << one(R"("title":")" + b64("Notícias") + R"(","start_timestamp":1,"stop_timestamp":2)")
        << 5 << 100 << QStringList{"1-2|Notí|"};
    QTest::newRow("at most so many listings")
        << R"({"epg_listings":[{"title":"YQ==","start_timestamp":1,"stop_timestamp":2},
              {"title":"Yg==","start_timestamp":2,"stop_timestamp":3},
              {"title":"Yw==","start_timestamp":3,"stop_timestamp":4}]})"
        << 4096 << 2 << QStringList{"1-2|a|", "2-3|b|"};
    // Bodies of another shape, here and in the two rows below, give an empty list and no
    // exception.
    QTest::newRow("a login object")
        << R"({"user_info":{"auth":1}})" << 4096 << 100 << QStringList{};
    QTest::newRow("listings not a list")
        << R"({"epg_listings":{"1":{}}})" << 4096 << 100 << QStringList{};
    QTest::newRow("not JSON") << "<html>404</html>" << 4096 << 100 << QStringList{};
}

void TestServerText::guideListings() {
    QFETCH(QString, body);
    QFETCH(int, maxText);
    QFETCH(int, maxListings);
    QFETCH(QStringList, expected);
    // Note the order of the last two arguments: the bound on listings comes before the bound on
    // text, the reverse of the columns.
    auto listings = palomir::server::readGuideListings(
        body.toStdString(), [](long long local) { return local + 3 * 3600; },
        static_cast<size_t>(maxListings), static_cast<size_t>(maxText));
    QStringList got;
    for (const auto& l : listings)
        got << QString("%1-%2|%3|%4")
                   .arg(l.start)
                   .arg(l.stop)
                   .arg(QString::fromStdString(l.title), QString::fromStdString(l.description));
    QCOMPARE(got, expected);
}

// Expected values are raw strings, so `\x1b` there is four printable characters, while in the
// input column it is one byte.
void TestServerText::terminalText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("letters, accents and emoji stay")
        << QByteArray("Ação Total 🎬 ×") << QByteArray("Ação Total 🎬 ×");
    // The literal is split before "b" because a hex escape takes every hex digit that follows, and
    // `\x07b` would be read as one number.
    QTest::newRow("escape sequences") << QByteArray("a\x1b[2J\x1b]0;t\x07"
                                                    "b")
                                      << QByteArray(R"(a\x1b[2J\x1b]0;t\x07b)");
    QTest::newRow("line breaks and tabs") << QByteArray("a\r\nb\tc") << QByteArray(R"(a\r\nb\tc)");
    QTest::newRow("a lead byte no UTF-8 has")
        << QByteArray("a\xf8\x90\x80\x80") << QByteArray(R"(a\xf8\x90\x80\x80)");
    // The explicit length of 5 keeps the bytes after the NUL; without it the array would end at
    // "a".
    QTest::newRow("NUL, DEL and the last C0")
        << QByteArray("a\0b\x7f\x1f", 5) << QByteArray(R"(a\x00b\x7f\x1f)");
    // Without the doubling, this typed text would print the same as a real ESC byte after "C:".
    QTest::newRow("a backslash is doubled, so escapes stay readable")
        << QByteArray(R"(C:\x1b)") << QByteArray(R"(C:\\x1b)");
    QTest::newRow("C1 controls, as UTF-8") << QByteArray("a\xc2\x9b"
                                                         "31m\xc2\x85\xc2\x9f")
                                           << QByteArray(R"(a\u009b31m\u0085\u009f)");
    QTest::newRow("the first character past C1 stays")
        << QByteArray("\xc2\xa0") << QByteArray("\xc2\xa0");
    QTest::newRow("bidirectional and line-separator controls")
        << QByteArray("a\u202eb\u2066c\u200fd\u2028e")
        << QByteArray(R"(a\u202eb\u2066c\u200fd\u2028e)");
    QTest::newRow("a lone C1 byte (8-bit CSI)") << QByteArray("a\x9b"
                                                              "2J")
                                                << QByteArray(R"(a\x9b2J)");
    QTest::newRow("a cut sequence at the end") << QByteArray("a\xc3") << QByteArray(R"(a\xc3)");
    // A lax decoder would read C0 9B as 0x1B, which is ESC. Each byte is escaped by itself, as in
    // the other invalid sequences.
    QTest::newRow("an overlong encoding of ESC")
        << QByteArray("\xc0\x9b") << QByteArray(R"(\xc0\x9b)");
    QTest::newRow("a surrogate") << QByteArray("\xed\xa0\x80") << QByteArray(R"(\xed\xa0\x80)");
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << QByteArray(R"(\xf4\x90\x80\x80)");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestServerText::terminalText() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, printed);
    // The size is passed along because the text may hold a NUL, at which a plain C string would
    // end.
    const std::string out =
        palomir::server::terminalSafe(std::string_view(text.constData(), text.size()));
    QCOMPARE(QByteArray::fromStdString(out), printed);
}

QTEST_GUILESS_MAIN(TestServerText)
#include "tst_server_text.moc"
