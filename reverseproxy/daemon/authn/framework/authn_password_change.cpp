/*
 * Changes the password of the user in the session and turns service statuses into audit reasons.
 * changeDomainPassword checks its input, finds the login method in the entry's credential, calls
 * the authentication service and hands the status to auditPasswordChange, which gets the reason
 * text from authnFailureName. Input refused before the service call is reported through status
 * alone and leaves no audit event.
 */
#include "reverseproxy/daemon/authn/framework/authn_password_change.h"

#include <cstring>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/macro_list.h"

// Several statuses share one reason, and a status not listed, zero included, gives "application
// specific". The results are string literals, so callers must not free them.
const char* authnFailureName(unsigned long status) {
    switch (status) {
        case 0x132120c8:
        case 0x132120c9: return "authenticationFailure";
        case 0x132120ca: return "invalidUserName";
        case 0x132120cd: return "accountExpired";
        case 0x1321212c:
        case 0x1321212e: return "policyViolation";
        case 0x1321212d: return "passwordNumCharViolation";
        case 0x1321212f: return "passwordMaxRepeated";
        case 0x13212130: return "passwordMinAlphabetic";
        case 0x13212131: return "passwordMinSpecial";
        case 0x13212132: return "accountLockedOutMaxLoginFail";
        default: return "application specific";
    }
}

void auditPasswordChange(h_s_t* context, azn_creds_h_t creds, uint32_t authType,
                         unsigned long status) {
    VXAuditAuthentication event(static_cast<uint32_t>(status), nullptr, VX_AUDIT_PASSWORD_CHANGE);
    const char* reason = authnFailureName(status);
    // The reason and status also go on the request's own audit record, if it has one, apart from
    // the event built here.
    if (context != nullptr && context->authn_audit != nullptr) {
        context->authn_audit->setReason(reason);
        context->authn_audit->setStatus(static_cast<uint32_t>(status));
    }
    // The event is filled and committed just when startEvent returns nonzero.
    if (event.startEvent(reason) != 0) {
        event.setUserInfo(creds, context, nullptr, nullptr);
        event.setAuthnInfo(context, authType, nullptr);
        event.commit();
    }
}

void changeDomainPassword(h_s_t* context, const char* user, const char* oldPassword,
                          const char* newPassword, const char* repeatedPassword,
                          VXCredsCacheEntry* entry, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER changeDomainPassword\n");
    azn_creds_h_t creds = entry != nullptr ? entry->getCredsNoCopy() : AZN_C_INVALID_HANDLE;
    azn_string_t method = nullptr;
    if (creds != AZN_C_INVALID_HANDLE) {
        azn_creds_get_attr_value_string(creds, 0, azn_cred_auth_method, &method);
    }
    // A missing field and an empty one count alike, and are refused before the two new passwords
    // are compared.
    auto empty = [](const char* text) { return text == nullptr || *text == '\0'; };
    if (empty(oldPassword) || empty(newPassword) || empty(repeatedPassword)) {
        *status = VX_PASSWD_BAD_ARGS;
    } else if (empty(method)) {
        *status = VX_PASSWD_SERVER_ERROR;
    } else if (std::strcmp(newPassword, repeatedPassword) != 0) {
        *status = VX_PASSWD_MISMATCH;
    } else {
        const char* name = method;
        // A credential made from a failover login names its method with a prefix:
        // "failover-password" is passed to the service as "password".
        if (std::strncmp(name, "failover-", 9) == 0) {
            name += 9;
        }
        uint32_t st = 0;
        kqauthn_change_domain_password(name, user, oldPassword, newPassword,
                                       vx_cfg.ssl_ssl_local_domain, &st);
        *status = st;
        // entry cannot be null here: without it there is no method, and the branch above has ended
        // the call.
        auditPasswordChange(context, entry->getCredsNoCopy(), entry->getAuthTypeUsed(), st);
    }
    azn_release_string(&method);
    VRWTRACE(g_vx_authn_trace, 8, "CII EXIT changeDomainPassword with status=0x%8.8lx\n",
             *status);
}

void setExpireSecsMacro(h_s_t* context, MacroList* macros) {
    macros->set(MACRO_EXPIRE_SECS, std::to_string(context->password_expiry).c_str());
}
