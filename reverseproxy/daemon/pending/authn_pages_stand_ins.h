// Stand-ins for the calls the authentication road and the request authorization make into
// "Reverse-proxy authorization and account pages" (request caching and replay, management
// pages and the secret token), which
// deletes this file. Each does the least the callers need:
// - cacheRequest: nothing is cached; handleReqCaching: nothing to replay, the request goes on;
//   restoreCachedRequest: nothing restored (0);
// - process_mgmt_page: as nobody has a session of a management page yet, "/qvmslogout" (any
//   case, any suffix) with [acnt-mgt] allow-unauthenticated-logout gets the logout page, and
//   on SSL a new handshake; "/qvmscertpromptinit" on an interface that prompts for client
//   certificates as needed puts the SSL session id into the certificate call-back cache, resets
//   the session and redirects to "/qvmscertpromptstage1"; another management request gets the
//   file of its last path segment from [acnt-mgt] mgt-pages-root, 404 when there is none;
// - validate_secret_token: passes (status 0).
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
struct client_ident_t;
struct vx_response_holder;
class HTTPRequest;
class HTTPResponse;
class Junction;
class VXCacheKey;
class VXCredsCacheEntry;

// Request caching and replay.
void cacheRequest(h_s_t* context, VXCredsCacheEntry* entry, HTTPRequest* request, int withAdiUrl);
void handleReqCaching(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      vx_response_holder* routing, VXCredsCacheEntry** entry, VXCacheKey** key,
                      azn_creds_h_t* creds, int* continueFlag, uint32_t* replay);
int restoreCachedRequest(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         vx_response_holder* routing, VXCredsCacheEntry* entry, VXCacheKey* key,
                         uint32_t* replay);

// Management pages. Status 0 with nothing sent (response status code 0): not a page handled
// here. *switchedBack: the page changed the session's credential.
void process_mgmt_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       vx_response_holder* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                       int* switchedBack, uint32_t typeUsed, uint32_t configuredMask,
                       unsigned long* status);
void validate_secret_token(uint32_t code, h_s_t* context, HTTPRequest* request,
                           VXCredsCacheEntry* entry, unsigned long* status);
