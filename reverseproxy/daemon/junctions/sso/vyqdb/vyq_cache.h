// The credential cache of the global sign-on store: a user's user name and password at a
// resource, kept in the junctions' timed cache (sso/zorb/) with its lifetime, idle time-out
// and maximum size. The caller holds the cache's mutex around every call. Key and value are
// length-prefixed, so that ("ab", "c") and ("a", "bc") are different entries and a user name
// may hold any character.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/junctions/sso/zorb/zorb_cache.h"

// True with new heap copies of the cached user name and password (wipe the password before
// freeing it); moves the entry's idle expiry.
bool vyq_cache_get(zorb_cache* cache, const char* user, const char* resource, char** userName,
                   char** password, int64_t now);
bool vyq_cache_get(zorb_cache* cache, const char* user, const char* resource, char** userName,
                   char** password);
// Stores (or refreshes) the entry; false when memory runs out.
bool vyq_cache_put(zorb_cache* cache, const char* user, const char* resource,
                   const char* userName, const char* password, int64_t now);
bool vyq_cache_put(zorb_cache* cache, const char* user, const char* resource,
                   const char* userName, const char* password);
