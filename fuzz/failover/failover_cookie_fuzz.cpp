// The failover cookie reader under a fixed key. The first byte chooses the input's form: odd,
// the rest is a cookie as presented (the MAC must hold); even, the rest is a token text to
// which the harness adds the valid MAC, so that decryption and decoding are reached too.
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/authn/failover/failover_cookie.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"

namespace {

// The fixed 24-byte key of the corpus: bytes 1 to 24.
VRWFailoverCookieCutter* handle() {
    static VRWFailoverCookieCutter* h = [] {
        auto* key = static_cast<unsigned char*>(malloc(24));
        for (int i = 0; i < 24; ++i) {
            key[i] = static_cast<unsigned char>(i + 1);
        }
        cdsso_keytab_add_buffer(VRW_FAILOVER_KEY_NAME, key, 24);
        return new VRWFailoverCookieCutter;
    }();
    return h;
}

std::string with_mac(const std::string& token) {
    unsigned char key[24];
    for (int i = 0; i < 24; ++i) {
        key[i] = static_cast<unsigned char>(i + 1);
    }
    const char label[] = "vrw-failover-cookie-mac-v1";
    unsigned char mk[32];
    unsigned int mkl = 0;
    HMAC(EVP_sha256(), key, 24, reinterpret_cast<const unsigned char*>(label), sizeof label - 1, mk,
         &mkl);
    unsigned char mac[32];
    unsigned int ml = 0;
    HMAC(EVP_sha256(), mk, static_cast<int>(mkl),
         reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &ml);
    std::string out = token + ".";
    char hex[3];
    for (unsigned int i = 0; i < ml; ++i) {
        snprintf(hex, sizeof hex, "%02x", mac[i]);
        out += hex;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) {
        return 0;
    }
    std::string cookie(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        cookie = with_mac(cookie);
    }
    cdsso_authtok_t* tok = nullptr;
    if (vrw_failover_cookie_read(handle(), cookie.data(), static_cast<uint32_t>(cookie.size()),
                                 &tok) == 0) {
        cdsso_authtok_free(&tok);
    }
    return 0;
}
