#pragma once

#include "server_fixture.h"

#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

namespace palomir::test {

// Answers an account's requests, newest first, with one status each, as the staff do through
// the admin command; true when every status found a request of that account.
inline bool answerRequests(const ServerProcess& server, const QString& email,
                           QStringList statuses) {
    QString out;
    if (server.admin({"requests", "list"}, &out) != 0)
        return false;
    for (const QString& line : out.split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() != 9 || f.at(2) != email || statuses.isEmpty())
            continue;
        if (server.admin({"requests", "set", "--id", f.at(0), "--status", statuses.takeFirst()}) !=
            0)
            return false;
    }
    return statuses.isEmpty();
}

// A list provider that takes connections and never answers: the live count stays busy on it.
class SilentProvider {
public:
    SilentProvider() { m_server.listen(QHostAddress::LocalHost); }
    bool listening() const { return m_server.isListening(); }
    QString address() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }

private:
    QTcpServer m_server;
};

} // namespace palomir::test
