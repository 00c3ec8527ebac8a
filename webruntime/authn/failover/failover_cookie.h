// Failover cookie: a server of a replicated group gives an authenticated browser a cookie
// that names the user and carries selected credential attributes, so that any server holding
// the same key can rebuild the credential without a new login. The handle (a configured
// VRWFailoverCookieCutter) is made once at start-up and only read afterwards, so any number
// of request threads may share it. Cookie texts handed out are released with cdsso_free,
// method names with free, credentials with azn_creds_delete.
//
// Cookie value: the authentication-token text of the token coder ("KS-ID=" and base64 of
// the encrypted token) followed by "." and 64 lower-case hexadecimal digits, the
// HMAC-SHA-256 of every byte before the "." under a MAC key derived from the failover key:
// HMAC-SHA-256(failover key bytes, "vrw-failover-cookie-mac-v1"). The MAC is checked, in
// constant time, before anything is decrypted; a cookie without a valid MAC is refused as
// undecodable (0x38CF07B7).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "webruntime/authn/credential_refresh.h"
#include "webruntime/webcore/config_iface.h"

class VRWFailoverCookieCutter {
  public:
    VRWFailoverCookieCutter();
    virtual ~VRWFailoverCookieCutter();
    VRWFailoverCookieCutter(const VRWFailoverCookieCutter&) = delete;
    VRWFailoverCookieCutter& operator=(const VRWFailoverCookieCutter&) = delete;

    uint32_t configure(const char* source, const ksw_config_interface_s* config,
                       const char* stanza, const char* qualifier, uint32_t options);

    kswcr_engine engine = nullptr;
    kswcr_config restoreRules = nullptr;
    int32_t lifetime = 0;
    unsigned char domainCookie = 0;
    unsigned char requireLifetimeStamp = 0;
    unsigned char requireActivityStamp = 0;
    int32_t updateInterval = 0;
    unsigned char addLifetimeStamp = 0;
    unsigned char addActivityStamp = 0;
    std::vector<ZUTF8String> addPatterns;
    int32_t localCodePage = 0;
    uint32_t options = 0;
    // Tells handles apart for the per-thread memo of the last refresh (an address may be
    // taken again by a later handle).
    const uint64_t serial;

    void addPattern(const char* pattern);
};

extern "C" {

typedef VRWFailoverCookieCutter* vrw_failover_handle_t;

inline constexpr char VRW_FAILOVER_KEY_NAME[] = "vrw-failover-cookie-key";

uint32_t vrw_initialize_failover_handle2(const char* source, const ksw_config_interface_s* config,
                                         const char* stanza, const char* qualifier,
                                         uint32_t options, vrw_failover_handle_t* handle);
uint32_t vrw_initialize_failover_handle(const char* source, const ksw_config_interface_s* config,
                                        const char* stanza, const char* qualifier,
                                        vrw_failover_handle_t* handle);
void vrw_release_failover_handle(vrw_failover_handle_t* handle);
int vrw_failover_is_domain_cookie(vrw_failover_handle_t handle);
bool vrw_failover_is_activity_checking(vrw_failover_handle_t handle);

// The cookie status of a token status (0x38CF07xx); logs only the internal-error case.
uint32_t vrw_failover_map_token_status(uint32_t token_status);

uint32_t vrw_generate_failover_cookie_contents2(vrw_failover_handle_t handle, azn_creds_h_t creds,
                                                uint32_t additional, int64_t lifetime_expiry,
                                                int64_t activity_expiry, char** text,
                                                uint32_t* length, int64_t* next_update);
uint32_t vrw_generate_failover_cookie_contents(vrw_failover_handle_t handle, azn_creds_h_t creds,
                                               int64_t lifetime_expiry, int64_t activity_expiry,
                                               char** text, uint32_t* length,
                                               int64_t* next_update);
uint32_t vrw_failover_cookie_refresh_expiration_time(vrw_failover_handle_t handle,
                                                     const char* text, uint32_t length,
                                                     int64_t activity_expiry, char** new_text,
                                                     uint32_t* new_length, int64_t* next_update);
// As vrw_failover_cookie_refresh_expiration_time, with the new text (null when there is none)
// in the calling thread's own memory instead of a copy to release: it stays valid until the
// thread's next refresh.
uint32_t vrw_failover_cookie_refresh_expiration_time_view(vrw_failover_handle_t handle,
                                                          const char* text, uint32_t length,
                                                          int64_t activity_expiry,
                                                          const char** new_text,
                                                          uint32_t* new_length,
                                                          int64_t* next_update);
uint32_t vrw_failover_cookie_authenticate2(vrw_failover_handle_t handle, const char* text,
                                           uint32_t length, const char* domain, int family,
                                           const char* address, const char* browser_info,
                                           const char* qop, char** method, azn_creds_h_t* creds,
                                           uint32_t* additional, int64_t* lifetime_expiry);
uint32_t vrw_failover_cookie_authenticate(vrw_failover_handle_t handle, const char* text,
                                          uint32_t length, const char* domain, int family,
                                          const char* address, const char* browser_info,
                                          const char* qop, char** method, azn_creds_h_t* creds,
                                          int64_t* lifetime_expiry);

// The failover method for an original authentication method, or null when it has none.
const char* vrw_failover_method(const char* original);
// Verifies the MAC and decodes the cookie into its token record (the caller frees it with
// cdsso_authtok_free); the mapped status. Used by refresh, authentication and the fuzzer.
uint32_t vrw_failover_cookie_read(vrw_failover_handle_t handle, const char* text,
                                  uint32_t length, cdsso_authtok_t** token);
}
