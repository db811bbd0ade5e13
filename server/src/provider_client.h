// The HTTP side of a list provider: its player API for one account, answers read whole or into a
// file under the server's bounds, and the login check a link starts with. What the answers say
// is read in provider_answers.
#pragma once

#include "context.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palomir::server {

// What the server's requests to a list's provider say they are: the list owner's choice, since
// panels turn away programs they do not know.
struct ProviderHeaders {
    std::optional<std::string> userAgent; // none or empty: defaultUserAgent()
    std::optional<std::string> referer;   // none or empty: no Referer
};
// "PALOMIR/<release>".
std::string defaultUserAgent();

// What a list provider said about a username and password.
struct LoginCheck {
    enum class Result { Accepted, Refused, AccountProblem, Unreachable };
    Result result = Result::Unreachable;
    std::string host;
    std::string reason; // Portuguese, for the viewer
    // Read tolerantly from the provider's user_info.
    std::optional<long long> expDate; // unix seconds; none for a list that never expires
    std::optional<long long> maxConnections;
    std::optional<long long> activeCons;
};

// Each configured provider in turn until one accepts; a refused login is never retried.
LoginCheck checkLogin(const Config& config, const std::string& username,
                      const std::string& password, const ProviderHeaders& headers);
// A list's categories (id, name) by the action that lists them. `connect` reads them for its +18
// check and hands them to the import, which then need not ask again.
using ListCategories = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
// The categories of the three kinds; a kind whose answer failed is missing.
ListCategories readListCategories(const Limits& limits, const std::string& host,
                                  const std::string& username, const std::string& password,
                                  const ProviderHeaders& headers);
// Whether any category name marks +18 content.
bool hasAdultCategory(const ListCategories& categories);
// The name rule that marks +18 categories.
bool isAdultName(const std::string& name);

// A value percent-encoded for the player API's query string.
std::string encodeQueryValue(const std::string& s);

// A provider's answer read whole; `status` 0 when the provider could not be reached.
struct ProviderAnswer {
    int status = 0;
    std::string body;
    bool tooBig = false;   // cut off at the limit
    bool timedOut = false; // cut off at the deadline
};

// One provider, one account: builds the player API addresses with credentials encoded, and
// sends the list's headers with every request.
class ProviderClient {
public:
    ProviderClient(std::string host, const std::string& username, const std::string& password,
                   const Limits& limits, const ProviderHeaders& headers);

    // One answer, whole by the server's deadline for an answer (Limits::providerAnswerSeconds):
    // one still arriving then is dropped (status 0, timedOut).
    ProviderAnswer get(const std::string& action);
    // Every later get() ends by this instant too: connecting and waiting take at most the time
    // left.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    // Every later get() ends, unanswered (status 0), once `stop` is set.
    void setStop(const std::atomic<bool>& stop) { m_stop = &stop; }
    // get() for an import, where an unreachable provider, an answer over the limit or past the
    // deadline fails it with a reason (ImportError).
    ProviderAnswer getForImport(const std::string& action);
    // Streams a big answer into a file; answers the HTTP status, or 0 when unreachable. Stops
    // early, with what it has, once `stop` is set; fails (ImportError) past the list's size or
    // deadline (Limits::maxListBytes, providerListSeconds).
    int download(const std::string& action, const std::filesystem::path& file,
                 const std::atomic<bool>& stop);
    // The whole programme guide (xmltv.php), each piece handed to `receive` as it arrives until
    // it answers false; answers the HTTP status, or 0 when unreachable or stopped by `receive`
    // before any status.
    int guide(const std::function<bool(const char*, size_t)>& receive);

private:
    std::string m_host, m_query;
    httplib::Client m_client;
    const Limits& m_limits;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    const std::atomic<bool>* m_stop = nullptr;
};

} // namespace palomir::server
