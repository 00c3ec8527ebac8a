// Time helpers of the class library: the current 64-bit time (seconds since 1970-01-01 00:00:00
// GMT) and its broken-down local and GMT forms. All are safe on any thread; a broken-down result
// lives in the caller's record.
#pragma once

#include <cstdint>
#include <ctime>

extern "C" {
// The current time, also stored through time when it is not null.
int64_t ztime(int64_t* time);
// The record filled for the time, or null when the time cannot be broken down.
struct tm* zlocaltime(const int64_t* time, struct tm* result);
struct tm* zgmtime(const int64_t* time, struct tm* result);
}
