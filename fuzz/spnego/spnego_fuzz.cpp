// The SPNEGO decoder on raw bytes, on the same bytes as base64 text, and the mechanism-token
// look-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "webruntime/authn/spnego.h"
#include "webruntime/webcore/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    const auto* text = reinterpret_cast<const char*>(data);
    spnego_token* t = nullptr;
    if (spnegoDecode(text, static_cast<uint32_t>(size), &t, 0) == 0) {
        spnegoFree(&t);
    }
    char* b64 = base64_std_encode(data, static_cast<uint32_t>(size));
    unsigned char* mech = nullptr;
    uint32_t len = 0;
    if (spnegoGetMechToken(b64, static_cast<uint32_t>(strlen(b64)), &mech, &len, &t) == 0 &&
        t != nullptr) {
        volatile unsigned char sink = len > 0 ? mech[len - 1] : 0;
        (void)sink;
        spnegoFree(&t);
    }
    free(b64);
    return 0;
}
