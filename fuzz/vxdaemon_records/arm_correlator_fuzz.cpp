// Fuzz target for the ARM correlator header decoder: any header value, decoded into a
// correlator; a valid one must encode back to the same digits (upper-cased).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/ras/vx_arm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A header value is a C text: it ends at the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    arm_correlator_t c;
    if (arm_correlator_decode(text.c_str(), &c)) {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < text.size(); i += 2) {
            uint8_t b = c.opaque[i / 2];
            if (digits[b >> 4] != std::toupper(static_cast<unsigned char>(text[i])) ||
                digits[b & 0xF] != std::toupper(static_cast<unsigned char>(text[i + 1]))) {
                std::abort();
            }
        }
    }
    return 0;
}
