// The glue's entry points: start-up, configuration requests, the call's list, the identity,
// the status maps, handle-owned memory and the code-page conversions of a call.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ksz/zutf8_const_string.h"
#include "webruntime/authn/authmech.h"
#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/ksxglue_mech.h"
#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"
#include "webruntime/webcore/xmalloc.h"
#include "webruntime/webmsg/webmsg.h"

namespace ksxglue {
namespace {

std::atomic<vrwtrace_s_t*> g_trace{nullptr};
std::atomic<bool> g_propagate{false};

}  // namespace

vrwtrace_s_t* trace() { return g_trace.load(std::memory_order_acquire); }

vrwtrace_s_t* make_trace() {
    static std::once_flag once;
    std::call_once(once, [] { g_trace.store(vrwtrace_init(cdas_svc_handle, 0)); });
    return trace();
}

bool is_secret_entry(const char* name) {
    static const char* const secrets[] = {"xauthn_password", "xauthn_new_password", "xauthn_token",
                                          "xauthn_kerberos_token", "cdsso-token"};
    for (const char* s : secrets) {
        if (name != nullptr && strcasecmp(name, s) == 0) {
            return true;
        }
    }
    return false;
}

const char* shown_value(const char* name, const void* value, int32_t size) {
    if (value == nullptr) {
        return "(null)";
    }
    if (is_secret_entry(name)) {
        return "********";
    }
    if (name != nullptr && strcmp(name, "xauthn_cert") == 0) {
        return "(certificate)";
    }
    // A value that is not a terminated text within its size is not shown.
    if (size <= 0 || memchr(value, '\0', static_cast<size_t>(size)) == nullptr) {
        return "(binary)";
    }
    return static_cast<const char*>(value);
}

bool propagate() { return g_propagate.load(std::memory_order_relaxed); }
void set_propagate() { g_propagate.store(true, std::memory_order_relaxed); }

}  // namespace ksxglue

using ksxglue::trace;

namespace {

// The handle's block list ("_PAM_KQ_CONVERSION_MEMORY").
struct ConvMemory {
    uint32_t capacity;
    uint32_t count;
    void** blocks;
};

ConvMemory* conv_memory(ks_pam_handle_t* handle) {
    const void* data = nullptr;
    if (ks_pam_get_data(handle, KSXGLUE_CONV_MEMORY, &data) != KS_PAM_SUCCESS) {
        return nullptr;
    }
    return static_cast<ConvMemory*>(const_cast<void*>(data));
}

void conv_insert(ks_pam_handle_t* handle, void* block) {
    ConvMemory* m = conv_memory(handle);
    if (m == nullptr) {
        m = static_cast<ConvMemory*>(xmalloc(sizeof(ConvMemory)));
        m->capacity = 16;
        m->count = 0;
        m->blocks = static_cast<void**>(xmalloc(sizeof(void*) * m->capacity));
        ks_pam_set_data(handle, KSXGLUE_CONV_MEMORY, m, nullptr);
    }
    if (m->count == m->capacity) {
        m->capacity *= 2;
        m->blocks = static_cast<void**>(xrealloc(m->blocks, sizeof(void*) * m->capacity));
    }
    m->blocks[m->count++] = block;
}

void trace_ident(const char* what, const kqauthn_ident_t* id) {
    if (id == nullptr) {
        return;
    }
    VRWTRACE(trace(), 9, "%s. Type: %d, Mech Info: %s, User Info: %s", what,
             static_cast<int>(id->type), id->mech_info != nullptr ? id->mech_info : "(null)",
             id->user_info != nullptr ? id->user_info : "(null)");
}

void trace_pairs(const char* what, const xattr* attrs) {
    for (uint32_t i = 0; i < attrs->count; ++i) {
        const xattr_item& it = attrs->items[i];
        if (it.name == nullptr) {
            continue;
        }
        VRWTRACE(trace(), 9, "%s. Name: %s, Value: %s", what, it.name,
                 ksxglue::shown_value(it.name, it.value, it.value != nullptr
                                                            ? static_cast<int32_t>(strlen(it.value) + 1)
                                                            : 0));
    }
}

char* item_text(ks_pam_handle_t* handle, int item) {
    const void* v = nullptr;
    if (ks_pam_get_item(handle, item, &v) != KS_PAM_SUCCESS) {
        return nullptr;
    }
    return static_cast<char*>(const_cast<void*>(v));
}

int set_dup(xnvlist* list, const char* name, const char* value) {
    char* n = strdup(name);
    char* v = strdup(value);
    if (n == nullptr || v == nullptr || xnvlist_set(list, n, v, 0) != 0) {
        free(n);
        free(v);
        return 1;
    }
    return 0;
}

// The identity converted into a new record whose texts it owns.
uint32_t convert_id(ks_pam_handle_t* handle, char* (*convert)(ks_pam_handle_t*, const char*)) {
    const void* data = nullptr;
    int rc = ks_pam_get_data(handle, KQ_IDENT_INFO, &data);
    if (rc == KS_PAM_NO_MODULE_DATA) {
        return 0;
    }
    if (rc != KS_PAM_SUCCESS) {
        return static_cast<uint32_t>(rc);
    }
    const auto* old = static_cast<const kqauthn_ident_t*>(data);
    if (old == nullptr) {
        return 0;
    }
    trace_ident("Old Identity", old);
    auto* id = static_cast<kqauthn_ident_t*>(xcalloc(1, sizeof(kqauthn_ident_t)));
    id->type = old->type;
    id->name = convert(nullptr, old->name);
    id->user_info = convert(nullptr, old->user_info);
    id->mech_info = old->mech_info != nullptr ? xstrdup(old->mech_info) : nullptr;
    trace_ident("Identity conversion", id);
    if (old->attrs.count > 0) {
        id->attrs.items = static_cast<xattr_item*>(xcalloc(old->attrs.count, sizeof(xattr_item)));
        id->attrs.count = old->attrs.count;
        for (uint32_t i = 0; i < old->attrs.count; ++i) {
            id->attrs.items[i].name = convert(nullptr, old->attrs.items[i].name);
            id->attrs.items[i].value = convert(nullptr, old->attrs.items[i].value);
        }
        trace_pairs("Identity xattrs conversion", &id->attrs);
    }
    return static_cast<uint32_t>(
        ks_pam_set_data(handle, KQ_IDENT_INFO, id, xauthn_glue_ident_cleanup));
}

}  // namespace

extern "C" {

uint32_t ksxglue_init(ks_pam_handle_t*, int, int, const char**, void** glue) {
    ksxglue::make_trace();
    VRWTRACE(trace(), 6, "ENTER ksxglue_init");
    *glue = malloc(4);
    uint32_t st = 0;
    if (*glue == nullptr) {
        st = KQAUTHN_E_NO_MEMORY;
    } else {
        memset(*glue, 0, 4);
    }
    VRWTRACE(trace(), 6, "RETURN ksxglue_init, status=0x%08x", st);
    return st;
}

uint32_t ksxglue_make_config_info(ks_pam_handle_t* handle, void*, const void** config) {
    *config = nullptr;
    if (ks_pam_get_data(handle, KQ_CONFIG_INFO, config) != KS_PAM_SUCCESS || *config == nullptr) {
        *config = nullptr;
        return KQAUTHN_E_CONFIG_ANSWER;
    }
    return 0;
}

uint32_t ksxglue_return_config_handle(ks_pam_handle_t* handle, void* config) {
    int rc = ks_pam_set_data(handle, KQ_CONFIG_DATA, config, nullptr);
    VRWTRACE(trace(), 9, "ks_pam_set_data() returned with status=0x%08x", static_cast<uint32_t>(rc));
    return 0;
}

uint32_t ksxglue_return_data(ks_pam_handle_t* handle, const char* name, void* value) {
    return ks_pam_set_data(handle, name, value, nullptr) == KS_PAM_SUCCESS ? 0 : KQAUTHN_E_NO_MEMORY;
}

uint32_t ksxglue_make_auth_info(ks_pam_handle_t* handle, void*, xnvlist** list) {
    VRWTRACE(trace(), 6, "ENTER ksxglue_make_auth_info");
    *list = nullptr;
    XauthnMech* mech = nullptr;
    uint32_t st = ksxglue_select_mech(handle, &mech);
    if (st == 0) {
        st = mech->makeAuthInfo(handle, list);
        if (st == 0) {
            const char* method2 = item_text(handle, KS_PAM_KQ_METHOD2);
            if (method2 != nullptr && strcmp(method2, "cred-ext-attr") != 0 &&
                set_dup(*list, "xauthn_method", method2) != 0) {
                st = KQAUTHN_E_NO_MEMORY;
            }
        }
        if (st != 0) {
            xnvlist_free(*list);
            *list = nullptr;
        } else {
            for (int32_t i = 0; i < (*list)->count; ++i) {
                const xnvlist_item& it = (*list)->items[i];
                if (it.name != nullptr) {
                    VRWTRACE(trace(), 9, "authnInfo - name: %s, value: %s", it.name,
                             ksxglue::shown_value(it.name, it.value, it.size));
                }
            }
        }
        ksxglue_destroy_mech(mech);
    }
    VRWTRACE(trace(), 6, "RETURN ksxglue_make_auth_info, status=0x%08x", st);
    return st;
}

uint32_t ksxglue_make_chpass_info(ks_pam_handle_t* handle, void*, xnvlist** list) {
    *list = nullptr;
    const char* method = item_text(handle, KS_PAM_KQ_METHOD);
    if (method == nullptr || *method == '\0') {
        return KQAUTHN_E_GENERAL;
    }
    const char* user = item_text(handle, KS_PAM_USER);
    const char* old_pw = item_text(handle, KS_PAM_OLDAUTHTOK);
    const char* new_pw = item_text(handle, KS_PAM_AUTHTOK);
    if (user == nullptr || old_pw == nullptr || new_pw == nullptr) {
        return KQAUTHN_E_CONFIG_ANSWER;
    }
    xnvlist* l = xnvlist_malloc(4);
    if (l == nullptr || set_dup(l, "xauthn_username", user) != 0 ||
        set_dup(l, "xauthn_password", old_pw) != 0 || set_dup(l, "xauthn_new_password", new_pw) != 0 ||
        set_dup(l, "xauthn_method", method) != 0) {
        xnvlist_free(l);
        return KQAUTHN_E_NO_MEMORY;
    }
    VRWTRACE(trace(), 9, "Change Password Info. Username: %s, Method: %s", user, method);
    *list = l;
    return 0;
}

void ksxglue_destroy_auth_info(xnvlist** list) {
    if (list != nullptr) {
        xnvlist_free(*list);
        *list = nullptr;
    }
}

uint32_t ksxglue_make_identity(ks_pam_handle_t* handle, kqauthn_ident_t** identity) {
    *identity = nullptr;
    const void* data = nullptr;
    int rc = ks_pam_get_data(handle, KQ_IDENT_INFO, &data);
    if (rc == KS_PAM_SUCCESS && data != nullptr) {
        *identity = static_cast<kqauthn_ident_t*>(const_cast<void*>(data));
    } else if (rc == KS_PAM_NO_MODULE_DATA || rc == KS_PAM_SUCCESS) {
        auto* id = static_cast<kqauthn_ident_t*>(calloc(1, sizeof(kqauthn_ident_t)));
        if (id == nullptr) {
            return KQAUTHN_E_BAD_ARGUMENT;
        }
        if (ks_pam_set_data(handle, KQ_IDENT_INFO, id, xauthn_glue_ident_cleanup) != KS_PAM_SUCCESS) {
            xauthn_glue_ident_cleanup(handle, id, 0);
            return KQAUTHN_E_BAD_ARGUMENT;
        }
        *identity = id;
    } else {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    trace_ident("Identity made", *identity);
    return 0;
}

void ksxglue_check_identity(ks_pam_handle_t*, const xnvlist*, const kqauthn_ident_t* id, uint32_t) {
    if (id == nullptr) {
        return;
    }
    trace_ident("Identity returned from xauthn_authenticate() -", id);
    VRWTRACE(trace(), 9, "Identity returned from xauthn_authenticate() - Name: %s",
             id->name != nullptr ? id->name : "(null)");
    trace_pairs("Identity xattrs from xauthn_authenticate()", &id->attrs);
}

void xauthn_glue_ident_cleanup(ks_pam_handle_t*, void* data, int) {
    auto* id = static_cast<kqauthn_ident_t*>(data);
    if (id == nullptr) {
        VRWTRACE(trace(), 9, "Identity cleanup. (none)");
        return;
    }
    trace_ident("Identity cleanup", id);
    trace_pairs("Identity xattrs cleanup", &id->attrs);
    free(id->name);
    free(id->mech_info);
    free(id->user_info);
    for (uint32_t i = 0; i < id->attrs.count; ++i) {
        free(id->attrs.items[i].name);
        free(id->attrs.items[i].value);
    }
    free(id->attrs.items);
    free(id);
}

uint32_t ksxglue_xauthn_to_kqauthn_st(uint32_t module_status) {
    static const uint32_t table[] = {
        0,          0x132120C8, 0x13212064, 0x13212065, 0x1321206E, 0x1321206F, 0x13212070,
        0x13212073, 0x13212074, 0x13212075, 0x13212076, 0x13212077, 0x13212079, 0x132120C8,
        0x132120C9, 0x132120CA, 0x132120CB, 0x132120CC, 0x132120CD, 0x132120CE, 0x132120CF,
        0x132120D0, 0x132120D1, 0x132120D2, 0x132120D3, 0x132120D4, 0x132120D6, 0x132120D7,
        0x132120D8, 0x1321212C, 0x1321212D, 0x1321212E, 0x1321212F, 0x13212130, 0x13212131,
        0x13212132, 0x13212133, 0x132120DC};
    static_assert(sizeof(table) / sizeof(table[0]) == 38);
    uint32_t st = module_status < 38                ? table[module_status]
                  : ksxglue::propagate() ? module_status
                                                    : KQAUTHN_E_INTERNAL;
    VRWTRACE(trace(), 6, "ksxglue_xauthn_to_kqauthn_st: 0x%08x -> 0x%08x", module_status, st);
    return st;
}

int ksxglue_kqauthn_to_pam_st(uint32_t status) {
    int pam = 3;
    if (status <= 32) {
        pam = static_cast<int>(status);
    } else if (status == KQAUTHN_E_NO_MEMORY) {
        pam = 5;
    } else if (status == KQAUTHN_E_CONFIG_ANSWER) {
        pam = 9;
    } else if (status == KQAUTHN_E_PASSWORD_EXPIRED) {
        pam = 27;
    } else if (status == 0x13212133) {
        pam = 32;
    }
    VRWTRACE(trace(), 6, "ksxglue_kqauthn_to_pam_st: 0x%08x -> %d", status, pam);
    return pam;
}

uint32_t ksxglue_ira_to_xauthn_st(uint32_t r) {
    switch (r) {
        case 0:
            return 0;
        case 3: case 4: case 87: case 254:
            return 3;
        case 48: case 49: case 50:
            return 13;
        case 81:
            return 11;
        case 86: case 120: case 209: case 211:
            return 14;
        case 88:
            return 6;
        case 90: case 99:
            return 5;
        case 92: case 224:
            return 10;
        case 178: case 210: case 214: case 241:
            return 15;
        case 222:
            return 18;
        case 223:
            return 17;
        case 225:
            return 30;
        case 228:
            return 31;
        case 229:
            return 33;
        case 230:
            return 34;
        case 231:
            return 32;
        case 232: case 250:
            return 35;
        case 234:
            return 19;
        case 235:
            return 29;
        case 239: case 251:
            return 21;
        default:
            return 2;
    }
}

void checkPropagateCustomCdasErrors(int argc, const char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr && strstr(argv[i], "propagate_custom_cdas_errors") != nullptr) {
            ksxglue::set_propagate();
        }
    }
}

void* ksxglue_conv_alloc(ks_pam_handle_t* handle, size_t size) {
    void* block = xmalloc(size > 0 ? size : 1);
    VRWTRACE(trace(), 8, "ksxglue_conv_alloc(%zu) = %p", size, block);
    if (handle != nullptr) {
        conv_insert(handle, block);
    }
    return block;
}

char* ksxglue_conv_strdup(ks_pam_handle_t* handle, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(ksxglue_conv_alloc(handle, n));
    memcpy(copy, text, n);
    return copy;
}

void ksxglue_conv_freeall(ks_pam_handle_t* handle) {
    ConvMemory* m = conv_memory(handle);
    if (m == nullptr) {
        return;
    }
    VRWTRACE(trace(), 8, "ksxglue_conv_freeall: %u blocks", m->count);
    for (uint32_t i = 0; i < m->count; ++i) {
        free(m->blocks[i]);
    }
    free(m->blocks);
    free(m);
    ks_pam_set_data(handle, KSXGLUE_CONV_MEMORY, nullptr, nullptr);
}

char* utf82lcp(ks_pam_handle_t* handle, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    ZLCString_7_0_0 local{ZUTF8String_7_0_0(text)};
    return ksxglue_conv_strdup(handle, local.getChars());
}

char* lcp2utf8(ks_pam_handle_t* handle, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    ZUTF8String_7_0_0 utf8 = ZLCString_7_0_0(text).toUTF8();
    return ksxglue_conv_strdup(handle, utf8.getChars());
}

int ksxglue_convert_utf82lcp(ks_pam_handle_t* handle) {
    ksxglue::make_trace();
    XauthnMech* mech = nullptr;
    uint32_t st = ksxglue_select_mech(handle, &mech);
    if (st != 0) {
        return ksxglue_kqauthn_to_pam_st(st);
    }
    st = mech->convertToLCP(handle);
    ksxglue_destroy_mech(mech);
    if (st != 0) {
        return ksxglue_kqauthn_to_pam_st(st);
    }
    return ksxglue_kqauthn_to_pam_st(convert_id(handle, utf82lcp));
}

int ksxglue_convert_lcp2utf8(ks_pam_handle_t* handle) {
    XauthnMech* mech = nullptr;
    uint32_t st = ksxglue_select_mech(handle, &mech);
    if (st != 0) {
        return ksxglue_kqauthn_to_pam_st(st);
    }
    const void* saved = nullptr;
    int rc = ks_pam_get_data(handle, KSXGLUE_TMP_AUTH_INFO, &saved);
    if (rc == KS_PAM_SUCCESS && saved != nullptr) {
        const void* info = nullptr;
        if (ks_pam_get_data(handle, KQ_AUTH_INFO, &info) != KS_PAM_SUCCESS || info == nullptr) {
            ksxglue_destroy_mech(mech);
            return ksxglue_kqauthn_to_pam_st(KQAUTHN_E_CONFIG_ANSWER);
        }
        static_cast<kqauthn_info_t*>(const_cast<void*>(info))->data = saved;
        ks_pam_set_data(handle, KSXGLUE_TMP_AUTH_INFO, nullptr, nullptr);
    }
    const void* user = nullptr;
    if (ks_pam_get_data(handle, KSXGLUE_TMP_AUDIT_USER, &user) == KS_PAM_SUCCESS) {
        const void* info = nullptr;
        if (ks_pam_get_data(handle, KQ_AUTH_INFO, &info) == KS_PAM_SUCCESS && info != nullptr) {
            static_cast<kqauthn_info_t*>(const_cast<void*>(info))->user = static_cast<const char*>(user);
        }
    }
    ksxglue_destroy_mech(mech);
    return ksxglue_kqauthn_to_pam_st(convert_id(handle, lcp2utf8));
}

static_assert(sizeof(authmech_tagvalue_list) == sizeof(xattr) &&
              offsetof(authmech_tagvalue_list, attrs) == offsetof(xattr, items) &&
              sizeof(kqauthn_ident_pair_t) == sizeof(xattr_item));

uint32_t ksxauthn_utils_append_extcred_tags(const char* user, xattr* list, uint32_t* status) {
    uint32_t registry = 0;
    authmech_append_extcred_tags(user, reinterpret_cast<authmech_tagvalue_list*>(list), &registry);
    *status = ksxglue_ira_to_xauthn_st(registry);
    return *status;
}

}  // extern "C"
