/*
 * Encodes a NUL-terminated text with the shared standard encoder; strlen sets the length, so the
 * first NUL ends it.
 */
#include "reverseproxy/daemon/http/icap/base64.h"

#include <cstdint>
#include <cstring>

#include "webruntime/webcore/base64.h"

char* base64_encode(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    return base64_std_encode(reinterpret_cast<const unsigned char*>(text),
                             static_cast<uint32_t>(std::strlen(text)));
}
