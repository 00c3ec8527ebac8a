// Binary UTC time values (100 ns since 1582-10-15), POSIX TZ rules and time texts.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"

namespace {

constexpr uint64_t kDist1582 = 0x01B21DD213814000ULL;  // 1582-10-15 .. 1970-01-01 in 100 ns
constexpr uint64_t kInfLow = 0xFFFFFFFFULL;
constexpr uint64_t kInfHigh = 0xFFFFULL;
// All 48 bits set stand for an unknown inaccuracy. The code that prints or splits an inaccuracy
// tests for this value before doing arithmetic on it.
constexpr uint64_t kInf48 = (kInfHigh << 32) | kInfLow;

// A binary time value taken apart, independent of byte order. time stays in UTC; tdf tells how far
// local time was ahead and is not added in.
struct Decoded {
    uint64_t time;
    uint64_t inacc;  // 48 bits
    int tdf;         // minutes east
};

// Reads either byte order; false for another version.
bool decode(const ks_utc_time* v, Decoded* d) {
    const unsigned char* b = v->char_array;
    // The top bit of the last byte marks big-endian order, and the three bits below it hold the
    // version, which must be 1. That byte sits in the same place in both orders, so it can be read
    // first.
    bool big = (b[15] & 0x80) != 0;
    if (((b[15] >> 4) & 7) != 1) {
        return false;
    }
    uint64_t t = 0, in = 0;
    unsigned tdf;
    if (!big) {
        for (int i = 7; i >= 0; --i)
            t = (t << 8) | b[i];
        for (int i = 13; i >= 8; --i)
            in = (in << 8) | b[i];
        // The offset has 12 bits shared between bytes 14 and 15. Here byte 14 holds the low eight
        // bits; in the big-endian form it holds the high eight.
        tdf = b[14] | ((b[15] & 0x0F) << 8);
    } else {
        for (int i = 0; i <= 7; ++i)
            t = (t << 8) | b[i];
        for (int i = 8; i <= 13; ++i)
            in = (in << 8) | b[i];
        tdf = (b[14] << 4) | (b[15] & 0x0F);
    }
    d->time = t;
    d->inacc = in;
    // Sign-extends 12 bits. An offset of -300 minutes is stored as 3796 (0xED4), which is at least
    // 2048, so 4096 is taken off again.
    d->tdf = tdf >= 2048 ? static_cast<int>(tdf) - 4096 : static_cast<int>(tdf);
    return true;
}

// Writes the little-endian form whatever the host's byte order, with version 1 in byte 15. An
// inaccuracy keeps its low 48 bits and an offset its low 12, so the caller has to stay within
// those ranges. For -300 minutes, byte 14 becomes 0xD4 and byte 15 0x1E.
void encode(ks_utc_time* v, uint64_t t, uint64_t inacc, int tdf) {
    unsigned char* b = v->char_array;
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(t >> (8 * i));
    for (int i = 0; i < 6; ++i)
        b[8 + i] = static_cast<unsigned char>(inacc >> (8 * i));
    unsigned u = static_cast<unsigned>(tdf) & 0xFFF;
    b[14] = static_cast<unsigned char>(u & 0xFF);
    b[15] = static_cast<unsigned char>(((u >> 8) & 0x0F) | 0x10);
}

// Days since 1970-01-01 of a Gregorian date (month 1-12).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the year. 1970-01-01 is thus day 306 of the year that began in March 1969, and the final
    // subtraction of 719468 brings it to 0.
    y -= m <= 2;
    // Division in C++ truncates towards zero; the shift by 399 makes it round down for negative
    // years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap_greg(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Fills year/month/day/yday/wday of a day count since 1970 (Gregorian from
// 1582-10-15, Julian before).
void civil_from_days(int64_t z, struct tm* t) {
    const int64_t kGregStart = -141427;  // 1582-10-15
    int64_t y;
    unsigned m, d;
    int64_t yday;
    // The two branches must meet without a gap: day -141427 is 15 October 1582, and day -141428
    // comes out of the Julian branch as 4 October.
    if (z >= kGregStart) {
        int64_t zz = z + 719468;
        const int64_t era = (zz >= 0 ? zz : zz - 146096) / 146097;
        const unsigned doe = static_cast<unsigned>(zz - era * 146097);
        const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        y = static_cast<int64_t>(yoe) + era * 400;
        const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const unsigned mp = (5 * doy + 2) / 153;
        d = doy - (153 * mp + 2) / 5 + 1;
        m = mp < 10 ? mp + 3 : mp - 9;
        y += m <= 2;
        // In 1582 the 4th of October is day 276 counting from 0, so the 15th, the next day, has to
        // be 277.
        if (y == 1582) {
            // Year of the calendar change: day of year counts the Julian days before.
            yday = z - (days_from_civil(1582, 10, 15) - 277);
        } else {
            yday = z - days_from_civil(y, 1, 1);
        }
    } else {
        // Julian calendar through the Julian day number.
        int64_t jdn = z + 2440588;
        int64_t c = jdn + 32082;
        int64_t dd = (4 * c + 3) / 1461;
        int64_t e = c - (1461 * dd) / 4;
        int64_t mm = (5 * e + 2) / 153;
        d = static_cast<unsigned>(e - (153 * mm + 2) / 5 + 1);
        m = static_cast<unsigned>(mm + 3 - 12 * (mm / 10));
        y = dd - 4800 + mm / 10;
        static const int cum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        // Under the Julian rule each fourth year is a leap year, with no exception for centuries.
        yday = cum[m - 1] + d - 1 + ((y % 4 == 0 && m > 2) ? 1 : 0);
    }
    t->tm_year = static_cast<int>(y - 1900);
    t->tm_mon = static_cast<int>(m) - 1;
    t->tm_mday = static_cast<int>(d);
    t->tm_yday = static_cast<int>(yday);
    int64_t w = (z + 4) % 7;  // 1970-01-01 was a Thursday
    // The remainder is negative for days before 1970-01-04 or so unless it falls on a multiple of
    // 7; adding 7 brings it back to 0-6.
    if (w < 0)
        w += 7;
    t->tm_wday = static_cast<int>(w);
}

// Splits units of 100 ns since 1582 plus an offset in seconds into a calendar.
void split_calendar(uint64_t units, int64_t offset_sec, struct tm* t, int64_t* ns) {
    // 128 bits because units is unsigned: a time before 1970 must become a negative number here,
    // not wrap around.
    __int128 u =
        static_cast<__int128>(units) - kDist1582 + static_cast<__int128>(offset_sec) * 10000000;
    __int128 secs = u / 10000000;
    __int128 rem = u % 10000000;
    // Rounds down, not towards zero, so the fraction is never negative. One unit before 1970 gives
    // second -1 and remainder 9999999, which is 23:59:59.9999999 on 31 December 1969. The day
    // split below works the same way.
    if (rem < 0) {
        rem += 10000000;
        secs -= 1;
    }
    int64_t s = static_cast<int64_t>(secs);
    int64_t days = s / 86400;
    int64_t sod = s % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    // Also clears tm_isdst, which callers set afterwards where they need another value.
    memset(t, 0, sizeof *t);
    civil_from_days(days, t);
    t->tm_hour = static_cast<int>(sod / 3600);
    t->tm_min = static_cast<int>(sod / 60 % 60);
    t->tm_sec = static_cast<int>(sod % 60);
    if (ns)
        *ns = static_cast<int64_t>(rem) * 100;
}

// Splits a duration, not a date: whole days go into tm_yday, and the fields with no meaning here
// are -1. 90061 seconds give one day, one hour, one minute and one second. The 48 bits hold less
// than 326 days, so month and year stay 0. Both outputs may be null.
void split_inaccuracy(uint64_t in, struct tm* t, int64_t* ns) {
    if (in == kInf48) {
        if (t) {
            t->tm_sec = t->tm_min = t->tm_hour = t->tm_mday = t->tm_mon = t->tm_year = -1;
            t->tm_wday = t->tm_yday = t->tm_isdst = -1;
        }
        if (ns)
            *ns = -1;
        return;
    }
    uint64_t s = in / 10000000;
    if (t) {
        memset(t, 0, sizeof *t);
        t->tm_sec = static_cast<int>(s % 60);
        t->tm_min = static_cast<int>(s / 60 % 60);
        t->tm_hour = static_cast<int>(s / 3600 % 24);
        t->tm_yday = static_cast<int>(s / 86400);
        t->tm_mday = t->tm_wday = t->tm_isdst = -1;
    }
    if (ns)
        *ns = static_cast<int64_t>(in % 10000000) * 100;
}

// ---------------------------------------------------------------------------
// Zone state.

struct ZoneType {
    int32_t offset;  // seconds east
    int isdst;
    int abbr;  // index into the abbreviation area
};

// A moment from which types[type] is in force, up to the next transition.
struct Transition {
    int64_t at;  // seconds since 1970
    int type;
};

// The zone built from the last TZ value. Type 0 is standard time and type 1, if there is one,
// daylight time. With tz_set false the lists are empty and zone_lookup asks the C library instead,
// so types may be indexed only when tz_set is true.
struct ZoneState {
    bool valid = false;
    bool tz_set = false;
    std::string tz;  // last TZ value seen
    std::vector<ZoneType> types;
    std::string abbrs;  // "std\0dst\0"
    std::vector<Transition> trans;
};

// Guards g_zone. It is held from the refresh until the answer has been copied out, because another
// thread may rebuild the lists.
std::mutex g_zone_mutex;
ZoneState g_zone;

// The day on which a change of time happens. For 'M', a is the month, b the week (5 meaning the
// last) and c the weekday with Sunday as 0; 'J' and 'D' use a alone.
struct Rule {
    char kind;  // 'J', 'D' (zero based day) or 'M'
    int a, b, c;
    int32_t time;  // seconds after local midnight
};

// Returns the position after the name, or null if it is shorter than three characters or a '<' is
// not closed. The bracketed form lets a name hold digits and signs, as in "<-03>3"; a plain name
// ends at the first of these.
const char* parse_name(const char* p, std::string* out) {
    if (*p == '<') {
        const char* q = strchr(p, '>');
        if (!q)
            return nullptr;
        out->assign(p + 1, q - p - 1);
        return out->size() >= 3 ? q + 1 : nullptr;
    }
    const char* q = p;
    while (*q && !(*q >= '0' && *q <= '9') && *q != '+' && *q != '-' && *q != ',' && *q != ';')
        ++q;
    out->assign(p, q - p);
    return out->size() >= 3 ? q : nullptr;
}

// [+|-]hh[:mm[:ss]]; max_hours bounds the hour part.
const char* parse_hms(const char* p, int32_t* secs, int max_hours) {
    int sign = 1;
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        sign = -1;
        ++p;
    }
    if (!(*p >= '0' && *p <= '9'))
        return nullptr;
    int h = 0;
    while (*p >= '0' && *p <= '9') {
        h = h * 10 + (*p++ - '0');
        // Stops a long run of digits before h can overflow, whatever max_hours is.
        if (h > 999)
            return nullptr;
    }
    if (h > max_hours)
        return nullptr;
    int m = 0, s = 0;
    if (*p == ':') {
        ++p;
        if (!(*p >= '0' && *p <= '9'))
            return nullptr;
        m = *p++ - '0';
        // One digit is enough for minutes and seconds: "5:3" is read as five hours and three
        // minutes.
        if (*p >= '0' && *p <= '9')
            m = m * 10 + (*p++ - '0');
        if (m > 59)
            return nullptr;
        if (*p == ':') {
            ++p;
            if (!(*p >= '0' && *p <= '9'))
                return nullptr;
            s = *p++ - '0';
            if (*p >= '0' && *p <= '9')
                s = s * 10 + (*p++ - '0');
            if (s > 59)
                return nullptr;
        }
    }
    *secs = sign * (h * 3600 + m * 60 + s);
    return p;
}

const char* parse_number(const char* p, int* v) {
    if (!(*p >= '0' && *p <= '9'))
        return nullptr;
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > 100000)
            return nullptr;
    }
    *v = n;
    return p;
}

// Reads one rule with an optional time of day and returns the position after it, or null. On
// failure r may be partly filled.
const char* parse_rule(const char* p, Rule* r) {
    if (*p == 'J') {
        r->kind = 'J';
        p = parse_number(p + 1, &r->a);
        if (!p || r->a < 1 || r->a > 365)
            return nullptr;
    } else if (*p == 'M') {
        r->kind = 'M';
        p = parse_number(p + 1, &r->a);
        if (!p || *p != '.' || r->a < 1 || r->a > 12)
            return nullptr;
        p = parse_number(p + 1, &r->b);
        if (!p || *p != '.' || r->b < 1 || r->b > 5)
            return nullptr;
        p = parse_number(p + 1, &r->c);
        if (!p || r->c > 6)
            return nullptr;
    } else {
        r->kind = 'D';
        p = parse_number(p, &r->a);
        if (!p || r->a > 365)
            return nullptr;
    }
    // A rule without "/time" means 02:00 local time.
    r->time = 2 * 3600;
    if (*p == '/') {
        // Up to 167 hours and a sign are allowed, so a change can fall on a day before or after
        // the one the rule names.
        p = parse_hms(p + 1, &r->time, 167);
    }
    return p;
}

// Seconds since 1970 of local midnight (no offset) of the rule's day in year y.
int64_t rule_day(const Rule& r, int y) {
    int64_t jan1 = days_from_civil(y, 1, 1);
    bool leap = is_leap_greg(y);
    if (r.kind == 'J') {
        int d = r.a - 1;  // 29 February never counted
        // Day 60 means 1 March in each year, so in a leap year it lies one day further from 1
        // January.
        if (leap && r.a >= 60)
            d += 1;
        return jan1 + d;
    }
    if (r.kind == 'D') {
        return jan1 + r.a;
    }
    int64_t first = days_from_civil(y, static_cast<unsigned>(r.a), 1);
    int wday_first = static_cast<int>(((first + 4) % 7 + 7) % 7);
    int d = (r.c - wday_first + 7) % 7;  // first such weekday, 0-based day of month
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int len = mdays[r.a - 1] + ((r.a == 2 && leap) ? 1 : 0);
    d += 7 * (r.b - 1);
    // Week 5 means the last such weekday, and months with just four of them step back. For M2.5.0
    // in 2023 the first Sunday has d = 4, week 5 gives 32, and one step back gives 25, the 26th of
    // February.
    while (d >= len)
        d -= 7;
    return first + d;
}

// Builds types, names and transitions from a text such as "EST5EDT,M3.2.0,M11.1.0". z is changed
// while parsing goes on, so after false the caller must set all three lists again, as refresh_zone
// does.
bool parse_posix(const std::string& tz, ZoneState* z) {
    const char* p = tz.c_str();
    std::string stdname, dstname;
    p = parse_name(p, &stdname);
    if (!p)
        return false;
    int32_t stdoff;
    p = parse_hms(p, &stdoff, 24);
    if (!p)
        return false;
    z->types.clear();
    z->trans.clear();
    z->abbrs = stdname + '\0';
    // TZ counts hours west of Greenwich as positive, while ZoneType counts east: "EST5" is stored
    // as -18000.
    z->types.push_back({-stdoff, 0, 0});
    if (*p == '\0')
        return true;
    p = parse_name(p, &dstname);
    if (!p)
        return false;
    // Without an offset of its own, daylight time is one hour ahead of standard time. In this
    // westward count that means 3600 less.
    int32_t dstoff = stdoff - 3600;
    if (*p && *p != ',' && *p != ';') {
        p = parse_hms(p, &dstoff, 24);
        if (!p)
            return false;
    }
    if (*p != ',' && *p != ';')
        return false;  // daylight name without rules
    Rule start, end;
    p = parse_rule(p + 1, &start);
    if (!p || *p != ',')
        return false;
    p = parse_rule(p + 1, &end);
    if (!p || *p != '\0')
        return false;
    if (stdname.size() + dstname.size() + 2 > 131)
        return false;
    z->abbrs += dstname + '\0';
    // The index skips the standard name and its NUL, so "EDT" after "EST" starts at 4.
    z->types.push_back({-dstoff, 1, static_cast<int>(stdname.size() + 1)});
    for (int y = 1970; y <= 2037; ++y) {
        // Each change is given in the local time in force just before it, so the start uses the
        // standard offset and the end the daylight one. With the example above, daylight time
        // starts at 07:00 UTC and ends at 06:00 UTC.
        int64_t s = rule_day(start, y) * 86400 + start.time + stdoff;
        int64_t e = rule_day(end, y) * 86400 + end.time + dstoff;
        // South of the equator daylight time ends earlier in the year than it starts. The two are
        // stored by time because zone_lookup searches the list by halving.
        if (s <= e) {
            z->trans.push_back({s, 1});
            z->trans.push_back({e, 0});
        } else {
            z->trans.push_back({e, 0});
            z->trans.push_back({s, 1});
        }
    }
    return true;
}

// Rebuilds the zone state when TZ changed. Caller holds g_zone_mutex.
void refresh_zone() {
    const char* tz = getenv("TZ");
    if (!tz) {
        // Nothing to rebuild: the state already says that TZ is unset.
        if (g_zone.valid && !g_zone.tz_set)
            return;
        g_zone.tz_set = false;
        g_zone.tz.clear();
        g_zone.types.clear();
        g_zone.trans.clear();
        g_zone.abbrs.clear();
        g_zone.valid = true;
        return;
    }
    if (g_zone.valid && g_zone.tz_set && g_zone.tz == tz)
        return;
    g_zone.tz_set = true;
    g_zone.tz = tz;
    g_zone.valid = true;
    if (*tz == '\0') {
        g_zone.types.assign(1, {0, 0, 0});
        g_zone.abbrs = std::string("GMT") + '\0';
        g_zone.trans.clear();
        return;
    }
    // A value with a leading ':' or one that does not parse counts as offset 0, with up to 64
    // characters of the value itself as the zone's name.
    if (*tz == ':' || !parse_posix(g_zone.tz, &g_zone)) {
        g_zone.types.assign(1, {0, 0, 0});
        std::string n = g_zone.tz.substr(0, 64);
        g_zone.abbrs = n + '\0';
        g_zone.trans.clear();
    }
}

// Per-thread answer of the last look-up, valid for [from, to) under the same
// TZ value, so that a busy logger neither locks nor calls into the C library.
struct ZoneCache {
    bool valid = false;
    bool tz_set = false;
    std::string tz;
    int64_t from = 0, to = 0;
    int32_t off = 0;
    int dst = 0;
    std::string name;
};
thread_local ZoneCache t_zone_cache;

void zone_lookup(int64_t t, int32_t* off, int* dst, std::string* name, int64_t* from, int64_t* to);

// Answers from this thread's cache when TZ is the same and t lies in the cached span; otherwise it
// looks the zone up and stores the new span. TZ is read on each call, so a change is noticed at
// once.
void zone_at(int64_t t, int32_t* off, int* dst, std::string* name) {
    ZoneCache& c = t_zone_cache;
    const char* tz = getenv("TZ");
    if (c.valid && c.tz_set == (tz != nullptr) && (!tz || c.tz == tz) && t >= c.from && t < c.to) {
        *off = c.off;
        *dst = c.dst;
        *name = c.name;
        return;
    }
    int64_t from, to;
    zone_lookup(t, off, dst, name, &from, &to);
    c.valid = true;
    c.tz_set = tz != nullptr;
    c.tz = tz ? tz : "";
    c.from = from;
    c.to = to;
    c.off = *off;
    c.dst = *dst;
    c.name = *name;
}

void zone_lookup(int64_t t, int32_t* off, int* dst, std::string* name, int64_t* from, int64_t* to) {
    *from = t;
    *to = t + 1;
    std::lock_guard<std::mutex> lk(g_zone_mutex);
    refresh_zone();
    if (!g_zone.tz_set) {
        // No TZ: the system's own zone settings.
        time_t tt = static_cast<time_t>(t);
        struct tm lt;
        if (localtime_r(&tt, &lt)) {
            *off = static_cast<int32_t>(lt.tm_gmtoff);
            *dst = lt.tm_isdst > 0;
            *name = lt.tm_zone ? lt.tm_zone : "";
        } else {
            *off = 0;
            *dst = 0;
            *name = "GMT";
        }
        // The span stays at the one second set above, because the C library does not tell when its
        // next change comes.
        return;
    }
    int type = 0;
    const auto& tr = g_zone.trans;
    // The rules were laid out for 1970 to 2037 only. Outside the signed 32-bit range of seconds,
    // and before the first transition, type 0 applies.
    if (!tr.empty() && t >= INT32_MIN && t <= INT32_MAX && t >= tr.front().at) {
        size_t lo = 0, hi = tr.size();  // last transition at or before t
        // tr[lo].at <= t holds throughout, at first because of the test against front() above.
        while (hi - lo > 1) {
            size_t mid = (lo + hi) / 2;
            if (tr[mid].at <= t)
                lo = mid;
            else
                hi = mid;
        }
        type = tr[lo].type;
        *from = tr[lo].at;
        *to = lo + 1 < tr.size() ? tr[lo + 1].at : static_cast<int64_t>(INT32_MAX) + 1;
    } else if (tr.empty()) {
        *from = INT64_MIN;
        *to = INT64_MAX;
    } else if (t < tr.front().at && t >= INT32_MIN) {
        *from = INT32_MIN;
        *to = tr.front().at;
    }
    const ZoneType& zt = g_zone.types[type];
    *off = zt.offset;
    *dst = zt.isdst;
    *name = g_zone.abbrs.c_str() + zt.abbr;
}

// Whole seconds since 1970, rounded down, so that a fraction before 1970 belongs to the earlier
// second.
int64_t value_seconds(const Decoded& d) {
    __int128 u = static_cast<__int128>(d.time) - kDist1582;
    __int128 s = u / 10000000;
    if (u % 10000000 < 0)
        s -= 1;
    return static_cast<int64_t>(s);
}

void now_value(ks_utc_time* v) {
    ks_utc_gettime(v);
}

int print_inaccuracy(char* out, size_t len, uint64_t in) {
    if (in == kInf48)
        return snprintf(out, len, "I-----");
    int64_t s = static_cast<int64_t>(in / 10000000);
    int64_t ns = static_cast<int64_t>(in % 10000000) * 100;
    // Rounded up, so the text does not understate the inaccuracy: a single unit prints as I0.001.
    // A value of 19999999 units gives 1000 ms, which has to carry and prints as I2.000.
    int64_t ms = (ns + 999999) / 1000000;
    if (ms >= 1000) {
        ms -= 1000;
        s += 1;
    }
    return snprintf(out, len, "I%01ld.%03ld", static_cast<long>(s), static_cast<long>(ms));
}

// Writes text into buf only when it fits with its NUL.
int put_text(char* buf, size_t len, const char* text) {
    size_t n = strlen(text);
    if (!buf || n + 1 > len)
        return -1;
    memcpy(buf, text, n + 1);
    return 0;
}

// Decodes in, or the current time when in is null.
bool decode_or_now(const ks_utc_time* in, Decoded* d) {
    ks_utc_time now;
    if (!in) {
        now_value(&now);
        in = &now;
    }
    return decode(in, d);
}

// Offset east in seconds, and whether daylight time is in force, at t.
int32_t zone_offset(int64_t t, int* dst) {
    int32_t off;
    std::string name;
    zone_at(t, &off, dst, &name);
    return off;
}

// Calendar and inaccuracy of d shifted by offset_sec, for the struct tm forms.
void split_value(const Decoded& d, int64_t offset_sec, int isdst, struct tm* t, int64_t* tns,
                 struct tm* inacc, int64_t* ins) {
    struct tm tmp;
    // Goes through tmp because split_calendar writes its struct unconditionally, while t may be
    // null here.
    split_calendar(d.time, offset_sec, &tmp, tns);
    tmp.tm_isdst = isdst;
    if (t)
        *t = tmp;
    split_inaccuracy(d.inacc, inacc, ins);
}

// "yyyy-mm-dd-hh:mm:ss.mmm", then zone (may be empty) and the inaccuracy,
// into buf when it fits.
int put_time_text(char* buf, size_t len, const struct tm& t, int64_t ns, const char* zone,
                  uint64_t inacc) {
    char text[96];
    int n = snprintf(text, sizeof text, "%04d-%02d-%02d-%02d:%02d:%02d.%03d%s", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     static_cast<int>(ns / 1000000), zone);
    print_inaccuracy(text + n, sizeof text - n, inacc);
    return put_text(buf, len, text);
}

}  // namespace

extern "C" {

int ks_gettimeofday(ks_timeval* tv) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

int ks_gettimeofday_tz(ks_timeval* tv, ks_timezone* tz) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (tz) {
        int dst;
        int32_t off = zone_offset(ts.tv_sec, &dst);
        // This field counts minutes west, the opposite of off: -18000 seconds become 300.
        tz->tz_minuteswest = -off / 60;
        tz->tz_dsttime = dst ? 1 : 0;
    }
    return 0;
}

// The three clock calls below share this. The value carries the offset of the local zone at that
// moment and, as no inaccuracy is passed, the mark for an unknown one.
static int gettime_common(ks_utc_time* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int dst;
    int32_t off = zone_offset(ts.tv_sec, &dst);
    ks_timespec t{ts.tv_sec, ts.tv_nsec};
    return ks_utc_mkbintime(out, &t, nullptr, off);
}

int ks_utc_gettime(ks_utc_time* out) {
    return gettime_common(out);
}
int ks_utc_gettime_noshm(ks_utc_time* out) {
    return gettime_common(out);
}
int ks_utc_gettime_system(ks_utc_time* out) {
    return gettime_common(out);
}

// The time is rounded to the nearest 100 ns and the inaccuracy up, so 149 ns of time become one
// unit and so does 1 ns of inaccuracy. An inaccuracy that is null, negative or too large for 48
// bits is stored as unknown. The offset loses its odd seconds.
int ks_utc_mkbintime(ks_utc_time* out, const ks_timespec* t, const ks_timespec* inacc,
                     int32_t tdf_seconds) {
    __int128 units = static_cast<__int128>(t->tv_sec) * 10000000 + (t->tv_nsec + 50) / 100 +
                     static_cast<__int128>(kDist1582);
    uint64_t in = kInf48;
    if (inacc && inacc->tv_sec >= 0) {
        __int128 iu = static_cast<__int128>(inacc->tv_sec) * 10000000 + (inacc->tv_nsec + 99) / 100;
        if (iu >= 0 && iu <= static_cast<__int128>(kInf48))
            in = static_cast<uint64_t>(iu);
    }
    encode(out, static_cast<uint64_t>(units), in, tdf_seconds / 60);
    return 0;
}

int ks_utc_bintime(ks_timespec* t, ks_timespec* inacc, int32_t* tdf_seconds,
                   const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    if (tdf_seconds)
        *tdf_seconds = d.tdf * 60;
    if (inacc) {
        if (d.inacc == kInf48) {
            inacc->tv_sec = -1;
            inacc->tv_nsec = -1;
        } else {
            inacc->tv_sec = static_cast<int64_t>(d.inacc / 10000000);
            inacc->tv_nsec = static_cast<int64_t>(d.inacc % 10000000) * 100;
        }
    }
    __int128 u = static_cast<__int128>(d.time) - kDist1582;
    __int128 s = u / 10000000, r = u % 10000000;
    if (r < 0) {
        r += 10000000;
        s -= 1;
    }
    if (t) {
        t->tv_sec = static_cast<int64_t>(s);
        t->tv_nsec = static_cast<int64_t>(r) * 100;
    }
    // Seconds outside the unsigned 32-bit range return -1, but by then the outputs have been
    // filled. A value that cannot be decoded also returns -1 and leaves them untouched.
    if (s < 0 || s > 0xFFFFFFFFLL)
        return -1;
    return 0;
}

int ks_utc_gmtime(struct tm* t, int64_t* tns, struct tm* inacc, int64_t* ins,
                  const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    split_value(d, 0, 0, t, tns, inacc, ins);
    return 0;
}

int ks_utc_anytime(struct tm* t, int64_t* tns, struct tm* inacc, int64_t* ins, int32_t* tdf_seconds,
                   const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    // Uses the offset stored in the value, not the local zone. That offset does not say whether it
    // includes daylight time, hence -1 for tm_isdst.
    split_value(d, static_cast<int64_t>(d.tdf) * 60, -1, t, tns, inacc, ins);
    if (tdf_seconds)
        *tdf_seconds = d.tdf * 60;
    return 0;
}

// Looks up the local zone at the moment in holds; the offset stored in the value plays no part. A
// name that is too long is cut to len - 1 characters and still ends in a NUL.
int ks_utc_localzone(char* name, size_t len, int32_t* offset, int* isdst, const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    int32_t off;
    int dst;
    std::string nm;
    zone_at(value_seconds(d), &off, &dst, &nm);
    if (name && len > 0) {
        size_t n = nm.size() < len - 1 ? nm.size() : len - 1;
        memcpy(name, nm.data(), n);
        name[n] = '\0';
    }
    if (offset)
        *offset = off;
    if (isdst)
        *isdst = dst;
    return 0;
}

int ks_utc_ascanytime(char* buf, size_t len, const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    struct tm t;
    int64_t ns;
    split_calendar(d.time, static_cast<int64_t>(d.tdf) * 60, &t, &ns);
    // The sign is printed on its own, because -30 / 60 is 0 and would lose it: -30 minutes must
    // read "-00:30".
    int a = d.tdf < 0 ? -d.tdf : d.tdf;
    char zone[24];
    snprintf(zone, sizeof zone, "%s%02d:%02d", d.tdf < 0 ? "-" : "+", a / 60, a % 60);
    return put_time_text(buf, len, t, ns, zone, d.inacc);
}

int ks_utc_ascgmtime(char* buf, size_t len, const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    // Round to the nearest millisecond before splitting, so that 999.5 ms and
    // above carries into the seconds (and further) instead of printing 1000.
    uint64_t rounded = (d.time + 5000) / 10000 * 10000;
    struct tm t;
    int64_t ns;
    split_calendar(rounded, 0, &t, &ns);
    return put_time_text(buf, len, t, ns, "", d.inacc);
}

int ks_utc_asclocaltime(char* buf, size_t len, const ks_utc_time* in) {
    Decoded d;
    if (!decode_or_now(in, &d))
        return -1;
    int dst;
    int32_t off = zone_offset(value_seconds(d), &dst);
    ks_utc_time local;
    // Replaces the stored offset by the local one for that moment and leaves the time itself
    // alone, so ks_utc_ascanytime prints local time followed by the local offset.
    encode(&local, d.time, d.inacc, off / 60);
    return ks_utc_ascanytime(buf, len, &local);
}

}  // extern "C"
