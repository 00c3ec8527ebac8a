#include "platform/ksz/ztime.h"

extern "C" int64_t ztime(int64_t* time) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds, cut toward zero as the system-time scale's division does.
    int64_t seconds = static_cast<int64_t>(now.tv_sec);
    if (seconds < 0 && now.tv_nsec > 0)
        seconds += 1;
    if (time != nullptr)
        *time = seconds;
    return seconds;
}

extern "C" struct tm* zlocaltime(const int64_t* time, struct tm* result) {
    if (time == nullptr || result == nullptr) {
        return nullptr;
    }
    const time_t t = static_cast<time_t>(*time);
    return localtime_r(&t, result);
}

extern "C" struct tm* zgmtime(const int64_t* time, struct tm* result) {
    if (time == nullptr || result == nullptr) {
        return nullptr;
    }
    const time_t t = static_cast<time_t>(*time);
    return gmtime_r(&t, result);
}
