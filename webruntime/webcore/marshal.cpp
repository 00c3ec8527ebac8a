/*
 * Turns booleans, 32-bit numbers and byte strings into text and back. The boolean and number
 * writers build a short text and pass it to one shared copy step that answers size queries,
 * refuses short buffers and copies the terminator too. The base64 pair applies the same size
 * checks itself, since its codec writes straight into the caller's buffer and reports the real
 * length. Unacceptable values and texts end in one helper that logs a notice and supplies the
 * status.
 */
#include "webruntime/webcore/marshal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"

namespace {

uint32_t invalid() {
    VRW_LOG(VRW_SVC_WWM, 0, VRW_SVC_NOTICE, VRW_UTIL_INVALID_ARG, "");
    return VRW_UTIL_INVALID_ARG;
}

// Copies text (needed bytes including the terminator) under the buffer protocol.
uint32_t put(const char* text, uint32_t needed, uint32_t* size, char* buffer) {
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    // On entry *size is the capacity, on return the size needed. "false" with a capacity of 5 sets
    // it to 6 and leaves the buffer untouched, so the caller can retry.
    if (*size < needed) {
        *size = needed;
        return VRW_UTIL_SHORT_BUFFER;
    }
    memcpy(buffer, text, needed);
    *size = needed;
    return 0;
}

uint32_t put_number(const char* sign, uint32_t magnitude, uint32_t* size, char* buffer) {
    // The longest text is "-0x80000000", 11 characters plus the terminator, so 16 bytes are
    // enough.
    char text[16];
    int n = snprintf(text, sizeof text, "%s0x%x", sign, magnitude);
    return put(text, static_cast<uint32_t>(n) + 1, size, buffer);
}

}  // namespace

extern "C" uint32_t vrw_util_marshal_bool(int value, uint32_t* size, char* buffer) {
    if (value == 0) {
        return put("false", 6, size, buffer);
    }
    // Only 0 and 1 count as booleans; another non-zero value such as 2 is refused, not written as
    // "true".
    if (value == 1) {
        return put("true", 5, size, buffer);
    }
    return invalid();
}

// Matches the exact lower-case words and leaves *value unchanged when it refuses.
extern "C" uint32_t vrw_util_unmarshal_bool(const char* text, int* value) {
    if (text != nullptr && strcmp(text, "false") == 0) {
        *value = 0;
        return 0;
    }
    if (text != nullptr && strcmp(text, "true") == 0) {
        *value = 1;
        return 0;
    }
    return invalid();
}

extern "C" uint32_t vrw_util_marshal_ulong(uint32_t value, uint32_t* size, char* buffer) {
    return put_number("", value, size, buffer);
}

extern "C" uint32_t vrw_util_marshal_long(int32_t value, uint32_t* size, char* buffer) {
    if (value >= 0) {
        return put_number("", static_cast<uint32_t>(value), size, buffer);
    }
    // Negating in unsigned arithmetic also works for INT32_MIN, whose magnitude does not fit in
    // int32_t: 0 - 0x80000000 is 0x80000000, giving "-0x80000000".
    return put_number("-", 0u - static_cast<uint32_t>(value), size, buffer);
}

extern "C" uint32_t vrw_util_unmarshal_ulong(const char* text, uint32_t* value) {
    if (text == nullptr) {
        return invalid();
    }
    // Base 0 lets the prefix choose the base: "10" is 10, "010" is 8 and "0x10" is 16. The result
    // is stored before the end check, so "12ab" leaves 12 in *value and still returns the error.
    // Empty text passes as 0, because the end pointer already stands on the terminator.
    char* end = nullptr;
    *value = static_cast<uint32_t>(strtoul(text, &end, 0));
    return *end != '\0' ? invalid() : 0;
}

extern "C" uint32_t vrw_util_unmarshal_long(const char* text, int32_t* value) {
    if (text == nullptr) {
        return invalid();
    }
    char* end = nullptr;
    *value = static_cast<int32_t>(strtol(text, &end, 0));
    return *end != '\0' ? invalid() : 0;
}

extern "C" uint32_t vrw_util_marshal_base64(const unsigned char* bytes, uint32_t count,
                                            uint32_t* size, char* buffer) {
    // Each started group of three bytes takes four characters, plus one for the terminator: 4
    // bytes make 2 groups and need 9.
    uint32_t needed = 4 * ((count + 2) / 3) + 1;
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        *size = needed;
        return VRW_UTIL_SHORT_BUFFER;
    }
    uint32_t written = 0;
    base64_std_encode2(bytes, count, buffer, &written);
    *size = written;
    return 0;
}

extern "C" uint32_t vrw_util_unmarshal_base64(const char* text, uint32_t* size,
                                              unsigned char* buffer) {
    // The text length is an upper bound for the decoded size. "AQIDBA==" asks for 8 bytes although
    // it decodes to 4; the real count replaces *size after decoding.
    uint32_t needed = text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0;
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        *size = needed;
        return VRW_UTIL_SHORT_BUFFER;
    }
    uint32_t decoded = 0;
    base64_std_decode2(text, needed, buffer, &decoded);
    *size = decoded;
    return 0;
}
