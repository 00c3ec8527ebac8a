/*
 * Serves clients over SSL/TLS: an interface holds the certificate label and the client-certificate
 * mode, its listener builds one toolkit environment from the configuration, and each accepted
 * socket gets a connector that opens its own session on that environment. The listener's
 * asRootSetup therefore has to run before a connector's setup, and setup, which does the
 * handshake, before read and write. The toolkit reaches the socket through static call-backs that
 * find their connector by a pointer stored in the session; they leave the time-out and errno there
 * for read to judge once the toolkit returns. An error while the environment is built ends the
 * process, whereas an error on a connection fails just that connection.
 */
#include "reverseproxy/daemon/ssl/vx_ssl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/server_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "reverseproxy/daemon/ssl/sid_cache.h"
#include "reverseproxy/daemon/ssl/ssl_qop.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/snoop.h"
#include "webruntime/webcore/timed_io.h"
#include "webruntime/webcore/trv_attr.h"

namespace {

constexpr uint32_t kSslCallFailed = 0x38AD54BA;  // NTXKQ1210W
constexpr uint32_t kBadLabel = 0x38CF05EE;        // NTXWA1518E
constexpr uint32_t kRoutineFailed = 0x38CF0131;  // NTXWA0305E
constexpr uint32_t kReadFailed = 0x38AD5424;     // NTXKQ1060E
constexpr uint32_t kWriteFailed = 0x38AD5425;    // NTXKQ1061E
constexpr uint32_t kCancelState = 0x38AD51CF;    // NTXKQ0463E
constexpr uint32_t kRevocationUndetermined = 0x38B9A0A5;  // NTXNS0165E
constexpr uint32_t kSslWriteFailed = 0x38AD54B0;  // NTXKQ1200E
// Used as an errno value for a broken connection: ssl_io_write sets it once an earlier transfer
// has failed, and read treats it like ECONNRESET.
constexpr int kReset = 10054;

// Environment attributes the start-up sets itself; a configured override may not touch them.
constexpr uint32_t kReserved[] = {416, 420, 415, 426, 221, 428, 427, 222, 313, 223, 312,
                                  435, 315, 201, 202, 309, 308, 204, 203, 209, 303, 210,
                                  211, 409, 408, 213, 214, 215, 417, 301, 302, 403, 404,
                                  407, 437, 438, 401, 402, 800, 806, 442, 443, 0xFFFFFFFFu};

// Set when trv_environment_init answers 207. It is process-wide and is not cleared, so listeners
// built later go straight to the second FIPS attribute, and no more than one retry happens per
// process.
bool g_fips_retry = false;

using vxserver::client_snoop;
using vxserver::client_snoop_on;

// Null and empty both count as not configured, which leaves the attribute concerned unset.
bool set(const char* text) { return text != nullptr && *text != '\0'; }

// The code is printed in hexadecimal: a return code of 407 appears in the log as 197.
void log_call_failed(const char* step, int code, const char* text) {
    vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%s%x%s", WKQ_S_SSL, VRW_SVC_WARNING,
                kSslCallFailed, step, static_cast<unsigned>(code), text);
}

// Phase 900 switches TCP_NODELAY off again, and any other phase switches it on so that small
// handshake records are not held back. A failure is logged but still answered with 0, since the
// connection works without the option, just more slowly.
int ssl_io_set_socket_options(int fd, int phase) {
    int on = phase == 900 ? 0 : 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s%s%s%d%d", WWA_S_SERVER, VRW_SVC_ERROR,
                    0x38CF0151u, "setsockopt", "ssl_io_set_socket_options", "", 0, errno);
    }
    return 0;
}

}  // namespace

// Decides for a prompt_as_needed interface whether this handshake asks for a certificate. A
// session id found in the callback cache is removed and raises the type to 509, so one cache entry
// serves one handshake; a null or unknown id gives 508. A type that is already 509 is left alone
// and consumes no entry.
void ssl_cert_prompt_callback(int* session_type, const char* sid_text) {
    if (*session_type == 509) {
        return;
    }
    *session_type = sid_text != nullptr && callback_cache_remove(sid_text, strlen(sid_text)) != 0
                        ? 509
                        : 508;
}

namespace {

// For interfaces that do not prompt: the session type stays as buildEnvironment set it.
void ssl_no_prompt_callback(int*, const char*) {}

// Shared by the sessions of all connectors, so it holds no state of a connection. The second
// record differs in leaving out the socket-option call-back, for when ssl_neg_delay_fix_disable is
// set.
trv_io_callback g_io = {VxSslConnector::ssl_io_read, VxSslConnector::ssl_io_write, nullptr,
                        ssl_io_set_socket_options, nullptr, nullptr};
trv_io_callback g_io_no_sockopt = {VxSslConnector::ssl_io_read, VxSslConnector::ssl_io_write,
                                   nullptr, nullptr, nullptr, nullptr};

// The user data is not the connector itself but the bytes of a pointer to it, as
// sslConnectionSetup stored them. Copying them out works whatever their alignment; casting
// user_data straight to a connector would give a wrong object.
VxSslConnector* connector_of(void* user_data) {
    VxSslConnector* c = nullptr;
    memcpy(&c, user_data, sizeof c);
    return c;
}

VxInterface* make_ssl_interface(const char* name, const sockaddr* address, uint32_t length,
                                uint16_t physicalPartnerPort, uint16_t webPartnerPort,
                                uint16_t webPort, h_type_e_t webType, VxWorker* worker,
                                const char* certLabel, const char* acceptClientCerts) {
    vx_client_cert_mode mode{};
    // A null mode parses as "never", so acceptClientCerts is not null inside this branch and may
    // be appended to the message.
    if (!vx_parse_client_cert_mode(acceptClientCerts, &mode)) {
        vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s", WWA_S_SERVER, VRW_SVC_FATAL,
                    0x38CF0132u,
                    (std::string(name) + ": accept-client-certs = " + acceptClientCerts).c_str());
        // The default interface takes its mode from [certificate], the others from their entry.
        const bool own = strcmp(name, "default") != 0;
        vx_config_log_place(own ? "interfaces" : "certificate", own ? name : "accept-client-certs",
                            nullptr, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR);
        exit(1);
    }
    // ssl_cert_prompt_callback looks session ids up in this cache, so it has to exist before the
    // interface takes its first handshake.
    if (mode.prompt != 0) {
        callback_cache_create();
    }
    return new VxSslInterface(name, address, length, physicalPartnerPort, webPartnerPort, webPort,
                              webType, worker, certLabel, mode);
}

}  // namespace

// Compares without regard to case; null or empty means "never". "optional" and "prompt_as_needed"
// share 508 and differ in the prompt flag: "Prompt_As_Needed" gives {508, 1}. For an unknown word
// the result is false and *mode keeps its old value.
bool vx_parse_client_cert_mode(const char* text, vx_client_cert_mode* mode) {
    static const struct {
        const char* name;
        vx_client_cert_mode mode;
    } kModes[] = {{"never", {500, 0}},
                  {"optional", {508, 0}},
                  {"prompt_as_needed", {508, 1}},
                  {"required", {509, 0}}};
    if (text == nullptr || *text == '\0') {
        *mode = {500, 0};
        return true;
    }
    for (const auto& m : kModes) {
        if (strcasecmp(text, m.name) == 0) {
            *mode = m.mode;
            return true;
        }
    }
    return false;
}

// Interfaces are made through this function pointer, so it has to be set before the first SSL
// interface is asked for.
void vx_install_ssl_interfaces() { vx_ssl_interface_maker = make_ssl_interface; }

// ---- interface ----

VxSslInterface::VxSslInterface(const char* name, const sockaddr* address, uint32_t length,
                               uint16_t physicalPartnerPort, uint16_t webPartnerPort,
                               uint16_t webPort, h_type_e_t webType, VxWorker* worker,
                               const char* certLabel, vx_client_cert_mode mode)
    : VxInterface(name, address, length, physicalPartnerPort, webPartnerPort, webPort, webType,
                  worker),
      m_certLabel(certLabel != nullptr ? certLabel : ""),
      m_mode(mode) {
    // The listener keeps a pointer back to this interface and later reads the label and the mode
    // through it, so the interface has to outlive the listener's use of them.
    m_listener = new VxSslListener(worker, this);
}

// ---- listener ----

VxSslListener::VxSslListener(VxWorker* worker, VxSslInterface* interface)
    : VxListener(worker, interface), m_sslInterface(interface) {}

VxSslListener::~VxSslListener() = default;

// Undoes as much as has been set up, so it can be called at any stage of buildEnvironment, and a
// second call finds nothing left to do.
void VxSslListener::releaseEnvironment() {
    if (m_sidCacheRegistered != 0) {
        sid_cache_shutdown();
        m_sidCacheRegistered = 0;
    }
    if (m_environment != nullptr) {
        trv_environment_close(&m_environment);
        m_environment = nullptr;
    }
}

// Does not return. The checks in buildEnvironment rely on that: the code after a failed step runs
// on without a return of its own.
void VxSslListener::fail(const char* step, int code) {
    // The text is taken before the environment, which holds what it found wrong, is released.
    const std::string why = VRWTRVAttr_failure_text(code, m_environment);
    releaseEnvironment();
    vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%s%s", WKQ_S_SSL,
                VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, VRWTRVATTR_TOOLKIT_FAILURE, step,
                why.c_str());
    exit(1);
}

// Opens the environment, sets its attributes, applies the configured overrides, registers the
// session cache and initialises. The loop goes round a second time just when initialisation
// answers 207 for the first time; every attribute is then set again, because the new environment
// starts without them.
void VxSslListener::buildEnvironment() {
    const vx_config_settings& c = vx_cfg;
    for (;;) {
        // True on the second round: the cache was registered with the environment that has just
        // been closed and must go before a new one is created.
        if (m_sidCacheRegistered != 0) {
            sid_cache_shutdown();
            m_sidCacheRegistered = 0;
        }
        int rc = trv_environment_open(&m_environment);
        if (rc != 0) {
            fail("trv_environment_open", rc);
        }
        // Taken after the open, so on a retry the helpers below work on the new handle and not on
        // the closed one.
        trv_handle e = m_environment;
        auto enum_ = [&](int id, int value, const char* step) {
            int r = trv_attribute_set_enum(e, id, value);
            if (r != 0) {
                fail(step, r);
            }
        };
        auto buffer = [&](int id, const char* value, int length, const char* step) {
            int r = trv_attribute_set_buffer(e, id, value, length);
            if (r != 0) {
                fail(step, r);
            }
        };
        auto number = [&](int id, int value, const char* step) {
            int r = trv_attribute_set_numeric_value(e, id, value);
            if (r != 0) {
                fail(step, r);
            }
        };
        if (vx_derived.base_crypto_library != 548) {
            enum_(416, vx_derived.base_crypto_library, "trv_attribute_set_enum(TRV_BASE_CRYPTO_LIBRARY)");
        }
        // The first round asks for FIPS mode with attribute 415. After a 207 the next round uses
        // 420 instead, not both.
        if (c.ssl_fips_mode_processing != 0) {
            if (!g_fips_retry) {
                enum_(415, 544, "trv_attribute_set_enum(TRV_FIPS_MODE_PROCESSING)");
            } else {
                enum_(420, 573, "trv_attribute_set_enum(TRV_SSL_FIPS_MODE_PROCESSING)");
            }
        }
        if (c.ssl_ocsp_enable != 0) {
            enum_(426, 1, "trv_attribute_set_enum(TRV_OCSP_ENABLE)");
        }
        if (set(c.ssl_ocsp_url)) {
            buffer(221, c.ssl_ocsp_url, 0, "trv_attribute_set_buffer(TRV_OCSP_URL)");
        }
        if (c.ssl_ocsp_nonce_generation_enable != 0) {
            enum_(428, 1, "trv_attribute_set_enum(TRV_OCSP_NONCE_GENERATION_ENABLE)");
        }
        if (c.ssl_ocsp_nonce_check_enable != 0) {
            enum_(427, 1, "trv_attribute_set_enum(TRV_OCSP_NONCE_CHECK_ENABLE)");
        }
        if (set(c.ssl_ocsp_request_sigkeylabel)) {
            buffer(222, c.ssl_ocsp_request_sigkeylabel, 0,
                   "trv_attribute_set_buffer(TRV_OCSP_REQUEST_SIGKEYLABEL)");
        }
        if (vx_derived.ssl_ocsp_sigalg != 0) {
            number(313, vx_derived.ssl_ocsp_sigalg,
                   "trv_attribute_set_numeric_value(TRV_OCSP_REQUEST_SIGALG)");
        }
        if (set(c.ssl_ocsp_proxy_server_name)) {
            buffer(223, c.ssl_ocsp_proxy_server_name, 0,
                   "trv_attribute_set_buffer(TRV_OCSP_PROXY_SERVER_NAME)");
        }
        if (c.ssl_ocsp_proxy_server_port != 0) {
            number(312, static_cast<uint16_t>(c.ssl_ocsp_proxy_server_port),
                   "trv_attribute_set_numeric_value(TRV_OCSP_PROXY_SERVER_PORT)");
        }
        if (c.ssl_ocsp_retrieve_via_get != 0) {
            enum_(435, 1, "trv_attribute_set_enum(TRV_OCSP_RETRIEVE_VIA_GET)");
        }
        if (c.ssl_ocsp_max_response_size != 0) {
            number(315, c.ssl_ocsp_max_response_size,
                   "trv_attribute_set_numeric_value(TRV_OCSP_MAX_RESPONSE_SIZE)");
        }
        buffer(201, c.ssl_vexgard_cert_keyfile != nullptr ? c.ssl_vexgard_cert_keyfile : "", 0,
               "trv_attribute_set_buffer(TRV_KEYRING_FILE)");
        if (set(c.ssl_vexgard_cert_keyfile_pwd)) {
            buffer(202, c.ssl_vexgard_cert_keyfile_pwd, 0, "trv_attribute_set_buffer(TRV_KEYRING_PW)");
        }
        for (char** sni = c.ssl_vexgard_cert_keyfile_sni; sni != nullptr && *sni != nullptr; ++sni) {
            // "name:label" goes to the toolkit as the two texts "name\0label\0".
            std::string value = *sni;
            // "www:shop" becomes "www\0shop" and is passed with length 9, the closing zero
            // included. The explicit length is needed because the text now has a zero inside. Just
            // the first colon is replaced; a value without one goes as a single text.
            size_t colon = value.find(':');
            if (colon != std::string::npos) {
                value[colon] = '\0';
            }
            buffer(232, value.c_str(), static_cast<int>(value.size() + 1),
                   "trv_attribute_set_buffer(TRV_SSL_EXTN_SERVERNAME_LIST)");
        }
        number(309, c.ssl_trv_crl_cache_size, "trv_attribute_set_numeric_value(TRV_CRL_CACHE_SIZE)");
        number(308, c.ssl_trv_crl_cache_entry_lifetime,
               "trv_attribute_set_numeric_value(TRV_CRL_CACHE_ENTRY_LIFETIME)");
        if (set(c.ssl_vexgard_cert_keyfile_stash)) {
            buffer(204, c.ssl_vexgard_cert_keyfile_stash, 0,
                   "trv_attribute_set_buffer(TRV_KEYRING_STASH_FILE)");
        }
        // Comes from the interface, so several interfaces can present different certificates from
        // the same key file. It is used again below to explain a failed start.
        const char* label = m_sslInterface->getCertLabel();
        if (set(label)) {
            buffer(203, label, 0, "trv_attribute_set_buffer(TRV_KEYRING_LABEL)");
        }
        // The port goes along only with a server, and the password only with a user; either one
        // configured alone is ignored.
        if (set(c.ssl_crl_ldap_server)) {
            buffer(209, c.ssl_crl_ldap_server, 0, "trv_attribute_set_buffer(TRV_LDAP_SERVER)");
            number(303, c.ssl_crl_ldap_server_port,
                   "trv_attribute_set_numeric_value(TRV_LDAP_SERVER_PORT)");
        }
        if (set(c.ssl_crl_ldap_user)) {
            buffer(210, c.ssl_crl_ldap_user, 0, "trv_attribute_set_buffer(TRV_LDAP_USER)");
            if (set(c.ssl_crl_ldap_user_password)) {
                buffer(211, c.ssl_crl_ldap_user_password, 0, "trv_attribute_set_buffer(TRV_LDAP_USER_PW)");
            }
        }
        if (c.ssl_disable_ncipher_bsafe != 0) {
            enum_(409, 533, "trv_attribute_set_enum(TRV_ACCELERATOR_NCIPHER_NF)");
        }
        if (c.ssl_disable_rainbow_bsafe != 0) {
            enum_(408, 531, "trv_attribute_set_enum(TRV_ACCELERATOR_RAINBOW_CS)");
        }
        // The token is used only when driver, label and password are all configured. If one is
        // missing, the others are passed over without a message.
        if (set(c.ssl_pkcs11_driver_path) && set(c.ssl_pkcs11_token_label) &&
            set(c.ssl_pkcs11_token_pwd)) {
            buffer(213, c.ssl_pkcs11_driver_path, 0, "trv_attribute_set_buffer(TRV_PKCS11_DRIVER_PATH)");
            buffer(214, c.ssl_pkcs11_token_label, 0, "trv_attribute_set_buffer(TRV_PKCS11_TOKEN_LABEL)");
            buffer(215, c.ssl_pkcs11_token_pwd, 0, "trv_attribute_set_buffer(TRV_PKCS11_TOKEN_PWD)");
            if (c.ssl_pkcs11_symmetric_cipher_support != 0) {
                enum_(417, 549, "trv_attribute_set_enum (TRV_PKCS11_ACCELERATOR_MODE)");
            }
        }
        if (c.ssl_disable_ssl_v2 == 0) {
            number(301, c.ssl_ssl_v2_timeout, "trv_attribute_set_numeric_value(TRV_V2_SESSION_TIMEOUT)");
        }
        // One time-out covers SSLv3 through TLS 1.2, so it is left out only when all four are
        // disabled.
        if (!(c.ssl_disable_ssl_v3 != 0 && c.ssl_disable_tls_v1 != 0 && c.ssl_disable_tls_v11 != 0 &&
              c.ssl_disable_tls_v12 != 0)) {
            number(302, c.ssl_ssl_v3_timeout, "trv_attribute_set_numeric_value(TRV_V3_SESSION_TIMEOUT)");
        }
        // Both states are set explicitly, so the toolkit's defaults do not matter. SSLv2, SSLv3
        // and TLS 1.0 have a value pair each, while TLS 1.1 and 1.2 take 1 and 0;
        // sslConnectionSetup uses the same off values per session.
        enum_(403, c.ssl_disable_ssl_v2 != 0 ? 511 : 510, "trv_attribute_set_enum(TRV_PROTOCOL_SSLV2)");
        enum_(404, c.ssl_disable_ssl_v3 != 0 ? 513 : 512, "trv_attribute_set_enum(TRV_PROTOCOL_SSLV3)");
        enum_(407, c.ssl_disable_tls_v1 != 0 ? 519 : 518, "trv_attribute_set_enum(TRV_PROTOCOL_TLSV1)");
        enum_(437, c.ssl_disable_tls_v11 != 0 ? 0 : 1, "trv_attribute_set_enum(TRV_PROTOCOL_TLSV11)");
        enum_(438, c.ssl_disable_tls_v12 != 0 ? 0 : 1, "trv_attribute_set_enum(TRV_PROTOCOL_TLSV12)");
        vx_client_cert_mode mode = m_sslInterface->getClientCertMode();
        // Optional and required look the same to the toolkit. The difference is made after the
        // handshake, where sslConnectionSetup sets m_certMissing for the required mode alone.
        enum_(401, mode.verify_clients == 500 ? 505 : 503, "trv_attribute_set_enum(TRV_CLIENT_AUTH_TYPE)");
        // optional {508, 0} and required {509, 0} give 509; never {500, 0} gives 508.
        // prompt_as_needed {508, 1} also starts with 508, and the prompt call-back raises it to
        // 509 for single sessions.
        enum_(402, mode.verify_clients == 508 && mode.prompt == 0 ? 509
                   : mode.verify_clients == 509                  ? 509
                                                                 : 508,
              "trv_attribute_set_enum(TRV_SESSION_TYPE)");
        // The toolkit takes the I/O call-back record per connection (VxSslConnector).
        if (mode.prompt != 0) {
            // A failure here is fatal, because without the call-back a prompt_as_needed interface
            // would have no way to move from 508 to 509.
            rc = trv_attribute_set_callback(e, 806, reinterpret_cast<const void*>(ssl_cert_prompt_callback));
            if (rc != 0) {
                fail("trv_attribute_set_callback(TRV_RESET_SESSION_TYPE_CALLBACK)", rc);
            }
        } else {
            // The result is not looked at: the call-back does nothing, so the session type is the
            // same without it.
            trv_attribute_set_callback(e, 806, reinterpret_cast<const void*>(ssl_no_prompt_callback));
        }
        // 701 means that the toolkit does not know the attribute; the start goes on with a
        // warning. Any other error ends it. The next attribute is handled the same way.
        rc = trv_attribute_set_enum(e, 442, 1);
        if (rc == 701) {
            fprintf(stderr, "Warning: TRV_NO_RENEGOTIATION option not available\n");
        } else if (rc != 0) {
            fail("trv_attribute_set_enum(TRV_NO_RENEGOTIATION)", rc);
        }
        rc = trv_attribute_set_enum(e, 443, 0);
        if (rc == 701) {
            fprintf(stderr, "Warning: TRV_ALLOW_ABBREVIATED_RENEGOTIATION option not available\n");
        } else if (rc != 0) {
            fail("trv_attribute_set_enum(TRV_ALLOW_ABBREVIATED_RENEGOTIATION)", rc);
        }
        // The result is ignored, so a toolkit without this attribute does not stop the start.
        trv_attribute_set_enum(e, 462, c.certificate_omit_root_cert != 0 ? 1 : 0);

        // Applied after the built-in settings, so that an administrator's value replaces the one
        // set above, and before trv_environment_init, which puts the settings into effect.
        // Attributes in kReserved are out of its reach.
        VRWTRVAttr_ConfigSource overrides{ksweb_get_config_interface(), vx_config_file_path(), "ssl",
                                          "trv-attr-name", nullptr};
        VRWTRVAttrList* list = nullptr;
        if (VRWTRVAttr_initialize(&overrides, kReserved, &list) != 0) {
            fail("VRWTRVAttr_initialize", 3);
        }
        // The result is kept until the list has been released, because fail ends the process.
        uint32_t applied = VRWTRVAttr_apply(list, e);
        VRWTRVAttr_shutdown(&list);
        if (applied != 0) {
            fail("VRWTRVAttr_apply", 3);
        }
        if (sid_cache_create(e, c.ssl_ssl_max_entries) != 0) {
            fail("sid_cache_create()", 0);
        }
        // Set as soon as the cache exists, so that each later failure and the retry take it down
        // again.
        m_sidCacheRegistered = 1;
        rc = trv_environment_init(e);
        // 207 leads to one retry with the other FIPS attribute. The flag is set before going
        // round, so a second 207 falls through to the fatal check below instead of looping.
        if (rc == 207 && !g_fips_retry) {
            log_call_failed("trv_environment_init", rc, trv_strerror(rc));
            g_fips_retry = true;
            if (trv_environment_close(&m_environment) != 0) {
                fail("trv_environment_close()", rc);
            }
            m_environment = nullptr;
            continue;
        }
        // A label that names no certificate of the database stops the start: no other
        // certificate is served in its place.
        if (rc == 407 && set(label) && trv_get_cert_by_label(e, label, nullptr, nullptr) == 407) {
            const char* keyfile =
                c.ssl_vexgard_cert_keyfile != nullptr ? c.ssl_vexgard_cert_keyfile : "";
            releaseEnvironment();
            vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s%s", WWA_S_SERVER,
                        VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kBadLabel, label, keyfile);
            exit(1);
        }
        if (rc != 0) {
            fail("trv_environment_init", rc);
        }
        // Asked once here and kept, so that connectors can compare it with 540 for each client
        // without another toolkit call.
        rc = trv_attribute_get_enum(e, 413, &m_aesSupport);
        if (rc != 0) {
            fail("trv_attribute_get_enum(TRV_AES_SUPPORT)", rc);
        }
        return;
    }
}

// The key database is opened with the socket: as the user the daemon starts as, and before a
// restart's take-over, so that a key that cannot be read ends the start while the running
// daemon still serves.
void VxSslListener::asRootSetup() {
    VxListener::asRootSetup();
    buildEnvironment();
}

void VxSslListener::start() { VxListener::start(); }

void VxSslListener::stop() { VxListener::stop(); }

// The handle and the flag are cleared, so a repeated call does not close the environment or the
// cache twice.
void VxSslListener::shutdown() {
    VxListener::shutdown();
    if (m_environment != nullptr) {
        trv_environment_close(&m_environment);
        m_environment = nullptr;
    }
    if (m_sidCacheRegistered != 0) {
        sid_cache_shutdown();
        m_sidCacheRegistered = 0;
    }
}

// Gives null rather than an exception when there is no memory for the object, so the caller has to
// check. No handshake happens here; that waits for setup.
VxConnector* VxSslListener::createConnector(int64_t sock, const sockaddr* peer, uint32_t length) {
    return new (std::nothrow) VxSslConnector(this, sock, peer, length);
}

// ---- connector ----

VxSslConnector::VxSslConnector(VxSslListener* listener, int64_t sock, const sockaddr* peer,
                               uint32_t length)
    : VxConnector(listener, sock, peer, length) {}

// Covers connections whose setup succeeded. A failed setup has already closed the session and
// cleared the handle.
VxSslConnector::~VxSslConnector() {
    if (m_sslHandle != nullptr) {
        trv_secure_soc_close(&m_sslHandle);
        m_sslHandle = nullptr;
    }
}

// Called by the toolkit for handshake and data alike. The first read after setup waits for the
// longer-lived idle limit given by getFirstTimeout, and those after it use the intra time-out. The
// toolkit's return code says little about the socket, so the cause is kept in the connector for
// read.
int VxSslConnector::ssl_io_read(int fd, void* buffer, int length, void* user_data) {
    VxSslConnector* c = connector_of(user_data);
    bool first = c->isFirstRead();
    const ksw_timeval* timeout = first ? c->getFirstTimeout() : c->getIntraTimeout();
    int timed_out = 0;
    // On a request fiber the wait parks the fiber (handshake, reads, renegotiation alike), so
    // an idle or slow TLS client holds no worker thread.
    int got = ksw_timed_read(fd, static_cast<char*>(buffer), length, KSW_IO_PARK, timeout,
                             &timed_out);
    // Saved at once, since the calls that follow may change errno, and put back at the end for the
    // toolkit to see.
    int error = errno;
    if (first) {
        c->clearIsFirstRead();
    } else if (timed_out != 0 || got < 0) {
        // From the second read on, a time-out or error marks the connection as broken, which makes
        // ssl_io_write refuse further output.
        c->setHasIoError();
    }
    c->m_readTimedOut = timed_out != 0;
    // Stays 0 after a time-out, so that read does not take a leftover errno for a socket error.
    c->m_readErrno = got < 0 && timed_out == 0 ? error : 0;
    errno = error;
    return got;
}

int VxSslConnector::ssl_io_write(int fd, void* buffer, int length, void* user_data) {
    VxSslConnector* c = connector_of(user_data);
    // Nothing more is sent once a transfer has failed. Otherwise a later write, such as a closing
    // alert, could wait out the full time-out again for a client that no longer answers.
    if (c->hasIoError()) {
        errno = kReset;
        return 0;
    }
    int timed_out = 0;
    int sent = ksw_timed_write(fd, static_cast<const char*>(buffer), length, KSW_IO_PARK,
                               c->getIntraTimeout(), &timed_out);
    if (timed_out != 0 || sent < 0) {
        c->setHasIoError();
    }
    return sent;
}

// Limits one protocol of this session to the ciphers that the client's address allows. A null list
// is treated like an empty one, so a lack of codes does not fall back to the environment's
// ciphers. For a client with NONE and TLS 1.2 the list is empty and attribute 438 is set to 0.
int VxSslConnector::sslCipherSetup(const char* name, int cipherAttribute, int protocolAttribute,
                                   int offValue) {
    auto* listener = static_cast<VxSslListener*>(m_listener);
    bool aes = listener->getAesSupport() == 540;
    char* list = ssl_qop_mgmt_get_cipher_specs(cipherAttribute, getAddrSock(),
                                              vx_cfg.ssl_fips_mode_processing != 0, aes);
    // The toolkit keeps a list per protocol and takes the TLS 1.0 codes as its version 3 list;
    // its 218 is the TLS 1.3 suite list.
    int toolkitAttribute = cipherAttribute == 218 ? TRV_V3_CIPHER_SPECS : cipherAttribute;
    int rc;
    if (list != nullptr && *list != '\0') {
        rc = trv_attribute_set_buffer(m_sslHandle, toolkitAttribute, list, 0);
    } else if (protocolAttribute == 403 || protocolAttribute == 404) {
        // The toolkit's library speaks neither SSL version 2 nor 3: nothing to turn off.
        rc = 0;
    } else {
        // No cipher of this protocol is allowed for the client. A toolkit that cannot turn the
        // protocol off per connection refuses the handshake rather than allow other ciphers.
        rc = trv_attribute_set_enum(m_sslHandle, protocolAttribute, offValue);
    }
    (void)name;
    free(list);
    return rc;
}

// Opens the session, ties it to this connector and the socket, narrows the ciphers, does the
// handshake and then records what was agreed. *step names the toolkit call in progress, for
// setup's message. On failure the toolkit's code is returned and the handle stays open, because
// setup still reads details from it before closing.
int VxSslConnector::sslConnectionSetup(const char** step) {
    m_certMissing = 0;
    auto* listener = static_cast<VxSslListener*>(m_listener);
    *step = "trv_secure_soc_open";
    int rc = trv_secure_soc_open(listener->getEnvironment(), &m_sslHandle);
    if (rc != 0) {
        if (vx_cfg.ssl_suppress_client_ssl_errors == 0) {
            log_call_failed("trv_secure_soc_open", rc, trv_strerror(rc));
        }
        return rc;
    }
    // The pointer's own bytes are stored, with their size given, because they are binary and may
    // contain zeros. It has to be in place before the handshake, whose call-backs find the
    // connector through it.
    VxSslConnector* self = this;
    rc = trv_attribute_set_buffer(m_sslHandle, TRV_USER_DATA, reinterpret_cast<const char*>(&self),
                                  sizeof self);
    if (rc == 0) {
        *step = "trv_attribute_set_callback(TRV_IO_CALLBACK)";
        rc = trv_attribute_set_callback(
            m_sslHandle, 800, vx_cfg.ssl_neg_delay_fix_disable != 0 ? &g_io_no_sockopt : &g_io);
    }
    if (rc == 0) {
        *step = "trv_attribute_set_numeric_value(TRV_FD)";
        rc = trv_attribute_set_numeric_value(m_sslHandle, 300, static_cast<int>(m_sock));
    }
    if (rc != 0) {
        return rc;
    }
    if (vx_cfg.ssl_qop_ssl_qop_mgmt != 0) {
        const struct {
            const char* name;
            int32_t disabled;
            int cipher, protocol, off;
        } kProtocols[] = {{"SSLv2", vx_cfg.ssl_disable_ssl_v2, 205, 403, 511},
                          {"SSLv3", vx_cfg.ssl_disable_ssl_v3, 206, 404, 513},
                          {"TLSv1", vx_cfg.ssl_disable_tls_v1, 218, 407, 519},
                          {"TLSv11", vx_cfg.ssl_disable_tls_v11, 237, 437, 0},
                          {"TLSv12", vx_cfg.ssl_disable_tls_v12, 238, 438, 0}};
        // Protocols disabled in the configuration were already turned off in the environment and
        // are skipped. The first failure ends the setup, so no handshake starts with part of the
        // restrictions missing.
        for (const auto& p : kProtocols) {
            if (p.disabled == 0) {
                *step = "sslCipherSetup";
                rc = sslCipherSetup(p.name, p.cipher, p.protocol, p.off);
                if (rc != 0) {
                    return rc;
                }
            }
        }
        // TLS 1.3 follows the same entry: its AES suites for the AES ciphers, else none, so a
        // client the entry refuses cannot get in over TLS 1.3 either.
        *step = "sslCipherSetup";
        char* suites = ssl_qop_mgmt_get_tls13_suites(
            getAddrSock(), vx_cfg.ssl_fips_mode_processing != 0,
            static_cast<VxSslListener*>(m_listener)->getAesSupport() == 540);
        // A null text means that memory ran out. The connection is then refused, since going on
        // would leave the session with the environment's TLS 1.3 suites.
        rc = suites != nullptr ? trv_attribute_set_buffer(m_sslHandle, TRV_TLSV13_CIPHER_SPECS, suites, 0)
                               : TRV_INSUFFICIENT_STORAGE;
        free(suites);
        if (rc != 0) {
            return rc;
        }
    }
    *step = "trv_secure_soc_init";
    // The handshake itself, which runs ssl_io_read and ssl_io_write. Ciphers, call-backs and
    // descriptor have to be set by now.
    rc = trv_secure_soc_init(m_sslHandle);
    if (rc != 0) {
        return rc;
    }
    // Stays "SSK" unless the client turns out to have sent a certificate. It decides on the
    // revocation check below and opens the qop text.
    const char* kind = "SSK";
    vx_client_cert_mode mode = listener->getSslInterface()->getClientCertMode();
    if (mode.verify_clients != 500) {
        *step = "trv_attribute_get_cert_info(TRV_PARTNER_CERT_INFO)";
        trv_cert_data_elem* elements = nullptr;
        int count = 0;
        rc = trv_attribute_get_cert_info(m_sslHandle, 700, &elements, &count);
        if (rc == 0 && count > 0) {
            kind = "x509";
        } else if (rc == 0 || rc == 7) {
            m_certMissing = mode.verify_clients == 509 ? 1 : 0;
        } else {
            return rc;
        }
    }
    if (vx_derived.ssl_undetermined_revocation_action != 0 && strcmp(kind, "x509") == 0) {
        *step = "trv_attribute_get_buffer(TRV_UNKNOWNREVOCATIONSTATUS_SUBJECT)";
        char* subject = nullptr;
        int length = 0;
        rc = trv_attribute_get_buffer(m_sslHandle, 224, &subject, &length);
        if (rc != 0) {
            return rc;
        }
        // A subject is present when the revocation status of that certificate could not be
        // determined. The text is taken by its length and not by a closing zero.
        if (subject != nullptr && length > 0) {
            if (vx_cfg.ssl_suppress_client_ssl_errors == 0) {
                VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kRevocationUndetermined,
                          "%s", std::string(subject, static_cast<size_t>(length)).c_str());
            }
            // Action 2 also resets the session, so that it is not resumed without a new check;
            // other non-zero actions go no further than the message, and the connection continues.
            if (vx_derived.ssl_undetermined_revocation_action == 2) {
                *step = "trv_secure_soc_misc(TRV_RESET_SESSION)";
                rc = trv_secure_soc_misc(m_sslHandle, 101);
                if (rc != 0) {
                    return rc;
                }
                m_revocationReset = 1;
            }
        }
    }
    char* cipher = nullptr;
    int cipher_length = 0;
    char* type = nullptr;
    int type_length = 0;
    *step = "trv_attribute_get_buffer(TRV_CONNECT_CIPHER_SPEC)";
    rc = trv_attribute_get_buffer(m_sslHandle, 207, &cipher, &cipher_length);
    if (rc != 0) {
        return rc;
    }
    *step = "trv_attribute_get_buffer(TRV_CONNECT_SEC_TYPE)";
    rc = trv_attribute_get_buffer(m_sslHandle, 208, &type, &type_length);
    if (rc != 0) {
        return rc;
    }
    // Joined as certificate kind, protocol type and cipher, for example "x509: " followed by the
    // type, ": " and the cipher code.
    std::string qop = std::string(kind) + ": " + std::string(type, static_cast<size_t>(type_length)) +
                      ": " + std::string(cipher, static_cast<size_t>(cipher_length));
    m_qop = qop.c_str();
    return 0;
}

// May be called again on an open connection. Each call makes the next read count as a first one,
// with its own time-out, but the handshake is done only when there is no session yet. Returns 0,
// or -1 with the session closed.
int VxSslConnector::setup(h_s_t*) {
    setIsFirstRead();
    if (m_sslHandle != nullptr) {
        return 0;
    }
    const char* step = "";
    int rc = sslConnectionSetup(&step);
    if (rc == 0) {
        return 0;
    }
    // 7 and 420 are left out of the log, whatever the other settings say.
    if (rc != 7 && rc != 420 && vx_cfg.ssl_suppress_client_ssl_errors == 0) {
        if (vx_cfg.ssl_extended_cert_error != 0) {
            int code = rc;
            int reason = 0;
            // A failed handshake may carry a more exact reason in attribute 311. It replaces the
            // code only when the attribute is known and the value is neither 0 nor 1; with rc 420
            // excluded above, a reason of 575 would be logged in place of rc.
            if (strcmp(step, "trv_secure_soc_init") == 0 && m_sslHandle != nullptr &&
                trv_attribute_get_numeric_value(m_sslHandle, 311, &reason) != 701 && reason != 0 &&
                reason != 1) {
                code = reason;
            }
            // The dash keeps the message in three parts, "error;address;subject", when the client
            // sent no certificate.
            std::string subject = "-";
            trv_cert_data_elem* elements = nullptr;
            int count = 0;
            if (m_sslHandle != nullptr &&
                trv_attribute_get_cert_info(m_sslHandle, 700, &elements, &count) == 0) {
                for (int i = 0; i < count; ++i) {
                    if (elements[i].cert_data_id == 616) {
                        subject.assign(elements[i].cert_data, static_cast<size_t>(elements[i].cert_data_l));
                    }
                }
            }
            std::string text = std::string(trv_strerror(code)) + ";" + getAddrString() + ";" + subject;
            log_call_failed(step, code, text.c_str());
        } else {
            log_call_failed(step, rc, trv_strerror(rc));
        }
    }
    // Comes after the message, which still reads the reason and the certificate from the session.
    // Clearing the handle keeps the destructor from closing it again.
    if (m_sslHandle != nullptr) {
        trv_secure_soc_close(&m_sslHandle);
        m_sslHandle = nullptr;
    }
    return -1;
}

namespace {

// Runs the toolkit call with thread cancellation off; false when the state cannot change.
template <typename F>
bool without_cancel(F&& call) {
    // A thread cancelled in the middle of a toolkit call could leave the session half changed.
    // When the state cannot be switched, the call is not made at all.
    int old = 0;
    int rc = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    if (rc != 0) {
        vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%d", WKQ_S_PTHREAD, VRW_SVC_ERROR, kCancelState, rc);
        return false;
    }
    call();
    pthread_setcancelstate(old, nullptr);
    // A cancellation that arrived during the call takes effect here, once the toolkit has finished
    // and the former state is back.
    pthread_testcancel();
    return true;
}

}  // namespace

uint32_t VxSslConnector::read(h_s_t*, char* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    // A first time-out of exactly zero seconds and microseconds means that no reading is allowed;
    // the toolkit is not called.
    if (m_firstTimeout.tv_sec == 0 && m_firstTimeout.tv_usec == 0) {
        return VX_CLIENT_READ_FAILED;
    }
    int got = 0;
    int rc = 0;
    // Cleared because the toolkit may answer from data it already holds, without calling
    // ssl_io_read. Values from an earlier read would then be blamed for this one.
    m_readErrno = 0;
    m_readTimedOut = false;
    if (!without_cancel([&] { rc = trv_secure_soc_read(m_sslHandle, buffer, static_cast<int>(length), &got); })) {
        return VX_CLIENT_READ_FAILED;
    }
    if (rc == 0) {
        // The trace gets the data after decryption, and nothing when the read brought no bytes.
        if (got > 0 && client_snoop_on(1)) {
            vrw_snoop_real_recv(client_snoop(), static_cast<int>(m_sock), buffer, static_cast<uint32_t>(got));
        }
        *count = static_cast<uint32_t>(got);
        return 0;
    }
    // The client's close (with the closing alert or without) and a read time-out end the
    // connection as for plain TCP, without a message; a failure names the socket's error
    // where there is one, as the TCP read does, else the toolkit's code.
    if (vx_cfg.ssl_suppress_client_ssl_errors == 0 && rc != TRV_ERR_SOCKET_CLOSED &&
        !m_readTimedOut) {
        if (m_readErrno == ECONNRESET || m_readErrno == kReset) {
            // The client's reset: said, as a notice, since it is no failure of the server.
            vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s%s%ld", WWA_S_SERVER, VRW_SVC_NOTICE,
                        kRoutineFailed, "trv_secure_soc_read", "VxSslConnector::read",
                        static_cast<long>(m_readErrno));
        } else {
            // The socket's errno is more telling than the toolkit's general code and is preferred;
            // when the socket reported nothing, m_readErrno is 0 and rc is logged.
            vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%d", WKQ_S_SSL, VRW_SVC_ERROR, kReadFailed,
                        m_readErrno != 0 ? m_readErrno : rc);
        }
    }
    return VX_CLIENT_READ_FAILED;
}

uint32_t VxSslConnector::write(h_s_t* context, const char* buffer, uint32_t length, uint32_t* written) {
    *written = 0;
    // After a failed write, later ones in the same request send nothing and log nothing. They
    // report the full length as written along with the error code, whereas the write that failed
    // first reports 0.
    if ((context->flags & HST_WRITE_FAILED) != 0) {
        *written = length;
        return kSslWriteFailed;
    }
    // An empty write succeeds without reaching the toolkit.
    if (length == 0) {
        return 0;
    }
    // Traced before encryption and before the call, so the data shows up even when the write then
    // fails.
    if (client_snoop_on(1)) {
        vrw_snoop_real_send(client_snoop(), static_cast<int>(m_sock), buffer, length);
    }
    int sent = 0;
    int rc = 0;
    if (!without_cancel([&] { rc = trv_secure_soc_write(m_sslHandle, buffer, static_cast<int>(length), &sent); })) {
        return kSslWriteFailed;
    }
    if (rc == 0) {
        if (client_snoop_on(8)) {
            vrw_snoop_real_note(client_snoop(), static_cast<int>(m_sock), "Wrote %d bytes", sent);
        }
        *written = static_cast<uint32_t>(sent);
        return 0;
    }
    if (client_snoop_on(8)) {
        vrw_snoop_real_note(client_snoop(), static_cast<int>(m_sock), "Writing to Socket Failed.");
    }
    // Set in the request context and not in the connector, so it is what turns the remaining
    // writes of this request away at the top.
    context->flags |= HST_WRITE_FAILED;
    if (vx_cfg.ssl_suppress_client_ssl_errors == 0) {
        vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%d", WKQ_S_SSL, VRW_SVC_ERROR, kWriteFailed, rc);
    }
    return kSslWriteFailed;
}

// Reads from the open session, so it belongs after a successful setup, as do the two methods
// below. An empty list can come with code 0, so callers have to look at *count too.
int VxSslConnector::getTrvPartnerCertInfo(trv_cert_data_elem** elements, int* count) {
    return trv_attribute_get_cert_info(m_sslHandle, 700, elements, count);
}

int VxSslConnector::getTrvSidValue(char** buffer, int* length) {
    return trv_attribute_get_buffer(m_sslHandle, 212, buffer, length);
}

// Makes the same toolkit call as the undetermined-revocation case in sslConnectionSetup, but
// leaves m_revocationReset unchanged.
int VxSslConnector::trvResetSession() { return trv_secure_soc_misc(m_sslHandle, 101); }
