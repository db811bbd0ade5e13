#pragma once

#include "catalog.h"

#include <string>
#include <string_view>

namespace palomir::provider {

// Every byte but the unreserved ones as %XX: credentials in a path segment or a query value.
std::string percentEncode(std::string_view text);

struct PlaylistOptions {
    std::string server; // scheme://host:port
    std::string user, password;
    bool plus = false;                // m3u_plus: the tvg attributes and the group of each entry
    std::string liveExtension = "ts"; // or m3u8
    bool guide = false;               // the header names xmltv.php as url-tvg
};

// get.php: the live channels, the films and every series episode, in that order, with the
// player API's stream addresses, handed out piece by piece so a big catalog never sits whole
// in memory.
class PlaylistWriter {
public:
    PlaylistWriter(const Catalog& catalog, PlaylistOptions options);
    // Appends the next piece to `out`; false once the playlist is over.
    bool next(std::string& out);

private:
    struct Entry {
        std::string_view id, name, logo, group;
        int number = 0;      // tvg-chno, 0: none
        int archiveDays = 0; // catch-up, 0: none
    };
    void entry(const Entry& e, const std::string& url, std::string& out) const;
    std::string address(const char* kind, int id, std::string_view extension) const;
    std::string image(int k) const;

    const Catalog& m_catalog;
    PlaylistOptions m_options;
    std::string m_credentials; // "U/P", encoded
    enum class Phase { Head, Channels, Movies, Episodes, Done } m_phase = Phase::Head;
    size_t m_index = 0, m_episode = 0;
};

// The small hand-made list at /lista/U/P/quirks.m3u, with what real lists do; the same bytes
// every time for an account and address. Its entries, in order (U and P percent-encoded, {S}
// the provider's address; CRLF or LF as noted; 17 #EXTINF lines, 16 distinct addresses):
//   header: UTF-8 BOM, "#EXTM3U" CRLF, then "#PLAYLIST:Lista de Teste" LF (a line to skip)
//  1. Canal Globo 1 HD: quoted tvg-id="globo1.br", tvg-name, tvg-logo={S}/images/poster/0.jpg,
//     tvg-chno="1", group-title="Abertos", catchup="default" catchup-days="3";
//     {S}/live/U/P/5000.ts; CRLF
//  2. Canal Notícias 1 HD: unquoted tvg-id=noticias1.br group-title=Notícias;
//     {S}/live/U/P/5001.ts; LF
//  3. Canal Notícias: the #EXTINF line in Latin-1 (0xED), group-title="Notícias" (Latin-1);
//     {S}/live/U/P/5001.m3u8; CRLF, then an empty line
//  4. Canal Esporte 1 HD: tvg-id="esporte1.br" group-title="Esportes";
//     ../../../live/U/P/5002.ts (relative to the list's address); LF
//  5. Canal Cinema 1 HD: group-title="Filmes e Séries"; /live/U/P/5003.ts; CRLF
//  6. Canal Kids 1 HD: group-title="Infantis";
//     {S}/live/U/P/5004.ts|User-Agent=PalomirTeste&Referer=http://exemplo; LF
//  7. Canal Música 1 HD: "#EXTVLCOPT:http-user-agent=PalomirVLC/1.0" before its #EXTINF,
//     group-title="Música", "#EXTVLCOPT:http-referrer=http://exemplo/vlc" between #EXTINF and
//     the address; {S}/live/U/P/5005.ts; LF
//  8. Canal Rural 1 HD: "#EXTINF:-1," without attributes nor group; {S}/live/U/P/5010.ts; CRLF
//  9. Canal Viagem 1 HD: tvg-id="viagem1.br", no group-title, "#EXTGRP:Variedades" before the
//     address; {S}/live/U/P/5009.ts; LF
// 10. the same lines as 1 again: the same address twice; CRLF
// 11. Filme, O Retorno: "#EXTINF:7200", tvg-name="Filme, O Retorno" (a comma inside quotes),
//     tvg-logo={S}/images/poster/1.jpg, group-title="Ação"; {S}/movie/U/P/1001.mp4; LF
// 12. Filme Sem Grupo (2001): "#EXTINF:5400," without attributes; {S}/movie/U/P/1002.mp4; CRLF
// 13. Filme Lançamento (2024): group-title="Lançamentos"; {S}/movie/U/P/1006.mkv; LF
// 14. Série X S01E01: tvg-logo={S}/images/poster/0.jpg group-title="Séries Drama";
//     {S}/series/U/P/101101.mp4; LF
// 15. Série X - S01E02: "#EXTINF:2700", group-title="Séries Drama"; {S}/series/U/P/101102.mp4; CRLF
// 16. Série X 1x03: group-title="Séries Drama"; {S}/series/U/P/101103.mp4; LF
// 17. Canal Comédia 1 HD: tvg-id="comedia1.br" group-title="Abertos"; {S}/live/U/P/5011.ts,
//     the last line without a line end
std::string quirksPlaylist(std::string_view server, std::string_view user,
                           std::string_view password);

} // namespace palomir::provider
