// Addresses as lists write them, with the headers after "|", and how they meet the list's own.
#include "platform/media/stream_address.h"

#include <QtTest>

using namespace palomir;

// The parsing rows feed one text each through parseStreamAddress and compare all the parts; merge
// then checks how such parsed headers combine with those of a list.
class TestStreamAddress : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void merge();
};

void TestStreamAddress::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QString>("referer");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("plain") << "http://p.test/live/u/p/1.ts"
                           << "http://p.test/live/u/p/1.ts"
                           << ""
                           << "" << QStringList();
    QTest::newRow("agent and referer")
        << "http://p.test/1.ts|User-Agent=Player/2.1&Referer=http://site.test/"
        << "http://p.test/1.ts"
        << "Player/2.1"
        << "http://site.test/" << QStringList();
    // Both spellings, "Referer" and "REFERRER", fill the same member. Decoding gives "Meu
    // Player/1" from "Meu%20Player%2F1".
    QTest::newRow("names in any case, percent-encoded values")
        << "http://p.test/1.m3u8|user-agent=Meu%20Player%2F1&REFERRER=http%3A%2F%2Fa.test"
        << "http://p.test/1.m3u8"
        << "Meu Player/1"
        << "http://a.test" << QStringList();
    // Headers without a member of their own become "Name: value" lines in the order written.
    QTest::newRow("other headers are sent as they are")
        << "http://p.test/1.ts|Origin=http://a.test&X-Token=abc"
        << "http://p.test/1.ts"
        << ""
        << "" << QStringList({"Origin: http://a.test", "X-Token: abc"});
    // A value that would end the header line, or a name that is no name, is dropped.
    QTest::newRow("line breaks and bad names dropped")
        << "http://p.test/1.ts|User-Agent=a%0D%0AX-Evil: 1&Bad Name=x&=y&Referer=http://ok.test"
        << "http://p.test/1.ts"
        << ""
        << "http://ok.test" << QStringList();
    // The bar is cut from the address even when nothing follows it, and no empty header line may
    // appear.
    QTest::newRow("an empty header part") << "http://p.test/1.ts|"
                                          << "http://p.test/1.ts"
                                          << ""
                                          << "" << QStringList();
}

void TestStreamAddress::parse() {
    QFETCH(QString, text);
    QFETCH(QString, url);
    QFETCH(QString, userAgent);
    QFETCH(QString, referer);
    QFETCH(QStringList, fields);
    const StreamAddress a = parseStreamAddress(text);
    QCOMPARE(a.url, url);
    QCOMPARE(a.headers.userAgent, userAgent);
    QCOMPARE(a.headers.referer, referer);
    QCOMPARE(a.headers.fields, fields);
}

void TestStreamAddress::merge() {
    // Every member is set here, so a value lost in the merge shows up as well as one wrongly kept.
    const StreamHeaders list{"PALOMIR/1.0", "http://lista.test", {"Origin: http://lista.test"}};
    // The address wins for what it names; the rest stays the list's.
    StreamHeaders merged = mergeHeaders(
        list, parseStreamAddress("http://p.test/1.ts|User-Agent=X&origin=http://b").headers);
    QCOMPARE(merged.userAgent, QString("X"));
    QCOMPARE(merged.referer, QString("http://lista.test"));
    // "origin" replaces the list's "Origin", since names match in any case. One line remains, in
    // the address's spelling; two would send the header twice.
    QCOMPARE(merged.fields, QStringList{"origin: http://b"});
    // Merging with empty headers must change nothing, so an address without a "|" part keeps what
    // the list says.
    QCOMPARE(mergeHeaders(list, {}), list);
}

QTEST_GUILESS_MAIN(TestStreamAddress)
#include "tst_stream_address.moc"
