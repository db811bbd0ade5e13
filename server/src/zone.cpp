/*
 * Turns local wall times into UTC and back, and does the calendar arithmetic for it without the C
 * library's time functions. A zone is either read from a TZif file into sorted change instants
 * with matching offsets, or is one constant offset with no changes. Both answer through the same
 * binary search, which the local-to-UTC conversion runs twice. Wall times are carried as epoch
 * seconds whose fields read as if UTC, so converting means adding or subtracting an offset.
 */
#include "zone.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace palomir::server {

namespace {

// Reads a big-endian signed field of 4 or 8 bytes. The sign bit of a short field is spread
// upwards, so ff ff d5 d0 gives -10800, three hours west, and not a huge positive number.
long long be(const unsigned char* p, int bytes) {
    unsigned long long v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    // Two's complement of the field's width.
    if (bytes < 8 && (v >> (8 * bytes - 1)))
        v |= ~0ULL << (8 * bytes);
    return static_cast<long long>(v);
}

// Names come from a provider: a path inside the zone folder and nothing else.
bool plausibleName(const std::string& name) {
    // The name is appended to the folder path, so an absolute path or a step upwards must be
    // refused before the file is opened.
    if (name.empty() || name.size() > 64 || name.front() == '/' ||
        name.find("..") != std::string::npos)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+';
    });
}

} // namespace

// Counts years from March, so the leap day falls at the end of a year and month lengths follow one
// formula. 1970-01-01 becomes year 1969, era 4, year 369 of the era, day 306: 584388 + 135080 -
// 719468 = 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of daysFromCivil over the same March-based 400-year eras of 146097 days; January and
// February get their calendar year back at the end.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

CivilTime civilTime(long long epoch) {
    // Rounds down for negative times as well, so the seconds of the day stay within 0 to 86399:
    // epoch -1 is day -1, second 86399, which is 1969-12-31 23:59:59.
    const long long days = epoch >= 0 ? epoch / 86400 : -((-epoch + 86399) / 86400);
    const long long secs = epoch - days * 86400;
    CivilTime t;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = secs / 3600;
    t.minute = secs / 60 % 60;
    t.second = secs % 60;
    return t;
}

std::optional<PanelZone> PanelZone::named(const std::string& name, const std::string& dir) {
    if (!plausibleName(name))
        return std::nullopt;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (data.size() > (1 << 20))
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const size_t size = data.size();
    auto header = [&](size_t at, long long counts[6]) {
        if (at + 44 > size || data.compare(at, 4, "TZif") != 0)
            return false;
        for (int i = 0; i < 6; ++i)
            counts[i] = be(p + at + 20 + 4 * i, 4);
        // With negative and huge counts refused here, the size sums below can neither overflow nor
        // go backwards.
        return std::all_of(counts, counts + 6, [](long long c) { return c >= 0 && c < 100000; });
    };
    long long c[6]; // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    if (!header(0, c))
        return std::nullopt;
    size_t at = 44;
    int width = 4;
    // Version 2 and later repeat the data with 64-bit times after the first block.
    if (data[4] >= '2') {
        // Size of the 32-bit block to skip: a change is a 4-byte time plus a 1-byte type index, a
        // type record takes 6 bytes and a leap second 8.
        const size_t v1 = c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
        if (!header(44 + v1, c))
            return std::nullopt;
        at = 44 + v1 + 44;
        width = 8;
    }
    const long long timecnt = c[3], typecnt = c[4];
    // Covers the three tables read below, so the pointers into them stay inside the data. At least
    // one type is needed because type 0 is read even without changes.
    if (typecnt == 0 || at + timecnt * (width + 1) + typecnt * 6 > size)
        return std::nullopt;
    PanelZone zone;
    const unsigned char* times = p + at;
    const unsigned char* indexes = times + timecnt * width;
    const unsigned char* types = indexes + timecnt;
    auto offsetOf = [&](unsigned index) { return be(types + 6 * index, 4); };
    for (long long i = 0; i < timecnt; ++i) {
        if (indexes[i] >= typecnt)
            return std::nullopt;
        zone.m_at.push_back(be(times + i * width, width));
        zone.m_offsets.push_back(offsetOf(indexes[i]));
    }
    // offsetAt searches by bisection, which needs ascending instants.
    if (!std::is_sorted(zone.m_at.begin(), zone.m_at.end()))
        return std::nullopt;
    // Type 0 holds before the first change, and for all time in a file without changes.
    zone.m_before = offsetOf(0);
    return zone;
}

PanelZone PanelZone::fixed(long long offsetMinutes) {
    PanelZone zone;
    zone.m_before = offsetMinutes * 60;
    return zone;
}

long long PanelZone::offsetAt(long long utc) const {
    // Finds the first change after the instant, so the one before it is in force; a time equal to
    // a change already gets the new offset.
    auto it = std::upper_bound(m_at.begin(), m_at.end(), utc);
    if (it == m_at.begin())
        return m_before;
    return m_offsets[static_cast<size_t>(it - m_at.begin() - 1)];
}

long long PanelZone::toUtc(long long local) const {
    // The offset in force an offset's width before the wall time, then at the instant found.
    const long long guess = local - offsetAt(local);
    // The second lookup corrects times near a change. If -3 h becomes -2 h at UTC 10800, local
    // 3600 first gives guess 14400, where -2 h holds, and so the result is 10800.
    return local - offsetAt(guess);
}

std::optional<long long> parseLocalDateTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
    // Five fields are enough, which leaves the seconds at 0. Negative values need their own test
    // because %2d also reads a sign; second 60 is accepted and runs into the next minute.
    if (n < 5 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 ||
        mi < 0 || s < 0)
        return std::nullopt;
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + s;
}

std::optional<long long> offsetFromPanelClock(const std::string& timeNow, long long timestampNow) {
    auto local = parseLocalDateTime(timeNow);
    if (!local)
        return std::nullopt;
    const double minutes = static_cast<double>(*local - timestampNow) / 60.0;
    // Real zones are within these; anything else is a clock that is simply wrong.
    if (std::abs(minutes) > 14 * 60 + 15)
        return std::nullopt;
    // Rounding absorbs clock drift and the delay between the two readings: a difference of -10795
    // s is -179.9 minutes and becomes -180. The result is in minutes, as PanelZone::fixed takes
    // it.
    return static_cast<long long>(std::lround(minutes / 15.0)) * 15;
}

} // namespace palomir::server
