// The header value token iterator in both modes on arbitrary text: every token lies inside the
// text, the walk ends, and the token search agrees with the walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_header_token_iterator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (uint8_t mode = 0; mode < 2; ++mode) {
        size_t steps = 0;
        std::string last;
        for (HTTPHeaderTokenIterator it(text.c_str(), mode); it.hasMore(); it.moveNext()) {
            if (it.getTokenLen() > size || it.getValueLen() > size || ++steps > size + 1) {
                __builtin_trap();
            }
            last.assign(it.getToken(), it.getTokenLen());
        }
        if (!last.empty()) {
            HTTPHeaderTokenIterator search(text.c_str(), mode);
            if (!search.hasToken(last.c_str()) || !search.hasMore()) {
                __builtin_trap();
            }
            HTTPHeaderTokenIterator folded(text.c_str(), mode);
            if (!folded.hasTokenIgnoreCase(last.c_str())) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
