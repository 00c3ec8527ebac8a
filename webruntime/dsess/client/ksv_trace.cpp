/*
 * Turns session data and time texts into a form fit for trace lines. The dump settles for each
 * item how its value may appear: the class is tested for secrecy first, then the value for null,
 * then the class for the session index, and what remains is printed as binary or text.
 */
#include "webruntime/dsess/client/ksv_trace.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>

#include "webruntime/dsess/client/ksv_session_id.h"
#include "webruntime/dsess/client/vr_dsess.h"

std::atomic<VRWSOAPTrace*> g_ksv_trace{nullptr};

// Matches substrings regardless of case, so "app.API-Token" counts as secret; a null class does
// not.
bool ksv_secret_class(const char* dataClass) {
    if (dataClass == nullptr) {
        return false;
    }
    std::string lower(dataClass);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : {"credential", "password", "passwd", "token", "secret"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string ksv_time_text(const char* seconds) {
    if (seconds == nullptr || *seconds == '\0') {
        return "";
    }
    // Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. Text without a number
    // gives 0, the epoch.
    time_t t = static_cast<time_t>(strtol(seconds, nullptr, 0));
    char buf[64];
    if (ctime_r(&t, buf) == nullptr) {
        return "";
    }
    std::string s(buf, strnlen(buf, 49));
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

void ksv_trace_items(const vr_dsess_data_t* data) {
    if (data == nullptr || !ksv_trace_on(9)) {
        return;
    }
    KSV_TRACE(9, "sessionData (%p)", static_cast<const void*>(data));
    for (int i = 0; i < data->count; ++i) {
        const vr_dsess_data_item_t& it = data->items[i];
        std::string value;
        // Tested before the value is looked at, so a secret item shows the same text even when its
        // value is null.
        if (ksv_secret_class(it.dataClass)) {
            value = "<hidden>";
        } else if (it.value == nullptr) {
            value = "NULL";
        } else if (it.dataClass != nullptr && strcmp(it.dataClass, kKsvSessionIndexClass) == 0) {
            // A value with a length need not end in NUL, so it is copied by that length before
            // being passed on as a C string.
            std::string index = it.valueLength >= 0
                                    ? std::string(it.value, static_cast<size_t>(it.valueLength))
                                    : std::string(it.value);
            value = ksv_trace_id(index.c_str());
        } else if (it.valueLength >= 0) {
            for (int32_t j = 0; j < it.valueLength; ++j) {
                // Through unsigned char, because isprint is undefined for negative values other
                // than EOF; bytes 01 41 come out as ".A".
                unsigned char c = static_cast<unsigned char>(it.value[j]);
                value += std::isprint(c) != 0 ? static_cast<char>(c) : '.';
            }
        } else {
            value = it.value;
        }
        KSV_TRACE(9, "    %s - %s - %d - %s", it.dataClass != nullptr ? it.dataClass : "NULL",
                  it.instance != nullptr ? it.instance : "NULL", it.changePolicy, value.c_str());
    }
}
