// Case folding and LIKE matching behind the REST `like` and `ilike` operators.
#include "text.h"

#include <QtTest>

using namespace palomir::server;

class TestServerText : public QObject {
    Q_OBJECT

private slots:
    void matching_data();
    void matching();
};

void TestServerText::matching_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("like");
    QTest::addColumn<bool>("ilike");
    QTest::newRow("accented capitals") << "AÇÃO"
                                       << "%ação%" << false << true;
    QTest::newRow("accented name") << "Érica"
                                   << "érica" << false << true;
    QTest::newRow("extended latin") << "ŁÓDŹ"
                                    << "łódź" << false << true;
    QTest::newRow("same case") << "Ação Total"
                               << "Ação%" << true << true;
    QTest::newRow("_ is one code point") << "ação"
                                         << "a_ão" << true << true;
    QTest::newRow("_ not zero") << "ao"
                                << "a_o" << false << false;
    QTest::newRow("% spans nothing") << "abc"
                                     << "abc%" << true << true;
    QTest::newRow("backtracking") << "aaab"
                                  << "%a%ab" << true << true;
    QTest::newRow("escaped %") << "100%"
                               << "100\\%" << true << true;
    QTest::newRow("escaped % is literal") << "1000"
                                          << "100\\%" << false << false;
    QTest::newRow("anchored end") << "abcd"
                                  << "%bc" << false << false;
    QTest::newRow("empty pattern") << ""
                                   << "" << true << true;
    QTest::newRow("multiplication sign has no case") << "×"
                                                     << "÷" << false << false;
    // The ends of a pattern are anchored and never share characters of the text.
    QTest::newRow("one character, two anchors") << "a"
                                                << "a%a" << false << false;
    QTest::newRow("two characters, two anchors") << "aa"
                                                 << "a%a" << true << true;
    QTest::newRow("middle piece may not reach into the end") << "ab"
                                                             << "%ab%b" << false << false;
    QTest::newRow("middle piece before the end") << "xabb"
                                                 << "%ab%b" << true << true;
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

QTEST_GUILESS_MAIN(TestServerText)
#include "tst_server_text.moc"
