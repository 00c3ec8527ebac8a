// The Set-Cookie header parser on arbitrary values, then the expiry, Max-Age and domain tests.
#include <cstddef>
#include <cstdint>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/init/config_settings.h"

// Parses everything after the first byte as one Set-Cookie value, which may yield at most one
// cookie, and runs the tests on it. Bit 0 of that byte goes to the setting, which must be in place
// before parsing, and bit 1 to the domain test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    vx_cfg.junction_pass_http_only_cookie_attr = data[0] & 1;
    CookieSet set;
    addSetCookieToSet(set, reinterpret_cast<const char*>(data + 1), size - 1);
    if (set.numEntries() > 1) {
        __builtin_trap();
    }
    CookieSetIterator it(&set);
    while (it.moveNext()) {
        Cookie* c = it.getCurrent();
        c->hasExpired();
        c->maxAgeValid();
        c->domainMatchesHost("www.example.com", static_cast<int32_t>(c->domain.length()), data[0] & 2);
    }
    return 0;
}
