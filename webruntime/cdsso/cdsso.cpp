#include "webruntime/cdsso/cdsso.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>

#include "webruntime/cdsso/cdsso_key.h"
#include "webruntime/cdsso/token_coder.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Settings: written at start-up, read without locks afterwards.
struct Settings {
    char* ecommunityName = nullptr;
    char* networkInterfaces = nullptr;
    uint32_t authtokenLifetime = 0;
    char* cdssoArgument = nullptr;
    char* vfArgument = nullptr;
    uint32_t vfTokenLifetime = 0;
    uint32_t vfTokenPrivacy = 1;  // protected unless a caller says otherwise
    uint32_t vfTokenIntegrity = 1;
    char* ecCookieDomain = nullptr;
    uint32_t cdssoDefaultTokensUseArgument = 0;
    uint32_t ecssoDefaultTokensUseArgument = 0;
} g;

void set_text(char** slot, const char* text) {
    char* copy = text != nullptr ? xstrdup(text) : nullptr;
    std::free(*slot);
    *slot = copy;
}

char* copy_text(const char* text) { return xstrdup(text != nullptr ? text : ""); }

cdsso_attrlist_t* own_list(cdsso_attrlist_t* given) {
    return given != nullptr ? given
                            : static_cast<cdsso_attrlist_t*>(xcalloc(1, sizeof(cdsso_attrlist_t)));
}

// Coder statuses to the interface's.
uint32_t map_status(int coder) {
    switch (coder) {
        case TokenCoder::OK: return CDSSO_OK;
        case TokenCoder::NO_KEY: return CDSSO_NO_KEY;
        case TokenCoder::ENCODE_FAILED: return CDSSO_ENCODE_FAILED;
        case TokenCoder::DECODE_FAILED: return CDSSO_DECODE_FAILED;
        case TokenCoder::ENCRYPT_FAILED: return CDSSO_ENCRYPT_FAILED;
        case TokenCoder::DECRYPT_FAILED: return CDSSO_DECRYPT_FAILED;
        case TokenCoder::SIGN_FAILED: return CDSSO_SIGN_FAILED;
        case TokenCoder::BAD_SIGNATURE: return CDSSO_BAD_SIGNATURE;
        case TokenCoder::PROTECTION_REFUSED: return CDSSO_PROTECTION_REFUSED;
        case TokenCoder::OTHER_CIPHER_MODE: return CDSSO_OTHER_CIPHER_MODE;
        default: return CDSSO_INVALID;
    }
}

// Frees a record's texts, its attribute list and the record, and nulls the pointer.
template <class Rec>
uint32_t free_record(Rec** token, std::initializer_list<char* Rec::*> texts) {
    if (token == nullptr || *token == nullptr) {
        return CDSSO_INVALID;
    }
    for (char* Rec::*text : texts) {
        std::free((*token)->*text);
    }
    cdsso_attrlist_free((*token)->attributes);
    std::free(*token);
    *token = nullptr;
    return CDSSO_OK;
}

}  // namespace

extern "C" {

void cdsso_set_ecommunity_name(const char* name) { set_text(&g.ecommunityName, name); }
const char* cdsso_get_ecommunity_name(void) { return g.ecommunityName; }
void cdsso_set_network_interfaces(const char* v) { set_text(&g.networkInterfaces, v); }
const char* cdsso_get_network_interfaces(void) { return g.networkInterfaces; }
void cdsso_set_authtoken_lifetime(uint32_t v) { g.authtokenLifetime = v; }
uint32_t cdsso_get_authtoken_lifetime(void) { return g.authtokenLifetime; }
void cdsso_set_cdsso_argument(const char* name) { set_text(&g.cdssoArgument, name); }
const char* cdsso_get_cdsso_argument(void) { return g.cdssoArgument; }
void cdsso_set_vf_argument(const char* name) { set_text(&g.vfArgument, name); }
const char* cdsso_get_vf_argument(void) { return g.vfArgument; }
void cdsso_set_vf_token_lifetime(uint32_t v) { g.vfTokenLifetime = v; }
uint32_t cdsso_get_vf_token_lifetime(void) { return g.vfTokenLifetime; }
void cdsso_set_vf_token_privacy(uint32_t v) { g.vfTokenPrivacy = v; }
uint32_t cdsso_get_vf_token_privacy(void) { return g.vfTokenPrivacy; }
void cdsso_set_vf_token_integrity(uint32_t v) { g.vfTokenIntegrity = v; }
uint32_t cdsso_get_vf_token_integrity(void) { return g.vfTokenIntegrity; }
void cdsso_set_ec_cookie_domain(const char* v) { set_text(&g.ecCookieDomain, v); }
const char* cdsso_get_ec_cookie_domain(void) { return g.ecCookieDomain; }
void cdsso_set_use_ecbdes(int ecb) { CDSSODesKey::setUseCBC(ecb == 0); }
int cdsso_get_use_ecbdes(void) { return CDSSODesKey::getUseCBC() ? 0 : 1; }
void cdsso_set_use_pre510_tokens(int v) { CDSSODesKey::setUsePre510Tokens(v != 0); }
int cdsso_get_use_pre510_tokens(void) { return CDSSODesKey::getUsePre510Tokens() ? 1 : 0; }
void cdsso_set_cdsso_default_tokens_use_argument(uint32_t v) { g.cdssoDefaultTokensUseArgument = v; }
uint32_t cdsso_get_cdsso_default_tokens_use_argument(void) { return g.cdssoDefaultTokensUseArgument; }
void cdsso_set_ecsso_default_tokens_use_argument(uint32_t v) { g.ecssoDefaultTokensUseArgument = v; }
uint32_t cdsso_get_ecsso_default_tokens_use_argument(void) { return g.ecssoDefaultTokensUseArgument; }

uint32_t cdsso_authtok_create(const char* user, const char* domain, cdsso_attrlist_t* attributes,
                              cdsso_authtok_t** token) {
    if (token == nullptr) {
        return CDSSO_INVALID;
    }
    auto* t = static_cast<cdsso_authtok_t*>(xcalloc(1, sizeof(cdsso_authtok_t)));
    t->formatNumber = 1;
    t->reserved = 0;
    t->user = copy_text(user);
    t->domain = copy_text(domain);
    t->created = static_cast<int64_t>(time(nullptr));
    t->attributes = own_list(attributes);
    *token = t;
    return CDSSO_OK;
}

uint32_t cdsso_ecc_create(const char* issuer, const char* ecommunityName,
                          const char* vouchForUrl, cdsso_attrlist_t* attributes,
                          cdsso_ecc_t** token) {
    if (token == nullptr) {
        return CDSSO_INVALID;
    }
    auto* t = static_cast<cdsso_ecc_t*>(xcalloc(1, sizeof(cdsso_ecc_t)));
    t->issuer = copy_text(issuer);
    t->ecommunityName = copy_text(ecommunityName);
    t->vouchForUrl = copy_text(vouchForUrl);
    t->created = static_cast<int64_t>(time(nullptr));
    t->attributes = own_list(attributes);
    *token = t;
    return CDSSO_OK;
}

uint32_t cdsso_vft_create(const char* user, const char* domain, const char* ecommunityName,
                          cdsso_attrlist_t* attributes, cdsso_vft_t** token) {
    if (token == nullptr) {
        return CDSSO_INVALID;
    }
    auto* t = static_cast<cdsso_vft_t*>(xcalloc(1, sizeof(cdsso_vft_t)));
    t->status = 0;
    t->user = copy_text(user);
    t->domain = copy_text(domain);
    t->ecommunityName = copy_text(ecommunityName);
    t->created = static_cast<int64_t>(time(nullptr));
    t->attributes = own_list(attributes);
    *token = t;
    return CDSSO_OK;
}

uint32_t cdsso_vft_create_with_status(int32_t status, const char* domain,
                                      const char* ecommunityName, cdsso_vft_t** token) {
    uint32_t rc = cdsso_vft_create(nullptr, domain, ecommunityName, nullptr, token);
    if (rc == CDSSO_OK) {
        (*token)->status = status;
    }
    return rc;
}

void cdsso_attrlist_free(cdsso_attrlist_t* list) {
    if (list == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < list->count && list->attrs != nullptr; ++i) {
        cdsso_usr_attr_t* a = list->attrs[i];
        if (a == nullptr) {
            continue;
        }
        for (uint64_t j = 0; j < a->valueCount && a->values != nullptr; ++j) {
            std::free(a->values[j]);
        }
        std::free(a->values);
        std::free(a->name);
        std::free(a);
    }
    std::free(list->attrs);
    std::free(list);
}

uint32_t cdsso_authtok_free(cdsso_authtok_t** token) {
    return free_record(token, {&cdsso_authtok_t::user, &cdsso_authtok_t::domain});
}

uint32_t cdsso_ecc_free(cdsso_ecc_t** token) {
    return free_record(token, {&cdsso_ecc_t::issuer, &cdsso_ecc_t::ecommunityName,
                               &cdsso_ecc_t::vouchForUrl});
}

uint32_t cdsso_vft_free(cdsso_vft_t** token) {
    return free_record(token, {&cdsso_vft_t::user, &cdsso_vft_t::domain,
                               &cdsso_vft_t::ecommunityName});
}

void cdsso_free(void* block) { std::free(block); }

uint32_t cdsso_token_encode(uint32_t type, const char* keyName, uint32_t flags, const void* token,
                            int localCodePage, char** text, uint32_t* textLength) {
    std::unique_ptr<TokenCoder> coder(createTokenCoder(type));
    if (coder == nullptr || text == nullptr || textLength == nullptr) {
        return CDSSO_INVALID;
    }
    *text = nullptr;
    *textLength = 0;
    coder->setEncodeInput(keyName, (flags & CDSSO_PROTECT_ENCRYPT) != 0,
                          (flags & CDSSO_PROTECT_SIGN) != 0, localCodePage, token);
    coder->encode();
    return map_status(coder->getEncodedText(text, textLength));
}

uint32_t cdsso_token_decode(uint32_t type, const char* keyName, uint32_t flags, const char* text,
                            uint32_t textLength, int localCodePage, void** token) {
    std::unique_ptr<TokenCoder> coder(createTokenCoder(type));
    if (coder == nullptr || token == nullptr) {
        return CDSSO_INVALID;
    }
    *token = nullptr;
    coder->setDecodeInput(keyName, (flags & CDSSO_PROTECT_ENCRYPT) != 0,
                          (flags & CDSSO_PROTECT_SIGN) != 0, localCodePage, text, textLength);
    coder->decode();
    return map_status(coder->getDecodedToken(token));
}

}  // extern "C"
