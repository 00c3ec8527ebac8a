// External session identifiers as a cookie brings them: import, check with and without the
// signature, and compare, against a key table holding two keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webruntime/dsess/client/ksv_session_id.h"

namespace {

VRWKSVKeyTable* keys() {
    static VRWKSVKeyTable* table = [] {
        auto* t = new VRWKSVKeyTable();
        t->initialize(600, "fuzz", "fuzz-set");
        t->add("c2lnbmluZyBrZXkgb25l", 1, 0);
        t->add("c2lnbmluZyBrZXkgdHdv", 258, 0);
        return t;
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    VRWKSVSessionID id;
    if (id.importExternal(text.c_str()) != 0) {
        return 0;
    }
    bool notCurrent = false;
    (void)id.check(false, keys(), &notCurrent);
    (void)id.check(true, keys(), &notCurrent);
    VRWKSVSessionID same;
    if (same.importExternal(text.c_str()) == 0) {
        (void)id.compare(same);
    }
    char internal[KSV_EXTERNAL_SIZE];
    (void)id.internalOut(internal);
    return 0;
}
