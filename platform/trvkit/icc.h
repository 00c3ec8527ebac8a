/* Crypto core of the SSL toolkit (the ICC_* operations) over OpenSSL 3 EVP. A context owns
 * its own OpenSSL library context, in which the FIPS-approved mode is switched on or off
 * before the context is attached; ciphers and digests are fetched by name once per context
 * and cached there. Cipher and digest contexts belong to the caller, who frees them with the
 * matching _free operation; everything else belongs to the context, which lives until
 * ICC_Cleanup. Results follow the EVP convention: 1 is success, 0 failure. The header
 * serves C callers too. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ICC_CTX ICC_CTX;
typedef ICC_CTX ICC_t;

/* Status record filled by the start-up calls: major code 0 ok, 1 warning, 2 error. */
typedef struct ICC_STATUS {
    int32_t majRC;
    int32_t minRC;
    char desc[256];
    int32_t mode;
} ICC_STATUS;

enum {
    ICC_OK = 0,
    ICC_WARNING = 1,
    ICC_ERROR = 2,
    ICC_OSSL_SUCCESS = 1,
    ICC_OSSL_FAILURE = 0,
};

/* Minor codes that accompany ICC_ERROR. */
enum {
    ICC_FIPS_NOT_AVAILABLE = 2, /* the FIPS-approved mode cannot be had (fall back) */
    ICC_BAD_PARAMETER = 3,
    ICC_NOT_INITIALISED = 4,
    ICC_ALREADY_ATTACHED = 5,
};

typedef enum ICC_VALUE_IDS_ENUM {
    ICC_FIPS_APPROVED_MODE = 0, /* "on" or "off"; set before ICC_Attach */
} ICC_VALUE_IDS_ENUM;

/* Mode bits reported in ICC_STATUS.mode after ICC_Attach. */
enum { ICC_FIPS_FLAG = 1 };

/* A new context (never attached), or null with the status filled. path: unused. */
ICC_CTX* ICC_Init(ICC_STATUS* status, const char* path);
/* Sets a value before ICC_Attach; the major code of the status is the result. */
int ICC_SetValue(ICC_CTX* ctx, ICC_STATUS* status, ICC_VALUE_IDS_ENUM id, const void* value);
/* Attaches the context: it can then make ciphers, digests and random bytes. */
int ICC_Attach(ICC_CTX* ctx, ICC_STATUS* status);
/* Releases the context and everything fetched through it. */
int ICC_Cleanup(ICC_CTX* ctx, ICC_STATUS* status);

/* Ciphers. The cipher objects belong to the context. */
typedef struct ICC_EVP_CIPHER ICC_EVP_CIPHER;
typedef struct ICC_EVP_CIPHER_CTX ICC_EVP_CIPHER_CTX;
const ICC_EVP_CIPHER* ICC_EVP_get_cipherbyname(ICC_CTX* ctx, const char* name);
int ICC_EVP_CIPHER_key_length(ICC_CTX* ctx, const ICC_EVP_CIPHER* cipher);
int ICC_EVP_CIPHER_iv_length(ICC_CTX* ctx, const ICC_EVP_CIPHER* cipher);
int ICC_EVP_CIPHER_block_size(ICC_CTX* ctx, const ICC_EVP_CIPHER* cipher);
ICC_EVP_CIPHER_CTX* ICC_EVP_CIPHER_CTX_new(ICC_CTX* ctx);
void ICC_EVP_CIPHER_CTX_free(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx);
void ICC_EVP_CIPHER_CTX_init(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx);
int ICC_EVP_CIPHER_CTX_cleanup(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx);
int ICC_EVP_CIPHER_CTX_set_padding(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, int padding);
/* key must hold the cipher's key length, iv (may be null) its IV length. */
int ICC_EVP_EncryptInit(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, const ICC_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv);
int ICC_EVP_EncryptUpdate(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out,
                          int* outl, const unsigned char* in, int inl);
int ICC_EVP_EncryptFinal(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out, int* outl);
int ICC_EVP_DecryptInit(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, const ICC_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv);
int ICC_EVP_DecryptUpdate(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out,
                          int* outl, const unsigned char* in, int inl);
int ICC_EVP_DecryptFinal(ICC_CTX* ctx, ICC_EVP_CIPHER_CTX* cctx, unsigned char* out, int* outl);

/* Digests ("SHA1", "SHA256", ...). The digest objects belong to the context. */
typedef struct ICC_EVP_MD ICC_EVP_MD;
typedef struct ICC_EVP_MD_CTX ICC_EVP_MD_CTX;
enum { ICC_EVP_MAX_MD_SIZE = 64 };
const ICC_EVP_MD* ICC_EVP_get_digestbyname(ICC_CTX* ctx, const char* name);
int ICC_EVP_MD_size(ICC_CTX* ctx, const ICC_EVP_MD* md);
ICC_EVP_MD_CTX* ICC_EVP_MD_CTX_new(ICC_CTX* ctx);
void ICC_EVP_MD_CTX_free(ICC_CTX* ctx, ICC_EVP_MD_CTX* mctx);
int ICC_EVP_DigestInit(ICC_CTX* ctx, ICC_EVP_MD_CTX* mctx, const ICC_EVP_MD* md);
int ICC_EVP_DigestUpdate(ICC_CTX* ctx, ICC_EVP_MD_CTX* mctx, const void* data, unsigned int len);
/* out must hold ICC_EVP_MD_size bytes; *outl (may be null) receives the count. */
int ICC_EVP_DigestFinal(ICC_CTX* ctx, ICC_EVP_MD_CTX* mctx, unsigned char* out,
                        unsigned int* outl);

/* HMAC of len bytes under the key with the named digest ("SHA256", ...), fetched in the
 * context's library context (so it follows the FIPS-approved mode). out must hold outsize
 * bytes, at least the digest's size; *outl (may be null) receives the count. */
int ICC_HMAC(ICC_CTX* ctx, const char* digest, const unsigned char* key, size_t keylen,
             const unsigned char* data, size_t len, unsigned char* out, size_t outsize,
             size_t* outl);

/* A key prepared for HMAC-SHA1 (RFC 2104): the SHA-1 states after the key's inner and outer
 * padded blocks, computed once, so that each MAC under the key starts from copies of them
 * (no key hashing and no digest set-up per call). Plain data: copied freely, nothing to free.
 * ICC_HMAC_SHA1_prepare fails (0) on a context that is not attached and, with no error queued,
 * on one in the FIPS-approved mode, whose digests must come from its provider: ICC_HMAC
 * serves those. */
typedef struct ICC_HMAC_SHA1_KEY {
    uint64_t state[32];
} ICC_HMAC_SHA1_KEY;
enum { ICC_SHA1_SIZE = 20 };
int ICC_HMAC_SHA1_prepare(ICC_CTX* ctx, const unsigned char* key, size_t keylen,
                          ICC_HMAC_SHA1_KEY* prepared);
/* The MAC of len bytes under a prepared key into out (ICC_SHA1_SIZE bytes). */
int ICC_HMAC_SHA1_prepared(const ICC_HMAC_SHA1_KEY* prepared, const unsigned char* data, size_t len,
                           unsigned char* out);

/* Random bytes from the context's generator. */
int ICC_RAND_bytes(ICC_CTX* ctx, unsigned char* buf, int num);
/* A random DES key (odd parity, not a weak key). */
typedef unsigned char ICC_DES_cblock[8];
int ICC_DES_random_key(ICC_CTX* ctx, ICC_DES_cblock* key);

/* The calling thread's oldest pending error (0 for none), removed from its queue; its text
 * goes into buf (at least 256 bytes) or, for a null buf, a per-thread buffer. */
unsigned long ICC_ERR_get_error(ICC_CTX* ctx);
char* ICC_ERR_error_string(ICC_CTX* ctx, unsigned long e, char* buf);

#ifdef __cplusplus
}
#endif
