/*
 * Starts the server and the provider as child processes for the tests, learns their ports from the
 * first line they print, and gives the tests HTTP, SQL and admin-command access. Without a cluster
 * address in the environment the SQL helpers use a SQLite file in the data folder; with one, the
 * folder gets a PostgreSQL database whose address is recorded in it. The folder is thus the key to
 * the data: a restarted server, an admin command and an SQL helper given the same folder reach the
 * same store. A constructor that fails leaves its reason in m_error and returns early, without
 * throwing.
 */
#include "server_fixture.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QUrl>

namespace palomir::test {

namespace {

// Where a data folder records the database made for it, so that a restart and the admin commands
// find the same one.
constexpr const char* kDatabaseFile = "test-database-url";

// Empty when the variable is unset, which is what selects SQLite throughout.
QString clusterUrl() {
    return qEnvironmentVariable("PALOMIR_TEST_DATABASE_URL");
}

// The same cluster through a pooler in transaction mode, when the tests are to go through one.
QString poolUrl() {
    return qEnvironmentVariable("PALOMIR_TEST_DATABASE_POOL_URL");
}

// The connection string of database `name` on the cluster (a URI or key=value form).
QString urlOfDatabase(const QString& name, const QString& cluster = clusterUrl()) {
    if (cluster.startsWith("postgresql://") || cluster.startsWith("postgres://")) {
        // Replacing the path alone keeps the host, the user and any options after "?".
        QUrl url(cluster);
        url.setPath("/" + name);
        return url.toString();
    }
    // libpq takes the last value of a repeated key, so "host=/tmp dbname=postgres" with "
    // dbname=x" added connects to x.
    return cluster + " dbname=" + name;
}

// `value` is the first column of the first row; it stays empty for an error, for no rows and for
// NULL, so `ok` is needed to tell an error from the rest.
struct PgResult {
    bool ok = false;
    std::optional<std::string> value;
    std::string error;
};

// Opens a connection for this one call, so temporary tables and session settings do not last to
// the next. Several statements in one text run as a single transaction unless the text controls
// transactions itself, and the result is that of the last.
PgResult pgRun(const QString& conninfo, const std::string& sql) {
    PgResult out;
    PGconn* conn = PQconnectdb(conninfo.toUtf8().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        out.error = PQerrorMessage(conn);
        // libpq needs PQfinish even for a connection that failed, and the error text must be
        // copied before it.
        PQfinish(conn);
        return out;
    }
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    out.ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!out.ok)
        out.error = PQerrorMessage(conn);
    else if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0 &&
             !PQgetisnull(res, 0, 0))
        out.value = PQgetvalue(res, 0, 0);
    // PQgetvalue points into the result, so the value has been copied to a std::string before this
    // frees it.
    PQclear(res);
    PQfinish(conn);
    return out;
}

// Every database this test program made, dropped when it ends: the cluster outlives the program.
class Databases {
public:
    ~Databases() {
        for (const QString& name : m_names)
            drop(name);
    }
    QString create() {
        QMutexLocker lock(&m_mutex);
        // Gives names such as palomir_test_4711_1_52307. The process id keeps programs running
        // side by side apart and the count keeps this program's databases apart; the random part
        // helps when a process id comes round again and a killed run has left its database behind.
        const QString name = QString("palomir_test_%1_%2_%3")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(++m_count)
                                 .arg(QRandomGenerator::global()->bounded(1000000));
        auto r = pgRun(clusterUrl(), "CREATE DATABASE " + name.toStdString());
        if (!r.ok) {
            qWarning("cannot create the test database %s on %s: %s", qPrintable(name),
                     qPrintable(clusterUrl()), r.error.c_str());
            return {};
        }
        // Reached after a successful CREATE alone, so a failed name is not dropped later.
        m_names.append(name);
        return urlOfDatabase(name);
    }
    void release(const QString& url) {
        QMutexLocker lock(&m_mutex);
        for (qsizetype i = 0; i < m_names.size(); ++i) {
            // Compares with the address create() returned, built the same way again; an address
            // this program did not make matches nothing and is left alone. takeAt() also takes the
            // name off the list, so the destructor does not drop it a second time.
            if (urlOfDatabase(m_names[i]) == url) {
                drop(m_names.takeAt(i));
                return;
            }
        }
    }

private:
    static void drop(const QString& name) {
        // FORCE: a killed server's connections may not be gone yet.
        pgRun(clusterUrl(), "DROP DATABASE IF EXISTS " + name.toStdString() + " WITH (FORCE)");
    }
    // Guards the names and the count.
    QMutex m_mutex;
    QStringList m_names;
    int m_count = 0;
};

// Made on first use and destroyed at normal program exit, which is when the remaining databases
// are dropped.
Databases& databases() {
    static Databases instance;
    return instance;
}

// A missing or unreadable file gives an empty string, which databaseOf() takes to mean that no
// database has been made yet.
QString readDatabaseFile(const QString& dataDir) {
    QFile f(QDir(dataDir).filePath(kDatabaseFile));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

void writeDatabaseFile(const QString& dataDir, const QString& url) {
    // The folder may not exist yet, as this can run before any server has started on it.
    QDir().mkpath(dataDir);
    QFile f(QDir(dataDir).filePath(kDatabaseFile));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(url.toUtf8());
}

QString sqlitePath(const QString& dataDir) {
    return QDir(dataDir).filePath("palomir.db");
}

} // namespace

bool onPostgres() {
    return !clusterUrl().isEmpty();
}

// Finds the folder's database, or makes and records one on the first call. A failed creation
// returns an empty string and records nothing, so the next call tries again.
QString databaseOf(const QString& dataDir) {
    if (!onPostgres())
        return {};
    QString url = readDatabaseFile(dataDir);
    if (url.isEmpty()) {
        url = databases().create();
        if (!url.isEmpty())
            writeDatabaseFile(dataDir, url);
    }
    return url;
}

// The two stores differ when a text of several statements fails half way: PostgreSQL undoes them
// all, while SQLite keeps those before the failing one, unless the text has its own transaction.
bool runSql(const QString& dataDir, const std::string& sql) {
    if (onPostgres()) {
        auto r = pgRun(databaseOf(dataDir), sql);
        if (!r.ok)
            qWarning("SQL failed: %s: %s", sql.c_str(), r.error.c_str());
        return r.ok;
    }
    sqlite3* db = nullptr;
    char* error = nullptr;
    bool ok = sqlite3_open(sqlitePath(dataDir).toUtf8().constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    // `error` is filled by sqlite3_exec; when the open itself failed it is still null and the
    // message comes from the handle.
    if (!ok)
        qWarning("SQL failed: %s: %s", sql.c_str(), error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    // The handle has to be closed even after a failed open.
    sqlite3_close(db);
    return ok;
}

// The first column of the first row as text. No row, NULL and a failed statement all give an empty
// optional; PostgreSQL logs the failure alone, SQLite logs all three.
std::optional<std::string> sqlValue(const QString& dataDir, const std::string& sql) {
    if (onPostgres()) {
        auto r = pgRun(databaseOf(dataDir), sql);
        if (!r.ok)
            qWarning("SQL failed: %s: %s", sql.c_str(), r.error.c_str());
        return r.value;
    }
    std::optional<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    // Opened read-only, so a missing database file is an error here and is not created empty.
    if (sqlite3_open_v2(sqlitePath(dataDir).toUtf8().constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else
        qWarning("SQL found nothing: %s: %s", sql.c_str(), sqlite3_errmsg(db));
    // The statement goes first: sqlite3_close refuses a handle that still has one open. The text
    // was copied into `out` before, since it belongs to the statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

QStringList sharedSecretArgs(const QString& dir) {
    // The same text form the server keeps in a data folder of its own: random bytes, base64url.
    auto write = [&](const QString& name, int bytes) {
        const QString path = QDir(dir).filePath(name);
        QFile f(path);
        // A file already there is kept, so servers given the same folder get the same secrets,
        // whichever call came first.
        if (!f.exists() && f.open(QIODevice::WriteOnly)) {
            QByteArray raw(bytes, Qt::Uninitialized);
            for (auto& b : raw)
                b = static_cast<char>(QRandomGenerator::global()->bounded(256));
            // Without the "=" padding 48 bytes become 64 characters and 32 bytes become 43.
            f.write(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        return path;
    };
    // Has to come before the write() calls below, which cannot create a file in a missing folder.
    QDir().mkpath(dir);
    return {"--token-secret-file", write("token_secret", 48), "--at-rest-key-file",
            write("at_rest_key", 32)};
}

QString ServerProcess::binary() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("palomir-server");
}

ServerProcess::ServerProcess(const QStringList& extraArgs) : ServerProcess(extraArgs, QString()) {}

// With an empty dataDir the server uses the fixture's own temporary folder; with a given one it
// can take up the data an earlier server left there.
ServerProcess::ServerProcess(const QStringList& extraArgs, const QString& dataDir, int port,
                             const QString& database)
    : m_dataDir(dataDir.isEmpty() ? m_dir.path() : dataDir) {
    // Recorded before databaseOf() looks, so that it finds this database and does not make
    // another.
    if (!database.isEmpty())
        writeDatabaseFile(m_dataDir, database);
    m_database = databaseOf(m_dataDir);
    // Owned when the caller gave neither a folder nor a database. A given folder may be used for a
    // restart and a given database may be shared, so neither may be dropped with this object.
    m_ownsDatabase = !m_database.isEmpty() && database.isEmpty() && dataDir.isEmpty();
    if (onPostgres() && m_database.isEmpty()) {
        m_error = "no test database on " + clusterUrl();
        return;
    }
    QStringList args = {
        "--listen", QString("127.0.0.1:%1").arg(port), "--data", m_dataDir, "--publishable-key",
        kTestKey};
    // The pooler's address needs the bare database name. It is the path without its "/" in a URI,
    // or what follows the last "dbname=" up to a space in the key=value form, the last being the
    // one urlOfDatabase() added.
    if (!m_database.isEmpty() && !poolUrl().isEmpty()) {
        // Statements through the pooler; the locks that outlive a transaction go direct.
        QString name = m_database.startsWith("postgres")
                           ? QUrl(m_database).path().mid(1)
                           : m_database.section("dbname=", -1).section(' ', 0, 0);
        args += {"--database",         urlOfDatabase(name, poolUrl()),
                 "--database-pooling", "transaction",
                 "--database-direct",  m_database};
    } else if (!m_database.isEmpty()) {
        args += {"--database", m_database};
    }
    // Test programs make many accounts from one address; a test of that limit sets its own.
    if (!extraArgs.contains("--signups-per-hour"))
        args += {"--signups-per-hour", "100000"};
    args += extraArgs;
    // The first line of standard output is parsed below; the log on standard error must not get
    // mixed into it.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(binary(), args);
    if (!m_process.waitForStarted(5000)) {
        m_error = "cannot start " + binary();
        return;
    }
    // Output can arrive in pieces, so this goes on until a whole line is there. The 10 seconds
    // apply to each wait, and a server that exits early ends the loop with its error output as the
    // reason.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000)) {
            m_error = "no listening line: " + QString::fromUtf8(m_process.readAllStandardError());
            return;
        }
    }
    QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    if (!line.startsWith("listening on http://127.0.0.1:")) {
        m_error = "unexpected first line: " + line;
        return;
    }
    m_port = line.section(':', -1).toInt();
}

ServerProcess::~ServerProcess() {
    stop();
    // A database made for a data folder that goes away with the server goes with it; one that
    // outlives the server, or that other servers share, stays until the program ends.
    if (m_ownsDatabase)
        databases().release(m_database);
}

// The highest resident memory of the running server, from a line such as "VmHWM:   51234 kB",
// which gives 51234. It is -1 when the status cannot be read, as after the server has ended, so
// ask before stop().
long long ServerProcess::peakKiB() const {
    QFile f(QString("/proc/%1/status").arg(pid()));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const auto& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Asks the server to end and forces it after 10 seconds. Returns its exit code, or -1 if it
// crashed or had to be killed; calling it again after the server has ended gives the same answer.
int ServerProcess::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
        return -1;
    }
    // Collected on this path alone: a server that had to be killed returns above without it.
    m_stderr = QString::fromUtf8(m_process.readAllStandardError());
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

// Ends the server with no chance to tidy up, as a crash would. The folder and its database record
// stay, so another server can be started on them.
void ServerProcess::kill() {
    m_process.kill();
    m_process.waitForFinished(5000);
}

// Runs the server's own program as a separate process on the same store. The output has both
// channels merged, so error messages are in it too; -1 stands for a command that did not start,
// crashed or ran out of time.
int ServerProcess::admin(const QStringList& args, QString* output) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList store = {"--data", m_dataDir};
    // The database's direct address, even when the server's statements go through the pooler.
    if (!m_database.isEmpty())
        store += {"--database", m_database};
    p.start(binary(), args + store);
    // A command still running here has no exit code yet: exitCode() would read 0, a success.
    bool finished = p.waitForFinished(120000);
    if (!finished) {
        p.kill();
        p.waitForFinished();
    }
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

ProviderProcess::ProviderProcess(const QStringList& extraArgs, int port, const QString& mediaDir) {
    QDir bin(QCoreApplication::applicationDirPath());
    const QString media = mediaDir.isEmpty() ? bin.absoluteFilePath("../test-media") : mediaDir;
    // One provider makes the media, the others wait until it is listening. The provider marks the
    // folder ready only when every file is written, so a folder left half-made by a killed run is
    // made again; the lock of a dead process is taken over.
    QLockFile making(media + ".lock");
    // Zero turns off expiry by age, as making the media may outlast the default limit; a lock
    // whose process has died is still recognised.
    making.setStaleLockTime(0);
    // Waits without a time limit. The lock is a local, so it is held until this constructor
    // returns, by when the provider is listening or has failed.
    if (!making.lock()) {
        m_error = "cannot lock " + media + ".lock";
        return;
    }
    QStringList args = {"--listen",   QString("127.0.0.1:%1").arg(port), "--media-dir", media,
                        "--accounts", "demo:demo,velho:senha:expired"};
    m_process.start(bin.filePath("palomir-provider"), args + extraArgs);
    if (!m_process.waitForStarted(5000)) {
        m_error = "cannot start palomir-provider";
        return;
    }
    // The first start makes the media with ffmpeg, which takes a while.
    while (!m_process.canReadLine()) {
        // The limit applies to each wait for output and not to the whole start.
        if (!m_process.waitForReadyRead(120000)) {
            m_error = "no listening line: " + QString::fromUtf8(m_process.readAllStandardError());
            return;
        }
    }
    m_port = QString::fromUtf8(m_process.readLine()).trimmed().section(':', -1).toInt();
}

ProviderProcess::~ProviderProcess() {
    stop();
}

// A test may call this itself; the destructor's call then finds the process ended and returns at
// once.
void ProviderProcess::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

Api::Api(int port, std::string key) : m_client("127.0.0.1", port), m_key(std::move(key)) {
    m_client.set_read_timeout(30);
    // Paths are sent exactly as the tests write them, encoding included.
    m_client.set_url_encode(false);
    // Small requests go out at once and are not held back to be joined with later data.
    m_client.set_tcp_nodelay(true);
}

// A method not named below is sent as POST, and `body` is ignored for GET, DELETE and HEAD. An
// empty key or token leaves its header out, which is how a test sends a request without it.
Reply Api::request(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token, httplib::Headers headers) {
    // Headers is a multimap: an "apikey" the caller passed is not replaced but sent along with
    // this one.
    if (!m_key.empty())
        headers.emplace("apikey", m_key);
    if (!token.empty())
        headers.emplace("Authorization", "Bearer " + token);
    httplib::Result r = [&] {
        if (method == "GET")
            return m_client.Get(path, headers);
        if (method == "DELETE")
            return m_client.Delete(path, headers);
        if (method == "HEAD")
            return m_client.Head(path, headers);
        if (method == "PATCH")
            return m_client.Patch(path, headers, body, "application/json");
        if (method == "PUT")
            return m_client.Put(path, headers, body, "application/json");
        return m_client.Post(path, headers, body, "application/json");
    }();
    Reply reply;
    // No answer came at all, for instance because the connection was refused; the reply goes back
    // as constructed.
    if (!r)
        return reply;
    reply.status = r->status;
    reply.raw = r->body;
    reply.headers = r->headers;
    // Parses without exceptions: a body that is not JSON, or is empty as after HEAD, gives a
    // discarded value, and the text itself stays in `raw`.
    reply.body = json::parse(r->body, nullptr, false);
    return reply;
}

// Any status but 200 gives an empty object, so a test of the refusal itself has to use post() to
// see the status.
json Api::signUp(const std::string& email, const std::string& password) {
    auto r = post("/auth/v1/signup", {{"email", email}, {"password", password}});
    return r.status == 200 ? r.body : json::object();
}

json Api::signIn(const std::string& email, const std::string& password) {
    auto r = post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
    return r.status == 200 ? r.body : json::object();
}

// Percent-encodes all but the unreserved characters, byte by byte: "a b" becomes "a%20b" and a
// UTF-8 "é" becomes "%C3%A9". Tests need it for values in paths because Api sends paths as they
// are.
std::string encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be out of range for isalnum and give a negative
    // index into `hex`.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Hands the rows to the admin command through a file in the data folder. Its name carries a hash
// of the address, so the address's own characters stay out of the path, and loading again for the
// same account overwrites it.
bool loadCatalog(const ServerProcess& server, const std::string& email, const json& rows,
                 const QStringList& extra) {
    QFile file(server.dataDir() + "/rows-" + QString::number(qHash(QString::fromStdString(email))) +
               ".json");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::fromStdString(rows.dump()));
    // Closing writes out what is buffered; the command reads the file from another process.
    file.close();
    return server.admin(QStringList{"catalog", "load", "--email", QString::fromStdString(email),
                                    "--file", file.fileName()} +
                        extra) == 0;
}

} // namespace palomir::test
