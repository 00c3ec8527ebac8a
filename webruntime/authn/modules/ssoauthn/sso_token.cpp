// Token creation for one request: the request's entries, the target host of its URL, the key
// named after the host's domain, the user's token attributes, and the three result attributes
// of the identity.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/authn/authmech.h"
#include "webruntime/authn/modules/ssoauthn/ssomint.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/ropq/ropq.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kMsgBadUrl = 0x38CF07BA;       // NTXWA1978W
constexpr uint32_t kMsgNoKey = 0x38CF07BE;        // NTXWA1982W
constexpr uint32_t kMsgTokenInternal = 0x38CF07BD; // NTXWA1981W
constexpr uint32_t kMsgEncode = 0x38CF07B8;       // NTXWA1976W
constexpr uint32_t kMsgDecode = 0x38CF07B7;       // NTXWA1975W
constexpr uint32_t kMsgProtection = 0x38CF07C5;   // NTXWA1989W
constexpr char kAuthToken[] = "Authentication Token";
constexpr char kVouchFor[] = "Vouch-For Token";

void warn(uint32_t id, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    vrw_svc_vlog(VRW_SVC_WWA, __FILE__, __LINE__, types, WWA_S_GENERAL, VRW_SVC_WARNING, id, ap);
    va_end(ap);
}

// One of a pair of messages: the first when the runtime describes the error, else the second.
void warn_api(uint32_t with_text, uint32_t without, azn_status_t err, const char* attr, int index = -1) {
    azn_string_t text = nullptr;
    bool described = azn_error_get_string(err, &text) == 0 && text != nullptr;
    unsigned major = azn_error_major(err);
    unsigned minor = azn_error_minor(err);
    if (index >= 0) {
        described ? warn(with_text, "%d%s%s%x%x", index, attr, text, major, minor)
                  : warn(without, "%d%s%x%x", index, attr, major, minor);
    } else if (attr != nullptr) {
        described ? warn(with_text, "%s%s%x%x", attr, text, major, minor)
                  : warn(without, "%s%x%x", attr, major, minor);
    } else {
        described ? warn(with_text, "%s%x%x", text, major, minor) : warn(without, "%x%x", major, minor);
    }
    if (text != nullptr) {
        azn_release_string(&text);
    }
}

const char* entry(const xnvlist* list, const char* name) {
    void* v = nullptr;
    int32_t size = 0;
    if (xnvlist_lookup(list, name, &v, &size) != 0 || v == nullptr || size <= 0 ||
        memchr(v, '\0', static_cast<size_t>(size)) == nullptr) {
        return nullptr;
    }
    return static_cast<const char*>(v);
}

uint32_t map_token_status(uint32_t st, const char* kind) {
    if (st == 0) {
        return 0;
    }
    if (st >= 4 && st <= 6) {
        warn(kMsgEncode, "%s", kind);
    } else if (st >= 7 && st <= 9) {
        warn(kMsgDecode, "%s", kind);
    } else if (st == 12) {
        warn(kMsgProtection, "%s", kind);
    } else {
        warn(kMsgTokenInternal, "%s", kind);
    }
    return 2;
}

// The first list whose domain is the host or a parent of it, else the default list.
const ZArrayList_7_0_0* pattern_list(const SSOTokenConfig* c, const char* host) {
    for (const char* h = host; h != nullptr && *h != '\0';) {
        if (auto* l = static_cast<const ZArrayList_7_0_0*>(c->patterns->get(ZUTF8String_7_0_0(h)))) {
            return l;
        }
        h = strchr(h, '.');
        h = h != nullptr ? h + 1 : nullptr;
    }
    return c->default_patterns;
}

cdsso_usr_attr_t* token_attr(cdsso_attrlist_t* list, const char* name) {
    if (cdsso_usr_attr_t* a = ropq_find_attr(list, name)) {
        return a;
    }
    cdsso_usr_attr_t* a = ropq_create_usr_attr(name);
    if (a != nullptr && !ropq_add_attr_to_list(a, list)) {
        ropq_destroy_usr_attr(a);
        a = nullptr;
    }
    return a;
}

uint32_t add_token_attributes(azn_creds_h_t creds, const ZArrayList_7_0_0* patterns, cdsso_attrlist_t* list) {
    if (patterns == nullptr || patterns->isEmpty()) {
        return 0;
    }
    azn_attrlist_h_t attrs = AZN_C_INVALID_HANDLE;
    if (azn_status_t e = azn_creds_get_attrlist_for_subject(creds, 0, &attrs); e != 0) {
        warn_api(0x38CF0814, 0x38CF0815, e, nullptr);
        return 2;
    }
    azn_string_t* names = nullptr;
    if (azn_status_t e = azn_attrlist_get_names(attrs, &names); e != 0) {
        warn_api(0x38CF0816, 0x38CF0817, e, nullptr);
        azn_attrlist_delete(&attrs);
        return 2;
    }
    for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        const char* name = names[i];
        bool selected = false;
        for (size_t p = 0; !selected && p < patterns->size(); ++p) {
            selected = static_cast<const SSOAttributePattern*>(patterns->get(p))->matches(name);
        }
        if (!selected) {
            continue;
        }
        cdsso_usr_attr_t* a = token_attr(list, name);
        uint32_t count = 0;
        if (azn_status_t e = azn_attrlist_name_get_num(attrs, name, &count); e != 0) {
            warn_api(0x38CF080D, 0x38CF080E, e, name);
            continue;
        }
        for (uint32_t v = 0; v < count; ++v) {
            uint32_t type = 0;
            if (azn_status_t e = azn_attrlist_get_entry_type(attrs, name, v, &type); e != 0) {
                warn_api(0x38CF080F, 0x38CF0810, e, name, static_cast<int>(v));
                continue;
            }
            if (type == AZN_VALUE_TYPE_STRING) {
                azn_string_t value = nullptr;
                if (azn_status_t e = azn_attrlist_get_entry_string_value(attrs, name, v, &value); e != 0) {
                    warn_api(0x38CF0812, 0x38CF0813, e, name);
                    continue;
                }
                if (a != nullptr) {
                    ropq_add_value_to_attr(value, a);
                }
                azn_release_string(&value);
                continue;
            }
            char unknown[32];
            const char* tname = type == AZN_VALUE_TYPE_BUFFER ? "AZN_VALUE_TYPE_BUFFER"
                                : type == AZN_VALUE_TYPE_POBJ ? "AZN_VALUE_TYPE_POBJ"
                                : type == AZN_VALUE_TYPE_ULONG ? "AZN_VALUE_TYPE_ULONG"
                                                                : nullptr;
            if (tname == nullptr) {
                snprintf(unknown, sizeof(unknown), "unknown (%ld)", static_cast<long>(type));
                tname = unknown;
            }
            warn(0x38CF0811, "%d%s%s", static_cast<int>(v), name, tname);
        }
    }
    azn_release_strings(&names);
    azn_attrlist_delete(&attrs);
    return 0;
}

uint32_t build_attr_list(const SSOTokenConfig* c, azn_creds_h_t creds, const char* user, const char* host,
                         cdsso_attrlist_t** out) {
    *out = nullptr;
    cdsso_attrlist_t* list = nullptr;
    int rc = ropq_get_usr_attributes(user, &list);
    if (rc != 0 || list == nullptr) {
        ropq_destroy_usr_attr_list(list);
        list = nullptr;
        if (c->propagate && rc != 0) {
            uint32_t st = 0;
            translate_token_error(2, kAuthToken, &st);
            return 23;
        }
        if ((list = ropq_create_usr_attr_list()) == nullptr) {
            return 5;
        }
    }
    azn_string_t domain = nullptr;
    if (azn_status_t e = azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_domain, &domain);
        e == 0 && domain != nullptr) {
        cdsso_usr_attr_t* a = ropq_create_usr_attr("vr-domain");
        if (a != nullptr && ropq_add_value_to_attr(domain, a) && ropq_add_attr_to_list(a, list)) {
            a = nullptr;
        }
        ropq_destroy_usr_attr(a);
        azn_release_string(&domain);
    } else {
        warn_api(0x38CF080B, 0x38CF080C, e, azn_cred_principal_domain);
    }
    uint32_t st = add_token_attributes(creds, pattern_list(c, host), list);
    *out = list;
    return st;
}

struct Encoded {
    char* text = nullptr;
    uint32_t length = 0;
};

uint32_t create_authtok(const SSOTokenConfig* c, const char* user, const char* hostname, uint32_t token_type,
                        azn_creds_h_t creds, const char* target, Encoded* out) {
    char* key = sso_find_key_name(c->key_prefix, target);
    if (key == nullptr) {
        warn(kMsgNoKey, "%s", target);
        return 2;
    }
    cdsso_attrlist_t* list = nullptr;
    uint32_t st = build_attr_list(c, creds, user, target, &list);
    if (st == 0 && list == nullptr) {
        warn(kMsgTokenInternal, "%s", kAuthToken);
        st = 2;
    }
    cdsso_authtok_t* token = nullptr;
    if (st == 0) {
        st = map_token_status(cdsso_authtok_create(user, hostname, list, &token), kAuthToken);
        if (st == 0) {
            list = nullptr;  // the token took it
        }
    }
    if (st == 0) {
        st = map_token_status(cdsso_token_encode(token_type, key, CDSSO_PROTECT_ENCRYPT, token,
                                                 c->local_code_page, &out->text, &out->length),
                              kAuthToken);
    }
    if (token != nullptr) {
        cdsso_authtok_free(&token);
    }
    ropq_destroy_usr_attr_list(list);
    free(key);
    return st;
}

uint32_t create_vft(const SSOTokenConfig* c, const char* user, const char* hostname, azn_creds_h_t creds,
                    const char* target, uint32_t vft_status, Encoded* out) {
    char* key = sso_find_key_name(c->key_prefix, target);
    if (key == nullptr) {
        warn(kMsgNoKey, "%s", target != nullptr ? target : "<null>");
        return 2;
    }
    cdsso_vft_t* token = nullptr;
    uint32_t st = 0;
    if (user != nullptr && vft_status == 0) {
        cdsso_attrlist_t* list = nullptr;
        st = build_attr_list(c, creds, user, target, &list);
        if (st != 0) {
            warn(kMsgTokenInternal, "%s", kVouchFor);
            ropq_destroy_usr_attr_list(list);
        } else {
            st = map_token_status(cdsso_vft_create(user, hostname, c->ecommunity_name, list, &token), kVouchFor);
            if (st != 0) {
                ropq_destroy_usr_attr_list(list);
            }
        }
    } else {
        int32_t code = vft_status == KQAUTHN_E_FAILED ? 3 : vft_status == KQAUTHN_E_LOCKOUT ? 2 : 1;
        uint32_t rc = cdsso_vft_create_with_status(code, hostname, c->ecommunity_name, &token);
        if (rc != 0) {
            warn(kMsgTokenInternal, "%s", kVouchFor);
        }
        st = map_token_status(rc, kVouchFor);
    }
    if (st == 0) {
        st = map_token_status(cdsso_token_encode(CDSSO_TOKEN_VFT, key, c->protection, token, c->local_code_page,
                                                 &out->text, &out->length),
                              kVouchFor);
    }
    if (token != nullptr) {
        cdsso_vft_free(&token);
    }
    free(key);
    return st;
}

}  // namespace

bool sso_url_host(const char* url, char** host) {
    *host = nullptr;
    if (url == nullptr) {
        return false;
    }
    const char* p = nullptr;
    if (strncasecmp(url, "http://", 7) == 0) {
        p = url + 7;
    } else if (strncasecmp(url, "https://", 8) == 0) {
        p = url + 8;
    } else {
        return false;
    }
    // The authority ends where a browser ends it; a user part or a backslash in it would make
    // the host a browser visits differ from the one read here.
    size_t authority = strcspn(p, "/?#");
    if (memchr(p, '@', authority) != nullptr || memchr(p, '\\', authority) != nullptr) {
        return false;
    }
    size_t n = strcspn(p, ":/?#");
    if (n == 0) {
        return false;
    }
    *host = strndup(p, n);
    return *host != nullptr;
}

char* sso_find_key_name(const char* prefix, const char* host) {
    for (const char* h = host; h != nullptr && *h != '\0';) {
        std::string candidate = prefix != nullptr ? std::string(prefix) + ":" + h : std::string(h);
        if (cdsso_keytab_search(candidate.c_str()) == 0) {
            return strdup(candidate.c_str());
        }
        h = strchr(h, '.');
        h = h != nullptr ? h + 1 : nullptr;
    }
    return nullptr;
}

uint32_t sso_authenticate(const xnvlist* list, kqauthn_ident_t* identity) {
    const char* type = entry(list, "xauthn_sso_type");
    if (type == nullptr || strcmp(type, "SSO_CREATE") != 0) {
        return 2;
    }
    const SSOTokenConfig* c = sso_known_config(xauthn_util_entry_to_pointer(entry(list, "xauthn_config")));
    if (c == nullptr) {
        return 14;  // missing, or not a configuration this add-on handed out
    }
    const char* token_type_text = entry(list, "xauthn_token_type");
    const char* vft_text = entry(list, "xauthn_vft_status");
    const char* cred_text = entry(list, "xauthn_existing_cred");
    if (token_type_text == nullptr || vft_text == nullptr || cred_text == nullptr) {
        return 14;
    }
    const uint32_t token_type = static_cast<uint32_t>(strtoul(token_type_text, nullptr, 10));
    const uint32_t vft_status = static_cast<uint32_t>(strtoul(vft_text, nullptr, 10));
    const azn_creds_h_t creds = xauthn_util_entry_to_creds(cred_text);
    if (creds == AZN_C_INVALID_HANDLE && !(token_type == 2 && vft_status != 0)) {
        return 14;
    }
    const char* hostname = entry(list, "xauthn_hostname");
    if (hostname == nullptr) {
        hostname = c->machine_name;
    }
    void* url_value = nullptr;
    int32_t url_size = 0;
    if (entry(list, "xauthn_input_url") == nullptr || xnvlist_get(list, "xauthn_input_url", &url_value, &url_size) != 0) {
        return 14;
    }
    char* url = static_cast<char*>(url_value);
    const bool authtok = token_type == 0 || token_type == 3;
    if (!(authtok && c->type == 0) && !(token_type == 2 && c->type == 1)) {
        free(url);
        return 14;
    }
    char* user = nullptr;
    if (creds != AZN_C_INVALID_HANDLE) {
        // The runtime checks the handle: an unknown one is an error, never a dereference.
        azn_status_t e = azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &user);
        if (e != 0 || user == nullptr) {
            warn_api(0x38CF080B, 0x38CF080C, e, azn_cred_principal_name);
            free(url);
            return 14;
        }
    }
    char* target = nullptr;
    if (!sso_url_host(url, &target)) {
        warn(kMsgBadUrl, "");
        azn_release_string(&user);
        free(url);
        return 14;
    }
    Encoded token;
    uint32_t st = authtok ? create_authtok(c, user, hostname, token_type, creds, target, &token)
                          : create_vft(c, user, hostname, creds, target, vft_status, &token);
    if (st == 0 && (token.text == nullptr || token.length == 0)) {
        st = 2;
    }
    if (st == 0) {
        std::string referer = std::string(authtok ? "KS-REFERER" : "KS-VFHOST") + "=" + (hostname ? hostname : "");
        char* referer_text = strdup(referer.c_str());
        char* token_text = strndup(token.text, token.length);
        char* n1 = strdup("cdsso-redirect-url");
        char* n2 = strdup("cdsso-token");
        char* n3 = strdup("cdsso-referer");
        bool ok = referer_text != nullptr && token_text != nullptr && n1 != nullptr && n2 != nullptr && n3 != nullptr &&
                  xattr_set(&identity->attrs, n1, url) == 0;
        if (ok) {
            url = nullptr;
            n1 = nullptr;
            ok = xattr_set(&identity->attrs, n2, token_text) == 0;
        }
        if (ok) {
            token_text = nullptr;
            n2 = nullptr;
            ok = xattr_set(&identity->attrs, n3, referer_text) == 0;
        }
        if (ok) {
            referer_text = nullptr;
            n3 = nullptr;
            identity->type = 3;
        } else {
            st = 5;
        }
        free(referer_text);
        free(token_text);
        free(n1);
        free(n2);
        free(n3);
    }
    if (token.text != nullptr) {
        cdsso_free(token.text);
    }
    free(url);
    azn_release_string(&user);
    free(target);
    return st;
}
