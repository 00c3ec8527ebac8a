// PACs arrive in request headers: the text decoder (base64url, key id, MAC) and the
// attribute reader behind the MAC, fed the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ksauthzn/azn_internal.h"

#include "fuzz/fuzz_temp.h"
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The key of the seed corpus, so that seeds pass the MAC and reach the reader.
    setenv("KS_KSAUTHZN_PAC_KEY_FILE",
           fuzz_temp_file("ksauthzn_pac_fuzz_",
                          "[pac-keys]\nf1 = "
                          "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n")
               .c_str(),
           1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    ksazn::AttrList attrs;
    if (ksazn::pac_decode(in, &attrs) == 0) {
        // What decodes encodes again to an equal credential.
        std::string text;
        ksazn::AttrList again;
        if (ksazn::pac_encode(attrs, &text) != 0 || ksazn::pac_decode(text, &again) != 0 ||
            !(again == attrs)) {
            std::abort();
        }
    }
    ksazn::AttrList raw;
    if (ksazn::pac_parse(in, &raw) && ksazn::pac_serialize(raw) != in) {
        std::abort();
    }
    return 0;
}
