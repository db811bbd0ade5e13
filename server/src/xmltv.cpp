/*
 * Reads an XMLTV guide pushed in chunks, plain or gzip, and hands programmes and channels to
 * callbacks as their elements close. feed() picks the format from the first two bytes; the data
 * then goes through route(), inflateSome() if compressed, take(), which applies the time and size
 * limits, and parse(), which runs expat and so the element handlers. They share State, where
 * `ended` holds the verdict and stops further parsing once set. Feed the chunks in order, then
 * call finish(), since an unfinished document is detected there. An exception from a callback is
 * stored while expat unwinds and rethrown by feed() or finish().
 */
#include "xmltv.h"

// The billion-laughs settings are declared only for a parser built with DTD support, which
// Debian's is.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

namespace palomir::server {

namespace {

constexpr std::size_t kPiece = 64 * 1024; // what is inflated or parsed at once
// The distinct element and attribute names of a guide, together: the parser keeps one entry per
// name for the whole document, so endless made-up names would grow it without bound.
constexpr std::size_t kMaxNameBytes = 64 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns a view into the argument, so it lives no longer than the text it was given.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Appends to `to` up to `max` bytes in all; a character the bound splits is left out.
// True when the bound was reached.
bool appendBounded(std::string& to, std::string_view s, std::size_t max) {
    // Expects to.size() <= max, or the subtraction below would wrap. Callers keep to this by
    // starting from an empty string and using the same limit throughout.
    if (to.size() + s.size() <= max) {
        to.append(s);
        return to.size() == max;
    }
    to.append(s.substr(0, max - to.size()));
    // Walks back over continuation bytes to the last lead byte and checks that its sequence is
    // whole. With max 4, "abc" plus "é" (C3 A9) first becomes "abc" and C3; that lead wants 2
    // bytes and has 1, so the result is "abc".
    std::size_t lead = to.size();
    while (lead > 0 && to.size() - lead < 4 &&
           (static_cast<unsigned char>(to[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead > 0) {
        auto c = static_cast<unsigned char>(to[lead - 1]);
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (to.size() - (lead - 1) < length)
            to.resize(lead - 1);
    }
    // True even if dropping a split character left a byte or two free; otherwise a later, shorter
    // piece could be joined on after the gap.
    return true;
}

// Megabytes are used only when exact: 52428800 gives "50 MB", while 1500000 stays "1500000 bytes".
std::string sizeText(unsigned long long bytes) {
    if (bytes >= (1ULL << 20) && bytes % (1ULL << 20) == 0)
        return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

// Fixed-width decimal field, or -1.
int digits(std::string_view s, std::size_t at, std::size_t count) {
    // The caller makes sure the field lies inside the text. Fields here have 2 or 4 digits, so v
    // cannot overflow.
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Together with std::equal_to<>, lets `names` be searched by string_view without building a
// std::string for each name met.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

} // namespace

// Gives seconds since the Unix epoch in UTC, or nothing if the text is not a valid time.
std::optional<long long> parseXmltvTime(std::string_view text, const LocalToUtc& zoneless) {
    text = trimmed(text);
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9')
        ++n;
    // Twelve digits stop at the minute, fourteen include seconds; no other length is accepted.
    if (n != 12 && n != 14)
        return std::nullopt;
    int year = digits(text, 0, 4), month = digits(text, 4, 2), day = digits(text, 6, 2);
    int hour = digits(text, 8, 2), minute = digits(text, 10, 2);
    int second = n == 14 ? digits(text, 12, 2) : 0;
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                     std::chrono::day(day)};
    // date.ok() refuses days such as 30 February and has to come before the conversion to
    // sys_days, which needs a valid date.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // The written clock time counted as if it were UTC; the zone is applied afterwards.
    long long fields = std::chrono::sys_days(date).time_since_epoch().count() * 86400LL +
                       hour * 3600 + minute * 60 + second;

    auto rest = trimmed(text.substr(n));
    // Without an offset the caller's conversion decides, and if none was given the time is taken
    // as UTC.
    if (rest.empty())
        return zoneless ? zoneless(fields) : fields;
    // The length is checked before digits() indexes into the offset. Zone names such as "UTC" are
    // refused.
    if (rest.size() != 5 || (rest[0] != '+' && rest[0] != '-'))
        return std::nullopt;
    int offHours = digits(rest, 1, 2), offMinutes = digits(rest, 3, 2);
    if (offHours < 0 || offMinutes < 0 || offHours > 23 || offMinutes > 59)
        return std::nullopt;
    long long offset = offHours * 3600 + offMinutes * 60;
    // The written time is UTC plus the offset, so the offset is taken away again: 20:30 +0100 is
    // 19:30 UTC.
    return rest[0] == '+' ? fields - offset : fields + offset;
}

// Everything one read needs. The parser keeps this object's address as its user data, so it must
// not move while the parser lives; the reader holds it on the heap.
struct XmltvReader::State {
    XmltvLimits limits;
    LocalToUtc zoneless;
    std::function<void(XmltvProgramme&&)> onProgramme;
    std::function<void(const std::string&, const std::string&)> onChannel;
    std::chrono::steady_clock::time_point deadline;

    XML_Parser parser = nullptr;
    enum class Source { Unknown, Plain, Gzip } source = Source::Unknown;
    // The gzip signature is two bytes long and a chunk may bring just one, so the first is kept
    // here until the second arrives.
    char firstByte = 0;
    bool haveFirstByte = false;
    z_stream zip{};
    // zipMemberEnded tells finish() whether the compressed data stopped at a member's end or in
    // the middle of one.
    bool zipOpen = false, zipMemberEnded = false;
    std::vector<char> inflated;
    std::string batch; // text held back while the parser sits on an unfinished piece of markup
    unsigned long long parsed = 0; // bytes handed to the parser
    std::optional<XmltvEnd> ended;
    std::string error;
    bool stopped = false;   // a handler stopped the parser: what it still reports is dropped
    std::string stopReason; // why, unless a callback failed
    std::exception_ptr failure;

    std::unordered_set<std::string, TransparentHash, std::equal_to<>> names;
    std::size_t nameBytes = 0;
    bool inDoctype = false;
    unsigned long long doctypeAt = 0;

    // Where the element handlers are.
    int depth = 0;
    enum class In { Other, Channel, Programme } in = In::Other;
    // Points into `programme` or at `displayName`, and is null while no text is wanted.
    std::string* field = nullptr; // the text being collected, directly inside depth 3
    bool fieldFull = false;
    XmltvProgramme programme;
    bool programmeUsable = false;
    std::string channelId, displayName;

    // inflateEnd() is called only if inflateInit2() succeeded, which is what zipOpen records.
    ~State() {
        if (parser)
            XML_ParserFree(parser);
        if (zipOpen)
            inflateEnd(&zip);
    }

    // XML_FALSE makes the stop final rather than a pause. XML_Parse then returns an error, and
    // parse() finds stopReason and reports it in place of expat's own message.
    void stop(std::string reason) {
        stopReason = std::move(reason);
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
    }

    // Bytes the parser has finished with.
    unsigned long long consumed() const {
        // Expat gives a negative index when it has no position yet, and that would become a huge
        // unsigned number.
        return static_cast<unsigned long long>(
            std::max<XML_Index>(XML_GetCurrentByteIndex(parser), 0));
    }

    std::string where() const {
        return "linha " + std::to_string(XML_GetCurrentLineNumber(parser));
    }

    // False once the parser has been told to stop.
    bool knownName(const XML_Char* name) {
        std::string_view s(name);
        if (names.find(s) != names.end())
            return true;
        // Only names not seen before are counted, so a long guide with the usual few elements
        // never comes near the limit.
        nameBytes += s.size();
        if (nameBytes > kMaxNameBytes) {
            stop("O guia usa nomes de elementos e atributos demais (" + where() + ").");
            return false;
        }
        names.emplace(s);
        return true;
    }

    // Handlers run inside the C parser: nothing may leave them by an exception. One from a
    // callback (or from the zone conversion) stops the read and is thrown again to the feeder.
    template <class F> void call(F&& f) {
        if (stopped)
            return;
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
            stopped = true;
            XML_StopParser(parser, XML_FALSE);
        }
    }

    void startElement(const XML_Char* name, const XML_Char** atts) {
        // The root is depth 1, programmes and channels depth 2, their fields depth 3. Returning
        // early with depth already raised is harmless, because call() drops the handlers that
        // follow a stop.
        if (++depth > limits.maxDepth)
            return stop("O guia aninha elementos mais fundo que " +
                        std::to_string(limits.maxDepth) + " níveis (" + where() + ").");
        if (!knownName(name))
            return;
        // Attributes come as name, value, name, value and a null, so steps of two visit the names.
        for (auto a = atts; *a; a += 2)
            if (!knownName(*a))
                return;
        if (depth == 2 && std::strcmp(name, "programme") == 0) {
            in = In::Programme;
            programme = {};
            // In this block `stop` is the programme's end time and hides the method of that name.
            std::optional<long long> start, stop;
            for (auto a = atts; *a; a += 2) {
                if (std::strcmp(a[0], "start") == 0)
                    start = parseXmltvTime(a[1], zoneless);
                else if (std::strcmp(a[0], "stop") == 0)
                    stop = parseXmltvTime(a[1], zoneless);
                else if (std::strcmp(a[0], "channel") == 0)
                    appendBounded(programme.channel, a[1], limits.maxText);
            }
            // A programme lacking a valid time, a positive length or a channel is still walked
            // through to its end tag, but endElement() does not deliver it.
            programmeUsable = start && stop && *stop > *start && !programme.channel.empty();
            programme.start = start.value_or(0);
            programme.stop = stop.value_or(0);
        } else if (depth == 2 && std::strcmp(name, "channel") == 0) {
            in = In::Channel;
            channelId.clear();
            displayName.clear();
            for (auto a = atts; *a; a += 2)
                if (std::strcmp(a[0], "id") == 0)
                    appendBounded(channelId, a[1], limits.maxText);
        } else if (depth == 3 && in == In::Programme) {
            // The first title with text wins: a later one, say in another language, is taken only
            // while the title is still empty.
            if (std::strcmp(name, "title") == 0 && programme.title.empty())
                field = &programme.title;
            else if (std::strcmp(name, "desc") == 0 && programme.description.empty())
                field = &programme.description;
            fieldFull = false;
        } else if (depth == 3 && in == In::Channel) {
            if (std::strcmp(name, "display-name") == 0 && displayName.empty())
                field = &displayName;
            fieldFull = false;
        }
    }

    void endElement() {
        // The tests use the depth of the element being closed, so it is lowered only at the end.
        if (depth == 3 && field) {
            // Blanks before the text were never kept; those after it go here.
            field->resize(trimmed(*field).size());
            field = nullptr;
        } else if (depth == 2 && in == In::Programme) {
            in = In::Other;
            // onProgramme is called without a check for an empty function, unlike onChannel, so
            // the reader has to be given one. The moved-from programme is reset at the next start
            // tag.
            if (programmeUsable)
                onProgramme(std::move(programme));
        } else if (depth == 2 && in == In::Channel) {
            in = In::Other;
            if (!channelId.empty() && onChannel)
                onChannel(channelId, displayName);
        }
        --depth;
    }

    void text(const XML_Char* s, int length) {
        // Text of elements nested inside a field is left out: `a<b>x</b>c` in a title gives "ac".
        if (!field || fieldFull || depth != 3)
            return;
        std::string_view part(s, static_cast<std::size_t>(length));
        // Expat may deliver one text in several parts, so leading blanks are dropped until
        // something has been kept, not just in the first part.
        if (field->empty())
            while (!part.empty() && isBlank(part.front()))
                part.remove_prefix(1);
        fieldFull = appendBounded(*field, part, limits.maxText);
    }

    // The batch is released here. parse() may have been reading from it, but XML_Parse has
    // returned by the time this is called.
    void end(XmltvEnd how, std::string why) {
        ended = how;
        error = std::move(why);
        batch.clear();
        batch.shrink_to_fit();
    }

    // The caller must have added `size` to `parsed` already, since the pending count below is
    // taken from it.
    void parse(const char* data, std::size_t size, bool final) {
        if (ended)
            return;
        if (XML_Parse(parser, data, static_cast<int>(size), final ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            // A stored exception comes first: the verdict is Cut, and feed() or finish() then
            // throws it. Next is a stop of our own, and last a syntax error found by expat.
            if (failure)
                end(XmltvEnd::Cut, "A leitura do guia foi interrompida.");
            else if (!stopReason.empty())
                end(XmltvEnd::Malformed, stopReason);
            else
                end(XmltvEnd::Malformed, "O guia não é XML válido (" + where() + ": " +
                                             XML_ErrorString(XML_GetErrorCode(parser)) + ").");
            return;
        }
        // The parser keeps a piece of markup it has not finished whole, however long.
        auto pending = parsed - consumed();
        // A document type declaration made of many short parts is consumed as it goes and keeps
        // `pending` small, so its whole length is measured from doctypeAt instead.
        if (pending > limits.maxMarkup)
            end(XmltvEnd::Malformed, "O guia tem uma marcação maior que " +
                                         sizeText(limits.maxMarkup) + " (" + where() + ").");
        else if (inDoctype && parsed - doctypeAt > limits.maxMarkup)
            end(XmltvEnd::Malformed,
                "A declaração de tipo do guia passa de " + sizeText(limits.maxMarkup) + ".");
    }

    // Uncompressed bytes in order. The parser rescans an unfinished piece of markup on every
    // call, so while it holds one, input waits until at least as much again has come.
    void take(const char* data, std::size_t size) {
        while (size > 0 && !ended) {
            // Checked before each piece, so time spent in a callback is noticed when the next
            // piece is taken.
            if (std::chrono::steady_clock::now() > deadline)
                return cut("A leitura do guia passou de " + std::to_string(limits.maxTime.count()) +
                           " s.");
            // This point is reached only with input left, so a guide of exactly maxBytes still
            // passes and one byte more cuts it. Bytes held in the batch count too, which keeps
            // `room` from wrapping.
            if (parsed + batch.size() >= limits.maxBytes)
                return cut("O guia passa do limite de " + sizeText(limits.maxBytes) + ".");
            auto room = limits.maxBytes - parsed - batch.size();
            auto pending = parsed - consumed();
            std::size_t wanted = std::max<std::size_t>(kPiece, pending);
            std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(
                {size, room, static_cast<unsigned long long>(wanted)}));
            // Goes straight to the parser if nothing is waiting and the input is at least as long
            // as the unfinished markup.
            if (batch.empty() && pending <= n) {
                parsed += n;
                parse(data, n, false);
            } else {
                batch.append(data, n);
                // With 10000 bytes pending and input in 4000s, the batch grows to 4000, 8000 and
                // 12000 and is parsed at the third. Past kPiece pending, a batch of kPiece is
                // enough.
                if (batch.size() >= std::min<unsigned long long>(pending, kPiece))
                    parseBatch(false);
            }
            data += n;
            size -= n;
        }
    }

    // With an empty batch and `final` set this still matters: it tells expat that the document is
    // over.
    void parseBatch(bool final) {
        parsed += batch.size();
        parse(batch.data(), batch.size(), final);
        batch.clear();
    }

    // What was taken within the bounds is still read.
    void cut(std::string why) {
        if (!batch.empty())
            parseBatch(false);
        // Parsing the batch may itself have ended the read, for instance with a syntax error, and
        // that verdict is kept.
        if (!ended)
            end(XmltvEnd::Cut, std::move(why));
    }

    void inflateSome(const char* data, std::size_t size) {
        zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zip.avail_in = static_cast<uInt>(size);
        // A full output buffer may mean that zlib holds more output, so the loop goes on even
        // after the input has run out.
        while (!ended && (zip.avail_in > 0 || zip.avail_out == 0)) {
            if (zipMemberEnded) {
                // The flag stays set when input ends together with a member, since finish() reads
                // it. Further bytes have to begin a new member.
                if (zip.avail_in == 0)
                    break;
                // Another gzip member follows the one that ended.
                if (inflateReset(&zip) != Z_OK)
                    return end(XmltvEnd::Malformed, "O guia compactado está corrompido.");
                zipMemberEnded = false;
            }
            zip.next_out = reinterpret_cast<Bytef*>(inflated.data());
            zip.avail_out = static_cast<uInt>(inflated.size());
            int status = inflate(&zip, Z_NO_FLUSH);
            // Z_BUF_ERROR is no corruption: zlib cannot advance without more input, so the loop
            // leaves and waits for the next chunk.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                return end(XmltvEnd::Malformed, "O guia compactado está corrompido.");
            take(inflated.data(), inflated.size() - zip.avail_out);
            if (status == Z_STREAM_END)
                zipMemberEnded = true;
            else if (status == Z_BUF_ERROR)
                break;
        }
    }

    void route(const char* data, std::size_t size) {
        if (source == Source::Gzip) {
            while (size > 0 && !ended) {
                // zlib counts its input in a uInt, which can be narrower than size_t, so larger
                // chunks go in slices.
                std::size_t n = std::min<std::size_t>(size, UINT_MAX);
                inflateSome(data, n);
                data += n;
                size -= n;
            }
        } else {
            take(data, size);
        }
    }

    void open() {
        if (source != Source::Gzip)
            return;
        inflated.resize(kPiece);
        // 15 selects the largest window and adding 16 makes zlib expect a gzip header and trailer.
        if (inflateInit2(&zip, 15 + 16) != Z_OK)
            return end(XmltvEnd::Malformed, "Sem memória para descompactar o guia.");
        zipOpen = true;
    }
};

XmltvReader::XmltvReader(
    XmltvLimits limits, LocalToUtc zoneless, std::function<void(XmltvProgramme&&)> onProgramme,
    std::function<void(const std::string& id, const std::string& displayName)> onChannel)
    : m_state(std::make_unique<State>()) {
    auto& s = *m_state;
    s.limits = limits;
    s.zoneless = std::move(zoneless);
    s.onProgramme = std::move(onProgramme);
    s.onChannel = std::move(onChannel);
    // The clock starts at construction, so waiting for the first chunk counts as reading time.
    s.deadline = std::chrono::steady_clock::now() + limits.maxTime;
    s.parser = XML_ParserCreate(nullptr);
    // The reader is then already ended: feed() returns false and finish() gives this verdict,
    // neither touching the null parser.
    if (!s.parser) {
        s.end(XmltvEnd::Malformed, "Sem memória para ler o guia.");
        return;
    }
    XML_SetUserData(s.parser, &s);
    // Expat takes plain function pointers, so the lambdas capture nothing and get the State
    // through the user data.
    XML_SetElementHandler(
        s.parser,
        [](void* u, const XML_Char* name, const XML_Char** atts) {
            auto& s = *static_cast<State*>(u);
            s.call([&] { s.startElement(name, atts); });
        },
        [](void* u, const XML_Char*) {
            auto& s = *static_cast<State*>(u);
            s.call([&] { s.endElement(); });
        });
    XML_SetCharacterDataHandler(s.parser, [](void* u, const XML_Char* text, int length) {
        auto& s = *static_cast<State*>(u);
        s.call([&] { s.text(text, length); });
    });
    XML_SetDoctypeDeclHandler(
        s.parser,
        [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto& s = *static_cast<State*>(u);
            s.inDoctype = true;
            s.doctypeAt = static_cast<unsigned long long>(XML_GetCurrentByteIndex(s.parser));
        },
        [](void* u) { static_cast<State*>(u)->inDoctype = false; });
    // Nothing outside the guide is ever read: no external DTD, no external entities (they have
    // no handler, so the parser skips them).
    XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Expanded entities may reach 20 times the bytes fed before XML_Parse fails, which parse()
    // reports as malformed. The ratio is enforced once 1 MiB has been processed, so small guides
    // are not refused for it.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(s.parser, 20.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(s.parser, 1 << 20);
}

// Defined here because destroying m_state needs the complete State type.
XmltvReader::~XmltvReader() = default;

// False means that no more data is wanted. After an exception the read is over too, and later
// calls return false.
bool XmltvReader::feed(const char* data, std::size_t size) {
    auto& s = *m_state;
    if (s.ended)
        return false;
    if (s.source == State::Source::Unknown && size > 0) {
        if (!s.haveFirstByte) {
            s.firstByte = *data++;
            --size;
            s.haveFirstByte = true;
        }
        // One byte does not settle the format; nothing is parsed yet and the caller should go on.
        if (size == 0)
            return true;
        // The second byte is only looked at. The stored first one is replayed through route()
        // before the rest, so the stream stays in order.
        s.source =
            s.firstByte == '\x1f' && *data == '\x8b' ? State::Source::Gzip : State::Source::Plain;
        s.open();
        s.route(&s.firstByte, 1);
    }
    s.route(data, size);
    if (s.failure) {
        // Cleared before throwing, so the same exception is not thrown a second time by finish().
        auto failure = std::exchange(s.failure, nullptr);
        std::rethrow_exception(failure);
    }
    return !s.ended;
}

// Can be called again: once there is a verdict, it is simply returned.
XmltvEnd XmltvReader::finish() {
    auto& s = *m_state;
    if (s.ended)
        return *s.ended;
    // Fewer than two bytes came, so the guide is read as plain text; an empty one is then
    // malformed, as it has no root element.
    if (s.source == State::Source::Unknown) {
        s.source = State::Source::Plain;
        if (s.haveFirstByte)
            s.route(&s.firstByte, 1);
    }
    if (!s.ended && s.source == State::Source::Gzip && !s.zipMemberEnded)
        s.end(XmltvEnd::Malformed, "O guia compactado terminou antes do fim.");
    // Needed even with nothing held back, because expat reports unclosed elements only on the
    // final call.
    if (!s.ended)
        s.parseBatch(true);
    if (s.failure) {
        auto failure = std::exchange(s.failure, nullptr);
        std::rethrow_exception(failure);
    }
    if (!s.ended)
        s.end(XmltvEnd::Complete, "");
    return *s.ended;
}

XmltvEnd XmltvReader::end() const {
    // Also Complete while the read is still going on, so ask after feed() has returned false or
    // finish() has been called.
    return m_state->ended.value_or(XmltvEnd::Complete);
}

std::string XmltvReader::error() const {
    return m_state->error;
}

unsigned long long XmltvReader::bytesRead() const {
    // Counts bytes after decompression, without those still waiting in the batch.
    return m_state->parsed;
}

} // namespace palomir::server
