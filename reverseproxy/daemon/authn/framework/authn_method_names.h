// The authentication method names of the authentication-type bits (as replicated session data
// and audit records carry them), and two URL helpers of the login road.
#pragma once

#include <cstdint>

class HTTPRequest;

inline constexpr unsigned long VX_AUTHN_NO_MEMORY = 0x38cf0096;  // NTXWA0150E

// Fills both look-up tables; called once at start before any look-up.
void authn_method_names_init(unsigned long* status);
// The bit of a method name (exact case), or 0 for an unknown or absent name.
uint32_t getAuthMethodType(const char* name);
// The name of a single known bit (owned by the table), or null.
const char* getAuthMethodName(uint32_t bit);
// 0 for a reserved login-form URL ("/qvms...form", not "/qvmspasswd..."), else 1.
int isNotQvmsFormURL(const char* url);
// Removes the "KS-REFERER" argument and the one [cdsso] cdsso-argument names from the URL.
void cleanCDSSOURLs(HTTPRequest* request, unsigned long* status);
