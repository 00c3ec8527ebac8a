#include "platform/ksz/ztime.h"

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
