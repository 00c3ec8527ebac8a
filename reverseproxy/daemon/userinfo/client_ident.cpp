#include "reverseproxy/daemon/userinfo/client_ident.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

void set(uint32_t* status, uint32_t v) {
    if (status != nullptr) {
        *status = v;
    }
}

void log_azn_failure(const char* function, azn_status_t st) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, VX_AZN_CALL_FAILED_LOG, "%s%lx", function,
            static_cast<unsigned long>(st));
}

// The attribute's first string value as a new text, or null.
char* attr_text(azn_creds_h_t creds, const char* name, azn_status_t* result = nullptr) {
    azn_string_t v = nullptr;
    azn_status_t st = azn_creds_get_attr_value_string(creds, 0, name, &v);
    if (result != nullptr) {
        *result = st;
    }
    if (st != 0) {
        azn_release_string(&v);
        return nullptr;
    }
    return v;  // the layer's copy, from malloc: the caller frees it
}

void init_connection(client_ident_t* id, int32_t type, int32_t web_port, const char* peer,
                     int32_t ipv6) {
    id->type = type;
    id->protocol = type;
    id->web_port = web_port;
    id->user_name = nullptr;
    id->peer_address = peer;
    id->ipv6 = ipv6;
    id->creds_shared = 0;
}

// Deletes the request credential unless it is lent.
void drop_creds(client_ident_t* id) {
    if (id->creds != AZN_C_INVALID_HANDLE && id->creds_shared == 0) {
        azn_creds_delete(&id->creds);
    }
    id->creds = AZN_C_INVALID_HANDLE;
    id->creds_shared = 0;
}

// An address attribute read as a number (any C base prefix); 0 when absent or unreadable.
bool number_attr(azn_creds_h_t creds, const char* name, uint32_t* value) {
    char* text = attr_text(creds, name);
    if (text == nullptr) {
        return false;
    }
    *value = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    std::free(text);
    return true;
}

char* address_from_binary(azn_creds_h_t creds) {
    uint32_t n = 0;
    in_addr a{};
    if (number_attr(creds, azn_cred_network_address_bin, &n)) {
        a.s_addr = htonl(n);
    } else if (number_attr(creds, azn_cred_ip_address, &n)) {
        a.s_addr = n;
    }
    if (a.s_addr == 0) {
        return nullptr;
    }
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? xstrdup(buf) : nullptr;
}

}  // namespace

void client_ident_init_http(client_ident_t* id, int32_t web_port, const char* peer_address,
                            int32_t ipv6) {
    init_connection(id, CLIENT_IDENT_HTTP, web_port, peer_address, ipv6);
}

void client_ident_init_https(client_ident_t* id, int32_t web_port, const char* peer_address,
                             int32_t ipv6) {
    init_connection(id, CLIENT_IDENT_HTTPS, web_port, peer_address, ipv6);
}

void client_ident_init_admin(client_ident_t* id, azn_creds_h_t creds) {
    id->type = CLIENT_IDENT_ADMIN;
    id->protocol = 2;
    id->creds = creds;
    id->session_creds = AZN_C_INVALID_HANDLE;
    id->web_port = 0;
    id->user_name = nullptr;
    id->peer_address = nullptr;
    id->ipv6 = 0;
    id->creds_shared = 0;
}

void client_ident_set_creds(client_ident_t* id, azn_creds_h_t creds, const char* user_name,
                            uint32_t* status) {
    if (id->creds != creds) {
        drop_creds(id);
        id->creds = creds;
    }
    id->user_name = user_name;
    set(status, 0);
}

void client_ident_set_shared_creds(client_ident_t* id, azn_creds_h_t creds,
                                   const char* user_name, uint32_t* status) {
    if (id->creds != creds) {
        drop_creds(id);
        id->creds = creds;
    }
    id->creds_shared = creds != AZN_C_INVALID_HANDLE ? 1 : 0;
    id->user_name = user_name;
    set(status, 0);
}

azn_creds_h_t client_ident_own_creds(client_ident_t* id, uint32_t* status) {
    set(status, 0);
    if (id->creds_shared != 0 && id->creds != AZN_C_INVALID_HANDLE) {
        azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
        azn_status_t st = azn_creds_copy(id->creds, &copy);
        if (st != 0) {
            log_azn_failure("azn_creds_copy", st);
            set(status, VX_AZN_CALL_FAILED);
            return AZN_C_INVALID_HANDLE;
        }
        id->creds = copy;
        id->creds_shared = 0;
    }
    return id->creds;
}

namespace {

// The request credentials the thread's records gave back: copies nobody else holds, each made
// over into a later copy of the same credential instead of being deleted and made again. A
// thread keeps several, since its requests wait for their back ends on fibers, many at once,
// each holding its own copy meanwhile.
struct kept_copies {
    static constexpr unsigned kMost = 32;
    azn_creds_h_t creds[kMost] = {};
    unsigned count = 0;
    ~kept_copies() {
        while (count != 0) {
            azn_creds_delete(&creds[--count]);
        }
    }
};

[[gnu::noinline]] kept_copies* thread_kept_copies() {
    thread_local kept_copies kept KS_STARTUP_TLS;
    return &kept;
}

}  // namespace

azn_creds_h_t client_ident_copy_creds(azn_creds_h_t creds) {
    if (creds == AZN_C_INVALID_HANDLE) {
        return AZN_C_INVALID_HANDLE;
    }
    kept_copies* kept = thread_kept_copies();
    azn_creds_h_t copy = kept->count != 0 ? kept->creds[--kept->count] : AZN_C_INVALID_HANDLE;
    if (ksazn_creds_copy_again(creds, &copy) != 0) {
        return AZN_C_INVALID_HANDLE;
    }
    return copy;
}

void client_ident_cleanup(client_ident_t* id) {
    if (id->creds != AZN_C_INVALID_HANDLE && id->creds_shared == 0) {
        kept_copies* kept = thread_kept_copies();
        if (kept->count < kept_copies::kMost) {
            kept->creds[kept->count++] = id->creds;
            id->creds = AZN_C_INVALID_HANDLE;
        }
    }
    drop_creds(id);
    if (id->session_creds != AZN_C_INVALID_HANDLE) {
        azn_creds_delete(&id->session_creds);
    }
}

bool client_ident_creds_unauthenticated(azn_creds_h_t creds) {
    char* mech = attr_text(creds, azn_cred_mech_id);
    bool unauth = mech == nullptr || strcasecmp(mech, KQ_UNAUTH) == 0;
    std::free(mech);
    return unauth;
}

bool client_ident_check_access(client_ident_t* id, uint32_t action_bits, const char* object,
                               uint32_t* status) {
    // Administration objects are named whole, and the bits ask for letters of the primary
    // action group (bit n: the n-th letter of "TrmxldcsbvagWBRNMp").
    static const char kLetters[] = "TrmxldcsbvagWBRNMp";
    std::string letters;
    for (size_t i = 0; i + 1 < sizeof kLetters; ++i) {
        if ((action_bits & (1u << i)) != 0) {
            letters.push_back(kLetters[i]);
        }
    }
    std::string name = "/";
    name += object != nullptr && *object == '/' ? object + 1 : (object != nullptr ? object : "");
    int32_t permission = AZN_C_NOT_PERMITTED;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    azn_status_t decided = vrw_azn_decision_access_allowed_ext(
        id != nullptr ? id->creds : AZN_C_INVALID_HANDLE, name.c_str(), letters.c_str(),
        AZN_C_INVALID_HANDLE, &permission, &perminfo);
    uint32_t st = 0;
    azn_ulong_t qop = 0;
    if (decided == 0 &&
        azn_attrlist_get_entry_ulong_value(perminfo, azn_perminfo_qop_ulong, 0, &qop) == 0 &&
        (id == nullptr || id->protocol < static_cast<int32_t>(qop))) {
        st = VX_PRIVACY_REQUIRED;
        permission = AZN_C_NOT_PERMITTED;
    }
    azn_attrlist_delete(&perminfo);
    bool allowed = decided == 0 && permission == AZN_C_PERMITTED;
    if (st == 0 && !allowed) {
        st = VX_FORBIDDEN;
    }
    set(status, st);
    return allowed;
}

namespace {

// Whether the record's credential is unauthenticated. A lent credential never changes, so the
// answer for the last one asked is kept per thread.
bool record_unauthenticated(const client_ident_t* id) {
    if (id->creds_shared != 0) {
        thread_local azn_creds_h_t known KS_STARTUP_TLS = AZN_C_INVALID_HANDLE;
        thread_local bool unauth KS_STARTUP_TLS = false;
        if (known != id->creds) {
            unauth = client_ident_creds_unauthenticated(id->creds);
            known = id->creds;
        }
        return unauth;
    }
    return client_ident_creds_unauthenticated(id->creds);
}

}  // namespace

char* client_ident_get_user(client_ident_t* id, uint32_t* status) {
    set(status, 0);
    if (id == nullptr || id->creds == AZN_C_INVALID_HANDLE) {
        return nullptr;
    }
    // The mechanism and the name in one look at the credential (asked per request by the
    // request log and the junctions' identity headers).
    azn_string_t name = nullptr;
    if (ksazn_creds_get_principal(id->creds, &name) != 0) {
        azn_release_string(&name);
        return nullptr;
    }
    return name;  // the layer's copy, from malloc: the caller frees it
}

const char* client_ident_get_user_into(client_ident_t* id, char* buffer, size_t capacity,
                                      char** heap, size_t* length, uint32_t* status) {
    set(status, 0);
    *heap = nullptr;
    *length = 0;
    if (id == nullptr || id->creds == AZN_C_INVALID_HANDLE) {
        return nullptr;
    }
    ptrdiff_t n = -1;
    if (ksazn_creds_get_principal_into(id->creds, buffer, capacity, &n) != 0 || n < 0) {
        return nullptr;
    }
    if (static_cast<size_t>(n) < capacity) {
        *length = std::strlen(buffer);  // as a text: up to a zero byte inside, if any
        return buffer;
    }
    // Too long for the caller's room: a copy of its own.
    *heap = client_ident_get_user(id, status);
    *length = *heap != nullptr ? std::strlen(*heap) : 0;
    return *heap;
}

char* client_ident_get_user_dn(client_ident_t* id, uint32_t* status) {
    set(status, 0);
    if (id == nullptr || id->creds == AZN_C_INVALID_HANDLE || record_unauthenticated(id)) {
        return xstrdup("unauthenticated");
    }
    char* principal = attr_text(id->creds, azn_cred_principal_name);
    if (principal == nullptr) {
        return xstrdup("unauthenticated");
    }
    std::free(principal);
    azn_status_t st = 0;
    char* dn = attr_text(id->creds, azn_cred_registry_id, &st);
    if (dn == nullptr) {
        log_azn_failure("azn_creds_get_attr_value_string(azn_cred_ldap_dn)",
                        st != 0 ? st : AZN_S_ATTR_NOT_FOUND);
        set(status, VX_AZN_CALL_FAILED);
    }
    return dn;
}

void client_ident_get_address(client_ident_t* id, char** ipv4, char** ipv6) {
    *ipv4 = nullptr;
    *ipv6 = nullptr;
    if (id == nullptr || id->creds == AZN_C_INVALID_HANDLE) {
        return;
    }
    if (vx_cfg.junction_insert_client_real_ip_for_option_r != 0) {
        if (id->peer_address != nullptr) {
            (id->ipv6 != 0 ? *ipv6 : *ipv4) = xstrdup(id->peer_address);
        }
        return;
    }
    azn_status_t st = 0;
    char* family = attr_text(id->creds, azn_cred_ip_family, &st);
    if (family == nullptr) {
        *ipv4 = address_from_binary(id->creds);
        return;
    }
    char* address = attr_text(id->creds, azn_cred_network_address_str);
    if (address != nullptr) {
        if (std::strcmp(family, azn_cred_af_inet) == 0) {
            *ipv4 = address;
            address = nullptr;
        } else if (std::strcmp(family, azn_cred_af_inet6) == 0) {
            *ipv6 = address;
            address = nullptr;
        }
    }
    std::free(address);
    std::free(family);
}

char** client_ident_get_groups(azn_creds_h_t creds, uint32_t* status) {
    set(status, 0);
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_creds_get_attrlist_for_subject(creds, 0, &list);
    if (st != 0) {
        log_azn_failure("azn_creds_get_attrlist_for_subject", st);
        set(status, VX_AZN_CALL_FAILED);
        return nullptr;
    }
    uint32_t count = 0;
    if (azn_attrlist_name_get_num(list, azn_cred_groups, &count) != 0) {
        count = 0;
    }
    auto** groups = static_cast<char**>(xcalloc(count + 1, sizeof(char*)));
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(list, azn_cred_groups, i, &v) == 0 &&
            v != nullptr) {
            groups[n++] = v;  // released with azn_release_string by client_ident_free_list
        }
    }
    azn_attrlist_delete(&list);
    return groups;
}

char* client_ident_get_groups_string(client_ident_t* id, uint32_t* status) {
    set(status, 0);
    if (id == nullptr || id->creds == AZN_C_INVALID_HANDLE) {
        return nullptr;
    }
    uint32_t st = 0;
    char** groups = client_ident_get_groups(id->creds, &st);
    set(status, st);
    std::string text;
    for (char** g = groups; st == 0 && g != nullptr && *g != nullptr; ++g) {
        if (!text.empty()) {
            text += ",";
        }
        text += "\"";
        text += *g;
        text += "\"";
    }
    client_ident_free_list(groups);
    return st == 0 && !text.empty() ? xstrdup(text.c_str()) : nullptr;
}

void client_ident_free_list(char** list) {
    if (list == nullptr) {
        return;
    }
    for (char** p = list; *p != nullptr; ++p) {
        azn_release_string(p);
    }
    std::free(list);
}
