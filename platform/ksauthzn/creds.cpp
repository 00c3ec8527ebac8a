// Credentials of the authorization API and the identities they are made from.
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksauthzn/identity.h"
#include "platform/ksutil/stanza_line.h"

namespace ksazn {

namespace {

bool parse_long(const std::string& s, long long* out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

std::string older_ip_form(uint32_t host_order) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", __builtin_bswap32(host_order));
    return hex;
}

Subject derive_subject(const AttrList& attrs) {
    Subject s;
    const std::string* mech = attrs.first_text(azn_cred_mech_id);
    const std::string* name = attrs.first_text(azn_cred_principal_name);
    s.authenticated = name != nullptr && !name->empty() &&
                      !(mech != nullptr && strcasecmp(mech->c_str(), KQ_UNAUTH) == 0);
    s.mech_unauth = mech == nullptr || strcasecmp(mech->c_str(), KQ_UNAUTH) == 0;
    if (name != nullptr) {
        s.principal_name = *name;
    }
    if (s.authenticated) {
        s.user = ks_lower_ascii(*name);
        if (const auto* groups = attrs.find(azn_cred_groups)) {
            for (const auto& g : *groups) {
                if (g.type == AZN_VALUE_TYPE_STRING || g.type == AZN_VALUE_TYPE_CODESET_STRING) {
                    s.groups.push_back(ks_lower_ascii(g.bytes));
                }
            }
        }
    }
    long long v = 0;
    if (const std::string* level = attrs.first_text(KSAZN_AUTHENTICATION_LEVEL);
        level != nullptr && parse_long(*level, &v) && v >= 0 && v <= INT32_MAX) {
        s.level = static_cast<int32_t>(v);
    }
    if (const std::string* t = attrs.first_text(azn_cred_auth_time);
        t != nullptr && parse_long(*t, &v)) {
        s.auth_time = v;
    }
    // The client address: the text form first, then the older hexadecimal form (bytes in
    // reverse order).
    in_addr a{};
    if (const std::string* addr = attrs.first_text(azn_cred_network_address_str);
        addr != nullptr && inet_pton(AF_INET, addr->c_str(), &a) == 1) {
        s.ipv4 = ntohl(a.s_addr);
    } else if (const std::string* hex = attrs.first_text(azn_cred_ip_address);
               hex != nullptr && parse_long(*hex, &v) && v >= 0 && v <= 0xFFFFFFFFLL) {
        s.ipv4 = __builtin_bswap32(static_cast<uint32_t>(v));
    }
    return s;
}

std::shared_ptr<const Subject> subject_of(const CredsBody& body) {
    std::lock_guard g(body.subject_lock);
    if (!body.subject) {
        body.subject = std::make_shared<const Subject>(derive_subject(body.attrs));
        body.subject_ready.store(body.subject.get(), std::memory_order_release);
    }
    return body.subject;
}

std::shared_ptr<const Subject> subject_of(const Creds& creds) {
    return subject_of(*creds.snapshot());
}

const Subject& subject_in(const CredsBody& body) {
    // Once derived, read without the body's lock: decisions on many threads share the
    // session's body, and a lock taken per decision moved its line between their cores.
    if (const Subject* s = body.subject_ready.load(std::memory_order_acquire)) {
        return *s;
    }
    return *subject_of(body);
}

HandleTable<Creds>& credentials() {
    return TableOf<Creds>::get();
}

azn_creds_h_t new_creds(AttrList attrs) {
    auto c = std::make_shared<Creds>();
    c->body->attrs = std::move(attrs);
    return credentials().add(std::move(c));
}

bool share_creds(azn_creds_h_t handle, azn_creds_h_t* copy) {
    auto c = credentials().find(handle);
    if (!c) {
        return false;
    }
    std::shared_ptr<CredsBody> body;
    {
        std::lock_guard g(c->lock);
        c->mark_shared();  // written once: the session's credential is read by many threads
        body = c->body;
    }
    *copy = credentials().add(std::make_shared<Creds>(std::move(body), true));
    return true;
}

bool replace_creds(azn_creds_h_t handle, AttrList attrs) {
    auto c = credentials().find(handle);
    if (!c) {
        return false;
    }
    auto fresh = std::make_shared<CredsBody>();
    fresh->attrs = std::move(attrs);
    std::lock_guard g(c->lock);
    c->body = std::move(fresh);
    c->shared = false;
    c->shared_body.store(nullptr, std::memory_order_release);
    return true;
}

std::optional<AttrList> creds_attrs(azn_creds_h_t handle) {
    auto c = credentials().find(handle);
    if (!c) {
        return std::nullopt;
    }
    std::lock_guard g(c->lock);
    return c->body->attrs;
}

AttrList unauth_attrs(const char* qop, const char* user_info, const char* browser_info) {
    AttrList a;
    a.set(azn_cred_principal_name, Value::text(KSAZN_UNAUTH_PRINCIPAL));
    a.set(azn_cred_mech_id, Value::text(KQ_UNAUTH));
    a.set(azn_cred_auth_method, Value::text("unauthenticated"));
    if (qop != nullptr && *qop != '\0') {
        a.set(azn_cred_qop_info, Value::text(qop));
    }
    if (user_info != nullptr && *user_info != '\0') {
        a.set(azn_cred_user_info, Value::text(user_info));
    }
    if (browser_info != nullptr && *browser_info != '\0') {
        a.set(azn_cred_browser_info, Value::text(browser_info));
    }
    return a;
}

namespace {

void set_text(AttrList& a, const char* name, const char* value) {
    if (value != nullptr && *value != '\0') {
        a.set(name, Value::text(value));
    }
}

// The connection fields of a trusted identity record.
void add_connection(AttrList& a, const azn_authdefault2_t& rec) {
    set_text(a, azn_cred_auth_method, rec.auth_method);
    set_text(a, azn_cred_qop_info, rec.qop);
    set_text(a, azn_cred_user_info, rec.user_info);
    set_text(a, azn_cred_browser_info, rec.browser_info);
    set_text(a, azn_cred_authnmech_info, rec.authnmech_info);
    set_text(a, azn_cred_ip_family, rec.ip_family);
    set_text(a, azn_cred_network_address_str, rec.network_address);
    if (rec.ipaddr != 0) {
        a.set(azn_cred_ip_address, Value::text(older_ip_form(rec.ipaddr)));
    }
    char hex[16];
    if (rec.network_address_bin != nullptr) {
        std::snprintf(hex, sizeof hex, "0x%08X", ntohl(*rec.network_address_bin));
        a.set(azn_cred_network_address_bin, Value::text(hex));
    }
}

// The credential of an attribute call on subject 0.
azn_status_t subject_creds(azn_creds_h_t creds, uint32_t subject_index, const char* name,
                           std::shared_ptr<Creds>* out) {
    if (name == nullptr || *name == '\0') {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    if (subject_index != 0) {
        return status(AZN_S_INVALID_SUBJECT_INDEX);
    }
    *out = credentials().find(creds);
    return *out ? 0 : status(AZN_S_INVALID_CREDS_HDL);
}

// A copy of the attributes of subject 0, for a call with an out pointer.
azn_status_t subject_attrs(azn_creds_h_t creds, uint32_t subject_index, const void* out,
                           std::optional<AttrList>* attrs) {
    if (out == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (subject_index != 0) {
        return status(AZN_S_INVALID_SUBJECT_INDEX);
    }
    *attrs = creds_attrs(creds);
    return *attrs ? 0 : status(AZN_S_INVALID_CREDS_HDL);
}

azn_status_t hand_out(AttrList attrs, azn_creds_h_t* out) {
    if (*out != AZN_C_INVALID_HANDLE && replace_creds(*out, attrs)) {
        return 0;
    }
    *out = new_creds(std::move(attrs));
    return 0;
}

}  // namespace

}  // namespace ksazn

using namespace ksazn;

extern "C" {

azn_status_t azn_creds_create(azn_creds_h_t* creds) {
    if (creds == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    *creds = new_creds({});
    return 0;
}

azn_status_t azn_creds_delete(azn_creds_h_t* creds) {
    if (creds == nullptr || *creds == AZN_C_INVALID_HANDLE) {
        return 0;
    }
    bool known = credentials().remove(*creds);
    *creds = AZN_C_INVALID_HANDLE;
    return known ? 0 : status(AZN_S_INVALID_CREDS_HDL);
}

azn_status_t azn_creds_copy(azn_creds_h_t creds, azn_creds_h_t* copy) {
    if (copy == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    // The copy shares the attributes until either side changes them.
    return share_creds(creds, copy) ? 0 : status(AZN_S_INVALID_CREDS_HDL);
}

azn_status_t ksazn_creds_copy_again(azn_creds_h_t creds, azn_creds_h_t* copy) {
    if (copy == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (*copy != AZN_C_INVALID_HANDLE) {
        // The kept copy pins the body it shares, so an equal address is that same body (a
        // shared body is never changed in place).
        const CredsBody* kept = nullptr;
        credentials().peek(*copy, [&](const Creds& k) {
            kept = k.shared_body.load(std::memory_order_acquire);
        });
        const CredsBody* now = nullptr;
        if (kept != nullptr) {
            credentials().peek(creds, [&](const Creds& c) {
                now = c.shared_body.load(std::memory_order_acquire);
            });
        }
        if (kept != nullptr && now == kept) {
            return 0;
        }
        azn_creds_delete(copy);
    }
    return azn_creds_copy(creds, copy);
}

azn_status_t azn_creds_modify(azn_creds_h_t creds, uint32_t subject_index, azn_attrlist_h_t list,
                              azn_creds_h_t* new_creds_out) {
    std::optional<AttrList> attrs;
    if (azn_status_t st = subject_attrs(creds, subject_index, new_creds_out, &attrs); st != 0) {
        return st;
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    for (const auto& [name, values] : l->entries()) {
        attrs->erase(name);
        for (const auto& v : values) {
            attrs->add(name, v);
        }
    }
    *new_creds_out = new_creds(std::move(*attrs));
    return 0;
}

azn_status_t azn_creds_get_attrlist_for_subject(azn_creds_h_t creds, uint32_t subject_index,
                                                azn_attrlist_h_t* list) {
    std::optional<AttrList> attrs;
    if (azn_status_t st = subject_attrs(creds, subject_index, list, &attrs); st != 0) {
        return st;
    }
    *list = new_attrlist(std::move(*attrs));
    return 0;
}

azn_status_t azn_creds_get_attr_value_string(azn_creds_h_t creds, uint32_t subject_index,
                                             const char* name, azn_string_t* value) {
    if (value == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    *value = nullptr;
    std::shared_ptr<Creds> c;
    if (azn_status_t st = subject_creds(creds, subject_index, name, &c); st != 0) {
        return st;
    }
    std::lock_guard g(c->lock);
    const std::string* text = c->body->attrs.first_text(name);
    if (text == nullptr) {
        return status(AZN_S_ATTR_NOT_FOUND);
    }
    *value = strdup(text->c_str());
    return *value != nullptr ? 0 : failure(KSAZN_E_NO_MEMORY);
}

extern "C++" {
namespace {

// take(principal) on the authenticated principal's name of creds, read under the credential's
// lock (which keeps the body as it is; no reference taken); 0 without doing so when the
// credential is unauthenticated or has no name.
template <typename Take>
azn_status_t with_principal(azn_creds_h_t creds, Take take) {
    auto c = credentials().find(creds);
    if (!c) {
        return status(AZN_S_INVALID_CREDS_HDL);
    }
    std::lock_guard g(c->lock);
    const Subject& s = subject_in(*c->body);
    if (s.mech_unauth || !s.principal_name) {
        return 0;
    }
    return take(*s.principal_name);
}

}  // namespace
}

azn_status_t ksazn_creds_get_principal(azn_creds_h_t creds, azn_string_t* name) {
    if (name == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    *name = nullptr;
    return with_principal(creds, [name](const std::string& principal) -> azn_status_t {
        // The length is known: one copy, no scan for the end.
        auto* copy = static_cast<char*>(malloc(principal.size() + 1));
        if (copy == nullptr) {
            return failure(KSAZN_E_NO_MEMORY);
        }
        std::memcpy(copy, principal.c_str(), principal.size() + 1);
        *name = copy;
        return 0;
    });
}

azn_status_t ksazn_creds_get_principal_into(azn_creds_h_t creds, char* buffer, size_t capacity,
                                           ptrdiff_t* length) {
    if (length == nullptr || (buffer == nullptr && capacity != 0)) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    *length = -1;
    return with_principal(creds, [=](const std::string& principal) -> azn_status_t {
        *length = static_cast<ptrdiff_t>(principal.size());
        if (principal.size() < capacity) {
            std::memcpy(buffer, principal.c_str(), principal.size() + 1);
        }
        return 0;
    });
}

azn_status_t azn_creds_set_attr_value_string(azn_creds_h_t creds, uint32_t subject_index,
                                             const char* name, const char* value) {
    if (value == nullptr) {
        return status(AZN_S_INVALID_STRING_VALUE);
    }
    std::shared_ptr<Creds> c;
    if (azn_status_t st = subject_creds(creds, subject_index, name, &c); st != 0) {
        return st;
    }
    std::lock_guard g(c->lock);
    // The same single text again changes nothing (and copies nothing of a shared body).
    const std::vector<Value>* now = c->body->attrs.find(name);
    if (now != nullptr && now->size() == 1 && (*now)[0].type == AZN_VALUE_TYPE_STRING &&
        (*now)[0].bytes == value) {
        return 0;
    }
    c->writable().set(name, Value::text(value));
    return 0;
}

azn_status_t azn_creds_num_of_subjects(azn_creds_h_t creds, uint32_t* count) {
    if (count == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (!credentials().find(creds)) {
        return status(AZN_S_INVALID_CREDS_HDL);
    }
    *count = 1;
    return 0;
}

azn_status_t azn_id_get_creds2(const char*, const char* mechanism, azn_buffer_t info,
                               azn_creds_h_t* out) {
    if (out == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (mechanism != nullptr && strcasecmp(mechanism, KQ_UNAUTH) == 0) {
        // Either no information or the 128-byte record with the QoP, user and browser
        // texts at offsets 24, 32 and 40.
        const char* qop = nullptr;
        const char* user_info = nullptr;
        const char* browser = nullptr;
        if (info != nullptr && info->value != nullptr && info->length >= 48) {
            const auto* fields = static_cast<const char* const*>(info->value);
            qop = fields[3];
            user_info = fields[4];
            browser = fields[5];
        }
        return hand_out(unauth_attrs(qop, user_info, browser), out);
    }
    if (mechanism != nullptr && *mechanism != '\0') {
        return status(AZN_S_INVALID_MECHANISM);
    }
    if (info == nullptr || info->value == nullptr || info->length < sizeof(azn_authdefault2_t)) {
        return status(AZN_S_INVALID_MECHANISM_INFO);
    }
    const auto& rec = *static_cast<const azn_authdefault2_t*>(info->value);
    if (rec.user == nullptr || *rec.user == '\0') {
        return status(AZN_S_INVALID_MECHANISM_INFO);
    }
    AttrList attrs;
    azn_status_t st = identity_attrs_for_user(rec.user, &attrs);
    if (st != 0) {
        return st;
    }
    add_connection(attrs, rec);
    return hand_out(std::move(attrs), out);
}

azn_status_t azn_id_get_creds(const char* authority, const char* mechanism, azn_buffer_t info,
                              azn_creds_h_t* out) {
    return azn_id_get_creds2(authority, mechanism, info, out);
}

}  // extern "C"
