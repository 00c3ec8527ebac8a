// The registry-search parser over arbitrary rule results: a search it accepts has a filter of
// balanced parentheses whose every backslash starts a two-digit hexadecimal escape.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webruntime/authn/modules/certmapauthn/user_registry.h"

namespace {

class Parser : public VRWCertLDAPUserRegistry {};

bool well_formed(const std::string& f) {
    int depth = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '(') ++depth;
        if (f[i] == ')' && --depth < 0) return false;
        if (f[i] == '\\' && (i + 2 >= f.size() || !isxdigit(static_cast<unsigned char>(f[i + 1])) ||
                             !isxdigit(static_cast<unsigned char>(f[i + 2])))) {
            return false;
        }
    }
    return depth == 0 && !f.empty() && f.front() == '(' && f.back() == ')';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Parser parser;
    std::string base, attr, filter;
    if (parser.parseSearchString(text, &base, &attr, &filter) == 0 && !well_formed(filter)) {
        abort();
    }
    if (vrw_certmap_filter_parses(text) && !well_formed(text)) {
        abort();
    }
    return 0;
}
