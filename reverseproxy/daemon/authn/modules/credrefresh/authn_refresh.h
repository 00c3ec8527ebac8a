// Credential refresh: rebuilds the credentials of every session of a user (administration
// "refresh all_sessions"), keeping the attributes that [credential-refresh-attributes] says
// to preserve.
#pragma once

inline constexpr unsigned long AUTHN_REFRESH_INTERNAL = 0x38cf07f6;   // NTXWA2038E
inline constexpr unsigned long AUTHN_REFRESH_NO_IDS = 0x38cf07f8;     // NTXWA2040E
inline constexpr unsigned long AUTHN_REFRESH_BAD_ENTRY = 0x38cf07f9;  // NTXWA2041E
inline constexpr unsigned long AUTHN_REFRESH_NOT_LOGGED_IN = 0x38cf07fa;  // NTXWA2042W

// Builds the process-wide refresh engine from [credential-refresh-attributes]; a rejected
// entry logs NTXWA2037E and ends the process with exit code 1.
void authn_refresh_init(unsigned long* status);
// Ends the engine (tests, stop).
void authn_refresh_cleanup();
// Refreshes every session of the user; the status reports the last failure.
void authn_refresh_user_sessions(const char* userName, unsigned long* status);
