// The ZORB token cookie: the key set is loaded at start; after each authenticated request the
// daemon decides whether the browser needs a new or refreshed cookie and makes it. Tokens are
// made and read by platform/zorbtoken; logging a user in from a cookie is the "zorb" mechanism
// of the authentication layer (get_zorb_cred).
#pragma once

#include <cstdint>

struct h_s_t;
struct zorb_keys_t;
class HTTPRequest;
class HTTPResponse;
class VXCredsCacheEntry;

// The key set loaded by authn_zorb_init (null before or when ZORB is off); read-only after.
extern zorb_keys_t* vx_zorb_keys;

// Loads [zorb] keyfile with its password and starts the layer's "zorb" mechanism.
void authn_zorb_init(unsigned long* status);
// Frees the key set (tests, shut-down).
void authn_zorb_shutdown();

// Creates the cookie when needed, into the response's cookie set.
void authn_zorb_create(h_s_t* context, VXCredsCacheEntry* entry, uint32_t typeUsed,
                       HTTPRequest* request, HTTPResponse* response, unsigned long* status);

// The daemon status of a token-layer code (logs NTXWA0308W with the function and code).
unsigned long zorb_status(const char* functionName, int code);
// True when a new cookie must be made; *clientHasCookie: the request carried one. A cached
// cookie that is resent goes into the response's cookies.
bool zorb_cookie_needed(VXCredsCacheEntry* entry, uint32_t typeUsed, HTTPRequest* request,
                        HTTPResponse* response, bool* clientHasCookie);
void zorb_create_cookie(h_s_t* context, VXCredsCacheEntry* entry, bool clientHasCookie,
                        HTTPRequest* request, HTTPResponse* response, unsigned long* status);
// The cookie's time to live: with update-cookie < 0 the rest of the session's lifetime,
// otherwise (and for a session without a lifetime end) the inactivity time-out; at least 1.
uint32_t zorb_seconds_to_live(int64_t lifetimeEnd, int32_t inactivity, int32_t update,
                              int64_t now);
