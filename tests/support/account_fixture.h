#pragma once

#include "server_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

namespace palomir::test {

// An account made over the API with one profile, "Ana", and the list provider's demo account
// linked (the server runs with --provider-host), its import finished.
struct ListAccount {
    std::string token;
    std::string profileId;
};

// Nothing, with the step that failed in `error`, when a step fails or the import has not
// finished within a minute.
inline std::optional<ListAccount> accountWithList(const ServerProcess& server,
                                                  const std::string& email, QString* error) {
    Api api(server.port());
    auto session = api.signUp(email);
    ListAccount account;
    account.token = session.value("access_token", "");
    if (account.token.empty()) {
        *error = "sign-up answered no session";
        return std::nullopt;
    }
    const std::string userId = session["user"]["id"];
    auto profile = api.post("/rest/v1/profiles", {{"user_id", userId}, {"name", "Ana"}},
                            account.token, {{"Prefer", "return=representation"}});
    if (profile.status != 201) {
        *error = QString("profile: %1 %2").arg(profile.status).arg(profile.raw.c_str());
        return std::nullopt;
    }
    account.profileId = profile.body[0]["id"];
    auto linked = api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}},
                           account.token);
    if (linked.status != 200) {
        *error = QString("connect: %1 %2").arg(linked.status).arg(linked.raw.c_str());
        return std::nullopt;
    }
    const bool ready = QTest::qWaitFor(
        [&] {
            auto rows = api.get("/rest/v1/user_playlists?select=status", account.token).body;
            return rows.is_array() && !rows.empty() && rows[0]["status"] == "pronto";
        },
        60000);
    if (!ready) {
        *error = "the list's import did not finish";
        return std::nullopt;
    }
    return account;
}

// Writes `bytes` to the file `name` in `dir`; answers its path, empty when it cannot be written.
inline QString writeFileIn(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return file.fileName();
}

// Loads catalog rows for an account with a list account on a host nobody answers at, its
// password in a file of `dir`.
inline bool loadCatalogOfList(const ServerProcess& server, const std::string& email,
                              const json& rows, const QTemporaryDir& dir, const QString& username,
                              const QByteArray& password) {
    const QString pw = writeFileIn(dir, "pw", password);
    return !pw.isEmpty() && loadCatalog(server, email, rows,
                                        {"--host", "http://127.0.0.1:9", "--username", username,
                                         "--password-file", pw});
}

// A server whose title search reads `titles` (their JSON), from a file in `dir`; null when the
// file cannot be written.
inline std::unique_ptr<ServerProcess> serverWithTitles(const QTemporaryDir& dir,
                                                       const QByteArray& titles) {
    const QString file = writeFileIn(dir, "titles.json", titles);
    if (file.isEmpty())
        return nullptr;
    return std::make_unique<ServerProcess>(QStringList{"--title-db", file});
}

// Waits (a minute at most) until the server has read the list's programme guide; false when
// it has not, or read it as anything but whole.
inline bool guideRead(const ServerProcess& server, const ListAccount& account) {
    Api api(server.port());
    return QTest::qWaitFor(
        [&] {
            auto rows = api.get("/rest/v1/user_playlists?select=guide_status", account.token).body;
            return rows.is_array() && !rows.empty() && rows[0]["guide_status"] == "pronto";
        },
        60000);
}

} // namespace palomir::test
