// Time-of-day windows of the security policy (POPs, users' access times): days of the week
// and a range of minutes of the day, in local time or UTC. The text form is
//   <days> <hhmm>-<hhmm> [utc|local]
// with days "any" or a comma list of sun, mon, tue, wed, thu, fri, sat; a range whose end
// lies before its start runs across midnight.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

struct ks_time_window {
    unsigned days = 0x7F;  // bit 0 = Sunday
    int start = 0;         // minutes of the day, [start, end)
    int end = 24 * 60;
    bool utc = false;
};

// False (and *error says why) when the text is not a window.
bool ks_parse_time_window(std::string_view text, ks_time_window* window, std::string* error);
bool ks_time_window_contains(const ks_time_window& window, std::time_t when);
