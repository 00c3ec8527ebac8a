// The certificate call-back cache: SSL session ids on which the daemon has asked the client
// for a certificate. The SSL toolkit's call-back removes an id when the session's next
// handshake comes, answering that the session needs client authentication. Ids are the
// lower-case hex text the TLS layer gives (TRV_SID_VALUE), in both directions. Shared by the
// worker threads and the toolkit's call-back thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t VX_CALLBACK_CACHE_NO_MEMORY = 0x38cf0096;  // NTXWA0150E

// Makes the cache on the first call ([certificate] cert-cache-timeout and
// cert-cache-max-entries); every call returns how many calls were made so far.
unsigned callback_cache_create();
// 0, or VX_CALLBACK_CACHE_NO_MEMORY when the entry could not be added; a missing id adds
// nothing.
uint32_t callback_cache_add(const char* id, size_t length);
// 1 when the id was in the cache (it is gone afterwards), else 0.
int callback_cache_remove(const char* id, size_t length);
// Destroys the cache (process end and tests); the next create makes a new one.
void callback_cache_destroy();
