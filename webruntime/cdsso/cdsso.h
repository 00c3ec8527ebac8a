/* Single-sign-on tokens: the token records that callers create and free, the process-wide
 * settings, and one call each to turn a record into token text ("KS-ECC=" and base64) and
 * back. A record owns its texts and its attribute list; the list owns its attributes, each
 * attribute its name, values and value array (all heap blocks, released with the free
 * function of the record's kind). Token text from cdsso_token_encode is released with
 * cdsso_free. Decoding checks structure and protection only; callers compare the created
 * time with their own lifetimes. The header serves C callers too. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cdsso_usr_attr_t {
    char* name;
    uint64_t valueCount;
    char** values; /* null when valueCount is 0 */
} cdsso_usr_attr_t;

typedef struct cdsso_attrlist_t {
    uint64_t count;
    cdsso_usr_attr_t** attrs; /* null when count is 0 */
} cdsso_attrlist_t;

/* The outer envelope (between the coder and its BER functions only). */
typedef struct cdsso_token_t {
    int32_t magic;     /* 410 CBC keys, 372 ECB keys */
    int32_t encrypted; /* 1 when the body is encrypted */
    int32_t is_signed; /* 1 when a signature is present */
    uint32_t signatureLength;
    unsigned char* signature;
    uint32_t bodyLength;
    unsigned char* body;
} cdsso_token_t;

typedef struct cdsso_authtok_t {
    int32_t formatNumber;
    int32_t reserved;
    char* user;
    char* domain;
    int64_t created;
    cdsso_attrlist_t* attributes;
} cdsso_authtok_t;

typedef struct cdsso_ecc_t {
    char* issuer;
    char* ecommunityName;
    char* vouchForUrl;
    int64_t created;
    cdsso_attrlist_t* attributes;
} cdsso_ecc_t;

typedef struct cdsso_vft_t {
    int32_t status;
    char* user;
    char* domain;
    char* ecommunityName;
    int64_t created;
    cdsso_attrlist_t* attributes;
} cdsso_vft_t;

/* Token types. */
enum {
    CDSSO_TOKEN_AUTHTOK = 0,
    CDSSO_TOKEN_ECC = 1,
    CDSSO_TOKEN_VFT = 2,
    CDSSO_TOKEN_AUTHTOK_NEW = 3,
};

/* Protection flags; they combine. */
enum { CDSSO_PROTECT_SIGN = 1, CDSSO_PROTECT_ENCRYPT = 2 };

/* Statuses of the interface. */
enum {
    CDSSO_OK = 0,
    CDSSO_NO_KEY = 1,
    CDSSO_INVALID = 2,
    CDSSO_ENCODE_FAILED = 4,
    CDSSO_ENCRYPT_FAILED = 5,
    CDSSO_SIGN_FAILED = 6,
    CDSSO_DECODE_FAILED = 7,
    CDSSO_DECRYPT_FAILED = 8,
    CDSSO_BAD_SIGNATURE = 9,
    CDSSO_KEY_FILE_UNREADABLE = 11,
    CDSSO_PROTECTION_REFUSED = 12,
    CDSSO_OTHER_CIPHER_MODE = 13,
};

/* Settings: a text setting keeps its own copy (null clears it); getters return the stored
 * text, which stays valid until the setting changes. */
void cdsso_set_ecommunity_name(const char* name);
const char* cdsso_get_ecommunity_name(void);
void cdsso_set_network_interfaces(const char* interfaces);
const char* cdsso_get_network_interfaces(void);
void cdsso_set_authtoken_lifetime(uint32_t lifetime);
uint32_t cdsso_get_authtoken_lifetime(void);
void cdsso_set_cdsso_argument(const char* name);
const char* cdsso_get_cdsso_argument(void);
void cdsso_set_vf_argument(const char* name);
const char* cdsso_get_vf_argument(void);
void cdsso_set_vf_token_lifetime(uint32_t lifetime);
uint32_t cdsso_get_vf_token_lifetime(void);
/* Default 1: tokens made with the defaults are protected. */
void cdsso_set_vf_token_privacy(uint32_t privacy);
uint32_t cdsso_get_vf_token_privacy(void);
void cdsso_set_vf_token_integrity(uint32_t integrity);
uint32_t cdsso_get_vf_token_integrity(void);
void cdsso_set_ec_cookie_domain(const char* domain);
const char* cdsso_get_ec_cookie_domain(void);
void cdsso_set_use_ecbdes(int ecb);
int cdsso_get_use_ecbdes(void);
void cdsso_set_use_pre510_tokens(int pre510);
int cdsso_get_use_pre510_tokens(void);
void cdsso_set_cdsso_default_tokens_use_argument(uint32_t use);
uint32_t cdsso_get_cdsso_default_tokens_use_argument(void);
void cdsso_set_ecsso_default_tokens_use_argument(uint32_t use);
uint32_t cdsso_get_ecsso_default_tokens_use_argument(void);

/* Records: texts are copied (null becomes ""), a given attribute list is taken over (else an
 * empty one is made), the created time is now. 0, or 2. */
uint32_t cdsso_authtok_create(const char* user, const char* domain, cdsso_attrlist_t* attributes,
                              cdsso_authtok_t** token);
uint32_t cdsso_ecc_create(const char* issuer, const char* ecommunityName,
                          const char* vouchForUrl, cdsso_attrlist_t* attributes,
                          cdsso_ecc_t** token);
uint32_t cdsso_vft_create(const char* user, const char* domain, const char* ecommunityName,
                          cdsso_attrlist_t* attributes, cdsso_vft_t** token);
uint32_t cdsso_vft_create_with_status(int32_t status, const char* domain,
                                      const char* ecommunityName, cdsso_vft_t** token);
/* Free the record and null the caller's pointer: 0, or 2 for a null record. */
uint32_t cdsso_authtok_free(cdsso_authtok_t** token);
uint32_t cdsso_ecc_free(cdsso_ecc_t** token);
uint32_t cdsso_vft_free(cdsso_vft_t** token);
/* Frees an attribute list and all it owns (null is allowed). */
void cdsso_attrlist_free(cdsso_attrlist_t* list);
void cdsso_free(void* block);

/* Token text "name=base64" of a record of the type (cdsso_authtok_t, cdsso_ecc_t or
 * cdsso_vft_t), protected with the named key. An envelope that would be neither encrypted nor
 * signed is refused (12). */
uint32_t cdsso_token_encode(uint32_t type, const char* keyName, uint32_t flags, const void* token,
                            int localCodePage, char** text, uint32_t* textLength);
/* The record of a token text (with or without its "name=" prefix); the caller frees it with
 * the free function of its kind. */
uint32_t cdsso_token_decode(uint32_t type, const char* keyName, uint32_t flags, const char* text,
                            uint32_t textLength, int localCodePage, void** token);

#ifdef __cplusplus
}
#endif
