// Stand-ins for the calls the authentication road and the request authorization make into
// "Reverse-proxy authorization and account pages" (management pages and the secret token),
// which deletes this file. Each does the least the callers need:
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
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class Junction;
class VXCacheKey;
class VXCredsCacheEntry;

// Management pages. Status 0 with nothing sent (response status code 0): not a page handled
// here. *switchedBack: the page changed the session's credential.
void process_mgmt_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                       int* switchedBack, uint32_t typeUsed, uint32_t configuredMask,
                       unsigned long* status);
void validate_secret_token(uint32_t code, h_s_t* context, HTTPRequest* request,
                           VXCredsCacheEntry* entry, unsigned long* status);
