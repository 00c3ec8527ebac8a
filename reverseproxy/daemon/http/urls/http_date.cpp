/*
 * Converts between HTTP date text and seconds since 1970 GMT, and reads the current time with the
 * local zone offset. Parsing first tries the three fixed HTTP layouts, which need no clock, and
 * falls back to a looser grammar in which a lexer with one token of look-ahead feeds a recursive
 * set of item parsers. Both routes gather their fields in one record and share a single
 * range-checked conversion, which reports failure as -1. Parse state lives on the stack of each
 * call; the zone offset is cached in process-wide atomics and the last formatted text per thread.
 */
#include "reverseproxy/daemon/http/urls/http_date.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ksz/ztime.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "serviceability/svc/ks_svc.h"

namespace {

// Indexed from 0 like tm_mon, and used both to format dates and to recognise months in the fixed
// forms, so spelling and letter case matter in both directions.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr int64_t kFirstYear = 1970;
constexpr int64_t kLastYear = 9999;

// The zone cache of get_time_info: when the offset was last computed, and its value.
std::atomic<int64_t> g_zone_time{0};
std::atomic<int32_t> g_zone_value{0};

pthread_mutex_t g_parser_mutex;

// Century years are leap only when divisible by 400: 2000 is, 2100 is not.
bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_length(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be known to lie in 1 to 12, since it indexes the table directly.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t year, int month, int day) {
    // The year is counted from March, so that a leap day falls at its very end and needs no
    // special case. January and February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    // Day of the March-based year, from 0. (153 * m + 2) / 5 gives the days before month m, where
    // March is 0: April gives 155 / 5 = 31, the length of March.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 shifts the origin to 1970. For 1970-01-01
    // the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + doe - 719468;
}

// Returns 1 to 12, or 0 for no match. The comparison is exact, so "nov" fails here, while the
// free-form lexer accepts it after lowering the case.
int month_index(const char* name) {
    for (int m = 0; m < 12; ++m) {
        if (strcmp(name, kMonths[m]) == 0) {
            return m + 1;
        }
    }
    return 0;
}

// Whether daylight saving time is in force locally at the instant.
bool local_dst(int64_t time) {
    struct tm tm {};
    // A failed conversion counts as no daylight saving time, as does a negative tm_isdst, which
    // means that the state is unknown.
    return zlocaltime(&time, &tm) != nullptr && tm.tm_isdst > 0;
}

enum class dst_mode { off, on, undetermined };

// The date and time of a parse before conversion.
struct date_fields {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    int meridian = 0;  // 0 24-hour clock, 1 a.m., 2 p.m.
    int64_t zone = 0;  // minutes west of GMT
    // on and off come from a zone given in the text; undetermined stays when the text named none
    // and makes convert consult the local rules.
    dst_mode dst = dst_mode::undetermined;
};

// Seconds since 1970 GMT, or -1 when a field is out of range. now_time: the instant whose
// local offset the zone of an undetermined date stands for.
int64_t convert(const date_fields& f, int64_t now_time) {
    int64_t year = f.year < 0 ? -f.year : f.year;
    // Two-digit years map to 1970 through 2069: 94 becomes 1994, while 37 becomes 1937 and then
    // 2037.
    if (year < 100) {
        year += 1900;
        if (year < 1970) {
            year += 100;
        }
    }
    // The month test has to come before month_length, which indexes a table with it. Seconds of 60
    // and 61 are let through for leap seconds and simply carry into the next minute in the sum
    // below.
    if (year < kFirstYear || year > kLastYear || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > month_length(year, static_cast<int>(f.month)) || f.minute < 0 || f.minute > 59 ||
        f.second < 0 || f.second > 61) {
        return -1;
    }
    int64_t hour = f.hour;
    if (f.meridian == 0) {
        if (hour < 0 || hour > 23) {
            return -1;
        }
    } else {
        if (hour < 1 || hour > 12) {
            return -1;
        }
        // On the 12-hour clock 12 stands for hour 0 of its half day: 12 a.m. becomes 0, 12 p.m.
        // becomes 12 and 5 p.m. becomes 17.
        hour = (hour == 12 ? 0 : hour) + (f.meridian == 2 ? 12 : 0);
    }
    // The zone counts minutes west, so it is added to reach GMT: 12:00 with zone 300 is 17:00 GMT.
    int64_t t = days_from_civil(year, static_cast<int>(f.month), static_cast<int>(f.day)) * 86400 +
                hour * 3600 + f.minute * 60 + f.second + f.zone * 60;
    // Daylight names carry the offset of their standard time, so the extra hour comes off here:
    // 12:00 EDT is 12:00 + 5:00 - 1:00 = 16:00 GMT.
    if (f.dst == dst_mode::on) {
        t -= 3600;
    } else if (f.dst == dst_mode::undetermined) {
        // The zone is the local offset in force at now_time; correct it by the change of
        // daylight saving time between then and the date.
        bool then = local_dst(t);
        bool now = local_dst(now_time);
        // Example: in winter the zone is 300, but a summer date is really at 240, so an hour is
        // subtracted. In summer the zone is already 240 and a winter date needs the hour added
        // back.
        if (then && !now) {
            t -= 3600;
        } else if (!then && now) {
            t += 3600;
        }
    }
    return t;
}

// ---- The three fixed forms -------------------------------------------------------------

bool at(const char* text, size_t index, char c) {
    return text[index] == c;
}

// Recognises a layout by its length, then checks the separators, then scans. *result is written
// only on success, so a failed attempt leaves the caller's value alone. The weekday is read but
// not compared with the date.
bool fixed_form(const char* text, int64_t* result) {
    const size_t length = strlen(text);
    char weekday[16] = {};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (length == 29) {
        // Layout "Sun, 06 Nov 1994 08:49:37 GMT". Separators are checked by position because
        // sscanf alone is lenient about blanks and digit counts.
        if (!at(text, 3, ',') || !at(text, 4, ' ') || !at(text, 7, ' ') || !at(text, 11, ' ') ||
            !at(text, 16, ' ') || !at(text, 25, ' ') || !at(text, 19, ':') ||
            !at(text, 22, ':') || strncmp(text + 26, "GMT", 3) != 0) {
            return false;
        }
        if (sscanf(text, "%3s, %d %3s %d %d:%d:%d GMT", weekday, &day, month, &year, &hour,
                   &minute, &second) != 7) {
            return false;
        }
    } else if (length >= 30 && length <= 33) {
        const char* comma = nullptr;
        // Layout "Sunday, 06-Nov-94 08:49:37 GMT". Full weekday names have 6 to 9 letters, which
        // puts the comma at index 6 to 9 and gives lengths of 30 to 33.
        for (size_t i = 6; i <= 9; ++i) {
            if (text[i] == ',') {
                comma = text + i;
                break;
            }
        }
        if (comma == nullptr) {
            return false;
        }
        const size_t a = static_cast<size_t>(comma - text);
        // Offsets are relative to the comma. If it is at 9 in a 30-character text, a + 21 is the
        // terminator, so the GMT comparison fails there without reading further.
        if (!at(text, a + 1, ' ') || !at(text, a + 4, '-') || !at(text, a + 8, '-') ||
            !at(text, a + 11, ' ') || !at(text, a + 14, ':') || !at(text, a + 17, ':') ||
            !at(text, a + 20, ' ') || strncmp(text + a + 21, "GMT", 3) != 0) {
            return false;
        }
        char format[48];
        // The weekday width has to be exact, because a plain %s would swallow the comma too. With
        // a = 6 the format starts with "%6s, "; the largest width, 9, fits weekday.
        snprintf(format, sizeof format, "%%%zus, %%d-%%3s-%%d %%d:%%d:%%d GMT", a);
        if (sscanf(text, format, weekday, &day, month, &year, &hour, &minute, &second) != 7) {
            return false;
        }
        // The same split as in convert: 69 becomes 2069 and 70 becomes 1970.
        if (year >= 0 && year < 100) {
            year += year < 70 ? 2000 : 1900;
        }
    } else if (length == 24) {
        // Layout "Sun Nov  6 08:49:37 1994", with no zone. A one-digit day is padded with a blank,
        // which %d skips.
        if (!at(text, 3, ' ') || !at(text, 7, ' ') || !at(text, 10, ' ') || !at(text, 19, ' ') ||
            !at(text, 13, ':') || !at(text, 16, ':')) {
            return false;
        }
        if (sscanf(text, "%3s %3s %d %d:%d:%d %d", weekday, month, &day, &hour, &minute, &second,
                   &year) != 7) {
            return false;
        }
    } else {
        return false;
    }
    date_fields f;
    f.month = month_index(month);
    if (f.month == 0) {
        return false;
    }
    f.year = year;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    // These forms are in GMT, so zone stays 0 and daylight saving time is off. That also means
    // convert does not look at its now_time argument, and 0 will do.
    f.dst = dst_mode::off;
    int64_t t = convert(f, 0);
    if (t == -1) {
        return false;
    }
    *result = t;
    return true;
}

// ---- The free-form grammar -------------------------------------------------------------

enum class tok {
    end,
    number,   // unsigned digits
    snumber,  // signed digits
    month,
    weekday,
    month_unit,
    second_unit,
    zone,
    // A daylight saving zone name; its value is the offset of the matching standard time, in
    // minutes west.
    day_zone,
    meridian,
    colon,
    slash,
    comma,
    bad,  // anything that matches nothing
};

// What value holds depends on kind: the number itself, a month from 1, a unit's size in months or
// seconds, a zone in minutes west, or 1 and 2 for a.m. and p.m.
struct token {
    tok kind = tok::end;
    int64_t value = 0;
};

struct word_entry {
    const char* name;
    tok kind;
    int64_t value;
};

// Names must be lower case, as the lexer lowers each word first. The first three letters must stay
// unique across months and weekdays, since classify accepts them as abbreviations.
constexpr word_entry kMonthWords[] = {
    {"january", tok::month, 1},   {"february", tok::month, 2}, {"march", tok::month, 3},
    {"april", tok::month, 4},     {"may", tok::month, 5},      {"june", tok::month, 6},
    {"july", tok::month, 7},      {"august", tok::month, 8},   {"september", tok::month, 9},
    {"october", tok::month, 10},  {"november", tok::month, 11}, {"december", tok::month, 12},
    {"sunday", tok::weekday, 0},  {"monday", tok::weekday, 1}, {"tuesday", tok::weekday, 2},
    {"wednesday", tok::weekday, 3}, {"thursday", tok::weekday, 4}, {"friday", tok::weekday, 5},
    {"saturday", tok::weekday, 6},
};

// Years and months have no fixed length in seconds, so they are counted in months and applied to
// the calendar; the other units are plain seconds. Plurals are handled by classify.
constexpr word_entry kUnitWords[] = {
    {"year", tok::month_unit, 12},      {"month", tok::month_unit, 1},
    {"week", tok::second_unit, 604800}, {"day", tok::second_unit, 86400},
    {"hour", tok::second_unit, 3600},   {"minute", tok::second_unit, 60},
    {"min", tok::second_unit, 60},      {"second", tok::second_unit, 1},
    {"sec", tok::second_unit, 1},
};

// Offsets are minutes west of GMT, so zones to the east are negative. A day_zone entry repeats the
// standard offset: "edt" holds 300 like "est", and convert takes the hour off.
constexpr word_entry kZoneWords[] = {
    {"gmt", tok::zone, 0},         {"ut", tok::zone, 0},          {"utc", tok::zone, 0},
    {"cut", tok::zone, 0},         {"z", tok::zone, 0},           {"wet", tok::zone, 0},
    {"bst", tok::day_zone, 0},     {"nst", tok::zone, 210},       {"ndt", tok::day_zone, 210},
    {"ast", tok::zone, 240},       {"adt", tok::day_zone, 240},   {"est", tok::zone, 300},
    {"edt", tok::day_zone, 300},   {"cst", tok::zone, 360},       {"cdt", tok::day_zone, 360},
    {"mst", tok::zone, 420},       {"mdt", tok::day_zone, 420},   {"pst", tok::zone, 480},
    {"pdt", tok::day_zone, 480},   {"yst", tok::zone, 540},       {"ydt", tok::day_zone, 540},
    {"akst", tok::zone, 540},      {"akdt", tok::day_zone, 540},  {"hst", tok::zone, 600},
    {"hast", tok::zone, 600},      {"hadt", tok::day_zone, 600},  {"ces", tok::day_zone, -60},
    {"cest", tok::day_zone, -60},  {"mez", tok::zone, -60},       {"mezt", tok::day_zone, -60},
    {"cet", tok::zone, -60},       {"met", tok::zone, -60},       {"eet", tok::zone, -120},
    {"msk", tok::zone, -180},      {"msd", tok::day_zone, -180},  {"wast", tok::zone, -480},
    {"wadt", tok::day_zone, -480}, {"hkt", tok::zone, -480},      {"cct", tok::zone, -480},
    {"jst", tok::zone, -540},      {"kst", tok::zone, -540},      {"kdt", tok::zone, -540},
    {"cast", tok::zone, -570},     {"cadt", tok::day_zone, -570}, {"east", tok::zone, -600},
    {"eadt", tok::day_zone, -600}, {"nzst", tok::zone, -720},     {"nzdt", tok::day_zone, -720},
};

template <size_t N>
const word_entry* find_word(const word_entry (&table)[N], const char* word) {
    for (const word_entry& e : table) {
        if (strcmp(e.name, word) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// Turns a lower-case word of at most 19 characters into a token, trying months and weekdays,
// zones, units, plural units and finally the word without dots. The word is edited in place for
// the plural test but restored before returning.
token classify(char* word) {
    const size_t length = strlen(word);
    const bool three = length == 3 || (length == 4 && word[3] == '.');
    for (const word_entry& e : kMonthWords) {
        // "nov", "nov." and "november" all match. "sept" does not: its fourth character is not a
        // dot, so the whole name is compared.
        if (three ? strncmp(e.name, word, 3) == 0 : strcmp(e.name, word) == 0) {
            return {e.kind, e.value};
        }
    }
    if (const word_entry* e = find_word(kZoneWords, word)) {
        return {e->kind, e->value};
    }
    if (const word_entry* e = find_word(kUnitWords, word)) {
        return {e->kind, e->value};
    }
    // One trailing s is dropped for units only, so "days" finds "day". The letter is put back
    // because the dot-stripping step below reads the word again.
    if (length > 1 && word[length - 1] == 's') {
        word[length - 1] = '\0';
        const word_entry* e = find_word(kUnitWords, word);
        word[length - 1] = 's';
        if (e != nullptr) {
            return {e->kind, e->value};
        }
    }
    // Without its dots: a.m. and p.m., or a zone written with dots.
    char bare[20];
    size_t n = 0;
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p != '.') {
            bare[n++] = *p;
        }
    }
    bare[n] = '\0';
    if (strcmp(bare, "am") == 0) {
        return {tok::meridian, 1};
    }
    if (strcmp(bare, "pm") == 0) {
        return {tok::meridian, 2};
    }
    // Only a word that lost dots needs a second look-up: "e.s.t." becomes "est". Without dots it
    // has already been searched.
    if (n != length) {
        if (const word_entry* e = find_word(kZoneWords, bare)) {
            return {e->kind, e->value};
        }
    }
    // An unknown word counts as a zone with offset 0. It is therefore accepted right after a time,
    // but parse_items rejects it at the start of an item.
    return {tok::zone, 0};
}

// The tokens of a text, read one at a time with one token of look-ahead.
class date_lexer {
  public:
    // Reads the first token at once, so peek is valid from the start. From then on p_ stands just
    // past the look-ahead token, not past the last one taken.
    explicit date_lexer(const char* text) : p_(text) { next_ = read(); }
    const token& peek() const { return next_; }
    token take() {
        token t = next_;
        next_ = read();
        return t;
    }

  private:
    token read() {
        for (;;) {
            while (*p_ != '\0' && isspace(static_cast<unsigned char>(*p_))) {
                ++p_;
            }
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '\0') {
                // The terminator is not consumed, so reading again after the end keeps giving end.
                return {tok::end, 0};
            }
            // A sign belongs to a number only when a digit follows directly. A hyphen between date
            // parts thus reads as a minus: "06-Nov-94" gives 6, November and -94.
            if (isdigit(c) || ((c == '+' || c == '-') && isdigit(static_cast<unsigned char>(p_[1])))) {
                bool sign = !isdigit(c);
                bool negative = c == '-';
                if (sign) {
                    ++p_;
                }
                // Accumulation stops once value reaches 10^14, so the result stays below 10^15 and
                // neither the multiplication nor the negation can overflow. The remaining digits
                // are still consumed as part of this token.
                int64_t value = 0;
                while (isdigit(static_cast<unsigned char>(*p_))) {
                    if (value < 100000000000000LL) {  // larger values matter to no field
                        value = value * 10 + (*p_ - '0');
                    }
                    ++p_;
                }
                return {sign ? tok::snumber : tok::number, negative ? -value : value};
            }
            // A sign without a digit after it is skipped like a blank, such as the first hyphen of
            // "06-Nov-94".
            if (c == '+' || c == '-') {
                ++p_;
                continue;
            }
            if (isalpha(c) || c == '.') {
                char word[20];
                size_t n = 0;
                while (isalpha(static_cast<unsigned char>(*p_)) || *p_ == '.') {
                    // Longer words are cut to 19 characters but consumed whole, so the tail does
                    // not come back as another token. The limit also lets classify copy the word
                    // into its own 20-byte buffer.
                    if (n < sizeof word - 1) {
                        word[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*p_)));
                    }
                    ++p_;
                }
                word[n] = '\0';
                return classify(word);
            }
            if (c == '(') {
                if (!skip_comment()) {
                    return {tok::bad, 0};
                }
                continue;
            }
            ++p_;
            switch (c) {
                case ':':
                    return {tok::colon, 0};
                case '/':
                    return {tok::slash, 0};
                case ',':
                    return {tok::comma, 0};
                default:
                    return {tok::bad, 0};
            }
        }
    }

    // Skips a parenthesised comment (nested; '\\' takes the next character literally);
    // false for a byte it cannot hold.
    bool skip_comment() {
        int depth = 0;
        // Entered with p_ on the opening parenthesis, so the first pass raises depth to 1. Testing
        // depth before the body would end the loop at once.
        do {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '\0' || c == '\r' || c >= 0x80) {
                return false;
            }
            ++p_;
            if (c == '\\') {
                c = static_cast<unsigned char>(*p_);
                if (c == '\0' || c == '\r' || c >= 0x80) {
                    return false;
                }
                ++p_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            }
        } while (depth > 0);
        return true;
    }

    const char* p_;
    token next_;
};

// The state of one free-form parse: every field lives here, one per call.
struct free_form {
    date_fields f;
    int times = 0;
    int dates = 0;
    int zones = 0;
    // Kept apart from the totals because "+0 days" leaves both at 0, yet must give the present
    // moment and not the start of the day.
    bool relative = false;
    int64_t rel_seconds = 0;
    int64_t rel_months = 0;
};

// Adds number x unit to a relative offset; false when it leaves the 64-bit range.
bool add_relative(int64_t* total, int64_t number, int64_t unit) {
    // The builtins return true on overflow, hence the negations.
    int64_t product = 0;
    return !__builtin_mul_overflow(number, unit, &product) &&
           !__builtin_add_overflow(*total, product, total);
}

// Reads the number as hhmm, where plus means east: +0530 is 530, so 5 * 60 + 30 = 330 minutes,
// stored as -330. Minute parts of 60 or more are refused. An explicit offset is final, so no
// daylight correction follows.
void numeric_zone(free_form& st, int64_t s, bool* ok) {
    int64_t a = s < 0 ? -s : s;
    if (a > 9999 || a % 100 >= 60) {
        *ok = false;
        return;
    }
    int64_t minutes = (a / 100) * 60 + a % 100;
    st.f.zone = s < 0 ? minutes : -minutes;
    st.f.dst = dst_mode::off;
}

// A zone after a time: a name, a daylight name, a numeric zone, or an offset-0 name and a
// numeric zone.
bool parse_zone(date_lexer& lx, free_form& st) {
    token t = lx.peek();
    if (t.kind != tok::zone && t.kind != tok::day_zone && t.kind != tok::snumber) {
        return true;  // no zone
    }
    lx.take();
    bool ok = true;
    if (t.kind == tok::snumber) {
        numeric_zone(st, t.value, &ok);
    } else {
        st.f.zone = t.value;
        st.f.dst = t.kind == tok::day_zone ? dst_mode::on : dst_mode::off;
        if (lx.peek().kind == tok::snumber) {
            // Only a name with offset 0 may precede a number: "GMT+0100" is accepted, "EST-0500"
            // is not.
            if (t.kind != tok::zone || t.value != 0) {
                return false;
            }
            numeric_zone(st, lx.take().value, &ok);
        }
    }
    return ok;
}

void optional_meridian(date_lexer& lx, free_form& st) {
    if (lx.peek().kind == tok::meridian) {
        st.f.meridian = static_cast<int>(lx.take().value);
    }
}

// One item starting with the number n (already taken).
bool number_item(date_lexer& lx, free_form& st, int64_t n) {
    const tok next = lx.peek().kind;
    if (next == tok::colon) {
        lx.take();
        if (lx.peek().kind != tok::number) {
            return false;
        }
        st.f.hour = n;
        st.f.minute = lx.take().value;
        st.f.second = 0;
        st.f.meridian = 0;
        if (lx.peek().kind == tok::colon) {
            lx.take();
            if (lx.peek().kind != tok::number) {
                return false;
            }
            st.f.second = lx.take().value;
        }
        if (lx.peek().kind == tok::snumber) {
            bool ok = true;
            numeric_zone(st, lx.take().value, &ok);
            if (!ok) {
                return false;
            }
        } else {
            optional_meridian(lx, st);
        }
        ++st.times;
        return parse_zone(lx, st);
    }
    if (next == tok::slash) {
        lx.take();
        if (lx.peek().kind != tok::number) {
            return false;
        }
        int64_t second = lx.take().value;
        if (lx.peek().kind == tok::slash) {
            lx.take();
            if (lx.peek().kind != tok::number) {
                return false;
            }
            int64_t third = lx.take().value;
            // A first number above 100 must be a year: 1994/11/06 is year, month, day, while
            // 11/06/1994 is month, day, year. With two numbers, month and day, the year keeps its
            // default.
            if (n > 100) {
                st.f.year = n, st.f.month = second, st.f.day = third;
            } else {
                st.f.month = n, st.f.day = second, st.f.year = third;
            }
        } else {
            st.f.month = n, st.f.day = second;
        }
        ++st.dates;
        return true;
    }
    if (next == tok::month) {
        st.f.day = n;
        st.f.month = lx.take().value;
        // A number straight after the month is taken as the year, so in "6 Nov 08:49" the 08
        // becomes the year and the colon that follows makes the parse fail.
        if (lx.peek().kind == tok::number) {
            st.f.year = lx.take().value;
        }
        ++st.dates;
        return true;
    }
    if (next == tok::month_unit || next == tok::second_unit) {
        token unit = lx.take();
        st.relative = true;
        return add_relative(unit.kind == tok::month_unit ? &st.rel_months : &st.rel_seconds, n,
                            unit.value);
    }
    // A bare time: hour, or hour and minute run together.
    if (n < 100) {
        st.f.hour = n, st.f.minute = 0;
    } else {
        st.f.hour = n / 100, st.f.minute = n % 100;
    }
    st.f.second = 0;
    st.f.meridian = 0;
    optional_meridian(lx, st);
    ++st.times;
    return parse_zone(lx, st);
}

// Takes items in whatever order they come until the end of the text. Text without items succeeds
// and leaves the defaults in place.
bool parse_items(date_lexer& lx, free_form& st) {
    for (;;) {
        token t = lx.take();
        switch (t.kind) {
            case tok::end:
                return true;
            case tok::number:
                if (!number_item(lx, st, t.value)) {
                    return false;
                }
                break;
            // A signed number can start only a relative offset such as "-2 days"; offsets for
            // zones are taken earlier, by the time that precedes them.
            case tok::snumber: {
                token unit = lx.take();
                if (unit.kind != tok::month_unit && unit.kind != tok::second_unit) {
                    return false;
                }
                if (!add_relative(unit.kind == tok::month_unit ? &st.rel_months : &st.rel_seconds,
                                  t.value, unit.value)) {
                    return false;
                }
                st.relative = true;
                break;
            }
            case tok::month:
                if (lx.peek().kind != tok::number) {
                    return false;
                }
                st.f.month = t.value;
                st.f.day = lx.take().value;
                // The year needs a comma here, as in "Nov 6, 1994". Without one the next number is
                // left for another item, so "Nov 6 0830" is a day and a time.
                if (lx.peek().kind == tok::comma) {
                    lx.take();
                    if (lx.peek().kind != tok::number) {
                        return false;
                    }
                    st.f.year = lx.take().value;
                }
                ++st.dates;
                break;
            case tok::weekday: {
                if (lx.take().kind != tok::comma || lx.peek().kind != tok::number) {
                    return false;
                }
                st.f.day = lx.take().value;
                if (lx.peek().kind != tok::month) {
                    return false;
                }
                st.f.month = lx.take().value;
                token y = lx.take();
                // In "Sun, 06-Nov-1994" the hyphen makes the year read as -1994, so a signed
                // number is accepted and its sign dropped.
                if (y.kind != tok::number && y.kind != tok::snumber) {
                    return false;
                }
                st.f.year = y.value < 0 ? -y.value : y.value;
                ++st.dates;
                break;
            }
            default:
                return false;
        }
        // At most one time and one date may appear; relative offsets may repeat and add up.
        if (st.times > 1 || st.dates > 1) {
            return false;
        }
    }
}

bool free_form_date(const char* text, const timeinfo& now, int64_t* result) {
    free_form st;
    // Defaults: today in the zone of now.
    const int64_t local_now = now.time - static_cast<int64_t>(now.tzone) * 60;
    struct tm today {};
    if (zgmtime(&local_now, &today) == nullptr) {
        return false;
    }
    // A time alone then means today, and a date alone means midnight, since the clock fields start
    // at 0. The zone of now applies until the text names one.
    st.f.year = today.tm_year + 1900;
    st.f.month = today.tm_mon + 1;
    st.f.day = today.tm_mday;
    st.f.zone = now.tzone;
    date_lexer lx(text);
    if (!parse_items(lx, st)) {
        return false;
    }
    int64_t t = 0;
    if (st.dates != 0 || st.times != 0) {
        t = convert(st.f, now.time);
        if (t == -1) {
            return false;
        }
    } else {
        t = now.time;
        if (!st.relative) {
            // The remainder is negative for instants before 1970, as C++ division truncates
            // towards zero; adding a day gives the true distance from local midnight.
            int64_t into_day = local_now % 86400;
            t -= into_day < 0 ? into_day + 86400 : into_day;
        }
    }
    // Days, hours and the like are applied before months, so the calendar move below starts from
    // the shifted instant.
    if (__builtin_add_overflow(t, st.rel_seconds, &t)) {
        return false;
    }
    if (st.rel_months != 0) {
        // Move by calendar months, keeping the local day and the wall-clock time.
        int64_t local = 0;
        if (__builtin_sub_overflow(t, st.f.zone * 60, &local)) {
            return false;
        }
        struct tm tm {};
        if (zgmtime(&local, &tm) == nullptr) {
            return false;
        }
        int64_t months = 0;
        // Months are counted from year 0 with January as 0. January 1995 less two months is 1995 *
        // 12 + 0 - 2 = 23938, which splits into 1994 and 10, hence November 1994.
        if (__builtin_add_overflow((tm.tm_year + 1900) * int64_t{12} + tm.tm_mon, st.rel_months,
                                   &months) ||
            months < 0) {
            return false;
        }
        date_fields g;
        g.year = months / 12;
        g.month = months % 12 + 1;
        g.day = tm.tm_mday;
        g.hour = tm.tm_hour;
        g.minute = tm.tm_min;
        g.second = tm.tm_sec;
        g.zone = st.f.zone;
        g.dst = dst_mode::undetermined;
        // The day is not clipped: 31 January plus one month asks for 31 February, which convert
        // refuses. Passing t as the reference instant corrects for a daylight saving change
        // between start and target, which keeps the clock time.
        int64_t moved = convert(g, t);
        if (moved == -1) {
            return false;
        }
        t = moved;
    }
    *result = t == -1 ? 0 : t;
    return true;
}

}  // namespace

extern "C" int get_time_info(timeinfo* info) {
    ks_timeval tv{};
    if (ks_gettimeofday(&tv) != 0) {
        return -1;
    }
    info->time = tv.tv_sec;
    info->usec = static_cast<int32_t>(tv.tv_usec);
    const int64_t last = g_zone_time.load(std::memory_order_relaxed);
    // A last of 0 means nothing has been computed yet. A cached offset serves for up to 3600
    // seconds; if the clock has stepped back before last, it is computed afresh.
    if (last != 0 && tv.tv_sec >= last && tv.tv_sec - last < 3601) {
        info->tzone = g_zone_value.load(std::memory_order_relaxed);
        return 0;
    }
    struct tm local {};
    struct tm gmt {};
    int32_t zone = 0;
    if (zlocaltime(&info->time, &local) != nullptr && zgmtime(&info->time, &gmt) != nullptr) {
        int d = gmt.tm_yday - local.tm_yday;
        // Days of the year differ by 1 at most, except across New Year. With local 19:00 on 31
        // December and GMT 00:00 on 1 January, d is about -364, so h is 24 and the zone (24 + 0 -
        // 19) * 60 = 300.
        int h = d >= 2 ? -24 : (d <= -2 ? 24 : 24 * d);
        zone = (h + gmt.tm_hour - local.tm_hour) * 60 + gmt.tm_min - local.tm_min;
    }
    // If a conversion failed, zone is 0, and that value is cached like any other.
    g_zone_value.store(zone, std::memory_order_relaxed);
    g_zone_time.store(tv.tv_sec, std::memory_order_relaxed);
    info->tzone = zone;
    return 0;
}

// result must not be null, as it is set to -1 before anything else and holds -1 again on failure.
// info may be null, in which case the clock is read, but only once the fixed forms have failed.
extern "C" bool parse_http_date(const char* text, const timeinfo* info, int64_t* result) {
    *result = -1;
    if (text == nullptr) {
        return false;
    }
    if (fixed_form(text, result)) {
        return true;
    }
    timeinfo now{};
    if (info != nullptr) {
        now = *info;
    } else if (get_time_info(&now) != 0) {
        return false;
    }
    if (!free_form_date(text, now, result)) {
        *result = -1;
        return false;
    }
    return true;
}

// Writes 29 characters and a terminator. With a null buffer it allocates 30 bytes that the caller
// must free; a supplied buffer below 30 bytes returns null before length is touched.
extern "C" char* format_http_date(char* buffer, size_t size, int64_t time, int* length) {
    bool made = false;
    if (buffer == nullptr) {
        buffer = static_cast<char*>(malloc(30));
        if (buffer == nullptr) {
            return nullptr;
        }
        size = 30;
        made = true;
    } else if (size < 30) {
        return nullptr;
    }
    // Responses of one second all carry the same date: the text of the last second formatted
    // is kept per thread.
    thread_local int64_t last_time KS_STARTUP_TLS = 0;
    thread_local char last_text[30] KS_STARTUP_TLS = {};
    struct tm tm {};
    int n = -1;
    // The text is tested as well as the time, because last_time starts at 0 and time 0 would
    // otherwise match before anything was formatted.
    if (last_text[0] != '\0' && time == last_time) {
        memcpy(buffer, last_text, 30);
        n = 29;
    } else if (zgmtime(&time, &tm) != nullptr && tm.tm_wday >= 0 && tm.tm_wday < 7 &&
               tm.tm_mon >= 0 && tm.tm_mon < 12) {
        n = snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
        // Only complete results enter the cache. A five-digit year makes n 30, which is neither
        // cached nor returned.
        if (n == 29) {
            memcpy(last_text, buffer, 30);
            last_time = time;
        }
    }
    if (length != nullptr) {
        *length = n < 0 ? 0 : (n < static_cast<int>(size) ? n : static_cast<int>(size) - 1);
    }
    if (n != 29) {
        // Only a buffer allocated here is released; one from the caller stays the caller's.
        if (made) {
            free(buffer);
        }
        return nullptr;
    }
    return buffer;
}

extern "C" void timeinfo_init() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // pthread_once runs the initialisation a single time however many threads call, and later
    // callers return only after it has finished.
    pthread_once(&once, [] { ksthread_mutex_init(&g_parser_mutex); });
}
