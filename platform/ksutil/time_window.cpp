/*
 * Turns a text of two or three words into a day mask and a range of minutes, and tests a moment
 * against them. Parsing fills a local window and copies it out at the very end, so a refused text
 * leaves the caller's window as it was.
 */
#include "platform/ksutil/time_window.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/ksutil/stanza_line.h"

bool ks_parse_time_window(std::string_view text, ks_time_window* window, std::string* error) {
    auto w = ks_split_blanks(text);
    if (w.size() < 2 || w.size() > 3) {
        *error = "a time window needs days, a time range and optionally utc or local";
        return false;
    }
    static const char* names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    ks_time_window out;
    std::string d = ks_lower_ascii(w[0]);
    if (d != "any") {
        out.days = 0;
        std::stringstream ss(d);
        std::string item;
        while (std::getline(ss, item, ',')) {
            auto it = std::find_if(std::begin(names), std::end(names),
                                   [&](const char* n) { return item == n; });
            if (it == std::end(names)) {
                *error = "unknown day '" + item + "' in a time window";
                return false;
            }
            // The names stand in the order of tm_wday, so the index is also the bit that the
            // containment test looks up: "mon,wed" gives 0x0A. A repeated day changes nothing.
            out.days |= 1u << (it - std::begin(names));
        }
    }
    std::string range(w[1]);
    int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
    char tail = 0;
    // %2d is content with one digit, so the length is checked too: "800-1800" has eight characters
    // and is refused. 2400 passes as minute 1440, 2401 does not.
    if (range.size() != 9 ||
        std::sscanf(range.c_str(), "%2d%2d-%2d%2d%c", &h1, &m1, &h2, &m2, &tail) != 4 || h1 < 0 ||
        h2 < 0 || m1 < 0 || m2 < 0 || m1 > 59 || m2 > 59 || h1 * 60 + m1 > 1440 ||
        h2 * 60 + m2 > 1440) {
        *error = "the time range must be hhmm-hhmm";
        return false;
    }
    out.start = h1 * 60 + m1;
    out.end = h2 * 60 + m2;
    if (w.size() == 3) {
        std::string z = ks_lower_ascii(w[2]);
        if (z != "utc" && z != "local") {
            *error = "the time zone must be utc or local";
            return false;
        }
        out.utc = z == "utc";
    }
    *window = out;
    return true;
}

bool ks_time_window_contains(const ks_time_window& window, std::time_t when) {
    struct tm t {};
    if (window.utc) {
        gmtime_r(&when, &t);
    } else {
        localtime_r(&when, &t);
    }
    // The weekday is that of the moment itself, also after midnight: "sat 2200-0600" holds
    // Saturday 01:00 but not Sunday 01:00.
    if ((window.days & (1u << t.tm_wday)) == 0) {
        return false;
    }
    int minute = t.tm_hour * 60 + t.tm_min;
    // Equal ends give an empty window.
    if (window.start <= window.end) {
        return minute >= window.start && minute < window.end;
    }
    return minute >= window.start || minute < window.end;
}
