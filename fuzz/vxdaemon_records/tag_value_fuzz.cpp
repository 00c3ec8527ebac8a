// Fuzz target for the tag-value entry parser: the first byte picks the prefix setting, the
// rest is one "HTTP-Tag-Value" value; the parts must lie inside the working buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/userinfo/tag_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string entry(reinterpret_cast<const char*>(data) + 1, size - 1);
    char buffer[TAGVALUE_BUFFER_SIZE];
    const char* attr = nullptr;
    const char* header = nullptr;
    int r = tagvalue_parse_entry(entry.c_str(), data[0] & 1, buffer, &attr, &header);
    if (r == TAGVALUE_OK) {
        if (attr != buffer || header < buffer || header >= buffer + sizeof buffer ||
            std::strlen(header) + (header - buffer) >= sizeof buffer) {
            std::abort();
        }
    } else if (attr != nullptr || header != nullptr) {
        std::abort();
    }
    return 0;
}
