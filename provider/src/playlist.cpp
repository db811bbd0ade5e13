/*
 * Writes M3U playlists in two ways: a resumable writer that walks a catalog, and a fixed template
 * with the address and credentials filled in. The writer keeps its place in a phase and two
 * indexes, so each call continues where the last one stopped, going from the header through
 * channels and movies to episodes. Each catalog item becomes one entry, whose stream address
 * carries the percent-encoded credentials prepared in the constructor. The template shares only
 * the encoding step with the writer.
 */
#include "playlist.h"

#include "media.h"

namespace palomir::provider {

namespace {

// Pieces of about this size: big enough for few writes, small next to a big catalog.
constexpr size_t kPiece = 64 * 1024;

// The result is a view of the name stored in the catalog, so it costs no copy and lives only as
// long as that name. The first matching category wins; no id or no match gives an empty view, for
// which entry() leaves out group-title.
std::string_view group(const std::vector<Category>& cats, const std::optional<int>& id) {
    if (id)
        for (const auto& c : cats)
            if (c.id == *id)
                return c.name;
    return {};
}

// 3 gives "03" and 12 gives "12"; 100 keeps its three digits.
std::string twoDigits(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// {S}, {U} and {P} stand for the provider's address and the account's encoded credentials.
// Line ends are as written: CRLF and LF mixed, the last line without one.
constexpr std::string_view kQuirks =
    "\xEF\xBB\xBF#EXTM3U\r\n"
    "#PLAYLIST:Lista de Teste\n"
    "#EXTINF:-1 tvg-id=\"globo1.br\" tvg-name=\"Canal Globo 1 HD\" "
    "tvg-logo=\"{S}/images/poster/0.jpg\" tvg-chno=\"1\" group-title=\"Abertos\" "
    "catchup=\"default\" catchup-days=\"3\",Canal Globo 1 HD\r\n"
    "{S}/live/{U}/{P}/5000.ts\r\n"
    "#EXTINF:-1 tvg-id=noticias1.br group-title=Notícias,Canal Notícias 1 HD\n"
    "{S}/live/{U}/{P}/5001.ts\n"
    "#EXTINF:-1 group-title=\"Not\xED"
    "cias\",Canal Not\xED"
    "cias\r\n"
    "{S}/live/{U}/{P}/5001.m3u8\r\n"
    "\r\n"
    "#EXTINF:-1 tvg-id=\"esporte1.br\" group-title=\"Esportes\",Canal Esporte 1 HD\n"
    "../../../live/{U}/{P}/5002.ts\n"
    "#EXTINF:-1 group-title=\"Filmes e Séries\",Canal Cinema 1 HD\r\n"
    "/live/{U}/{P}/5003.ts\r\n"
    "#EXTINF:-1 group-title=\"Infantis\",Canal Kids 1 HD\n"
    "{S}/live/{U}/{P}/5004.ts|User-Agent=PalomirTeste&Referer=http://exemplo\n"
    "#EXTVLCOPT:http-user-agent=PalomirVLC/1.0\n"
    "#EXTINF:-1 group-title=\"Música\",Canal Música 1 HD\n"
    "#EXTVLCOPT:http-referrer=http://exemplo/vlc\n"
    "{S}/live/{U}/{P}/5005.ts\n"
    "#EXTINF:-1,Canal Rural 1 HD\r\n"
    "{S}/live/{U}/{P}/5010.ts\r\n"
    "#EXTINF:-1 tvg-id=\"viagem1.br\",Canal Viagem 1 HD\n"
    "#EXTGRP:Variedades\n"
    "{S}/live/{U}/{P}/5009.ts\n"
    "#EXTINF:-1 tvg-id=\"globo1.br\" tvg-name=\"Canal Globo 1 HD\" "
    "tvg-logo=\"{S}/images/poster/0.jpg\" tvg-chno=\"1\" group-title=\"Abertos\" "
    "catchup=\"default\" catchup-days=\"3\",Canal Globo 1 HD\r\n"
    "{S}/live/{U}/{P}/5000.ts\r\n"
    "#EXTINF:7200 tvg-name=\"Filme, O Retorno\" tvg-logo=\"{S}/images/poster/1.jpg\" "
    "group-title=\"Ação\",Filme, O Retorno\n"
    "{S}/movie/{U}/{P}/1001.mp4\n"
    "#EXTINF:5400,Filme Sem Grupo (2001)\r\n"
    "{S}/movie/{U}/{P}/1002.mp4\r\n"
    "#EXTINF:-1 group-title=\"Lançamentos\",Filme Lançamento (2024)\n"
    "{S}/movie/{U}/{P}/1006.mkv\n"
    "#EXTINF:-1 tvg-logo=\"{S}/images/poster/0.jpg\" group-title=\"Séries Drama\",Série X S01E01\n"
    "{S}/series/{U}/{P}/101101.mp4\n"
    "#EXTINF:2700 group-title=\"Séries Drama\",Série X - S01E02\r\n"
    "{S}/series/{U}/{P}/101102.mp4\r\n"
    "#EXTINF:-1 group-title=\"Séries Drama\",Série X 1x03\n"
    "{S}/series/{U}/{P}/101103.mp4\n"
    "#EXTINF:-1 tvg-id=\"comedia1.br\" group-title=\"Abertos\",Canal Comédia 1 HD\n"
    "{S}/live/{U}/{P}/5011.ts";

} // namespace

// Works on bytes, not characters: ã in UTF-8 is C3 A3 and becomes %C3%A3. A percent sign becomes
// %25, so text must be encoded only once.
std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 positive, so the shift below yields a table index from 0
    // to 15.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The credentials are built from m_options because the parameter has been moved from by then; this
// relies on m_options being declared before m_credentials. The catalog is held by reference and
// must outlive the writer.
PlaylistWriter::PlaylistWriter(const Catalog& catalog, PlaylistOptions options)
    : m_catalog(catalog), m_options(std::move(options)),
      m_credentials(percentEncode(m_options.user) + "/" + percentEncode(m_options.password)) {}

// The call that returns false may have appended the tail of the list first, so the caller must
// still send `out` then. The caller also has to empty `out` between calls: with kPiece bytes or
// more already in it, the call returns true and adds nothing.
bool PlaylistWriter::next(std::string& out) {
    const auto& channels = m_catalog.channels;
    const auto& movies = m_catalog.movies;
    const auto& series = m_catalog.series;
    // The size is tested between steps, so an entry is never split and a piece may run past kPiece
    // by part of one entry.
    while (out.size() < kPiece) {
        switch (m_phase) {
        case Phase::Head:
            out += "#EXTM3U";
            // The guide address is written only for the plus form, even when guide is set.
            if (m_options.plus && m_options.guide)
                out += " url-tvg=\"" + m_options.server +
                       "/xmltv.php?username=" + percentEncode(m_options.user) +
                       "&password=" + percentEncode(m_options.password) + "\"";
            out += "\n";
            m_phase = Phase::Channels;
            break;
        case Phase::Channels:
            if (m_index == channels.size()) {
                m_phase = Phase::Movies;
                // Movies reuse the same index, so it has to start again from zero.
                m_index = 0;
                break;
            }
            {
                const auto& c = channels[m_index++];
                // Stream 5000 gets channel number 1 and, as 5000 % 12 is 8, poster 8. Entry only
                // views the string that image() returns; that temporary lasts until this whole
                // call ends, so the Entry must not be kept beyond it.
                entry({c.guideId.value_or(""), c.name, image(c.streamId % Media::kImages),
                       group(m_catalog.liveCategories, c.categoryId), c.streamId - 4999,
                       c.archiveDays},
                      address("live", c.streamId, m_options.liveExtension), out);
            }
            break;
        case Phase::Movies:
            if (m_index == movies.size()) {
                m_phase = Phase::Episodes;
                m_index = 0;
                break;
            }
            {
                const auto& m = movies[m_index++];
                entry({"", m.name, image(m.poster), group(m_catalog.vodCategories, m.categoryId)},
                      address("movie", m.streamId, m.extension), out);
            }
            break;
        case Phase::Episodes:
            // Here m_index selects the series and m_episode the episode within it.
            if (m_index == series.size()) {
                m_phase = Phase::Done;
                break;
            }
            // This also steps over a series without episodes, before anything is read from its
            // list.
            if (m_episode == series[m_index].episodes.size()) {
                ++m_index;
                m_episode = 0;
                break;
            }
            {
                const auto& s = series[m_index];
                const auto& e = s.episodes[m_episode++];
                // Season 1, episode 2 of "Show" becomes "Show S01E02".
                const auto name = s.name + " S" + twoDigits(e.season) + "E" + twoDigits(e.number);
                entry({"", name, image(s.poster), group(m_catalog.seriesCategories, s.categoryId)},
                      address("series", e.id, e.extension), out);
            }
            break;
        case Phase::Done:
            return false;
        }
    }
    return true;
}

// Without plus an entry is just "#EXTINF:-1,name" and the address on the next line. With plus,
// tvg-id, tvg-name and tvg-logo appear even when empty, while number, group and catch-up appear
// only when set.
void PlaylistWriter::entry(const Entry& e, const std::string& url, std::string& out) const {
    out += "#EXTINF:-1";
    if (m_options.plus) {
        auto attribute = [&out](std::string_view key, std::string_view value) {
            out.append(" ").append(key).append("=\"").append(value).append("\"");
        };
        attribute("tvg-id", e.id);
        attribute("tvg-name", e.name);
        attribute("tvg-logo", e.logo);
        if (e.number > 0)
            attribute("tvg-chno", std::to_string(e.number));
        // Panels leave the attribute out for what has no category.
        if (!e.group.empty())
            attribute("group-title", e.group);
        if (e.archiveDays > 0) {
            attribute("catchup", "default");
            attribute("catchup-days", std::to_string(e.archiveDays));
        }
    }
    out.append(",").append(e.name).append("\n").append(url).append("\n");
}

// Channel 5000 with the default extension gives server/live/U/P/5000.ts, where U/P are the encoded
// credentials.
std::string PlaylistWriter::address(const char* kind, int id, std::string_view extension) const {
    return m_options.server + "/" + kind + "/" + m_credentials + "/" + std::to_string(id) + "." +
           std::string(extension);
}

std::string PlaylistWriter::image(int k) const {
    return m_options.server + "/images/poster/" + std::to_string(k) + ".jpg";
}

std::string quirksPlaylist(std::string_view server, std::string_view user,
                           std::string_view password) {
    const std::string u = percentEncode(user), p = percentEncode(password);
    std::string out;
    // One pass over the template: inserted text is never scanned again, so a server value
    // containing "{U}" would stay as it is. Bytes outside the three marks are copied unchanged,
    // which preserves the mixed line ends and the Latin-1 bytes.
    for (size_t i = 0; i < kQuirks.size(); ++i) {
        auto rest = kQuirks.substr(i);
        if (rest.starts_with("{S}"))
            out += server;
        else if (rest.starts_with("{U}"))
            out += u;
        else if (rest.starts_with("{P}"))
            out += p;
        else {
            out += kQuirks[i];
            continue;
        }
        // Together with the loop's own step this skips the three characters of the mark.
        i += 2;
    }
    return out;
}

} // namespace palomir::provider
