/*
 * Implements a C interface for ciphers, digests, HMAC and random bytes over OpenSSL 3. A context
 * starts with ICC_Init, may get its mode from ICC_SetValue, and must pass ICC_Attach before
 * algorithms can be looked up by name or random bytes drawn; ICC_Cleanup ends it. The start-up
 * calls return ICC_OK, which is 0, and fill a status record, while the crypto operations report 1
 * or 0, with reasons in OpenSSL's per-thread error queue. Fetched algorithms are shared through
 * the context's two caches. The opaque ICC cipher and digest types are OpenSSL's own objects under
 * another pointer type, so most wrappers only cast and forward.
 */
#include "platform/trvkit/icc.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

// State behind the opaque handle. Only the two maps are covered by the mutex; the other members
// are written by the start-up calls without a lock, so set-up has to be finished before threads
// share the context.
struct ICC_CTX {
    OSSL_LIB_CTX* lib = nullptr;
    OSSL_PROVIDER* provider = nullptr;
    bool fips = false;
    bool mode_set = false;
    bool attached = false;
    std::shared_mutex mutex;  // guards the caches
    // The maps own one reference to each object until ICC_Cleanup. std::less<> allows a lookup by
    // string_view without building a std::string.
    std::map<std::string, EVP_CIPHER*, std::less<>> ciphers;
    std::map<std::string, EVP_MD*, std::less<>> digests;
};

namespace {

// Accepts a null status. The text is cut to fit desc, and mode is left alone, so callers that
// report a mode set it themselves.
void set_status(ICC_STATUS* st, int major, int minor, const char* desc) {
    if (st == nullptr) {
        return;
    }
    st->majRC = major;
    st->minRC = minor;
    std::snprintf(st->desc, sizeof st->desc, "%s", desc);
}

void raise_not_attached() {
    ERR_raise_data(ERR_LIB_USER, ERR_R_INIT_FAIL, "crypto context is not attached");
}

EVP_CIPHER_CTX* cc(ICC_EVP_CIPHER_CTX* c) { return reinterpret_cast<EVP_CIPHER_CTX*>(c); }
const EVP_CIPHER* ci(const ICC_EVP_CIPHER* c) { return reinterpret_cast<const EVP_CIPHER*>(c); }
EVP_MD_CTX* mc(ICC_EVP_MD_CTX* c) { return reinterpret_cast<EVP_MD_CTX*>(c); }
const EVP_MD* md(const ICC_EVP_MD* m) { return reinterpret_cast<const EVP_MD*>(m); }

// Looks a fetched object up by name in a cache, fetching and keeping it on a miss.
template <class T, class Fetch, class Free>
T* cached(ICC_CTX* ctx, std::map<std::string, T*, std::less<>>& cache, const char* name,
          Fetch fetch, Free release) {
    if (name == nullptr) {
        ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (!ctx->attached) {
        raise_not_attached();
        return nullptr;
    }
    {
        std::shared_lock lock(ctx->mutex);
        auto it = cache.find(std::string_view(name));
        if (it != cache.end()) {
            return it->second;
        }
    }
    // The fetch runs with no lock held, so two threads may both miss and fetch the same name. The
    // property string restricts a FIPS context to approved implementations. A failed fetch is not
    // remembered and is tried again next time.
    T* obj = fetch(ctx->lib, name, ctx->fips ? "fips=yes" : nullptr);
    if (obj == nullptr) {
        return nullptr;
    }
    std::unique_lock lock(ctx->mutex);
    // If another thread was first, emplace keeps its entry; the extra reference is released and
    // both callers get the same pointer. It stays valid because entries are not erased before
    // ICC_Cleanup.
    auto [it, inserted] = cache.emplace(name, obj);
    if (!inserted) {
        release(obj);
    }
    return it->second;
}

// DES keys the cipher refuses or that make triple DES degenerate.
const unsigned char kWeakDesKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

}  // namespace

extern "C" {

// Gives a context with no provider loaded and no mode chosen. The nothrow form turns an allocation
// failure into a status, since an exception must not pass into C callers.
ICC_CTX* ICC_Init(ICC_STATUS* status, const char*) {
    auto* ctx = new (std::nothrow) ICC_CTX;
    if (ctx == nullptr) {
        set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, "out of memory");
        return nullptr;
    }
    ctx->lib = OSSL_LIB_CTX_new();
    if (ctx->lib == nullptr) {
        delete ctx;
        set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, "cannot create the library context");
        return nullptr;
    }
    set_status(status, ICC_OK, 0, "OK");
    if (status != nullptr) {
        status->mode = 0;
    }
    return ctx;
}

// Loads the provider for the mode into the context's own library context. The value is a
// case-sensitive, null-terminated string: "ON" is refused. After ICC_Attach the mode is fixed,
// because cached algorithms come from the provider chosen here.
int ICC_SetValue(ICC_CTX* ctx, ICC_STATUS* status, ICC_VALUE_IDS_ENUM id, const void* value) {
    if (ctx == nullptr || value == nullptr || id != ICC_FIPS_APPROVED_MODE) {
        set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, "invalid parameter");
        return ICC_ERROR;
    }
    if (ctx->attached) {
        set_status(status, ICC_ERROR, ICC_ALREADY_ATTACHED, "the context is already attached");
        return ICC_ERROR;
    }
    const char* v = static_cast<const char*>(value);
    bool on;
    if (std::strcmp(v, "on") == 0) {
        on = true;
    } else if (std::strcmp(v, "off") == 0) {
        on = false;
    } else {
        set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, "the value must be \"on\" or \"off\"");
        return ICC_ERROR;
    }
    if (ctx->provider != nullptr) {
        OSSL_PROVIDER_unload(ctx->provider);
        ctx->provider = nullptr;
    }
    if (on) {
        ctx->provider = OSSL_PROVIDER_load(ctx->lib, "fips");
        if (ctx->provider == nullptr ||
            EVP_default_properties_enable_fips(ctx->lib, 1) != 1) {
            // Clears the thread's whole error queue, as the failure is told through the status.
            // With mode_set false a later ICC_Attach goes on in non-FIPS mode, so a caller that
            // needs FIPS has to act on this result.
            ERR_clear_error();
            ctx->mode_set = false;
            set_status(status, ICC_ERROR, ICC_FIPS_NOT_AVAILABLE,
                       "FIPS-approved mode is not available: no FIPS provider is installed");
            return ICC_ERROR;
        }
    } else {
        ctx->provider = OSSL_PROVIDER_load(ctx->lib, "default");
        if (ctx->provider == nullptr) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, text);
            return ICC_ERROR;
        }
    }
    ctx->fips = on;
    ctx->mode_set = true;
    set_status(status, ICC_OK, 0, "OK");
    return ICC_OK;
}

int ICC_Attach(ICC_CTX* ctx, ICC_STATUS* status) {
    if (ctx == nullptr) {
        set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, "no context");
        return ICC_ERROR;
    }
    if (!ctx->mode_set) {
        // No mode chosen: the ordinary (non-FIPS) mode.
        ICC_STATUS st{};
        if (ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "off") != ICC_OK) {
            if (status != nullptr) {
                *status = st;
            }
            return ICC_ERROR;
        }
    }
    ctx->attached = true;
    set_status(status, ICC_OK, 0, "OK");
    if (status != nullptr) {
        status->mode = ctx->fips ? ICC_FIPS_FLAG : 0;
    }
    return ICC_OK;
}

int ICC_Cleanup(ICC_CTX* ctx, ICC_STATUS* status) {
    if (ctx == nullptr) {
        set_status(status, ICC_ERROR, ICC_BAD_PARAMETER, "no context");
        return ICC_ERROR;
    }
    // Order matters: the fetched objects come from the provider and the provider lives in the
    // library context, so they are released from the inside out. Pointers from the name lookups
    // must not be used afterwards.
    for (auto& [name, c] : ctx->ciphers) {
        EVP_CIPHER_free(c);
    }
    for (auto& [name, m] : ctx->digests) {
        EVP_MD_free(m);
    }
    if (ctx->provider != nullptr) {
        OSSL_PROVIDER_unload(ctx->provider);
    }
    OSSL_LIB_CTX_free(ctx->lib);
    delete ctx;
    set_status(status, ICC_OK, 0, "OK");
    return ICC_OK;
}

const ICC_EVP_CIPHER* ICC_EVP_get_cipherbyname(ICC_CTX* ctx, const char* name) {
    if (ctx == nullptr) {
        ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<const ICC_EVP_CIPHER*>(
        cached(ctx, ctx->ciphers, name, EVP_CIPHER_fetch, EVP_CIPHER_free));
}

int ICC_EVP_CIPHER_key_length(ICC_CTX*, const ICC_EVP_CIPHER* cipher) {
    return cipher != nullptr ? EVP_CIPHER_get_key_length(ci(cipher)) : 0;
}

int ICC_EVP_CIPHER_iv_length(ICC_CTX*, const ICC_EVP_CIPHER* cipher) {
    return cipher != nullptr ? EVP_CIPHER_get_iv_length(ci(cipher)) : 0;
}

int ICC_EVP_CIPHER_block_size(ICC_CTX*, const ICC_EVP_CIPHER* cipher) {
    return cipher != nullptr ? EVP_CIPHER_get_block_size(ci(cipher)) : 0;
}

ICC_EVP_CIPHER_CTX* ICC_EVP_CIPHER_CTX_new(ICC_CTX*) {
    return reinterpret_cast<ICC_EVP_CIPHER_CTX*>(EVP_CIPHER_CTX_new());
}

void ICC_EVP_CIPHER_CTX_free(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx) { EVP_CIPHER_CTX_free(cc(cctx)); }

void ICC_EVP_CIPHER_CTX_init(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx) {
    if (cctx != nullptr) {
        EVP_CIPHER_CTX_reset(cc(cctx));
    }
}

int ICC_EVP_CIPHER_CTX_cleanup(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx) {
    return cctx != nullptr ? EVP_CIPHER_CTX_reset(cc(cctx)) : 0;
}

int ICC_EVP_CIPHER_CTX_set_padding(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, int padding) {
    return cctx != nullptr ? EVP_CIPHER_CTX_set_padding(cc(cctx), padding) : 0;
}

// A null cipher is passed on and keeps the one already set, so the key or IV can be supplied in a
// later call.
int ICC_EVP_EncryptInit(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, const ICC_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv) {
    return cctx != nullptr ? EVP_EncryptInit_ex2(cc(cctx), ci(cipher), key, iv, nullptr) : 0;
}

int ICC_EVP_EncryptUpdate(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out, int* outl,
                          const unsigned char* in, int inl) {
    return cctx != nullptr ? EVP_EncryptUpdate(cc(cctx), out, outl, in, inl) : 0;
}

// With padding on, the last block comes from here: 20 bytes into a cipher with 16-byte blocks give
// 16 from the update and 16 from this call.
int ICC_EVP_EncryptFinal(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out, int* outl) {
    return cctx != nullptr ? EVP_EncryptFinal_ex(cc(cctx), out, outl) : 0;
}

int ICC_EVP_DecryptInit(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, const ICC_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv) {
    return cctx != nullptr ? EVP_DecryptInit_ex2(cc(cctx), ci(cipher), key, iv, nullptr) : 0;
}

int ICC_EVP_DecryptUpdate(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out, int* outl,
                          const unsigned char* in, int inl) {
    return cctx != nullptr ? EVP_DecryptUpdate(cc(cctx), out, outl, in, inl) : 0;
}

// With padding on, decryption holds back the last full block until here to strip the padding: 32
// bytes that encrypt 20 give 16 from the update and 4 here. Returns 0 when the padding or the
// length does not fit.
int ICC_EVP_DecryptFinal(ICC_CTX*, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out, int* outl) {
    return cctx != nullptr ? EVP_DecryptFinal_ex(cc(cctx), out, outl) : 0;
}

const ICC_EVP_MD* ICC_EVP_get_digestbyname(ICC_CTX* ctx, const char* name) {
    if (ctx == nullptr) {
        ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return reinterpret_cast<const ICC_EVP_MD*>(
        cached(ctx, ctx->digests, name, EVP_MD_fetch, EVP_MD_free));
}

int ICC_EVP_MD_size(ICC_CTX*, const ICC_EVP_MD* m) {
    return m != nullptr ? EVP_MD_get_size(md(m)) : 0;
}

ICC_EVP_MD_CTX* ICC_EVP_MD_CTX_new(ICC_CTX*) {
    return reinterpret_cast<ICC_EVP_MD_CTX*>(EVP_MD_CTX_new());
}

void ICC_EVP_MD_CTX_free(ICC_CTX*, ICC_EVP_MD_CTX* mctx) { EVP_MD_CTX_free(mc(mctx)); }

int ICC_EVP_DigestInit(ICC_CTX*, ICC_EVP_MD_CTX* mctx, const ICC_EVP_MD* m) {
    return mctx != nullptr && m != nullptr ? EVP_DigestInit_ex2(mc(mctx), md(m), nullptr) : 0;
}

int ICC_EVP_DigestUpdate(ICC_CTX*, ICC_EVP_MD_CTX* mctx, const void* data, unsigned int len) {
    return mctx != nullptr ? EVP_DigestUpdate(mc(mctx), data, len) : 0;
}

int ICC_EVP_DigestFinal(ICC_CTX*, ICC_EVP_MD_CTX* mctx, unsigned char* out, unsigned int* outl) {
    return mctx != nullptr ? EVP_DigestFinal_ex(mc(mctx), out, outl) : 0;
}

int ICC_HMAC(ICC_CTX* ctx, const char* digest, const unsigned char* key, size_t keylen,
             const unsigned char* data, size_t len, unsigned char* out, size_t outsize,
             size_t* outl) {
    if (ctx == nullptr || !ctx->attached) {
        raise_not_attached();
        return 0;
    }
    if (digest == nullptr || out == nullptr || (key == nullptr && keylen > 0) ||
        (data == nullptr && len > 0)) {
        ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Stands in for a null key or null data. The length is 0 in both cases, so the byte itself is
    // not read.
    static const unsigned char kEmpty = 0;
    size_t n = 0;
    unsigned char* r = EVP_Q_mac(ctx->lib, "HMAC", nullptr, digest, nullptr,
                                 key != nullptr ? key : &kEmpty, keylen,
                                 data != nullptr ? data : &kEmpty, len, out, outsize, &n);
    if (outl != nullptr) {
        *outl = r != nullptr ? n : 0;
    }
    return r != nullptr ? 1 : 0;
}

// The prepared key holds two low-level SHA-1 states: a plain struct copies without the
// allocation that copying an EVP digest context makes (the provider duplicates its state).
// That interface is deprecated in OpenSSL 3 but kept; FIPS-approved contexts never use it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {
struct HmacSha1States {
    SHA_CTX inner;
    SHA_CTX outer;
};
// The states are stored as raw bytes in the public struct, so size and alignment must fit. Two
// SHA_CTX of 96 bytes take 192 of its 256 bytes.
static_assert(sizeof(HmacSha1States) <= sizeof(ICC_HMAC_SHA1_KEY));
static_assert(alignof(HmacSha1States) <= alignof(ICC_HMAC_SHA1_KEY));
}  // namespace

int ICC_HMAC_SHA1_prepare(ICC_CTX* ctx, const unsigned char* key, size_t keylen,
                          ICC_HMAC_SHA1_KEY* prepared) {
    if (ctx == nullptr || !ctx->attached) {
        raise_not_attached();
        return 0;
    }
    if (prepared == nullptr || (key == nullptr && keylen > 0)) {
        ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx->fips) {
        return 0;  // not offered: no error queued, the caller takes ICC_HMAC
    }
    // Zero-filled, so a shorter key is padded by what the copy leaves: a 20-byte key is followed
    // by 44 zeros, and so is the 20-byte digest of a 100-byte key. A key of exactly 64 bytes is
    // copied whole.
    unsigned char block[SHA_CBLOCK] = {};
    // A key longer than the block is replaced by its digest.
    if (keylen > SHA_CBLOCK) {
        SHA1(key, keylen, block);
    } else if (keylen > 0) {
        std::memcpy(block, key, keylen);
    }
    unsigned char pad[SHA_CBLOCK];
    HmacSha1States states;
    for (size_t i = 0; i < SHA_CBLOCK; ++i) {
        pad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
    }
    SHA1_Init(&states.inner);
    SHA1_Update(&states.inner, pad, SHA_CBLOCK);
    for (size_t i = 0; i < SHA_CBLOCK; ++i) {
        pad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
    }
    SHA1_Init(&states.outer);
    SHA1_Update(&states.outer, pad, SHA_CBLOCK);
    // OPENSSL_cleanse is used since a compiler may drop a plain memset on memory that is not read
    // again. The states are wiped further down too, as they are enough to make MACs under the key.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    *prepared = ICC_HMAC_SHA1_KEY{};
    std::memcpy(prepared->state, &states, sizeof states);
    OPENSSL_cleanse(&states, sizeof states);
    return 1;
}

int ICC_HMAC_SHA1_prepared(const ICC_HMAC_SHA1_KEY* prepared, const unsigned char* data, size_t len,
                           unsigned char* out) {
    if (prepared == nullptr || out == nullptr || (data == nullptr && len > 0)) {
        ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const auto* states = reinterpret_cast<const HmacSha1States*>(prepared->state);
    unsigned char inner[SHA_DIGEST_LENGTH];
    // Works on copies, so the prepared key is unchanged and can serve many calls, also from
    // several threads at once.
    SHA_CTX c = states->inner;
    if (len > 0) {
        SHA1_Update(&c, data, len);
    }
    SHA1_Final(inner, &c);
    // The outer hash covers its pad block and the 20-byte inner digest, 84 bytes in all, whatever
    // the message length.
    c = states->outer;
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(out, &c);
    return 1;
}
#pragma GCC diagnostic pop

int ICC_RAND_bytes(ICC_CTX* ctx, unsigned char* buf, int num) {
    if (ctx == nullptr || !ctx->attached) {
        raise_not_attached();
        return 0;
    }
    // Checked before the cast, where a negative count would become a huge size. A count of 0 with
    // a null buffer is allowed.
    if (num < 0 || (num > 0 && buf == nullptr)) {
        ERR_raise(ERR_LIB_RAND, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return RAND_bytes_ex(ctx->lib, buf, static_cast<size_t>(num), 0) == 1 ? 1 : 0;
}

int ICC_DES_random_key(ICC_CTX* ctx, ICC_DES_cblock* key) {
    if (key == nullptr) {
        ERR_raise(ERR_LIB_RAND, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    for (;;) {
        if (ICC_RAND_bytes(ctx, *key, 8) != 1) {
            return 0;
        }
        for (unsigned char& b : *key) {  // odd parity in the low bit of each byte
            // The low bit is set when the other seven hold an even number of ones: 0x07 is masked
            // to 0x06, with two ones, and becomes 0x07 again, while 0xFF is masked to 0xFE, with
            // seven, and stays 0xFE.
            unsigned char v = b & 0xFE;
            b = static_cast<unsigned char>(v | ((__builtin_popcount(v) & 1) ^ 1));
        }
        bool weak = false;
        // Compared after the parity step because the table entries carry parity bits: eight bytes
        // of 0xFF have become 0xFE by now and match the second entry. A match draws a new key.
        for (const auto& w : kWeakDesKeys) {
            weak = weak || std::memcmp(w, *key, 8) == 0;
        }
        if (!weak) {
            return 1;
        }
    }
}

// The queue belongs to the thread, not the context, so errors from other contexts used on this
// thread appear here too.
unsigned long ICC_ERR_get_error(ICC_CTX*) { return ERR_get_error(); }

char* ICC_ERR_error_string(ICC_CTX*, unsigned long e, char* buf) {
    static thread_local char own[256];
    char* out = buf != nullptr ? buf : own;
    // Without buf, the text lasts only until the next such call on this thread.
    ERR_error_string_n(e, out, 256);
    return out;
}

}  // extern "C"
