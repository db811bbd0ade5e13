// The server while its PostgreSQL database is down or stuck, straight or through a pooler in
// transaction mode: readiness says so, requests are refused quickly with 503 and none hangs, and
// once the database is back the same process serves again.
#include "server_fixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <future>
#include <vector>

using namespace palomir::test;

namespace {

constexpr int kStatementMs = 1500;
// What an answer may take past the budget: the front, the client and a loaded machine.
constexpr int kSlack = 2000;

// A cluster of this program's own: the tests stop and suspend it.
class OwnCluster {
public:
    OwnCluster() {
        // The cluster's own user must reach its folder.
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) |
                                                QFileDevice::ExeOther | QFileDevice::ExeGroup);
        m_path = m_dir.path() + "/cluster";
        m_ok = script({"start", m_path}, &m_url);
        m_url = m_url.trimmed();
        QFile pool(m_path + "/pool-url");
        if (m_ok && pool.open(QIODevice::ReadOnly))
            m_poolUrl = QString::fromUtf8(pool.readAll()).trimmed();
    }
    ~OwnCluster() {
        if (m_ok)
            script({"thaw", m_path});
        script({"stop", m_path});
    }
    bool ok() const { return m_ok && !m_poolUrl.isEmpty(); }
    QString url() const { return m_url; }
    QString poolUrl() const { return m_poolUrl; }
    bool script(const QStringList& args, QString* out = nullptr) const {
        QProcess p;
        p.start(QStringLiteral(PALOMIR_SOURCE_DIR "/scripts/pg-cluster"), args);
        bool done = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit &&
                    p.exitCode() == 0;
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput());
        if (!done)
            qWarning("pg-cluster %s: %s", qPrintable(args.join(' ')),
                     p.readAllStandardError().constData());
        return done;
    }
    bool outage(const QString& kind) const {
        return script({kind == "frozen" ? "freeze" : "down", m_path});
    }
    bool restore(const QString& kind) const {
        return script({kind == "frozen" ? "thaw" : "up", m_path});
    }

private:
    QTemporaryDir m_dir;
    QString m_path, m_url, m_poolUrl;
    bool m_ok = false;
};

struct Timed {
    Reply reply;
    qint64 ms = 0;
};

Timed timed(int port, const std::string& method, const std::string& path, const json& body,
            const std::string& token) {
    Api api(port);
    QElapsedTimer t;
    t.start();
    Timed out;
    out.reply = api.request(method, path, body.is_null() ? std::string() : body.dump(), token);
    out.ms = t.elapsed();
    return out;
}

} // namespace

class TestServerOutage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void databaseOutage_data();
    void databaseOutage();

private:
    std::unique_ptr<OwnCluster> m_cluster;
};

void TestServerOutage::initTestCase() {
    if (!onPostgres())
        QSKIP("needs PostgreSQL: set PALOMIR_TEST_DATABASE_URL (scripts/pg-cluster start DIR)");
    m_cluster = std::make_unique<OwnCluster>();
    QVERIFY2(m_cluster->ok(), "the test's own cluster did not start");
}

void TestServerOutage::databaseOutage_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("pooled");
    QTest::newRow("stopped") << "stopped" << false;
    QTest::newRow("frozen") << "frozen" << false;
    QTest::newRow("stopped behind the pooler") << "stopped" << true;
    QTest::newRow("frozen behind the pooler") << "frozen" << true;
}

void TestServerOutage::databaseOutage() {
    QFETCH(QString, kind);
    QFETCH(bool, pooled);
    QStringList args = {"--statement-timeout", QString::number(kStatementMs)};
    if (pooled)
        args += {"--database-pooling", "transaction", "--database-direct", m_cluster->url()};
    ServerProcess server(args, QString(), 0, pooled ? m_cluster->poolUrl() : m_cluster->url());
    QVERIFY2(server.running(), qPrintable(server.startError()));
    Api api(server.port());
    const std::string email =
        "fora-" + kind.toStdString() + (pooled ? "-pool" : "") + "@palomir.test";
    json session = api.signUp(email);
    QVERIFY(session.contains("access_token"));
    const std::string token = session["access_token"];
    QCOMPARE(api.get("/health/ready").status, 200);
    QCOMPARE(api.get("/rest/v1/profiles?select=id", token).status, 200);

    QVERIFY(m_cluster->outage(kind));
    // Back for the next row even when this one fails half way.
    bool restored = false;
    auto restore = qScopeGuard([&] {
        if (!restored)
            m_cluster->restore(kind);
    });
    // A burst of every kind of request while the database is away: each is answered 503 within
    // its budget; none hangs, none is an internal error.
    const json signIn = {{"email", email}, {"password", "segredo123"}};
    std::vector<std::future<Timed>> calls;
    // Fewer than the server's workers: a request waiting for a worker would add its wait.
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, timed, server.port(), "GET",
                                   "/rest/v1/profiles?select=id", json(), token));
        calls.push_back(std::async(std::launch::async, timed, server.port(), "POST",
                                   "/auth/v1/token?grant_type=password", signIn, ""));
        calls.push_back(std::async(std::launch::async, timed, server.port(), "POST",
                                   "/functions/v1/pedido",
                                   json{{"acao", "adicionar"}, {"tmdb_id", "603"}}, token));
        calls.push_back(std::async(std::launch::async, timed, server.port(), "GET", "/health/ready",
                                   json(), ""));
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        auto [reply, ms] = calls[i].get();
        const bool ready = i % 4 == 3;
        QVERIFY2(reply.status == 503, qPrintable(QString("request %1 answered %2: %3")
                                                     .arg(i)
                                                     .arg(reply.status)
                                                     .arg(QString::fromStdString(reply.raw))));
        QVERIFY2(ms < (ready ? 1000 : kStatementMs) + kSlack,
                 qPrintable(QString("request %1 took %2 ms").arg(i).arg(ms)));
        if (i % 4 == 0)
            QCOMPARE(reply.body.value("code", ""), "PGRST003");
    }
    // Still alive and saying so.
    QCOMPARE(api.get("/health/live").status, 200);

    restored = true;
    QVERIFY(m_cluster->restore(kind));
    // Back without a restart: the pool's dead connections are dropped as they are found.
    QElapsedTimer t;
    t.start();
    int ready = 0;
    while ((ready = api.get("/health/ready").status) != 200 && t.elapsed() < 30000)
        QThread::msleep(200);
    QCOMPARE(ready, 200);
    int read = 0;
    for (int i = 0; i < 40 && read != 200; ++i) // one try per connection lost with the outage
        read = api.get("/rest/v1/profiles?select=id", token).status;
    QCOMPARE(read, 200);
    QCOMPARE(api.post("/auth/v1/token?grant_type=password", signIn).status, 200);
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerOutage)
#include "tst_server_outage.moc"
