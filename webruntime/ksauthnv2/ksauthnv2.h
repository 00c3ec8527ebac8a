// Authentication layer: PAM-style handles (ks_pam_*) with items and named data, the table of
// mechanisms (built-in ones and add-on libraries loaded from absolute paths through their
// pam_sm_* entry points) and the kqauthn_* calls that authenticate an identity into an
// authorization credential (platform/ksauthzn). The caller owns every handle it starts and
// every credential handed out; data set on a handle belongs to the handle and its clean-up
// routine runs when the data is replaced or the handle ends.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

extern "C" {

// Statuses of this layer.
inline constexpr uint32_t KQAUTHN_S_OK = 0;
inline constexpr uint32_t KQAUTHN_E_GENERAL = 0x13212064;
inline constexpr uint32_t KQAUTHN_E_INTERNAL = 0x13212065;
inline constexpr uint32_t KQAUTHN_E_BAD_ARGUMENT = 0x1321206E;
inline constexpr uint32_t KQAUTHN_E_NO_MEMORY = 0x1321206F;
inline constexpr uint32_t KQAUTHN_E_UNKNOWN_METHOD = 0x13212075;
inline constexpr uint32_t KQAUTHN_E_NOT_CONFIGURED = 0x13212076;
inline constexpr uint32_t KQAUTHN_E_REGISTRY_DOWN = 0x13212077;
inline constexpr uint32_t KQAUTHN_E_FAILED = 0x132120C8;          // wrong name or password
inline constexpr uint32_t KQAUTHN_E_CONFIG_ANSWER = 0x132120C9;   // a module's configuration answer
inline constexpr uint32_t KQAUTHN_E_EMPTY_PASSWORD = 0x132120CA;
inline constexpr uint32_t KQAUTHN_E_PASSWORD_EXPIRED = 0x132120CC; // the credential is kept
inline constexpr uint32_t KQAUTHN_E_ACCOUNT_DISABLED = 0x132120CD;
inline constexpr uint32_t KQAUTHN_E_TIME_OF_DAY = 0x132120CE;
inline constexpr uint32_t KQAUTHN_E_ACCOUNT_LOCKED = 0x132120D0;
inline constexpr uint32_t KQAUTHN_E_NEXT_TOKEN = 0x132120D1;      // "token-card": the next passcode
inline constexpr uint32_t KQAUTHN_E_ADDRESS_REFUSED = 0x132120D6; // "http-request": no row for the address
inline constexpr uint32_t KQAUTHN_E_LOCKOUT = 0x13212132;
// Password changes the password policy refused: in general, too few characters, a password
// used before or changed too soon.
inline constexpr uint32_t KQAUTHN_E_POLICY = 0x1321212C;
inline constexpr uint32_t KQAUTHN_E_POLICY_LENGTH = 0x1321212D;
inline constexpr uint32_t KQAUTHN_E_POLICY_HISTORY = 0x1321212E;

// PAM codes of the handle calls and the add-on entry points.
inline constexpr int KS_PAM_SUCCESS = 0;
inline constexpr int KS_PAM_SYSTEM_ERR = 4;
inline constexpr int KS_PAM_BUF_ERR = 5;
inline constexpr int KS_PAM_AUTH_ERR = 7;
inline constexpr int KS_PAM_CRED_INSUFFICIENT = 8;
inline constexpr int KS_PAM_AUTHINFO_UNAVAIL = 9;
inline constexpr int KS_PAM_USER_UNKNOWN = 10;
inline constexpr int KS_PAM_NO_MODULE_DATA = 18;
inline constexpr int KS_PAM_BAD_ITEM = 29;

// Items.
inline constexpr int KS_PAM_SERVICE = 1;
inline constexpr int KS_PAM_USER = 2;
inline constexpr int KS_PAM_AUTHTOK = 6;      // the new password
inline constexpr int KS_PAM_OLDAUTHTOK = 7;
inline constexpr int KS_PAM_KQ_METHOD = 30;
inline constexpr int KS_PAM_KQ_METHOD2 = 31;

// Data names.
inline constexpr char KQ_AUTH_INFO[] = "KQ-AUTH-INFO";
inline constexpr char KQ_IDENT_INFO[] = "KQ-IDENT-INFO";
inline constexpr char KQ_STATUS[] = "KQ-STATUS";      // the value is the status itself
inline constexpr char KQ_CONFIG_INFO[] = "KQ-CONFIG-INFO";
inline constexpr char KQ_CONFIG_DATA[] = "KQ-CONFIG-DATA";

typedef struct ks_pam_handle ks_pam_handle_t;
typedef void (*ks_pam_cleanup_t)(ks_pam_handle_t* handle, void* data, int status);

int ks_pam_start(const char* service, const char* user, const void* conversation,
                 ks_pam_handle_t** handle);
int ks_pam_end(ks_pam_handle_t* handle, int status);
// Texts are copied; item 30 names the mechanism.
int ks_pam_set_item(ks_pam_handle_t* handle, int item, const void* value);
int ks_pam_get_item(ks_pam_handle_t* handle, int item, const void** value);
int ks_pam_set_data(ks_pam_handle_t* handle, const char* name, void* data,
                    ks_pam_cleanup_t cleanup);
// KS_PAM_NO_MODULE_DATA (18) when the handle holds no data of the name.
int ks_pam_get_data(ks_pam_handle_t* handle, const char* name, const void** data);
// Runs the mechanism of item 30 (or of the service name): "KQ-AUTH-INFO" in, "KQ-STATUS"
// and for a success "KQ-IDENT-INFO" out.
int ks_pam_authenticate(ks_pam_handle_t* handle, int flags);
int ks_pam_chauthtok(ks_pam_handle_t* handle, int flags);

// The identity record a mechanism leaves as "KQ-IDENT-INFO".
typedef struct kqauthn_ident_pair {
    char* name;
    char* value;
} kqauthn_ident_pair_t;
typedef struct kqauthn_ident_info {
    uint32_t kind;        // 0 user name, 1 distinguished name
    char* identity;
    char* text2;
    char* text3;
    int32_t count;
    kqauthn_ident_pair_t* attrs;
} kqauthn_ident_info_t;

// The authentication request (96 bytes).
typedef struct kqauthn_info {
    const void* data;             // 0: mechanism data, e.g. kqauthn_password_data_t
    uint32_t ipv4;                // 8: IPv4 address, host byte order
    uint32_t reserved0;
    const char* qop;              // 16
    const char* browser_info;     // 24
    azn_creds_h_t existing_creds; // 32: the caller's credential (switch user, step-up)
    const char* domain;           // 40
    const char* user;             // 48
    void* config;                 // 56
    int32_t family;               // 64: 2 IPv4, 23 IPv6
    int32_t reserved1;
    const char* address;          // 72: address text
    const void* address_bin;      // 80: 4 (IPv4) or 16 (IPv6) bytes, network order
    uint64_t late_lockout;        // 88
} kqauthn_info_t;
typedef kqauthn_info_t kqauthn_authn_info;
static_assert(sizeof(kqauthn_info_t) == 96);

// "password" data; the user may instead stand in field 48.
typedef struct kqauthn_password_data {
    const char* user;
    const char* password;
} kqauthn_password_data_t;

// "token-card" data: the user, the user whose login asked for the next passcode (or null;
// it names the user when `user` is empty) and the passcode.
typedef struct kqauthn_token_data {
    const char* user;
    const char* next_token_user;
    const char* passcode;
} kqauthn_token_data_t;

// "http-request" data: name/value pairs, ("Request-URI", the request URL) and any request
// headers; the client address travels in the request record (fields 8, 64, 72, 80).
typedef struct kqauthn_name_value {
    const char* name;
    const char* value;
} kqauthn_name_value_t;
typedef struct kqauthn_http_request_data {
    uint32_t count;
    uint32_t reserved;
    const kqauthn_name_value_t* pairs;
} kqauthn_http_request_data_t;
static_assert(sizeof(kqauthn_http_request_data_t) == 16);

// "failover-<method>" data: the cookie's user, original method and attribute list.
typedef struct kqauthn_failover_data {
    const char* user;
    const char* method;
    const void* attrs;
} kqauthn_failover_data_t;

// "ext-auth-interface" data: the user an EAI application named and its extended attributes
// (count pairs at *pairs), which the credential carries as text attributes. The mechanism
// checks no secret: the configured trigger URL is the trust anchor.
typedef struct kqauthn_eai_data {
    const char* user;
    uint64_t count;
    const kqauthn_name_value_t* const* pairs;
} kqauthn_eai_data_t;

// "zorb" data. Start-up (keyfile set): the layer reads the key file with its password and
// answers KQAUTHN_E_ZORB_STARTED (no credential). A login (keyfile null): the token and its
// length; out: the user and realm (malloc'd) and the token's expiry, also of an expired token
// (the caller judges it); a token that does not open fails (KQAUTHN_E_FAILED), as does a
// login before the start.
typedef struct kqauthn_zorb_data {
    const char* keyfile;   // 0
    const char* password;  // 8
    const unsigned char* token;
    uint64_t length;
    char* user;    // out
    char* domain;  // out: the token's realm
    uint64_t reserved2;
    int64_t expiry;  // out: seconds since 1970
    uint64_t reserved3;
} kqauthn_zorb_data_t;
inline constexpr uint32_t KQAUTHN_E_ZORB_STARTED = 0x132120DC;
inline constexpr uint32_t KQAUTHN_E_CONTINUE = 0x132120DC;  // "kerberosv5": another leg

// "kerberosv5" data (72 bytes). Mode 1 acquires the acceptor credential of the principal (" ":
// the [spnego] spnego-krb-service-name of the layer's file; a name with "/" is a Kerberos
// principal, else a host-based service "service@host") from the keytab whose path stands at
// offset 8 (null: the layer's [spnego] spnego-krb-keytab-file; KRB5_KTNAME is never used);
// out: an opaque handle of it at 24/32 (released through 48). Mode 0 accepts the client's
// Kerberos mechanism token (8, length at 36) with the handle copy at 24/32: the user
// (realm dropped unless the multi-domain flag at 68 is set) and out the acceptor's answer
// token at 16, its length at 40 (released through 56). A raw NTLMSSP message is accepted
// with the NTLM mechanism: when it needs another leg the status is KQAUTHN_E_CONTINUE and the
// answer token's releaser (56) also ends the exchange; the next leg passes the same record,
// answer included. Otherwise every output is malloc'd and both releasers are free.
typedef struct kqauthn_kerberos_data {
    const char* principal;       // 0
    const void* token;           // 8: mode 0 the mechanism token, mode 1 the keytab path
    void* output;                // 16 out
    unsigned char* credential;   // 24: in (mode 0) or out (mode 1)
    uint32_t credential_length;  // 32
    uint32_t token_length;       // 36
    uint32_t output_length;      // 40 out
    uint32_t reserved0;
    void (*release_credential)(void*);  // 48 out
    void (*release_output)(void*);      // 56 out
    uint32_t mode;                      // 64
    uint32_t multi_domain;              // 68
} kqauthn_kerberos_data_t;
static_assert(sizeof(kqauthn_kerberos_data_t) == 72);

// "su-<method>" data: the user to switch to, the mechanism name and the administrator's
// user name; no password. The administrator must be in "su-admins"; the target must exist,
// be neither locked nor disabled, and be in none of "su-admins", "su-excluded" and
// "securitygroup" (KQAUTHN_E_SU_PROTECTED).
typedef struct kqauthn_su_data {
    const char* user;    // 0
    const char* method;  // 8
    const char* admin;   // 16
    const void* admin_creds;  // 24: unused (0)
} kqauthn_su_data_t;
inline constexpr uint32_t KQAUTHN_E_SU_PROTECTED = 0x132120D8;

// "sso-consume": configured first (KQ-CONFIG-INFO a ksw_cdas_config request,
// KQ-CONFIG-DATA the handle that authentications then carry at offset 56); the mechanism
// data is a kqauthn_sso_data_t. Vouch-for tokens (kind 2) open under the key of this
// server's domain and name the handle's e-community; cross-domain tokens (kinds 0 and 3)
// under the key of the referring peer's host or domain. Tokens are made by the "sso-create"
// add-on (kqauthn_sso_create_data_t).
// The status a vouch-for token's code stands for: 3 a failed authentication, 2 a locked
// account, 1 any other failure (0: none).
inline uint32_t kqauthn_vouched_status(int32_t code) {
    return code == 0 ? 0u : code == 3 ? KQAUTHN_E_FAILED : code == 2 ? KQAUTHN_E_LOCKOUT : KQAUTHN_E_GENERAL;
}
typedef struct kqauthn_sso_data {
    uint32_t kind;      // 2 vouch-for, 3 (or 0) cross-domain
    int32_t status;     // unused (0)
    const char* text;   // the token
    const char* query;  // consumption: the vouching master or the referring peer
} kqauthn_sso_data_t;

// The "sso-create" and "sso-consume" records of add-on token modules (the built-in
// "sso-consume" reads kqauthn_sso_data_t): the URL the user goes on to, the vouch-for status
// (0: the user), the token type (0 or 3 cross-domain, 2 vouch-for) and the host name put in the
// token (null: the machine's name); on consumption the query string, the referer and the token
// type.
typedef struct kqauthn_sso_create_data {
    const char* url;
    uint32_t vft_status;
    uint32_t token_type;
    const char* hostname;
} kqauthn_sso_create_data_t;
typedef struct kqauthn_sso_consume_data {
    const char* query;
    const char* referer;
    uint32_t token_type;
} kqauthn_sso_consume_data_t;

// "ssl" data for add-ons: count certificate items {type, bytes, length} packed without gaps
// (types 600 the certificate, 602 serial number, 616 subject DN, 656 issuer DN).
#pragma pack(push, 1)
typedef struct kqauthn_cert_item {
    int32_t type;
    const void* value;
    int32_t length;
} kqauthn_cert_item_t;
#pragma pack(pop)
static_assert(sizeof(kqauthn_cert_item_t) == 16);
typedef struct kqauthn_cert_data {
    uint32_t count;
    uint32_t reserved;
    const kqauthn_cert_item_t* items;
} kqauthn_cert_data_t;

typedef struct kqpam_mech* kqpam_mech_t;

// Reads the mechanism table from the stanza file: [authentication-mechanisms] entries
// "name = /absolute/path/lib.so [& arguments]" name add-ons (the built-in "password",
// "token-card", "http-request", "unauthenticated" and "failover-*" need no entry);
// [authentication-levels] entries "level = method" are kept for kqauthn_translate_level;
// [token-card] and [http-request] set those mechanisms up (README.md), [spnego]
// spnego-krb-service-name and spnego-krb-keytab-file the "kerberosv5" acceptor of " "; a
// built-in named with the value "built-in" counts as configured. A [http-request]
// table that cannot be read, or an add-on library that cannot be loaded or lacks
// pam_sm_authenticate, fails with KQAUTHN_E_NOT_CONFIGURED (a later start may find it); an
// entry that no start can take (a library without a directory, a bad [token-card] value, an
// unknown [http-request] entry, a bad row of its table) with KQAUTHN_E_BAD_ARGUMENT. Either
// way the table stays as it was. Null file: built-ins only.
uint32_t kqauthn_init(const char* config_file, uint32_t* status);
uint32_t kqauthn_shutdown(void);
// KQAUTHN_E_NOT_CONFIGURED when the name is neither built in nor configured.
uint32_t kqpam_mech_select(const char* name, kqpam_mech_t* mech, uint32_t* status);

// Authenticates; the credential is handed out on success and for an expired password
// (KQAUTHN_E_PASSWORD_EXPIRED). The caller sets "AUTHENTICATION_LEVEL".
uint32_t kqauthn_authenticate(const char* mechanism, const kqauthn_info_t* info,
                              azn_creds_h_t* creds, uint32_t* status);
uint32_t kqauthn_authenticate2(const char* mechanism, const kqauthn_info_t* info,
                               azn_creds_h_t* creds, uint32_t* major, uint32_t* minor);
// The same core. *user (optional; release with free) gets the authenticated user's name, or
// null; *module_unavailable (optional) is 1 when an add-on module failed to run without naming
// a status (the status is then KQAUTHN_E_FAILED), else 0.
uint32_t kqauthn_authenticate3(const char* mechanism, const kqauthn_info_t* info,
                               azn_creds_h_t* creds, char** user, uint32_t* status,
                               int32_t* module_unavailable);

// Method kinds of kqauthn_translate_level.
inline constexpr uint32_t KQAUTHN_METHOD_PASSWORD = 0;  // "password", "password-strength"
inline constexpr uint32_t KQAUTHN_METHOD_UNAUTHENTICATED = 1;
inline constexpr uint32_t KQAUTHN_METHOD_OTHER = 2;
inline constexpr uint32_t KQAUTHN_METHOD_TOKEN = 3;        // "token-card"
inline constexpr uint32_t KQAUTHN_METHOD_CERTIFICATE = 4;  // "ssl", "certificate"
inline constexpr uint32_t KQAUTHN_METHOD_EAI = 5;          // "ext-auth-interface"
// The method kind of authentication level `level` (its position, from 0, among the
// [authentication-levels] entries given to kqauthn_init); KQAUTHN_E_BAD_ARGUMENT for a level
// beyond them.
uint32_t kqauthn_translate_level(uint32_t level, uint32_t* method, uint32_t* status);
// The number of [authentication-levels] entries.
uint32_t kqauthn_level_count(void);
// Changes the user's password in the registry (the registry file, or the directory with the
// Password Modify operation under its password policy) for the methods that check passwords
// there ("password"; a "failover-" prefix is dropped); the domain is the caller's SSL local
// domain and names no other registry. 0; KQAUTHN_E_EMPTY_PASSWORD for an empty old or new
// password; KQAUTHN_E_FAILED for a wrong old password or an unknown user;
// KQAUTHN_E_ACCOUNT_DISABLED, KQAUTHN_E_LOCKOUT; KQAUTHN_E_POLICY* when the policy refuses the
// new password; KQAUTHN_E_UNKNOWN_METHOD for another method; KQAUTHN_E_REGISTRY_DOWN. The
// passwords are never written anywhere but to the registry.
uint32_t kqauthn_change_domain_password(const char* method, const char* user,
                                        const char* old_password, const char* new_password,
                                        const char* domain, uint32_t* status);
}

// Add-on entry points, each (handle, flags, argc, argv) returning a PAM code:
//   int pam_sm_init(ks_pam_handle_t*, int, int, const char**);          optional
//   int pam_sm_authenticate(ks_pam_handle_t*, int, int, const char**);  required
//   int pam_sm_chauthtok(ks_pam_handle_t*, int, int, const char**);     optional
typedef int (*ks_pam_sm_fn)(ks_pam_handle_t* handle, int flags, int argc, const char** argv);
