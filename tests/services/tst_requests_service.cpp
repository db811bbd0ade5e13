// The requests service against palomir-server with a title file of its own: search, series
// shapes, the answers of "pedido" (the duplicate too), past requests newest first, and the
// admin commands that answer requests seen back by the program. The reading rules for answers
// the server never sends run on hand-written answers.
#include "account_fixture.h"
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "services/requests_service.h"
#include "services/row.h"
#include "services/user_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace palomir;
using palomir::test::runTask;

namespace {

// The title file: ids of several kinds, a hit without "tipo", ratings as integer, real and text,
// a series with seasons and one without.
const char* kTitles = R"([
  {"id": 550, "tipo": "filme", "titulo": "Clube da Luta", "ano": "1999",
   "descricao": "Um homem sem sono.", "capa": "capas/550.jpg", "rating": 7},
  {"id": "tt-8", "titulo": "Clube dos Cinco", "rating": "8.1"},
  {"id": 603, "tipo": "filme", "titulo": "Matriz", "ano": "1999", "rating": 7.5},
  {"id": 77, "tipo": "serie", "titulo": "Cidade Sombria", "ano": "2017", "rating": 8.4,
   "seasons": [{"season_number": 1, "episode_count": 10}, {"season_number": 2, "episode_count": 8},
               {"season_number": 3, "episode_count": 6}]},
  {"id": 78, "tipo": "serie", "titulo": "Cidade Vazia", "ano": "2020"}
])";

// Turns a JSON literal into the value type that the reading functions take. A document holds only
// an object or an array, so the row for a bare text builds its QJsonValue directly. A literal with
// a syntax error gives a null document and comes out as an empty list, so a typo in a row shows up
// as a wrong result, not as a parse error.
QJsonValue parsed(const char* json) {
    auto doc = QJsonDocument::fromJson(json);
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

// Builds a search result without asking the server, for requests about titles that are not in the
// title file. The fields not set here keep their defaults.
SearchResult hit(const QString& id, const QString& tipo, const QString& titulo) {
    SearchResult r;
    r.id = id;
    r.tipo = tipo;
    r.titulo = titulo;
    return r;
}

} // namespace

// Tests the requests service at two levels. Functions that reach the server call freshAccount
// first, so each starts without earlier requests of its own, while the server and its database
// stay the same for the whole run. Functions with a _data partner feed hand-written answers to the
// static readers (fromMap, resultsFrom, seriesFrom, pedidoFrom) and need no account;
// adminRefusesUnknownStatus runs only admin commands.
class TestRequestsService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void searchThroughServer();
    void hitMapping_data();
    void hitMapping();
    void answerShapes_data();
    void answerShapes();
    void seriesThroughServer();
    void seriesShapes_data();
    void seriesShapes();
    void pedidoStatuses();
    void pedidoAnswers_data();
    void pedidoAnswers();
    void bodyCarriesProfile();
    void myRequestsNewestFirst();
    void adminAnswersSeenByProgram();
    void adminRefusesUnknownStatus_data();
    void adminRefusesUnknownStatus();

private:
    void freshAccount();
    QJsonArray storedRequests();

    // Holds the title file's directory and the preference file. Declared before the server and the
    // client, it is destroyed after them.
    QTemporaryDir m_dir;
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    // Number of accounts made so far, and so also the number in the current account's address.
    int m_accounts = 0;
};

void TestRequestsService::initTestCase() {
    m_server = test::serverWithTitles(m_dir, kTitles);
    // Checked before the next line dereferences it: serverWithTitles may hand back no server.
    QVERIFY(m_server);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    // Points the profile store at a file in the temporary directory, so the tests neither read nor
    // change the preferences of the person running them.
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
}

// A fresh account with no requests and no active profile, for the tests that reach the server.
void TestRequestsService::freshAccount() {
    // The counter is raised before use: the first account is pedidos1, and m_accounts keeps naming
    // the current account until the next call. adminAnswersSeenByProgram builds the same address
    // from it.
    const QString email = QString("pedidos%1@palomir.test").arg(++m_accounts);
    runTask(m_client->signUp(email, "segredo123"));
    runTask(m_client->signInWithPassword(email, "segredo123"));
    // The active profile is kept apart from the account, so the one set in bodyCarriesProfile
    // would otherwise be sent with the requests of later tests.
    ProfileStore::clear();
}

void TestRequestsService::cleanupTestCase() {
    // The shared backend is a bare pointer to m_client, so it is withdrawn before the client goes.
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// Reads the signed-in account's rows straight from the table, including columns that myRequests
// leaves out, such as tmdb_id, profile_name and observacao. The rows come oldest first, which lets
// bodyCarriesProfile take at(0) as the first request sent.
QJsonArray TestRequestsService::storedRequests() {
    return runTask(m_client->select(
        backend::Query("content_requests")
            .select("id, profile_name, tmdb_id, titulo, tipo, ano, capa, descricao, acao, "
                    "detalhes_serie, observacao, status")
            .order("created_at")));
}

void TestRequestsService::searchThroughServer() {
    freshAccount();
    auto movies = runTask(RequestsService::search("clube", false));
    // "clube" matches "Clube da Luta" and "Clube dos Cinco": part of the title is enough and case
    // does not count. The hits keep the order of the title file.
    QCOMPARE(movies.size(), 2);
    const SearchResult& first = movies.at(0);
    // The title file has the number 550 here; ids are text in the program, whatever kind the
    // backend sends.
    QCOMPARE(first.id, QString("550"));
    QCOMPARE(first.tipo, QString("filme"));
    QCOMPARE(first.titulo, QString("Clube da Luta"));
    QCOMPARE(first.ano, QString("1999"));
    QCOMPARE(first.descricao, QString("Um homem sem sono."));
    QCOMPARE(first.capa, QString("capas/550.jpg"));
    QCOMPARE(first.rating, std::optional<double>(7.0));
    // Without "tipo" a hit is a movie; a rating given as text is no rating.
    QCOMPARE(movies.at(1).id, QString("tt-8"));
    QVERIFY(!movies.at(1).isSeries());
    QCOMPARE(movies.at(1).rating, std::nullopt);

    // The series flag asks for series only.
    auto series = runTask(RequestsService::search("cidade", true));
    QCOMPARE(series.size(), 2);
    QVERIFY(series.at(0).isSeries() && series.at(1).isSeries());
    // Both "Cidade" titles are series, so the movie search finds neither. As with a text that
    // matches nothing, the outcome is an empty list and not an error.
    QVERIFY(runTask(RequestsService::search("cidade", false)).isEmpty());
    QVERIFY(runTask(RequestsService::search("nada parecido", false)).isEmpty());
}

// Rules for reading one hit: a missing or null field takes its default, an id of any simple kind
// becomes text, and a rating counts only when it is a JSON number. The default for tipo is
// "filme".
void TestRequestsService::hitMapping_data() {
    QTest::addColumn<QJsonValue>("hit");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("tipo");
    QTest::addColumn<QString>("titulo");
    QTest::addColumn<QString>("ano");
    QTest::addColumn<QString>("capa");
    QTest::addColumn<QVariant>("rating"); // invalid: none
    // A missing id becomes the text "null", not an empty text.
    QTest::newRow("nothing given") << parsed("{}") << "null"
                                   << "filme"
                                   << ""
                                   << ""
                                   << "" << QVariant();
    QTest::newRow("nulls are missing")
        << parsed(R"({"id":null,"tipo":null,"titulo":null,"ano":null,"capa":null,"rating":null})")
        << "null"
        << "filme"
        << ""
        << ""
        << "" << QVariant();
    QTest::newRow("numeric id, integer rating")
        << parsed(R"({"id":550,"tipo":"serie","titulo":"X","ano":"1999","capa":"c","rating":7})")
        << "550"
        << "serie"
        << "X"
        << "1999"
        << "c" << QVariant(7.0);
    // The fraction survives in both places: 5.5 becomes the text "5.5", and 7.25 stays a double.
    QTest::newRow("real id, real rating") << parsed(R"({"id":5.5,"rating":7.25})") << "5.5"
                                          << "filme"
                                          << ""
                                          << ""
                                          << "" << QVariant(7.25);
    QTest::newRow("rating as text or true is none") << parsed(R"({"id":"a","rating":"7"})") << "a"
                                                    << "filme"
                                                    << ""
                                                    << ""
                                                    << "" << QVariant();
    // The same true is accepted as an id, where it turns into text, and dropped as a rating, where
    // it is no number.
    QTest::newRow("boolean id") << parsed(R"({"id":true,"rating":true})") << "true"
                                << "filme"
                                << ""
                                << ""
                                << "" << QVariant();
}

void TestRequestsService::hitMapping() {
    QFETCH(QJsonValue, hit);
    QFETCH(QString, id);
    QFETCH(QString, tipo);
    QFETCH(QString, titulo);
    QFETCH(QString, ano);
    QFETCH(QString, capa);
    QFETCH(QVariant, rating);
    const SearchResult r = SearchResult::fromMap(hit.toObject());
    QCOMPARE(r.id, id);
    QCOMPARE(r.tipo, tipo);
    QCOMPARE(r.titulo, titulo);
    QCOMPARE(r.ano, ano);
    QCOMPARE(r.capa, capa);
    // No row gives a descricao, so it has to come out empty in each of them.
    QCOMPARE(r.descricao, QString());
    // Presence is compared first, and the value only when one is expected; an empty optional must
    // not be dereferenced.
    QCOMPARE(r.rating.has_value(), rating.isValid());
    if (rating.isValid())
        QCOMPARE(*r.rating, rating.toDouble());
}

// The line between an empty and a broken answer: a missing or null part means no hits, while a
// part of the wrong type makes the whole search fail.
void TestRequestsService::answerShapes_data() {
    QTest::addColumn<QJsonValue>("answer");
    QTest::addColumn<int>("count"); // -1: the whole search fails
    QTest::newRow("no answer") << QJsonValue() << 0;
    QTest::newRow("no results key") << parsed("{}") << 0;
    QTest::newRow("results null") << parsed(R"({"results":null})") << 0;
    QTest::newRow("two hits") << parsed(R"({"results":[{"id":1},{"id":2}]})") << 2;
    QTest::newRow("answer a list") << parsed("[]") << -1;
    QTest::newRow("answer a text") << QJsonValue("ok") << -1;
    QTest::newRow("results an object") << parsed(R"({"results":{"id":1}})") << -1;
    // One bad element spoils the list. The good hit before it is not returned on its own.
    QTest::newRow("a hit not an object") << parsed(R"({"results":[{"id":1},7]})") << -1;
    QTest::newRow("second hit's titulo a number")
        << parsed(R"({"results":[{"titulo":"A"},{"titulo":5}]})") << -1;
    QTest::newRow("tipo a boolean") << parsed(R"({"results":[{"tipo":true}]})") << -1;
    // Unlike the id, the year is not converted: 1999 as a number fails where "1999" is read.
    QTest::newRow("ano a number") << parsed(R"({"results":[{"ano":1999}]})") << -1;
    QTest::newRow("descricao a list") << parsed(R"({"results":[{"descricao":[]}]})") << -1;
    QTest::newRow("capa an object") << parsed(R"({"results":[{"capa":{}}]})") << -1;
}

void TestRequestsService::answerShapes() {
    QFETCH(QJsonValue, answer);
    QFETCH(int, count);
    // Rows that must fail end here, since the plain call below would throw out of the test
    // function.
    if (count < 0) {
        QVERIFY_THROWS_EXCEPTION(TypeError, RequestsService::resultsFrom(answer));
        return;
    }
    QCOMPARE(RequestsService::resultsFrom(answer).size(), count);
}

void TestRequestsService::seriesThroughServer() {
    freshAccount();
    const SeriesInfo full = runTask(RequestsService::seriesDetails("77"));
    QCOMPARE(full.numberOfSeasons, 3);
    // 10 + 8 + 6 from the title file. The sum is the server's work: seriesFrom does not add up
    // episodes, as the row "three seasons, no counts" shows.
    QCOMPARE(full.numberOfEpisodes, 24);
    QCOMPARE(full.seasons.size(), 3);
    QCOMPARE(full.seasons.at(1).seasonNumber, 2);
    QCOMPARE(full.seasons.at(1).episodeCount, 8);

    // Series 78 has no "seasons" in the title file, which is a series with nothing to list and not
    // an error.
    const SeriesInfo bare = runTask(RequestsService::seriesDetails("78"));
    QCOMPARE(bare.numberOfSeasons, 0);
    QVERIFY(bare.seasons.isEmpty());

    // The backend's refusal is the operation's failure, with the backend's words.
    try {
        // "tt-8" exists in the title file, but as a movie and with an id that is not a number.
        runTask(RequestsService::seriesDetails("tt-8"));
        QFAIL("a series id the backend refuses must fail");
    } catch (const backend::BackendError& e) {
        QCOMPARE(e.status, 400);
        // what() returns bytes; they are decoded as UTF-8 because the message has accented
        // letters.
        QCOMPARE(QString::fromUtf8(e.what()), QString("Identificador de série inválido."));
    }
}

// Rules for reading a series: counts that are given are taken as they are, a missing season count
// falls back to the length of the list, and a missing episode count is 0.
void TestRequestsService::seriesShapes_data() {
    QTest::addColumn<QJsonValue>("answer");
    QTest::addColumn<int>("seasons"); // -1: the call fails
    QTest::addColumn<int>("episodes");
    QTest::addColumn<QString>("numbers"); // season numbers and episode counts
    QTest::newRow("no answer") << QJsonValue() << 0 << 0 << "";
    // The given counts win over the list: 5 seasons are reported although the list is empty.
    QTest::newRow("counts given")
        << parsed(R"({"number_of_seasons":5,"number_of_episodes":50,"seasons":[]})") << 5 << 50
        << "";
    // Three list entries give 3 seasons. The episodes stay 0 even though season 1 has 4, because
    // they are not summed. A missing and a null episode_count both read as 0.
    QTest::newRow("three seasons, no counts")
        << parsed(R"({"seasons":[{"season_number":1,"episode_count":4},{"season_number":2},)"
                  R"({"season_number":3,"episode_count":null}]})")
        << 3 << 0 << "1:4 2:0 3:0";
    // The fraction is cut off, not rounded: 2.9 becomes 2, 7.5 becomes 7, 1.7 becomes 1 and 3.2
    // becomes 3.
    QTest::newRow("reals truncated")
        << parsed(R"({"number_of_seasons":2.9,"number_of_episodes":7.5,)"
                  R"("seasons":[{"season_number":1.7,"episode_count":3.2}]})")
        << 2 << 7 << "1:3";
    // Seasons are not sorted by number, and a season 0 is kept and counted like the others.
    QTest::newRow("order kept") << parsed(
                                       R"({"seasons":[{"season_number":2},{"season_number":0}]})")
                                << 2 << 0 << "2:0 0:0";
    // season_number is the one required field: without it the whole answer is refused, while a
    // missing episode_count is accepted above.
    QTest::newRow("season without number")
        << parsed(R"({"seasons":[{"episode_count":3}]})") << -1 << 0 << "";
    QTest::newRow("season number a text")
        << parsed(R"({"seasons":[{"season_number":"1"}]})") << -1 << 0 << "";
    QTest::newRow("seasons an object") << parsed(R"({"seasons":{}})") << -1 << 0 << "";
    QTest::newRow("a season not an object") << parsed(R"({"seasons":[1]})") << -1 << 0 << "";
    QTest::newRow("answer a list") << parsed("[]") << -1 << 0 << "";
}

void TestRequestsService::seriesShapes() {
    QFETCH(QJsonValue, answer);
    QFETCH(int, seasons);
    QFETCH(int, episodes);
    QFETCH(QString, numbers);
    if (seasons < 0) {
        QVERIFY_THROWS_EXCEPTION(TypeError, RequestsService::seriesFrom(answer));
        return;
    }
    const SeriesInfo info = RequestsService::seriesFrom(answer);
    QCOMPARE(info.numberOfSeasons, seasons);
    QCOMPARE(info.numberOfEpisodes, episodes);
    // Joins the seasons into one text such as "1:4 2:0 3:0", so a single comparison covers their
    // number, order and values.
    QStringList got;
    for (const auto& s : info.seasons)
        got << QString("%1:%2").arg(s.seasonNumber).arg(s.episodeCount);
    QCOMPARE(got.join(' '), numbers);
}

void TestRequestsService::pedidoStatuses() {
    freshAccount();
    // value(0) gives an empty result when the search finds nothing, where at(0) would abort; the
    // id checks below then report the failure.
    const SearchResult movie = runTask(RequestsService::search("Matriz", false)).value(0);
    const SearchResult series = runTask(RequestsService::search("Sombria", true)).value(0);
    QCOMPARE(movie.id, QString("603"));
    QCOMPARE(series.id, QString("77"));

    // One request to send and the answer expected for it.
    struct Step {
        QString action;
        std::optional<QString> details;
        SearchResult result;
        QString status;
        QString message;
    };
    // The order matters, because each "duplicado" needs an equal request earlier in the list.
    // Action, title and series details together decide what is equal: the movie can be asked for
    // and also reported, and the series asked for whole and by season, without clashing.
    const QList<Step> steps = {
        {"adicionar", std::nullopt, movie, "enviado",
         "Pedido enviado! Avisaremos quando o título chegar."},
        {"adicionar", std::nullopt, movie, "duplicado", "Você já pediu este título. Aguarde!"},
        {"error", std::nullopt, movie, "enviado", "Problema relatado. Obrigado por avisar!"},
        {"error", std::nullopt, movie, "duplicado", "Você já relatou um problema com este título."},
        {"adicionar", "Serie completa", series, "enviado",
         "Pedido enviado! Avisaremos quando o título chegar."},
        // Another part of the same series is another request.
        {"adicionar", "Temporada 2 - Todos os episodios", series, "enviado",
         "Pedido enviado! Avisaremos quando o título chegar."},
        {"adicionar", "Serie completa", series, "duplicado", "Você já pediu este título. Aguarde!"},
    };
    for (const auto& step : steps) {
        const PedidoResult answer =
            runTask(RequestsService::send(step.action, step.details, step.result));
        QCOMPARE(answer.status, step.status);
        QCOMPARE(answer.message, step.message);
        // "enviado" is the one status that counts as success, so a duplicate is not ok although
        // the backend answered normally.
        QCOMPARE(answer.ok(), step.status == "enviado");
    }
    // Only the accepted ones are stored, as pending.
    const QJsonArray stored = storedRequests();
    // Seven steps, of which four are answered "enviado". The answer's word differs from the row's:
    // an accepted request is answered "enviado" but stored as "pendente" until an admin changes
    // it.
    QCOMPARE(stored.size(), 4);
    for (const auto& row : stored)
        QCOMPARE(row.toObject().value("status").toString(), QString("pendente"));

    // A request the backend refuses in its own words is a refusal, not a failure.
    const PedidoResult refused =
        runTask(RequestsService::send("adicionar", std::nullopt, hit("", "filme", "Sem id")));
    // The empty id in this hit is what the backend turns down. The refusal arrives as a result
    // with status "erro", so the caller can show its message without catching anything.
    QCOMPARE(refused.status, QString("erro"));
    QCOMPARE(refused.message, QString("Pedido inválido."));
    QVERIFY(!refused.ok());
}

// Rules for reading the answer to a request: what is missing gets a default, while a wrong type
// makes the answer unreadable.
void TestRequestsService::pedidoAnswers_data() {
    QTest::addColumn<QJsonValue>("answer");
    QTest::addColumn<QString>("status"); // empty: the answer cannot be read
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("ok");
    QTest::newRow("no answer") << QJsonValue() << "erro"
                               << "Não foi possível enviar." << false;
    // The fallback text fills in for the missing message even when the status is a success, so
    // code that shows the message should look at ok() first.
    QTest::newRow("only a status") << parsed(R"({"status":"enviado"})") << "enviado"
                                   << "Não foi possível enviar." << true;
    // ok() follows the status alone; "pendente" is a known word but not a success.
    QTest::newRow("pending is not sent")
        << parsed(R"({"status":"pendente","message":"m"})") << "pendente"
        << "m" << false;
    QTest::newRow("status a number") << parsed(R"({"status":1})") << ""
                                     << "" << false;
    QTest::newRow("answer a list") << parsed("[]") << ""
                                   << "" << false;
}

void TestRequestsService::pedidoAnswers() {
    QFETCH(QJsonValue, answer);
    QFETCH(QString, status);
    QFETCH(QString, message);
    QFETCH(bool, ok);
    // An empty status in the row marks an answer that has to throw; no readable answer in the
    // table has one.
    if (status.isEmpty()) {
        QVERIFY_THROWS_EXCEPTION(TypeError, RequestsService::pedidoFrom(answer));
        return;
    }
    const PedidoResult r = RequestsService::pedidoFrom(answer);
    QCOMPARE(r.status, status);
    QCOMPARE(r.message, message);
    QCOMPARE(r.ok(), ok);
}

void TestRequestsService::bodyCarriesProfile() {
    freshAccount();
    SearchResult movie = runTask(RequestsService::search("Clube da Luta", false)).value(0);
    // Sent before a profile is set, so the first stored row shows the request without one.
    runTask(RequestsService::send("adicionar", std::nullopt, movie));
    Profile profile;
    profile.id = "p1";
    profile.name = "Ana & Bia";
    ProfileStore::set(profile);
    // Uses the other action on purpose: a second "adicionar" for the same movie would be answered
    // as a duplicate and not stored, leaving one row instead of two.
    runTask(RequestsService::send("error", std::nullopt, movie));

    const QJsonArray stored = storedRequests();
    QCOMPARE(stored.size(), 2);
    const QJsonObject first = stored.at(0).toObject();
    // Without an active profile the name is null, not an empty text.
    QVERIFY(first.value("profile_name").isNull());
    QCOMPARE(first.value("tmdb_id").toString(), QString("550"));
    QCOMPARE(first.value("titulo").toString(), QString("Clube da Luta"));
    QCOMPARE(first.value("tipo").toString(), QString("filme"));
    QCOMPARE(first.value("ano").toString(), QString("1999"));
    QCOMPARE(first.value("capa").toString(), QString("capas/550.jpg"));
    QCOMPARE(first.value("descricao").toString(), QString("Um homem sem sono."));
    QCOMPARE(first.value("acao").toString(), QString("adicionar"));
    // toString("absent") gives "absent" for a null or missing value, so this passes only if the
    // column holds an empty text. The missing details were passed as nullopt and are stored as "",
    // unlike the profile name, which is stored as null.
    QCOMPARE(first.value("detalhes_serie").toString("absent"), QString(""));
    QCOMPARE(first.value("observacao").toString("absent"), QString(""));
    QCOMPARE(stored.at(1).toObject().value("profile_name").toString(), QString("Ana & Bia"));
    QCOMPARE(stored.at(1).toObject().value("acao").toString(), QString("error"));
}

// Sends T0 to T104 with the ids 9000 to 9104, all different so that none is refused as a
// duplicate, then checks the order and the cut at the limit.
void TestRequestsService::myRequestsNewestFirst() {
    freshAccount();
    QVERIFY(runTask(RequestsService::myRequests()).isEmpty());
    // More requests than the limit, each a moment after the one before.
    for (int i = 0; i < 105; ++i)
        QCOMPARE(runTask(RequestsService::send(
                             "adicionar", std::nullopt,
                             hit(QString::number(9000 + i), "filme", QString("T%1").arg(i))))
                     .status,
                 QString("enviado"));

    const auto answer = runTask(RequestsService::myRequests());
    QCOMPARE(answer.size(), RequestsService::kMyRequestsLimit);
    // T104 was sent last and comes first. With T5 in the last place the answer holds 100 requests,
    // and the five oldest, T0 to T4, are cut off.
    QCOMPARE(answer.first().value("titulo").toString(), QString("T104"));
    QCOMPARE(answer.last().value("titulo").toString(), QString("T5"));
    // Checks the whole order and not just the ends: position 1 has to be T103, position 99 T5.
    for (int i = 1; i < answer.size(); ++i)
        QCOMPARE(answer.at(i).value("titulo").toString(), QString("T%1").arg(104 - i));
    // Exactly the keys the screen reads.
    QStringList keys = answer.first().keys();
    keys.sort();
    // An exact comparison, so a column added to the query, such as tmdb_id, fails here as well as
    // one that goes missing.
    QCOMPARE(keys, QStringList({"acao", "ano", "capa", "created_at", "detalhes_serie", "status",
                                "tipo", "titulo"}));
}

void TestRequestsService::adminAnswersSeenByProgram() {
    freshAccount();
    const SearchResult movie = runTask(RequestsService::search("Matriz", false)).value(0);
    runTask(RequestsService::send("adicionar", std::nullopt, movie));
    const SearchResult series = runTask(RequestsService::search("Sombria", true)).value(0);
    runTask(RequestsService::send("adicionar", "Temporada 1 - Episodios: 1,2", series));

    QString out;
    // The admin command lists the requests of all accounts, one a line with tab-separated fields,
    // so requests left by earlier tests are in the output too.
    QCOMPARE(m_server->admin({"requests", "list", "--status", "pendente"}, &out), 0);
    const QString email = QString("pedidos%1@palomir.test").arg(m_accounts);
    QString matrixId;
    for (const QString& line : out.split('\n')) {
        const QStringList f = line.split('\t');
        // The address is needed because other accounts may have asked for "Matriz" as well. The
        // field count is tested first, which keeps at() in range for the empty text after the last
        // line break.
        if (f.size() == 9 && f.at(6) == "Matriz" && f.at(2) == email) {
            QCOMPARE(f.at(4), QString("filme"));
            QCOMPARE(f.at(5), QString("adicionar"));
            QCOMPARE(f.at(8), QString("pendente"));
            matrixId = f.at(0);
        }
    }
    QVERIFY2(!matrixId.isEmpty(), qPrintable(out));
    // Title, details and status are neighbouring fields. The details text belongs to this test
    // alone: pedidoStatuses asks for the same series, but with other details.
    QVERIFY2(out.contains("Cidade Sombria\tTemporada 1 - Episodios: 1,2\tpendente"),
             qPrintable(out));

    QCOMPARE(m_server->admin({"requests", "set", "--id", matrixId, "--status", "enviado"}, &out),
             0);
    const auto mine = runTask(RequestsService::myRequests());
    QCOMPARE(mine.size(), 2);
    // Only the row named by --id may change, so the series request has to be "pendente" still.
    for (const auto& r : mine)
        QCOMPARE(r.value("status").toString(),
                 QString(r.value("titulo") == "Matriz" ? "enviado" : "pendente"));
    // The filter shows only what has that status.
    QCOMPARE(m_server->admin({"requests", "list", "--status", "enviado"}, &out), 0);
    QVERIFY(out.contains("\tMatriz\t"));
    // Holds across all accounts: the other requests for this series in the database are still
    // pending.
    QVERIFY(!out.contains("Cidade Sombria"));
}

// Each command has to fail with exit code 1 and a message that names the offending value.
void TestRequestsService::adminRefusesUnknownStatus_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("set to a status the program cannot show")
        << QStringList{"requests", "set", "--id", "x", "--status", "aprovado"}
        << "unknown status \"aprovado\"; use one of: pendente, enviado, duplicado, erro";
    // Status words are compared with their case: "Enviado" is refused although "enviado" is in the
    // list.
    QTest::newRow("list by an unknown status")
        << QStringList{"requests", "list", "--status", "Enviado"}
        << "unknown status \"Enviado\"; use one of: pendente, enviado, duplicado, erro";
    // The status is valid here, so the command gets as far as looking for the request.
    QTest::newRow("set an unknown id")
        << QStringList{"requests", "set", "--id", "nenhum", "--status", "erro"}
        << "no request with the id nenhum";
}

void TestRequestsService::adminRefusesUnknownStatus() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QString out;
    QCOMPARE(m_server->admin(args, &out), 1);
    QVERIFY2(out.contains(message), qPrintable(out));
}

QTEST_MAIN(TestRequestsService)
#include "tst_requests_service.moc"
