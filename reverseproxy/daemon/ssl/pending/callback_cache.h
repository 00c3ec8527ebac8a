// Stand-in for the authentication code's certificate call-back cache (issue "Reverse-proxy
// authentication"): session ids, as text, whose next handshake is to ask the browser for a
// client certificate. The authentication code adds an id before it resets the session; the
// SSL listener's prompt call-back removes it. Thread-safe.
#pragma once

#include <cstddef>

// Makes the cache on the first call; every call returns how many calls were made so far.
unsigned callback_cache_create();
void callback_cache_add(const char* id, size_t length);
// True when the id was in the cache (it is gone afterwards).
bool callback_cache_remove(const char* id, size_t length);
