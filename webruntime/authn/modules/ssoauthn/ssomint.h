// The single-sign-on token add-on: its configuration (made once per caller by a configuration
// request, handed out as "KQ-CONFIG-DATA" and never freed) and the token creation of one
// request. A configuration is read-only once handed out and shared by concurrent requests; the
// add-on takes a request's configuration handle only when it is one it handed out itself.
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"
#include "platform/ksz/zarray_list.h"
#include "platform/ksz/zhash_map.h"
#include "webruntime/authn/credential_refresh.h"
#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"
#include "webruntime/azn/ksw_shlib.h"

// An attribute-name pattern of a token-attributes stanza: lower-cased text, matched as a
// wildcard pattern when it holds one of * ? [ ] \.
class SSOAttributePattern : public ZObject_7_0_0 {
  public:
    SSOAttributePattern() = default;
    SSOAttributePattern(const SSOAttributePattern&) = default;
    SSOAttributePattern& operator=(const SSOAttributePattern&) = default;
    ~SSOAttributePattern() override = default;
    uint32_t hash() const override { return m_pattern.hash(); }
    int compare(const ZObject_7_0_0& other) const override;
    ZObject_7_0_0* clone() const override;

    // 0, or the module status 5 when memory runs out.
    uint32_t setPattern(const char* text);
    bool matches(const char* name) const;
    const char* pattern() const { return m_pattern.getChars(); }
    bool wildcard() const { return m_wildcard; }

  private:
    ZUTF8String_7_0_0 m_pattern;
    bool m_wildcard = false;
};

struct SSOTokenConfig {
    uint32_t type;  // 0 cross-domain, 1 e-community
    char* machine_name;
    char* key_prefix;
    unsigned char local_code_page;
    unsigned char propagate;
    uint32_t authtoken_lifetime;
    char* cdsso_argument;
    uint32_t cdsso_default_argument;
    uint32_t vf_lifetime;
    uint32_t protection;  // 2 privacy, 1 integrity
    char* ecommunity_name;
    char* vf_argument;
    uint32_t ecsso_default_argument;
    ZHashKeyMap_7_0_0* patterns;       // target domain -> ZArrayList of SSOAttributePattern
    ZArrayList_7_0_0* default_patterns;
    kswcr_config incoming;
};

// Module statuses: 0, 2 (bad request or data), 5 (memory), 14, 23.
uint32_t sso_configure(const ksw_cdas_config* request, SSOTokenConfig** config);
// The configuration of a handle the add-on handed out, or null for anything else.
const SSOTokenConfig* sso_known_config(const void* handle);
uint32_t sso_authenticate(const xnvlist* list, kqauthn_ident_t* identity);

// The target host a browser reads from an http or https URL: the authority up to its port,
// refused (false) when it is empty or holds a user part ("@") or a backslash.
bool sso_url_host(const char* url, char** host);
// The key name for the host: "<prefix>:<host>" (or the host alone), then the same for each
// parent domain; null when the key table holds none of them.
char* sso_find_key_name(const char* prefix, const char* host);
