// Switch user: the form, the pushed session and the end of a switch.
#include "reverseproxy/daemon/authn/modules/su/authn_su.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/error_pages.h"

namespace {

// Lets an administrator act as another user within the same session and return from it.
// su_switch_user checks the form, authenticates the target through the mechanism found in the
// method table, and has su_create_entry push a new entry over the administrator's. su_switch_back
// and su_end_switch pop that entry and hand back the one below. Session index, owner and lifetime
// pass from the old entry to the new, and the administrator's name goes into the target's
// credential. Both directions write audit records, except when a time-out or cache eviction ends
// the switch.
struct Method {
    const char* form;
    uint32_t bit;
    const char* mechanism;
};

// Maps the form's auth_method to a type bit and a mechanism. Neither is unique: su-ba and su-forms
// share su-password, and su-cdsso and su-sso-consume share 0x02, so a bit can't be turned back
// into one method.
constexpr Method kMethods[] = {
    {"su-ba", 0x20, "su-password"},
    {"su-forms", 0x10, "su-password"},
    {"su-certificate", 0x04, "su-certificate"},
    {"su-token-card", 0x08, "su-token-card"},
    {"su-http-request", 0x40, "su-http-request"},
    {"su-cdsso", 0x02, "su-cdsso"},
    {"su-sso-consume", 0x02, "su-sso-consume"},
    {"su-kerberosv5", 0x200, "su-kerberosv5"},
};

// Compares by exact case, so "su-FORMS" is unknown. The result points into the constant table and
// need not be freed; a null or unknown name gives null.
const Method* find_method(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const Method& m : kMethods) {
        if (std::strcmp(m.form, name) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// The mechanism is a key of [authentication-mechanisms] (any case).
bool mechanism_configured(const char* mechanism) {
    const config_stanza_table& t = vx_cfg.authentication_mechanisms;
    for (uint32_t i = 0; i < t.count; ++i) {
        if (t.entries[i].name != nullptr && strcasecmp(t.entries[i].name, mechanism) == 0) {
            return true;
        }
    }
    return false;
}

// Makes an empty form field or header look the same as a missing one, so callers test for null
// alone.
const char* non_empty(const char* text) {
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// Records a switch attempt, successful or not. The user may be null when the form had no name, and
// creds may be invalid when no credential was obtained.
void audit_switch(h_s_t* context, unsigned long status, azn_creds_h_t creds, uint32_t type,
                  const char* admin, const char* user) {
    if (context != nullptr && context->authn_audit != nullptr) {
        context->authn_audit->setStatus(static_cast<uint32_t>(status));
    }
    VXAuditAuthentication event(static_cast<uint32_t>(status), context, VX_AUDIT_SWITCH_USER);
    // A zero result means no event is to be written, so the rest of the data is not gathered.
    if (event.startEvent(nullptr) == 0) {
        return;
    }
    event.setUserInfo(creds, context, user, nullptr);
    event.setAuthnInfo(context, type, admin);
    event.commit();
}

}  // namespace

// Leaves *type as it was for an unknown name, so the caller has to set a default first. Example:
// "su-forms" writes 0x10.
void su_method_to_type(const char* name, uint32_t* type) {
    if (const Method* m = find_method(name); m != nullptr) {
        *type = m->bit;
    }
}

const char* su_method_to_mechanism(const char* name) {
    const Method* m = find_method(name);
    return m != nullptr ? m->mechanism : nullptr;
}

// Admits administrators to the switch-user page and remembers where they came from. A missing
// session and a user without the right get the same SU_NOT_FOUND.
void su_check_page(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                   unsigned long* status) {
    AuthnCallTrace trace("su_check_page", status);
    if (entry == nullptr || entry->getIsSuAdmin() == 0) {
        *status = SU_NOT_FOUND;
        return;
    }
    const char* referer = request != nullptr ? request->getHeaders().get("referer") : nullptr;
    // Without a usable Referer the way back leads to "/". su_switch_back reads this URL when the
    // switch ends.
    set_last_url(context, request, entry, non_empty(referer) != nullptr ? referer : "/", false);
    *status = 0;
}

// On entry *entry is the administrator's entry; it is replaced by the new one if the push succeeds
// and stays as it was on failure, so the caller keeps a usable entry either way.
void su_create_entry(VXCacheKey* key, azn_creds_h_t creds, uint32_t type,
                     const char* destinationUrl, VXCredsCacheEntry** entry,
                     unsigned long* status) {
    AuthnCallTrace trace("su_create_entry", status, 8);
    *status = 0;
    VXCredsCacheEntry* current = *entry;
    VXCredsCacheEntry* fresh = VXCredsCacheEntry::getNewEntry(status);
    if (fresh == nullptr) {
        return;
    }
    ZUTF8String text;
    // The new entry continues the same session: index, owner, session policy and lifetime limit
    // are taken over, so a switch does not start a new lifetime.
    current->getSessIndex(text);
    fresh->setSessIndex(text.c_str());
    fresh->setMaxSessionPolicy(current->getMaxSessionPolicy());
    current->getSessOwner(text);
    fresh->setSessOwner(text.c_str());
    fresh->setLifetimeTimeout(current->getLifetimeTimeout(), false);
    // The attribute is added to the credential before the entry receives it.
    if (vx_cfg.session_user_session_ids != 0) {
        set_user_session_id_attr(creds, 1, key);
    }
    fresh->setCreds(creds);
    fresh->setLastStatus(0);
    ZUTF8String user;
    // The name is read from the new entry, so this has to follow setCreds; it is the target's
    // name, not the administrator's.
    fresh->getAznUserName(user);
    fresh->setLastUserName(user.c_str());
    fresh->setAuthTypeUsed(type);
    fresh->setSslId(current->getSslIdNoCopy());
    fresh->setOrigUrl(destinationUrl);
    fresh->setLastStatus(0);
    // The cache owns the new entry from here on, also when it refuses it (it deletes it then).
    authn_cache_push_entry(current, fresh, status);
    if (*status == 0) {
        *entry = fresh;
    }
}

// Checks run from cheap to costly: administrator, form, configured mechanism, authentication, then
// the target's groups. *switchedBack becomes 1 when the switch succeeded and the redirect has been
// prepared.
void su_switch_user(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    VXCacheKey** key, VXCredsCacheEntry** entry, int* switchedBack,
                    unsigned long* status) {
    AuthnCallTrace trace("su_switch_user", status);
    *status = 0;
    *switchedBack = 0;
    VXCredsCacheEntry* current = *entry;
    if (current == nullptr || current->getIsSuAdmin() == 0) {
        *status = SU_NOT_FOUND;
        return;
    }
    HTTPPostArgsSet& args = request->getPostArgs();
    const char* user = non_empty(args.get("username", 0));
    const char* dest = non_empty(args.get("dest_url", 0));
    const char* form = non_empty(args.get("auth_method", 0));
    // An absent method gives a null mechanism, which the form check below turns into SU_BAD_FORM.
    const char* mechanism = su_method_to_mechanism(form);
    uint32_t type = 0;
    su_method_to_type(form, &type);
    ZUTF8String admin;
    // The name is taken now because *entry refers to the target's entry after a successful switch,
    // while the audit record still needs the administrator.
    current->getAznUserName(admin);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    // At least three fields must be present, and the three used here must not be empty.
    if (args.numEntries() <= 2 || user == nullptr || dest == nullptr || mechanism == nullptr) {
        *status = SU_BAD_FORM;
    } else if (!mechanism_configured(mechanism)) {
        *status = SU_METHOD_NOT_ENABLED;
    } else {
        kqauthn_info_t info{};
        fillAuthnClientInfo(context, &info);
        kqauthn_su_data_t su{user, mechanism, admin.c_str(), nullptr};
        info.data = &su;
        uint32_t st = 0;
        authn_authenticate3(mechanism, &info, &creds, nullptr, &st);
        *status = st;
        if (*status == 0) {
            // Membership is read from the target's new credential, so this can't be checked before
            // authentication. Being in one of the groups is enough for a refusal, and the
            // credential then goes no further than the audit record.
            for (const char* group : {"su-admins", "su-excluded", "securitygroup"}) {
                if (is_group_member(group, creds)) {
                    *status = SU_PROTECTED_TARGET;
                    break;
                }
            }
        }
        if (*status == 0) {
            // The administrator's name travels in the target's credential, so it must be set
            // before su_create_entry passes that credential on.
            azn_creds_set_attr_value_string(creds, 0, "tagvalue_su-admin", admin.c_str());
            // The destination up to its first line break: it becomes a Location header.
            std::string target(dest, std::strcspn(dest, "\r\n"));
            su_create_entry(key != nullptr ? *key : nullptr, creds, type, target.c_str(), entry,
                            status);
            if (*status == 0) {
                redirect_to_url(context, request, response, nullptr, target.c_str());
                *switchedBack = 1;
            }
        }
    }
    // Reached by refusals as well, except for callers without the administrator right, who left
    // above. The credential is deleted after this because the record reads it.
    audit_switch(context, *status, creds, type, admin.c_str(), user);
    azn_creds_delete(&creds);
}

// Pops the switched entry and hands back the one beneath it in *restored, which stays null when
// the pop gives nothing or the same entry.
void su_end_switch(VXCredsCacheEntry* entry, uint32_t detailedReason,
                   VXCredsCacheEntry** restored, unsigned long* status) {
    AuthnCallTrace trace("su_end_switch", status, 8);
    *status = 0;
    *restored = nullptr;
    // Credential, type and reason are read before the pop and kept in locals, so the audit record
    // below does not depend on the entry any more.
    azn_creds_h_t creds = entry->getCreds();
    uint32_t type = entry->getAuthTypeUsed();
    ses_cache_destroy_reason_t reason = entry->getDestroyReason();
    ZUTF8String admin;
    VXCredsCacheEntry* popped = authn_cache_pop_entry(entry, status);
    if (popped != nullptr && popped != entry) {
        *restored = popped;
        popped->getAznUserName(admin);
    }
    // Time-outs end a switch without an audit record.
    if (reason != SES_CACHE_DESTROY_INACTIVE && reason != SES_CACHE_DESTROY_LIFETIME &&
        reason != SES_CACHE_DESTROY_LRU) {
        VXAuditAuthentication event(static_cast<uint32_t>(*status), nullptr,
                                    VX_AUDIT_SWITCH_USER_END);
        if (event.startEvent(nullptr) != 0) {
            event.setUserInfo(creds, nullptr, nullptr, nullptr);
            // Without a restored entry there is no administrator's name, and null is passed
            // instead of an empty text.
            event.setAuthnInfo(nullptr, type, admin.isEmpty() ? nullptr : admin.c_str());
            event.setTerminationReason(static_cast<int32_t>(reason),
                                       static_cast<int32_t>(detailedReason));
            event.commit();
        }
    }
    // Also runs for the endings without an audit record, so the handle is released on those paths
    // too.
    azn_creds_delete(&creds);
}

// Takes the detailed reason from the entry itself, for callers that have none of their own to
// give.
void su_end_switch(VXCredsCacheEntry* entry, VXCredsCacheEntry** restored,
                   unsigned long* status) {
    su_end_switch(entry, entry->getDetailedDestroyReason(), restored, status);
}

// Ends the switch on a logout and redirects the browser to the administrator's last page. If the
// end fails, an error page is sent and *entry is left alone.
void su_switch_back(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    VXCacheKey** /*key*/, VXCredsCacheEntry** entry, unsigned long* status) {
    AuthnCallTrace trace("su_switch_back", status);
    VXCredsCacheEntry* restored = nullptr;
    su_end_switch(*entry, CREDS_CACHE_DESTROY_LOGGED_OUT, &restored, status);
    if (*status != 0) {
        http_error(context, request, response, static_cast<uint32_t>(*status));
        return;
    }
    if (restored != nullptr) {
        *entry = restored;
    }
    ZUTF8String url;
    if (restored == nullptr || !get_last_url(restored, false, url) || url.isEmpty()) {
        url = "/";
    }
    redirect_to_url(context, request, response, nullptr, url.c_str());
}
