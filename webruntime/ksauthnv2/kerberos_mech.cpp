// The built-in "kerberosv5" mechanism over GSSAPI. Mode 1 acquires an acceptor credential
// from a named keytab (gss_acquire_cred_from, so that two acceptors of one process can use two
// keytabs and the environment's KRB5_KTNAME plays no part), and an NTLM acceptor credential
// where the NTLM mechanism is installed, and hands out a small handle to them; mode 0 accepts
// one client token with the acceptor a handle names. GSSAPI holds a credential's lock for the
// whole of an acceptance, so a handle keeps a pool of credentials of its principal and keytab:
// each acceptance takes one that no other is using (one more is acquired only when all are in
// use, so the pool grows to the number of acceptances at once), and gives it back. The replay
// cache is the principal's on disk, shared by every credential of the pool (and by other
// processes): a token is accepted once whichever credential sees it. A Kerberos token completes in one leg;
// a raw NTLMSSP message may ask for another leg: the answer token then carries the exchange's
// context in front of it, its releaser deletes that context, and the next leg given the same
// record takes the context back.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/mechanisms.h"

namespace ksauthn {

namespace {

// A handle: the magic and the acceptor's index in the table.
constexpr char kMagic[8] = {'K', 'S', 'K', 'R', 'B', '5', 'A', 'C'};
constexpr uint32_t kHandleLength = 16;

// The credentials of one handle: those not in use wait in `idle`. `first` is the one the
// handle was made with; when no other can be had it is shared (GSSAPI then takes turns).
struct Slot {
    std::string service;
    std::string keytab;
    gss_cred_id_t first = GSS_C_NO_CREDENTIAL;
    gss_cred_id_t ntlm = GSS_C_NO_CREDENTIAL;  // the NTLM acceptor of the same handle, or none
    std::vector<gss_cred_id_t> idle;           // pooled Kerberos credentials not in use
    size_t pooled = 0;                         // pooled credentials made, idle or in use
    bool released = false;
};

constexpr size_t kMaxPooled = 64;

struct Acceptors {
    std::mutex lock;
    std::vector<Slot> slots;  // kept for the process's life; reset() releases them
    std::string service;
    std::string keytab;
};

Acceptors& acceptors() {
    static Acceptors* a = new Acceptors;
    return *a;
}

gss_OID_desc kKrb5Mech = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// 1.3.6.1.4.1.311.2.2.10
gss_OID_desc kNtlmMech = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

bool is_ntlmssp(const void* token, uint32_t length) {
    return length >= 12 && std::memcmp(token, "NTLMSSP\0", 8) == 0;
}

// An answer token that keeps the exchange's context until the next leg.
struct Pending {
    char magic[8];
    gss_ctx_id_t ctx;
};
static_assert(sizeof(Pending) == 16);
constexpr char kPendingMagic[8] = {'K', 'S', 'N', 'T', 'L', 'M', 'C', 'X'};

Pending* pending_of(void* output) {
    return reinterpret_cast<Pending*>(static_cast<char*>(output) - sizeof(Pending));
}

void release_pending(void* output) {
    if (output == nullptr) {
        return;
    }
    Pending* p = pending_of(output);
    OM_uint32 minor = 0;
    if (p->ctx != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&minor, &p->ctx, GSS_C_NO_BUFFER);
    }
    std::free(p);
}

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

// A Kerberos acceptor credential of the service from the keytab.
uint32_t acquire_krb5(const std::string& service, const std::string& keytab,
                      gss_cred_id_t* cred) {
    *cred = GSS_C_NO_CREDENTIAL;
    uint32_t st = 0;
    gss_name_t name = import_service(service, &st);
    if (st != 0) {
        return st;
    }
    gss_key_value_element_desc element{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &element};
    gss_OID_set_desc mechs{1, &kKrb5Mech};
    OM_uint32 minor = 0;
    OM_uint32 major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                            &store, cred, nullptr, nullptr);
    gss_release_name(&minor, &name);
    if (major != GSS_S_COMPLETE) {
        *cred = GSS_C_NO_CREDENTIAL;
        return KQAUTHN_E_NOT_CONFIGURED;
    }
    return 0;
}

// A Kerberos credential of the slot for one acceptance: an idle pooled one, a new one while
// the pool may grow, else the slot's first (shared). *pooled says whether to give it back.
gss_cred_id_t take_krb5(uint64_t index, bool* pooled) {
    Acceptors& a = acceptors();
    std::string service;
    std::string keytab;
    {
        std::lock_guard g(a.lock);
        if (index >= a.slots.size() || a.slots[index].released) {
            *pooled = false;
            return GSS_C_NO_CREDENTIAL;
        }
        Slot& slot = a.slots[index];
        if (!slot.idle.empty()) {
            gss_cred_id_t cred = slot.idle.back();
            slot.idle.pop_back();
            *pooled = true;
            return cred;
        }
        if (slot.pooled >= kMaxPooled) {
            *pooled = false;
            return slot.first;
        }
        ++slot.pooled;
        service = slot.service;
        keytab = slot.keytab;
    }
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    acquire_krb5(service, keytab, &cred);
    std::lock_guard g(a.lock);
    Slot& slot = a.slots[index];
    if (cred == GSS_C_NO_CREDENTIAL || slot.released) {
        --slot.pooled;
        if (cred != GSS_C_NO_CREDENTIAL) {
            OM_uint32 minor = 0;
            gss_release_cred(&minor, &cred);
        }
        *pooled = false;
        return slot.released ? GSS_C_NO_CREDENTIAL : slot.first;
    }
    *pooled = true;
    return cred;
}

void give_back_krb5(uint64_t index, gss_cred_id_t cred) {
    Acceptors& a = acceptors();
    std::lock_guard g(a.lock);
    Slot& slot = a.slots[index];
    if (slot.released) {
        OM_uint32 minor = 0;
        gss_release_cred(&minor, &cred);
        --slot.pooled;
        return;
    }
    slot.idle.push_back(cred);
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
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    if (uint32_t st = acquire_krb5(service, keytab, &cred); st != 0) {
        return st;
    }
    OM_uint32 minor = 0;
    auto* bytes = static_cast<unsigned char*>(std::malloc(kHandleLength));
    if (bytes == nullptr) {
        gss_release_cred(&minor, &cred);
        return KQAUTHN_E_NO_MEMORY;
    }
    // NTLM needs no keytab: the mechanism checks the client against its own user source.
    gss_OID_set_desc ntlmMechs{1, &kNtlmMech};
    gss_cred_id_t ntlm = GSS_C_NO_CREDENTIAL;
    if (gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &ntlmMechs, GSS_C_ACCEPT, &ntlm,
                         nullptr, nullptr) != GSS_S_COMPLETE) {
        ntlm = GSS_C_NO_CREDENTIAL;
    }
    uint64_t index = 0;
    {
        std::lock_guard g(a.lock);
        index = a.slots.size();
        Slot& slot = a.slots.emplace_back();
        slot.service = std::move(service);
        slot.keytab = std::move(keytab);
        slot.first = cred;
        slot.ntlm = ntlm;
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
    // The previous leg's answer: its context goes on, the rest is released.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    if (d->output != nullptr && d->release_output == release_pending &&
        std::memcmp(pending_of(d->output)->magic, kPendingMagic, sizeof kPendingMagic) == 0) {
        Pending* p = pending_of(d->output);
        ctx = p->ctx;
        std::free(p);
    } else if (d->output != nullptr) {
        (d->release_output != nullptr ? d->release_output : std::free)(d->output);
    }
    d->output = nullptr;
    d->output_length = 0;
    d->release_output = std::free;
    d->release_credential = std::free;
    OM_uint32 minor = 0;
    struct CtxGuard {
        gss_ctx_id_t* ctx;
        ~CtxGuard() {
            OM_uint32 m = 0;
            if (*ctx != GSS_C_NO_CONTEXT) {
                gss_delete_sec_context(&m, ctx, GSS_C_NO_BUFFER);
            }
        }
    } guard{&ctx};
    if (d->credential == nullptr || d->credential_length != kHandleLength ||
        std::memcmp(d->credential, kMagic, sizeof kMagic) != 0 || d->token == nullptr ||
        d->token_length == 0) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    uint64_t index = 0;
    std::memcpy(&index, d->credential + 8, sizeof index);
    const bool ntlm = is_ntlmssp(d->token, d->token_length);
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    bool pooled = false;
    if (ntlm) {
        Acceptors& a = acceptors();
        std::lock_guard g(a.lock);
        if (index >= a.slots.size() || a.slots[index].released) {
            return KQAUTHN_E_BAD_ARGUMENT;
        }
        cred = a.slots[index].ntlm;
        if (cred == GSS_C_NO_CREDENTIAL) {
            return KQAUTHN_E_FAILED;  // an NTLM message without the NTLM mechanism
        }
    } else if ((cred = take_krb5(index, &pooled)) == GSS_C_NO_CREDENTIAL) {
        return KQAUTHN_E_BAD_ARGUMENT;
    }
    // The pooled credential goes back once the acceptance is done with it, its context gone.
    struct CredReturn {
        uint64_t index;
        gss_cred_id_t cred;
        bool pooled;
        gss_ctx_id_t* ctx;
        ~CredReturn() {
            if (pooled) {
                OM_uint32 m = 0;
                if (*ctx != GSS_C_NO_CONTEXT) {
                    gss_delete_sec_context(&m, ctx, GSS_C_NO_BUFFER);
                }
                give_back_krb5(index, cred);
            }
        }
    } credReturn{index, cred, pooled, &ctx};
    gss_buffer_desc in{d->token_length, const_cast<void*>(d->token)};
    // A negotiate message without its version field (32 bytes) is given the field, zero,
    // which the NTLM mechanism's decoder needs.
    std::string padded;
    if (ntlm && ctx == GSS_C_NO_CONTEXT && d->token_length < 40 &&
        std::memcmp(d->token, "NTLMSSP\0\1\0\0\0", 12) == 0) {
        padded.assign(static_cast<const char*>(d->token), d->token_length);
        padded.resize(40, '\0');
        in = {padded.size(), padded.data()};
    }
    gss_buffer_desc out{0, nullptr};
    gss_name_t client = GSS_C_NO_NAME;
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                             &client, nullptr, &out, nullptr, nullptr, nullptr);
    if (ntlm && major == GSS_S_CONTINUE_NEEDED && out.length != 0) {
        auto* p = static_cast<Pending*>(std::malloc(sizeof(Pending) + out.length));
        if (p == nullptr) {
            gss_release_buffer(&minor, &out);
            gss_release_name(&minor, &client);
            return KQAUTHN_E_NO_MEMORY;
        }
        std::memcpy(p->magic, kPendingMagic, sizeof kPendingMagic);
        p->ctx = ctx;
        ctx = GSS_C_NO_CONTEXT;
        std::memcpy(p + 1, out.value, out.length);
        d->output = p + 1;
        d->output_length = static_cast<uint32_t>(out.length);
        d->release_output = release_pending;
        gss_release_buffer(&minor, &out);
        gss_release_name(&minor, &client);
        return KQAUTHN_E_CONTINUE;
    }
    // A Kerberos exchange completes in one leg, NTLM in two of the acceptor's; else refused.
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
    if (st == 0) {
        gss_buffer_desc shown{0, nullptr};
        if (gss_display_name(&minor, client, &shown, nullptr) != GSS_S_COMPLETE) {
            st = KQAUTHN_E_FAILED;
        } else {
            std::string principal(static_cast<const char*>(shown.value), shown.length);
            gss_release_buffer(&minor, &shown);
            size_t at = principal.rfind('@');
            size_t slash = principal.find('\\');
            if (d->multi_domain == 0 && at != std::string::npos) {
                principal.erase(at);
            } else if (d->multi_domain == 0 && ntlm && slash != std::string::npos) {
                principal.erase(0, slash + 1);  // an NTLM name is DOMAIN\user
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
    // The slots stay (released) so that an old handle never names a later acceptor; a pooled
    // credential in use is released when its acceptance gives it back.
    for (Slot& slot : a.slots) {
        if (slot.released) {
            continue;
        }
        slot.released = true;
        gss_release_cred(&minor, &slot.first);
        if (slot.ntlm != GSS_C_NO_CREDENTIAL) {
            gss_release_cred(&minor, &slot.ntlm);
        }
        for (gss_cred_id_t& c : slot.idle) {
            gss_release_cred(&minor, &c);
            --slot.pooled;
        }
        slot.idle.clear();
    }
}

}  // namespace ksauthn
