// The policy file reader, and a few decisions over what it accepts.
#include <cstdint>
#include <string>

#include "platform/ksauthzn/policy_store.h"

// Reads the input as policy text, then looks up three object names in an accepted snapshot and
// traps if an effective ACL or POP index reaches past its table. A refusal without an error text
// traps too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto snap = ksazn::read_policy_text(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.conf", &error);
    if (snap) {
        bool exact = false;
        for (const char* name : {"/", "/KSWebGTW/www/index.html", "/a/b/c/d"}) {
            const ksazn::Object& o = snap->nearest(name, &exact);
            // The casts keep the comparisons signed, so a negative index passes.
            if (o.eff_acl >= static_cast<int>(snap->acls.size()) ||
                o.eff_pop >= static_cast<int>(snap->pops.size())) {
                __builtin_trap();
            }
        }
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
