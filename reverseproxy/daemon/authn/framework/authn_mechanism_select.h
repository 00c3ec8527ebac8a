// Authentication mechanism selection: doAuthentication tries the enabled built-in mechanisms
// in a fixed order (failover cookie, ZORB, CDSSO, vouch-for, certificate, password change and
// forms or token login, SPNEGO, password change and basic authentication, HTTP header, client
// address, EAI) and stops at the first that takes the request. Taking the request does not
// mean a credential: a failed login is taken with no credential and a status. Each do*Auth
// returns true when it takes the request and sets *status to 0 on entry.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class NameValueList;
class VXCacheKey;
class VXCredsCacheEntry;

inline constexpr unsigned long AUTHN_UNSOLICITED_LOGIN = 0x38983424;  // NTXAD1060E
inline constexpr unsigned long AUTHN_VHOST_NO_ECSSO_DOMAIN = 0x389832f3;  // NTXAD0755E
inline constexpr unsigned long AUTHN_UNKNOWN_SCHEME = 0x38cf05e2;  // NTXWA1506E
// Flag of h_s_t::flags: a password-change form logged the user in (doChpasswdAuth).
inline constexpr uint32_t HST_PASSWORD_CHANGE_LOGIN = 0x200;

// *createTime: a failover cookie's session creation time (unchanged otherwise); *lifetime: the
// session-lifetime end a failover cookie or ZORB token carries; *userName: heap text (free())
// of the user name read from the request, or null.
void doAuthentication(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                      uint32_t mask, azn_creds_h_t existing, int64_t* createTime,
                      std::optional<int64_t>* lifetime, NameValueList* eaiData,
                      azn_creds_h_t* creds, uint32_t* typeUsed, uint32_t* origType,
                      char** userName, unsigned long* status);

bool doFailoverCookieAuth(h_s_t* context, HTTPRequest* request, uint32_t mask,
                          std::optional<int64_t>* lifetime, azn_creds_h_t* creds,
                          uint32_t* origType, int64_t* createTime, unsigned long* status);
bool doZORBAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t existing,
                std::optional<int64_t>* lifetime, azn_creds_h_t* creds, unsigned long* status);
bool doCDSSOCookieAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
                       unsigned long* status);
bool doVouchForAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
                    unsigned long* status);
bool doCertAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                azn_creds_h_t existing, VXCredsCacheEntry** entry, azn_creds_h_t* creds,
                unsigned long* status);
// *type: in/out (0 in; 0x10 or 0x20 when the password-change form logged the user in).
bool doChpasswdAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t existing,
                    uint32_t mask, uint32_t* type, azn_creds_h_t* creds, char** userName,
                    unsigned long* status);
// *type: 0x10 for login-form-type "pwd", 0x8 for "token", as the form says.
bool doPostAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t existing,
                VXCredsCacheEntry** entry, uint32_t mask, const char* nextTokenUser,
                uint32_t* type, azn_creds_h_t* creds, char** userName, unsigned long* status);
bool doSPNEGOAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                  ClientConnection* routing, azn_creds_h_t* creds, char** userName,
                  unsigned long* status);
bool doBAAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds, char** userName,
              unsigned long* status);
bool doHTTPHeaderAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
                      unsigned long* status);
bool doIPAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
              unsigned long* status);
bool doEAIAuth(h_s_t* context, azn_creds_h_t existing, NameValueList* eaiData, VXCacheKey** key,
               VXCredsCacheEntry** entry, azn_creds_h_t* creds, unsigned long* status);

// A failover cookie's original method name as an authentication type: 0x10, 0x8 or 0.
uint32_t map_auth_to_type(uint32_t mask, const char* methodName);
// Removes "KS-VFHOST" and the [e-community-sso] vf-argument from the request URL.
unsigned long cleanECSSOURLs(h_s_t* context, HTTPRequest* request);
