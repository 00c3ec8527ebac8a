// Time formatting and parsing for text in any code set. Names of days and
// months, and the morning and afternoon designators, come from the locale of
// the process environment (LANG, LC_ALL, LC_TIME).
#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs_internal.h"

namespace {

// The environment's time locale, made once; "C" when it is not installed.
locale_t user_locale() {
    // Built on first use and kept for the life of the process, so later changes to the environment
    // variables have no effect. newlocale with an empty name reads the environment, whatever
    // setlocale has set.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) {
            l = newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        }
        return l;
    }();
    return loc;
}

// Compares resolved handles, not code set names; a different handle goes through conversion.
bool is_os(nqs_cs_t cs) {
    return nqs::resolve(cs) == nqs_get_os_cs();
}

// Converts NUL-terminated text between two code sets through UCS-2.
std::string convert(nqs_cs_t from, nqs_cs_t to, const char* s) {
    size_t n = std::strlen(s);
    // Both buffers are sized from the byte length: 10 bytes of input get 11 units and then 41
    // bytes of output.
    std::vector<nqs_wchar> w(n + 1);
    nqs_to_ucs2(from, s, -1, w.data(), static_cast<int>(w.size()));
    std::vector<char> out(4 * n + 1);
    nqs_from_ucs2(to, w.data(), -1, out.data(), static_cast<int>(out.size()));
    return std::string(out.data());
}

// Reads text in the OS code set against a format. parse stores plain fields straight into tm and
// notes what it saw; complete must run after it to derive the fields that depend on several
// conversions. A failed parse can leave tm partly changed.
struct Parser {
    nqs_cs_t os;
    locale_t loc;
    struct tm* tm;
    bool have_C = false, have_y = false, have_Y = false, have_j = false, have_m = false,
         have_d = false, have_U = false, have_W = false, have_w = false, have_H = false,
         have_I = false, have_p = false, pm = false;
    // These values are held back because their meaning depends on other conversions: yy on a
    // century, week on a weekday and year, hour12 on the morning or afternoon designator.
    int century = 0, yy = 0, week = 0, hour12 = 0;

    static const char* skip_space(const char* s) {
        while (*s && isspace(static_cast<unsigned char>(*s))) {
            ++s;
        }
        return s;
    }

    // Takes at most digits digits, so "1234" read with 2 gives 12 and leaves "34" for the next
    // conversion. No digit or a value out of range returns null and leaves *out untouched.
    static const char* number(const char* s, int digits, int lo, int hi, int* out) {
        s = skip_space(s);
        int v = 0, k = 0;
        while (k < digits && *s >= '0' && *s <= '9') {
            v = v * 10 + (*s - '0');
            ++s;
            ++k;
        }
        if (k == 0 || v < lo || v > hi) {
            return nullptr;
        }
        *out = v;
        return s;
    }

    // Matches one of the names (case-insensitively in the OS code set).
    const char* name(const char* s, const nl_item* full, const nl_item* abbr, int n, int* idx) {
        s = skip_space(s);
        for (int i = 0; i < n; ++i) {
            // The full name is tried before the abbreviation; otherwise "Monday" would match as
            // "Mon" and leave "day" to fail against the format.
            for (const nl_item* items : {full, abbr}) {
                const char* nm = nl_langinfo_l(items[i], loc);
                size_t len = nm != nullptr ? std::strlen(nm) : 0;
                // Empty names are skipped because they would match any text. The strnlen test
                // makes sure that s + len stays within the text.
                if (len > 0 && len < 256 && nqs_strnicmp(os, nullptr, s, nm, len) == 0 &&
                    strnlen(s, len) == len) {
                    *idx = i;
                    return s + len;
                }
            }
        }
        return nullptr;
    }

    // Returns the position after the last byte used, or null on a mismatch. Composite conversions
    // call it again with a fixed format, sharing the same flags and tm.
    const char* parse(const char* s, const char* f) {
        // The table starts on Monday, so the index is turned into tm_wday by (v + 1) % 7: Monday 0
        // becomes 1, Sunday 6 becomes 0.
        static const nl_item kDays[] = {DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7, DAY_1};
        static const nl_item kAbDays[] = {ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5,
                                          ABDAY_6, ABDAY_7, ABDAY_1};
        static const nl_item kMons[] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                        MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
        static const nl_item kAbMons[] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4,  ABMON_5,  ABMON_6,
                                          ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
        while (*f) {
            if (isspace(static_cast<unsigned char>(*f))) {
                s = skip_space(s);
                ++f;
                continue;
            }
            if (*f != '%') {
                // Literal bytes must be equal, case included. At the end of the text *s is NUL and
                // differs from *f, so s cannot move past the terminator.
                if (*s != *f) {
                    return nullptr;
                }
                ++s;
                ++f;
                continue;
            }
            ++f;
            // The E and O modifiers are accepted and ignored: %Ey reads the same as %y.
            if (*f == 'E' || *f == 'O') {
                ++f;
            }
            int v = 0;
            // With a lone % at the end of the format, d is NUL and f steps past the terminator,
            // but the default case returns before f is read again.
            char d = *f++;
            switch (d) {
                case '%':
                    s = skip_space(s);
                    if (*s != '%') {
                        return nullptr;
                    }
                    ++s;
                    break;
                case 'A':
                case 'a':
                    s = name(s, kDays, kAbDays, 7, &v);
                    if (s != nullptr) {
                        tm->tm_wday = (v + 1) % 7;
                        have_w = true;
                    }
                    break;
                case 'B':
                case 'b':
                case 'h':
                    s = name(s, kMons, kAbMons, 12, &v);
                    if (s != nullptr) {
                        tm->tm_mon = v;
                        have_m = true;
                    }
                    break;
                case 'C':
                    s = number(s, 2, 0, 99, &century);
                    // Flags may be set even if number failed; the null check after the switch ends
                    // the parse, so complete does not see them.
                    have_C = true;
                    break;
                case 'D':
                    s = parse(s, "%m/%d/%y");
                    break;
                case 'd':
                case 'e':
                    s = number(s, 2, 1, 31, &tm->tm_mday);
                    have_d = true;
                    break;
                case 'H':
                    s = number(s, 2, 0, 23, &tm->tm_hour);
                    have_H = true;
                    break;
                case 'I':
                    s = number(s, 2, 1, 12, &hour12);
                    have_I = true;
                    break;
                case 'j':
                    s = number(s, 3, 1, 366, &v);
                    // tm_yday counts from 0, so day 1 of the year is stored as 0.
                    tm->tm_yday = v - 1;
                    have_j = true;
                    break;
                case 'M':
                    s = number(s, 2, 0, 59, &tm->tm_min);
                    break;
                case 'm':
                    s = number(s, 2, 1, 12, &v);
                    tm->tm_mon = v - 1;
                    have_m = true;
                    break;
                case 'n':
                case 't':
                    s = skip_space(s);
                    break;
                case 'p': {
                    s = skip_space(s);
                    const char* am = nl_langinfo_l(AM_STR, loc);
                    const char* pmn = nl_langinfo_l(PM_STR, loc);
                    size_t la = am ? std::strlen(am) : 0, lp = pmn ? std::strlen(pmn) : 0;
                    // A locale without designators has empty strings here; neither branch can
                    // match then, and %p fails, as does %r, which contains it.
                    if (la > 0 && strnlen(s, la) == la &&
                        nqs_strnicmp(os, nullptr, s, am, la) == 0) {
                        pm = false;
                        s += la;
                    } else if (lp > 0 && strnlen(s, lp) == lp &&
                               nqs_strnicmp(os, nullptr, s, pmn, lp) == 0) {
                        pm = true;
                        s += lp;
                    } else {
                        return nullptr;
                    }
                    have_p = true;
                    break;
                }
                case 'R':
                    s = parse(s, "%H:%M");
                    break;
                case 'r':
                    // A fixed 12-hour form, not the locale's own; only the designator comes from
                    // the locale.
                    s = parse(s, "%I:%M:%S %p");
                    break;
                case 'S':
                    s = number(s, 2, 0, 61, &tm->tm_sec);
                    break;
                case 'T':
                    s = parse(s, "%H:%M:%S");
                    break;
                case 'U':
                    s = number(s, 2, 0, 53, &week);
                    have_U = true;
                    break;
                case 'W':
                    s = number(s, 2, 0, 53, &week);
                    have_W = true;
                    break;
                case 'w':
                    s = number(s, 1, 0, 6, &tm->tm_wday);
                    have_w = true;
                    break;
                case 'Y':
                    s = number(s, 4, 0, 9999, &v);
                    // tm_year counts from 1900, so 2024 is stored as 124.
                    tm->tm_year = v - 1900;
                    have_Y = true;
                    break;
                case 'y':
                    s = number(s, 2, 0, 99, &yy);
                    have_y = true;
                    break;
                default:
                    return nullptr;
            }
            if (s == nullptr) {
                return nullptr;
            }
        }
        return s;
    }

    static bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    // Weekday (Sunday = 0) of 1 January of a Gregorian year.
    static int jan1_weekday(int year) {
        // For 2024, y is 2023 and the sum is 1 + 15 + 92 + 138 = 246, which leaves 1 modulo 7: a
        // Monday.
        int y = year - 1;
        return (1 + 5 * (y % 4) + 4 * (y % 100) + 6 * (y % 400)) % 7;
    }

    // The order matters: the year is settled first because the leap day depends on it, then the
    // day of the year, then a missing month or day. Returns false when week and weekday name a day
    // outside the year.
    bool complete() {
        static const int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        if (have_y) {
            // With a century, 20 and 24 give 2000 + 24 - 1900 = 124. Without one, a %Y value wins
            // over %y; failing that, 68 means 2068 and 69 means 1969.
            if (have_C) {
                tm->tm_year = century * 100 + yy - 1900;
            } else if (!have_Y) {
                tm->tm_year = yy < 69 ? yy + 100 : yy;
            }
        } else if (have_C && !have_Y) {
            tm->tm_year = century * 100 - 1900;
        }
        // If the format had no year, this is the year the caller left in tm.
        const int year = tm->tm_year + 1900;
        const bool lp = leap(year);
        if (!have_j && have_m && have_d) {
            // 1 March 2024 gives 59 + 1 - 1 + 1 = 60; the leap day is added for months after
            // February.
            tm->tm_yday = kCum[tm->tm_mon] + tm->tm_mday - 1 + ((lp && tm->tm_mon > 1) ? 1 : 0);
            have_j = true;
        } else if (!have_j && (have_U || have_W) && have_w) {
            int wd = tm->tm_wday, j1 = jan1_weekday(year);
            if (have_W) {
                // For %W both weekdays are renumbered so that Monday is 0, which lets the same
                // formula serve both week styles.
                wd = (wd + 6) % 7;
                j1 = (j1 + 6) % 7;
            }
            // Week 1 starts on the first Sunday (Monday for %W) of the year.
            int first = (7 - j1) % 7;
            // In 2024 j1 is 1 for %U, so first is 6, which is 7 January; week 1 with Sunday gives
            // 6. Week 0 with Sunday gives -1, a day of the previous year, and is refused below.
            int yday = week == 0 ? wd - j1 : first + 7 * (week - 1) + wd;
            if (yday < 0 || yday >= (lp ? 366 : 365)) {
                return false;
            }
            tm->tm_yday = yday;
            have_j = true;
        }
        if (have_j && (!have_m || !have_d)) {
            int yd = tm->tm_yday, m = 11;
            // Searches back from December for the last month that starts on or before the day. Day
            // 60 of a leap year stops at March, whose start is also 60, and gives day 1 of the
            // month.
            while (m > 0 && kCum[m] + ((lp && m > 1) ? 1 : 0) > yd) {
                --m;
            }
            if (!have_m) {
                tm->tm_mon = m;
            }
            if (!have_d) {
                tm->tm_mday = yd - kCum[m] - ((lp && m > 1) ? 1 : 0) + 1;
            }
        }
        // %H takes precedence over %I. 12 in the morning becomes 0, 12 in the afternoon stays 12,
        // and 3 in the afternoon becomes 15; without %p the value is used as read.
        if (have_I && !have_H) {
            if (!have_p) {
                tm->tm_hour = hour12;
            } else if (!pm) {
                tm->tm_hour = hour12 == 12 ? 0 : hour12;
            } else {
                tm->tm_hour = hour12 == 12 ? 12 : hour12 + 12;
            }
        }
        return true;
    }
};

// Number of characters of text in the code set cs before position end.
size_t chars_before(nqs_cs_t cs, const char* text, const char* end) {
    // Must step exactly as advance_chars does, with an undecodable byte counted as one character,
    // or the count would not carry over from one text to the other.
    size_t n = 0;
    for (const char* p = text; p < end && *p;) {
        int k = nqs_mblen(cs, p, 4);
        p += k > 0 ? k : 1;
        ++n;
    }
    return n;
}

// Stops at the terminator if the text has fewer than n characters.
const char* advance_chars(nqs_cs_t cs, const char* text, size_t n) {
    const char* p = text;
    for (; n > 0 && *p; --n) {
        int k = nqs_mblen(cs, p, 4);
        p += k > 0 ? k : 1;
    }
    return p;
}

}  // namespace

extern "C" {

// Formatting runs in the OS code set; for another code set the format is converted first and the
// result converted back. Returns the length without the terminator, or 0 for a null argument, a
// zero size or no output from strftime_l.
size_t nqs_strftime(nqs_cs_t cs, nqs_loc_t, char* dst, size_t size, const char* fmt,
                    const struct tm* tm) {
    if (dst == nullptr || size == 0 || fmt == nullptr || tm == nullptr) {
        return 0;
    }
    locale_t loc = user_locale();
    if (is_os(cs)) {
        return strftime_l(dst, size, fmt, tm, loc);
    }
    nqs_cs_t os = nqs_get_os_cs();
    std::string f = convert(cs, os, fmt);
    // The working buffer is larger than dst because the OS form of the text may take more bytes
    // than the caller's; the limit of size is applied after converting back.
    std::vector<char> out(4 * size + 1);
    size_t n = strftime_l(out.data(), out.size(), f.c_str(), tm, loc);
    if (n == 0) {
        return 0;
    }
    std::string r = convert(os, cs, out.data());
    if (r.size() >= size) {
        // Cut at a character boundary, as the converters do.
        size_t keep = nqs_strnbytes(cs, r.c_str(), size - 1);
        r.resize(keep);
    }
    // r is at most size - 1 bytes long by now, so the terminator copied with it still fits.
    std::memcpy(dst, r.c_str(), r.size() + 1);
    return r.size();
}

char* nqs_strptime(nqs_cs_t cs, nqs_loc_t, const char* in, const char* fmt, struct tm* tm) {
    if (in == nullptr || fmt == nullptr || tm == nullptr) {
        return nullptr;
    }
    nqs_cs_t os = nqs_get_os_cs();
    // A new Parser for each call starts with all flags false, so nothing from an earlier parse
    // reaches complete.
    Parser p{os, user_locale(), tm};
    if (is_os(cs)) {
        const char* end = p.parse(in, fmt);
        if (end == nullptr || !p.complete()) {
            return nullptr;
        }
        // Without conversion the parser ran on the caller's own text, so its end pointer can be
        // returned directly.
        return const_cast<char*>(end);
    }
    nqs_cs_t h = nqs::resolve(cs);
    std::string ci = convert(h, os, in);
    std::string cf = convert(h, os, fmt);
    // end points into the local string ci, which dies with this call, so it cannot be returned. If
    // 10 characters of ci were used, the result is 10 characters into in, however many bytes they
    // take there.
    const char* end = p.parse(ci.c_str(), cf.c_str());
    if (end == nullptr || !p.complete()) {
        return nullptr;
    }
    // Map the position back: as many characters into the caller's text.
    size_t n = chars_before(os, ci.c_str(), end);
    return const_cast<char*>(advance_chars(h, in, n));
}

}  // extern "C"
