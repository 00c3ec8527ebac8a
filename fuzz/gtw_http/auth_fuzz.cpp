// Authorization header values, and the header built back from what they carry.
#include <cstddef>
#include <cstdint>

#include "webplugin/core/http/auth_hdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int32_t length = static_cast<int32_t>(size > 100000 ? 100000 : size);
    GTWHTTPAuthHdr header;
    if (header.set(GTWStringRef(reinterpret_cast<const char*>(data), length)) != 0) {
        return 0;
    }
    GTWStringRefT<char> user(nullptr, &gtw_strcmp, &gtw_string_hasher);
    GTWStringRefT<char> password = user;
    header.getUserName(&user);
    header.getPassword(&password);
    GTWHTTPAuthHdr built;
    if (built.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, user, password) != 0) {
        __builtin_trap();
    }
    GTWStringRef text;
    built.getAuthHdr(&text);
    GTWHTTPAuthHdr again;
    if (header.getQualifier() == GTWHTTPAuthHdr::GTW_AUTH_BASIC && again.set(text) != 0) {
        __builtin_trap();  // Basic credentials survive a rebuild
    }
    return 0;
}
