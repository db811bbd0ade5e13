/*
 * Downloads the body of an http or https address into a sink, refusing hosts that resolve to
 * non-public addresses unless the policy lets them through. fetchOutside parses the address and
 * loops over redirects; for each hop Download resolves and checks the host, connects to one of the
 * checked IPs, and either streams the body or hands back a Location to be resolved, parsed and
 * checked afresh. Body bytes pass through two Layers, the outer for the HTTP encoding and the
 * inner for a file that is itself gzip. One deadline and one stop flag span the hops, and failures
 * leave as OutsideFetchError.
 */
#include "outside_fetch.h"

#include "cutoff.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace palomir::server {

namespace {

using Clock = std::chrono::steady_clock;
using Sink = std::function<bool(std::string_view)>;

// Applies to each IP tried, and is cut down further when less of the total time is left.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr size_t kPiece = 64 * 1024; // what is inflated at once

// fail() compares its text with some of these to classify the error, so wording and classification
// stay tied together through the constants.
const char* const kRefusedScheme = "O endereço da lista precisa começar com http:// ou https://.";
const char* const kInvalid = "O endereço da lista não é válido.";
const char* const kNotFound = "O servidor da lista não foi encontrado: confira o endereço.";
const char* const kInternal =
    "O endereço da lista leva a uma rede interna, que este servidor não acessa.";
const char* const kUnreachable = "Não foi possível conectar ao servidor da lista.";
const char* const kInsecure =
    "Não foi possível estabelecer uma conexão segura com o servidor da lista.";
const char* const kDropped = "A conexão com o servidor da lista caiu antes do fim da lista.";
const char* const kCorrupt = "A lista compactada recebida está corrompida.";
const char* const kUnknownEncoding =
    "O servidor da lista enviou a lista num formato compactado que este servidor não lê.";
const char* const kStopped = "O download da lista foi interrompido.";

[[noreturn]] void fail(const std::string& why, int status = 0) {
    OutsideFetchError e(why);
    e.status = status;
    // Marks failures that lie in the address itself, found before a connection is made. The
    // comparison is by content, so a message built on the spot leaves this false.
    e.refused = why == kRefusedScheme || why == kInvalid || why == kInternal || why == kNotFound;
    throw e;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the argument, so it must not outlive the text it was cut from.
std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// An http or https address taken apart.
struct Address {
    std::string scheme;   // lowercase
    std::string userInfo; // as written, encoded
    std::string host;     // lowercase; an IPv6 literal without its brackets
    int port = 0;         // 0: the scheme's
    std::string target;   // path and query as they go out; never empty

    // An explicit port wins; otherwise https gives 443 and http gives 80.
    int portNumber() const { return port ? port : scheme == "https" ? 443 : 80; }
    // The form used in a URL and in the Host header: an IPv6 host gets its brackets back and the
    // port appears just when the address wrote one, so host 2001:db8::1 with port 8080 gives
    // "[2001:db8::1]:8080".
    std::string hostPort() const {
        auto h = host.find(':') == std::string::npos ? host : "[" + host + "]";
        return port ? h + ":" + std::to_string(port) : h;
    }
    // Includes the user name and password. Parsing this text again gives the same address, because
    // encoded() leaves existing percent signs alone.
    std::string text() const {
        return scheme + "://" + (userInfo.empty() ? "" : userInfo + "@") + hostPort() + target;
    }
};

// The scheme of an absolute reference, lowercase; empty when it has none.
std::string schemeOf(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(s[0])))
        return {};
    for (char c : s.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    return lower(s.substr(0, colon));
}

// Bytes a request line cannot carry as they are (controls, space, past ASCII) percent-encoded;
// the rest kept as written, since servers read `+` and `%2F` their own way.
std::string encoded(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // '%' lies inside the kept range, so text already encoded is not encoded twice: "a b%20c"
        // becomes "a%20b%20c".
        if (c > 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string percentDecoded(std::string_view s) {
    auto digit = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must be present; an incomplete or malformed escape such as "%4" or "%zz"
        // is copied as written. "p%40ss" becomes "p@ss", since 4 * 16 + 0 is 64.
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

Address parseAddress(std::string_view url) {
    url = trimmed(url);
    Address a;
    a.scheme = schemeOf(url);
    if (a.scheme != "http" && a.scheme != "https")
        fail(kRefusedScheme);
    auto rest = url.substr(a.scheme.size() + 1);
    if (!rest.starts_with("//"))
        fail(kInvalid);
    rest.remove_prefix(2);
    // The authority ends at the first of these characters, so an '@' or ':' in the path or query
    // cannot be taken for credentials or a port.
    const auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The fragment is dropped because it is never sent to a server.
    tail = tail.substr(0, tail.find('#'));
    // Splitting at the last '@' lets a password hold an unencoded one: "u:p@ss@host" gives the
    // credentials "u:p@ss" and the host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        a.userInfo = encoded(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            fail(kInvalid);
        a.host = lower(authority.substr(1, close - 1));
        if (a.host.find(':') == std::string::npos ||
            a.host.find_first_not_of("0123456789abcdef:.") != std::string::npos)
            fail(kInvalid);
        auto after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            fail(kInvalid);
        port = after.empty() ? after : after.substr(1);
    } else {
        // With the first colon as the split, "host:80:90" yields the port "80:90", which the digit
        // check below refuses.
        const auto colon = authority.find(':');
        a.host = lower(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
        auto hostChar = [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '.' || c == '_';
        };
        if (a.host.empty() || !std::all_of(a.host.begin(), a.host.end(), hostChar))
            fail(kInvalid);
    }
    if (!port.empty()) {
        // Five digits at most keep std::stoi far from overflow (99999 at worst) before the range
        // check. An empty port, as in "host:", skips this block and leaves 0, the scheme's
        // default.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            fail(kInvalid);
        a.port = std::stoi(std::string(port));
        if (a.port < 1 || a.port > 65535)
            fail(kInvalid);
    }
    a.target = encoded(tail);
    if (a.target.empty() || a.target[0] == '?')
        a.target.insert(0, "/");
    return a;
}

// A path with its "." and ".." segments applied, as a browser would.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    // Removes the last segment together with its slash. On empty output it does nothing, so ".."
    // cannot climb above the root: "/../x" ends as "/x".
    auto dropLast = [&out] {
        const auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    // Each pass shortens the input or ends with it empty or "/". For "/a/b/../c" the output grows
    // to "/a/b", the ".." cuts it back to "/a", and the last segment makes "/a/c".
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            // Two characters go, not three, so that for "/./" the second slash stays to open the
            // next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLast();
        } else if (in == "/..") {
            in = "/";
            dropLast();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Searching from index 1 skips the slash that opens this segment, so the slash is
            // copied with its name.
            const auto next = in.find('/', 1);
            const auto n = next == std::string_view::npos ? in.size() : next;
            out += in.substr(0, n);
            in.remove_prefix(n);
        }
    }
    return out;
}

// Where a redirect's Location leads, read against the address that sent it.
Address resolveReference(const Address& base, std::string_view ref) {
    // Every branch except the empty reference rebuilds a full address and sends it through
    // parseAddress, so a redirect meets the same scheme, host and port rules as the first address.
    ref = trimmed(ref.substr(0, ref.find('#')));
    if (!schemeOf(ref).empty())
        return parseAddress(ref);
    if (ref.starts_with("//"))
        return parseAddress(base.scheme + ":" + std::string(ref));
    // An empty or fragment-only reference means the same address again; the redirect limit in
    // fetchOutside ends such a loop.
    if (ref.empty())
        return base;
    // References relative to this host keep the base's credentials. Absolute and "//" references
    // returned above, and carry just the credentials written in them.
    const auto origin =
        base.scheme + "://" + (base.userInfo.empty() ? "" : base.userInfo + "@") + base.hostPort();
    const std::string_view target = base.target;
    const auto basePath = target.substr(0, target.find('?'));
    if (ref[0] == '?')
        return parseAddress(origin + std::string(basePath) + std::string(ref));
    const auto query = ref.find('?');
    const auto refPath = ref.substr(0, query);
    const auto refQuery = query == std::string_view::npos ? std::string_view() : ref.substr(query);
    // A relative path replaces what follows the last slash of the base path: "c?y" against
    // "/a/b?x" gives "/a/c?y". The query is kept apart so that dots inside it are not treated as
    // segments.
    const auto path =
        refPath.starts_with('/')
            ? removeDotSegments(refPath)
            : removeDotSegments(std::string(basePath.substr(0, basePath.rfind('/') + 1)) +
                                std::string(refPath));
    return parseAddress(origin + path + std::string(refQuery));
}

// Takes the address in host byte order.
bool publicV4(uint32_t a) {
    struct Range {
        uint32_t net;
        int bits;
    };
    static constexpr Range kNotPublic[] = {
        {0x00000000, 8},  // "this network", 0.0.0.0 among it
        {0x0A000000, 8},  // private
        {0x64400000, 10}, // shared (CGNAT)
        {0x7F000000, 8},  // loopback
        {0xA9FE0000, 16}, // link-local, cloud metadata services among it
        {0xAC100000, 12}, // private
        {0xC0000000, 24}, // protocol assignments
        {0xC0000200, 24}, // documentation
        {0xC0A80000, 16}, // private
        {0xC6120000, 15}, // benchmarking
        {0xC6336400, 24}, // documentation
        {0xCB007100, 24}, // documentation
        {0xE0000000, 4},  // multicast
        {0xF0000000, 4},  // reserved, broadcast among it
    };
    return std::none_of(std::begin(kNotPublic), std::end(kNotPublic), [a](const Range& r) {
        return (a >> (32 - r.bits)) == (r.net >> (32 - r.bits));
    });
}

bool publicV6(const uint8_t* b) {
    auto v4At = [b](int i) {
        // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not
        // fit a signed int.
        return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3];
    };
    auto zeros = [b](int from, int to) {
        return std::all_of(b + from, b + to, [](uint8_t x) { return x == 0; });
    };
    // IPv4-mapped, and the NAT64 prefix that reaches the IPv4 address it carries.
    if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff)
        return publicV4(v4At(12));
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12))
        return publicV4(v4At(12));
    // Only global unicast is reachable from outside: loopback, the zero address, unique local,
    // link-local and multicast all lie outside 2000::/3.
    if ((b[0] & 0xe0) != 0x20)
        return false;
    if (b[0] == 0x20 && b[1] == 0x02) // 6to4 carries an IPv4 address
        return publicV4(v4At(2));
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) // protocol assignments, Teredo among them
        return false;
    return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8); // documentation
}

// Every address the host's name gives, refused whole when any of them is not public: a name may
// answer with a public and an internal address, and the connection may take either.
std::vector<std::string> checkedAddresses(const Address& a, const OutsidePolicy& policy) {
    addrinfo hints{}; // IPv4 and IPv6 alike
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Literal addresses go through the resolver as well, so the check below judges the binary
    // address and not its spelling.
    if (getaddrinfo(a.host.c_str(), nullptr, &hints, &found) != 0 || !found)
        fail(kNotFound);
    // Frees the list on each way out, including the exceptions thrown by fail() inside the loop.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    std::vector<std::string> out;
    for (auto* p = found; p; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6)
            continue;
        // allowAddress is an exception list: it is consulted just for addresses that are not
        // public, and not at all when allowPrivate is set.
        if (!policy.allowPrivate && !isPublicAddress(*p->ai_addr) &&
            !(policy.allowAddress && policy.allowAddress(*p->ai_addr)))
            fail(kInternal);
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            p->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                : &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
        inet_ntop(p->ai_family, raw, text, sizeof text);
        // Drops repeats so that a dead address is not tried twice, and keeps the resolver's order
        // for the attempts.
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    if (out.empty())
        fail(kNotFound);
    return out;
}

// Gzip or zlib members one after another, inflated a piece at a time.
class Inflater {
public:
    // 15 is zlib's largest window, and adding 32 makes it recognise a gzip or a zlib header by
    // itself, which serves "gzip" and "deflate" bodies alike.
    Inflater() : m_open(inflateInit2(&m_zip, 15 + 32) == Z_OK), m_out(kPiece) {}
    ~Inflater() {
        if (m_open)
            inflateEnd(&m_zip);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False once the data is corrupt or `out` answered false.
    bool feed(std::string_view in, const Sink& out) {
        if (!m_open)
            return fail();
        while (!in.empty()) {
            // avail_in is a uInt, narrower than size_t on 64-bit platforms, so a larger input is
            // handed over in slices.
            const auto n = std::min<size_t>(in.size(), UINT_MAX);
            m_zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            m_zip.avail_in = static_cast<uInt>(n);
            in.remove_prefix(n);
            // A full output buffer may mean more is pending even with the input used up, so the
            // loop goes on then. A piece that inflates to 200 KiB comes out as three passes of 64
            // KiB and one of 8 KiB.
            do {
                if (m_memberEnded) {
                    if (m_zip.avail_in == 0)
                        break;
                    // Another member follows the one that ended.
                    if (inflateReset(&m_zip) != Z_OK)
                        return fail();
                    m_memberEnded = false;
                }
                m_zip.next_out = reinterpret_cast<Bytef*>(m_out.data());
                m_zip.avail_out = static_cast<uInt>(m_out.size());
                const int status = inflate(&m_zip, Z_NO_FLUSH);
                // Z_BUF_ERROR just says that no progress was possible, as when the previous pass
                // filled the buffer exactly and nothing was left over; it is not treated as
                // damage.
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                    return fail();
                const size_t made = m_out.size() - m_zip.avail_out;
                // Returns false without setting m_corrupt, so the caller can tell a sink that
                // stopped from damaged data.
                if (made > 0 && !out(std::string_view(m_out.data(), made)))
                    return false;
                if (status == Z_STREAM_END)
                    m_memberEnded = true;
                else if (status == Z_BUF_ERROR)
                    break;
            } while (m_zip.avail_in > 0 || m_zip.avail_out == 0);
        }
        return true;
    }
    // Whether the data so far ends a member: a body cut short does not.
    bool complete() const { return m_memberEnded; }
    bool corrupt() const { return m_corrupt; }

private:
    bool fail() {
        m_corrupt = true;
        return false;
    }

    // Declared before m_open so that it is zeroed by the time inflateInit2 reads its allocator
    // fields.
    z_stream m_zip{};
    bool m_open;
    bool m_memberEnded = false;
    bool m_corrupt = false;
    std::vector<char> m_out;
};

// One layer of a body: inflated when the headers say it is compressed or when it starts with the
// gzip magic bytes, passed on as it is otherwise.
class Layer {
public:
    Layer(bool compressed, Sink next) : m_next(std::move(next)) {
        if (compressed)
            m_inflater.emplace();
    }

    bool write(std::string_view data) {
        if (!m_decided) {
            // The first bytes are held until there are two, since the magic may be split across
            // network pieces: a lone 0x1f waits here and is joined with the 0x8b that follows.
            m_head.append(data);
            if (m_head.size() < 2)
                return true;
            return pass(decide());
        }
        return pass(data);
    }
    // False when the body ended inside a compressed member, or the sink stopped.
    bool finish() {
        // A body of fewer than two bytes is still held at this point and is passed on now. One
        // declared compressed but empty ends no member and so counts as truncated.
        if (!m_decided && !pass(decide()))
            return false;
        if (m_inflater && !m_inflater->complete()) {
            m_truncated = true;
            return false;
        }
        return true;
    }
    bool corrupt() const { return m_truncated || (m_inflater && m_inflater->corrupt()); }

private:
    std::string decide() {
        m_decided = true;
        // Looked at just when the headers did not already call for inflating.
        if (!m_inflater && m_head.size() >= 2 && m_head[0] == '\x1f' && m_head[1] == '\x8b')
            m_inflater.emplace();
        return std::move(m_head);
    }
    bool pass(std::string_view data) {
        // Keeps empty pieces away from the sink.
        if (data.empty())
            return true;
        return m_inflater ? m_inflater->feed(data, m_next) : m_next(data);
    }

    Sink m_next;
    std::optional<Inflater> m_inflater;
    bool m_decided = false;
    bool m_truncated = false;
    std::string m_head;
};

bool isRedirect(int status) {
    // Other 3xx codes, 304 among them, fall through to the HTTP error message.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string statusMessage(int status) {
    std::string s = "O servidor da lista respondeu com o erro HTTP " + std::to_string(status) + ".";
    if (status == 401 || status == 403)
        s += " Confira o usuário e a senha do endereço.";
    else if (status == 404 || status == 410)
        s += " A lista não existe nesse endereço.";
    return s;
}

// One download under one policy: its deadline, sink and stop flag across every redirect.
class Download {
public:
    Download(const OutsidePolicy& policy, const Sink& sink, const std::atomic<bool>* stop,
             const ProviderHeaders* headers)
        : m_policy(policy), m_sink(sink), m_stop(stop), m_headers(headers),
          m_deadline(Clock::now() + policy.total) {}

    // The redirect's Location, or none once the body is read.
    std::optional<std::string> from(const Address& a) {
        const auto ips = checkedAddresses(a, m_policy);
        // Only a failure to connect moves on to the next IP; any other failure throws out of
        // attempt(). The list is never empty, so reaching the end means that none of them could be
        // connected to.
        for (const auto& ip : ips) {
            std::string location;
            switch (attempt(a, ip, location)) {
            case Outcome::Done:
                return std::nullopt;
            case Outcome::Redirect:
                return location;
            case Outcome::Unreachable:
                break; // the name's next address may answer
            }
        }
        fail(kUnreachable);
    }

private:
    enum class Outcome { Done, Redirect, Unreachable };

    // Without a flag the caller has no way to interrupt, and this stays false.
    bool stopped() const { return m_stop && m_stop->load(); }
    [[noreturn]] void tookTooLong() const {
        fail("O servidor da lista levou mais de " + std::to_string(m_policy.total.count()) +
             " s para enviar a lista, o limite deste servidor.");
    }
    [[noreturn]] void tooBig() const {
        fail("A lista passa do limite de " +
             std::to_string((m_policy.maxBytes + (1 << 20) - 1) >> 20) + " MB deste servidor.");
    }

    httplib::Headers requestHeaders(const Address& a) const {
        const bool chosenAgent =
            m_headers && m_headers->userAgent && !m_headers->userAgent->empty();
        // Host carries the name, although the connection goes to a chosen IP. An empty User-Agent
        // or Referer from the caller counts as not given.
        httplib::Headers sent{
            {"Host", a.hostPort()},
            {"User-Agent", chosenAgent ? *m_headers->userAgent : defaultUserAgent()},
            {"Accept-Encoding", "gzip"}};
        if (m_headers && m_headers->referer && !m_headers->referer->empty())
            sent.emplace("Referer", *m_headers->referer);
        return sent;
    }

    // One request to one checked address of the host.
    Outcome attempt(const Address& a, const std::string& ip, std::string& location) {
        // Measured afresh for each attempt; the timeouts below are capped by it, so with 4 s left
        // a 10 s connect bound becomes 4 s.
        const auto left = m_deadline - Clock::now();
        if (left <= Clock::duration::zero())
            tookTooLong();
        std::unique_ptr<httplib::ClientImpl> client =
            a.scheme == "https" ? std::make_unique<httplib::SSLClient>(a.host, a.portNumber())
                                : std::make_unique<httplib::ClientImpl>(a.host, a.portNumber());
        // The connection goes to the address checked, never to a second lookup of the name.
        client->set_hostname_addr_map({{a.host, ip}});
        // Redirects go back to fetchOutside, because a hop followed inside the library would skip
        // checkedAddresses.
        client->set_follow_location(false);
        // The target was encoded by parseAddress; a second encoding could change what the server
        // reads.
        client->set_url_encode(false);
        // The Layers inflate instead, which lets the received bytes be counted before inflation
        // and the given ones after.
        client->set_decompress(false);
        client->set_keep_alive(false);
        const auto wait = [&](auto bound) {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                std::min<Clock::duration>(bound, left));
        };
        client->set_connection_timeout(wait(kConnectTimeout));
        client->set_read_timeout(wait(m_policy.stall));
        client->set_write_timeout(wait(m_policy.stall));
        if (!a.userInfo.empty()) {
            // Split before decoding, so "%3A" in a user name stays part of the name. Only the
            // first colon separates: "u:p:q" has the password "p:q".
            const auto colon = a.userInfo.find(':');
            client->set_basic_auth(percentDecoded(a.userInfo.substr(0, colon)),
                                   colon == std::string::npos
                                       ? std::string()
                                       : percentDecoded(a.userInfo.substr(colon + 1)));
        }

        // Stays 0 until response headers arrive, which later separates "never answered" from
        // "dropped midway".
        int status = 0;
        bool unknownEncoding = false, overBound = false, sinkEnded = false;
        uint64_t received = 0, given = 0;
        auto lastByte = Clock::now();
        // Counting here, after both layers, bounds the inflated size, so a small compressed body
        // cannot expand past maxBytes.
        Layer inner(false, [&](std::string_view s) {
            given += s.size();
            if (given > m_policy.maxBytes) {
                overBound = true;
                return false;
            }
            if (!m_sink(s)) {
                // A sink that answers false has had enough; this is reported as Done, not as an
                // error.
                sinkEnded = true;
                return false;
            }
            return true;
        });
        // Filled once the headers are accepted. The data callback dereferences it, which holds
        // because it runs only after the header callback returned true.
        std::optional<Layer> outer;
        // A lambda called on the spot, so that cutoff is destroyed as soon as Get returns and
        // before the outcome is judged.
        auto result = [&] {
            Cutoff<httplib::ClientImpl> cutoff(*client, m_deadline, m_stop);
            return client->Get(
                a.target, requestHeaders(a),
                [&](const httplib::Response& r) {
                    status = r.status;
                    if (isRedirect(status) && r.has_header("Location")) {
                        location = r.get_header_value("Location");
                        // Returning false cancels the request, so the body of a redirect is not
                        // read.
                        return false;
                    }
                    if (status < 200 || status > 299)
                        return false;
                    const auto encoding = lower(trimmed(r.get_header_value("Content-Encoding")));
                    const bool compressed =
                        encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate";
                    if (!compressed && !encoding.empty() && encoding != "identity") {
                        unknownEncoding = true;
                        return false;
                    }
                    outer.emplace(compressed,
                                  [&inner](std::string_view s) { return inner.write(s); });
                    return true;
                },
                [&](const char* data, size_t n) {
                    lastByte = Clock::now();
                    // Compressed bytes count too: empty gzip members inflate to nothing.
                    received += n;
                    if (received > m_policy.maxBytes) {
                        overBound = true;
                        return false;
                    }
                    if (stopped() || lastByte >= m_deadline)
                        return false;
                    return outer->write(std::string_view(data, n));
                });
        }();
        // The outer layer finishes first because it may still hold bytes that belong to the inner
        // one. Both can reach the sink, so the flags are read only after this.
        const bool finished = result && outer->finish() && inner.finish();
        // Callbacks that return false make Get fail without saying why, so the causes recorded in
        // the flags are checked before result.error(). A satisfied sink comes first and wins even
        // if the deadline has passed meanwhile.
        if (sinkEnded)
            return Outcome::Done;
        if (overBound)
            tooBig();
        // Truncation is noted only by finish(), which runs after a successful Get, so a stopped or
        // dropped download is not mistaken for a truncated member.
        if ((outer && outer->corrupt()) || inner.corrupt())
            fail(kCorrupt);
        if (stopped())
            fail(kStopped);
        if (Clock::now() >= m_deadline)
            tookTooLong();
        // Has to precede the status check, which would report a 302 as an error.
        if (!location.empty())
            return Outcome::Redirect;
        if (unknownEncoding)
            fail(kUnknownEncoding);
        if (status != 0 && (status < 200 || status > 299))
            fail(statusMessage(status), status);
        if (finished)
            return Outcome::Done;
        switch (result.error()) {
        case httplib::Error::Connection:
        case httplib::Error::ConnectionTimeout:
            return Outcome::Unreachable;
        case httplib::Error::SSLConnection:
        case httplib::Error::SSLLoadingCerts:
        case httplib::Error::SSLServerVerification:
            fail(kInsecure);
        // Nine tenths of the bound leaves room for timer imprecision: with a stall of 30 s, a
        // silence of 27 s already counts as one.
        case httplib::Error::Read:
            // A read that timed out: nothing came for the whole stall bound.
            if (Clock::now() - lastByte >= std::chrono::milliseconds(m_policy.stall) * 9 / 10)
                fail("O servidor da lista ficou mais de " + std::to_string(m_policy.stall.count()) +
                     " s sem enviar dados.");
            fail(kDropped);
        default:
            // Before any status the server is called unreachable, after it the transfer is said to
            // have dropped. Unlike the connection errors above, this does not try the next IP.
            fail(status == 0 ? kUnreachable : kDropped);
        }
    }

    const OutsidePolicy& m_policy;
    const Sink& m_sink;
    const std::atomic<bool>* m_stop;
    const ProviderHeaders* m_headers;
    const Clock::time_point m_deadline;
};

} // namespace

bool isPublicAddress(const sockaddr& address) {
    // The IPv4 field is in network order and publicV4 wants host order; the IPv6 bytes are used as
    // they lie. Other address families count as not public.
    if (address.sa_family == AF_INET)
        return publicV4(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
    if (address.sa_family == AF_INET6)
        return publicV6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr);
    return false;
}

std::string fetchOutside(const std::string& url, const OutsidePolicy& policy,
                         const std::function<bool(std::string_view)>& sink,
                         const std::atomic<bool>* stop, const ProviderHeaders* headers,
                         const std::function<void(const std::string&)>& atBody) {
    auto current = parseAddress(url);
    bool begun = false;
    const Sink body = [&](std::string_view bytes) {
        // atBody runs once, just before the first bytes reach the sink, with the address redirects
        // led to. An empty body never triggers it.
        if (!begun) {
            begun = true;
            if (atBody)
                atBody(current.text());
        }
        return sink(bytes);
    };
    Download download(policy, body, stop, headers);
    for (int redirects = 0;; ++redirects) {
        auto location = download.from(current);
        if (!location)
            return current.text();
        // Tested after a redirect arrives: with a limit of 3, three are followed and the fourth
        // fails, while 0 follows none.
        if (redirects == policy.maxRedirects)
            fail("O servidor da lista redirecionou mais de " + std::to_string(policy.maxRedirects) +
                 " vezes.");
        current = resolveReference(current, *location);
    }
}

std::string redactedAddress(const std::string& url) {
    try {
        const auto a = parseAddress(url);
        return a.scheme + "://" + a.hostPort() + "/…";
    } catch (const OutsideFetchError&) {
        return "<invalid address>";
    }
}

} // namespace palomir::server
