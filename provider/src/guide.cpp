/*
 * Works out a TV guide on demand and hands it out as JSON listings or as XMLTV text. No programme
 * is stored: day derives a whole local day from the channel's seed and the day number, so the same
 * question gets the same answer in whatever order days are asked for. The constructor folds
 * catalog channels with one guide id into one guide channel. Both kinds of output go through
 * collect, which picks the days for a UTC range and filters their programmes, so ids and times
 * agree between them.
 */
#include "guide.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <set>

namespace palomir::provider {

using nlohmann::json;

namespace {

constexpr long long kDay = 86400;

// Titles per kind of channel, in the order of the catalog's channel names.
const std::array<std::vector<const char*>, 12> kTitles = {{
    {"Bom Dia Cidade", "Revista da Manhã", "Jornal do Meio-Dia", "Tarde Animada", "Cine Tarde",
     "Jornal da Noite", "Programa de Auditório", "Madrugada Adentro", "Reality: A Casa"},
    {"Notícias da Manhã", "Boletim das Dez", "Mercado & Economia", "Entrevista Especial",
     "Mundo Hoje", "Política em Pauta", "Resumo do Dia", "Edição da Noite"},
    {"Futebol: Atlético Serrano x União Litoral", "Resenha Esportiva", "Gols da Rodada",
     "Vôlei: Superliga", "Tênis: Aberto do Recife", "Mesa Redonda", "Basquete: Final Regional",
     "Futebol: Real Pantanal x Estrela do Sul"},
    {"Filme: O Segredo de Copacabana", "Filme: Noite de Tempestade", "Filme: A Fuga de Marte",
     "Filme: Coração de Aço", "Filme: Os Donos do Sertão", "Filme: A Lenda de Cristal",
     "Filme: Missão Amazônia"},
    {"Desenhos da Manhã", "Aventuras de Tito e Lila", "Turma do Quintal", "Ciência para Crianças",
     "Hora da Soneca", "Bichos & Cia."},
    {"Clipes", "Acústico", "Top 20 Brasil", "Sertanejo Ao Vivo", "Samba & Pagode", "Rock Nacional",
     "Forró de Quinta"},
    {"Novela: Flor do Sertão", "Novela: Laços de Família", "Novela: Amor em Salvador",
     "Novela: O Herdeiro", "Vale Rever"},
    {"Amazônia Selvagem", "Grandes Obras", "História do Brasil", "Oceanos", "Vida no Pantanal",
     "Cidades Perdidas"},
    {"Cozinha Caseira", "Arroz & Feijão", "Doces da Vovó", "Churrasco de Domingo", "Chef em Casa",
     "Sabores do Nordeste"},
    {"Rota do Litoral", "Destino: Lisboa", "Mochila nas Costas", "Brasil Adentro",
     "Praias Escondidas"},
    {"Manhã no Campo", "Leilão de Gado", "Viola Caipira", "Agronegócio Hoje", "Campo & Lavoura"},
    {"Humor na Madrugada", "Stand-up Brasil", "Família Trapalhona", "Risadas em Dobro",
     "Pegadinhas"},
}};

constexpr std::array kOpenings = {"Neste episódio,", "Hoje,", "Na edição de hoje,",
                                  "Em um programa especial,", "Ao vivo,"};
// One subject holds double quotes and some titles an ampersand, so the XML output depends on
// escapeXml.
constexpr std::array kSubjects = {
    "os apresentadores recebem convidados para uma conversa descontraída",
    "a equipe percorre o interior do país atrás de boas histórias",
    "especialistas comentam os fatos da semana",
    "uma família enfrenta um segredo guardado há anos",
    "receitas simples ganham um toque especial",
    "a música brasileira é a grande atração da noite",
    "o \"clássico\" do fim de semana é analisado lance a lance",
    "histórias de quem vive longe das grandes cidades"};
constexpr std::array kClosings = {"Classificação livre.",
                                  "Não recomendado para menores de 12 anos.", "Reprise.",
                                  "Inédito.", "Com legendas em português."};

// splitmix64: our own draws, the same on every platform.
class Draw {
public:
    explicit Draw(uint64_t seed) : m_state(seed) {}
    // The state only moves on by a fixed step; the shifts and multiplications scramble a copy of
    // it. Overflow is part of the method and well defined, as the type is unsigned.
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t m_state;
};

// Feeds the seed of a channel, so a change here gives every channel other programmes. The loop
// takes unsigned char so that bytes above 127 are not sign-extended before the xor.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

// Rounds down where plain division rounds towards zero, which times before 1970 need: -1 second
// belongs to day -1, while -1 / 86400 is 0.
long long floorDiv(long long a, long long b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Calendar days since 1970-01-01 and back, for the proleptic Gregorian calendar.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. The 153 and 5 spread the months of 30 and 31 days without a table:
    // January is month 10 and starts at (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01 the era is 4 and doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month, day, hour, minute, second;
};

// The inverse of daysFromCivil with the time of day added; -1 gives 1969-12-31 23:59:59.
Civil civil(long long seconds) {
    long long z = floorDiv(seconds, kDay);
    // Never negative, because z was rounded down, so the cast to unsigned keeps the value.
    auto rest = static_cast<unsigned>(seconds - z * kDay);
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out first, so that dividing by 365 gives the year within the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so one is added back for them.
    return {static_cast<long long>(yoe) + era * 400 + (m <= 2),
            m,
            doy - (153 * mp + 2) / 5 + 1,
            rest / 3600,
            rest / 60 % 60,
            rest % 60};
}

// Appends to out and does not clear it. Only ASCII characters are replaced, so UTF-8 letters pass
// through byte by byte. Apostrophes stay as they are, which is fine inside the double-quoted
// attributes written here.
void escapeXml(const std::string& in, std::string& out) {
    for (char c : in) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for texts shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += table[(v >> s) & 63];
    }
    // One or two bytes are left over and the group is filled up with "=": "Oi" becomes "T2k=", a
    // single byte ends in two of them.
    if (i < in.size()) {
        unsigned v =
            (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// "Canal7.BR" for "canal7.br": how some panels write an id in their guide.
std::string respell(std::string id) {
    if (!id.empty())
        id[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[0])));
    // Goes from the last dot to the end; without a dot only the first letter changes.
    for (auto i = id.rfind('.'); i != std::string::npos && i < id.size(); ++i)
        id[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    return id;
}

} // namespace

Guide::Guide(const Catalog& catalog, GuideOptions options) : m_options(std::move(options)) {
    // A lacking id lacks for every channel that carries it.
    std::set<std::string> lacking;
    // Counts the lacking channels from the end of the catalog. A channel further up drops out as
    // well when it shares an id with one of them.
    int first = std::max(0, static_cast<int>(catalog.channels.size()) - m_options.lacking);
    for (size_t i = static_cast<size_t>(first); i < catalog.channels.size(); ++i)
        if (catalog.channels[i].guideId)
            lacking.insert(*catalog.channels[i].guideId);
    std::unordered_map<std::string, size_t> byId;
    for (const auto& ch : catalog.channels) {
        if (!ch.guideId || ch.guideId->empty() || lacking.count(*ch.guideId))
            continue;
        // The index offered is the one the new entry is about to get. If the id is known already,
        // nothing is inserted and it->second is the earlier index.
        auto [it, added] = byId.emplace(*ch.guideId, m_channels.size());
        if (added) {
            bool respelled = m_options.respelledIds && m_channels.size() % 3 == 1;
            // The seed is taken from the catalog's id and not from the spelling, so respelling
            // leaves the programmes unchanged. Name and kind come from the first channel with the
            // id.
            m_channels.push_back({*ch.guideId, respelled ? respell(*ch.guideId) : *ch.guideId,
                                  ch.name, ch.kind, fnv1a(*ch.guideId)});
        }
        m_byStream[ch.streamId] = it->second;
    }
}

// Null for a channel left out of the guide, which callers must check.
const GuideChannel* Guide::forStream(int streamId) const {
    auto it = m_byStream.find(streamId);
    return it == m_byStream.end() ? nullptr : &m_channels[it->second];
}

void Guide::day(const GuideChannel& c, long long localDay, std::vector<Programme>& out) const {
    // Mixes the day into the seed, so a day can be made without making those before it.
    Draw d(c.seed ^ (static_cast<uint64_t>(localDay) * 0xD6E8FEB86659FD93ULL));
    const auto& titles = kTitles[static_cast<size_t>(c.kind) % kTitles.size()];
    // Local midnight in UTC, moved by the shift. With an offset of -180 minutes the day starts at
    // 03:00 UTC.
    long long at = localDay * kDay - m_options.offsetMinutes * 60LL + m_options.shiftMinutes * 60LL;
    int remaining = 24 * 60;
    while (remaining > 0) {
        // Slots that leave nothing or at least 30 minutes, so the day ends on a whole slot.
        std::array<int, 4> fit{};
        size_t n = 0;
        // With 60 minutes left, 45 is refused because 15 would remain, and 30 or 60 is drawn. What
        // remains is thus 0 or at least 30, so one length always fits and n is never zero.
        for (int m : {30, 45, 60, 90})
            if (m <= remaining && remaining - m != 15)
                fit[n++] = m;
        int minutes = fit[d.below(n)];
        Programme p;
        p.start = at;
        p.stop = at + minutes * 60LL;
        // Open and news channels follow the clock from 5 in the morning; the others shuffle.
        size_t pick = d.below(titles.size());
        // Minutes since 05:00, scaled to the number of titles. At 20:00 that is 900, and 900 * 9 /
        // 1440 picks title 5 of nine. The draw before it is made for these channels too, so
        // changing this condition leaves the later draws alone.
        if (c.kind <= 1)
            pick = static_cast<size_t>((24 * 60 - remaining + 19 * 60) % (24 * 60)) *
                   titles.size() / (24 * 60);
        p.title = titles[pick];
        if (c.kind == 6) // soap operas count their chapters
            p.title += " - Capítulo " + std::to_string(localDay % 180 + 1);
        p.description = std::string(kOpenings[d.below(kOpenings.size())]) + " " +
                        kSubjects[d.below(kSubjects.size())] + ". " +
                        kClosings[d.below(kClosings.size())];
        // The start minute fills the lower eight digits and the channel's part stands above them:
        // 42 and minute 28000000 give 4228000000. The id is therefore the same in whichever query
        // the programme turns up.
        p.id = static_cast<long long>(c.seed % 100000) * 100000000LL + floorDiv(p.start, 60);
        out.push_back(std::move(p));
        at += minutes * 60LL;
        remaining -= minutes;
    }
}

template <typename Keep>
std::vector<Programme> Guide::collect(const GuideChannel& c, long long from, long long to,
                                      Keep keep) const {
    std::vector<Programme> out, one;
    // The inverse of the start worked out in day: local day d begins at d * kDay - move. The two
    // must change together.
    const long long move = m_options.offsetMinutes * 60LL - m_options.shiftMinutes * 60LL;
    // Starting with the day that holds from is enough, since the slots of a day fill exactly 24
    // hours and none runs over into the next. Days go upwards, so the result is in order of start.
    for (long long d = floorDiv(from + move, kDay); d * kDay - move < to; ++d) {
        one.clear();
        day(c, d, one);
        for (auto& p : one)
            if (keep(p))
                out.push_back(std::move(p));
    }
    return out;
}

// A programme that stops exactly at from or starts exactly at to is left out.
std::vector<Programme> Guide::overlapping(const GuideChannel& c, long long from,
                                          long long to) const {
    return collect(c, from, to, [&](const Programme& p) { return p.stop > from && p.start < to; });
}

// Adjoining ranges give each programme exactly once, even one that runs across the border between
// them.
std::vector<Programme> Guide::starting(const GuideChannel& c, long long from, long long to) const {
    return collect(c, from, to,
                   [&](const Programme& p) { return p.start >= from && p.start < to; });
}

std::string Guide::panelTime(long long utc) const {
    auto t = civil(utc + m_options.offsetMinutes * 60LL);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return buf;
}

std::string Guide::xmltvTime(long long utc) const {
    auto t = civil(utc + m_options.offsetMinutes * 60LL);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04lld%02u%02u%02u%02u%02u", t.year, t.month, t.day,
                          t.hour, t.minute, t.second);
    // Without the suffix the digits are still local time. With an offset of -180, time 0 is
    // written "19691231210000 -0300".
    if (!m_options.noOffset) {
        // The sign is written on its own, because the hours of an offset such as -30 are 0 and
        // would lose it.
        int off = std::abs(m_options.offsetMinutes);
        std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %c%02d%02d",
                      m_options.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
    }
    return buf;
}

std::optional<long long> Guide::parseArchiveStart(const std::string& text) const {
    unsigned y, mo, d, h, mi;
    char tail;
    // The form is "2024-05-01:20-30", in the panel's local time. tail is there to be left
    // unfilled: a sixth conversion means characters were left over. With an offset of -180 the
    // example stands for 23:30 UTC.
    if (text.size() != 16 ||
        std::sscanf(text.c_str(), "%4u-%2u-%2u:%2u-%2u%c", &y, &mo, &d, &h, &mi, &tail) != 5 ||
        mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59)
        return std::nullopt;
    return daysFromCivil(y, mo, d) * kDay + h * 3600LL + mi * 60LL - m_options.offsetMinutes * 60LL;
}

// The two kinds of time differ: start and end are local text, the timestamps are UTC seconds.
// Numbers go out as text, title and description in base64.
json Guide::listing(const GuideChannel& c, const Programme& p) const {
    return {{"id", std::to_string(p.id)},
            {"epg_id", "1"},
            {"title", base64(p.title)},
            {"lang", "pt"},
            {"start", panelTime(p.start)},
            {"end", panelTime(p.stop)},
            {"description", base64(p.description)},
            {"channel_id", c.spelling},
            {"start_timestamp", std::to_string(p.start)},
            {"stop_timestamp", std::to_string(p.stop)}};
}

json Guide::shortEpg(const Channel& channel, int limit, long long now) const {
    json listings = json::array();
    if (auto c = forStream(channel.streamId)) {
        // Asking from now on puts the programme on air first.
        auto programmes = overlapping(*c, now, windowEnd(now));
        // A negative limit turns into a huge size_t and so does not limit at all; 0 gives an empty
        // list.
        for (size_t i = 0; i < programmes.size() && i < static_cast<size_t>(limit); ++i)
            listings.push_back(listing(*c, programmes[i]));
    }
    return {{"epg_listings", listings}};
}

json Guide::dataTable(const Channel& channel, long long now) const {
    json listings = json::array();
    // A channel without a guide still gets the "epg_listings" key, with an empty array.
    if (auto c = forStream(channel.streamId)) {
        const long long archiveFrom = now - channel.archiveDays * kDay;
        for (const auto& p : overlapping(*c, windowStart(now), windowEnd(now))) {
            auto row = listing(*c, p);
            row["now_playing"] = p.start <= now && now < p.stop ? 1 : 0;
            // Only what has ended and began within the archive counts. The days come from the
            // catalog channel and not from the guide channel, because an SD and an HD channel
            // share the latter but keep archives of their own.
            row["has_archive"] =
                channel.archiveDays > 0 && p.stop <= now && p.start >= archiveFrom ? 1 : 0;
            listings.push_back(std::move(row));
        }
    }
    return {{"epg_listings", listings}};
}

// The window is fixed here, so it does not move while the text is being fetched piece by piece.
XmltvWriter::XmltvWriter(const Guide& guide, long long now)
    : m_guide(guide), m_from(guide.windowStart(now)), m_to(guide.windowEnd(now)) {}

void XmltvWriter::programme(const GuideChannel& c, const Programme& p, std::string& out) const {
    out += "  <programme start=\"";
    out += m_guide.xmltvTime(p.start);
    out += "\" stop=\"";
    out += m_guide.xmltvTime(p.stop);
    out += "\" channel=\"";
    // The same spelling as in the channel element, since readers match programmes to channels by
    // it.
    escapeXml(c.spelling, out);
    out += "\">\n    <title lang=\"pt\">";
    escapeXml(p.title, out);
    out += "</title>\n    <desc lang=\"pt\">";
    escapeXml(p.description, out);
    out += "</desc>\n  </programme>\n";
}

// Each call appends one piece to out, which the caller has to empty between calls. True can come
// with nothing appended, as at the change from one phase to the next; only false means the end.
bool XmltvWriter::next(std::string& out) {
    const auto& channels = m_guide.channels();
    switch (m_phase) {
    case Phase::Head:
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
               "<tv generator-info-name=\"palomir-provider\">\n";
        m_phase = Phase::Channels;
        return true;
    case Phase::Channels:
        // At most 256 channels a call keep the pieces small: 300 channels take two calls.
        for (size_t end = std::min(channels.size(), m_index + 256); m_index < end; ++m_index) {
            out += "  <channel id=\"";
            escapeXml(channels[m_index].spelling, out);
            out += "\">\n    <display-name>";
            escapeXml(channels[m_index].name, out);
            out += "</display-name>\n  </channel>\n";
        }
        if (m_index == channels.size()) {
            m_phase = Phase::Programmes;
            m_index = 0;
        }
        return true;
    case Phase::Programmes:
        if (m_index < channels.size()) {
            const auto& c = channels[m_index++];
            for (const auto& p : m_guide.overlapping(c, m_from, m_to))
                programme(c, p, out);
            return true;
        }
        // The phases share m_index. Both that can follow rely on it being 0: Beyond starts at the
        // first channel, Done writes its end tag.
        m_index = 0;
        // Beyond reads a channel without checking the index, so it must not be entered with an
        // empty list.
        m_phase = m_guide.options().endless && !channels.empty() ? Phase::Beyond : Phase::Done;
        return true;
    // This phase never moves on to Done, so next keeps returning true and the closing tag is not
    // written; the caller decides when to stop.
    case Phase::Beyond: {
        // One more day of every channel, round after round.
        const auto& c = channels[m_index];
        long long from = m_to + m_round * kDay;
        // Uses starting, because a programme running across m_to has already been written by the
        // phase before.
        for (const auto& p : m_guide.starting(c, from, from + kDay))
            programme(c, p, out);
        if (++m_index == channels.size()) {
            m_index = 0;
            ++m_round;
        }
        return true;
    }
    case Phase::Done:
        // The first call finds 0 and writes the end tag, later ones return false.
        if (m_index++ > 0)
            return false;
        out += "</tv>\n";
        return true;
    }
    return false;
}

} // namespace palomir::provider
