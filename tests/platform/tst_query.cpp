// The REST query builder, each form run against a real palomir-server holding known rows.
#include "platform/backend/query.h"
#include "server_fixture.h"

#include <QtTest>

#include <functional>

using namespace palomir::test;
using palomir::backend::Nulls;
using palomir::backend::Query;

namespace {

// Five rows whose titles hold characters that are special in a URL or in a filter list: plus,
// ampersand, percent, comma, quotes, parentheses, slashes, # and ?. Null categories and ratings
// serve the null filters and sorting. The expected lists in forms_data() depend on these exact
// values.
json catalogRows() {
    json rows = json::array();
    auto add = [&](const char* ext, const char* title, json category, json rating,
                   const char* type = "filme") {
        rows.push_back({{"external_id", ext},
                        {"title", title},
                        {"category", category},
                        {"rating", rating},
                        {"content_type", type}});
    };
    add("movie:1", "Ação Total", "Ação", 8.5);
    add("movie:2", "C++ & Você", "Ação", 6.0);
    add("movie:3", "50% Off, \"Grátis\" (ou não)", "Comédia", nullptr);
    add("movie:4", "Barra/Invertida\\Nome", nullptr, 7.25);
    add("live:5", "Canal #1?", "Notícias", nullptr, "canal");
    return rows;
}

using Build = std::function<void(Query&)>;

} // namespace

// Needed to keep a Build in a test data column and fetch it again. The macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(Build)

class TestQuery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void forms_data();
    void forms();
    void encodesOnlyReservedCharacters();

private:
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Api> m_api;
    std::string m_token;
};

void TestQuery::initTestCase() {
    m_server = std::make_unique<ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    // forms() sends this token with each request, and the catalog is then loaded for the same
    // account.
    m_token = m_api->signUp("consulta@palomir.test")["access_token"];
    QVERIFY(loadCatalog(*m_server, "consulta@palomir.test", catalogRows()));
}

void TestQuery::cleanupTestCase() {
    QCOMPARE(m_server->stop(), 0);
}

void TestQuery::forms_data() {
    QTest::addColumn<Build>("build");
    QTest::addColumn<QStringList>("expected");
    // Results are compared in order, so a case that expects several rows also has to sort them.
    auto row = [](const char* name, Build b, QStringList e) { QTest::newRow(name) << b << e; };
    row("eq with accents", [](Query& q) { q.eq("category", "Ação").order("title"); },
        {"Ação Total", "C++ & Você"});
    row("eq with plus and ampersand", [](Query& q) { q.eq("title", "C++ & Você"); },
        {"C++ & Você"});
    row("eq with quotes, comma, percent",
        [](Query& q) { q.eq("title", "50% Off, \"Grátis\" (ou não)"); },
        {"50% Off, \"Grátis\" (ou não)"});
    row("eq with slashes", [](Query& q) { q.eq("title", "Barra/Invertida\\Nome"); },
        {"Barra/Invertida\\Nome"});
    row("eq with # and ?", [](Query& q) { q.eq("title", "Canal #1?"); }, {"Canal #1?"});
    row("neq", [](Query& q) { q.neq("content_type", "filme"); }, {"Canal #1?"});
    row("boolean", [](Query& q) { q.eq("is_adult", true); }, {});
    // The bounds sit on real values: 6.0 is excluded by gt, 8.5 is kept by lte, and rows without a
    // rating match neither.
    row("gt and lte on reals",
        [](Query& q) { q.gt("rating", 6.0).lte("rating", 8.5).order("rating"); },
        {"Barra/Invertida\\Nome", "Ação Total"});
    row("gte and lt",
        [](Query& q) { q.gte("rating", 7.25).lt("rating", 9).order("rating", false); },
        {"Ação Total", "Barra/Invertida\\Nome"});
    // Upper-case AÇÃO has to find Ação, so case folding must cover accented letters too. The next
    // case, with like, finds nothing because você differs from Você.
    row("ilike with % and accents", [](Query& q) { q.ilike("title", "%AÇÃO%"); }, {"Ação Total"});
    row("like keeps case", [](Query& q) { q.like("title", "%você"); }, {});
    row("is null", [](Query& q) { q.isNull("category"); }, {"Barra/Invertida\\Nome"});
    row("not null", [](Query& q) { q.notNull("rating").order("title"); },
        {"Ação Total", "Barra/Invertida\\Nome", "C++ & Você"});
    // Commas, quotes, parentheses and backslashes also have meaning in the list syntax, so each
    // value must survive both list quoting and URL encoding.
    row("in with every awkward value",
        [](Query& q) {
            q.in("title", {"50% Off, \"Grátis\" (ou não)", "Barra/Invertida\\Nome", "C++ & Você"})
                .order("title");
        },
        {"50% Off, \"Grátis\" (ou não)", "Barra/Invertida\\Nome", "C++ & Você"});
    // An empty list is a valid filter that matches no row; it is neither an error nor ignored.
    row("in nothing", [](Query& q) { q.in("title", {}); }, {});
    row("order desc nulls last",
        [](Query& q) { q.eq("content_type", "filme").order("rating", false, Nulls::Last); },
        {"Ação Total", "Barra/Invertida\\Nome", "C++ & Você", "50% Off, \"Grátis\" (ou não)"});
    // Two rows have no rating, so the title decides between them: "50% Off" comes before "Canal".
    // Then come 6.0, 7.25 and 8.5.
    row("order asc nulls first, then title",
        [](Query& q) { q.order("rating", true, Nulls::First).order("title"); },
        {"50% Off, \"Grátis\" (ou não)", "Canal #1?", "C++ & Você", "Barra/Invertida\\Nome",
         "Ação Total"});
    // Both ends are included and count from zero: positions 1 and 2 of the five sorted titles.
    row("range", [](Query& q) { q.order("title").range(1, 2); },
        {"Ação Total", "Barra/Invertida\\Nome"});
    row("limit and offset", [](Query& q) { q.order("title").limit(1).offset(4); }, {"Canal #1?"});
}

// Sends the path exactly as the builder made it, so an encoding mistake shows as a wrong row list
// or a refused request.
void TestQuery::forms() {
    QFETCH(Build, build);
    QFETCH(QStringList, expected);
    Query q("catalog");
    q.select("id, title, rating");
    build(q);
    auto r = m_api->get(q.path().toStdString(), m_token);
    QVERIFY2(r.status == 200, r.raw.c_str());
    QStringList got;
    for (const auto& row : r.body)
        got << QString::fromStdString(row["title"].get<std::string>());
    QCOMPARE(got, expected);
}

void TestQuery::encodesOnlyReservedCharacters() {
    QCOMPARE(Query::encode("aZ09-._~"), QString("aZ09-._~"));
    // A plus must be escaped because a query string may read it as a space. The accented letter
    // becomes its two UTF-8 bytes, C3 and A9.
    QCOMPARE(Query::encode("a b+c%d,é"), QString("a%20b%2Bc%25d%2C%C3%A9"));
    // Without select() every column is asked for, as an encoded asterisk. The range 30 to 59
    // includes both ends, so it becomes limit 59 - 30 + 1 = 30 with offset 30.
    QCOMPARE(Query("t").eq("c", "x").order("c", false, Nulls::Last).range(30, 59).path(),
             QString("/rest/v1/t?select=%2A&c=eq.x&order=c.desc.nullslast&limit=30&offset=30"));
}

QTEST_GUILESS_MAIN(TestQuery)
#include "tst_query.moc"
