// The token service's answer reader: arbitrary text as the answer's content. An answer that
// is not valid authorizes nothing and passes no attributes on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webruntime/azn/oauth/oauth_wstrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VRWOAuthRSTR r;
    r.parseText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r.failed() && (r.authorized() || r.attributes().size() != 0)) {
        __builtin_trap();
    }
    return 0;
}
