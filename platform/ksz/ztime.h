// Time helpers of the class library: the broken-down local and GMT forms of a 64-bit time
// (seconds since 1970-01-01 00:00:00 GMT). Both are safe on any thread; the result lives in the
// caller's record.
#pragma once

#include <cstdint>
#include <ctime>

extern "C" {
// The record filled for the time, or null when the time cannot be broken down.
struct tm* zlocaltime(const int64_t* time, struct tm* result);
struct tm* zgmtime(const int64_t* time, struct tm* result);
}
