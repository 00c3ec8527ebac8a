// Dates and time of the HTTP layer: parse_http_date reads a date of a header or cookie
// attribute (the three fixed HTTP forms, then a free-form grammar), format_http_date writes the
// one form the proxy sends, get_time_info gives the current time with a cached local zone
// offset. Times are 64-bit seconds since 1970-01-01 00:00:00 GMT; the calendar runs from 1970
// to 9999. The free-form parser keeps its state per call, and the zone cache is a pair of
// relaxed atomics, so request threads never wait on each other here.
#pragma once

#include <cstddef>
#include <cstdint>

struct timeinfo {
    int64_t time;   // seconds since 1970-01-01 00:00:00 GMT
    int32_t usec;   // microseconds
    int32_t tzone;  // local zone offset, minutes west of GMT (300: five hours behind)
};

extern "C" {

// 0, or -1 when the clock fails (nothing is written then).
int get_time_info(timeinfo* info);
// *result = seconds since 1970 GMT, or -1 (false) when the text is no date. info null: the
// current time gives the date defaults and the zone.
bool parse_http_date(const char* text, const timeinfo* info, int64_t* result);
// Writes the time as "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters, *length when given).
// A null buffer means a new 30-byte one (free it); a buffer below 30 bytes gives null and
// nothing is written.
char* format_http_date(char* buffer, size_t size, int64_t time, int* length);
// Start-up: creates the date parser's lock.
void timeinfo_init();
}
