// Inside the token layer: the key set's layout and the sealing of token bodies, shared by the
// key file, the encoder and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/zorbtoken/zorbtoken.h"

enum : size_t {
    ZORB_KEY_BYTES = 32,    // AES-256
    ZORB_NONCE_BYTES = 12,  // GCM nonce
    ZORB_TAG_BYTES = 16,    // GCM tag
    ZORB_REALM_MAX = 255,
    ZORB_USER_MAX = 4096,
};

// One malloc block, no inner pointers.
struct zorb_keys_t {
    uint32_t magic;
    unsigned char key[ZORB_KEY_BYTES];
    uint32_t realmLength;
    char realm[ZORB_REALM_MAX + 1];
};

inline constexpr uint32_t ZORB_KEYS_MAGIC = 0x5a4b5331;  // "ZKS1"
// The version byte that leads every token.
inline constexpr unsigned char ZORB_TOKEN_VERSION = 1;

namespace zorb_internal {

// AES-256-GCM with a fresh random nonce: nonce ‖ ciphertext ‖ tag appended to out.
int seal(const unsigned char* key, const unsigned char* aad, size_t aadLength,
         const std::string& plain, std::string* out);
// The reverse of seal over nonce ‖ ciphertext ‖ tag; ZORB_E_DECODE when the tag fails.
int open(const unsigned char* key, const unsigned char* aad, size_t aadLength,
         const unsigned char* sealed, size_t length, std::string* plain);

// Unpadded base64url, and back (false for a character outside the alphabet or a bad length).
std::string base64url_encode(const std::string& bytes);
bool base64url_decode(const char* text, size_t length, std::string* bytes);

bool is_utf8(const char* text, size_t length);

// The body of a token: expiry (64-bit big-endian seconds) ‖ realm length (1 byte) ‖ realm ‖
// user. Opening checks the seal, the layout and the realm; the expiry is the caller's to judge.
int make_token(const zorb_keys_t* keys, const char* user, int64_t expiresAt, std::string* text);
int open_token(const zorb_keys_t* keys, const char* text, size_t length, std::string* user,
               int64_t* expiresAt);

}  // namespace zorb_internal
