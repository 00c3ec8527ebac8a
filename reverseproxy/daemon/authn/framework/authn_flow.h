// The request authentication flow: authAndProcess, the one entry of the authentication and
// authorization layer for a parsed request. It finds or makes the session and credential
// (handleAuth), hands the request to the junction stage (where the access decision runs)
// holding no session, turns a step-up, reauthentication, login or ADI outcome into its
// response and releases the session. Every failure is answered once with its error page,
// except the statuses that mean a response exists (0x38cf0421, 0x3898319e).
//
// Holders as in authn_session_lookup.h; routing stands for the request's output (its junction,
// when matched; may be null).
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class NameValueList;
class VXCacheKey;
class VXCredsCacheEntry;

inline constexpr unsigned long AUTHN_TOO_MANY_REQUESTS = 0x389831a4;  // NTXAD0420E
inline constexpr unsigned long AUTHN_RESPONSE_EXISTS = 0x3898319e;    // NTXAD0414I
inline constexpr unsigned long AUTHN_ADI_REDIRECT = 0x38cf0452;
inline constexpr unsigned long AUTHN_SERVER_ERROR = 0x38cf042f;
inline constexpr unsigned long AUTHN_REAUTH_UNSUPPORTED = 0x38cf0468;  // NTXWA1128E

// *replay: in, non-zero while a cached request is replayed; out, set when the request handler
// must run the replayed request a second time. Returns *status (0 or the outcome's).
uint32_t authAndProcess(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, uint32_t* replay, uint32_t* status);
// One pass of the session and credential look-up.
void handleAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* routing, NameValueList* eaiData, uint32_t* keyTypes,
                uint32_t* configuredMask, VXCacheKey** key, VXCredsCacheEntry** entry,
                azn_creds_h_t* creds, uint32_t* typeUsed, int* extendLifetime, int* keepGoing,
                uint32_t* replay, unsigned long* status);
// The multiplexing-proxy switch: a request of an agent carrying its users' sessions looks up
// the user's session in place of the agent's.
void processMpa(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* routing, uint32_t* keyTypes, uint32_t* configuredMask,
                azn_creds_h_t* creds, VXCacheKey** key, VXCredsCacheEntry** entry,
                uint32_t* typeUsed, int* extendLifetime, int* keepGoing, unsigned long* status);
// The management pages; *handled: the page changed the session's credential. entry may be
// null (the page runs without the session).
void handleMgmtPages(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, VXCredsCacheEntry** entry, VXCacheKey** key,
                     int* handled, uint32_t* typeUsed, uint32_t* configuredMask,
                     unsigned long* status);
// After authorization asked for a login, a step-up or a reauthentication.
void handleLoginResponse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, uint32_t keyTypes, uint32_t configuredMask,
                         uint32_t typeUsed, int extendLifetime, VXCacheKey** key,
                         unsigned long* status);
// After authorization asked the ADI provider for attributes.
void handleADIRedirect(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, uint32_t keyTypes, uint32_t configuredMask,
                       uint32_t typeUsed, VXCacheKey** key, unsigned long* status);
