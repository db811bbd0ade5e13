// A list's programme guide read by palomir-server: times in UTC whatever zone the panel writes
// them in, channels matched to the guide, the kept window, a guide replaced whole, and guides
// that fail, break or are too big. Stand-in panels give exact guides; the demo provider a real one.
#include "fixture_panel.h"
#include "raw_client.h"
#include "server_fixture.h"

#include <QDateTime>
#include <QFile>
#include <QtTest>

using namespace palomir::test;

namespace {

const std::string kEmail = "guia@palomir.test";

// A login answer whose server_info says `zone` and whose clock runs `offsetMinutes` from UTC.
std::string login(const std::string& zone, int offsetMinutes) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString local = QDateTime::fromSecsSinceEpoch(now + offsetMinutes * 60, Qt::UTC)
                              .toString("yyyy-MM-dd HH:mm:ss");
    json server = {{"url", "127.0.0.1"}, {"timestamp_now", now}, {"time_now", local.toStdString()}};
    if (!zone.empty())
        server["timezone"] = zone;
    return json{{"user_info", {{"auth", 1}, {"status", "Active"}}}, {"server_info", server}}.dump();
}

// An XMLTV time of a UTC instant, written in a zone `offsetMinutes` from UTC, with that offset
// or without any.
std::string xmlTime(qint64 utc, int offsetMinutes, bool withOffset = true) {
    QString text =
        QDateTime::fromSecsSinceEpoch(utc + offsetMinutes * 60, Qt::UTC).toString("yyyyMMddHHmmss");
    if (withOffset) {
        const int m = std::abs(offsetMinutes);
        text += QString(" %1%2%3")
                    .arg(offsetMinutes < 0 ? '-' : '+')
                    .arg(m / 60, 2, 10, QChar('0'))
                    .arg(m % 60, 2, 10, QChar('0'));
    }
    return text.toStdString();
}

struct Programme {
    std::string channel;
    qint64 start, stop;
    std::string title;
};

std::string guide(const std::vector<std::string>& channels, const std::vector<Programme>& list,
                  int offsetMinutes = 0, bool withOffset = true) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (const auto& c : channels)
        xml += "<channel id=\"" + c + "\"><display-name>" + c + "</display-name></channel>\n";
    for (const auto& p : list)
        xml += "<programme start=\"" + xmlTime(p.start, offsetMinutes, withOffset) + "\" stop=\"" +
               xmlTime(p.stop, offsetMinutes, withOffset) + "\" channel=\"" + p.channel +
               "\"><title lang=\"pt\">" + p.title + "</title><desc>Sobre " + p.title +
               "</desc></programme>\n";
    return xml + "</tv>\n";
}

json channel(int n, const json& epgId, bool archive = false) {
    return {{"external_id", "live:" + std::to_string(n)},
            {"title", "Canal " + std::to_string(n)},
            {"content_type", "canal"},
            {"category", "Ao vivo"},
            {"epg_channel_id", epgId},
            {"tv_archive", archive},
            {"tv_archive_duration", archive ? json(3) : json(nullptr)}};
}

qint64 hourStart() {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return now - now % 3600;
}

// A server with the account's list on `panel`, its channels the given rows.
struct Setup {
    ServerProcess server;
    explicit Setup(FixturePanel& panel, const json& rows, const QStringList& args = {})
        : server(args) {
        Api api(server.port());
        api.signUp(kEmail);
        QFile password(server.dataDir() + "/list-password");
        if (password.open(QIODevice::WriteOnly))
            password.write("p");
        password.close();
        ok = loadCatalog(server, kEmail, rows,
                         {"--host", QString::fromStdString(panel.url()), "--username", "u",
                          "--password-file", password.fileName()});
    }
    // Reads the guide now; answers the command's exit code.
    int read(QString* output = nullptr, const QStringList& args = {}) {
        return server.admin(
            QStringList{"guide", "import", "--email", QString::fromStdString(kEmail)} + args,
            output);
    }
    std::string value(const std::string& sql) {
        return sqlValue(server.dataDir(), sql).value_or("<none>");
    }
    std::string status() { return value("SELECT COALESCE(guide_status, '') FROM user_playlists"); }
    // Programmes of the list's current guide, as "channel start title" lines in order.
    std::string programmes() {
        const std::string rows =
            "SELECT channel_id || ' ' || start || ' ' || title AS line FROM guide_programmes g "
            "JOIN user_playlists p ON p.id = g.playlist_id AND p.guide_generation = g.generation "
            "ORDER BY channel_id, start";
        return value(onPostgres()
                         ? "SELECT COALESCE(STRING_AGG(line, ';'), '') FROM (" + rows + ") r"
                         : "SELECT COALESCE(GROUP_CONCAT(line, ';'), '') FROM (" + rows + ") r");
    }
    bool ok = false;
};

} // namespace

class TestServerGuide : public QObject {
    Q_OBJECT

private slots:
    void timesInUtc_data();
    void timesInUtc();
    void matchingAndTheWindow();
    void aNewGuideReplacesTheOld();
    void failingGuides_data();
    void failingGuides();
    void demoProviderAfterLinking();
};

void TestServerGuide::timesInUtc_data() {
    QTest::addColumn<QString>("zone");    // server_info.timezone
    QTest::addColumn<int>("clock");       // the panel clock's offset from UTC, minutes
    QTest::addColumn<int>("written");     // the offset the guide's times are written in
    QTest::addColumn<bool>("withOffset"); // whether the times carry it
    QTest::addColumn<int>("storedAfter"); // minutes the stored start lies after the real one
    QTest::newRow("offset in the guide wins over the zone")
        << "America/Sao_Paulo" << -180 << 60 << true << 0;
    QTest::newRow("no offset: the panel's IANA zone")
        << "America/Sao_Paulo" << -180 << -180 << false << 0;
    QTest::newRow("no offset, a zone name that is not IANA: the panel's clock")
        << "Brasília" << -180 << -180 << false << 0;
    QTest::newRow("no offset, half-hour zone from the clock") << "IST" << 330 << 330 << false << 0;
    QTest::newRow("no offset, no zone and a clock at UTC") << "" << 0 << 0 << false << 0;
    // A guide written an hour off that its clock does not explain stays an hour off: the
    // owner's correction is what mends it.
    QTest::newRow("a shifted guide is kept as written")
        << "America/Sao_Paulo" << -180 << -120 << false << 60;
}

void TestServerGuide::timesInUtc() {
    QFETCH(QString, zone);
    QFETCH(int, clock);
    QFETCH(int, written);
    QFETCH(bool, withOffset);
    QFETCH(int, storedAfter);
    FixturePanel panel;
    panel.set("", login(zone.toStdString(), clock));
    const qint64 start = hourStart() + 3600;
    panel.setGuide(200, guide({"um.br"}, {{"um.br", start, start + 1800, "Jornal"}},
                              withOffset ? written : written, withOffset));
    Setup s(panel, json::array({channel(1, "um.br")}));
    QVERIFY(s.ok);
    QString output;
    QCOMPARE(s.read(&output), 0);
    QCOMPARE(s.status(), std::string("pronto"));
    QCOMPARE(s.programmes(), "um.br " + std::to_string(start + storedAfter * 60) + " Jornal");
    QCOMPARE(s.server.stop(), 0);
}

void TestServerGuide::matchingAndTheWindow() {
    FixturePanel panel;
    panel.set("", login("America/Sao_Paulo", -180));
    const qint64 h = hourStart();
    panel.setGuide(
        200, guide({"canal1.br", "canal2.br", "outro.br"},
                   {{"canal1.br", h - 3 * 86400, h - 3 * 86400 + 3600, "Velho"}, // past the archive
                    {"canal1.br", h - 20 * 3600, h - 19 * 3600, "Ontem"},
                    {"canal1.br", h, h + 3600, "Agora"},
                    {"canal1.br", h + 6 * 86400, h + 6 * 86400 + 3600, "Semana"},
                    {"canal1.br", h + 9 * 86400, h + 9 * 86400 + 3600, "Longe"}, // too far ahead
                    {"canal2.br", h, h + 1800, "Esporte"},
                    // A programme that lists a channel the <channel> elements forgot.
                    {"sem-canal.br", h, h + 1800, "Solto"}}));
    Setup s(panel,
            json::array({
                channel(1, "canal1.br"),
                channel(11, "canal1.br"),  // the same station in HD shares the id
                channel(2, " Canal2.BR "), // another case and spaces
                channel(3, nullptr), channel(4, ""), channel(5, "canal9.br"), // the guide lacks it
            }));
    QVERIFY(s.ok);
    QCOMPARE(s.read(), 0);
    QCOMPARE(s.status(), std::string("pronto"));
    // Kept from a day back to seven ahead, once per guide channel however many channels share it.
    QCOMPARE(s.value("SELECT COUNT(*) FROM guide_programmes WHERE channel_id = 'canal1.br'"),
             std::string("3"));
    QCOMPARE(s.value("SELECT COUNT(*) FROM guide_programmes WHERE title IN ('Velho', 'Longe')"),
             std::string("0"));
    QCOMPARE(s.value("SELECT COUNT(*) FROM guide_programmes WHERE title = 'Solto'"),
             std::string("1"));
    QString report;
    QCOMPARE(
        s.server.admin({"guide", "report", "--email", QString::fromStdString(kEmail)}, &report), 0);
    QVERIFY2(report.contains("channels: 6\n") && report.contains("matched: 3\n") &&
                 report.contains("without a guide id: 2\n") &&
                 report.contains("ids the guide lacks: 1\n  canal9.br\n"),
             qPrintable(report));
    QCOMPARE(s.server.stop(), 0);
}

void TestServerGuide::aNewGuideReplacesTheOld() {
    FixturePanel panel;
    panel.set("", login("America/Sao_Paulo", -180));
    const qint64 h = hourStart();
    panel.setGuide(200, guide({"um.br"}, {{"um.br", h, h + 3600, "Primeiro"},
                                          {"um.br", h + 3600, h + 7200, "Segundo"}}));
    Setup s(panel, json::array({channel(1, "um.br")}));
    QVERIFY(s.ok);
    QCOMPARE(s.read(), 0);
    QCOMPARE(s.programmes(), "um.br " + std::to_string(h) + " Primeiro;um.br " +
                                 std::to_string(h + 3600) + " Segundo");
    panel.setGuide(200, guide({"um.br"}, {{"um.br", h + 1800, h + 5400, "Novo"}}));
    QCOMPARE(s.read(), 0);
    QCOMPARE(s.programmes(), "um.br " + std::to_string(h + 1800) + " Novo");
    // Nothing of the older guide is left, in any generation.
    QCOMPARE(s.value("SELECT COUNT(*) FROM guide_programmes"), std::string("1"));
    QCOMPARE(s.value("SELECT COUNT(DISTINCT generation) FROM guide_channels"), std::string("1"));
    QCOMPARE(s.server.stop(), 0);
}

void TestServerGuide::failingGuides_data() {
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("body"); // "good", "broken", "big", or the text itself
    QTest::addColumn<bool>("loginRefused");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("programmes"); // "old", "new", "part", "none"
    QTest::newRow("no whole guide: channel by channel") << 404 << "" << false << "por_canal"
                                                        << "none";
    QTest::newRow("an empty guide") << 200 << "" << false << "por_canal"
                                    << "none";
    QTest::newRow("not XML at all") << 200 << "<html>erro</html>" << false << "por_canal"
                                    << "none";
    QTest::newRow("broken half way: what was read") << 200 << "broken" << false << "parcial"
                                                    << "part";
    QTest::newRow("past the size bound: cut") << 200 << "big" << false << "parcial"
                                              << "part";
    QTest::newRow("account refused: the older guide stays") << 200 << "good" << true << "erro"
                                                            << "old";
}

void TestServerGuide::failingGuides() {
    QFETCH(int, httpStatus);
    QFETCH(QString, body);
    QFETCH(bool, loginRefused);
    QFETCH(QString, status);
    QFETCH(QString, programmes);
    FixturePanel panel;
    panel.set("", login("America/Sao_Paulo", -180));
    const qint64 h = hourStart();
    const std::string good = guide({"um.br"}, {{"um.br", h, h + 3600, "Velho"}});
    panel.setGuide(200, good);
    Setup s(panel, json::array({channel(1, "um.br")}));
    QVERIFY(s.ok);
    QCOMPARE(s.read(), 0);
    const std::string old = s.programmes();
    QCOMPARE(old, "um.br " + std::to_string(h) + " Velho");

    std::string text = body.toStdString();
    if (body == "good") {
        text = good;
    } else if (body == "broken" || body == "big") {
        std::vector<Programme> many;
        for (int i = 0; i < (body == "big" ? 20000 : 10); ++i)
            many.push_back({"um.br", h + i * 60, h + i * 60 + 60, "Novo " + std::to_string(i)});
        text = guide({"um.br"}, many);
        if (body == "broken")
            text = text.substr(0, text.find("Novo 5")) + "<<<quebrado";
    }
    panel.setGuide(httpStatus, text);
    if (loginRefused)
        panel.set("", R"({"user_info":{"auth":0}})");
    QString output;
    const int exit = s.read(&output, {"--max-guide-mb", "1"});
    QCOMPARE(s.status(), status.toStdString());
    QCOMPARE(exit, status == "erro" ? 1 : 0);
    const std::string now = s.programmes();
    if (programmes == "old")
        QCOMPARE(now, old);
    else if (programmes == "none")
        QCOMPARE(now, std::string());
    else
        QVERIFY2(now.find("Novo 0") != std::string::npos && now.find("Velho") == std::string::npos,
                 now.c_str());
    // Why, for the list's row; the catalog is untouched.
    if (status != "pronto")
        QVERIFY(s.value("SELECT COALESCE(guide_error, '') FROM user_playlists") != "");
    QCOMPARE(s.value("SELECT COUNT(*) FROM catalog"), std::string("1"));
    QCOMPARE(s.value("SELECT status FROM user_playlists"), std::string("pronto"));
    QCOMPARE(s.server.stop(), 0);
}

void TestServerGuide::demoProviderAfterLinking() {
    // Linking a list imports its catalog, and then its guide, with no one asking.
    ProviderProcess provider({"--channels", "12"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    ServerProcess server({"--provider-host", QString::fromStdString(provider.baseUrl())});
    Api api(server.port());
    const std::string token = api.signUp("demo-guia@palomir.test")["access_token"];
    QCOMPARE(api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token)
                 .status,
             200);
    std::string status;
    for (int i = 0; i < 600 && status != "pronto"; ++i) {
        QTest::qWait(100);
        status = sqlValue(server.dataDir(), "SELECT COALESCE(guide_status, '') FROM "
                                            "user_playlists")
                     .value_or("");
    }
    QCOMPARE(status, std::string("pronto"));
    // Every channel of the demo list has programmes now.
    QCOMPARE(sqlValue(server.dataDir(),
                      "SELECT COUNT(*) FROM catalog c JOIN user_playlists p ON p.id = "
                      "c.playlist_id WHERE c.content_type = 'canal' AND NOT EXISTS (SELECT 1 FROM "
                      "guide_programmes g WHERE g.playlist_id = p.id AND g.generation = "
                      "p.guide_generation AND g.start <= p.guide_checked_at AND g.stop > "
                      "p.guide_checked_at AND lower(g.channel_id) = lower(c.epg_channel_id))"),
             std::optional<std::string>("0"));
    QCOMPARE(server.stop(), 0);
}

QTEST_MAIN(TestServerGuide)
#include "tst_server_guide.moc"
