// Token decoding on arbitrary input: the first byte chooses the token type, the protection
// flags, the cipher mode and the base64 alphabet; the rest is the token text. The same bytes
// also go to the record decoders directly, which the cipher would otherwise shield.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_asn.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/cdsso/cdsso_test_util.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

const char kKeyName[] = "fuzz.example.com";
const char kKey[] = "0123456789abcdefFEDCBA98";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        auto* k = static_cast<unsigned char*>(xmalloc(24));
        std::memcpy(k, kKey, 24);
        cdsso_keytab_add_buffer(kKeyName, k, 24);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 65536) {
        return 0;
    }
    uint8_t sel = data[0];
    uint32_t type = sel & 3;
    uint32_t flags = (sel >> 2) & 3;
    cdsso_set_use_ecbdes((sel >> 4) & 1);
    cdsso_set_use_pre510_tokens((sel >> 5) & 1);
    const char* text = reinterpret_cast<const char*>(data + 1);
    uint32_t len = static_cast<uint32_t>(size - 1);
    void* rec = nullptr;
    if (cdsso_token_decode(type, kKeyName, flags, text, len, 0, &rec) == 0) {
        cdssotest::release_record(type, rec);
    }

    const unsigned char* ber = data + 1;
    cdsso_token_t* env = nullptr;
    if (asnDecodeToken(len, ber, 0, &env)) {
        cdsso_token_record_free(env);
    }
    cdsso_authtok_t* a = nullptr;
    if (asnDecodeAuthTok(len, ber, 0, &a)) {
        cdsso_authtok_free(&a);
    }
    cdsso_ecc_t* e = nullptr;
    if (asnDecodeECC(len, ber, 0, &e)) {
        cdsso_ecc_free(&e);
    }
    cdsso_vft_t* v = nullptr;
    if (asnDecodeVFT(len, ber, 0, &v)) {
        cdsso_vft_free(&v);
    }
    return 0;
}
