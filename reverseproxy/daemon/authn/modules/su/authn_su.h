// Switch user: a member of "su-admins" takes on another user's identity without that user's
// password. The new identity is pushed as a session on top of the administrator's and popped
// again when the switch ends (switch back, logout, or the session's removal).
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;
class VXCacheKey;
class VXCredsCacheEntry;

inline constexpr unsigned long SU_NOT_FOUND = 0x38cf0428;         // "Not Found"
inline constexpr unsigned long SU_BAD_FORM = 0x38cf07eb;          // NTXWA2027E
inline constexpr unsigned long SU_METHOD_NOT_ENABLED = 0x38cf07e5; // NTXWA2021E
inline constexpr unsigned long SU_PROTECTED_TARGET = 0x132120d8;

// The switch-user page: 0 and the referer (or "/") kept as the URL to return to for an
// administrator's session, else SU_NOT_FOUND.
void su_check_page(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                   unsigned long* status);
// The form posted to "/qvmssu.form": authenticates the target through "su-<method>", pushes
// its session on the administrator's and redirects to dest_url (*switchedBack 1: responded,
// *entry the new session).
void su_switch_user(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    VXCacheKey** key, VXCredsCacheEntry** entry, int* switchedBack,
                    unsigned long* status);
// Ends the switch at the user's request (logout): back to the administrator's session
// (*entry), redirected to its URL to return to or "/"; a failure sends its error page.
void su_switch_back(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    VXCacheKey** key, VXCredsCacheEntry** entry, unsigned long* status);
// Pops the switched session; *restored: the administrator's session (or null). Audits the
// end (event 127) unless the cache engine ended the session by a time-out. The detailed
// reason is the entry's own (set by whoever removes it); the second form names it.
void su_end_switch(VXCredsCacheEntry* entry, VXCredsCacheEntry** restored, unsigned long* status);
void su_end_switch(VXCredsCacheEntry* entry, uint32_t detailedReason,
                   VXCredsCacheEntry** restored, unsigned long* status);

// The mechanism bit of a form value ("su-forms" 0x10 ...); *type unchanged for an unknown
// or null name. The layer's mechanism name, or null.
void su_method_to_type(const char* name, uint32_t* type);
const char* su_method_to_mechanism(const char* name);
// Builds the new session from the current one and pushes it; *entry becomes it on success.
void su_create_entry(VXCacheKey* key, azn_creds_h_t creds, uint32_t type,
                     const char* destinationUrl, VXCredsCacheEntry** entry,
                     unsigned long* status);
