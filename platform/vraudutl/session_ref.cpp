#include "platform/vraudutl/session_ref.h"

#include <cstring>
#include <mutex>

namespace {

constexpr size_t kBlock = 64;   // SHA-256's block
constexpr size_t kDigest = 32;  // and digest length

struct SessionKey {
    std::mutex mutex;
    std::string configured;  // empty: none configured
    std::string drawn;       // the process's random key, empty until drawn
    // The key's HMAC pads (key XOR 0x36, key XOR 0x5c), made when the key in use changes.
    std::string padsFor;
    unsigned char ipad[kBlock] = {};
    unsigned char opad[kBlock] = {};
};

SessionKey& sessionKey() {
    static SessionKey* key = new SessionKey;  // never destroyed: audit records may come late
    return *key;
}

// One digest context per thread, reused from one reference to the next.
struct ThreadDigest {
    ICC_EVP_MD_CTX* mctx = nullptr;
    ~ThreadDigest() {
        if (mctx != nullptr) {
            ICC_EVP_MD_CTX_free(nullptr, mctx);
        }
    }
};

bool digest(ICC_t* ctx, ICC_EVP_MD_CTX* mctx, const ICC_EVP_MD* md, const unsigned char* a,
            size_t alen, const unsigned char* b, size_t blen, unsigned char* out) {
    unsigned int n = 0;
    return ICC_EVP_DigestInit(ctx, mctx, md) == 1 &&
           ICC_EVP_DigestUpdate(ctx, mctx, a, static_cast<unsigned int>(alen)) == 1 &&
           (blen == 0 ||
            ICC_EVP_DigestUpdate(ctx, mctx, b, static_cast<unsigned int>(blen)) == 1) &&
           ICC_EVP_DigestFinal(ctx, mctx, out, &n) == 1 && n == kDigest;
}

// HMAC-SHA-256 (RFC 2104) over the digest of the crypto context, from the key's pads: the
// same value as a one-shot HMAC, without fetching the MAC and its digest for every record.
bool hmac(ICC_t* ctx, const unsigned char* ipad, const unsigned char* opad,
          const unsigned char* data, size_t len, unsigned char* mac) {
    const ICC_EVP_MD* md = ICC_EVP_get_digestbyname(ctx, "SHA256");
    if (md == nullptr || ICC_EVP_MD_size(ctx, md) != static_cast<int>(kDigest)) {
        return false;
    }
    thread_local ThreadDigest td;
    if (td.mctx == nullptr && (td.mctx = ICC_EVP_MD_CTX_new(ctx)) == nullptr) {
        return false;
    }
    unsigned char inner[kDigest];
    return digest(ctx, td.mctx, md, ipad, kBlock, data, len, inner) &&
           digest(ctx, td.mctx, md, opad, kBlock, inner, kDigest, mac);
}

// The pads of the key in use (under the key's mutex); a key longer than a block is hashed.
bool makePads(ICC_t* ctx, SessionKey& k, const std::string& key) {
    unsigned char block[kBlock] = {};
    if (key.size() > kBlock) {
        const ICC_EVP_MD* md = ICC_EVP_get_digestbyname(ctx, "SHA256");
        ICC_EVP_MD_CTX* mctx = md != nullptr ? ICC_EVP_MD_CTX_new(ctx) : nullptr;
        const bool ok =
            mctx != nullptr && digest(ctx, mctx, md,
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      key.size(), nullptr, 0, block);
        if (mctx != nullptr) {
            ICC_EVP_MD_CTX_free(ctx, mctx);
        }
        if (!ok) {
            return false;
        }
    } else {
        std::memcpy(block, key.data(), key.size());
    }
    for (size_t i = 0; i < kBlock; ++i) {
        k.ipad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
        k.opad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
    }
    k.padsFor = key;
    return true;
}

}  // namespace

void VRAuditSetSessionKey(const char* key) {
    SessionKey& k = sessionKey();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.configured = key != nullptr ? key : "";
}

std::string VRAuditSessionRef(ICC_t* ctx, const char* session_id) {
    if (session_id == nullptr || ctx == nullptr) {
        return "";
    }
    unsigned char ipad[kBlock];
    unsigned char opad[kBlock];
    {
        SessionKey& k = sessionKey();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.configured.empty() && k.drawn.empty()) {
            unsigned char bytes[32];
            if (ICC_RAND_bytes(ctx, bytes, static_cast<int>(sizeof bytes)) != 1) {
                return "";
            }
            k.drawn.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
        }
        const std::string& key = k.configured.empty() ? k.drawn : k.configured;
        if (k.padsFor != key && !makePads(ctx, k, key)) {
            k.padsFor.clear();
            return "";
        }
        std::memcpy(ipad, k.ipad, kBlock);
        std::memcpy(opad, k.opad, kBlock);
    }
    unsigned char mac[kDigest];
    if (!hmac(ctx, ipad, opad, reinterpret_cast<const unsigned char*>(session_id),
              std::strlen(session_id), mac)) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string ref(16, '0');
    for (size_t i = 0; i < 8; ++i) {
        ref[2 * i] = kHex[mac[i] >> 4];
        ref[2 * i + 1] = kHex[mac[i] & 0xF];
    }
    return ref;
}
