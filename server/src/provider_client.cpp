/*
 * Talks HTTP to a list provider for one account. The constructor turns the credentials into a
 * query prefix that the requests reuse; get gathers a body in memory, download writes it to a file
 * and guide passes it to a callback. get and download first fix a deadline, cut the client's
 * timeouts down to it and keep a Cutoff alive for the length of the request. Those timeouts stay
 * on the shared client between calls, so a request sets its own before it starts. checkLogin and
 * readListCategories build short-lived clients on top of this.
 */
#include "provider_client.h"

#include "cutoff.h"
#include "provider_answers.h"
#include "text.h"
#include "version.h"

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace palomir::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kReadTimeout{120};

// Rounds up, so that a limit never reads as 0 MB unless it is zero: 1 byte gives "1 MB", 1048576
// bytes still "1 MB" and 1048577 bytes "2 MB".
std::string megabytes(size_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// A deadline `seconds` from now, earlier when `before` comes first.
Clock::time_point deadlineIn(long long seconds, std::optional<Clock::time_point> before) {
    auto at = Clock::now() + std::chrono::seconds(seconds);
    return before && *before < at ? *before : at;
}

// The connection and each read wait no longer than the time left.
void waitAtMost(httplib::Client& client, Clock::time_point deadline) {
    // A deadline already passed gives a negative difference, raised here to one microsecond so
    // that the client gets a positive wait. With 60 s left the connection may take 10 s and a read
    // 60 s; with 300 s left the fixed bounds of 10 s and 120 s apply.
    auto left =
        std::max(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()),
                 std::chrono::microseconds(1));
    client.set_connection_timeout(std::min<std::chrono::microseconds>(left, kConnectTimeout));
    client.set_read_timeout(std::min<std::chrono::microseconds>(left, kReadTimeout));
    client.set_write_timeout(std::min<std::chrono::microseconds>(left, kReadTimeout));
}

// `what` is a Portuguese infinitive phrase that completes the sentence: 30 and "responder" give "O
// provedor levou mais de 30 s para responder, ...".
std::string tookLonger(long long seconds, const char* what) {
    return "O provedor levou mais de " + std::to_string(seconds) + " s para " + what +
           ", o limite deste servidor.";
}

} // namespace

std::string defaultUserAgent() {
    return std::string("PALOMIR/") + kVersion;
}

std::string encodeQueryValue(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because std::isalnum is undefined for negative values and the shifts below index
    // `hex`: a byte above 127 must not turn negative.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            // Two hex digits per byte, high half first: '&' is 0x26 and becomes "%26", so a
            // password holding one cannot start a new parameter. A UTF-8 "é" is two bytes and
            // becomes "%C3%A9".
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// m_client is built from m_host, not from `host`, which has been moved from by then; this needs
// m_host declared before m_client. `limits` is kept by reference and must outlive the client.
ProviderClient::ProviderClient(std::string host, const std::string& username,
                               const std::string& password, const Limits& limits,
                               const ProviderHeaders& headers)
    : m_host(std::move(host)), m_query("/player_api.php?username=" + encodeQueryValue(username) +
                                       "&password=" + encodeQueryValue(password)),
      m_client(m_host), m_limits(limits) {
    // The library's own name goes only when no User-Agent is given.
    httplib::Headers sent{{"User-Agent", headers.userAgent && !headers.userAgent->empty()
                                             ? *headers.userAgent
                                             : defaultUserAgent()}};
    if (headers.referer && !headers.referer->empty())
        sent.emplace("Referer", *headers.referer);
    m_client.set_default_headers(std::move(sent));
    m_client.set_connection_timeout(kConnectTimeout);
    m_client.set_read_timeout(kReadTimeout);
    // The credentials in m_query are already encoded, so the library sends the path as built here.
    m_client.set_url_encode(false);
    // A redirect comes back as its own 3xx status; the credentials are not sent on to another
    // address.
    m_client.set_follow_location(false);
}

ProviderAnswer ProviderClient::get(const std::string& action) {
    ProviderAnswer a;
    const auto deadline = deadlineIn(m_limits.providerAnswerSeconds, m_deadline);
    // No request starts after the deadline. When setDeadline covers several calls and the first
    // uses up the time, the later ones end here at once.
    if (deadline <= Clock::now()) {
        a.timedOut = true;
        return a;
    }
    waitAtMost(m_client, deadline);
    auto r = [&] {
        // The lambda limits the Cutoff's life to this one request. The client's timeouts bound
        // single waits, so an answer that trickles in could outlast them; the deadline and `stop`
        // are therefore also checked at each piece.
        Cutoff<httplib::Client> cutoff(m_client, deadline, m_stop);
        return m_client.Get(action.empty() ? m_query : m_query + "&action=" + action,
                            [&](const char* data, size_t n) {
                                if (Clock::now() >= deadline || (m_stop && m_stop->load()))
                                    return false;
                                // Checked before appending, so the body never passes the limit:
                                // with a limit of 100, 90 bytes held and a piece of 20, the piece
                                // is dropped and 90 bytes stay.
                                if (a.body.size() + n > m_limits.maxProviderAnswerBytes) {
                                    a.tooBig = true;
                                    return false;
                                }
                                a.body.append(data, n);
                                return true;
                            });
    }();
    // An aborted receive also leaves no result, so the flags tell the causes apart. An answer over
    // the limit or a set `stop` does not count as timed out, even past the deadline; `body` may
    // then hold part of an answer.
    if (r)
        a.status = r->status;
    else
        a.timedOut = !a.tooBig && Clock::now() >= deadline && !(m_stop && m_stop->load());
    return a;
}

ProviderAnswer ProviderClient::getForImport(const std::string& action) {
    auto a = get(action);
    // The flags come before the status, since a cut-off answer has status 0 too and would
    // otherwise be reported as unreachable. An HTTP error status is not a failure here: the caller
    // gets it to judge.
    if (a.tooBig)
        throw ImportError("A resposta do provedor passa do limite de " +
                          megabytes(m_limits.maxProviderAnswerBytes) + " deste servidor.");
    if (a.timedOut)
        throw ImportError(tookLonger(m_limits.providerAnswerSeconds, "responder"));
    if (a.status == 0)
        throw ImportError("Não foi possível falar com o servidor da lista.");
    return a;
}

int ProviderClient::download(const std::string& action, const std::filesystem::path& file,
                             const std::atomic<bool>& stop) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw ImportError("Não foi possível gravar a lista recebida no servidor.");
    // The instant from setDeadline does not apply to a download, and neither does setStop: it has
    // its own time limit and its own `stop`.
    const auto deadline = deadlineIn(m_limits.providerListSeconds, std::nullopt);
    waitAtMost(m_client, deadline);
    size_t written = 0;
    bool tooBig = false;
    auto r = [&] {
        Cutoff<httplib::Client> cutoff(m_client, deadline, &stop);
        return m_client.Get(m_query + "&action=" + action, [&](const char* data, size_t n) {
            // Counted before writing, so the piece that crosses the limit ends the transfer
            // without reaching the file.
            written += n;
            tooBig = written > m_limits.maxListBytes;
            if (!tooBig)
                out.write(data, static_cast<std::streamsize>(n));
            return !tooBig && !stop.load() && out.good() && Clock::now() < deadline;
        });
    }();
    if (tooBig)
        throw ImportError("A lista do provedor passa do limite de " +
                          megabytes(m_limits.maxListBytes) + " deste servidor.");
    // A stop asked for by the caller is not reported as a timeout, even when the deadline has
    // passed as well.
    if (!r && !stop && Clock::now() >= deadline)
        throw ImportError(tookLonger(m_limits.providerListSeconds, "enviar a lista"));
    // 0 also stands for a transfer ended by `stop` or by a failed write, so the file may then hold
    // only part of the list.
    return r ? r->status : 0;
}

int ProviderClient::guide(const std::function<bool(const char*, size_t)>& receive) {
    // Keeps "?username=...&password=..." and drops the player API path. The first '?' is the right
    // one, since encoded values hold none.
    const std::string credentials = m_query.substr(m_query.find('?'));
    // The guide's reader bounds its whole time; a get() before may have shortened these.
    m_client.set_connection_timeout(kConnectTimeout);
    m_client.set_read_timeout(kReadTimeout);
    int status = 0;
    auto r = m_client.Get(
        "/xmltv.php" + credentials,
        [&](const httplib::Response& response) {
            // Kept outside the result, because refusing the body leaves `r` empty: a 404 is still
            // answered as 404 and not as 0.
            status = response.status;
            return response.status == 200; // an error page is not read
        },
        [&](const char* data, size_t n) { return receive(data, n); });
    return r ? r->status : status;
}

bool isAdultName(const std::string& name) {
    // Folded once, on the first call, in the same way as the name below. The match is on
    // substrings, so "+18" and "18+" both have to be listed.
    static const std::vector<std::u32string> words = [] {
        std::vector<std::u32string> w;
        for (auto s : {"adult", "xxx", "porn", "+18", "18+", "erotic", "erótic", "sex", "onlyfans",
                       "privacy"})
            w.push_back(foldCase(s));
        return w;
    }();
    auto folded = foldCase(name);
    for (const auto& w : words)
        if (folded.find(w) != std::u32string::npos)
            return true;
    return false;
}

LoginCheck checkLogin(const Config& config, const std::string& username,
                      const std::string& password, const ProviderHeaders& headers) {
    LoginCheck last;
    last.reason = config.providerHosts.empty() ? "Nenhum servidor de lista configurado."
                                               : "Não foi possível falar com o servidor da lista.";
    // Remembered apart from `last`, because a later provider may still accept the account. If none
    // does, one refusal outweighs any unreachable provider in the final answer.
    bool refused = false;
    for (const auto& host : config.providerHosts) {
        ProviderClient client(host, username, password, config.limits, headers);
        auto r = client.get("");
        if (r.timedOut)
            last.reason = "O servidor da lista não respondeu a tempo.";
        // An answer over the limit has status 0 too, but its provider was reached, so it goes on
        // to readLogin.
        if (r.status == 0 && !r.tooBig)
            continue; // unreachable: the next provider may know the account
        auto answer = readLogin(r.status, r.body);
        if (!answer.accepted) {
            refused = true; // never retried: panels ban addresses that repeat bad logins
            continue;
        }
        LoginCheck ok{LoginCheck::Result::Accepted,
                      host,
                      {},
                      answer.expDate,
                      answer.maxConnections,
                      answer.activeCons};
        // An accepted login ends the search even when the account is not active; the providers
        // after it are not asked.
        if (answer.status != "Active") {
            ok.result = LoginCheck::Result::AccountProblem;
            ok.reason = answer.status == "Expired"
                            ? "A conta da lista está expirada."
                            : "A conta da lista está desativada no provedor.";
        }
        return ok;
    }
    if (refused) {
        last.result = LoginCheck::Result::Refused;
        last.reason = "Usuário ou senha da lista incorretos.";
    }
    return last;
}

ListCategories readListCategories(const Limits& limits, const std::string& host,
                                  const std::string& username, const std::string& password,
                                  const ProviderHeaders& headers) {
    ProviderClient client(host, username, password, limits, headers);
    // The three answers together take what one may: the link waits for them.
    client.setDeadline(Clock::now() + std::chrono::seconds(limits.providerAnswerSeconds));
    ListCategories out;
    for (auto action : {"get_vod_categories", "get_series_categories", "get_live_categories"}) {
        // Caught inside the loop, so that one failed kind is left out while the others are still
        // asked for. The kind is stored only after nothing has thrown.
        try {
            auto r = client.getForImport(action);
            std::vector<std::pair<std::string, std::string>> kind;
            readCategories(r.status, r.body, [&kind](std::string id, std::string name) {
                kind.emplace_back(std::move(id), std::move(name));
            });
            out.emplace(action, std::move(kind));
        } catch (const ImportError&) {
        }
    }
    return out;
}

bool hasAdultCategory(const ListCategories& categories) {
    for (const auto& [action, kind] : categories)
        for (const auto& [id, name] : kind)
            if (isAdultName(name))
                return true;
    return false;
}

} // namespace palomir::server
