#include "provider_answers.h"

#include "crypto.h"
#include "json_input.h"
#include "text.h"
#include "zone.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace palomir::server {

using nlohmann::json;

namespace {

const char* kAccountProblem = "A conta da lista expirou ou foi desativada no provedor.";
const char* kTooDeep = "O provedor respondeu dados aninhados além do limite deste servidor.";

// --- tolerant readers of provider values ---------------------------------------------------

std::optional<double> realOf(const json& v) {
    if (v.is_number()) {
        double d = v.get<double>(); // a literal past the doubles reads as infinite
        return std::isfinite(d) ? std::optional(d) : std::nullopt;
    }
    if (!v.is_string())
        return std::nullopt;
    auto s = trim(v.get<std::string>());
    if (s.empty())
        return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<long long> intOf(const json& v) {
    auto d = realOf(v);
    // 2^63 either way: past it the conversion is undefined.
    if (!d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<long long>(*d);
}

std::optional<std::string> textOf(const json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number())
        return v.dump();
    return std::nullopt;
}

std::optional<std::string> idOf(const json& v) {
    auto t = textOf(v);
    if (!t || trim(*t).empty())
        return std::nullopt;
    return trim(*t);
}

bool boolOf(const json& v) {
    if (v.is_boolean())
        return v.get<bool>();
    auto i = intOf(v);
    return i && *i != 0;
}

std::optional<std::string> firstTextOf(const json& v) {
    if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string() && !e.get<std::string>().empty())
                return e.get<std::string>();
        return std::nullopt;
    }
    auto t = textOf(v);
    return t && !t->empty() ? t : std::nullopt;
}

const json& field(const json& o, const char* key) {
    static const json none;
    auto it = o.find(key);
    return it == o.end() ? none : *it;
}

// --- reading only what is used ------------------------------------------------------------

// What a reader keeps of an answer: the members and elements it uses. Everything else is passed
// over as it is read and never built, so an answer costs its own size and what is kept of it,
// whatever it holds besides.
struct Shape {
    bool objects = false, arrays = false; // the containers taken here; a leaf takes neither
    bool build = true; // false: only walked through, to reach what is handed over below it
    bool emit = false; // handed to the reader once read, never kept in its parent
    std::map<std::string, const Shape*, std::less<>> members; // of an object, by key
    const Shape* anyMember = nullptr;                         // of an object, any other key
    const Shape* elements = nullptr;                          // of an array
    size_t maxTexts = 0; // an array that keeps only its first non-empty texts, this many
};

// A value where only texts and numbers are read; a container there reads as null.
const Shape kLeaf{};

// An open container the reader walks through.
struct Frame {
    const Shape* shape = nullptr;
    json* value = nullptr;       // where it is built; null when it is not
    std::unique_ptr<json> owned; // the tree of a value handed over
    bool array = false;
    std::string key;             // the member being read
    const Shape* next = nullptr; // its shape; null: passed over
    size_t count = 0;            // elements so far
    std::string name;            // its own key in its parent object
    size_t position = 0;         // its own place in its parent array
    size_t serial = 0;           // tells apart containers read at the same place
};

// A SAX reader building only what its shape asks for, with the nesting bound of outside JSON
// counted over everything, built or passed over. Nothing in it recurses.
class ShapedReader : public nlohmann::json_sax<json> {
public:
    // Called with each value of an `emit` shape once read, and the containers around it.
    using Emit = std::function<void(const json&, const Frame&, const std::vector<Frame>&)>;

    ShapedReader(const Shape& root, Emit emit) : m_root(root), m_emit(std::move(emit)) {}

    bool null() override {
        return scalar([] { return json(); });
    }
    bool boolean(bool v) override {
        return scalar([v] { return json(v); });
    }
    bool number_integer(number_integer_t v) override {
        return scalar([v] { return json(v); });
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar([v] { return json(v); });
    }
    bool number_float(number_float_t v, const string_t&) override {
        return scalar([v] { return json(v); });
    }
    bool string(string_t& v) override {
        return scalar([&v] { return json(v); });
    }
    bool binary(binary_t&) override { return true; } // not in JSON text
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (m_skipped > 0)
            return true;
        Frame& f = m_frames.back();
        if (m_frames.size() == 1 && k == "user_info")
            m_login = true;
        auto it = f.shape->members.find(k);
        f.next = it != f.shape->members.end() ? it->second : f.shape->anyMember;
        if (f.next)
            f.key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        m_invalid = true;
        return false;
    }

    // Reads the whole text; false when it is not valid JSON or nests too deep.
    template <typename Input> bool read(Input&& in) {
        bool ok = json::sax_parse(std::forward<Input>(in), this);
        m_invalid = m_invalid || !ok;
        return ok;
    }
    template <typename Iterator> bool read(Iterator first, Iterator last) {
        bool ok = json::sax_parse(first, last, this);
        m_invalid = m_invalid || !ok;
        return ok;
    }

    bool tooDeep() const { return m_tooDeep; }
    bool valid() const { return !m_invalid && !m_tooDeep; }
    bool rootIsArray() const { return m_rootArray; }
    // The top is an object with a user_info member: a login answer.
    bool login() const { return m_login; }
    // The top value as built: null unless its shape builds it.
    const json& root() const { return m_rootValue; }

private:
    // The shape of the value starting now; null when it is passed over.
    const Shape* here() const {
        if (m_frames.empty())
            return &m_root;
        const Frame& f = m_frames.back();
        return f.array ? f.shape->elements : f.next;
    }

    template <typename Make> bool scalar(Make make) {
        if (m_skipped > 0 || m_frames.empty())
            return true;
        Frame& f = m_frames.back();
        const Shape* s = here();
        if (f.array)
            ++f.count;
        if (!s || s->emit || !f.value)
            return true;
        if (!f.array) {
            (*f.value)[f.key] = make();
        } else if (f.shape->maxTexts == 0) {
            f.value->push_back(make());
        } else if (f.value->size() < f.shape->maxTexts) {
            json v = make();
            if (v.is_string() && !v.get_ref<const std::string&>().empty())
                f.value->push_back(std::move(v));
        }
        return true;
    }

    bool open(bool array) {
        if (m_frames.size() + m_skipped >= static_cast<size_t>(kMaxJsonDepth)) {
            m_tooDeep = true;
            return false;
        }
        if (m_skipped > 0) {
            ++m_skipped;
            return true;
        }
        const Shape* s = here();
        Frame* parent = m_frames.empty() ? nullptr : &m_frames.back();
        if (!parent)
            m_rootArray = array;
        Frame f;
        f.array = array;
        f.serial = ++m_serials;
        if (parent && parent->array)
            f.position = parent->count++;
        else if (parent)
            f.name = parent->key;
        if (!s || !(array ? s->arrays : s->objects)) {
            // A container where a text, a number or another kind of container was expected
            // reads as null, as a member that a later one of the same key replaces.
            if (s && !s->emit && parent && parent->value && !parent->array)
                (*parent->value)[parent->key] = nullptr;
            else if (s && !s->emit && parent && parent->value && parent->shape->maxTexts == 0)
                parent->value->push_back(nullptr);
            m_skipped = 1;
            return true;
        }
        f.shape = s;
        if (s->build) {
            json fresh = array ? json::array() : json::object();
            if (s->emit) {
                f.owned = std::make_unique<json>(std::move(fresh));
                f.value = f.owned.get();
            } else if (!parent) {
                m_rootValue = std::move(fresh);
                f.value = &m_rootValue;
            } else if (parent->value && parent->array) {
                parent->value->push_back(std::move(fresh));
                f.value = &parent->value->back();
            } else if (parent->value) {
                json& slot = (*parent->value)[parent->key];
                slot = std::move(fresh);
                f.value = &slot;
            }
        }
        m_frames.push_back(std::move(f));
        return true;
    }

    bool close() {
        if (m_skipped > 0) {
            --m_skipped;
            return true;
        }
        Frame f = std::move(m_frames.back());
        m_frames.pop_back();
        if (f.shape->emit && f.value)
            m_emit(*f.value, f, m_frames);
        return true;
    }

    const Shape& m_root;
    Emit m_emit;
    std::vector<Frame> m_frames;
    size_t m_skipped = 0; // containers open inside one passed over
    size_t m_serials = 0;
    json m_rootValue;
    bool m_rootArray = false, m_login = false, m_invalid = false, m_tooDeep = false;
};

// An array read through and not kept, its elements read as `elements`; with `orObject`, an object
// in its place is walked through too.
Shape throughArray(const Shape* elements, bool orObject = false) {
    Shape s;
    s.arrays = true;
    s.objects = orObject;
    s.build = false;
    s.elements = elements;
    return s;
}

// An object whose members are all read as leaves.
Shape objectOf(std::initializer_list<const char*> keys) {
    Shape s;
    s.objects = true;
    for (const char* k : keys)
        s.members.emplace(k, &kLeaf);
    return s;
}

} // namespace

LoginAnswer readLogin(int httpStatus, std::string_view body) {
    static const Shape userInfo =
        objectOf({"auth", "exp_date", "max_connections", "active_cons", "status"});
    static const Shape serverInfo = objectOf({"timezone", "time_now", "timestamp_now"});
    static const Shape top = [] {
        Shape s;
        s.objects = true;
        s.members = {{"user_info", &userInfo}, {"server_info", &serverInfo}};
        return s;
    }();
    ShapedReader reader(top, nullptr);
    reader.read(body.begin(), body.end());
    const json& info = field(reader.root(), "user_info");
    LoginAnswer a;
    if (httpStatus != 200 || !reader.valid() || !info.is_object() || !boolOf(field(info, "auth")))
        return a;
    a.accepted = true;
    a.expDate = intOf(field(info, "exp_date"));
    a.maxConnections = intOf(field(info, "max_connections"));
    a.activeCons = intOf(field(info, "active_cons"));
    a.status = textOf(field(info, "status")).value_or("Active");
    if (const json& server = field(reader.root(), "server_info"); server.is_object()) {
        a.timezone = textOf(field(server, "timezone"));
        a.timeNow = textOf(field(server, "time_now"));
        a.timestampNow = intOf(field(server, "timestamp_now"));
    }
    return a;
}

void readCategories(int httpStatus, std::string_view body,
                    const std::function<void(std::string id, std::string name)>& onCategory) {
    static const Shape category = [] {
        Shape s = objectOf({"category_id", "category_name"});
        s.emit = true;
        return s;
    }();
    static const Shape top = throughArray(&category, true);
    ShapedReader reader(top, [&](const json& c, const Frame&, const std::vector<Frame>&) {
        if (httpStatus == 200)
            if (auto id = idOf(field(c, "category_id")))
                onCategory(std::move(*id), textOf(field(c, "category_name")).value_or(""));
    });
    reader.read(body.begin(), body.end());
    if (reader.tooDeep())
        throw ImportError(kTooDeep);
    if (reader.valid() && reader.login())
        throw ImportError(kAccountProblem);
    if (httpStatus != 200 || !reader.valid() || !reader.rootIsArray())
        throw ImportError("O provedor respondeu algo ilegível ao enviar as categorias.");
}

namespace {

// The members of a list's items that readListedTitle reads.
const Shape& listedItem() {
    static const Shape backdrops = [] {
        Shape s;
        s.arrays = true;
        s.elements = &kLeaf;
        s.maxTexts = 1; // the first is the one used
        return s;
    }();
    static const Shape item = [] {
        Shape s =
            objectOf({"category_id", "is_adult", "series_id", "cover", "plot", "releaseDate",
                      "episode_run_time", "stream_id", "container_extension", "stream_icon", "num",
                      "epg_channel_id", "tv_archive", "tv_archive_duration", "name", "rating"});
        s.members["backdrop_path"] = &backdrops;
        s.emit = true;
        return s;
    }();
    return item;
}

} // namespace

void readList(std::istream& in, const std::function<void(const json&)>& onItem) {
    static const Shape top = throughArray(&listedItem(), true);
    ShapedReader reader(
        top, [&](const json& item, const Frame&, const std::vector<Frame>&) { onItem(item); });
    reader.read(in);
    if (reader.tooDeep())
        throw ImportError(kTooDeep);
    if (reader.login())
        throw ImportError(kAccountProblem);
    if (!reader.valid() || !reader.rootIsArray())
        throw ImportError("O provedor respondeu algo ilegível ao enviar a lista.");
}

ListedTitle readListedTitle(const json& item, const std::string& type) {
    ListedTitle t;
    t.categoryId = idOf(field(item, "category_id"));
    t.adult = boolOf(field(item, "is_adult"));
    if (type == "serie") {
        auto id = idOf(field(item, "series_id"));
        if (!id)
            return t;
        t.externalId = "series:" + *id;
        t.seriesKey = *id;
        t.cover = textOf(field(item, "cover"));
        t.backdrop = firstTextOf(field(item, "backdrop_path"));
        t.description = textOf(field(item, "plot"));
        auto date = textOf(field(item, "releaseDate"));
        if (date && date->size() >= 4)
            t.year = intOf(json(date->substr(0, 4)));
        t.duration = intOf(field(item, "episode_run_time"));
    } else {
        auto id = idOf(field(item, "stream_id"));
        if (!id)
            return t;
        t.externalId = (type == "canal" ? "live:" : "movie:") + *id;
        t.streamExt = type == "canal" ? std::optional<std::string>("m3u8")
                                      : textOf(field(item, "container_extension"));
        t.cover = textOf(field(item, "stream_icon"));
        if (type == "canal") {
            t.channelNum = intOf(field(item, "num"));
            // Absent, null and empty ids are common: such a channel has no guide.
            t.epgChannelId = textOf(field(item, "epg_channel_id"));
            if (t.epgChannelId && t.epgChannelId->empty())
                t.epgChannelId.reset();
            t.archive = boolOf(field(item, "tv_archive"));
            t.archiveDays = intOf(field(item, "tv_archive_duration"));
        }
    }
    t.title = textOf(field(item, "name")).value_or("");
    t.rating = realOf(field(item, "rating"));
    return t;
}

std::vector<EpisodeAnswer> readSeriesInfo(std::string_view body, size_t maxEpisodes) {
    static const Shape info = objectOf({"duration_secs", "movie_image", "plot"});
    static const Shape episode = [] {
        Shape s = objectOf({"id", "season", "title", "container_extension", "episode_num"});
        s.members["info"] = &info;
        s.emit = true;
        return s;
    }();
    static const Shape season = throughArray(&episode);
    // Episodes come keyed by season ("1": [...]) or as an array of seasons.
    static const Shape episodes = [] {
        Shape s = throughArray(&season, true);
        s.anyMember = &season;
        return s;
    }();
    static const Shape top = [] {
        Shape s;
        s.objects = true;
        s.build = false;
        s.members = {{"episodes", &episodes}};
        return s;
    }();

    // A season read again under the same key, or the episodes member again, replaces what came
    // before, as in a tree of the answer; seasons by key come in the order of their keys.
    struct Season {
        size_t serial = 0;
        std::vector<EpisodeAnswer> episodes;
    };
    std::map<std::string, Season> byKey;
    std::vector<Season> byPlace;
    size_t episodesSerial = 0, kept = 0;
    ShapedReader reader(top, [&](const json& e, const Frame&, const std::vector<Frame>& around) {
        const Frame& list = around.back();
        const Frame& all = around[around.size() - 2];
        if (all.serial != episodesSerial) {
            episodesSerial = all.serial;
            byKey.clear();
            byPlace.clear();
            kept = 0;
        }
        Season* into = nullptr;
        if (all.array) {
            if (byPlace.size() <= list.position)
                byPlace.resize(list.position + 1);
            into = &byPlace[list.position];
        } else {
            into = &byKey[list.name];
        }
        if (into->serial != list.serial) {
            kept -= into->episodes.size();
            *into = {list.serial, {}};
        }
        auto id = idOf(field(e, "id"));
        if (!id || kept >= maxEpisodes)
            return;
        EpisodeAnswer a;
        a.id = *id;
        a.season = intOf(field(e, "season"));
        const json& details = field(e, "info"); // panels send [] for "no info"
        a.durationSecs = intOf(field(details, "duration_secs"));
        a.title = textOf(field(e, "title")).value_or("");
        a.cover = textOf(field(details, "movie_image"));
        a.streamExt = textOf(field(e, "container_extension"));
        a.episodeNum = intOf(field(e, "episode_num"));
        a.plot = textOf(field(details, "plot"));
        into->episodes.push_back(std::move(a));
        ++kept;
    });
    reader.read(body.begin(), body.end());
    if (reader.tooDeep())
        throw ImportError(kTooDeep);
    if (reader.valid() && reader.login())
        throw ImportError(kAccountProblem);
    std::vector<EpisodeAnswer> out;
    if (!reader.valid())
        return out; // an unknown series answers []; a broken answer is no better
    auto take = [&](Season& s, std::optional<long long> seasonKey, size_t place) {
        for (auto& a : s.episodes) {
            if (!a.season)
                a.season = seasonKey ? seasonKey : std::optional<long long>(place + 1);
            out.push_back(std::move(a));
        }
    };
    size_t place = 0;
    for (auto& [key, s] : byKey)
        take(s, intOf(json(key)), place++);
    for (size_t i = 0; i < byPlace.size(); ++i)
        take(byPlace[i], std::nullopt, i);
    return out;
}

namespace {

// A listing's text: base64 decoded, in UTF-8 (panels that write Latin-1 are read as such), at
// most maxText bytes, never cut inside a character.
std::string listingText(const json& v, size_t maxText) {
    auto raw = textOf(v).value_or("");
    auto decoded = crypto::base64Decode(raw);
    std::string text = decoded ? *decoded : raw;
    std::erase(text, '\0');
    bool valid = true;
    for (size_t i = 0; i < text.size() && valid;) {
        char32_t cp = 0;
        size_t n = utf8At(text, i, cp);
        valid = n > 0;
        i += n;
    }
    if (!valid) {
        std::string latin;
        for (unsigned char c : text) {
            if (c < 0x80) {
                latin.push_back(static_cast<char>(c));
            } else {
                latin.push_back(static_cast<char>(0xC0 | (c >> 6)));
                latin.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        text = std::move(latin);
    }
    if (text.size() > maxText) {
        size_t cut = maxText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return trim(text);
}

// A listing's time: its timestamp, else its local text in the panel's zone.
std::optional<long long> listingTime(const json& item, const char* stampKey,
                                     std::initializer_list<const char*> textKeys,
                                     const std::function<long long(long long)>& localToUtc) {
    if (auto stamp = intOf(field(item, stampKey)))
        return stamp;
    for (const char* key : textKeys)
        if (auto text = textOf(field(item, key)))
            if (auto local = parseLocalDateTime(trim(*text)))
                return localToUtc(*local);
    return std::nullopt;
}

} // namespace

std::vector<GuideListing> readGuideListings(std::string_view body,
                                            const std::function<long long(long long)>& localToUtc,
                                            size_t maxListings, size_t maxText) {
    static const Shape listing = [] {
        Shape s = objectOf(
            {"start_timestamp", "stop_timestamp", "start", "end", "stop", "title", "description"});
        s.emit = true;
        return s;
    }();
    static const Shape listings = throughArray(&listing);
    static const Shape top = [] {
        Shape s;
        s.objects = true;
        s.build = false;
        s.members = {{"epg_listings", &listings}};
        return s;
    }();
    std::vector<GuideListing> out;
    size_t serial = 0;
    ShapedReader reader(top, [&](const json& item, const Frame&, const std::vector<Frame>& around) {
        if (around.back().serial != serial) { // the member again replaces the first
            serial = around.back().serial;
            out.clear();
        }
        if (out.size() >= maxListings)
            return;
        auto start = listingTime(item, "start_timestamp", {"start"}, localToUtc);
        auto stop = listingTime(item, "stop_timestamp", {"end", "stop"}, localToUtc);
        if (!start || !stop || *stop <= *start)
            return;
        out.push_back({*start, *stop, listingText(field(item, "title"), maxText),
                       listingText(field(item, "description"), maxText)});
    });
    reader.read(body.begin(), body.end());
    if (!reader.valid())
        out.clear();
    return out;
}

} // namespace palomir::server
