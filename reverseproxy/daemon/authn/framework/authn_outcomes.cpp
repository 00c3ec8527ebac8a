/*
 * Turns the result of a login attempt into a stored session and an answer to the client.
 * authenticate runs the login, then picks a path by the status and by whether the cache entry was
 * replaced: the success and expired-password handlers make sure there is a session, check the user
 * and store the credential, while the failure handler produces the error answer. The paths share
 * the request context and get entry, key, credential and status by pointer, so one step's
 * replacement is seen by the next. A keepGoing of 0 tells authenticate that the failure has been
 * dealt with.
 */
#include "reverseproxy/daemon/authn/framework/authn_outcomes.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_mechanism_select.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kPasswordExpiryWarningPage = 18;

void log_msg(uint32_t attr, unsigned long id) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, attr, static_cast<uint32_t>(id), "");
}

// The name comes back as a heap string which is copied and freed here, so callers have nothing to
// release. A credential without a name gives an empty string.
std::string principal_of(azn_creds_h_t creds) {
    char* name = get_user_name(creds);
    std::string out = name != nullptr ? name : "";
    free(name);
    return out;
}

// Gives false if any link is missing: no connector, a physical type other than 2, a connector that
// is no VxSslConnector, or one without an interface. Callers need no checks of their own.
bool prompt_as_needed(h_s_t* context) {
    auto* ssl = context->connector != nullptr && context->connector->getPhysicalType() == 2
                    ? dynamic_cast<VxSslConnector*>(context->connector)
                    : nullptr;
    auto* iface = ssl != nullptr ? static_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    return iface != nullptr && iface->isCertPromptAsNeeded();
}

bool stats_on() {
    // Relaxed order is enough for an on/off switch that guards no other data; a change seen
    // slightly late costs at most a count.
    return _vx_stats_authn_enabled.load(std::memory_order_relaxed) != 0;
}

// The step-up user check: with [step-up] verify-step-up-user a step-up login must be by the
// session's own user. False (with the status, the session's credential kept) on a mismatch.
bool stepup_user_matches(h_s_t* context, const char* loginName, azn_creds_h_t oldCreds,
                         azn_creds_h_t* creds, VXCredsCacheEntry* entry, unsigned long* status) {
    // The check needs all four: the setting, a login name, the old credential and a step-up in
    // progress. If one is missing, the login counts as matching.
    if (vx_cfg.step_up_verify_step_up_user == 0 || loginName == nullptr ||
        oldCreds == AZN_C_INVALID_HANDLE || context->step_up == 0) {
        return true;
    }
    std::string old = principal_of(oldCreds);
    // Case doesn't matter, so "Anna" may step up a session of "anna". An old credential without a
    // name compares as "" and fails against a non-empty login name.
    if (strcasecmp(old.c_str(), loginName) == 0) {
        return true;
    }
    // The new login's credential is released before its slot is refilled, or its handle would be
    // lost. The request then carries the session's own credential, or none if there is no entry.
    azn_creds_delete(creds);
    *creds = entry != nullptr ? entry->getCreds() : AZN_C_INVALID_HANDLE;
    *status = AUTHN_STEPUP_USER_MISMATCH;
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, 0x38cf0835, "%s%s", loginName, old.c_str());
    return false;
}

}  // namespace

// Picks the name by a fixed order: the name given at login, the entry's login name, the entry's
// azn name, the credential's login name, and last the principal of a credential. If none of them
// yields a name, context->user_name stays as it was. The name is copied into the request's arena,
// so the caller may free its own strings afterwards, as authenticate does.
void setupHUserName(h_s_t* context, const char* userName, VXCredsCacheEntry* entry,
                    const char* loginName, azn_creds_h_t creds) {
    if (userName != nullptr) {
        VRWTRACE(g_vx_authn_trace, 9, "setupHUserName name=%s\n", userName);
        context->user_name = halloc_strdup(context, userName);
        return;
    }
    if (entry != nullptr) {
        if (entry->hasLoginUserName() != 0) {
            // The entry's own text, copied once into the request's arena.
            context->user_name = halloc_strdup(context, entry->getLoginUserName());
            return;
        }
        if (entry->hasAznUserName() != 0) {
            ZUTF8String name;
            entry->getAznUserName(name);
            context->user_name = halloc_strdup(context, name.c_str());
            return;
        }
    }
    if (loginName != nullptr) {
        context->user_name = halloc_strdup(context, loginName);
        return;
    }
    // The login's credential goes before the entry's. The entry's handle is borrowed without a
    // copy, so it must not be deleted here.
    azn_creds_h_t c = creds != AZN_C_INVALID_HANDLE
                          ? creds
                          : (entry != nullptr ? entry->getCredsNoCopy() : AZN_C_INVALID_HANDLE);
    if (c != AZN_C_INVALID_HANDLE) {
        std::string p = principal_of(c);
        // An empty principal is skipped, so that user_name isn't replaced by an empty name.
        if (!p.empty()) {
            context->user_name = halloc_strdup(context, p.c_str());
        }
    }
}

// Sends a client whose ECSSO login ended without error to context->ecsso_redirect_url. It may
// create a session entry, which authenticate later notices by comparing entry pointers.
void checkEcssoAllowUnauth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* routing, VXCredsCacheEntry** entry,
                           VXCacheKey** key, uint32_t typeUsed, uint32_t keyTypes,
                           unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 9, "Parameters - auth_type_used=%d, status=0x%8.8lx\n", typeUsed,
             *status);
    // Acts just when unauthenticated access is switched off, the status is 0, the type is ECSSO
    // and a redirect URL is there; otherwise nothing is changed.
    if (vx_cfg.e_community_sso_ecsso_allow_unauth != 0 || *status != 0 ||
        typeUsed != VX_AM_ECSSO || context->ecsso_redirect_url == nullptr) {
        return;
    }
    if (vx_cfg.e_community_sso_cache_requests_for_ecsso != 0) {
        // The entry must exist before the next two calls, which store the URL and the request in
        // it. If it can't be created, the client gets an error page and no redirect.
        unsigned long st = create_session_entry(context, keyTypes, key, entry);
        if (st != 0) {
            *status = st;
            http_error(context, request, response, static_cast<uint32_t>(st));
            return;
        }
        set_last_url(context, request, *entry, request->getUrl().getRequestURI().c_str(), false);
        cacheRequest(context, *entry, request, 0);
    }
    redirect_to_url(context, request, response, routing, context->ecsso_redirect_url);
    context->management_request = 1;
}

// Picks at most one answer, and the order of the tests is the priority: expiry warning, streamed
// EAI response, prioritized EAI URL, forced login page, EAI URL of a certificate login, the cached
// URL, then the remaining EAI URL or the success page. Moving a test changes where users land.
void sendAuthResponse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCacheKey* key, VXCredsCacheEntry* entry,
                      uint32_t typeUsed, const char* userName, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER sendAuthResponse\n");
    auto leave = [&] {
        VRWTRACE(g_vx_authn_trace, 8, "CII EXIT sendAuthResponse with status=0x%8.8lx \n",
                 *status);
    };
    // The cookie has to be added before one of the branches below writes the response. Its result
    // goes to a local status, so a failure here doesn't spoil the login.
    if (context->reauthentication == 0) {
        unsigned long st = 0;
        add_ec_cookie(context, request, response, routing, &st);
        VRWTRACE(g_vx_authn_trace, 9, "Added EC cookie to the response.\n");
    }
    if (context->password_expiry > 0) {
        // For BA the current request and its URL are stored first, because get_last_url below
        // reads that URL back for the warning page.
        if (entry->getAuthTypeUsed() == VX_AM_BA) {
            cacheRequest(context, entry, request, 0);
            set_last_url(context, request, entry, request->getUrl().getRequestURI().c_str(),
                         false);
        }
        ZUTF8String last;
        if (get_last_url(entry, false, last)) {
            // The text is copied into the arena because last ends with this block, while the
            // context is still used afterwards.
            context->url_text = halloc_strdup(context, last.c_str());
        }
        MacroList macros;
        set_username_macro(&macros, userName);
        macros.set(MACRO_EXPIRE_SECS, std::to_string(context->password_expiry).c_str());
        write_template_file(context, request, response, nullptr, kPasswordExpiryWarningPage, 0,
                            &macros);
        return leave();
    }
    // With the stream flag the EAI's own response goes to the client, so no page or redirect may
    // be written here.
    if ((context->flags & EAI_FLAG_STREAM) != 0) {
        VRWTRACE(g_vx_authn_trace, 9,
                 "EAI specified the 'stream' flag.  Passing the EAI response back.\n");
        return leave();
    }
    const char* eaiUrl = context->eai_redirect_url;
    // With the priority setting the EAI's URL beats the forced login page. Without it, the URL is
    // used further down: at once for a certificate login, for other types if no cached URL is
    // taken.
    if (vx_cfg.eai_eai_redir_url_priority != 0 && eaiUrl != nullptr) {
        VRWTRACE(g_vx_authn_trace, 9,
                 "EAI specified a URL and eai-redir-url-priority = yes.  Redirecting to: %s\n",
                 eaiUrl);
        redirect_after_login(context, request, response, routing, key, entry, eaiUrl, false,
                             status);
        return leave();
    }
    // A reauthentication isn't sent to the forced page, so it can still reach the cached URL
    // below.
    if (isLoginRedirectEnabled(typeUsed) != 0 && context->reauthentication == 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Forced redirects enabled.  Redirecting to: %s\n",
                 vx_cfg.acnt_mgt_login_redirect_page);
        redirect_after_login(context, request, response, routing, key, entry,
                             vx_cfg.acnt_mgt_login_redirect_page, true, status);
        return leave();
    }
    if (typeUsed == VX_AM_CERT && eaiUrl != nullptr) {
        VRWTRACE(g_vx_authn_trace, 9, "Client certificate EAI specified a URL. Redirecting to: %s\n",
                 eaiUrl);
        redirect_after_login(context, request, response, routing, key, entry, eaiUrl, false,
                             status);
        return leave();
    }
    // These login types need an answer of their own. For others, such as BA, the function returns
    // without writing anything, and the current request can go on. ECSSO counts if its requests
    // are cached, a certificate if it is prompted for as needed.
    bool answers = typeUsed == VX_AM_FORMS || typeUsed == VX_AM_TOKEN || typeUsed == VX_AM_EAI ||
                   (typeUsed == VX_AM_ECSSO &&
                    vx_cfg.e_community_sso_cache_requests_for_ecsso != 0) ||
                   (typeUsed == VX_AM_CERT && prompt_as_needed(context));
    if (!answers) {
        return leave();
    }
    ZUTF8String last;
    // A cached URL that is itself a qvms form is passed over, unless the redirect-to-root setting
    // allows it; the user would otherwise land on a login form again.
    if (get_last_url(entry, false, last) &&
        (isNotQvmsFormURL(last.c_str()) != 0 || vx_cfg.acnt_mgt_redirect_to_root_for_qvms != 0)) {
        VRWTRACE(g_vx_authn_trace, 9, "Found a cached request.  Redirecting to: %s\n",
                 last.c_str());
        // The mark is set before the redirect goes out, as the browser's next request may follow
        // at once.
        entry->setIsReprocessing(1);
        redirect_after_login(context, request, response, routing, key, entry, last.c_str(), false,
                             status);
        return leave();
    }
    if (eaiUrl == nullptr) {
        VRWTRACE(g_vx_authn_trace, 9, "Exhausted options.  Sending a successful login page.\n");
        send_login_success_page(context, request, response, routing, userName);
    } else {
        VRWTRACE(g_vx_authn_trace, 9, "EAI specified a URL.  Redirecting to: %s\n", eaiUrl);
        redirect_after_login(context, request, response, routing, key, entry, eaiUrl, false,
                             status);
    }
    leave();
}

// Counts and audits the failure, then leaves the answer to handle_auth_errors. It can also be
// called with status 0, when the entry reports too many sessions.
void handleFailedAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                      uint32_t typeUsed, uint32_t configuredMask, const char* userName,
                      unsigned long status) {
    VRWTRACE(g_vx_authn_trace, 9, "Parameters - auth_type_used=%d, login_username=%s\n", typeUsed,
             userName != nullptr ? userName : "");
    if (stats_on()) {
        vx_stats_authn_authn_fail();
    }
    if (context->authn_audit != nullptr) {
        context->authn_audit->setStatus(static_cast<uint32_t>(status));
    }
    VXCredsCacheEntry* e = *entry;
    // For BA the request is cached before the error page replaces its answer. This covers an
    // expired password and a session count that is too high.
    if (e != nullptr && (status == AUTHN_PASSWORD_EXPIRED || e->getTooManySessions() != 0) &&
        e->getAuthTypeUsed() == VX_AM_BA) {
        VRWTRACE(g_vx_authn_trace, 9, "BA has been used.  Caching last request.\n");
        cacheRequest(context, e, request, 0);
    }
    // With this flag set, an expired password gets no error page from here. The flag is cleared at
    // once, so it covers a single login.
    if (status == AUTHN_PASSWORD_EXPIRED && (context->flags & HST_PASSWORD_CHANGE_LOGIN) != 0) {
        context->flags &= ~HST_PASSWORD_CHANGE_LOGIN;
        return;
    }
    handle_auth_errors(context, request, response, routing, key, entry, typeUsed, configuredMask,
                       userName, status);
}

// Puts a successful login into the session and answers it. The steps depend on each other: an old
// session is dropped first, then a session key is ensured, the user is checked, and the credential
// is stored before the response. Where keepGoing becomes 0, authenticate skips its own failure
// handling.
void handleSuccessfulAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, uint32_t keyTypes, uint32_t typeUsed,
                          uint32_t origType, const char* loginName, int64_t createTime,
                          std::optional<int64_t>* lifetime, char** userName,
                          azn_creds_h_t* creds, azn_creds_h_t oldCreds,
                          VXCredsCacheEntry** entry, VXCacheKey** key, int* keepGoing,
                          int eaiRelogin, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER handleSuccessfulAuth\n");
    VRWTRACE(g_vx_authn_trace, 9, "Parameters - valid_sess_types=%d, auth_type_used=%d\n",
             keyTypes, typeUsed);
    auto leave = [&] {
        VRWTRACE(g_vx_authn_trace, 8, "CII EXIT handleSuccessfulAuth with status=0x%8.8lx\n",
                 *status);
    };
    if (stats_on()) {
        vx_stats_authn_authn_pass();
    }
    // The session's login name is read now because the entry may be removed just below, while the
    // reauthentication check still needs the name.
    std::string entryLogin;
    if (context->reauthentication != 0 && *entry != nullptr) {
        ZUTF8String name;
        (*entry)->getLoginUserName(name);
        entryLogin = name.c_str();
    }
    // On an EAI relogin the old session is removed unless the configuration retains it, so that
    // the new login gets an entry of its own.
    if (eaiRelogin == 1 && *entry != nullptr && vx_cfg.eai_retain_eai_session == 0) {
        unsigned long st = 0;
        authn_cache_remove_entry(*entry, CREDS_CACHE_DESTROY_LOGGED_OUT, &st);
        *entry = nullptr;
        if (st != 0) {
            azn_creds_delete(creds);
            *keepGoing = 0;
            return leave();
        }
        // A cookie key belonged to the removed session and is released; a key of another kind is
        // kept for the new one.
        if (isCookieKey(*key) != 0) {
            authn_cache_free_key(key);
        }
    }
    // A local status is used so that *status changes only on failure.
    unsigned long st = 0;
    if (createNeededSession(context, request, response, routing, keyTypes, *entry, creds, key,
                            eaiRelogin, &st) == 0) {
        azn_creds_delete(creds);
        *keepGoing = 0;
        *status = st;
        return leave();
    }
    // authenticate releases userName with free, so the copy has to come from strdup.
    if (*userName == nullptr && loginName != nullptr) {
        *userName = strdup(loginName);
    }
    // keepGoing stays 1 on a mismatch, but the status is set, so authenticate passes the login on
    // to handleFailedAuth.
    if (!stepup_user_matches(context, loginName, oldCreds, creds, *entry, status)) {
        return leave();
    }
    bool store = true;
    if (context->reauthentication != 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Reauthenticating client.\n");
        // With this setting the new credential replaces the session's, provided both have the same
        // level. Without it, the login just proves who the user is, and the session keeps its
        // credential.
        const bool anyLevel = vx_cfg.reauthentication_reauth_at_any_level != 0;
        // The user must be the one of the session, case aside: for a session of "anna", "Anna"
        // passes and "bob" gets the name mismatch. Without an entry the name to match is empty.
        if (*userName == nullptr || strcasecmp(*userName, entryLogin.c_str()) != 0) {
            *status = AUTHN_REAUTH_NAME_MISMATCH;
            log_msg(VRW_SVC_NOTICE, AUTHN_REAUTH_NAME_MISMATCH);
            store = false;
        } else if (anyLevel && sameAuthenticationLevel(oldCreds, *creds) == 0) {
            *status = AUTHN_REAUTH_LEVEL_MISMATCH;
            log_msg(VRW_SVC_ERROR, AUTHN_REAUTH_LEVEL_MISMATCH);
            store = false;
        }
        // The new credential is dropped if it failed a check or if it served as proof only.
        if (!anyLevel || !store) {
            azn_creds_delete(creds);
        }
        if (store) {
            if (*entry != nullptr) {
                unsigned long rs = 0;
                cache_entry_reactivate(*entry, &rs);
                if (rs != 0) {
                    *status = rs;
                    *keepGoing = 0;
                    http_error(context, request, response, static_cast<uint32_t>(rs));
                    return leave();
                }
                // The slot was emptied above, so it is filled with the session's credential for
                // the rest of the request.
                if (!anyLevel) {
                    *creds = (*entry)->getCreds();
                }
            }
            context->reauthenticated = 1;
            // Without the any-level setting the entry already holds the right credential, and
            // set_creds is skipped.
            store = anyLevel;
        }
    }
    if (store && *status == 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Creating new entry for clients.\n");
        unsigned long cs = 0;
        // The handle is given over to set_creds and not deleted here afterwards. Clearing the slot
        // first keeps it from holding a handle that has been given away.
        azn_creds_h_t given = *creds;
        *creds = AZN_C_INVALID_HANDLE;
        *creds = set_creds(context, request, *key, entry, given, *userName, typeUsed, origType,
                           &createTime, lifetime, 0, &cs);
        // No credential with status 0 is a session stored for a request that may not use it
        // (a delegated request of a user who cannot delegate): it goes on unauthenticated.
        if (*entry != nullptr && cs == 0) {
            // The step-up is complete once the credential is stored; marks left on the entry would
            // keep asking for it.
            if ((*entry)->getStepUp() != 0) {
                (*entry)->setStepUp(0);
                (*entry)->setStepUpLevel(0);
            }
            // Failover data is built from the entry, so this must follow set_creds, and it is left
            // out if the entry's credential can't be used.
            if (failoverAuthEnabled(context) != 0 && (*entry)->canUseCred() != 0) {
                unsigned long fs = 0;
                authn_failover_create(context, request, *entry, &fs);
                if (fs != 0) {
                    *status = fs;
                    *keepGoing = 0;
                    http_error(context, request, response, static_cast<uint32_t>(fs));
                    return leave();
                }
            }
        } else {
            *status = cs != 0 ? cs : AUTHN_CACHE_TRY_LATER;
            *keepGoing = 0;
            // This branch is reached with an error from set_creds or with no entry. In the second
            // case cs may be 0, so the status falls back to AUTHN_CACHE_TRY_LATER and is never
            // taken for success.
            azn_creds_delete(creds);
            if (*entry != nullptr) {
                VRWTRACE(g_vx_authn_trace, 9, "cache entry unusable.\n");
                VXCacheKey* newKey = nullptr;
                unsigned long rs = 0;
                // Removing the entry may yield the key of another session to go on with; newKey
                // stays null if there is none.
                authn_cache_remove_or_pop_entry(*entry, CREDS_CACHE_DESTROY_LOGGED_OUT, &newKey,
                                                &rs);
                *entry = nullptr;
                if (newKey == nullptr) {
                    // With no session to return to, an empty cookie text replaces the session
                    // cookie, if the configuration asks for it and the key is a cookie key.
                    if (vx_cfg.session_logout_remove_cookie != 0 && isCookieKey(*key) != 0) {
                        context->session_cookie = halloc_strdup(context, "");
                    }
                } else {
                    // The cookie is set from the new key, then the old key is freed before its
                    // slot is overwritten; in another order the old key would leak.
                    set_session_cookie_from_key(context, newKey);
                    authn_cache_free_key(key);
                    *key = newKey;
                }
                // A failed removal takes precedence over the earlier status, and the error page
                // below reports it.
                if (rs != 0) {
                    *status = rs;
                }
            }
            http_error(context, request, response, static_cast<uint32_t>(*status));
            return leave();
        }
    }
    // Failed reauthentications arrive here with their status set and get no login response.
    // Neither does an entry with a nonzero MPA type or a credential that can't be used.
    if (*status == 0 && *entry != nullptr && (*entry)->getMpaType() == 0 &&
        (*entry)->canUseCred() != 0) {
        sendAuthResponse(context, request, response, routing, *key, *entry, typeUsed, *userName,
                         status);
    }
    leave();
}

// Stores the credential of a login whose password has expired. *status comes in as
// AUTHN_PASSWORD_EXPIRED and keeps that value if all goes well, so authenticate still calls
// handleFailedAuth, which leads to the answer for expired passwords.
void handleExpiredAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, uint32_t keyTypes, uint32_t typeUsed,
                       uint32_t origType, const char* loginName, int64_t createTime,
                       std::optional<int64_t>* lifetime, char** userName, azn_creds_h_t* creds,
                       azn_creds_h_t oldCreds, VXCredsCacheEntry** entry, VXCacheKey** key,
                       int* keepGoing, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER handleExpiredAuth\n");
    VRWTRACE(g_vx_authn_trace, 9, "Parameters - valid_sess_types=%d, auth_type_used=%d\n",
             keyTypes, typeUsed);
    if (stats_on()) {
        vx_stats_authn_passwd_exp();
    }
    unsigned long st = 0;
    if (createNeededSession(context, request, response, routing, keyTypes, *entry, creds, key, 0,
                            &st) == 0) {
        azn_creds_delete(creds);
        *keepGoing = 0;
        *status = st;
        return;
    }
    // As in the success path, a mismatch leaves keepGoing at 1 and lets authenticate report the
    // new status.
    if (!stepup_user_matches(context, loginName, oldCreds, creds, *entry, status)) {
        return;
    }
    bool store = true;
    // The incoming status is kept because a name mismatch overwrites *status, while the entry and
    // set_creds need the original value.
    const unsigned long expired = *status;
    if (context->reauthentication != 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Reauthenticating client.\n");
        const bool anyLevel = vx_cfg.reauthentication_reauth_at_any_level != 0;
        if (!anyLevel) {
            azn_creds_delete(creds);
        }
        ZUTF8String name;
        if (*entry != nullptr) {
            (*entry)->getLoginUserName(name);
        }
        // Without an entry the name stays empty, so a named user counts as a mismatch and nothing
        // is stored.
        if (*userName == nullptr || strcasecmp(*userName, name.c_str()) != 0) {
            *status = AUTHN_REAUTH_NAME_MISMATCH;
            log_msg(VRW_SVC_NOTICE, AUTHN_REAUTH_NAME_MISMATCH);
            azn_creds_delete(creds);
            store = false;
        } else {
            if (!anyLevel && *entry != nullptr) {
                VRWTRACE(g_vx_authn_trace, 9, "Continuing with a copy of the existing creds.\n");
                *creds = (*entry)->getCreds();
            }
            // The session remembers the expired password even if the new credential isn't stored
            // in it.
            if (*entry != nullptr) {
                (*entry)->setLastStatus(static_cast<uint32_t>(expired));
            }
            store = anyLevel;
        }
    }
    if (store) {
        VRWTRACE(g_vx_authn_trace, 9, "No reauthentication restrictions.\n");
        unsigned long cs = 0;
        // The handle passes to set_creds as in handleSuccessfulAuth, but together with the expired
        // status where that path gives 0. The login name stands in if userName is null.
        azn_creds_h_t given = *creds;
        *creds = AZN_C_INVALID_HANDLE;
        *creds = set_creds(context, request, *key, entry, given,
                           *userName != nullptr ? *userName : loginName, typeUsed, origType,
                           &createTime, lifetime, static_cast<uint32_t>(expired), &cs);
        // Without an entry there is nothing to hold the password change, so the error page ends
        // the request here. If an entry exists but cs is set, just the status changes, and
        // handleFailedAuth reports it.
        if (*entry == nullptr) {
            *status = cs != 0 ? cs : AUTHN_CACHE_TRY_LATER;
            *keepGoing = 0;
            http_error(context, request, response, static_cast<uint32_t>(*status));
        } else if (cs != 0) {
            *status = cs;
        }
    }
    VRWTRACE(g_vx_authn_trace, 8, "CII EXIT handleExpiredAuth with status=0x%8.8lx\n", *status);
}

// Runs one login from start to answer. On return *creds is the credential for the request; after a
// failed login it has been deleted. Old credential, names and timer are local and released at the
// end, which is why the handlers return here instead of ending the request themselves.
void authenticate(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                  ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                  uint32_t configuredMask, uint32_t keyTypes, NameValueList* eaiData,
                  uint32_t* typeUsed, azn_creds_h_t* creds, int eaiRelogin,
                  unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER authenticate\n");
    *creds = AZN_C_INVALID_HANDLE;
    azn_creds_h_t oldCreds = AZN_C_INVALID_HANDLE;
    // The session's credential is fetched just for a reauthentication, a step-up or an EAI
    // relogin, where the old login matters to the new one.
    if ((context->reauthentication != 0 || context->step_up != 0 || eaiRelogin == 1) &&
        *entry != nullptr && (*entry)->hasCreds() != 0) {
        oldCreds = (*entry)->getCreds();
    }
    if (context->arm != nullptr) {
        VxArm::getAuthArrivalTime(context->arm);
    }
    vx_stats_timer timer{};
    // The switch is read once, so a timer that was started is also stopped if statistics are
    // turned off meanwhile.
    bool timing = stats_on();
    if (timing) {
        vx_stats_authn_time_start(&timer);
    }
    // Clearing timing makes a second call harmless, so the timer can be stopped early on some
    // paths and again at the end.
    auto stop_timer = [&] {
        if (timing) {
            vx_stats_authn_time_stop(timer);
            timing = false;
        }
    };
    // The entry from before the login is kept for a pointer comparison only; it may be gone by
    // then and must not be dereferenced.
    VXCredsCacheEntry* held = *entry;
    int64_t createTime = 0;
    std::optional<int64_t> lifetime;
    uint32_t origType = 0;
    char* userName = nullptr;
    doAuthentication(context, request, response, routing, key, entry, configuredMask, oldCreds,
                     &createTime, &lifetime, eaiData, creds, typeUsed, &origType, &userName,
                     status);
    checkEcssoAllowUnauth(context, request, response, routing, entry, key, *typeUsed, keyTypes,
                          status);
    char* loginName = nullptr;
    if (*creds != AZN_C_INVALID_HANDLE) {
        loginName = get_user_name(*creds);
        // The client identity gets its own copy, as the handlers below may delete or replace
        // *creds. If the copy fails, the identity is left as it was.
        azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
        if (azn_creds_copy(*creds, &copy) == 0) {
            uint32_t cs = 0;
            client_ident_set_creds(&context->client_ident, copy,
                                   userName != nullptr ? userName : loginName, &cs);
        }
    }
    // This must come before startAuthenticate, which is given context->user_name.
    setupHUserName(context, userName, *entry, loginName, *creds);
    if (context->arm != nullptr) {
        VxArm::startAuthenticate(context->arm, *typeUsed == 0,
                                 context->connector != nullptr &&
                                     context->connector->getWebType() != 1,
                                 context->user_name, request->getHeaders().get("host"),
                                 request->getUrl().getRequestURI().c_str());
    }
    if (context->authn_audit != nullptr) {
        // The name in the credential is preferred to the one given at login, and an empty name is
        // recorded if both are missing.
        context->authn_audit->setUserName(loginName != nullptr ? loginName
                                          : userName != nullptr ? userName
                                                                : "");
    }
    // A certificate is asked for when the login brought neither a credential nor an error. The
    // prompt may change entry and status, so it has to come before the choice below.
    if (prompt_as_needed(context) && *creds == AZN_C_INVALID_HANDLE && *status == 0) {
        uint32_t kind = 0;
        handleCertPrompt(context, request, response, keyTypes,
                         request->getPostArgs().get("login-form-type", 0), entry, key, &kind,
                         status);
    }
    int keepGoing = 1;
    bool over = false;
    // An unchanged entry with status 0 leaves the session work to do. If type or credential is
    // missing too, nobody logged in, and the request goes on without a login response.
    if (*status == 0 && *entry == held) {
        if (*typeUsed != 0 && *creds != AZN_C_INVALID_HANDLE) {
            // The timer stops before the session is stored and the page written, so it measures
            // the login itself.
            stop_timer();
            handleSuccessfulAuth(context, request, response, routing, keyTypes, *typeUsed,
                                 origType, loginName, createTime, &lifetime, &userName, creds,
                                 oldCreds, entry, key, &keepGoing, eaiRelogin, status);
            if (keepGoing == 0) {
                VRWTRACE(g_vx_authn_trace, 9, "authenticate done after handleSuccessfulAuth\n");
                over = true;
            }
        }
    } else if (*status == 0) {
        // The entry was replaced during the login, so the credential isn't stored again and just
        // the response remains.
        sendAuthResponse(context, request, response, routing, *key, *entry, *typeUsed, userName,
                         status);
    } else if (*status == AUTHN_PASSWORD_EXPIRED && *creds != AZN_C_INVALID_HANDLE) {
        handleExpiredAuth(context, request, response, routing, keyTypes, *typeUsed, origType,
                          loginName, createTime, &lifetime, &userName, creds, oldCreds, entry,
                          key, &keepGoing, status);
        if (keepGoing == 0) {
            over = true;
        }
    }
    if (!over) {
        // Status 0 isn't enough: an entry that reports too many sessions sends the login to
        // handleFailedAuth with status 0. Status 0 without an entry is no failure, merely a
        // request without a session.
        bool loggedIn = *status == 0 && !(*entry != nullptr && (*entry)->getTooManySessions() != 0);
        if (!loggedIn && (*status != 0 || *entry != nullptr)) {
            stop_timer();
            // A failed login: no credential goes on with the request (an expired password's
            // stays on the session for the password change).
            handleFailedAuth(context, request, response, routing, key, entry, *typeUsed,
                             configuredMask, userName, *status);
            VRWTRACE(g_vx_authn_trace, 9, "authenticate done after handleFailedAuth\n");
            azn_creds_delete(creds);
        }
    }
    stop_timer();
    // Both names are heap strings owned here. The context keeps its own arena copy, so user_name
    // outlives them.
    free(userName);
    free(loginName);
    azn_creds_delete(&oldCreds);
    VRWTRACE(g_vx_authn_trace, 8, "CII EXIT authenticate with status=0x%8.8lx\n", *status);
}
