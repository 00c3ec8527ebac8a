// Routing specifications, component debug specifications and TZ values: the
// serviceability library's parsers of text from the environment and callers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "serviceability/svc/ks_svc.h"

namespace {

// Sends the input to one of three specification parsers or to the local time functions: the first
// byte modulo 4 picks the target and the rest is its text. The component is registered once under
// the name fzz, which the debug cases put in front of their text. Cases 0 and 1 end by routing to
// DISCARD, because the routing outlives the call.
ks_svc_subcomponent g_table[] = {
    {"Common", "", 0, 0}, {"HTTP Parser", "", 0, 0}, {nullptr, nullptr, 0, 0}};

dce_svc_handle_t handle() {
    static dce_svc_handle_t h = [] {
        error_status_t st;
        return ks_svc_register(g_table, "fzz", &st);
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096)
        return 0;
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    // The text is passed on as a C string, so anything after an embedded NUL would go untested.
    if (in.find('\0') != std::string::npos)
        return 0;
    // File destinations would create and rename files on the machine.
    if (in.find("FILE") != std::string::npos)
        return 0;
    handle();
    error_status_t st;
    switch (data[0] % 4) {
        case 0:
            ks_svc_routing(in.c_str(), &st);
            ks_svc_routing("*:DISCARD:-", &st);
            break;
        case 1:
            ks_svc_debug_routing(("fzz:" + in).c_str(), &st);
            ks_svc__debug_fillin2(handle(), 1);
            ks_svc_debug_routing("fzz:*.0:DISCARD:-", &st);
            break;
        case 2:
            ks_svc_debug_set_levels(("fzz:" + in).c_str(), &st);
            break;
        case 3: {
            setenv("TZ", in.c_str(), 1);
            ks_utc_time t;
            // The input's length picks the instant: 100 bytes give 791,900 hours, about 90 years.
            // At 4096 bytes the seconds pass 32 bits, hence the 64-bit cast.
            ks_timespec ts{static_cast<int64_t>(size) * 7919 * 3600, 0};
            ks_utc_mkbintime(&t, &ts, nullptr, 0);
            char name[32], text[64];
            int32_t off;
            int dst;
            ks_utc_localzone(name, sizeof name, &off, &dst, &t);
            ks_utc_asclocaltime(text, sizeof text, &t);
            unsetenv("TZ");
            break;
        }
    }
    return 0;
}
