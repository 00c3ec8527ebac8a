// Session and credential look-up: the request's session key from the sources it may use (SSL
// session id, session cookie, temporary-session cookie, session HTTP headers, the
// Authorization header, the client address), its entry in the session cache, the decision
// whether the session's credential serves as it is or a login runs (authenticate), the
// failover cookie's refresh and the audit of a login. Also the session work a completed login
// needs (createNeededSession), the response's session cookie (makeSessionCookie), the replica
// set of a request's sessions and the switch to an EAI-named session.
//
// Holders: *key is the request's session key (owned by the request), *entry the session entry
// while the request holds it (owned by the cache), *creds the request's credential (owned).
// routing stands for the request's output (its junction, when matched; may be null).
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class ClientConnection;
class Cookie;
class HTTPRequest;
class HTTPResponse;
class NameValueList;
class VXCacheKey;
class VXCredsCacheEntry;

// Statuses of this room.
inline constexpr unsigned long AUTHN_NO_EAI_DATA = 0x38b9a385;       // NTXNS0901E
inline constexpr unsigned long AUTHN_NO_SESSION = 0x38b9a41c;        // NTXNS1052W
inline constexpr unsigned long AUTHN_FOREIGN_INSTANCE = 0x38b9a431;  // NTXNS1073I
inline constexpr unsigned long AUTHN_SU_NO_FAILOVER = 0x38cf07f6;    // NTXWA2038E

// getSessionAndCreds, then the audit of a login that ran.
void getSessionAndCreds2(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, uint32_t keyTypes, NameValueList* eaiData,
                         uint32_t* configuredMask, VXCacheKey** key, VXCredsCacheEntry** entry,
                         azn_creds_h_t* creds, uint32_t* typeUsed, int* extendLifetime,
                         int* keepGoing, unsigned long* status);
// *keepGoing is 1 on a normal end and 0 when a response was already sent.
void getSessionAndCreds(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, uint32_t keyTypes, NameValueList* eaiData,
                        uint32_t* configuredMask, VXCacheKey** key, VXCredsCacheEntry** entry,
                        azn_creds_h_t* creds, uint32_t* typeUsed, int* extendLifetime,
                        int* keepGoing, unsigned long* status);
// A new key filled from the first usable source (keyTypes, as getSessionKeyTypes), or an
// empty holder; *status reports only a failure to create the key.
void getSessionKey(h_s_t* context, HTTPRequest* request, uint32_t keyTypes, VXCacheKey** key,
                   unsigned long* status);
// [session] standard-junction-replica-set, or the virtual host's replica set (its name when
// it has none). The text lives as long as the configuration or the context's virtual host.
const char* getSessionReplicaSet(h_s_t* context);
// Makes the session named by the EAI session identifier the request's session.
unsigned long getEAISess(const char* sessionId, VXCacheKey** key, VXCredsCacheEntry** entry);
// 1 when the login may go on with the session in the holders, 0 when it must stop (a
// response has been sent).
int createNeededSession(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, uint32_t keyTypes, VXCredsCacheEntry* entry,
                        azn_creds_h_t* creds, VXCacheKey** key, int eaiLogin,
                        unsigned long* status);
// A new key of the request's cookie kind with a new random identifier; an empty holder and
// the status on failure.
void newCookieSessionKey(h_s_t* context, VXCacheKey** key, unsigned long* status);
// The session cookie for the response (owned by the caller), or null when no session cookie
// is pending (context->session_cookie). An empty pending text gives a clearing cookie.
Cookie* makeSessionCookie(h_s_t* context);
// Deletes the key and empties the holder; an empty holder or null does nothing.
void authn_cache_free_key(VXCacheKey** key);
// Two upper-case hex digits per byte, then a zero byte at out[size - 1]; out has room for
// 2 * length + 1 bytes.
void hexEncode(const unsigned char* bytes, int length, char* out, int size);
// Builds the [session-cookie-domains] set ("." put before a value without one); authn_init
// calls it. 0, or 0x38cf0096 when it cannot be made.
unsigned long initSessionCookieDomains();
