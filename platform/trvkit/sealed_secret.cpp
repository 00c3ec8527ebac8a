// Sealed secrets (AES-256-GCM).
#include "platform/trvkit/sealed_secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <fstream>
#include <memory>

namespace {

// Sizes of the two fixed parts around the ciphertext. GCM adds no padding, so a sealed text of n
// bytes takes n + 28 before base64; both functions compute their offsets from these.
constexpr size_t kIv = 12;
constexpr size_t kTag = 16;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* u(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* u(char* p) {
    return reinterpret_cast<unsigned char*>(p);
}

}  // namespace

// Blanks are dropped wherever they stand, so digits may be split over lines. *key is left alone if
// the count is wrong, but a character that is no hex digit is found only while decoding, and then
// *key holds the bytes before it.
bool ks_read_secret_key_file(const std::string& path, std::string* key) {
    std::ifstream in(path);
    std::string text;
    char c;
    // Reading stops past the 64 digits, so that a device or a big file is not taken in.
    while (text.size() <= 64 && in.get(c)) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            text.push_back(c);
        }
    }
    // 65 characters mean that the file holds too much, as the loop stops at the first one beyond
    // 64.
    if (text.size() != 64) {
        return false;
    }
    key->clear();
    for (size_t i = 0; i < 64; i += 2) {
        // The digit test comes first because std::stoi throws on a character it can't convert. The
        // pair "a7" gives 10 * 16 + 7 = 167.
        int hi = std::isxdigit(static_cast<unsigned char>(text[i]))
                     ? std::stoi(text.substr(i, 1), nullptr, 16)
                     : -1;
        int lo = std::isxdigit(static_cast<unsigned char>(text[i + 1]))
                     ? std::stoi(text.substr(i + 1, 1), nullptr, 16)
                     : -1;
        if (hi < 0 || lo < 0) {
            return false;
        }
        key->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

bool ks_seal_secret(std::string_view key, std::string_view clear, std::string_view prefix,
                    std::string* sealed) {
    if (key.size() != 32) {
        return false;
    }
    std::string buf(kIv + clear.size() + kTag, '\0');
    // A new random IV for each call: using one twice under the same key breaks GCM. It also makes
    // two seals of one text differ.
    if (RAND_bytes(u(buf.data()), kIv) != 1) {
        return false;
    }
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int fin = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key.data()), u(buf.data())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), u(buf.data()) + kIv, &len, u(clear.data()),
                          static_cast<int>(clear.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), u(buf.data()) + kIv + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                            buf.data() + kIv + clear.size()) != 1) {
        return false;
    }
    // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock
    // writes. A 5-byte text gives 33 bytes and 44 characters; the resize drops the NUL.
    std::string b64(4 * ((buf.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(u(b64.data()), u(buf.data()), static_cast<int>(buf.size()));
    b64.resize(static_cast<size_t>(n));
    *sealed = std::string(prefix) + b64;
    return true;
}

bool ks_unseal_secret(std::string_view key, std::string_view sealed, std::string_view prefix,
                      std::string* clear) {
    if (key.size() != 32 || sealed.substr(0, prefix.size()) != prefix) {
        return false;
    }
    std::string_view b64 = sealed.substr(prefix.size());
    if (b64.empty() || b64.size() % 4 != 0) {
        return false;
    }
    std::string buf(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(u(buf.data()), u(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) {
        return false;
    }
    // EVP_DecodeBlock counts the bytes that "=" stands for as zeros in its result. A 4-byte text
    // is sealed in 32 bytes, decodes to 33 and loses one here; otherwise the tag would be read
    // from the wrong place.
    size_t pad = b64.back() == '=' ? (b64[b64.size() - 2] == '=' ? 2 : 1) : 0;
    buf.resize(static_cast<size_t>(n) - pad);
    // Must come before the subtraction below, which would wrap around for a shorter buffer.
    if (buf.size() < kIv + kTag) {
        return false;
    }
    size_t clen = buf.size() - kIv - kTag;
    std::string out(clen, '\0');
    std::string tag = buf.substr(kIv + clen);
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int fin = 0;
    // The tag is compared in EVP_DecryptFinal_ex, so it has to be set before that call. Until then
    // the decrypted bytes stay in the local string, and *clear is written only after the
    // comparison succeeds.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key.data()), u(buf.data())) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), u(out.data()), &len, u(buf.data()) + kIv,
                          static_cast<int>(clen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), u(out.data()) + len, &fin) != 1) {
        return false;
    }
    *clear = std::move(out);
    return true;
}
