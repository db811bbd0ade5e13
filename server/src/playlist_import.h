// A list linked by a playlist's address: what its entries become in the catalog. Every entry is
// a channel, a movie or an episode; episodes are grouped into series by the name before their
// season and episode mark, each series getting a row of its own like a panel's.
#pragma once

#include "context.h"
#include "db.h"
#include "m3u.h"
#include "outside_fetch.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace palomir::server {

// The address of a panel's whole list (`…/get.php?username=U&password=P…`): its origin and the
// account, which link as a username and password would.
struct PanelListAddress {
    std::string origin, username, password;
};
std::optional<PanelListAddress> panelListAddress(const std::string& url);

// How the server fetches the addresses viewers give it, as its operator set it.
OutsidePolicy outsidePolicy(const Config& config);

// Turns entries into staged catalog rows, in the order of the staging columns.
class PlaylistRows {
public:
    using Row = std::vector<Value>;
    PlaylistRows(std::string playlistId, std::function<void(Row&&)> emit);

    void add(const m3u::Entry& entry);
    bool hasAdult() const { return m_hasAdult; }
    // Entries left out: an address longer than the catalog keeps (it cannot be cut).
    size_t skipped() const { return m_skipped; }

private:
    // A category's place: groups in the order the playlist first names them.
    long long orderOf(const std::string& group);

    std::string m_playlistId;
    std::function<void(Row&&)> m_emit;
    std::map<std::string, long long> m_groups;
    std::set<std::string> m_series;
    bool m_hasAdult = false;
    size_t m_skipped = 0;
};

} // namespace palomir::server
