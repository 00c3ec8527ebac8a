// HOTP and TOTP passcodes.
#include "webruntime/ksauthnv2/otp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "platform/ksutil/stanza_line.h"

namespace ksauthn {

// Turns a key and a counter into a decimal passcode and checks a typed one against it. For
// time-based codes totp_step supplies the counter; hotp computes the number, otp_text pads it to
// text and otp_equal compares the texts. Nothing here keeps state, so refusing a passcode already
// used is up to the caller.
bool otp_hash_named(std::string_view name, OtpHash* hash) {
    std::string n = ks_lower_ascii(name);
    if (n == "sha1") {
        *hash = OtpHash::sha1;
    } else if (n == "sha256") {
        *hash = OtpHash::sha256;
    } else if (n == "sha512") {
        *hash = OtpHash::sha512;
    } else {
        return false;
    }
    return true;
}

uint32_t hotp(std::string_view key, uint64_t counter, unsigned digits, OtpHash hash) {
    static constexpr uint32_t kPowers[] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};
    // Ten digits would need 10^10, which does not fit in uint32_t.
    if (digits < 1 || digits > 9) {
        return 0;
    }
    const EVP_MD* md = hash == OtpHash::sha256   ? EVP_sha256()
                       : hash == OtpHash::sha512 ? EVP_sha512()
                                                 : EVP_sha1();
    unsigned char msg[8];
    // Filled from the last byte back, so counter 258 ends in bytes 1, 2 on any host.
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len) ==
            nullptr ||
        len < 20) {
        return 0;
    }
    // Dynamic truncation: four bytes from the offset that the last byte's low nibble names.
    unsigned off = mac[len - 1] & 0x0f;
    // The offset is at most 15, so the last byte read is mac[18], within the 20 required above.
    uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) |
                   (static_cast<uint32_t>(mac[off + 1]) << 16) |
                   (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
    OPENSSL_cleanse(mac, sizeof mac);
    // 1200000042 with 6 digits gives 42; otp_text restores the zeros, "000042".
    return bin % kPowers[digits];
}

uint64_t totp_step(int64_t seconds, int64_t period, int64_t t0) {
    // A time before t0 would otherwise turn negative and wrap to a huge step.
    if (period <= 0 || seconds < t0) {
        return 0;
    }
    return static_cast<uint64_t>((seconds - t0) / period);
}

std::string otp_text(uint32_t code, unsigned digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*u", static_cast<int>(digits), code);
    return buf;
}

bool otp_equal(std::string_view typed, std::string_view expected) {
    // Sizes must match first, since the comparison reads expected.size() bytes from both.
    return typed.size() == expected.size() &&
           CRYPTO_memcmp(typed.data(), expected.data(), expected.size()) == 0;
}

}  // namespace ksauthn
