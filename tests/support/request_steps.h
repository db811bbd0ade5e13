#pragma once

#include "run_task.h"
#include "screens/requests/requests_screen.h"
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

// Three requests from the films `films` finds (the first two asked for, the first reported as an
// error), then the series search for `series`: its results wait for the fourth request.
inline void requestFilmsThenFindSeries(screens::RequestsScreenState& requests, const QString& films,
                                       const QString& series) {
    requests.setSearchText(films);
    runTask(requests._search());
    runTask(requests._request(requests.results().at(0)));
    runTask(requests._request(requests.results().at(1)));
    requests.setAction("error");
    runTask(requests._request(requests.results().at(0)));
    requests.setAction("adicionar");
    requests.setSeries(true);
    requests.setSearchText(series);
    runTask(requests._search());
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
