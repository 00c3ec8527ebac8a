// AES-256-GCM sealing, base64url and the UTF-8 check of the token layer.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/zorbtoken/zorb_internal.h"

namespace zorb_internal {

namespace {

// Seals byte strings so that a changed byte is noticed on opening, and turns bytes into text and
// back. seal draws a nonce and appends nonce, ciphertext and tag to the caller's string; open
// takes that layout apart and reports success only if the tag matches, which needs the same key
// and additional data. Both hold their OpenSSL context in a Cipher, so an early return frees it.
// The functions share no mutable state.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

}  // namespace

// Appends to out only once the last step has succeeded, so a failure leaves what the caller
// already put there, such as a file header, unchanged. A 3-byte plain adds 12 + 3 + 16 = 31 bytes.
int seal(const unsigned char* key, const unsigned char* aad, size_t aadLength,
         const std::string& plain, std::string* out) {
    unsigned char nonce[ZORB_NONCE_BYTES];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        return ZORB_E_INTERNAL;
    }
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return ZORB_E_MEMORY;
    }
    // GCM ciphertext is as long as its plaintext, so the tag's place is known beforehand: right
    // after plain.size() bytes.
    std::string body(plain.size() + ZORB_TAG_BYTES, '\0');
    auto* cipher = reinterpret_cast<unsigned char*>(body.data());
    int n = 0;
    int tail = 0;
    // The additional data goes in with a null output: it counts towards the tag but yields no
    // ciphertext. The tag can be fetched only after the final step.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
        (aadLength > 0 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aadLength)) != 1) ||
        EVP_EncryptUpdate(ctx.get(), cipher, &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, ZORB_TAG_BYTES,
                            cipher + plain.size()) != 1) {
        return ZORB_E_INTERNAL;
    }
    out->append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    out->append(body);
    return ZORB_OK;
}

int open(const unsigned char* key, const unsigned char* aad, size_t aadLength,
         const unsigned char* sealed, size_t length, std::string* plain) {
    // Must come before the subtraction below, which would wrap for a shorter input. Exactly 28
    // bytes pass and stand for an empty plaintext.
    if (length < ZORB_NONCE_BYTES + ZORB_TAG_BYTES) {
        return ZORB_E_DECODE;
    }
    const unsigned char* nonce = sealed;
    const unsigned char* cipher = sealed + ZORB_NONCE_BYTES;
    size_t cipherLength = length - ZORB_NONCE_BYTES - ZORB_TAG_BYTES;
    const unsigned char* tag = cipher + cipherLength;
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return ZORB_E_MEMORY;
    }
    plain->assign(cipherLength, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain->data());
    int n = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
        (aadLength > 0 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aadLength)) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out, &n, cipher, static_cast<int>(cipherLength)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, ZORB_TAG_BYTES,
                            const_cast<unsigned char*>(tag)) != 1) {
        return ZORB_E_INTERNAL;
    }
    // The tag is compared only here, after the plaintext has been written out. On a mismatch that
    // text is unauthenticated, so it is wiped and the caller gets an empty string.
    if (EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
        OPENSSL_cleanse(plain->data(), plain->size());
        plain->clear();
        return ZORB_E_DECODE;
    }
    return ZORB_OK;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string base64url_encode(const std::string& bytes) {
    std::string out;
    // The exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte fills two characters, the second padded with four zero bits: FF gives indexes 63
    // and 48, the text "_w".
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

bool base64url_decode(const char* text, size_t length, std::string* bytes) {
    bytes->clear();
    // A single character left over carries 6 bits, too few for a byte, so no encoding has this
    // length.
    if (length % 4 == 1) {
        return false;
    }
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        if (v < 0) {
            return false;
        }
        // Bits already written out stay in acc and are shifted off its top; only the low bits
        // count. For "_w", acc becomes FF0 with 12 bits, FF is written and four zero bits remain,
        // while "_x" leaves 0001 and is refused.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // The unused low bits of the last character must be zero (one text per byte string).
    return (acc & ((1u << bits) - 1)) == 0;
}

bool is_utf8(const char* text, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // The smallest code point that needs n continuation bytes. C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    size_t i = 0;
    while (i < length) {
        unsigned char c = p[i];
        size_t n = 0;
        uint32_t cp = c;
        if (c >= 0x80) {
            if ((c & 0xE0) == 0xC0) {
                n = 1, cp = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                n = 2, cp = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                n = 3, cp = c & 0x07;
            } else {
                return false;
            }
        }
        // The lead byte and its n continuation bytes must all lie within length: E2 82 alone has n
        // = 2 and 2 bytes left, so it fails before the loop reads past the end.
        if (length - i <= n) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace zorb_internal
