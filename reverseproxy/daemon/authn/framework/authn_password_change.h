// The password change of the password-change page: the user's old password, the new one and
// its repetition go to the authentication service (kqauthn_change_domain_password) for the
// method the session's credential logged in with, and the attempt is audited (event 102) with
// its reason. No password, old or new, is traced or audited.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class MacroList;
class VXCredsCacheEntry;

inline constexpr unsigned long VX_PASSWD_BAD_ARGS = 0x38cf07eb;      // NTXWA2027E
inline constexpr unsigned long VX_PASSWD_MISMATCH = 0x38cf07ec;      // NTXWA2028E
inline constexpr unsigned long VX_PASSWD_SERVER_ERROR = 0x38cf042f;  // "Server Error"

void changeDomainPassword(h_s_t* context, const char* user, const char* oldPassword,
                          const char* newPassword, const char* repeatedPassword,
                          VXCredsCacheEntry* entry, unsigned long* status);
// One authentication audit event of type 102 with the reason of the status.
void auditPasswordChange(h_s_t* context, azn_creds_h_t creds, uint32_t authType,
                         unsigned long status);
// The audit reason name of an authentication-service status.
const char* authnFailureName(unsigned long status);
// EXPIRE_SECS: the request context's password-expiry time as a signed decimal number.
void setExpireSecsMacro(h_s_t* context, MacroList* macros);
