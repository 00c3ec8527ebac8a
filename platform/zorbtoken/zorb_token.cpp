// Token encoding: version ‖ nonce ‖ AES-256-GCM{expiry, realm, user} in base64url.
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "platform/zorbtoken/zorb_internal.h"

namespace zorb_internal {

int make_token(const zorb_keys_t* keys, const char* user, int64_t expiresAt, std::string* text) {
    if (keys == nullptr || keys->magic != ZORB_KEYS_MAGIC || user == nullptr || *user == '\0') {
        return ZORB_E_ENCODE;
    }
    size_t userLength = std::strlen(user);
    if (userLength > ZORB_USER_MAX) {
        return ZORB_E_ENCODE;
    }
    if (!is_utf8(user, userLength)) {
        return ZORB_E_UTF8;
    }
    std::string plain;
    for (int shift = 56; shift >= 0; shift -= 8) {
        plain += static_cast<char>(static_cast<uint64_t>(expiresAt) >> shift);
    }
    plain += static_cast<char>(keys->realmLength);
    plain.append(keys->realm, keys->realmLength);
    plain.append(user, userLength);
    std::string bytes(1, static_cast<char>(ZORB_TOKEN_VERSION));
    const unsigned char aad = ZORB_TOKEN_VERSION;
    int rc = seal(keys->key, &aad, 1, plain, &bytes);
    if (rc != ZORB_OK) {
        return rc == ZORB_E_MEMORY ? rc : ZORB_E_ENCODE;
    }
    *text = base64url_encode(bytes);
    return ZORB_OK;
}

int open_token(const zorb_keys_t* keys, const char* text, size_t length, std::string* user,
               int64_t* expiresAt) {
    if (keys == nullptr || keys->magic != ZORB_KEYS_MAGIC || text == nullptr) {
        return ZORB_E_DECODE;
    }
    std::string bytes;
    if (!base64url_decode(text, length, &bytes)) {
        return ZORB_E_PADDING;
    }
    if (bytes.empty() || static_cast<unsigned char>(bytes[0]) != ZORB_TOKEN_VERSION) {
        return ZORB_E_DECODE;
    }
    const unsigned char aad = ZORB_TOKEN_VERSION;
    std::string plain;
    int rc = open(keys->key, &aad, 1, reinterpret_cast<const unsigned char*>(bytes.data()) + 1,
                  bytes.size() - 1, &plain);
    if (rc != ZORB_OK) {
        return rc;
    }
    if (plain.size() < 9 || plain.size() < size_t{9} + static_cast<unsigned char>(plain[8])) {
        return ZORB_E_DECODE;
    }
    uint64_t expiry = 0;
    for (int i = 0; i < 8; ++i) {
        expiry = (expiry << 8) | static_cast<unsigned char>(plain[i]);
    }
    size_t realmLength = static_cast<unsigned char>(plain[8]);
    if (realmLength != keys->realmLength ||
        std::memcmp(plain.data() + 9, keys->realm, realmLength) != 0) {
        return ZORB_E_REALM;
    }
    *user = plain.substr(9 + realmLength);
    *expiresAt = static_cast<int64_t>(expiry);
    return ZORB_OK;
}

}  // namespace zorb_internal

namespace {

int encode(const zorb_keys_t* keys, const char* user, uint32_t seconds, char** token) {
    if (token == nullptr) {
        return ZORB_E_ENCODE;
    }
    *token = nullptr;
    std::string text;
    int64_t expiresAt = static_cast<int64_t>(std::time(nullptr)) + seconds;
    int rc = zorb_internal::make_token(keys, user, expiresAt, &text);
    if (rc != ZORB_OK) {
        return rc;
    }
    *token = strdup(text.c_str());
    return *token != nullptr ? ZORB_OK : ZORB_E_MEMORY;
}

}  // namespace

int zorb_token_encode(const zorb_keys_t* keys, const char* user, uint32_t seconds, char** token,
                      size_t* /*unused*/) {
    return encode(keys, user, seconds, token);
}

int zorb_token_encode2(const zorb_keys_t* keys, const char* user, uint32_t seconds,
                       char** token) {
    return encode(keys, user, seconds, token);
}

void zorb_free(void* text) { std::free(text); }

int zorb_token_decode2(const zorb_keys_t* keys, const char* token, size_t length, char** user,
                       char** realm, int64_t* expiresAt) {
    if (user == nullptr || expiresAt == nullptr) {
        return ZORB_E_DECODE;
    }
    *user = nullptr;
    *expiresAt = 0;
    if (realm != nullptr) {
        *realm = nullptr;
    }
    std::string name;
    int64_t expiry = 0;
    int rc = zorb_internal::open_token(keys, token, length, &name, &expiry);
    if (rc != ZORB_OK) {
        return rc;
    }
    if (name.empty() || name.find('\0') != std::string::npos) {
        return ZORB_E_DECODE;
    }
    if (!zorb_internal::is_utf8(name.data(), name.size())) {
        return ZORB_E_UTF8;
    }
    char* u = strdup(name.c_str());
    char* r = realm != nullptr ? strdup(keys->realm) : nullptr;
    if (u == nullptr || (realm != nullptr && r == nullptr)) {
        std::free(u);
        std::free(r);
        return ZORB_E_MEMORY;
    }
    *user = u;
    if (realm != nullptr) {
        *realm = r;
    }
    *expiresAt = expiry;
    return ZORB_OK;
}

int zorb_token_decode(const zorb_keys_t* keys, const char* token, size_t length, char** user,
                      char** realm, int64_t* expiresAt) {
    return zorb_token_decode2(keys, token, length, user, realm, expiresAt);
}
