// Password operations of the authorization runtime for callers that hold no credential of the
// user: a password check through the authentication layer's "password" mechanism, and a
// password change through its registry password change. Both return authorization statuses:
// success is azn_util_errcode(0, 0), a refusal azn_util_errcode(1, minor) with the
// authentication layer's code as minor.
#pragma once

#include "platform/ksauthzn/ksauthzn.h"

extern "C" {

// Checks the user's password. attrs_in (optional): azn_reg_lockout_notice = 1 asks that a
// lock-out be reported at this attempt. *attrs_out (optional; delete with azn_attrlist_delete)
// receives the credential's attributes on success, else AZN_C_INVALID_HANDLE. An expired
// password is a refusal with minor KQAUTHN_E_PASSWORD_EXPIRED: the password was right.
azn_status_t azn_util_password_authenticate2(const char* user, const char* password,
                                             azn_attrlist_h_t attrs_in,
                                             azn_attrlist_h_t* attrs_out);
// Changes the user's password in the registry ("password" method); the old password is
// checked by the registry itself.
azn_status_t azn_util_password_change(const char* user, const char* old_password,
                                      const char* new_password);
}
