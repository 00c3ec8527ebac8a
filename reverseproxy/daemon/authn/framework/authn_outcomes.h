// Authentication outcomes: authenticate lets the mechanisms try the request
// (doAuthentication) and completes the login by its outcome: a success stores the credential
// on a new or renewed session and answers the client (handleSuccessfulAuth, sendAuthResponse),
// an expired password keeps the credential on a session marked expired for the password
// change (handleExpiredAuth), a failure gets its error or login page (handleFailedAuth).
// setupHUserName sets the request's user name; checkEcssoAllowUnauth sends an unauthenticated
// e-community client to the vouch-for server.
//
// Holders as in authn_session_lookup.h. keepGoing: 1 at first, 0 when an outcome answered the
// request.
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

inline constexpr unsigned long AUTHN_REAUTH_NAME_MISMATCH = 0x38cf0450;   // NTXWA1104I
inline constexpr unsigned long AUTHN_REAUTH_LEVEL_MISMATCH = 0x38cf046a;  // NTXWA1130E

void authenticate(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                  ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                  uint32_t configuredMask, uint32_t keyTypes, NameValueList* eaiData,
                  uint32_t* typeUsed, azn_creds_h_t* creds, int eaiRelogin,
                  unsigned long* status);
void handleSuccessfulAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, uint32_t keyTypes, uint32_t typeUsed,
                          uint32_t origType, const char* loginName, int64_t createTime,
                          std::optional<int64_t>* lifetime, char** userName,
                          azn_creds_h_t* creds, azn_creds_h_t oldCreds,
                          VXCredsCacheEntry** entry, VXCacheKey** key, int* keepGoing,
                          int eaiRelogin, unsigned long* status);
void handleExpiredAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, uint32_t keyTypes, uint32_t typeUsed,
                       uint32_t origType, const char* loginName, int64_t createTime,
                       std::optional<int64_t>* lifetime, char** userName, azn_creds_h_t* creds,
                       azn_creds_h_t oldCreds, VXCredsCacheEntry** entry, VXCacheKey** key,
                       int* keepGoing, unsigned long* status);
// status is the login's failure.
void handleFailedAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                      uint32_t typeUsed, uint32_t configuredMask, const char* userName,
                      unsigned long status);
void sendAuthResponse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCacheKey* key, VXCredsCacheEntry* entry,
                      uint32_t typeUsed, const char* userName, unsigned long* status);
void checkEcssoAllowUnauth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* routing, VXCredsCacheEntry** entry,
                           VXCacheKey** key, uint32_t typeUsed, uint32_t keyTypes,
                           unsigned long* status);
// context->user_name from the first present of: userName, the entry's login or
// authorization user name, loginName, the principal of creds (else of the entry's).
void setupHUserName(h_s_t* context, const char* userName, VXCredsCacheEntry* entry,
                    const char* loginName, azn_creds_h_t creds);
