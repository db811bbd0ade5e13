#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

namespace palomir::test {

using nlohmann::json;

inline constexpr const char* kTestKey = "palomir-test-publishable-key";

struct Reply {
    int status = 0;
    json body;
    std::string raw;
    httplib::Headers headers;
};

// The store test servers run on: the SQLite file of each data folder, or, when the environment
// names a PostgreSQL cluster (PALOMIR_TEST_DATABASE_URL, its maintenance database), a database of
// each data folder's own on that cluster, made on first use and dropped when the test program ends.
bool onPostgres();
// The connection string of the data folder's database; empty on SQLite.
QString databaseOf(const QString& dataDir);
// Runs SQL on the data folder's store (its server may be running): how tests reach past the API.
bool runSql(const QString& dataDir, const std::string& sql);
// The first column of the first row as text; nothing when the query fails or finds no row.
std::optional<std::string> sqlValue(const QString& dataDir, const std::string& sql);

// The options that hand every instance the same token secret and at-rest key, written into `dir`
// on first use.
QStringList sharedSecretArgs(const QString& dir);

// A real palomir-server on an ephemeral loopback port with its own data folder, stopped when
// the fixture goes away.
class ServerProcess {
public:
    explicit ServerProcess(const QStringList& extraArgs = {});
    // On a data folder that outlives the server (a restart keeps the database); a port other than
    // 0 brings a server back where clients already point. A database (PostgreSQL only) other than
    // the data folder's own puts this server beside others on the same one.
    ServerProcess(const QStringList& extraArgs, const QString& dataDir, int port = 0,
                  const QString& database = {});
    ~ServerProcess();

    int port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    QString dataDir() const { return m_dataDir; }
    // The PostgreSQL database it serves; empty on SQLite.
    QString database() const { return m_database; }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString startError() const { return m_error; }
    qint64 pid() const { return m_process.processId(); }
    // The most memory the process has held, from /proc; -1 when it cannot be read.
    long long peakKiB() const;

    // Stops the server and answers its exit code (-1 when it crashed); with the sanitizer build a
    // leak or memory error at exit shows up here.
    int stop();
    // Ends the server without letting it finish anything, as a crash or power cut would.
    void kill();
    QString errorOutput() const { return m_stderr; }

    // Runs `palomir-server ARGS --data <this folder>` (an admin command, on this server's store)
    // and answers its exit code; -1 when it crashed or had not finished after two minutes.
    int admin(const QStringList& args, QString* output = nullptr) const;
    static QString binary();

private:
    QTemporaryDir m_dir;
    QString m_dataDir;
    QString m_database;
    bool m_ownsDatabase = false;
    QProcess m_process;
    int m_port = 0;
    QString m_error;
    QString m_stderr;
};

// A real palomir-provider on an ephemeral loopback port (or the one given), media made once per
// build folder (or in the folder given); providers started at once wait for the one making it.
class ProviderProcess {
public:
    explicit ProviderProcess(const QStringList& extraArgs = {}, int port = 0,
                             const QString& mediaDir = {});
    ~ProviderProcess();
    int port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString startError() const { return m_error; }
    qint64 pid() const { return m_process.processId(); }
    void stop();

private:
    QProcess m_process;
    int m_port = 0;
    QString m_error;
};

// Minimal HTTP client for the backend protocol.
class Api {
public:
    explicit Api(int port, std::string key = kTestKey);

    Reply request(const std::string& method, const std::string& path, const std::string& body = {},
                  const std::string& token = {}, httplib::Headers headers = {});
    Reply get(const std::string& path, const std::string& token = {}, httplib::Headers h = {}) {
        return request("GET", path, {}, token, std::move(h));
    }
    Reply post(const std::string& path, const json& body, const std::string& token = {},
               httplib::Headers h = {}) {
        return request("POST", path, body.dump(), token, std::move(h));
    }
    Reply patch(const std::string& path, const json& body, const std::string& token = {},
                httplib::Headers h = {}) {
        return request("PATCH", path, body.dump(), token, std::move(h));
    }
    Reply del(const std::string& path, const std::string& token = {}, httplib::Headers h = {}) {
        return request("DELETE", path, {}, token, std::move(h));
    }

    // Signs up and answers the session; an empty object when it fails.
    json signUp(const std::string& email, const std::string& password = "segredo123");
    json signIn(const std::string& email, const std::string& password = "segredo123");

private:
    httplib::Client m_client;
    std::string m_key;
};

// Percent-encodes a query value the way the program's client does.
std::string encode(const std::string& value);

// Loads catalog rows for an account through the admin command.
bool loadCatalog(const ServerProcess& server, const std::string& email, const json& rows,
                 const QStringList& extra = {});

} // namespace palomir::test
