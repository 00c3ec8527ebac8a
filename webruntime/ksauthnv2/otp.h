// One-time passcodes of token cards: HOTP (RFC 4226) and TOTP (RFC 6238) over OpenSSL HMAC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ksauthn {

enum class OtpHash { sha1, sha256, sha512 };

// "sha1", "sha256" or "sha512" (any case); false for another name.
bool otp_hash_named(std::string_view name, OtpHash* hash);

// The passcode of the counter: the truncated HMAC of the counter's 8 big-endian bytes under
// the key, reduced to `digits` (6 to 9) decimal digits. 0 when the HMAC cannot be made.
uint32_t hotp(std::string_view key, uint64_t counter, unsigned digits,
              OtpHash hash = OtpHash::sha1);

// The TOTP step of a time: (seconds - t0) / period.
uint64_t totp_step(int64_t seconds, int64_t period = 30, int64_t t0 = 0);

// The passcode as the card shows it: `digits` digits with leading zeros.
std::string otp_text(uint32_t code, unsigned digits);

// Compares a typed passcode with the expected one in a time that does not depend on where
// they differ.
bool otp_equal(std::string_view typed, std::string_view expected);

}  // namespace ksauthn
