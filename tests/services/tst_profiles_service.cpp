// ProfilesService against a real palomir-server.
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "services/pin.h"
#include "services/user_service.h"

#include <QtTest>

using namespace palomir;
using palomir::test::runTask;

// Drives ProfilesService end to end: one server and one client, set up in initTestCase and
// registered as the shared backend, serve all test functions, so whatever a function leaves behind
// is there for the next. Functions therefore remove the profiles they create, and failures signs
// in again after signing out.
class TestProfilesService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void createListUpdateDelete();
    void maturityFollowsTheKidsFlag_data();
    void maturityFollowsTheKidsFlag();
    void failures();

private:
    QJsonObject rawRow(const QString& id);

    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
};

void TestProfilesService::initTestCase() {
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    // No separate sign-in follows, so the sign-up itself has to leave the client with a session
    // for the profile calls.
    runTask(m_client->signUp("perfis@palomir.test", "segredo123"));
}

void TestProfilesService::cleanupTestCase() {
    // setShared was given a bare pointer from m_client.get(), so it is cleared before the client
    // it points to is destroyed.
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// Reads the row past ProfilesService, which shows the columns as stored: maturity_level, and a
// real null where the service's type only has an empty optional.
QJsonObject TestProfilesService::rawRow(const QString& id) {
    return runTask(m_client->single(backend::Query("profiles").eq("id", id)));
}

void TestProfilesService::createListUpdateDelete() {
    // Ana is created before Léo because the list further down is expected oldest first.
    auto ana =
        runTask(ProfilesService::create("Ana", "#E50914", false, std::nullopt, hashPin("1234")));
    auto leo = runTask(
        ProfilesService::create("Léo", "#00AAFF", true, QString("icon:pets"), std::nullopt));
    QVERIFY(ana.hasPin());
    QCOMPARE(leo.avatar_url, std::optional<QString>("icon:pets"));

    auto all = runTask(ProfilesService::list());
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].name, QString("Ana")); // oldest first
    QCOMPARE(all[1].name, QString("Léo"));

    // Absent avatar and PIN are written as null, which removes the earlier ones.
    auto changed = runTask(
        ProfilesService::update(leo.id, "Leo", "#00AAFF", true, std::nullopt, std::nullopt));
    QCOMPARE(changed.name, QString("Leo"));
    QVERIFY(!changed.avatar_url);
    QVERIFY(rawRow(leo.id).value("avatar_url").isNull());

    runTask(ProfilesService::remove(ana.id));
    all = runTask(ProfilesService::list());
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].id, leo.id);
    runTask(ProfilesService::remove(leo.id));
}

void TestProfilesService::maturityFollowsTheKidsFlag_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<int>("maturity");
    // The service is given only the kids flag; the level is what it has to derive and write.
    QTest::newRow("kids") << true << 12;
    QTest::newRow("adult") << false << 18;
}

void TestProfilesService::maturityFollowsTheKidsFlag() {
    QFETCH(bool, kids);
    QFETCH(int, maturity);
    auto p = runTask(ProfilesService::create("P", "#111111", kids, std::nullopt, std::nullopt));
    QCOMPARE(rawRow(p.id).value("maturity_level").toInt(), maturity);
    // Only the name changes, the level is written again all the same.
    runTask(m_client->update(backend::Query("profiles").eq("id", p.id), {{"maturity_level", 5}}));
    // The stored level was just set to 5, which neither row expects, so reading back 12 or 18
    // proves that update wrote it.
    runTask(ProfilesService::update(p.id, "Q", "#111111", kids, std::nullopt, std::nullopt));
    QCOMPARE(rawRow(p.id).value("maturity_level").toInt(), maturity);
    runTask(ProfilesService::remove(p.id));
}

void TestProfilesService::failures() {
    try {
        runTask(ProfilesService::update("nao-existe", "x", "#000000", false, std::nullopt,
                                        std::nullopt));
        QFAIL("an update of no row succeeded");
    } catch (const backend::BackendError& e) {
        // An id without a row has to surface as an error with status 406, not as an empty profile.
        QCOMPARE(e.status, 406);
    }
    // Without a session both calls have to throw AuthError; the closing sign-in restores it.
    runTask(m_client->signOut());
    QVERIFY_THROWS_EXCEPTION(backend::AuthError, runTask(ProfilesService::list()));
    QVERIFY_THROWS_EXCEPTION(
        backend::AuthError,
        runTask(ProfilesService::create("x", "#000000", false, std::nullopt, std::nullopt)));
    runTask(m_client->signInWithPassword("perfis@palomir.test", "segredo123"));
}

QTEST_GUILESS_MAIN(TestProfilesService)
#include "tst_profiles_service.moc"
