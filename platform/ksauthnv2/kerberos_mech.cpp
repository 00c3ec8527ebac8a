// The built-in "kerberosv5" mechanism over GSSAPI. Mode 1 acquires an acceptor credential
// from a named keytab (gss_acquire_cred_from, so that two acceptors of one process can use two
// keytabs and the environment's KRB5_KTNAME plays no part) and hands out a small handle to
// it; mode 0 accepts one client token with the acceptor a handle names.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksauthnv2/mechanisms.h"

namespace ksauthn {

namespace {

// A handle: the magic and the acceptor's index in the table.
constexpr char kMagic[8] = {'K', 'S', 'K', 'R', 'B', '5', 'A', 'C'};
constexpr uint32_t kHandleLength = 16;

struct Acceptors {
    std::mutex lock;
    std::vector<gss_cred_id_t> creds;  // kept for the process's life; reset() releases them
    std::string service;
    std::string keytab;
};

Acceptors& acceptors() {
    static Acceptors* a = new Acceptors;
    return *a;
}

gss_OID_desc kKrb5Mech = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

// A name with "/" is a principal ("HTTP/host@REALM"), otherwise a host-based service
// ("HTTP@host"); empty: none (any key of the keytab).
gss_name_t import_service(const std::string& text, uint32_t* st) {
    *st = 0;
    if (text.empty()) {
        return GSS_C_NO_NAME;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
    gss_name_t name = GSS_C_NO_NAME;
    gss_OID type = text.find('/') != std::string::npos
                       ? const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME)
                       : GSS_C_NT_HOSTBASED_SERVICE;
    if (gss_import_name(&minor, &b, type, &name) != GSS_S_COMPLETE) {
        *st = KQAUTHN_E_BAD_ARGUMENT;
        return GSS_C_NO_NAME;
    }
    return name;
}

uint32_t acquire(kqauthn_kerberos_data_t* d) {
    Acceptors& a = acceptors();
    std::string service;
    std::string keytab;
    {
        std::lock_guard g(a.lock);
        service = d->principal == nullptr || std::strcmp(d->principal, " ") == 0
                      ? a.service
                      : std::string(d->principal);
        keytab = d->token != nullptr ? std::string(static_cast<const char*>(d->token)) : a.keytab;
    }
    if (keytab.empty()) {
        return KQAUTHN_E_NOT_CONFIGURED;
    }
    uint32_t st = 0;
    gss_name_t name = import_service(service, &st);
    if (st != 0) {
        return st;
    }
    gss_key_value_element_desc element{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &element};
    gss_OID_set_desc mechs{1, &kKrb5Mech};
    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                            &store, &cred, nullptr, nullptr);
    gss_release_name(&minor, &name);
    if (major != GSS_S_COMPLETE) {
        return KQAUTHN_E_NOT_CONFIGURED;
    }
    auto* bytes = static_cast<unsigned char*>(std::malloc(kHandleLength));
    if (bytes == nullptr) {
        gss_release_cred(&minor, &cred);
        return KQAUTHN_E_NO_MEMORY;
    }
    uint64_t index = 0;
    {
        std::lock_guard g(a.lock);
        index = a.creds.size();
        a.creds.push_back(cred);
    }
    std::memcpy(bytes, kMagic, sizeof kMagic);
    std::memcpy(bytes + 8, &index, sizeof index);
    d->credential = bytes;
    d->credential_length = kHandleLength;
    d->release_credential = std::free;
    d->release_output = std::free;
    return 0;
}

uint32_t accept(kqauthn_kerberos_data_t* d, std::string* user) {
    d->output = nullptr;
    d->output_length = 0;
    d->release_output = std::free;
    d->release_credential = std::free;
    if (d->credential == nullptr || d->credential_length != kHandleLength ||
        std::memcmp(d->credential, kMagic, sizeof kMagic) != 0 || d->token == nullptr ||
        d->token_length == 0) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    uint64_t index = 0;
    std::memcpy(&index, d->credential + 8, sizeof index);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    {
        Acceptors& a = acceptors();
        std::lock_guard g(a.lock);
        if (index >= a.creds.size() || a.creds[index] == GSS_C_NO_CREDENTIAL) {
            return KQAUTHN_E_BAD_ARGUMENT;
        }
        cred = a.creds[index];
    }
    OM_uint32 minor = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc in{d->token_length, const_cast<void*>(d->token)};
    gss_buffer_desc out{0, nullptr};
    gss_name_t client = GSS_C_NO_NAME;
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                             &client, nullptr, &out, nullptr, nullptr, nullptr);
    // A Kerberos exchange completes in one leg; anything else is refused.
    uint32_t st = major == GSS_S_COMPLETE ? 0 : KQAUTHN_E_FAILED;
    if (st == 0 && out.length != 0) {
        d->output = std::malloc(out.length);
        if (d->output == nullptr) {
            st = KQAUTHN_E_NO_MEMORY;
        } else {
            std::memcpy(d->output, out.value, out.length);
            d->output_length = static_cast<uint32_t>(out.length);
        }
    }
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (st == 0) {
        gss_buffer_desc shown{0, nullptr};
        if (gss_display_name(&minor, client, &shown, nullptr) != GSS_S_COMPLETE) {
            st = KQAUTHN_E_FAILED;
        } else {
            std::string principal(static_cast<const char*>(shown.value), shown.length);
            gss_release_buffer(&minor, &shown);
            size_t at = principal.rfind('@');
            if (d->multi_domain == 0 && at != std::string::npos) {
                principal.erase(at);
            }
            if (principal.empty()) {
                st = KQAUTHN_E_FAILED;
            } else {
                *user = std::move(principal);
            }
        }
    }
    gss_release_name(&minor, &client);
    if (st != 0) {
        std::free(d->output);
        d->output = nullptr;
        d->output_length = 0;
    }
    return st;
}

}  // namespace

uint32_t kerberos_login(const kqauthn_info_t* info, std::string* user) {
    auto* d = info != nullptr
                  ? static_cast<kqauthn_kerberos_data_t*>(const_cast<void*>(info->data))
                  : nullptr;
    if (d == nullptr) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    if (d->mode == 1) {
        return acquire(d);
    }
    if (d->mode != 0) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    return accept(d, user);
}

void kerberos_configure(const std::string& service, const std::string& keytab) {
    Acceptors& a = acceptors();
    std::lock_guard g(a.lock);
    a.service = service;
    a.keytab = keytab;
}

void kerberos_reset() {
    Acceptors& a = acceptors();
    std::lock_guard g(a.lock);
    OM_uint32 minor = 0;
    // The slots stay (released) so that an old handle never names a later acceptor.
    for (gss_cred_id_t& c : a.creds) {
        gss_release_cred(&minor, &c);
    }
}

}  // namespace ksauthn
