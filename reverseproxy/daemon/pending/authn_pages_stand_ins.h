// Stand-ins for the calls the authentication road and the request authorization make into
// "Reverse-proxy authorization and account pages" (request caching and replay, management
// pages and the secret token, dynamic URLs, decision information and rules data), which
// deletes this file. Each does the least the callers need:
// - cacheRequest: nothing is cached; handleReqCaching: nothing to replay, the request goes on;
//   restoreCachedRequest: nothing restored (0);
// - process_mgmt_page: as nobody has a session of a management page yet, "/qvmslogout" (any
//   case, any suffix) with [acnt-mgt] allow-unauthenticated-logout gets the logout page, and
//   on SSL a new handshake; "/qvmscertpromptinit" on an interface that prompts for client
//   certificates as needed puts the SSL session id into the certificate call-back cache, resets
//   the session and redirects to "/qvmscertpromptstage1"; another management request gets the
//   file of its last path segment from [acnt-mgt] mgt-pages-root, 404 when there is none;
// - validate_secret_token: passes (status 0);
// - dynamic URLs: the table is empty (dynurl_has_entries false; prepareForDynurl and dynurl_map
//   find nothing);
// - decision information and rules data: none (vxaznrule_add_target_url,
//   vxadi_add_request_attributes and vxaznrule_add_rules_data add nothing, status 0).
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
struct client_ident_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class Junction;
class VXCacheKey;
class VXCredsCacheEntry;

// Request caching and replay.
void cacheRequest(h_s_t* context, VXCredsCacheEntry* entry, HTTPRequest* request, int withAdiUrl);
void handleReqCaching(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCredsCacheEntry** entry, VXCacheKey** key,
                      azn_creds_h_t* creds, int* continueFlag, uint32_t* replay);
int restoreCachedRequest(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, VXCredsCacheEntry* entry, VXCacheKey* key,
                         uint32_t* replay);

// Management pages. Status 0 with nothing sent (response status code 0): not a page handled
// here. *switchedBack: the page changed the session's credential.
void process_mgmt_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                       int* switchedBack, uint32_t typeUsed, uint32_t configuredMask,
                       unsigned long* status);
void validate_secret_token(uint32_t code, h_s_t* context, HTTPRequest* request,
                           VXCredsCacheEntry* entry, unsigned long* status);

// Dynamic URLs.
bool dynurl_has_entries();
void prepareForDynurl(h_s_t* context, Junction* junction, HTTPRequest* request, char** matchText,
                      char** postData, uint32_t* postDataLength, unsigned long* status);
// True when an entry matched: *objectName a malloc'd copy the caller frees.
bool dynurl_map(const char* method, const char* matchText, const char* postData,
                uint32_t postDataLength, char** objectName, unsigned long* status);

// Decision information and rules data.
void vxaznrule_add_target_url(client_ident_t* clientIdentity, HTTPRequest* request,
                              azn_attrlist_h_t* appContext, unsigned long* status);
unsigned long vxadi_add_request_attributes(HTTPRequest* request, h_s_t* context,
                                           azn_attrlist_h_t* appContext);
void vxaznrule_add_rules_data(h_s_t* context, HTTPRequest* request, azn_attrlist_h_t permInfo,
                              azn_attrlist_h_t* appContext, unsigned long* status);
