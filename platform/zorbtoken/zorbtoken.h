// Single-sign-on tokens for back-end servers: a key set read from a password-protected key
// file, and tokens that carry a user, the key set's realm and an expiry, sealed with the key
// set's AES-256-GCM key. The key file and the token formats are described in README.md.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of every call.
enum : int {
    ZORB_OK = 0,
    ZORB_E_OPEN = 1,      // the key file cannot be opened for reading
    ZORB_E_VERSION = 2,   // the key file's version is not supported
    ZORB_E_PARSE = 3,     // the key file is not a key file
    ZORB_E_PASSWORD = 4,  // wrong password, or the file is corrupt
    ZORB_E_INTERNAL = 5,  // the crypto library failed
    ZORB_E_ENCODE = 6,    // a token cannot be made (no user, a user too long, no key set)
    ZORB_E_DECODE = 7,    // a token is damaged or was not sealed with this key set
    ZORB_E_EXPIRED = 8,   // (never returned by the decoders: callers judge the expiry)
    ZORB_E_REALM = 9,     // a token of another realm
    ZORB_E_MEMORY = 10,   // out of memory
    ZORB_E_PADDING = 11,  // a token's text encoding is broken
    ZORB_E_UTF8 = 12,     // a text is not UTF-8
};

// The key set: one heap block without inner pointers, so that a plain free() also releases
// it; zorb_delete_keys wipes it first.
struct zorb_keys_t;

// Reads the key file with its password into *keys (null on failure).
int zorb_read_key_file(const char* path, const char* password, zorb_keys_t** keys);
// Wipes and frees a key set; null is ignored.
void zorb_delete_keys(zorb_keys_t* keys);

// Writes a new key file: a fresh random key for the realm, protected by the password (at
// least one character), mode 0600, replacing the file as a whole.
int zorb_create_key_file(const char* path, const char* password, const char* realm);

// A token for the user, valid for the given number of seconds from now, as a heap text safe
// in a cookie value (free it with zorb_free). The fifth argument of zorb_token_encode is not
// used (may be null). The two calls make the same token.
int zorb_token_encode(const zorb_keys_t* keys, const char* user, uint32_t seconds, char** token,
                      size_t* unused);
int zorb_token_encode2(const zorb_keys_t* keys, const char* user, uint32_t seconds, char** token);

// Opens a token of this key set: checks its seal and realm and gives the user (a heap text,
// free it with zorb_free), the realm (a heap text, may be null when not wanted) and the expiry
// in seconds since 1970. An expired token is opened all the same: the caller judges the expiry.
// ZORB_E_DECODE for a damaged or foreign token, ZORB_E_REALM for another realm, ZORB_E_PADDING
// for a broken text encoding, ZORB_E_UTF8 for a user that is not UTF-8.
int zorb_token_decode2(const zorb_keys_t* keys, const char* token, size_t length, char** user,
                       char** realm, int64_t* expiresAt);
// The same for version 1 callers: the same token format, the same checks and results.
int zorb_token_decode(const zorb_keys_t* keys, const char* token, size_t length, char** user,
                      char** realm, int64_t* expiresAt);

// Frees a text the layer gave.
void zorb_free(void* text);

// The realm of a key set (owned by the key set).
const char* zorb_keys_realm(const zorb_keys_t* keys);
