// Feeds one playlist through the M3U reader whole and again in pieces whose sizes the first byte
// picks; both reads must give the same entries, and every entry must keep the reader's promises:
// an http(s) address, a title, whole UTF-8 without control bytes, nothing past the line bound.
// Each entry is classified too. A broken promise or a sanitizer report is a finding.
#include "m3u.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace palomir::server::m3u;

namespace {

void check(bool promise) {
    if (!promise)
        __builtin_trap();
}

bool clean(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > s.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

bool isHttp(std::string_view url) {
    std::string scheme;
    for (char c : url.substr(0, 8))
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    const std::size_t host = scheme.starts_with("http://")    ? 7
                             : scheme.starts_with("https://") ? 8
                                                              : 0;
    return host > 0 && url.size() > host && url[host] != '/';
}

// Latin-1 takes up to three bytes a character in UTF-8, and a relative address gets the base.
constexpr std::size_t kMostField = 3 * kMaxLine + 64;

void checkText(const std::optional<std::string>& text) {
    if (text)
        check(!text->empty() && text->size() <= kMostField && clean(*text));
}

struct Read {
    std::vector<std::string> entries;
    std::vector<std::string> guides;
    std::size_t skipped = 0;
    bool error = false;
};

Read read(std::string_view body, std::size_t piece) {
    Read r;
    Reader reader("http://painel.exemplo/listas/get.php?u=1", [&](Entry&& e) {
        check(isHttp(e.url) && e.url.find('|') == std::string::npos);
        check(!e.title.empty() && clean(e.title) && clean(e.url));
        check(e.title.size() <= kMostField && e.url.size() <= kMostField);
        for (const auto* text : {&e.tvgId, &e.tvgName, &e.logo, &e.group, &e.catchup,
                                 &e.catchupSource, &e.userAgent, &e.referrer})
            checkText(*text);
        check(!e.duration || *e.duration > 0);
        check(!e.channelNumber || *e.channelNumber >= 0);
        check(!e.catchupDays || *e.catchupDays >= 0);
        const Classified c = classify(e);
        check(c.season.has_value() == c.episode.has_value());
        check(c.kind == Kind::Episode || (c.seriesName.empty() && !c.season));
        r.entries.push_back(e.title + '\n' + e.url + '\n' + e.tvgId.value_or("") + '\n' +
                            e.group.value_or("") + '\n' + e.userAgent.value_or("") + '\n' +
                            e.referrer.value_or(""));
    });
    for (std::size_t at = 0; at < body.size(); at += piece)
        reader.feed(body.substr(at, piece));
    try {
        reader.finish();
    } catch (const ParseError&) {
        r.error = true;
    }
    r.guides = reader.guideUrls();
    check(r.guides.size() <= kMaxGuideUrls);
    check(reader.entries() == r.entries.size());
    r.skipped = reader.skipped();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Read whole = read(body, body.size() + 1);
    const Read pieces = read(body, 1 + data[0] % 16);
    check(whole.entries == pieces.entries && whole.guides == pieces.guides &&
          whole.skipped == pieces.skipped && whole.error == pieces.error);
    check(!whole.error || whole.entries.empty());

    resolveUrl("http://a/b/c?d", body.substr(0, 200));
    return 0;
}
