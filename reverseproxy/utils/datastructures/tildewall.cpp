#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "reverseproxy/utils/datastructures/tildewall.h"
#include "webruntime/webcore/utf8.h"

namespace {

// Written once at start-up, before the worker threads run.
int g_allow_multibyte = 0;
int g_short_tilde = 0;

// Byte classes: a byte never in a file name, a byte never in a short (8.3) name.
constexpr uint8_t kForbidden = 1;
constexpr uint8_t kNotInShortName = 2;

struct ByteClasses {
    uint8_t of[256] = {};
    constexpr ByteClasses() {
        for (const char* c = "\"*/:<>?\\|"; *c != '\0'; ++c) {
            of[static_cast<unsigned char>(*c)] |= kForbidden;
        }
        for (const char* c = " ,.;=[]"; *c != '\0'; ++c) {
            of[static_cast<unsigned char>(*c)] |= kNotInShortName;
        }
    }
};
constexpr ByteClasses kClasses;

// The bytes that can make a path an alias, apart from a name's last '.': the forbidden ones
// other than '/', and '~'.
struct SuspectBytes {
    bool of[256] = {};
    constexpr SuspectBytes() {
        for (const char* c = "\"*:<>?\\|~"; *c != '\0'; ++c) {
            of[static_cast<unsigned char>(*c)] = true;
        }
    }
};
constexpr SuspectBytes kSuspect;

// Whether the path is plainly no alias, in one pass: no suspect byte, no name ending in '.',
// and (when names are read as multibyte text) no byte beyond ASCII. Most paths are; the
// others take the full look.
bool plainly_clean(const char* path, bool multibyte) {
    unsigned char high = 0;
    unsigned char previous = '/';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
        unsigned char c = *p;
        if (kSuspect.of[c] || (c == '/' && previous == '.')) {
            return false;
        }
        high |= c;
        previous = c;
    }
    return previous != '.' && (!multibyte || (high & 0x80) == 0);
}

// Whether a byte of the class is in s (one table look a byte).
bool has_any(std::string_view s, uint8_t byte_class) {
    for (char c : s) {
        if ((kClasses.of[static_cast<unsigned char>(c)] & byte_class) != 0) {
            return true;
        }
    }
    return false;
}

bool is_short_tilde_alias(std::string_view name) {
    std::string_view base = name;
    size_t ext_length = 0;
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        ext_length = name.size() - dot - 1;
        if (ext_length > 3) {
            return false;
        }
        base = name.substr(0, dot);
    }
    if (base.size() > 8) {
        return false;
    }
    size_t tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde == base.size() - 1) {
        return false;
    }
    return base.size() >= 5 || ext_length == 3;
}

bool is_strict_alias(std::string_view name) {
    std::string_view base = name;
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view ext = name.substr(dot + 1);
        if (ext.empty() || has_any(ext, kForbidden)) {
            return true;
        }
        if (has_any(ext, kNotInShortName)) {
            return false;
        }
        base = name.substr(0, dot);
    }
    if (has_any(base, kForbidden)) {
        return true;
    }
    if (has_any(base, kNotInShortName)) {
        return false;
    }
    // A '~' at positions 2 to 7, followed by digits up to the end of the base.
    for (size_t t = 1; t <= 6 && t + 1 < base.size(); ++t) {
        if (base[t] != '~') {
            continue;
        }
        size_t d = t + 1;
        while (d < base.size() && base[d] >= '0' && base[d] <= '9') {
            ++d;
        }
        if (d == base.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" void tildewall_init(int allow_multibyte, int short_tilde_test) {
    g_allow_multibyte = allow_multibyte;
    g_short_tilde = short_tilde_test;
}

extern "C" int tildewall_lcp(const char* path) {
    if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) {
        return 0;
    }
    const bool multibyte = g_allow_multibyte != 0 && MB_CUR_MAX > 1;
    if (plainly_clean(path, multibyte)) {
        return 0;
    }
    const std::string_view copy(path);
    const size_t n = copy.size();
    size_t p = 0;
    while (p < n) {
        while (p < n && copy[p] == '/') {
            ++p;
        }
        if (p >= n) {
            break;
        }
        size_t start = p;
        std::mbstate_t state{};
        while (p < n && copy[p] != '/' && copy[p] != '\\') {
            if (!multibyte) {
                ++p;
                continue;
            }
            size_t len = std::mbrlen(copy.data() + p, n - p, &state);
            if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) {
                return 1;
            }
            p += len == 0 ? 1 : len;
        }
        std::string_view component(copy.data() + start, p - start);
        if ((p < n && copy[p] == '\\') || (!component.empty() && component.back() == '.')) {
            return 1;
        }
        if (!component.empty() &&
            (g_short_tilde != 0 ? is_short_tilde_alias(component) : is_strict_alias(component))) {
            return 1;
        }
    }
    return 0;
}

extern "C" int tildewall_utf8(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    size_t length = std::strlen(path);
    if (length > UINT32_MAX) {
        return 1;
    }
    char* local = vrw_utf8_to_local_check_valid(path, static_cast<uint32_t>(length));
    if (local == nullptr) {
        return 1;
    }
    int result = tildewall_lcp(local);
    std::free(local);
    return result;
}
