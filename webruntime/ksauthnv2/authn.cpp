// The mechanism table, PAM-style handles and the authentication core.
#include <dlfcn.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksauthzn/identity.h"
#include "platform/ksira/ksira.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/stanza_line.h"

struct kqpam_mech {
    std::string name;
    bool builtin = false;
    std::string path;
    void* library = nullptr;
    ks_pam_sm_fn authenticate = nullptr;
    ks_pam_sm_fn chauthtok = nullptr;
    std::vector<std::string> args;
    std::vector<const char*> argv;
};

struct ks_pam_handle {
    std::string service;
    std::map<int, std::string> items;
    struct Data {
        void* value = nullptr;
        ks_pam_cleanup_t cleanup = nullptr;
    };
    std::map<std::string, Data> data;
};

namespace {

struct Table {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<kqpam_mech>> mechs;  // lower-case names
    std::vector<std::string> levels;  // [authentication-levels] values in file order
};

Table& table() {
    static Table* t = new Table;
    return *t;
}

bool is_builtin(std::string_view name) {
    std::string n = ks_lower_ascii(name);
    return n == "password" || n == "token-card" || n == "http-request" ||
           n == "unauthenticated" || n == "zorb" || n == "kerberosv5" ||
           n == "ext-auth-interface" || n == "sso-consume" ||
           n.rfind("failover-", 0) == 0 || n.rfind("su-", 0) == 0;
}

// Mechanisms that only an add-on provides: without one configured they answer
// KQAUTHN_E_NOT_CONFIGURED rather than KQAUTHN_E_UNKNOWN_METHOD.
bool is_addon_only(std::string_view name) {
    std::string n = ks_lower_ascii(name);
    return n == "ssl" || n == "certificate";
}

std::shared_ptr<kqpam_mech> find_mech(std::string_view name) {
    Table& t = table();
    std::lock_guard g(t.lock);
    auto it = t.mechs.find(ks_lower_ascii(name));
    if (it != t.mechs.end()) {
        return it->second;
    }
    if (is_builtin(name)) {
        auto m = std::make_shared<kqpam_mech>();
        m->name = ks_lower_ascii(name);
        m->builtin = true;
        t.mechs.emplace(m->name, m);
        return m;
    }
    return nullptr;
}

uint32_t login_status(uint32_t reg) {
    switch (reg) {
        case ksreg::REG_OK:
            return 0;
        case ksreg::REG_INVALID_CREDENTIALS:
        case ksreg::REG_NO_SUCH_OBJECT:
            return KQAUTHN_E_FAILED;
        case ksreg::REG_ACCOUNT_DISABLED:
            return KQAUTHN_E_ACCOUNT_DISABLED;
        case ksreg::REG_PASSWORD_EXPIRED:
            return KQAUTHN_E_PASSWORD_EXPIRED;
        case ksreg::REG_ACCOUNT_LOCKED:
            return KQAUTHN_E_LOCKOUT;
        case ksreg::REG_SERVER_DOWN:
            return KQAUTHN_E_REGISTRY_DOWN;
        default:
            return KQAUTHN_E_GENERAL;
    }
}

void set_text(ksazn::AttrList& a, const char* name, const char* value) {
    if (value != nullptr && *value != '\0') {
        a.set(name, ksazn::Value::text(value));
    }
}

// The client and method attributes that every mechanism adds.
void add_client(ksazn::AttrList& a, const kqauthn_info_t* info, const std::string& method) {
    a.set(azn_cred_auth_method, ksazn::Value::text(method));
    a.set(azn_cred_mech_id, ksazn::Value::text(method));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    a.set(azn_cred_auth_time, ksazn::Value::text(std::to_string(now)));
    if (info == nullptr) {
        return;
    }
    set_text(a, azn_cred_qop_info, info->qop);
    set_text(a, azn_cred_browser_info, info->browser_info);
    if (info->address != nullptr && *info->address != '\0') {
        set_text(a, azn_cred_network_address_str, info->address);
        set_text(a, azn_cred_ip_family,
                 info->family == 23 ? azn_cred_af_inet6 : azn_cred_af_inet);
    }
    if (info->ipv4 != 0) {
        a.set(azn_cred_ip_address, ksazn::Value::text(ksazn::older_ip_form(info->ipv4)));
    }
}

uint32_t user_creds(const char* user, const kqauthn_info_t* info, const std::string& method,
                    azn_creds_h_t* creds) {
    ksazn::AttrList a;
    azn_status_t st = ksazn::identity_attrs_for_user(user, &a);
    if (st != 0) {
        return azn_error_minor(st) == KSAZN_E_USER_UNKNOWN ? KQAUTHN_E_FAILED
                                                           : KQAUTHN_E_REGISTRY_DOWN;
    }
    add_client(a, info, method);
    *creds = ksazn::new_creds(std::move(a));
    return 0;
}

uint32_t check_tod(const char* user) {
    if (ira_enabled() != 0) {
        return 0;
    }
    return ira_policy_check_tod(user) == 1 ? 0 : KQAUTHN_E_TIME_OF_DAY;
}

// "ext-auth-interface": the registry user the application named, with its extended attributes
// (those the identity already sets are not replaced).
uint32_t eai_core(const kqauthn_info_t* info, azn_creds_h_t* creds, std::string* user) {
    const auto* d =
        info != nullptr ? static_cast<const kqauthn_eai_data_t*>(info->data) : nullptr;
    if (d == nullptr || d->user == nullptr || *d->user == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    *user = d->user;
    if (uint32_t tod = check_tod(d->user); tod != 0) {
        return tod;
    }
    if (creds == nullptr) {
        return 0;
    }
    ksazn::AttrList a;
    azn_status_t st = ksazn::identity_attrs_for_user(d->user, &a);
    if (st != 0) {
        return azn_error_minor(st) == KSAZN_E_USER_UNKNOWN ? KQAUTHN_E_FAILED
                                                           : KQAUTHN_E_REGISTRY_DOWN;
    }
    add_client(a, info, "ext-auth-interface");
    const kqauthn_name_value_t* pairs = d->pairs != nullptr ? *d->pairs : nullptr;
    for (uint64_t i = 0; pairs != nullptr && i < d->count; ++i) {
        if (pairs[i].name != nullptr && *pairs[i].name != '\0' && pairs[i].value != nullptr &&
            a.find(pairs[i].name) == nullptr) {
            a.set(pairs[i].name, ksazn::Value::text(pairs[i].value));
        }
    }
    *creds = ksazn::new_creds(std::move(a));
    return 0;
}

uint32_t password_core(const kqauthn_info_t* info, azn_creds_h_t* creds, std::string* user_out) {
    if (info == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    const auto* pw = static_cast<const kqauthn_password_data_t*>(info->data);
    const char* user = pw != nullptr && pw->user != nullptr ? pw->user : info->user;
    const char* password = pw != nullptr ? pw->password : nullptr;
    if (user == nullptr || *user == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    if (password == nullptr || *password == '\0') {
        return KQAUTHN_E_EMPTY_PASSWORD;
    }
    uint32_t rst = 0;
    ksreg::Registry* reg = ksreg::registry(&rst);
    if (reg == nullptr) {
        return login_status(rst == 0 ? ksreg::REG_SERVER_DOWN : rst);
    }
    ksreg::Login login = reg->password_login(user, password);
    uint32_t st = login_status(login.status);
    if (st != 0 && st != KQAUTHN_E_PASSWORD_EXPIRED) {
        return st;
    }
    if (uint32_t tod = check_tod(login.user.name.c_str()); tod != 0) {
        return tod;
    }
    *user_out = login.user.name;
    if (creds != nullptr) {
        uint32_t cst = user_creds(login.user.name.c_str(), info, "password", creds);
        if (cst != 0) {
            return cst;
        }
        if (st == KQAUTHN_E_PASSWORD_EXPIRED && login.user.password_expires != 0) {
            azn_creds_set_attr_value_string(*creds, 0, "REGISTRY_PASSWORD_EXPIRE_TIME",
                                            std::to_string(login.user.password_expires).c_str());
        }
    }
    return st;
}

// A built-in mechanism: the status, the user for the identity record and the credential
// (when asked for).
uint32_t builtin_core(const std::string& name, const kqauthn_info_t* info, azn_creds_h_t* creds,
                      std::string* user) {
    if (name == "password") {
        return password_core(info, creds, user);
    }
    if (name == "token-card" || name == "http-request") {
        uint32_t st = name == "token-card" ? ksauthn::token_card_login(info, user)
                                           : ksauthn::http_request_login(info, user);
        if (st != 0) {
            return st;
        }
        if (uint32_t tod = check_tod(user->c_str()); tod != 0) {
            return tod;
        }
        return creds != nullptr ? user_creds(user->c_str(), info, name, creds) : 0;
    }
    if (name == "zorb") {
        uint32_t st = ksauthn::zorb_login(info, user);
        if (st != 0) {
            return st;
        }
        if (uint32_t tod = check_tod(user->c_str()); tod != 0) {
            return tod;
        }
        return creds != nullptr ? user_creds(user->c_str(), info, name, creds) : 0;
    }
    if (name == "kerberosv5" || name.rfind("su-", 0) == 0) {
        uint32_t st = name == "kerberosv5" ? ksauthn::kerberos_login(info, user)
                                           : ksauthn::su_login(info, user);
        if (st != 0 || user->empty()) {
            return st;  // an acquired acceptor names no user
        }
        if (uint32_t tod = check_tod(user->c_str()); tod != 0) {
            return tod;
        }
        return creds != nullptr ? user_creds(user->c_str(), info, name, creds) : 0;
    }
    if (name == "ext-auth-interface") {
        return eai_core(info, creds, user);
    }
    if (name == "sso-consume") {
        uint32_t st = ksauthn::sso_consume_login(info, user);
        if (st != 0) {
            return st;
        }
        if (uint32_t tod = check_tod(user->c_str()); tod != 0) {
            return tod;
        }
        return creds != nullptr ? user_creds(user->c_str(), info, name, creds) : 0;
    }
    if (name == "unauthenticated") {
        *user = KSAZN_UNAUTH_PRINCIPAL;
        if (creds != nullptr) {
            ksazn::AttrList a = ksazn::unauth_attrs(info != nullptr ? info->qop : nullptr, nullptr,
                                                    info != nullptr ? info->browser_info : nullptr);
            add_client(a, info, "unauthenticated");
            a.set(azn_cred_mech_id, ksazn::Value::text(KQ_UNAUTH));
            *creds = ksazn::new_creds(std::move(a));
        }
        return 0;
    }
    // failover-<m>: the caller verified the cookie that names the user.
    const auto* fo = info != nullptr ? static_cast<const kqauthn_failover_data_t*>(info->data)
                                     : nullptr;
    const char* u = fo != nullptr && fo->user != nullptr ? fo->user
                                                         : (info != nullptr ? info->user : nullptr);
    if (u == nullptr || *u == '\0') {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    *user = u;
    if (uint32_t tod = check_tod(u); tod != 0) {
        return tod;
    }
    std::string method = fo != nullptr && fo->method != nullptr ? fo->method : name.substr(9);
    return creds != nullptr ? user_creds(u, info, method, creds) : 0;
}

kqauthn_ident_info_t* new_ident(const std::string& user) {
    auto* id = static_cast<kqauthn_ident_info_t*>(std::calloc(1, sizeof(kqauthn_ident_info_t)));
    if (id != nullptr) {
        id->identity = strdup(user.c_str());
    }
    return id;
}

void free_ident(ks_pam_handle_t*, void* data, int) {
    auto* id = static_cast<kqauthn_ident_info_t*>(data);
    if (id == nullptr) {
        return;
    }
    std::free(id->identity);
    std::free(id->text2);
    std::free(id->text3);
    for (int32_t i = 0; i < id->count; ++i) {
        std::free(id->attrs[i].name);
        std::free(id->attrs[i].value);
    }
    std::free(id->attrs);
    std::free(id);
}

int pam_code(uint32_t st) {
    switch (st) {
        case 0:
            return KS_PAM_SUCCESS;
        case KQAUTHN_E_NO_MEMORY:
            return KS_PAM_BUF_ERR;
        case KQAUTHN_E_BAD_ARGUMENT:
            return KS_PAM_AUTHINFO_UNAVAIL;
        default:
            return KS_PAM_AUTH_ERR;
    }
}

// Runs the clean-up routines of a handle's data.
void release_data(ks_pam_handle_t* handle, int status) {
    for (auto& [name, d] : handle->data) {
        if (d.cleanup != nullptr) {
            d.cleanup(handle, d.value, status);
        }
    }
    handle->data.clear();
}

// A null result says why in *error; *refused tells an entry that no start can take (a path
// without a directory) from a library that cannot be loaded now.
std::shared_ptr<kqpam_mech> load_addon(const std::string& name, const std::string& value,
                                       std::string* error, bool* refused) {
    std::string v = value;
    std::string args;
    if (size_t amp = v.find('&'); amp != std::string::npos) {
        args = v.substr(amp + 1);
        v = v.substr(0, amp);
    }
    std::string path(ks_trim_blanks(v));
    if (path.empty() || path[0] != '/') {
        *error = "mechanism '" + name + "': '" + path + "' is not an absolute path";
        *refused = true;
        return nullptr;
    }
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = dlerror();
        *error = "mechanism '" + name + "': " + (e != nullptr ? e : path);
        return nullptr;
    }
    auto m = std::make_shared<kqpam_mech>();
    // The daemon's certificate entries name the add-ons of the methods "ssl" and "certificate".
    m->name = ks_lower_ascii(name);
    if (m->name == "cert-ssl") {
        m->name = "ssl";
    } else if (m->name == "cert-cdas") {
        m->name = "certificate";
    }
    m->path = path;
    m->library = lib;
    m->authenticate = reinterpret_cast<ks_pam_sm_fn>(dlsym(lib, "pam_sm_authenticate"));
    m->chauthtok = reinterpret_cast<ks_pam_sm_fn>(dlsym(lib, "pam_sm_chauthtok"));
    if (m->authenticate == nullptr) {
        dlclose(lib);
        *error = "mechanism '" + name + "': " + path + " has no pam_sm_authenticate";
        return nullptr;
    }
    for (std::string_view a : ks_split_blanks(args)) {
        m->args.emplace_back(a);
    }
    for (const auto& a : m->args) {
        m->argv.push_back(a.c_str());
    }
    if (auto init = reinterpret_cast<ks_pam_sm_fn>(dlsym(lib, "pam_sm_init"))) {
        ks_pam_handle h;
        h.service = m->name;
        int rc = init(&h, 0, static_cast<int>(m->argv.size()), m->argv.data());
        release_data(&h, 0);
        if (rc != KS_PAM_SUCCESS) {
            dlclose(lib);
            *error = "mechanism '" + name + "': pam_sm_init failed with " + std::to_string(rc);
            return nullptr;
        }
    }
    return m;
}

// Runs an add-on on a fresh handle; the status and, on success, the identity.
// *unavailable: the module failed to run (a code other than a verdict on the identity) without
// naming a status.
uint32_t addon_core(const kqpam_mech& m, const kqauthn_info_t* info, std::string* user,
                    bool* unavailable) {
    ks_pam_handle h;
    h.service = m.name;
    h.items[KS_PAM_KQ_METHOD] = m.name;
    h.data[KQ_AUTH_INFO] = {const_cast<kqauthn_info_t*>(info), nullptr};
    int rc = m.authenticate(&h, 0, static_cast<int>(m.argv.size()),
                            const_cast<const char**>(m.argv.data()));
    uint32_t st = rc == KS_PAM_SUCCESS ? 0 : KQAUTHN_E_FAILED;
    if (auto it = h.data.find(KQ_STATUS); it != h.data.end()) {
        st = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(it->second.value));
    } else if (rc != KS_PAM_SUCCESS && rc != KS_PAM_AUTH_ERR && rc != KS_PAM_USER_UNKNOWN &&
               rc != KS_PAM_CRED_INSUFFICIENT) {
        *unavailable = true;
    }
    if (st == 0) {
        auto it = h.data.find(KQ_IDENT_INFO);
        const auto* id = it != h.data.end()
                             ? static_cast<const kqauthn_ident_info_t*>(it->second.value)
                             : nullptr;
        if (id == nullptr || id->identity == nullptr) {
            st = KQAUTHN_E_FAILED;
        } else {
            *user = id->identity;
        }
    }
    release_data(&h, 0);
    return st;
}

uint32_t authenticate(const char* mechanism, const kqauthn_info_t* info, azn_creds_h_t* creds,
                      std::string* user_out = nullptr, bool* unavailable = nullptr) {
    bool down = false;
    std::string user;
    uint32_t st = 0;
    if (creds == nullptr || mechanism == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    *creds = AZN_C_INVALID_HANDLE;
    auto m = find_mech(mechanism);
    if (!m) {
        st = is_addon_only(mechanism) ? KQAUTHN_E_NOT_CONFIGURED : KQAUTHN_E_UNKNOWN_METHOD;
    } else if (m->builtin) {
        st = builtin_core(m->name, info, creds, &user);
    } else if ((st = addon_core(*m, info, &user, &down)) == 0) {
        st = check_tod(user.c_str());
        if (st == 0) {
            st = user_creds(user.c_str(), info, m->name, creds);
        }
    }
    if (user_out != nullptr && (st == 0 || st == KQAUTHN_E_PASSWORD_EXPIRED)) {
        *user_out = user;
    }
    if (unavailable != nullptr) {
        *unavailable = down;
    }
    return st;
}

}  // namespace

extern "C" {

int ks_pam_start(const char* service, const char*, const void*, ks_pam_handle_t** handle) {
    if (handle == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    auto* h = new (std::nothrow) ks_pam_handle;
    if (h == nullptr) {
        return KS_PAM_BUF_ERR;
    }
    h->service = service != nullptr ? service : "";
    *handle = h;
    return KS_PAM_SUCCESS;
}

int ks_pam_end(ks_pam_handle_t* handle, int status) {
    if (handle == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    release_data(handle, status);
    delete handle;
    return KS_PAM_SUCCESS;
}

int ks_pam_set_item(ks_pam_handle_t* handle, int item, const void* value) {
    if (handle == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    if (item != KS_PAM_SERVICE && item != KS_PAM_USER && item != KS_PAM_AUTHTOK &&
        item != KS_PAM_OLDAUTHTOK && item != KS_PAM_KQ_METHOD && item != KS_PAM_KQ_METHOD2) {
        return KS_PAM_BAD_ITEM;
    }
    if (value == nullptr) {
        handle->items.erase(item);
    } else {
        handle->items[item] = static_cast<const char*>(value);
    }
    return KS_PAM_SUCCESS;
}

int ks_pam_get_item(ks_pam_handle_t* handle, int item, const void** value) {
    if (handle == nullptr || value == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    if (item == KS_PAM_SERVICE) {
        *value = handle->service.c_str();
        return KS_PAM_SUCCESS;
    }
    auto it = handle->items.find(item);
    *value = it != handle->items.end() ? it->second.c_str() : nullptr;
    return KS_PAM_SUCCESS;
}

int ks_pam_set_data(ks_pam_handle_t* handle, const char* name, void* data,
                    ks_pam_cleanup_t cleanup) {
    if (handle == nullptr || name == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    auto& d = handle->data[name];
    if (d.cleanup != nullptr && d.value != data) {
        d.cleanup(handle, d.value, 0);
    }
    d.value = data;
    d.cleanup = cleanup;
    return KS_PAM_SUCCESS;
}

int ks_pam_get_data(ks_pam_handle_t* handle, const char* name, const void** data) {
    if (handle == nullptr || name == nullptr || data == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    auto it = handle->data.find(name);
    if (it == handle->data.end()) {
        *data = nullptr;
        return KS_PAM_NO_MODULE_DATA;
    }
    *data = it->second.value;
    return KS_PAM_SUCCESS;
}

int ks_pam_authenticate(ks_pam_handle_t* handle, int flags) {
    if (handle == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    auto method = handle->items.find(KS_PAM_KQ_METHOD);
    std::string name = method != handle->items.end() ? method->second : handle->service;
    auto m = find_mech(name);
    if (!m) {
        ks_pam_set_data(handle, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{KQAUTHN_E_UNKNOWN_METHOD}),
                        nullptr);
        return KS_PAM_AUTHINFO_UNAVAIL;
    }
    if (!m->builtin) {
        return m->authenticate(handle, flags, static_cast<int>(m->argv.size()),
                               const_cast<const char**>(m->argv.data()));
    }
    const void* info = nullptr;
    if (m->name == "sso-consume") {
        const void* config = nullptr;
        if (ks_pam_get_data(handle, KQ_CONFIG_INFO, &config) == KS_PAM_SUCCESS) {
            void* out = nullptr;
            uint32_t st = ksauthn::sso_configure(config, &out);
            ks_pam_set_data(handle, KQ_CONFIG_DATA, out, nullptr);
            ks_pam_set_data(handle, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{st}), nullptr);
            return pam_code(st);
        }
    }
    ks_pam_get_data(handle, KQ_AUTH_INFO, &info);
    std::string user;
    uint32_t st = builtin_core(m->name, static_cast<const kqauthn_info_t*>(info), nullptr, &user);
    ks_pam_set_data(handle, KQ_STATUS, reinterpret_cast<void*>(uintptr_t{st}), nullptr);
    if (st == 0) {
        ks_pam_set_data(handle, KQ_IDENT_INFO, new_ident(user), free_ident);
    }
    return pam_code(st);
}

int ks_pam_chauthtok(ks_pam_handle_t* handle, int flags) {
    if (handle == nullptr) {
        return KS_PAM_SYSTEM_ERR;
    }
    auto method = handle->items.find(KS_PAM_KQ_METHOD);
    auto m = find_mech(method != handle->items.end() ? method->second : handle->service);
    if (!m || m->chauthtok == nullptr) {
        return KS_PAM_AUTHINFO_UNAVAIL;
    }
    return m->chauthtok(handle, flags, static_cast<int>(m->argv.size()),
                        const_cast<const char**>(m->argv.data()));
}

uint32_t kqauthn_init(const char* config_file, uint32_t* status) {
    uint32_t st = 0;
    std::map<std::string, std::shared_ptr<kqpam_mech>> mechs;
    std::vector<std::string> levels;
    ksauthn::TokenSettings token;
    std::shared_ptr<const ksauthn::HttpRequestTable> http_table;
    std::string krb_service;
    std::string krb_keytab;
    if (config_file != nullptr) {
        std::ifstream in(config_file);
        if (!in) {
            std::fprintf(stderr, "ksauthnv2: %s cannot be read\n", config_file);
            st = KQAUTHN_E_NOT_CONFIGURED;
        }
        std::string line;
        std::string stanza;
        int lineno = 0;
        while (st == 0 && std::getline(in, line)) {
            ++lineno;
            ks_stanza_line l = ks_parse_stanza_line(line);
            if (l.kind == ks_stanza_line_kind::stanza) {
                stanza = l.name;
            } else if (l.kind == ks_stanza_line_kind::entry && stanza == "authentication-mechanisms" &&
                       is_builtin(l.name) &&
                       (ks_trim_blanks(l.value).empty() || ks_trim_blanks(l.value) == "built-in")) {
                // A built-in named in the stanza (the daemon checks that it is configured).
            } else if (l.kind == ks_stanza_line_kind::entry && stanza == "spnego") {
                std::string key = ks_lower_ascii(l.name);
                if (key == "spnego-krb-service-name" && krb_service.empty()) {
                    krb_service = ks_trim_blanks(l.value);
                } else if (key == "spnego-krb-keytab-file") {
                    krb_keytab = ks_trim_blanks(l.value);
                }
            } else if (l.kind == ks_stanza_line_kind::entry && stanza == "authentication-mechanisms") {
                std::string error;
                bool refused = false;
                auto m = load_addon(std::string(l.name), std::string(l.value), &error, &refused);
                if (!m) {
                    std::fprintf(stderr, "ksauthnv2: %s:%d: %s\n", config_file, lineno,
                                 error.c_str());
                    st = refused ? KQAUTHN_E_BAD_ARGUMENT : KQAUTHN_E_NOT_CONFIGURED;
                } else {
                    mechs[m->name] = m;
                }
            } else if (l.kind == ks_stanza_line_kind::entry && stanza == "authentication-levels") {
                levels.emplace_back(ks_lower_ascii(ks_trim_blanks(l.value)));
            } else if (l.kind == ks_stanza_line_kind::entry &&
                       (stanza == "token-card" || stanza == "http-request")) {
                std::string error;
                std::string key = ks_lower_ascii(l.name);
                std::string value(l.value);
                bool ok = true;
                bool unreadable = false;
                if (stanza == "token-card") {
                    ok = ksauthn::token_setting(key, value, &token, &error);
                } else if (key != "table-file") {
                    ok = false;
                    error = "unknown [http-request] entry '" + key + "'";
                } else {
                    auto t = std::make_shared<ksauthn::HttpRequestTable>();
                    ok = ksauthn::http_request_load(value, t.get(), &error, &unreadable);
                    http_table = std::move(t);
                }
                if (!ok) {
                    std::fprintf(stderr, "ksauthnv2: %s:%d: %s\n", config_file, lineno,
                                 error.c_str());
                    st = unreadable ? KQAUTHN_E_NOT_CONFIGURED : KQAUTHN_E_BAD_ARGUMENT;
                }
            }
        }
    }
    if (st == 0) {
        Table& t = table();
        std::lock_guard g(t.lock);
        for (auto& [n, m] : mechs) {
            t.mechs[n] = m;
        }
        t.levels = std::move(levels);
        ksauthn::token_configure(token);
        ksauthn::http_request_configure(std::move(http_table));
        ksauthn::kerberos_configure(krb_service, krb_keytab);
    }
    if (status != nullptr) {
        *status = st;
    }
    return st;
}

uint32_t kqauthn_shutdown(void) {
    Table& t = table();
    std::lock_guard g(t.lock);
    t.mechs.clear();  // libraries stay loaded: credentials may still point into them
    t.levels.clear();
    ksauthn::http_request_configure(nullptr);
    ksauthn::kerberos_reset();
    return 0;
}

uint32_t kqpam_mech_select(const char* name, kqpam_mech_t* mech, uint32_t* status) {
    uint32_t st = 0;
    std::shared_ptr<kqpam_mech> m;
    if (name == nullptr || mech == nullptr) {
        st = KQAUTHN_E_BAD_ARGUMENT;
    } else if (!(m = find_mech(name))) {
        st = KQAUTHN_E_NOT_CONFIGURED;
    } else {
        *mech = m.get();  // the table keeps it
    }
    if (status != nullptr) {
        *status = st;
    }
    return st;
}

uint32_t kqauthn_authenticate(const char* mechanism, const kqauthn_info_t* info,
                              azn_creds_h_t* creds, uint32_t* status) {
    uint32_t st = authenticate(mechanism, info, creds);
    if (status != nullptr) {
        *status = st;
    }
    return st;
}

uint32_t kqauthn_authenticate2(const char* mechanism, const kqauthn_info_t* info,
                               azn_creds_h_t* creds, uint32_t* major, uint32_t* minor) {
    uint32_t st = authenticate(mechanism, info, creds);
    if (major != nullptr) {
        *major = st;
    }
    if (minor != nullptr) {
        *minor = 0;
    }
    return st;
}

}  // extern "C"

extern "C" {

uint32_t kqauthn_authenticate3(const char* mechanism, const kqauthn_info_t* info,
                               azn_creds_h_t* creds, char** user, uint32_t* status,
                               int32_t* module_unavailable) {
    std::string name;
    bool down = false;
    uint32_t st = authenticate(mechanism, info, creds, &name, &down);
    if (user != nullptr) {
        *user = nullptr;
        if (!name.empty() && (*user = strdup(name.c_str())) == nullptr && st == 0) {
            azn_creds_delete(creds);
            st = KQAUTHN_E_NO_MEMORY;
        }
    }
    if (module_unavailable != nullptr) {
        *module_unavailable = down ? 1 : 0;
    }
    if (status != nullptr) {
        *status = st;
    }
    return st;
}

uint32_t kqauthn_translate_level(uint32_t level, uint32_t* method, uint32_t* status) {
    uint32_t st = 0;
    uint32_t m = KQAUTHN_METHOD_OTHER;
    if (method == nullptr) {
        st = KQAUTHN_E_BAD_ARGUMENT;
    } else {
        Table& t = table();
        std::lock_guard g(t.lock);
        if (level >= t.levels.size()) {
            st = KQAUTHN_E_BAD_ARGUMENT;
        } else {
            const std::string& n = t.levels[level];
            if (n == "password" || n == "password-strength") {
                m = KQAUTHN_METHOD_PASSWORD;
            } else if (n == "unauthenticated") {
                m = KQAUTHN_METHOD_UNAUTHENTICATED;
            } else if (n == "token-card") {
                m = KQAUTHN_METHOD_TOKEN;
            } else if (n == "ssl" || n == "certificate") {
                m = KQAUTHN_METHOD_CERTIFICATE;
            } else if (n == "ext-auth-interface") {
                m = KQAUTHN_METHOD_EAI;
            }
        }
        *method = m;
    }
    if (status != nullptr) {
        *status = st;
    }
    return st;
}

uint32_t kqauthn_level_count(void) {
    Table& t = table();
    std::lock_guard g(t.lock);
    return static_cast<uint32_t>(t.levels.size());
}

}  // extern "C"

extern "C" uint32_t kqauthn_change_domain_password(const char* method, const char* user,
                                                   const char* old_password,
                                                   const char* new_password, const char*,
                                                   uint32_t* status) {
    uint32_t st = 0;
    std::string name = method != nullptr ? method : "";
    if (name.rfind("failover-", 0) == 0) {
        name.erase(0, 9);
    }
    ksreg::Registry* reg = nullptr;
    if (user == nullptr || *user == '\0') {
        st = KQAUTHN_E_BAD_ARGUMENT;
    } else if (old_password == nullptr || *old_password == '\0' || new_password == nullptr ||
               *new_password == '\0') {
        st = KQAUTHN_E_EMPTY_PASSWORD;
    } else if (name != "password") {
        st = KQAUTHN_E_UNKNOWN_METHOD;
    } else if (uint32_t rst = 0; (reg = ksreg::registry(&rst)) == nullptr) {
        st = login_status(rst == 0 ? ksreg::REG_SERVER_DOWN : rst);
    } else {
        int policy = -1;
        uint32_t r = reg->change_password(user, old_password, new_password, &policy);
        if (r == ksreg::REG_CONSTRAINT_VIOLATION) {
            // The password policy's reasons (RFC draft behera-ldap-password-policy):
            // 6 too short, 7 changed too soon, 8 used before.
            st = policy == 6                 ? KQAUTHN_E_POLICY_LENGTH
                 : policy == 7 || policy == 8 ? KQAUTHN_E_POLICY_HISTORY
                                              : KQAUTHN_E_POLICY;
        } else if (r == ksreg::REG_UNWILLING) {
            st = KQAUTHN_E_POLICY;
        } else {
            st = login_status(r);
        }
    }
    if (status != nullptr) {
        *status = st;
    }
    return st;
}
