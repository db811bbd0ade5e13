// The demo provider's programme guide: XMLTV, the two JSON listings, catch-up and the quirks of
// real panels it can play; its playlists: get.php and the hand-made list with real lists' quirks.
#include "server_fixture.h"

#include <expat.h>
#include <zlib.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

using namespace palomir::test;

namespace {

// Seconds in a day; times in these tests are whole seconds since the epoch unless a name says
// minutes.
constexpr long long kDay = 86400;
// Already in query form, so it is appended straight after the "?" of a path.
const std::string kCredentials = "username=demo&password=demo";

long long nowUtc() {
    return static_cast<long long>(std::time(nullptr));
}

struct XmlChannel {
    std::string id, name;
};

struct XmlProgramme {
    std::string start, stop, channel, title, desc;
};

// An XMLTV document read with expat, the way a guide importer reads one.
struct Xmltv {
    bool ok = false;
    std::string error;
    std::vector<XmlChannel> channels;
    std::vector<XmlProgramme> programmes;

    // Reads the whole document in one call and never throws on bad XML: the caller looks at ok,
    // and error holds expat's message. What was collected before the error stays in the vectors.
    static Xmltv parse(const std::string& body) {
        Xmltv doc;
        struct State {
            Xmltv* doc;
            // The string that character data goes to at the moment, or null outside the elements
            // of interest. It points into the last element of a vector, so it must be dropped
            // before another push_back can move the elements.
            std::string* text = nullptr;
        } state{&doc};
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, &state);
        // Expat takes plain function pointers, so these lambdas capture nothing and reach the
        // state through the user data pointer.
        XML_SetElementHandler(
            parser,
            [](void* data, const XML_Char* name, const XML_Char** attrs) {
                auto s = static_cast<State*>(data);
                auto attr = [&](const char* key) {
                    // Expat passes attributes as name, value, name, value and a closing null,
                    // hence the step of two. A missing attribute comes back as an empty string.
                    for (int i = 0; attrs[i]; i += 2)
                        if (std::strcmp(attrs[i], key) == 0)
                            return std::string(attrs[i + 1]);
                    return std::string();
                };
                std::string tag = name;
                // A channel or programme is added when its tag opens, with its attributes; its
                // texts are filled in later through the text pointer. The checks for an empty
                // vector keep back() valid if a title or name comes before its parent.
                if (tag == "channel")
                    s->doc->channels.push_back({attr("id"), {}});
                else if (tag == "programme")
                    s->doc->programmes.push_back(
                        {attr("start"), attr("stop"), attr("channel"), {}, {}});
                else if (tag == "display-name" && !s->doc->channels.empty())
                    s->text = &s->doc->channels.back().name;
                else if (tag == "title" && !s->doc->programmes.empty())
                    s->text = &s->doc->programmes.back().title;
                else if (tag == "desc" && !s->doc->programmes.empty())
                    s->text = &s->doc->programmes.back().desc;
            },
            [](void* data, const XML_Char*) { static_cast<State*>(data)->text = nullptr; });
        // Expat may hand over the text of one element in several pieces, for instance around an
        // entity, so the pieces are appended and not assigned.
        XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int n) {
            auto state = static_cast<State*>(data);
            if (state->text)
                state->text->append(s, static_cast<size_t>(n));
        });
        // The final 1 marks the end of the input, so a guide cut off in the middle is an error and
        // not a shorter guide.
        doc.ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
        if (!doc.ok)
            doc.error = XML_ErrorString(XML_GetErrorCode(parser));
        // The error code is taken from the parser, so it can be freed only after that.
        XML_ParserFree(parser);
        return doc;
    }
};

// "YYYYMMDDHHMMSS +HHMM" as UTC; a time without an offset is in the panel's zone.
std::optional<long long> xmltvUtc(const std::string& text, int panelOffsetMinutes) {
    std::tm t{};
    // The first 14 characters are the date and time; a shorter text or one strptime can't read
    // gives no value.
    if (text.size() < 14 || !strptime(text.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &t))
        return std::nullopt;
    // timegm reads the fields as UTC, so the time zone of the machine running the test plays no
    // part. The offset is taken off at the end: midnight with "-0300" gives an offset of -180
    // minutes and so 03:00 UTC.
    long long local = timegm(&t);
    int offset = panelOffsetMinutes;
    // Anything after the time must be exactly a space, a sign and four digits' worth of
    // characters, 20 in all.
    if (text.size() > 14) {
        if (text.size() != 20 || text[14] != ' ' || (text[15] != '+' && text[15] != '-'))
            return std::nullopt;
        // Hours and minutes are added before the sign is applied, so the sign covers both: "+0530"
        // gives 330 and "-0330" gives -210.
        offset = std::stoi(text.substr(16, 2)) * 60 + std::stoi(text.substr(18, 2));
        if (text[15] == '-')
            offset = -offset;
    }
    return local - offset * 60LL;
}

// To get a panel's local clock, callers add its offset to the instant first and then format the
// sum as if it were UTC.
std::string formatUtc(long long utc, const char* format) {
    std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The result and its ending null must fit in 64 bytes, which the short date formats used here
    // do.
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string decode64(const json& v) {
    return QByteArray::fromBase64(QByteArray::fromStdString(v.get<std::string>())).toStdString();
}

// Qt puts a replacement character in place of bytes that are not UTF-8, so bad input does not come
// back the same after the round trip.
bool validUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toUtf8().toStdString() ==
           s;
}

// A status of 0 means that no complete answer came; the body may still hold the part that was
// received.
struct Fetched {
    int status = 0;
    httplib::Headers headers;
    std::string body;
};

// Asks for an uncompressed answer unless the caller passes other headers, so most tests can read
// the body directly.
Fetched fetch(const ProviderProcess& provider, const std::string& path,
              httplib::Headers headers = {{"Accept-Encoding", "identity"}}) {
    httplib::Client client("127.0.0.1", provider.port());
    // With decompression on, the client would unpack gzip itself and the tests could not check the
    // bytes that were sent.
    client.set_decompress(false);
    client.set_read_timeout(60);
    Fetched out;
    // With a receiver the body is passed to the lambda piece by piece, so it is gathered here and
    // not taken from the response.
    auto r = client.Get(path, headers, [&](const char* data, size_t n) {
        out.body.append(data, n);
        return true;
    });
    if (r) {
        out.status = r->status;
        out.headers = r->headers;
    }
    return out;
}

// The action is raw query text that brings its own "&"; without one the panel answers with the
// account and server details. Any status but 200 gives null, and a body that is not JSON gives a
// discarded value, with no exception thrown.
json api(const ProviderProcess& provider, const std::string& action = {}) {
    auto r = fetch(provider, "/player_api.php?" + kCredentials + action);
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
}

// A refused guide comes back as a document with ok false and the status as its error, so callers
// need one check for both bad HTTP and bad XML.
Xmltv guide(const ProviderProcess& provider) {
    auto r = fetch(provider, "/xmltv.php?" + kCredentials);
    if (r.status == 200)
        return Xmltv::parse(r.body);
    Xmltv failed;
    failed.error = "status " + std::to_string(r.status);
    return failed;
}

// Null and the empty string are kept apart because channelsWithoutIds expects both kinds of
// missing id.
std::map<std::string, std::string> guideIds(const ProviderProcess& provider) {
    std::map<std::string, std::string> ids; // stream id → epg_channel_id ("null" for null)
    for (const auto& c : api(provider, "&action=get_live_streams"))
        ids[std::to_string(c["stream_id"].get<int>())] =
            c["epg_channel_id"].is_null() ? "null" : c["epg_channel_id"].get<std::string>();
    return ids;
}

// The same limit goes with both actions. The tests expect it to bound get_short_epg to five rows,
// while get_simple_data_table still returns its whole window.
json epgListings(const ProviderProcess& provider, const std::string& action, int stream) {
    return api(provider, "&action=" + action + "&stream_id=" + std::to_string(stream) +
                             "&limit=5")["epg_listings"];
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of accented letters are where char is signed.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The catch-up start "YYYY-MM-DD:HH-MM" of `utc` in a zone `offset` minutes from UTC.
std::string archiveStart(long long utc, int offset) {
    // With an offset of -180, an instant at 03:00 UTC is written as "00-00" of the same date.
    // Seconds are dropped, so the start is moved back to the whole minute.
    return formatUtc(utc + offset * 60LL, "%Y-%m-%d:%H-%M");
}

// Sets complete only if the gzip stream reached its end with no bytes left after it, so both a cut
// stream and trailing data are noticed.
std::string inflateGzip(const std::string& in, bool* complete) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip wrapper and nothing
    // else; a bare zlib stream would fail.
    inflateInit2(&z, 15 + 16);
    // The cast satisfies zlib's non-const pointer; inflate only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[1 << 16];
    int rc;
    // Each round offers the whole buffer again and keeps the part that was filled. Input that
    // stops early ends the loop too, since inflate then returns an error for lack of progress
    // instead of Z_OK.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    *complete = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

// Asks ffprobe, which must be on the path, for the duration. If it can't start, fails or takes
// more than a minute, the result is -1, which falls outside the range the caller accepts.
double probedSeconds(const std::string& url) {
    QProcess probe;
    // The csv option leaves out the section name, so the output is just the number.
    probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                            QString::fromStdString(url)});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return -1;
    return probe.readAllStandardOutput().trimmed().toDouble();
}

// Header names match in any case, as httplib's container compares them that way. An absent header
// and an empty one look the same here.
std::string header(const Fetched& r, const char* name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

// The lines of a playlist without their ends, CRLF or LF, nor a byte order mark.
std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    // A byte order mark takes three bytes, so reading starts at 3 when there is one; otherwise the
    // first line would not compare equal to "#EXTM3U".
    for (size_t start = body.starts_with("\xEF\xBB\xBF") ? 3 : 0; start < body.size();) {
        auto end = body.find('\n', start);
        auto line = body.substr(start, end == std::string::npos ? end : end - start);
        if (line.ends_with('\r'))
            line.pop_back();
        out.push_back(std::move(line));
        // A last line without a newline is still returned, and a final newline adds no empty line:
        // "a\r\nb\n" gives "a" and "b".
        start = end == std::string::npos ? body.size() : end + 1;
    }
    return out;
}

// Counts entries by their tag and not by their address, so the tests can compare the two counts
// and notice a tag without an address.
size_t entryCount(const std::string& body) {
    auto all = lines(body);
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [](auto& l) { return l.starts_with("#EXTINF"); }));
}

// The lines that are neither tags nor empty.
std::vector<std::string> addresses(const std::string& body) {
    std::vector<std::string> out;
    for (auto& l : lines(body))
        if (!l.empty() && !l.starts_with("#"))
            out.push_back(l);
    return out;
}

// The expected sizes come from the player API, which makes them a second source to hold the
// playlists against.
struct Counts {
    size_t channels = 0, movies = 0, episodes = 0;
};

// The episodes of a series as get_series_info lists them, whichever shape it takes.
std::vector<json> episodesOf(const ProviderProcess& provider, const json& series) {
    const auto info = api(provider, "&action=get_series_info&series_id=" +
                                        std::to_string(series["series_id"].get<int>()));
    std::vector<json> out;
    // Iterating a JSON object or an array yields its values either way, so seasons keyed by number
    // and seasons in a plain list go through the same loop.
    for (const auto& season : info["episodes"])
        out.insert(out.end(), season.begin(), season.end());
    return out;
}

// This sends one request per series on top of the three lists, so its cost grows with the catalog.
Counts catalogCounts(const ProviderProcess& provider) {
    Counts c{api(provider, "&action=get_live_streams").size(),
             api(provider, "&action=get_vod_streams").size(), 0};
    for (const auto& s : api(provider, "&action=get_series"))
        c.episodes += episodesOf(provider, s).size();
    return c;
}

std::string streamType(const std::string& address) {
    static const std::map<std::string, std::string> types = {
        {"ts", "video/mp2t"},
        {"m3u8", "application/vnd.apple.mpegurl"},
        {"mp4", "video/mp4"},
        {"mkv", "video/x-matroska"}};
    // The extension is what follows the last dot. Without a dot, rfind gives npos and adding 1
    // wraps to 0, so the whole text is looked up and nothing is found.
    auto it = types.find(address.substr(address.rfind('.') + 1));
    return it == types.end() ? std::string() : it->second;
}

// Whether `target` starts a stream of the type its extension names; its first bytes are read
// and the rest left, so an endless live TS does too.
bool streams(const ProviderProcess& provider, const std::string& target) {
    httplib::Client client("127.0.0.1", provider.port());
    client.set_read_timeout(20);
    int status = 0;
    std::string type;
    size_t bytes = 0;
    // Returning false from the body receiver cancels the transfer after the first piece. Get then
    // reports a failure even for a good stream, so its result is ignored and the values captured
    // by the two callbacks decide.
    client.Get(
        target,
        [&](const httplib::Response& r) {
            status = r.status;
            type = r.get_header_value("Content-Type");
            return true;
        },
        [&](const char*, size_t n) {
            bytes += n;
            return false;
        });
    // All three are needed: the status alone would accept an empty body, and the type catches an
    // error page sent with status 200.
    return status == 200 && bytes > 0 && type == streamType(target);
}

// The first address of a playlist read at `listPath` that does not start a stream of the
// provider once resolved against the list's own address (what follows '|' is for players);
// empty when all do.
std::string firstDead(const ProviderProcess& provider, const std::string& listPath,
                      const std::string& body) {
    // Relative addresses are resolved against the full address of the list, so the list path must
    // be the one the body was really fetched from.
    const QUrl list(QString::fromStdString(provider.baseUrl() + listPath));
    for (const auto& address : addresses(body)) {
        // When there is no bar, find gives npos and substr keeps the whole address.
        auto url =
            list.resolved(QUrl(QString::fromStdString(address.substr(0, address.find('|')))));
        // An address on another host or port counts as dead without being requested. Dropping
        // scheme and authority leaves the path and query, still percent-encoded, which is the form
        // the HTTP client is given.
        if (url.host() != "127.0.0.1" || url.port() != provider.port() ||
            !streams(provider,
                     url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString()))
            return address;
    }
    return {};
}

} // namespace

// Each test starts a provider process of its own, with options that switch on the quirk under
// test, and talks to it over HTTP as a player would. No state passes from one test to the next, so
// they can run alone or in any order. The free functions above fetch and decode; the tests compare
// one interface of the provider with another.
class TestProviderGuide : public QObject {
    Q_OBJECT

private slots:
    void guideTimes_data();
    void guideTimes();
    void gzipWhenAsked_data();
    void gzipWhenAsked();
    void bigGuideIsStreamed();
    void refusedWithoutAccount();
    void channelsCarryIdsAndArchives();
    void listings_data();
    void listings();
    void timeshift_data();
    void timeshift();
    void timeshiftRangeAndSegments();
    void channelsWithoutIds();
    void sharedIds();
    void lackingChannels();
    void missingGuide();
    void endlessGuide();
    void playlist_data();
    void playlist();
    void playlistEncodesCredentials();
    void bigPlaylistIsStreamed();
    void quirksPlaylist();
    void quirksRefused_data();
    void quirksRefused();
};

void TestProviderGuide::guideTimes_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("zone");
    QTest::addColumn<int>("offset"); // minutes from UTC of the panel's clock
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("shift");
    QTest::addColumn<int>("daysAhead");
    QTest::newRow("default panel")
        << QStringList{} << "America/Sao_Paulo" << -180 << " -0300" << 0 << 8;
    // The zone name says nothing to a program here, so the offset can be learned only by comparing
    // the panel's clock with its timestamp.
    QTest::newRow("zone as free text, its own offset")
        << QStringList{"--guide-zone", "Brasília", "--guide-offset", "-120"} << "Brasília" << -120
        << " -0200" << 0 << 8;
    QTest::newRow("half an hour east")
        << QStringList{"--guide-zone", "GMT+5:30", "--guide-offset", "330"} << "GMT+5:30" << 330
        << " +0530" << 0 << 8;
    // With an empty suffix the times are 14 characters long and xmltvUtc has to fall back on the
    // offset it is given.
    QTest::newRow("local times without offset")
        << QStringList{"--guide-no-offset"} << "America/Sao_Paulo" << -180 << "" << 0 << 8;
    // The shift moves the programmes and not the panel's clock, so the offset stays -180 while the
    // days in the guide begin at 00:45 local time.
    QTest::newRow("guide 45 minutes off")
        << QStringList{"--guide-shift", "45"} << "America/Sao_Paulo" << -180 << " -0300" << 45 << 8;
    QTest::newRow("three days ahead")
        << QStringList{"--guide-days", "3"} << "America/Sao_Paulo" << -180 << " -0300" << 0 << 3;
}

// The XMLTV guide means the same instants as the JSON listings, whatever the zone quirk; the
// panel's days start at its local midnight (plus the shift) and every channel runs without gaps.
void TestProviderGuide::guideTimes() {
    QFETCH(QStringList, args);
    QFETCH(QString, zone);
    QFETCH(int, offset);
    QFETCH(QString, suffix);
    QFETCH(int, shift);
    QFETCH(int, daysAhead);
    ProviderProcess provider(args);
    QVERIFY2(provider.running(), qPrintable(provider.startError()));

    // Taken before the request, as the provider reads its own clock at some moment between this
    // and the next reading.
    const long long before = nowUtc();
    auto info = api(provider)["server_info"];
    QVERIFY(info["timezone"].is_string() && info["timestamp_now"].is_number_integer() &&
            info["time_now"].is_string());
    QCOMPARE(QString::fromStdString(info["timezone"].get<std::string>()), zone);
    const long long stamp = info["timestamp_now"].get<long long>();
    QVERIFY(stamp >= before - 1 && stamp <= nowUtc() + 1);
    // The panel's text clock has to show the same instant as the timestamp, moved by the offset.
    QCOMPARE(info["time_now"].get<std::string>(), formatUtc(stamp + offset * 60LL, "%F %T"));
    // What a client reads as the panel's offset when the zone is no IANA name.
    std::tm local{};
    QVERIFY(strptime(info["time_now"].get<std::string>().c_str(), "%Y-%m-%d %H:%M:%S", &local));
    const long long seen = timegm(&local) - stamp;
    // Rounds to the nearest quarter of an hour, 900 seconds, so a few seconds of drift don't
    // matter. For -10800, adding -450 gives -11250, divided by 900 gives -12 after truncation, and
    // times 15 gives -180. The half step takes the sign of the value because integer division
    // truncates towards zero.
    const int panelOffset = static_cast<int>((seen + (seen < 0 ? -450 : 450)) / 900 * 15);
    QCOMPARE(panelOffset, offset);

    auto doc = guide(provider);
    // A second reading after the download. The provider placed its window between the two
    // readings, so each edge below is compared with whichever one allows for the delay.
    const long long now = nowUtc();
    QVERIFY2(doc.ok, doc.error.c_str());
    QCOMPARE(doc.channels.size(), size_t(12));
    // byChannel keeps the document's order, which the check for gaps relies on; byStart is keyed
    // by instant, so that rows of the JSON listing can be looked up.
    std::map<std::string, std::vector<std::pair<long long, long long>>> byChannel;
    std::map<std::string, std::map<long long, std::pair<long long, std::string>>> byStart;
    for (const auto& p : doc.programmes) {
        for (const auto& t : {p.start, p.stop})
            QVERIFY2(t.size() == 14 + size_t(suffix.size()) && t.substr(14) == suffix.toStdString(),
                     t.c_str());
        // The inferred offset is used only where a time carries none; a written offset takes
        // precedence inside xmltvUtc.
        auto start = xmltvUtc(p.start, panelOffset), stop = xmltvUtc(p.stop, panelOffset);
        QVERIFY(start && stop);
        byChannel[p.channel].push_back({*start, *stop});
        byStart[p.channel][*start] = {*stop, p.title};
        QVERIFY(!p.title.empty() && !p.desc.empty());
    }
    QCOMPARE(byChannel.size(), size_t(12));
    for (const auto& [channel, list] : byChannel) {
        // From 2 days back to the days ahead, whole programmes, one after another.
        QVERIFY(list.front().first <= now - 2 * kDay && list.front().second > before - 2 * kDay);
        // The last programme must reach the end of the window but begin before it, so the guide
        // stops with the programme that crosses the edge and doesn't run on.
        QVERIFY(list.back().second >= before + daysAhead * kDay &&
                list.back().first < now + daysAhead * kDay);
        // Each local midnight (moved by the shift) in the guide is where a programme starts.
        int midnights = 0, startsAtMidnight = 0;
        // Looks at every minute of the guide, which is fine enough because midnights fall on whole
        // minutes. With offset -180 and shift 45 the sum moves by -225 minutes, so the match is at
        // 03:45 UTC.
        for (long long t = list.front().first; t < list.back().second; t += 60)
            midnights += (t + (offset - shift) * 60LL) % kDay == 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const long long minutes = (list[i].second - list[i].first) / 60;
            QVERIFY2(minutes == 30 || minutes == 45 || minutes == 60 || minutes == 90,
                     qPrintable(QString("%1 minutes").arg(minutes)));
            // Start equal to the previous stop rules out gaps and overlaps in one comparison.
            if (i > 0)
                QCOMPARE(list[i].first, list[i - 1].second);
            startsAtMidnight += (list[i].first + (offset - shift) * 60LL) % kDay == 0;
        }
        // Makes sure that the equality below doesn't hold just because no midnight was found.
        QVERIFY(midnights >= 2 + daysAhead);
        // Starts don't repeat within a channel, so equal counts mean that each midnight found
        // above is the start of a programme.
        QCOMPARE(startsAtMidnight, midnights);
    }

    // The JSON listing of the first channel: the same programmes at the same instants.
    auto table = epgListings(provider, "get_simple_data_table", 5000);
    // The listing is asked for by stream number but the guide is keyed by channel id, so guideIds
    // translates between them.
    const auto& xml = byStart[guideIds(provider)["5000"]];
    QVERIFY(!xml.empty());
    int compared = 0;
    for (const auto& row : table) {
        long long start = std::stoll(row["start_timestamp"].get<std::string>());
        // The two answers are given at slightly different times and their windows may differ at
        // the edges, so only the common part is compared.
        if (start < xml.begin()->first || start > xml.rbegin()->first)
            continue;
        auto it = xml.find(start);
        QVERIFY2(it != xml.end(), qPrintable(QString("no programme at %1").arg(start)));
        QCOMPARE(std::stoll(row["stop_timestamp"].get<std::string>()), it->second.first);
        QCOMPARE(decode64(row["title"]), it->second.second);
        // The text start is in the panel's local time, while the timestamp next to it is UTC.
        QCOMPARE(row["start"].get<std::string>(), formatUtc(start + offset * 60LL, "%F %T"));
        ++compared;
    }
    // Guards against a loop that skipped nearly everything. With the default 8 days ahead it asks
    // for more than 240 matching rows.
    QVERIFY(compared > 24 * (2 + daysAhead));
}

void TestProviderGuide::gzipWhenAsked_data() {
    QTest::addColumn<QString>("acceptEncoding");
    QTest::addColumn<bool>("gzip");
    QTest::newRow("gzip") << "gzip" << true;
    // The provider has to find gzip anywhere in the list and not only when it comes first.
    QTest::newRow("several, brotli first") << "br, gzip, deflate" << true;
    QTest::newRow("none") << "identity" << false;
}

void TestProviderGuide::gzipWhenAsked() {
    QFETCH(QString, acceptEncoding);
    QFETCH(bool, gzip);
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto r = fetch(provider, "/xmltv.php?" + kCredentials,
                   {{"Accept-Encoding", acceptEncoding.toStdString()}});
    QCOMPARE(r.status, 200);
    // This local lambda hides the free function of the same name and is bound to the one response.
    auto header = [&](const char* name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
    };
    // A chunked answer announces no length, as befits a guide that is produced while it is sent.
    QCOMPARE(header("Transfer-Encoding"), std::string("chunked"));
    std::string xml = r.body;
    if (gzip) {
        QCOMPARE(header("Content-Encoding"), std::string("gzip"));
        // These are the two bytes every gzip stream begins with; they show that the client left
        // the body packed.
        QVERIFY(r.body.size() > 2 && r.body.substr(0, 2) == "\x1f\x8b");
        bool complete = false;
        xml = inflateGzip(r.body, &complete);
        QVERIFY(complete);
        // The guide must shrink to less than a quarter, which shows real compression and not just
        // a gzip wrapper around stored data.
        QVERIFY(r.body.size() * 4 < xml.size());
    } else {
        QCOMPARE(header("Content-Encoding"), std::string());
    }
    QVERIFY(xml.starts_with("<?xml"));
    auto doc = Xmltv::parse(xml);
    QVERIFY2(doc.ok, doc.error.c_str());
    QCOMPARE(doc.channels.size(), size_t(12));
    // 12 channels over 10 days, at 16 programmes a day if each ran the longest 90 minutes, make
    // 1920; shorter programmes push the number above that.
    QVERIFY(doc.programmes.size() > 12 * 10 * 16);
}

// A guide of 1,600 channels (over 100 MB) leaves the provider's memory about where it started.
void TestProviderGuide::bigGuideIsStreamed() {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory in quarantine, which would count as the provider's.
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    // The child takes its environment when it starts, so the variable is changed just around the
    // constructor and then put back for the tests that follow.
    qputenv("ASAN_OPTIONS", options + ":quarantine_size_mb=0");
    ProviderProcess provider({"--channels", "1600"});
    qputenv("ASAN_OPTIONS", options);
#else
    ProviderProcess provider({"--channels", "1600"});
#endif
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    httplib::Client client("127.0.0.1", provider.port());
    client.set_read_timeout(60);
    // The body is counted and thrown away, so this process doesn't have to hold over 100 MB
    // itself.
    size_t bytes = 0;
    std::string tail;
    auto r = client.Get("/xmltv.php?" + kCredentials, {{"Accept-Encoding", "identity"}},
                        [&](const char* data, size_t n) {
                            bytes += n;
                            // Keeps just the latest piece; after the download that is the end of
                            // the document, where the closing tag shows that the guide was sent in
                            // full.
                            tail.assign(data, n);
                            return true;
                        });
    QVERIFY(r && r->status == 200);
    QVERIFY2(bytes > 100'000'000, qPrintable(QString::number(bytes)));
    QVERIFY(tail.ends_with("</tv>\n"));
    QFile status(QString("/proc/%1/status").arg(provider.pid()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    // VmHWM is the highest resident memory Linux has recorded for the process, so reading it after
    // the download still shows a peak reached in the middle.
    const QString peak = QString::fromUtf8(status.readAll()).section("VmHWM:", 1, 1);
    const long long peakKb = peak.section("kB", 0, 0).trimmed().toLongLong();
    QVERIFY(peakKb > 0);
    // A limit of 40 MB against more than 100 MB of guide: a provider that built the document in
    // memory before sending it could not pass.
    QVERIFY2(peakKb < 40 * 1024, qPrintable(QString("peak %1 kB").arg(peakKb)));
}

void TestProviderGuide::refusedWithoutAccount() {
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // A wrong password, an expired account and an unknown one all get the same 401 and an empty
    // body here, unlike get.php, which answers 403 for the expired account.
    for (auto credentials : {"username=demo&password=errada", "username=velho&password=senha",
                             "username=ninguem&password=demo"}) {
        auto r = fetch(provider, std::string("/xmltv.php?") + credentials);
        QCOMPARE(r.status, 401);
        QCOMPARE(r.body, std::string());
    }
}

// Every channel names its guide id; about half keep a catch-up archive of 3 to 7 days.
void TestProviderGuide::channelsCarryIdsAndArchives() {
    // Forty channels instead of the usual twelve, so that the share of archives and the spread of
    // their lengths can be judged.
    ProviderProcess provider({"--channels", "40"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto channels = api(provider, "&action=get_live_streams");
    QCOMPARE(channels.size(), size_t(40));
    std::set<std::string> ids;
    int archived = 0;
    std::set<int> durations;
    for (const auto& c : channels) {
        QVERIFY(c["epg_channel_id"].is_string());
        auto id = c["epg_channel_id"].get<std::string>();
        QVERIFY(id.ends_with(".br") && id == lower(id));
        ids.insert(id);
        if (c["tv_archive"] == 1) {
            ++archived;
            durations.insert(c["tv_archive_duration"].get<int>());
        } else {
            // A channel without an archive must say 0 days too, so a client that reads just the
            // duration isn't misled.
            QCOMPARE(c["tv_archive"], json(0));
            QCOMPARE(c["tv_archive_duration"], json(0));
        }
    }
    QCOMPARE(ids.size(), size_t(40));
    // Around half of 40, with some room on both sides. It also has to pass before the next line,
    // which reads the first element of a set that would be empty if no channel had an archive.
    QVERIFY(archived >= 14 && archived <= 26);
    // A set is sorted, so its ends are the shortest and the longest archive; more than two
    // distinct lengths show that they vary.
    QVERIFY(*durations.begin() >= 3 && *durations.rbegin() <= 7 && durations.size() > 2);
}

void TestProviderGuide::listings_data() {
    QTest::addColumn<int>("stream");
    QTest::addColumn<int>("archiveDays");
    QTest::newRow("with archive") << 5000 << 3;
    QTest::newRow("without archive") << 5001 << 0;
}

// get_short_epg from the current programme on, get_simple_data_table over the whole window with
// the programme on now and those that can be watched again.
void TestProviderGuide::listings() {
    QFETCH(int, stream);
    QFETCH(int, archiveDays);
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    const auto id = guideIds(provider)[std::to_string(stream)];
    // Checks that the row's number of days is what the panel itself announces, as the has_archive
    // expectations below are computed from it.
    for (const auto& c : api(provider, "&action=get_live_streams"))
        if (c["stream_id"] == stream)
            QCOMPARE(c["tv_archive_duration"].get<int>(), archiveDays);

    // A failed QVERIFY or QCOMPARE returns only from this lambda and not from the test, so after
    // every call the caller has to ask currentTestFailed and stop.
    auto check = [&](const json& rows) {
        std::set<std::string> programmeIds;
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            for (auto key : {"id", "epg_id", "title", "description", "lang", "start", "end",
                             "channel_id", "start_timestamp", "stop_timestamp"})
                QVERIFY2(row.contains(key) && row[key].is_string(), key);
            auto title = decode64(row["title"]), description = decode64(row["description"]);
            QVERIFY(!title.empty() && validUtf8(title));
            QVERIFY(description.size() > 20 && validUtf8(description));
            long long start = std::stoll(row["start_timestamp"].get<std::string>());
            long long stop = std::stoll(row["stop_timestamp"].get<std::string>());
            // The provider runs with its default clock, three hours behind UTC, so the text times
            // are 180 minutes earlier than the timestamps.
            QCOMPARE(row["start"].get<std::string>(), formatUtc(start - 180 * 60, "%F %T"));
            QCOMPARE(row["end"].get<std::string>(), formatUtc(stop - 180 * 60, "%F %T"));
            QCOMPARE(row["channel_id"].get<std::string>(), id);
            QCOMPARE(row["lang"], json("pt"));
            // Each row begins where the one before ended, so the listing is in order and has no
            // holes.
            if (i > 0)
                QCOMPARE(row["start_timestamp"], rows[i - 1]["stop_timestamp"]);
            programmeIds.insert(row["id"].get<std::string>());
        }
        // The set drops repeats, so equal sizes mean that every row has an id of its own.
        QCOMPARE(programmeIds.size(), rows.size());
    };

    const long long before = nowUtc();
    auto shortEpg = epgListings(provider, "get_short_epg", stream);
    const long long after = nowUtc();
    QCOMPARE(shortEpg.size(), size_t(5));
    check(shortEpg);
    if (QTest::currentTestFailed())
        return;
    // The first row must be the programme on the air when the provider answered. That moment lies
    // between the two readings, so it must have started by the later one and end after the earlier
    // one.
    QVERIFY(std::stoll(shortEpg[0]["start_timestamp"].get<std::string>()) <= after);
    QVERIFY(std::stoll(shortEpg[0]["stop_timestamp"].get<std::string>()) > before);

    auto table = epgListings(provider, "get_simple_data_table", stream);
    const long long now = nowUtc();
    check(table);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(std::stoll(table[0]["start_timestamp"].get<std::string>()) <= now - 2 * kDay);
    // Five seconds are allowed because now is read after the answer was made.
    QVERIFY(std::stoll(table.back()["stop_timestamp"].get<std::string>()) >= now + 8 * kDay - 5);
    int playing = 0, archived = 0;
    for (const auto& row : table) {
        long long start = std::stoll(row["start_timestamp"].get<std::string>());
        long long stop = std::stoll(row["stop_timestamp"].get<std::string>());
        // Rows clear of the seconds the answer took, at now and at the archive's edge.
        const long long edge = now - archiveDays * kDay;
        // For a channel without an archive the edge is now itself. Rows that start or stop within
        // about two seconds of these moments could go either way and are left out of the exact
        // checks.
        const bool clear =
            (stop <= now - 2 || start >= now + 2 || (start <= now - 2 && stop > now + 2)) &&
            std::abs(start - edge) > 2;
        if (clear) {
            QCOMPARE(row["now_playing"], json(start <= now && now < stop ? 1 : 0));
            // The whole programme must be over and its start must lie inside the archive; one that
            // began before the edge can't be watched again even if it ended after it.
            const bool past = stop <= now && start >= edge;
            QCOMPARE(row["has_archive"], json(archiveDays > 0 && past ? 1 : 0));
        }
        // The totals count all rows, also those skipped above, since exactly one programme is on
        // at any moment.
        playing += row["now_playing"].get<int>();
        archived += row["has_archive"].get<int>();
    }
    QCOMPARE(playing, 1);
    if (archiveDays > 0)
        QVERIFY(archived > 24);
    // An unknown channel gives an empty list and not null or an error, so a client can loop over
    // it as usual.
    QCOMPARE(epgListings(provider, "get_short_epg", 4999), json::array());
}

void TestProviderGuide::timeshift_data() {
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<int>("stream");
    QTest::addColumn<int>("minutesAgo");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<int>("status");
    QTest::newRow("an hour ago, TS") << "demo/demo" << 5000 << 60 << "ts" << 200;
    QTest::newRow("an hour ago, HLS") << "demo/demo" << 5000 << 60 << "m3u8" << 200;
    // 3 days are 4320 minutes: this row asks 4290 minutes back, inside the archive, and the next
    // asks 4350, just outside it.
    QTest::newRow("last day of the archive") << "demo/demo" << 5000 << 3 * 1440 - 30 << "ts" << 200;
    QTest::newRow("before the archive") << "demo/demo" << 5000 << 3 * 1440 + 30 << "ts" << 404;
    // A negative age puts the start half an hour ahead of now.
    QTest::newRow("in the future") << "demo/demo" << 5000 << -30 << "ts" << 404;
    QTest::newRow("channel without archive") << "demo/demo" << 5001 << 60 << "ts" << 404;
    QTest::newRow("unknown channel") << "demo/demo" << 4999 << 60 << "ts" << 404;
    QTest::newRow("wrong password") << "demo/errada" << 5000 << 60 << "ts" << 401;
}

// A catch-up start inside the channel's archive plays for the minutes asked; anything else is
// refused the way panels refuse it.
void TestProviderGuide::timeshift() {
    QFETCH(QString, credentials);
    QFETCH(int, stream);
    QFETCH(int, minutesAgo);
    QFETCH(QString, ext);
    QFETCH(int, status);
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // The parts are user, password, length in minutes, start in the panel's local time, and stream
    // with extension. A start given in UTC would be three hours off and could fall in the future.
    const std::string path = "/timeshift/" + credentials.toStdString() + "/2/" +
                             archiveStart(nowUtc() - minutesAgo * 60LL, -180) + "/" +
                             std::to_string(stream) + "." + ext.toStdString();
    auto r = fetch(provider, path);
    QCOMPARE(r.status, status);
    if (status != 200)
        return;
    if (ext == "ts") {
        // An MPEG transport stream is made of packets of 188 bytes, each beginning with 0x47, so
        // any byte lost or added where the loop repeats would break the pattern.
        QVERIFY(r.body.size() > 188 * 1000 && r.body.size() % 188 == 0);
        for (size_t at = 0; at < r.body.size(); at += 188)
            QVERIFY(r.body[at] == 0x47);
    } else {
        QVERIFY(r.body.starts_with("#EXTM3U") && r.body.ends_with("#EXT-X-ENDLIST\n"));
        // 60 segments of 2 seconds are the 120 seconds asked for; the end tag tells players that
        // the list is complete and not live.
        QCOMPARE(QString::fromStdString(r.body).count("#EXTINF:2.0,"), 60);
    }
    // Two minutes long for a player, with time running on through the repeats.
    const double seconds = probedSeconds(provider.baseUrl() + path);
    // A failed probe gives -1 and is refused by the lower bound. The small margin allows for the
    // length of the last frames.
    QVERIFY2(seconds > 119 && seconds < 121.5, qPrintable(QString::number(seconds)));
}

// Players seek in a catch-up TS with Range and read the HLS form segment by segment; both give
// the bytes of one and the same stream.
void TestProviderGuide::timeshiftRangeAndSegments() {
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // The start is computed once, so all the requests below name the same recording even if the
    // clock passes into the next minute.
    const std::string base =
        "/timeshift/demo/demo/1/" + archiveStart(nowUtc() - 3600, -180) + "/5000";
    auto whole = fetch(provider, base + ".ts");
    QCOMPARE(whole.status, 200);
    // One minute is five repeats of the loop: a range across the second repeat, off packets.
    const size_t from = whole.body.size() / 5 * 2 - 250'000, length = 500'000;
    // Both ends of an HTTP range are included, hence the -1. The range reaches 250,000 bytes to
    // either side of the point where the second repeat ends, so it needs bytes of two repeats.
    auto part = fetch(
        provider, base + ".ts",
        {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + length - 1)}});
    QCOMPARE(part.status, 206);
    QVERIFY(part.body == whole.body.substr(from, length));

    std::string joined;
    // One minute in segments of two seconds makes 30, numbered from 0.
    for (int n = 0; n < 30; ++n) {
        auto segment = fetch(provider, base + "_" + std::to_string(n) + ".ts");
        QCOMPARE(segment.status, 200);
        joined += segment.body;
    }
    QVERIFY(joined == whole.body);
    // The first number past the end must be refused, or a player could go on reading beyond the
    // minutes it asked for.
    QCOMPARE(fetch(provider, base + "_30.ts").status, 404);
}

void TestProviderGuide::channelsWithoutIds() {
    ProviderProcess provider({"--guide-missing-ids", "3"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto ids = guideIds(provider);
    // The three channels without an id alternate between null and an empty string, and an importer
    // has to cope with both.
    QCOMPARE(ids["5000"], std::string("null"));
    QCOMPARE(ids["5001"], std::string());
    QCOMPARE(ids["5002"], std::string("null"));
    QCOMPARE(ids["5003"], std::string("cinema1.br"));
    auto doc = guide(provider);
    QVERIFY2(doc.ok, doc.error.c_str());
    // Of the 12 channels the 3 without an id are left out of the guide, since nothing could tie
    // their programmes to them.
    QCOMPARE(doc.channels.size(), size_t(9));
    QCOMPARE(epgListings(provider, "get_short_epg", 5001), json::array());
    QCOMPARE(epgListings(provider, "get_short_epg", 5003).size(), size_t(5));
}

// SD and HD of a station share one id; the guide writes some ids in another case.
void TestProviderGuide::sharedIds() {
    ProviderProcess provider({"--guide-shared-ids"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto channels = api(provider, "&action=get_live_streams");
    QCOMPARE(channels[0]["name"], json("Canal Globo 1"));
    QCOMPARE(channels[1]["name"], json("Canal Globo 1 HD"));
    std::set<std::string> ids;
    // SD and HD stand next to each other, so the list is walked in pairs; this relies on an even
    // number of channels.
    for (size_t i = 0; i < channels.size(); i += 2) {
        QCOMPARE(channels[i]["epg_channel_id"], channels[i + 1]["epg_channel_id"]);
        ids.insert(channels[i]["epg_channel_id"].get<std::string>());
    }
    QCOMPARE(ids.size(), size_t(6));

    auto doc = guide(provider);
    QVERIFY2(doc.ok, doc.error.c_str());
    // One set keeps the ids as the guide spells them and the other folds them to lower case. The
    // folded one has to equal the API's ids while the raw one differs, so an importer must compare
    // without regard to case.
    std::set<std::string> written, folded;
    for (const auto& c : doc.channels) {
        written.insert(c.id);
        folded.insert(lower(c.id));
    }
    QCOMPARE(folded, ids);
    QVERIFY(written != ids);
    // Within the guide itself a programme has to name its channel in exactly the spelling that was
    // declared.
    for (const auto& p : doc.programmes)
        QVERIFY(written.count(p.channel));

    auto sd = epgListings(provider, "get_short_epg", 5002),
         hd = epgListings(provider, "get_short_epg", 5003);
    QCOMPARE(sd.size(), size_t(5));
    // 5002 and 5003 are the second pair, and the same id must give the same rows down to the last
    // field.
    QCOMPARE(sd.dump(), hd.dump());
}

void TestProviderGuide::lackingChannels() {
    ProviderProcess provider({"--guide-lacks", "2"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto ids = guideIds(provider);
    auto doc = guide(provider);
    QVERIFY2(doc.ok, doc.error.c_str());
    // Collects ids from the channel elements and from the programmes, so a channel dropped from
    // one but left in the other is still noticed.
    std::set<std::string> inGuide;
    for (const auto& c : doc.channels)
        inGuide.insert(c.id);
    for (const auto& p : doc.programmes)
        inGuide.insert(p.channel);
    QCOMPARE(inGuide.size(), size_t(10));
    // The last two of the twelve are missing, though the API still gives them ids; 5009 is the
    // last one kept.
    QVERIFY(!inGuide.count(ids["5010"]) && !inGuide.count(ids["5011"]));
    QVERIFY(inGuide.count(ids["5009"]));
    QCOMPARE(epgListings(provider, "get_simple_data_table", 5011), json::array());
    QCOMPARE(epgListings(provider, "get_short_epg", 5010), json::array());
    QCOMPARE(epgListings(provider, "get_short_epg", 5009).size(), size_t(5));
}

// Without xmltv.php the JSON listings still answer: what an importer falls back to.
void TestProviderGuide::missingGuide() {
    ProviderProcess provider({"--guide-missing"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    QCOMPARE(fetch(provider, "/xmltv.php?" + kCredentials).status, 404);
    // Ten days at no fewer than 16 programmes each: the JSON listing must cover the full window on
    // its own.
    QVERIFY(epgListings(provider, "get_simple_data_table", 5000).size() > 10 * 16);
}

// An endless guide keeps sending programmes past its window, at about 1 MB/s.
void TestProviderGuide::endlessGuide() {
    ProviderProcess provider({"--guide-endless"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    httplib::Client client("127.0.0.1", provider.port());
    std::string body;
    QElapsedTimer timer;
    timer.start();
    const long long now = nowUtc();
    // The receiver stops the transfer after about three seconds, so the call always ends as
    // cancelled and its result is of no use.
    client.Get("/xmltv.php?" + kCredentials, {{"Accept-Encoding", "identity"}},
               [&](const char* data, size_t n) {
                   body.append(data, n);
                   return timer.elapsed() < 3000;
               });
    const qint64 ms = timer.elapsed();
    QVERIFY(!body.ends_with("</tv>\n"));
    // The lower bound shows that data kept coming, and the upper one that it is held back to under
    // 1.5 MB a second: after 3000 ms the body must be below 4.5 MB.
    QVERIFY2(body.size() > 1'500'000 && body.size() * 1000 < 1'500'000 * size_t(ms),
             qPrintable(QString("%1 bytes in %2 ms").arg(body.size()).arg(ms)));
    // Well past the 8 days of the window by now.
    const std::string beyond = formatUtc(now + 12 * kDay - 180 * 60, "start=\"%Y%m%d");
    // Looks for the beginning of a start attribute dated 12 days ahead on the panel's clock, so it
    // is enough that some programme begins on that day.
    QVERIFY(body.find(beyond) != std::string::npos);
    // After the cancelled download the provider must still answer other requests.
    QCOMPARE(api(provider)["user_info"]["auth"], json(1));
}

void TestProviderGuide::playlist_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("plus");
    QTest::addColumn<QString>("live"); // the extension of the live channels' addresses
    QTest::addColumn<bool>("guide");   // the header names xmltv.php
    const QString demo = "username=demo&password=demo";
    QTest::newRow("m3u") << QStringList{} << demo + "&type=m3u" << 200 << false << "ts" << false;
    QTest::newRow("m3u, TS asked")
        << QStringList{} << demo + "&type=m3u&output=ts" << 200 << false << "ts" << false;
    QTest::newRow("m3u_plus, m3u8")
        << QStringList{} << demo + "&type=m3u_plus&output=m3u8" << 200 << true << "m3u8" << true;
    // "hls" and "m3u8" are two names for the same output, and both give addresses ending in m3u8.
    QTest::newRow("m3u_plus, hls")
        << QStringList{} << demo + "&type=m3u_plus&output=hls" << 200 << true << "m3u8" << true;
    QTest::newRow("m3u_plus, TS without output")
        << QStringList{} << demo + "&type=m3u_plus" << 200 << true << "ts" << true;
    // A panel that has no xmltv.php must not name it in the header, so players aren't sent to a
    // 404.
    QTest::newRow("m3u_plus, panel without guide")
        << QStringList{"--guide-missing"} << demo + "&type=m3u_plus" << 200 << true << "ts"
        << false;
    QTest::newRow("m3u_plus, other catalog")
        << QStringList{"--movies", "7",          "--series", "2", "--episodes-per-season",
                       "5",        "--channels", "30"}
        << demo + "&type=m3u_plus&output=ts" << 200 << true << "ts" << true;
    // For refused requests the columns after the status are not read, as the test returns before
    // them.
    QTest::newRow("wrong password")
        << QStringList{} << "username=demo&password=errada&type=m3u" << 401 << false << "" << false;
    QTest::newRow("unknown account") << QStringList{} << "username=ninguem&password=demo&type=m3u"
                                     << 401 << false << "" << false;
    QTest::newRow("expired account")
        << QStringList{} << "username=velho&password=senha&type=m3u" << 403 << false << "" << false;
    QTest::newRow("unknown type") << QStringList{} << demo + "&type=json" << 400 << false << ""
                                  << false;
    QTest::newRow("unknown output")
        << QStringList{} << demo + "&type=m3u&output=rtmp" << 400 << false << "" << false;
}

// get.php: an entry for every channel, film and episode, with the player API's names and stream
// addresses, each of which plays.
void TestProviderGuide::playlist() {
    QFETCH(QStringList, args);
    QFETCH(QString, query);
    QFETCH(int, status);
    QFETCH(bool, plus);
    QFETCH(QString, live);
    // This flag hides the helper function of the same name for the rest of the test.
    QFETCH(bool, guide);
    ProviderProcess provider(args);
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto r = fetch(provider, "/get.php?" + query.toStdString());
    QCOMPARE(r.status, status);
    if (status != 200) {
        // A refusal must not look like a list, or a client that ignores the status would import
        // it.
        QVERIFY(!r.body.starts_with("#EXTM3U"));
        return;
    }
    QCOMPARE(header(r, "Content-Type"), std::string("audio/x-mpegurl"));
    QCOMPARE(header(r, "Transfer-Encoding"), std::string("chunked"));
    const std::string base = provider.baseUrl(), ext = live.toStdString();
    QCOMPARE(lines(r.body).front(),
             guide ? "#EXTM3U url-tvg=\"" + base + "/xmltv.php?" + kCredentials + "\""
                   : std::string("#EXTM3U"));

    const auto counts = catalogCounts(provider);
    QCOMPARE(entryCount(r.body), counts.channels + counts.movies + counts.episodes);
    // Addresses are sorted by the word in their path, and first keeps the earliest of each kind,
    // because emplace leaves an existing entry alone.
    std::map<std::string, size_t> byKind, liveWithExt;
    std::map<std::string, std::string> first;
    for (const auto& address : addresses(r.body))
        for (auto kind : {"live", "movie", "series"})
            if (address.starts_with(base + "/" + kind + "/demo/demo/")) {
                ++byKind[kind];
                liveWithExt[kind] += address.ends_with("." + ext);
                first.emplace(kind, address);
            }
    // Together with the three counts by kind this proves that no address has some other form.
    QCOMPARE(addresses(r.body).size(), counts.channels + counts.movies + counts.episodes);
    QCOMPARE(byKind["live"], counts.channels);
    QCOMPARE(liveWithExt["live"], counts.channels);
    QCOMPARE(byKind["movie"], counts.movies);
    QCOMPARE(byKind["series"], counts.episodes);
    // One address of each kind is really opened, which keeps the test short for large catalogs.
    // Cutting off the base leaves the path that streams expects.
    for (const auto& [kind, address] : first)
        QVERIFY2(streams(provider, address.substr(base.size())), address.c_str());

    // The first channel and an episode as the player API names them.
    auto channel = api(provider, "&action=get_live_streams")[0];
    // The line built below always has the catch-up attributes, which is right only if the first
    // channel has an archive.
    QCOMPARE(channel["tv_archive"], json(1));
    const std::string name = channel["name"], id = std::to_string(channel["stream_id"].get<int>());
    std::string extinf = "#EXTINF:-1";
    if (plus) {
        std::string group;
        for (const auto& c : api(provider, "&action=get_live_categories"))
            if (c["category_id"] == channel["category_id"])
                group = c["category_name"];
        // The entry is searched for as one piece of text, so the order of the attributes and the
        // spaces between them are part of what is checked.
        extinf += " tvg-id=\"" + channel["epg_channel_id"].get<std::string>() + "\" tvg-name=\"" +
                  name + "\" tvg-logo=\"" + channel["stream_icon"].get<std::string>() +
                  "\" tvg-chno=\"" + std::to_string(channel["num"].get<int>()) +
                  "\" group-title=\"" + group + "\" catchup=\"default\" catchup-days=\"" +
                  std::to_string(channel["tv_archive_duration"].get<int>()) + "\"";
        size_t archives = 0;
        for (const auto& c : api(provider, "&action=get_live_streams"))
            archives += c["tv_archive"] == 1;
        // Counting the attribute in the whole body shows that channels without an archive, films
        // and episodes don't carry it.
        size_t catchups = 0;
        for (auto at = r.body.find("catchup-days="); at != std::string::npos;
             at = r.body.find("catchup-days=", at + 1))
            ++catchups;
        QCOMPARE(catchups, archives);
    } else {
        QVERIFY(r.body.find("tvg-") == std::string::npos);
    }
    // The address must follow directly on the line after the tag and end with a newline.
    const std::string channelEntry =
        extinf + "," + name + "\n" + base + "/live/demo/demo/" + id + "." + ext + "\n";
    QVERIFY2(r.body.find(channelEntry) != std::string::npos, channelEntry.c_str());

    auto series = api(provider, "&action=get_series")[0];
    const std::string seriesName = series["name"];
    json episode;
    for (const auto& e : episodesOf(provider, series))
        if (e["season"] == 1 && e["episode_num"] == 2)
            episode = e;
    // The episode stays null if the first series has no second episode in season 1, and the test
    // stops here before reading its fields.
    QVERIFY(episode.is_object());
    const std::string episodeEntry = "," + seriesName + " S01E02\n" + base + "/series/demo/demo/" +
                                     episode["id"].get<std::string>() + "." +
                                     episode["container_extension"].get<std::string>() + "\n";
    QVERIFY2(r.body.find(episodeEntry) != std::string::npos, episodeEntry.c_str());
}

// Credentials with spaces, accents, '/', '&', '?' and '%' travel percent-encoded in every
// address, and those addresses play.
void TestProviderGuide::playlistEncodesCredentials() {
    // The comma separates accounts and the colon separates name from password, so neither
    // character can be part of the credentials here.
    ProviderProcess provider({"--accounts", "demo:demo,jo ão:p/a&s?%"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // "ã" is two bytes in UTF-8 and becomes %C3%A3. The slash must become %2F, or it would split
    // the password into two parts of the path, and the percent sign itself becomes %25.
    const std::string base = provider.baseUrl(), u = "jo%20%C3%A3o", p = "p%2Fa%26s%3F%25";
    auto r = fetch(provider, "/get.php?username=" + u + "&password=" + p + "&type=m3u_plus");
    QCOMPARE(r.status, 200);
    const std::string guide = "/xmltv.php?username=" + u + "&password=" + p;
    QCOMPARE(lines(r.body).front(), "#EXTM3U url-tvg=\"" + base + guide + "\"");
    QCOMPARE(fetch(provider, guide).status, 200);
    auto list = addresses(r.body);
    QCOMPARE(list.front(), base + "/live/" + u + "/" + p + "/5000.ts");
    QVERIFY(streams(provider, list.front().substr(base.size())));

    const std::string quirks = "/lista/" + u + "/" + p + "/quirks.m3u";
    auto q = fetch(provider, quirks);
    QCOMPARE(q.status, 200);
    // Three steps up from the folder of the list lead to the root. That holds only while the
    // encoded slash in the password isn't taken for another folder.
    QVERIFY(q.body.find("\n../../../live/" + u + "/" + p + "/5002.ts\n") != std::string::npos);
    const auto dead = firstDead(provider, quirks, q.body);
    QVERIFY2(dead.empty(), dead.c_str());
}

// A playlist of 300,000 films (about 70 MB) leaves the provider's peak memory about where it was.
void TestProviderGuide::bigPlaylistIsStreamed() {
    constexpr int kMovies = 300000;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory in quarantine, which would count as the provider's.
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", options + ":quarantine_size_mb=0");
    ProviderProcess provider({"--movies", QString::number(kMovies)});
    qputenv("ASAN_OPTIONS", options);
#else
    ProviderProcess provider({"--movies", QString::number(kMovies)});
#endif
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // Gives the peak resident memory in kB, or -1 if the process can't be inspected, which the
    // check on the first reading catches.
    auto peakKb = [&] {
        QFile status(QString("/proc/%1/status").arg(provider.pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1LL;
        const QString peak = QString::fromUtf8(status.readAll()).section("VmHWM:", 1, 1);
        return peak.section("kB", 0, 0).trimmed().toLongLong();
    };
    // The catalog is already in place at this point, so the difference measures the playlist alone
    // and not the size of the provider.
    const long long before = peakKb();
    QVERIFY(before > 0);
    httplib::Client client("127.0.0.1", provider.port());
    client.set_read_timeout(60);
    size_t bytes = 0, entries = 0;
    std::string line; // its first characters
    auto r =
        client.Get("/get.php?" + kCredentials + "&type=m3u_plus", [&](const char* data, size_t n) {
            bytes += n;
            // Pieces can end in the middle of a line, so the start of the line is kept outside the
            // callback and carried over to the next piece.
            for (size_t i = 0; i < n; ++i) {
                if (data[i] != '\n') {
                    // Seven characters are the length of "#EXTINF"; the rest of each line is
                    // skipped to save time and memory.
                    if (line.size() < 7)
                        line += data[i];
                    continue;
                }
                entries += line == "#EXTINF";
                line.clear();
            }
            return true;
        });
    QVERIFY(r && r->status == 200);
    // Read before the API requests further down, as those could raise the peak too.
    const long long after = peakKb();
    QVERIFY2(bytes > 60'000'000, qPrintable(QString::number(bytes)));
    QVERIFY2(after - before < 20 * 1024,
             qPrintable(QString("peak %1 kB, %2 kB before").arg(after).arg(before)));
    // The film count is known from the option, so the JSON list of 300,000 films isn't requested;
    // channels and episodes are counted through the API.
    Counts small;
    small.channels = api(provider, "&action=get_live_streams").size();
    for (const auto& s : api(provider, "&action=get_series"))
        small.episodes += episodesOf(provider, s).size();
    QCOMPARE(entries, small.channels + kMovies + small.episodes);
}

// The hand-made list carries the quirks its comment in the provider lists, every address plays
// (relative ones resolved against the list's own), and the .gz is the same bytes gzipped as a
// file: no Content-Encoding.
void TestProviderGuide::quirksPlaylist() {
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    const std::string path = "/lista/demo/demo/quirks.m3u", base = provider.baseUrl();
    auto r = fetch(provider, path);
    QCOMPARE(r.status, 200);
    QCOMPARE(header(r, "Content-Type"), std::string("audio/x-mpegurl"));
    const std::string& b = r.body;
    QVERIFY(b.starts_with("\xEF\xBB\xBF#EXTM3U\r\n"));
    bool bareLf = false;
    // Looks for a newline without a carriage return before it. The first line ends in CRLF, so
    // finding one proves that the line ends are mixed.
    for (size_t i = 1; i < b.size(); ++i)
        bareLf = bareLf || (b[i] == '\n' && b[i - 1] != '\r');
    QVERIFY(bareLf);
    QVERIFY(!validUtf8(b));
    // Each piece includes the line ends around it, so it also fixes which lines end in CRLF and
    // which in LF. The literals are split after \xED because the following "c" is a hexadecimal
    // digit and would be read as part of the escape.
    const std::string quirks[] = {
        "\n#EXTINF:-1 group-title=\"Not\xED"
        "cias\",Canal Not\xED"
        "cias\r\n",
        "\n#EXTINF:-1 tvg-id=noticias1.br group-title=Notícias,Canal Notícias 1 HD\n",
        " tvg-name=\"Filme, O Retorno\" ",
        "\",Filme, O Retorno\n",
        "\n#EXTINF:7200 ",
        "\n#EXTINF:5400,Filme Sem Grupo (2001)\r\n",
        "\n#EXTINF:-1,Canal Rural 1 HD\r\n",
        "\n#EXTINF:-1 tvg-id=\"viagem1.br\",Canal Viagem 1 HD\n#EXTGRP:Variedades\n",
        "\n../../../live/demo/demo/5002.ts\n",
        "\n/live/demo/demo/5003.ts\r\n",
        "\n" + base + "/live/demo/demo/5004.ts|User-Agent=PalomirTeste&Referer=http://exemplo\n",
        "\n#EXTVLCOPT:http-user-agent=PalomirVLC/1.0\n#EXTINF:",
        "\n#EXTVLCOPT:http-referrer=http://exemplo/vlc\n" + base + "/live/",
        ",Série X S01E01\n",
        ",Série X - S01E02\r\n",
        ",Série X 1x03\n",
        "\n" + base + "/movie/demo/demo/1006.mkv\n",
    };
    // Latin-1 is used for the message because it can show any byte, including the one that isn't
    // UTF-8.
    for (const auto& quirk : quirks)
        QVERIFY2(b.find(quirk) != std::string::npos, qPrintable(QString::fromLatin1(quirk)));
    // The last address has no newline after it, so a reader that waits for one would lose the
    // entry.
    QVERIFY(b.ends_with("\n" + base + "/live/demo/demo/5011.ts"));
    QCOMPARE(entryCount(b), size_t(17));
    auto list = addresses(b);
    QCOMPARE(list.size(), size_t(17));
    // One address appears twice under different entries, and an importer must not assume that
    // addresses are unique.
    QCOMPARE(std::count(list.begin(), list.end(), base + "/live/demo/demo/5000.ts"), 2);
    const auto dead = firstDead(provider, path, b);
    QVERIFY2(dead.empty(), dead.c_str());

    // The client says that it accepts gzip, and still there must be no Content-Encoding: the file
    // itself is the gzip, which the reader has to unpack.
    auto gz = fetch(provider, path + ".gz", {{"Accept-Encoding", "gzip"}});
    QCOMPARE(gz.status, 200);
    QCOMPARE(header(gz, "Content-Type"), std::string("application/octet-stream"));
    QCOMPARE(header(gz, "Content-Encoding"), std::string());
    bool complete = false;
    // Comparing with the plain list shows that both forms carry the same bytes, byte order mark
    // and mixed line ends included.
    QCOMPARE(inflateGzip(gz.body, &complete), b);
    QVERIFY(complete);
}

void TestProviderGuide::quirksRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("wrong password") << "/lista/demo/errada/quirks.m3u" << 401;
    QTest::newRow("wrong password, gzip") << "/lista/demo/errada/quirks.m3u.gz" << 401;
    QTest::newRow("unknown account") << "/lista/ninguem/demo/quirks.m3u" << 401;
    QTest::newRow("expired account") << "/lista/velho/senha/quirks.m3u" << 403;
    QTest::newRow("another file") << "/lista/demo/demo/outra.m3u" << 404;
    // Without the two credential parts the path doesn't match the list at all, hence 404 and not
    // 401.
    QTest::newRow("no credentials") << "/lista/quirks.m3u" << 404;
}

void TestProviderGuide::quirksRefused() {
    QFETCH(QString, path);
    QFETCH(int, status);
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto r = fetch(provider, path.toStdString());
    QCOMPARE(r.status, status);
    // The real list begins with a byte order mark, so its absence shows that a refusal doesn't
    // send the list along.
    QVERIFY(!r.body.starts_with("\xEF\xBB\xBF"));
}

QTEST_GUILESS_MAIN(TestProviderGuide)
#include "tst_provider_guide.moc"
