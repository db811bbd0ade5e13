#include "server_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>

namespace palomir::test {

QString ServerProcess::binary() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("palomir-server");
}

ServerProcess::ServerProcess(const QStringList& extraArgs) : ServerProcess(extraArgs, QString()) {}

ServerProcess::ServerProcess(const QStringList& extraArgs, const QString& dataDir, int port)
    : m_dataDir(dataDir.isEmpty() ? m_dir.path() : dataDir) {
    QStringList args = {
        "--listen", QString("127.0.0.1:%1").arg(port), "--data", m_dataDir, "--publishable-key",
        kTestKey};
    // Test programs make many accounts from one address; a test of that limit sets its own.
    if (!extraArgs.contains("--signups-per-hour"))
        args += {"--signups-per-hour", "100000"};
    args += extraArgs;
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(binary(), args);
    if (!m_process.waitForStarted(5000)) {
        m_error = "cannot start " + binary();
        return;
    }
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
}

int ServerProcess::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
        return -1;
    }
    m_stderr = QString::fromUtf8(m_process.readAllStandardError());
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void ServerProcess::kill() {
    m_process.kill();
    m_process.waitForFinished(5000);
}

int ServerProcess::admin(const QStringList& args, QString* output) const {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(binary(), args + QStringList{"--data", m_dataDir});
    p.waitForFinished(60000);
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

ProviderProcess::ProviderProcess(const QStringList& extraArgs, int port, const QString& mediaDir) {
    QDir bin(QCoreApplication::applicationDirPath());
    const QString media = mediaDir.isEmpty() ? bin.absoluteFilePath("../test-media") : mediaDir;
    // One provider makes the media, the others wait until it is listening. The provider marks the
    // folder ready only when every file is written, so a folder left half-made by a killed run is
    // made again; the lock of a dead process is taken over.
    QLockFile making(media + ".lock");
    making.setStaleLockTime(0);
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
    m_client.set_tcp_nodelay(true);
}

Reply Api::request(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token, httplib::Headers headers) {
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
    if (!r)
        return reply;
    reply.status = r->status;
    reply.raw = r->body;
    reply.headers = r->headers;
    reply.body = json::parse(r->body, nullptr, false);
    return reply;
}

json Api::signUp(const std::string& email, const std::string& password) {
    auto r = post("/auth/v1/signup", {{"email", email}, {"password", password}});
    return r.status == 200 ? r.body : json::object();
}

json Api::signIn(const std::string& email, const std::string& password) {
    auto r = post("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}});
    return r.status == 200 ? r.body : json::object();
}

std::string encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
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

bool loadCatalog(const ServerProcess& server, const std::string& email, const json& rows,
                 const QStringList& extra) {
    QFile file(server.dataDir() + "/rows-" + QString::number(qHash(QString::fromStdString(email))) +
               ".json");
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::fromStdString(rows.dump()));
    file.close();
    return server.admin(QStringList{"catalog", "load", "--email", QString::fromStdString(email),
                                    "--file", file.fileName()} +
                        extra) == 0;
}

} // namespace palomir::test
