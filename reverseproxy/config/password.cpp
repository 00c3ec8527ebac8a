#include "reverseproxy/config/password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace vrwebcfg {

namespace {

// A number below `bound` (at most 256) from the system's random source: bytes at or above the
// largest multiple of the bound are drawn again, so that every number is equally likely.
bool randomBelow(unsigned bound, unsigned* out) {
    const unsigned limit = 256 - 256 % bound;
    while (true) {
        unsigned char b = 0;
        ssize_t n = getrandom(&b, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return false;
        if (b < limit) {
            *out = b % bound;
            return true;
        }
    }
}

}  // namespace

std::optional<std::string> generatePassword() {
    static const char lower[] = "abcdefghijklmnopqrstuvwxyz";
    static const char upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char digits[] = "1234567890";
    static const char all[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
    unsigned extra = 0;
    if (!randomBelow(13, &extra))
        return std::nullopt;
    std::string pwd;
    for (unsigned i = 0; i < 8 + extra; ++i) {
        const char* set = i == 2 ? lower : i == 4 ? digits : i == 6 ? upper : all;
        const unsigned size = i == 2 || i == 6 ? 26 : i == 4 ? 10 : 62;
        unsigned at = 0;
        if (!randomBelow(size, &at))
            return std::nullopt;
        pwd += set[at];
    }
    return pwd;
}

}  // namespace vrwebcfg
