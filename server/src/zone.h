// A list panel's time zone, for guide times written without an offset: an IANA zone read from the
// system's zone files, or a fixed offset when the panel names none that exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace palomir::server {

class PanelZone {
public:
    // The zone of an IANA name ("America/Sao_Paulo"); nullopt for a name that is not one (panels
    // write "Brasília", "GMT-3" or nothing) or whose file does not read as one.
    static std::optional<PanelZone> named(const std::string& name,
                                          const std::string& dir = "/usr/share/zoneinfo");
    static PanelZone fixed(long long offsetMinutes);

    // Seconds east of UTC at a UTC instant.
    long long offsetAt(long long utc) const;
    // A local wall time (its fields read as if UTC) to UTC.
    long long toUtc(long long local) const;
    // A UTC instant to the local wall time (fields as if UTC).
    long long toLocal(long long utc) const { return utc + offsetAt(utc); }

private:
    std::vector<long long> m_at;      // UTC instants where the offset changes, ascending
    std::vector<long long> m_offsets; // the offset from each change on
    long long m_before = 0;           // the offset before the first change
};

// The panel's offset from its own clock, `time_now` ("YYYY-MM-DD HH:MM:SS", local) against
// `timestamp_now` (UTC seconds), rounded to 15 minutes; nullopt when either does not read.
std::optional<long long> offsetFromPanelClock(const std::string& timeNow, long long timestampNow);

// "YYYY-MM-DD HH:MM:SS" (seconds optional) read as if UTC, in epoch seconds.
std::optional<long long> parseLocalDateTime(const std::string& text);
// Days since 1970-01-01 of a civil date, and back; for times far from any library's time_t rules.
long long daysFromCivil(long long y, unsigned m, unsigned d);
void civilFromDays(long long days, long long& y, unsigned& m, unsigned& d);
// The date and time of day of epoch seconds (read as UTC), for writing them out.
struct CivilTime {
    long long year = 0;
    unsigned month = 0, day = 0;
    long long hour = 0, minute = 0, second = 0;
};
CivilTime civilTime(long long epoch);

} // namespace palomir::server
