// The per-method converters of the glue and the common entries every list ends with.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/ksxglue_mech.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/xmalloc.h"

using ksxglue::trace;

namespace {

const kqauthn_info_t* auth_info(ks_pam_handle_t* handle) {
    const void* info = nullptr;
    if (ks_pam_get_data(handle, KQ_AUTH_INFO, &info) != KS_PAM_SUCCESS) {
        return nullptr;
    }
    return static_cast<const kqauthn_info_t*>(info);
}

const char* item_text(ks_pam_handle_t* handle, int item) {
    const void* v = nullptr;
    if (ks_pam_get_item(handle, item, &v) != KS_PAM_SUCCESS) {
        return nullptr;
    }
    return static_cast<const char*>(v);
}

// Names that only the glue writes: a request pair or an attribute of the caller's that begins
// with them is dropped, so that it cannot pose as the glue's own entries (a configuration or a
// credential handle).
bool reserved_name(const char* name) { return name != nullptr && strncasecmp(name, "xauthn_", 7) == 0; }

// Adds copies of name and value (size 0: a text); a none value adds nothing. False when
// memory runs out.
bool add(xnvlist* list, const char* name, const void* value, int32_t size = 0) {
    if (value == nullptr) {
        return true;
    }
    if (size == 0) {
        size = static_cast<int32_t>(strlen(static_cast<const char*>(value)) + 1);
    }
    char* n = strdup(name);
    void* v = malloc(static_cast<size_t>(size > 0 ? size : 1));
    if (n == nullptr || v == nullptr) {
        free(n);
        free(v);
        return false;
    }
    memcpy(v, value, static_cast<size_t>(size));
    if (xnvlist_set(list, n, v, size) != 0) {
        free(n);
        free(v);
        return false;
    }
    return true;
}

bool add_text(xnvlist* list, const std::string& name, const std::string& value) {
    return add(list, name.c_str(), value.c_str());
}

// Starts the list of a converter: 0x132120C9 without "KQ-AUTH-INFO", 0x1321206F when the list
// cannot be made.
uint32_t start(ks_pam_handle_t* handle, int32_t room, const kqauthn_info_t** info, xnvlist** list) {
    *info = auth_info(handle);
    if (*info == nullptr) {
        return KQAUTHN_E_CONFIG_ANSWER;
    }
    *list = xnvlist_malloc(room);
    return *list == nullptr ? KQAUTHN_E_NO_MEMORY : 0;
}

uint32_t finish(bool ok, xnvlist* list, const kqauthn_info_t* info) {
    if (!ok) {
        return KQAUTHN_E_NO_MEMORY;
    }
    return ksxglue_add_common_data(list, info);
}

std::string dotted(uint32_t ipv4) {
    // The layer keeps the IPv4 field in host byte order.
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255,
             (ipv4 >> 8) & 255, ipv4 & 255);
    return text;
}

std::string hex_handle(uint64_t v) {
    char text[24];
    snprintf(text, sizeof(text), "0x%" PRIx64, v);
    return text;
}

// Saves the caller's record and audit user and points the request at the converted copies.
uint32_t begin_convert(ks_pam_handle_t* handle, kqauthn_info_t** info) {
    *info = const_cast<kqauthn_info_t*>(auth_info(handle));
    if (*info == nullptr) {
        return KQAUTHN_E_CONFIG_ANSWER;
    }
    if (ks_pam_set_data(handle, KSXGLUE_TMP_AUTH_INFO, const_cast<void*>((*info)->data), nullptr) !=
            KS_PAM_SUCCESS ||
        ks_pam_set_data(handle, KSXGLUE_TMP_AUDIT_USER, const_cast<char*>((*info)->user), nullptr) !=
            KS_PAM_SUCCESS) {
        return KQAUTHN_E_NO_MEMORY;
    }
    (*info)->user = utf82lcp(handle, (*info)->user);
    return 0;
}

template <class T>
T* conv_copy(ks_pam_handle_t* handle, const void* from) {
    auto* copy = static_cast<T*>(ksxglue_conv_alloc(handle, sizeof(T)));
    if (from != nullptr) {
        memcpy(static_cast<void*>(copy), from, sizeof(T));
    } else {
        memset(static_cast<void*>(copy), 0, sizeof(T));
    }
    return copy;
}

class XauthnHttpReq final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = auth_info(handle);
        if (info == nullptr) {
            return KQAUTHN_E_CONFIG_ANSWER;
        }
        const auto* d = static_cast<const kqauthn_http_request_data_t*>(info->data);
        uint32_t n = d != nullptr ? d->count : 0;
        if (uint32_t st = start(handle, static_cast<int32_t>(n) + 3, &info, list); st != 0) {
            return st;
        }
        bool ok = true;
        for (uint32_t i = 0; ok && i < n; ++i) {
            const kqauthn_name_value_t& p = d->pairs[i];
            if (p.name == nullptr || reserved_name(p.name)) {
                continue;
            }
            ok = add(*list, p.name, p.value);
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t*) override { return 0; }
};

class XauthnSslCert final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = nullptr;
        if (uint32_t st = start(handle, 6, &info, list); st != 0) {
            return st;
        }
        const auto* d = static_cast<const kqauthn_cert_data_t*>(info->data);
        bool ok = true;
        for (uint32_t i = 0; ok && d != nullptr && i < d->count; ++i) {
            const kqauthn_cert_item_t& it = d->items[i];
            const int32_t type = it.type;
            const void* value = it.value;
            const int32_t length = it.length;
            const char* name = type == 600   ? "xauthn_cert"
                               : type == 616 ? "xauthn_cert_dn"
                               : type == 656 ? "xauthn_cert_issuer_dn"
                               : type == 602 ? "xauthn_cert_serial_number"
                                             : nullptr;
            if (name == nullptr || value == nullptr || length < 0) {
                continue;
            }
            if (type == 600) {
                void* bytes = malloc(static_cast<size_t>(length > 0 ? length : 1));
                char* n = strdup(name);
                if (bytes == nullptr || n == nullptr) {
                    fputs("Not enough memory.\n", stderr);
                    abort();
                }
                memcpy(bytes, value, static_cast<size_t>(length));
                if (xnvlist_set(*list, n, bytes, length > 0 ? length : 1) != 0) {
                    free(n);
                    free(bytes);
                    ok = false;
                }
            } else {
                // A text of the given length, terminated in the copy.
                std::string text(static_cast<const char*>(value), static_cast<size_t>(length));
                ok = add(*list, name, text.c_str(), static_cast<int32_t>(text.size() + 1));
            }
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t*) override { return 0; }
};

class XauthnPasswd final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = nullptr;
        if (uint32_t st = start(handle, 5, &info, list); st != 0) {
            return st;
        }
        const auto* d = static_cast<const kqauthn_password_data_t*>(info->data);
        bool ok = d == nullptr ||
                  (add(*list, "xauthn_username", d->user) && add(*list, "xauthn_password", d->password));
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t* handle) override {
        kqauthn_info_t* info = nullptr;
        if (uint32_t st = begin_convert(handle, &info); st != 0) {
            return st;
        }
        auto* c = conv_copy<kqauthn_password_data_t>(handle, info->data);
        c->user = utf82lcp(handle, c->user);
        c->password = utf82lcp(handle, c->password);
        info->data = c;
        return 0;
    }
};

// The token-card record by position: user name, password, token code.
class XauthnToken final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = nullptr;
        if (uint32_t st = start(handle, 6, &info, list); st != 0) {
            return st;
        }
        const auto* d = static_cast<const kqauthn_token_data_t*>(info->data);
        bool ok = d == nullptr || (add(*list, "xauthn_username", d->user) &&
                                   add(*list, "xauthn_password", d->next_token_user) &&
                                   add(*list, "xauthn_token", d->passcode));
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t* handle) override {
        kqauthn_info_t* info = nullptr;
        if (uint32_t st = begin_convert(handle, &info); st != 0) {
            return st;
        }
        auto* c = conv_copy<kqauthn_token_data_t>(handle, info->data);
        c->user = utf82lcp(handle, c->user);
        c->next_token_user = utf82lcp(handle, c->next_token_user);
        c->passcode = utf82lcp(handle, c->passcode);
        info->data = c;
        return 0;
    }
};

class XauthnSU final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = nullptr;
        if (uint32_t st = start(handle, 7, &info, list); st != 0) {
            return st;
        }
        const auto* d = static_cast<const kqauthn_su_data_t*>(info->data);
        bool ok = true;
        if (d != nullptr) {
            char cred[24];
            snprintf(cred, sizeof(cred), "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(d->admin_creds));
            ok = add(*list, "xauthn_username", d->user) && add(*list, "xauthn_admin_name", d->admin) &&
                 add(*list, "xauthn_su_method", d->method) && add(*list, "xauthn_admin_cred", cred);
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t* handle) override {
        kqauthn_info_t* info = nullptr;
        if (uint32_t st = begin_convert(handle, &info); st != 0) {
            return st;
        }
        auto* c = conv_copy<kqauthn_su_data_t>(handle, info->data);
        c->user = utf82lcp(handle, c->user);
        c->method = utf82lcp(handle, c->method);
        c->admin = utf82lcp(handle, c->admin);
        info->data = c;
        return 0;
    }
};

class XauthnFailover final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = nullptr;
        if (uint32_t st = start(handle, 6, &info, list); st != 0) {
            return st;
        }
        const auto* d = static_cast<const kqauthn_failover_data_t*>(info->data);
        bool ok = true;
        if (d != nullptr) {
            ok = add(*list, "xauthn_username", d->user) && add(*list, "xauthn_failover_method", d->method);
            const auto* attrs = static_cast<const cdsso_attrlist_t*>(d->attrs);
            for (uint64_t i = 0; ok && attrs != nullptr && i < attrs->count; ++i) {
                const cdsso_usr_attr_t* a = attrs->attrs[i];
                if (a == nullptr || a->name == nullptr) {
                    continue;
                }
                ok = add_text(*list, std::string("xauthn_num_attrs_") + a->name, std::to_string(a->valueCount));
                for (uint64_t j = 0; ok && j < a->valueCount; ++j) {
                    if (a->values[j] != nullptr) {
                        ok = add_text(*list, std::string("xauthn_attr_") + a->name + "_" + std::to_string(j),
                                      a->values[j]);
                    }
                }
            }
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t* handle) override {
        kqauthn_info_t* info = nullptr;
        if (uint32_t st = begin_convert(handle, &info); st != 0) {
            return st;
        }
        auto* c = conv_copy<kqauthn_failover_data_t>(handle, info->data);
        c->user = utf82lcp(handle, c->user);
        c->method = utf82lcp(handle, c->method);
        if (const auto* from = static_cast<const cdsso_attrlist_t*>(c->attrs); from != nullptr) {
            auto* l = conv_copy<cdsso_attrlist_t>(handle, nullptr);
            l->count = from->count;
            if (from->count > 0) {
                l->attrs = static_cast<cdsso_usr_attr_t**>(
                    ksxglue_conv_alloc(handle, sizeof(cdsso_usr_attr_t*) * from->count));
            }
            for (uint64_t i = 0; i < from->count; ++i) {
                const cdsso_usr_attr_t* a = from->attrs[i];
                if (a == nullptr) {
                    l->attrs[i] = nullptr;
                    continue;
                }
                auto* b = conv_copy<cdsso_usr_attr_t>(handle, nullptr);
                b->name = utf82lcp(handle, a->name);
                b->valueCount = a->valueCount;
                if (a->valueCount > 0) {
                    b->values = static_cast<char**>(ksxglue_conv_alloc(handle, sizeof(char*) * a->valueCount));
                    for (uint64_t j = 0; j < a->valueCount; ++j) {
                        b->values[j] = utf82lcp(handle, a->values[j]);
                    }
                }
                l->attrs[i] = b;
            }
            c->attrs = l;
        }
        info->data = c;
        return 0;
    }
};

class XauthnSSO final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const char* method = item_text(handle, KS_PAM_KQ_METHOD);
        if (method == nullptr) {
            return KQAUTHN_E_CONFIG_ANSWER;
        }
        if (strcasecmp(method, "sso-create") != 0 && strcasecmp(method, "sso-consume") != 0) {
            method = item_text(handle, KS_PAM_KQ_METHOD2);
        }
        const kqauthn_info_t* info = nullptr;
        bool ok = true;
        if (method != nullptr && strcasecmp(method, "sso-create") == 0) {
            if (uint32_t st = start(handle, 9, &info, list); st != 0) {
                return st;
            }
            const auto* d = static_cast<const kqauthn_sso_create_data_t*>(info->data);
            ok = add(*list, "xauthn_sso_type", "SSO_CREATE");
            if (ok && d != nullptr) {
                ok = add(*list, "xauthn_input_url", d->url) &&
                     add_text(*list, "xauthn_token_type", std::to_string(d->token_type)) &&
                     add_text(*list, "xauthn_vft_status", std::to_string(d->vft_status)) &&
                     add(*list, "xauthn_hostname", d->hostname);
            }
        } else if (method != nullptr && strcasecmp(method, "sso-consume") == 0) {
            if (uint32_t st = start(handle, 8, &info, list); st != 0) {
                return st;
            }
            const auto* d = static_cast<const kqauthn_sso_consume_data_t*>(info->data);
            ok = add(*list, "xauthn_sso_type", "SSO_CONSUME");
            if (ok && d != nullptr) {
                ok = add(*list, "xauthn_query_string", d->query) && add(*list, "xauthn_referer", d->referer) &&
                     add_text(*list, "xauthn_token_type", std::to_string(d->token_type));
            }
        } else {
            return KQAUTHN_E_CONFIG_ANSWER;
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t*) override { return 0; }
};

class XauthnKerberos final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = nullptr;
        if (uint32_t st = start(handle, 4, &info, list); st != 0) {
            return st;
        }
        auto* d = static_cast<kqauthn_kerberos_data_t*>(const_cast<void*>(info->data));
        bool ok = true;
        if (d != nullptr && d->mode != 0) {
            // The empty answer is a block of the caller's to free, never a constant.
            auto* out = static_cast<unsigned char*>(malloc(4));
            if (out == nullptr) {
                return KQAUTHN_E_NO_MEMORY;
            }
            const unsigned char empty[4] = {1, 0, 0, 0};
            memcpy(out, empty, 4);
            d->credential = out;
            d->credential_length = 4;
            d->release_credential = free;
            ok = add(*list, "xauthn_kerberos_token", "");
        } else if (d != nullptr && d->token != nullptr) {
            ok = add(*list, "xauthn_kerberos_token", d->token,
                     d->token_length > 0 ? static_cast<int32_t>(d->token_length) : 1);
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t*) override { return 0; }
};

class XauthnEAI final : public XauthnMech {
  public:
    uint32_t makeAuthInfo(ks_pam_handle_t* handle, xnvlist** list) override {
        const kqauthn_info_t* info = auth_info(handle);
        if (info == nullptr) {
            return KQAUTHN_E_CONFIG_ANSWER;
        }
        const auto* d = static_cast<const kqauthn_eai_data_t*>(info->data);
        uint64_t n = d != nullptr ? d->count : 0;
        if (uint32_t st = start(handle, static_cast<int32_t>(n < 1000000 ? n : 1000000), &info, list); st != 0) {
            if (st == KQAUTHN_E_NO_MEMORY) {
                fputs("Not enough system memory is available.\n", stderr);
            }
            return st;
        }
        bool ok = true;
        if (d != nullptr) {
            ok = add(*list, "xauthn_username", d->user) &&
                 add_text(*list, "xauthn_num_attrs_", std::to_string(d->count));
            const kqauthn_name_value_t* pairs = d->pairs != nullptr ? *d->pairs : nullptr;
            for (uint64_t i = 0; ok && pairs != nullptr && i < n; ++i) {
                if (pairs[i].name == nullptr || reserved_name(pairs[i].name)) {
                    continue;
                }
                ok = add(*list, (std::string("xauthn_attr_") + pairs[i].name).c_str(), pairs[i].value);
            }
        }
        return finish(ok, *list, info);
    }
    uint32_t convertToLCP(ks_pam_handle_t* handle) override {
        kqauthn_info_t* info = nullptr;
        if (uint32_t st = begin_convert(handle, &info); st != 0) {
            return st;
        }
        auto* c = conv_copy<kqauthn_eai_data_t>(handle, info->data);
        c->user = utf82lcp(handle, c->user);
        const kqauthn_name_value_t* from = c->pairs != nullptr ? *c->pairs : nullptr;
        auto** cell = static_cast<const kqauthn_name_value_t**>(
            ksxglue_conv_alloc(handle, sizeof(kqauthn_name_value_t*)));
        *cell = nullptr;
        if (from != nullptr && c->count > 0) {
            auto* pairs = static_cast<kqauthn_name_value_t*>(
                ksxglue_conv_alloc(handle, sizeof(kqauthn_name_value_t) * c->count));
            for (uint64_t i = 0; i < c->count; ++i) {
                pairs[i].name = utf82lcp(handle, from[i].name);
                pairs[i].value = utf82lcp(handle, from[i].value);
            }
            *cell = pairs;
        }
        c->pairs = cell;
        info->data = c;
        return 0;
    }
};

static_assert(sizeof(XauthnHttpReq) == sizeof(XauthnMech) && sizeof(XauthnEAI) == sizeof(XauthnMech));

template <class T>
XauthnMech* make() {
    return new (std::nothrow) T;
}

}  // namespace

uint32_t XauthnMech::makeAuthInfo(ks_pam_handle_t*, xnvlist**) { return KQAUTHN_E_NOT_CONFIGURED; }

extern "C" {

uint32_t ksxglue_select_mech(ks_pam_handle_t* handle, XauthnMech** mech) {
    *mech = nullptr;
    const char* method = item_text(handle, KS_PAM_KQ_METHOD);
    if (method != nullptr && strcmp(method, "cred-ext-attr") == 0) {
        method = item_text(handle, KS_PAM_KQ_METHOD2);
    }
    if (method == nullptr || *method == '\0') {
        return KQAUTHN_E_CONFIG_ANSWER;
    }
    XauthnMech* m = nullptr;
    if (strcasecmp(method, "http-request") == 0) {
        m = make<XauthnHttpReq>();
    } else if (strcasecmp(method, "ssl") == 0) {
        m = make<XauthnSslCert>();
    } else if (strcasecmp(method, "password") == 0) {
        m = make<XauthnPasswd>();
    } else if (strcasecmp(method, "token-card") == 0) {
        m = make<XauthnToken>();
    } else if (strncasecmp(method, "su-", 3) == 0) {
        m = make<XauthnSU>();
    } else if (strncasecmp(method, "failover-", 9) == 0) {
        m = make<XauthnFailover>();
    } else if (strcasecmp(method, "sso-create") == 0 || strcasecmp(method, "sso-consume") == 0) {
        m = make<XauthnSSO>();
    } else if (strcasecmp(method, "kerberosv5") == 0) {
        m = make<XauthnKerberos>();
    } else if (strcasecmp(method, "ext-auth-interface") == 0) {
        m = make<XauthnEAI>();
    } else {
        return KQAUTHN_E_UNKNOWN_METHOD;
    }
    if (m == nullptr) {
        return KQAUTHN_E_NO_MEMORY;
    }
    *mech = m;
    return 0;
}

// Every converter holds nothing but its table and has a trivial destructor.
void ksxglue_destroy_mech(XauthnMech* mech) { ::operator delete(mech); }

uint32_t ksxglue_add_common_data(xnvlist* list, const kqauthn_info_t* info) {
    if (list == nullptr || info == nullptr) {
        return KQAUTHN_E_CONFIG_ANSWER;
    }
    bool ok = true;
    if (info->address == nullptr) {
        if (info->ipv4 != 0) {
            ok = add_text(list, "xauthn_ipaddr", dotted(info->ipv4)) && add(list, "xauthn_ipaddr_ipv6", "::");
        }
    } else if (info->family == 2) {
        ok = add(list, "xauthn_ipaddr_ipv6", "::") && add(list, "xauthn_ipaddr", info->address);
    } else {
        ok = add(list, "xauthn_ipaddr_ipv6", info->address);
        std::string v4 = "0.0.0.0";
        if (const auto* a = static_cast<const unsigned char*>(info->address_bin); a != nullptr && info->ipv4 != 0) {
            static const unsigned char zeros[12] = {};
            uint32_t last = (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
            bool compatible = memcmp(a, zeros, 12) == 0 && last != 0 && last != 1;
            bool mapped = memcmp(a, zeros, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
            if (compatible || mapped) {
                v4 = dotted(info->ipv4);
            }
        }
        ok = ok && add_text(list, "xauthn_ipaddr", v4);
    }
    ok = ok && add(list, "xauthn_qop", info->qop != nullptr ? info->qop : "unknown") &&
         add(list, "xauthn_browser_info", info->browser_info != nullptr ? info->browser_info : "unknown") &&
         add_text(list, "xauthn_existing_cred", hex_handle(info->existing_creds));
    if (ok && info->config != nullptr) {
        ok = add_text(list, "xauthn_config", hex_handle(reinterpret_cast<uintptr_t>(info->config)));
    }
    if (!ok) {
        return KQAUTHN_E_NO_MEMORY;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        const xnvlist_item& it = list->items[i];
        if (it.name != nullptr) {
            VRWTRACE(trace(), 9, "xauthnInfo - name: %s, value: %s", it.name,
                     ksxglue::shown_value(it.name, it.value, it.size));
        }
    }
    return 0;
}

}  // extern "C"
