// Feeds one guide through the XMLTV reader in two pieces, split where the first byte says, with
// small bounds so that cutting, nesting and markup limits are reached often. What comes out must
// keep the reader's promises: usable programmes only, texts within the bound and whole UTF-8,
// never more read than allowed. A broken promise or a sanitizer report is a finding.
#include "xmltv.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace palomir::server;

namespace {

bool wholeUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > s.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

void check(bool promise) {
    if (!promise)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t split = data[0] % (body.size() + 1);

    XmltvLimits limits;
    limits.maxBytes = 1 << 20;
    limits.maxText = 64;
    limits.maxDepth = 8;
    limits.maxMarkup = 512;
    LocalToUtc zoneless = [](long long local) { return local + 3 * 3600; };
    XmltvReader reader(
        limits, zoneless,
        [&](XmltvProgramme&& p) {
            check(!p.channel.empty() && p.stop > p.start);
            for (const auto* text : {&p.channel, &p.title, &p.description})
                check(text->size() <= limits.maxText && wholeUtf8(*text));
        },
        [&](const std::string& id, const std::string& name) {
            check(!id.empty() && id.size() <= limits.maxText && wholeUtf8(id));
            check(name.size() <= limits.maxText && wholeUtf8(name));
        });
    if (reader.feed(body.data(), split))
        reader.feed(body.data() + split, body.size() - split);
    auto end = reader.finish();
    check(reader.bytesRead() <= limits.maxBytes);
    check(reader.error().empty() == (end == XmltvEnd::Complete));
    check(!reader.feed(body.data(), body.size()) && reader.end() == end);

    parseXmltvTime(body.substr(0, 40), zoneless);
    return 0;
}
