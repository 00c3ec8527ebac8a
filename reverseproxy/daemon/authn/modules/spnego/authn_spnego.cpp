// SPNEGO authentication over the layer's "kerberosv5" mechanism.
#include "reverseproxy/daemon/authn/modules/spnego/authn_spnego.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kobr/kobr.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "webruntime/webcore/rte_log.h"

SpnegoServerCred* vx_spnego_default_cred = nullptr;
uint32_t vx_spnego_multi_domain = 0;

namespace {

constexpr char kMechanism[] = "kerberosv5";
constexpr char kDefaultPrincipal[] = " ";

[[noreturn]] void fatal(unsigned long code, const char* text) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL, static_cast<uint32_t>(code), "");
    std::fprintf(stderr, "%s\n", text);
    std::exit(1);
}

void release_outputs(kqauthn_kerberos_data_t* k) {
    if (k->output != nullptr) {
        (k->release_output != nullptr ? k->release_output : std::free)(k->output);
        k->output = nullptr;
    }
}

}  // namespace

SpnegoServerCred::SpnegoServerCred(const char* principal, unsigned char* credential,
                                   uint32_t length)
    : m_principal(principal), m_credential(credential), m_length(length) {}

SpnegoServerCred::~SpnegoServerCred() { std::free(m_credential); }

uint32_t SpnegoServerCred::hash() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_credential));
}

int SpnegoServerCred::compare(const ZObject& other) const {
    const auto* o = dynamic_cast<const SpnegoServerCred*>(&other);
    if (o == nullptr) {
        return ZObject::compare(other);
    }
    auto a = reinterpret_cast<intptr_t>(m_credential);
    auto b = reinterpret_cast<intptr_t>(o->m_credential);
    return a < b ? -1 : a > b ? 1 : 0;
}

ZObject* SpnegoServerCred::clone() const {
    auto* bytes = static_cast<unsigned char*>(std::malloc(m_length > 0 ? m_length : 1));
    if (bytes == nullptr) {
        return nullptr;
    }
    if (m_length > 0) {
        std::memcpy(bytes, m_credential, m_length);
    }
    auto* c = new (std::nothrow) SpnegoServerCred(m_principal.c_str(), bytes, m_length);
    if (c == nullptr) {
        std::free(bytes);
    }
    return c;
}

void spnego_load_principal(const char* principal, SpnegoServerCred** configuration) {
    *configuration = nullptr;
    kqauthn_kerberos_data_t k{};
    k.principal = principal;
    k.token = vx_cfg.spnego_spnego_krb_keytab_file;  // null: the layer's own setting
    k.mode = 1;
    k.multi_domain = vx_spnego_multi_domain;
    // Only the path's length is traced: the keytab holds the service's keys.
    VRWTRACE(g_vx_authn_trace, 8, "acquiring the acceptor credential (keytab path %zu bytes)\n",
             k.token != nullptr ? std::strlen(static_cast<const char*>(k.token)) : size_t{0});
    kqauthn_info_t info{};
    info.data = &k;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    authn_authenticate3(kMechanism, &info, &creds, nullptr, &st);
    azn_creds_delete(&creds);
    release_outputs(&k);
    if (k.credential == nullptr || k.credential_length == 0) {
        if (k.credential != nullptr) {
            (k.release_credential != nullptr ? k.release_credential : std::free)(k.credential);
        }
        fatal(SPNEGO_KRB_INIT_FAILED, "NTXWA2402E   Initialization of Kerberos authentication failed.");
    }
    // The bytes are kept for the life of the process and released with free.
    *configuration = new (std::nothrow) SpnegoServerCred(principal, k.credential,
                                                         k.credential_length);
    if (*configuration == nullptr) {
        fatal(SPNEGO_E_NO_MEMORY, "NTXWA0150E   Cannot allocate memory");
    }
}

void authn_spnego_init(unsigned long* status) {
    AuthnCallTrace trace("authn_spnego_init", status);
    *status = 0;
    if (vx_derived.auth_spnego[0] == 0 && vx_derived.auth_spnego[1] == 0) {
        return;
    }
    vx_spnego_multi_domain = 0;
    kobr_handle_t handle = nullptr;
    if (kobr_initialize(nullptr, &handle) == 0) {
        vx_spnego_multi_domain = kobr_check_multidomain(handle, nullptr) != 0 ? 1 : 0;
        kobr_terminate(handle);
    }
    if (vx_cfg.spnego_use_domain_qualified_name != 0) {
        vx_spnego_multi_domain = 1;
    }
    if (vx_spnego_default_cred == nullptr) {
        spnego_load_principal(kDefaultPrincipal, &vx_spnego_default_cred);
    }
}

void authn_spnego_shutdown() {
    delete vx_spnego_default_cred;
    vx_spnego_default_cred = nullptr;
    vx_spnego_multi_domain = 0;
}

void spnego_decode_token(const char* token, uint32_t length, kqauthn_kerberos_data_t* record,
                         spnego_token** negToken, unsigned long* status) {
    *status = 0;
    *negToken = nullptr;
    // "TlRMTVNT" is the base64 form of "NTLMSSP": NTLM is refused before any decoding.
    if (token != nullptr && length >= 8 && std::strncmp(token, "TlRMTVNT", 8) == 0) {
        *status = SPNEGO_NTLM_DATA;
        return;
    }
    unsigned char* mech = nullptr;
    uint32_t mechLength = 0;
    spnego_token* t = nullptr;
    uint32_t rc = SPNEGO_FAILED;
    if (token != nullptr) {
        rc = spnegoGetMechToken(token, length, &mech, &mechLength, &t);
    }
    if (rc != SPNEGO_OK || t == nullptr || mech == nullptr || mechLength == 0 ||
        (t->type != SPNEGO_NEG_TOKEN_INIT && t->type != SPNEGO_KERBEROS_V5)) {
        spnegoFree(&t);
        *status = rc == SPNEGO_NO_MEMORY ? SPNEGO_E_NO_MEMORY : SPNEGO_INVALID_HEADER;
        return;
    }
    record->token = mech;
    record->token_length = mechLength;
    *negToken = t;
}

azn_creds_h_t getSPNEGOCred(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                            const char* token, uint32_t length, char** userName,
                            unsigned long* status) {
    AuthnCallTrace trace("getSPNEGOCred", status);
    *status = 0;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    kqauthn_info_t info{};
    fillAuthnClientInfo(context, &info);
    const SpnegoServerCred* server = vx_spnego_default_cred;
    kqauthn_kerberos_data_t k{};
    spnego_token* negToken = nullptr;
    if (server == nullptr) {
        *status = SPNEGO_SERVER_ERROR;
    } else {
        // Each request hands the layer its own copy of the acceptor's bytes.
        k.credential = static_cast<unsigned char*>(std::malloc(server->length()));
        if (k.credential == nullptr) {
            *status = SPNEGO_E_NO_MEMORY;
        } else {
            std::memcpy(k.credential, server->credential(), server->length());
            k.credential_length = server->length();
            k.mode = 0;
            spnego_decode_token(token, length, &k, &negToken, status);
        }
    }
    if (*status == 0) {
        k.principal = server->principal();
        k.multi_domain = vx_spnego_multi_domain;
        info.data = &k;
        uint32_t st = 0;
        authn_authenticate3(kMechanism, &info, &creds, userName, &st);
        *status = st;
    }
    if (*status != 0) {
        VRWTRACE(g_vx_authn_trace, 8, "SPNEGO authentication failed: 0x%8.8lx\n", *status);
        http_error(context, request, response, static_cast<uint32_t>(*status));
    }
    release_outputs(&k);
    std::free(k.credential);
    spnegoFree(&negToken);
    return creds;
}
