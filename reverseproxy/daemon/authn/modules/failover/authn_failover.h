// The daemon's side of the failover cookie "KS-ID": issuing it after a login, refreshing its
// activity stamp on later requests, logging a user in from one, and carrying the session
// cookie text inside the credential so that a replica can check that a failover token and a
// session cookie belong to the same session. The token itself is the web security runtime's
// (webruntime/authn/failover/). None of these calls sends a response: callers turn a non-zero
// status into its error page.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/authn/failover/failover_cookie.h"

struct h_s_t;
class HTTPRequest;
class VXCacheKey;
class VXCredsCacheEntry;

// The failover handle made at start (null while failover cookies are off; defined with the
// start-up's derived settings); read-only after.
extern vrw_failover_handle_t vx_failover_handle;

// Credential attribute holding the session cookie text of the session a token was issued on.
inline constexpr char kFailoverSessionIdAttr[] = "tagvalue_failover_vrweb_session_id";

// The credential of a "KS-ID" cookie value, with its original method name (malloc'd),
// creation time and lifetime end; AZN_C_INVALID_HANDLE when the cookie is not accepted.
azn_creds_h_t authn_failover_authenticate(h_s_t* context, HTTPRequest* request,
                                          const char* value, char** methodName,
                                          int64_t* createTime, int64_t* lifetime,
                                          unsigned long* status);
// A new failover cookie for the session: it becomes context->ks_id (the response writer sends
// it). Nothing when failover cookies are off for the client's protocol.
void authn_failover_create(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                           unsigned long* status);
// The request's "KS-ID" cookie with a new activity expiry, into context->ks_id.
void authn_failover_update(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                           unsigned long* status);
// The session key the failover-authenticated credential belongs to when its session-id
// attribute names the same session as the request's session cookie (*key new, the caller
// destroys it); *key null and 0x38cf0462 without a session cookie, 0x38cf0966 without the
// attribute, 0x38cf0967 when they differ.
void authn_failover_extract_session_id(h_s_t* context, azn_creds_h_t creds,
                                       HTTPRequest* request, VXCacheKey** key,
                                       unsigned long* status);
// Writes the key's cookie text into the credential's session-id attribute.
void authn_failover_save_session_id(h_s_t* context, VXCacheKey* key, azn_creds_h_t* creds,
                                    unsigned long* status);
