// The cache and replay of a request interrupted by a login (or a reauthentication, step-up,
// password change or attribute provider): cacheRequest keeps a copy of the request (method,
// URL, headers, cookies when [server] reuse-cached-cookies is on, and the body) in the session
// entry; when the browser comes back to that URL after the login, handleReqCaching has
// restoreCachedRequest put the copy in place of the request, which the request handler then
// processes once more (replay flag 1). The state lives in the session entry and is touched
// only while the request holds the entry.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class VXCacheKey;
class VXCredsCacheEntry;

// The request was too large to keep in the session (NTXWA0345E), answered at the replay.
inline constexpr unsigned long VX_REQ_CACHE_TOO_LARGE = 0x38cf0159;

// Keeps a copy of the request in the entry; the outcome is the entry's reqCacheStatus. With
// withAdiUrl the replay happens only for this request's URL.
void cacheRequest(h_s_t* context, VXCredsCacheEntry* entry, HTTPRequest* request, int withAdiUrl);
// For an entry marked as reprocessing: restores a cached request and releases the entry
// (*continueFlag 0) when there is something to replay or an answer was written; otherwise
// *continueFlag 1 and the request goes on as it is.
void handleReqCaching(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCredsCacheEntry** entry, VXCacheKey** key,
                      azn_creds_h_t* creds, int* continueFlag, uint32_t* replay);
// 1 when the entry's reprocessing mark may be cleared, 0 when this request is not the awaited
// one. *replay 1 when the request was replaced by the cached one.
int restoreCachedRequest(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, VXCredsCacheEntry* entry, VXCacheKey* key,
                         uint32_t* replay);
// Clears the entry's request-cache state.
void clearReqCache(VXCredsCacheEntry* entry);
