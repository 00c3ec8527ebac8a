/*
 * Takes one request from session lookup through the junction to its final answer. authAndProcess
 * drives it: handleAuth finds the session and the credential, the entry is released, the junction
 * runs, and its status decides whether a login page, a redirect, an error page or a second
 * handleAuth pass for EAI follows. Key, entry and credential are passed by address through these
 * steps, so a step may replace or empty them and the code after it has to read them again. A held
 * entry goes back through unlock_entry, which may also swap the key; the later steps find the
 * session again by that key.
 */
#include "reverseproxy/daemon/authn/framework/authn_flow.h"

#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_outcomes.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/authn/modules/zorb/authn_zorb.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/transformation/http_transformation.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// Used as a message number alone: passing the soft limit logs a warning and the request goes on.
constexpr unsigned long kSoftLimit = 0x389831a5;  // NTXAD0421W

// True for the two outcomes that authAndProcess must leave alone when it looks for a failed status
// still in need of an error page.
bool answered(unsigned long status) {
    return status == AUTHN_REDIRECT || status == AUTHN_RESPONSE_EXISTS;
}

// Releases the held entry. A new key replaces *key and becomes the pending session cookie. The
// holder is emptied whatever the outcome, so that no later step releases the entry again.
void unlock_entry(h_s_t* context, VXCredsCacheEntry** entry, VXCacheKey** key,
                  unsigned long* status) {
    // Starts as null, so a key seen after the call is one that the release handed back.
    VXCacheKey* newKey = nullptr;
    *status = 0;
    authn_cache_unlock_entry(*entry, &newKey, status);
    *entry = nullptr;
    // The swap does not depend on *status: a new key is taken over even when the release reports
    // an error. The old key is freed before its pointer is overwritten, and the caller then owns
    // the new one, which authAndProcess frees at its end.
    if (newKey != nullptr) {
        set_session_cookie_from_key(context, newKey);
        authn_cache_free_key(key);
        *key = newKey;
    }
}

// Moves the credential rather than sharing it. The caller's handle becomes invalid, so the
// azn_creds_delete in the clean-up of authAndProcess cannot delete the credential that the client
// identity now holds. A caller that still needs its own handle has to pass a copy, as handleAuth
// does.
void set_identity(h_s_t* context, azn_creds_h_t* creds) {
    uint32_t st = 0;
    client_ident_set_creds(&context->client_ident, *creds, context->user_name, &st);
    *creds = AZN_C_INVALID_HANDLE;  // the client identity owns it now
}

}  // namespace

// The entry argument may itself be null, which is how handleAuth withholds a session from the
// page. A local empty holder then stands in, so process_mgmt_page gets a valid address in both
// cases.
void handleMgmtPages(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, VXCredsCacheEntry** entry, VXCacheKey** key,
                     int* handled, uint32_t* typeUsed, uint32_t* configuredMask,
                     unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER handleMgmtPages\n");
    VXCredsCacheEntry* none = nullptr;
    process_mgmt_page(context, request, response, routing, key, entry != nullptr ? entry : &none,
                      handled, *typeUsed, *configuredMask, status);
    VRWTRACE(g_vx_authn_trace, 8, "CII EXIT handleMgmtPages with status=0x%8.8lx\n", *status);
}

// Drops the session that was found and looks again with fewer session kinds when the client is
// multiplexed. *entry must not be null, since it is read at once; handleAuth tests it first.
// Afterwards entry, key, credential and keepGoing may all differ from what the caller passed in.
void processMpa(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* routing, uint32_t* keyTypes, uint32_t* configuredMask,
                azn_creds_h_t* creds, VXCacheKey** key, VXCredsCacheEntry** entry,
                uint32_t* typeUsed, int* extendLifetime, int* keepGoing, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER processMpa\n");
    // An entry that already has a type skips the first-request step and sets the flag directly.
    // Both ways meet at the test below, where a flag still at 0 keeps the session as it is.
    if ((*entry)->getMpaType() == 0) {
        handle_first_mpa_request(context, *entry);
    } else {
        context->multiplexing_handled = 1;
    }
    if (context->multiplexing_handled == 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Client not an MPA.  Take the quick exit.\n");
        VRWTRACE(g_vx_authn_trace, 8, "CII EXIT processMpa with status=0x%8.8lx\n", *status);
        return;
    }
    // Has to come first, because it works from the key and the entry that the next steps give up.
    // The key types and the mask it leaves are the ones used for the second lookup.
    excludeSessionKinds(context, *key, *entry, keyTypes, configuredMask);
    azn_creds_delete(creds);
    unlock_entry(context, entry, key, status);
    // The second lookup must start with no key, entry or credential of the first session, so the
    // key is freed here as well. If the release failed there is no second lookup: the error page
    // is sent and keepGoing goes to 0.
    if (*status == 0) {
        authn_cache_free_key(key);
        getSessionAndCreds2(context, request, response, routing, *keyTypes, nullptr,
                            configuredMask, key, entry, creds, typeUsed, extendLifetime,
                            keepGoing, status);
    } else {
        http_error(context, request, response, static_cast<uint32_t>(*status));
        *keepGoing = 0;
    }
    VRWTRACE(g_vx_authn_trace, 8, "CII EXIT processMpa with status=0x%8.8lx\n", *status);
}

// Runs up to twice for a request: once before the junction, and again after it when the EAI
// trigger is still set. It can return with *entry held, and the caller has to release it.
// keepGoing at 0 tells authAndProcess to go straight to its clean-up.
void handleAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* routing, NameValueList* eaiData, uint32_t* keyTypes,
                uint32_t* configuredMask, VXCacheKey** key, VXCredsCacheEntry** entry,
                azn_creds_h_t* creds, uint32_t* typeUsed, int* extendLifetime, int* keepGoing,
                uint32_t* replay, unsigned long* status) {
    const uint32_t trace_level = authn_trace_level();
    AUTHN_TRACE_AT(trace_level, 8, "CII ENTER handleAuth\n");
    // The trigger flag tells the two passes apart. The second pass leaves *keyTypes as the first
    // one set it and narrows the mask to EAI, so the lookup works on the data that the junction's
    // answer supplied.
    if (context->eai_trigger == 0) {
        // The connection's physical and web types asked once for all the tests below.
        const AuthnConnection connection = authn_connection(context);
        if (eaiAuthEnabled(connection) != 0) {
            check_eai_trigger_url(context, request);
        }
        if (connection.ssl) {
            loadSslSessionId(context);
        }
        markDelegatedRequest(context, request);
        *keyTypes = getSessionKeyTypes(context, connection);
        *configuredMask = getEnabledAuthMethods(context, connection);
    } else {
        AUTHN_TRACE_AT(trace_level, 9,
                       "handleAuth() has been called a 2nd time to process EAI data.\n");
        *configuredMask = VX_AM_EAI;
    }
    getSessionAndCreds2(context, request, response, routing, *keyTypes, eaiData, configuredMask,
                        key, entry, creds, typeUsed, extendLifetime, keepGoing, status);
    auto leave = [&] {
        AUTHN_TRACE_AT(trace_level, 8, "CII EXIT handleAuth with status=0x%8.8lx\n", *status);
    };
    if (*entry != nullptr) {
        // A separate status, so that a success here does not wipe out what the lookup left in
        // *status.
        unsigned long zs = 0;
        authn_zorb_create(context, *entry, *typeUsed, request, response, &zs);
        if (zs != 0) {
            *status = zs;
            return leave();
        }
    }
    // The request ends here, yet the client identity is still filled in. With no credential the
    // unauthenticated one is fetched, whatever the status. With a credential and status 0 that
    // credential is used. A credential together with a nonzero status leaves the identity
    // untouched.
    if (*keepGoing == 0) {
        if (*creds == AZN_C_INVALID_HANDLE || *status == 0) {
            if (*creds == AZN_C_INVALID_HANDLE) {
                unsigned long us = 0;
                *creds = get_unauth_cred(context, &us);
                context->user_name = const_cast<char*>("unauthenticated");
            }
            // set_identity takes ownership of what it is given, while *creds stays with
            // authAndProcess, which deletes it later. Handing over a copy keeps the two from
            // deleting the same credential.
            azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
            if (*creds != AZN_C_INVALID_HANDLE && azn_creds_copy(*creds, &copy) == 0) {
                set_identity(context, &copy);
            }
        }
        return leave();
    }
    if (*entry != nullptr) {
        track_ssl_id(context, *keyTypes, *entry);
    }
    // May replace the entry and the credential or set keepGoing to 0, which is why the code below
    // tests keepGoing again and reads *entry afresh.
    if (vx_cfg.mpa_mpa != 0 && *entry != nullptr) {
        processMpa(context, request, response, routing, keyTypes, configuredMask, creds, key,
                   entry, typeUsed, extendLifetime, keepGoing, status);
    }
    if (*keepGoing == 1) {
        VXCredsCacheEntry* e = *entry;
        // Either the lookup returned a credential, or inactive sessions may be managed and the
        // entry still stores one. If neither holds, a management page is reached only when logout
        // without authentication is allowed.
        bool withCreds = e != nullptr &&
                         (*creds != AZN_C_INVALID_HANDLE ||
                          (vx_cfg.session_allow_inactive_sess_mgmt != 0 && e->hasCreds() != 0));
        if (context->management_request != 0 &&
            (withCreds || vx_cfg.acnt_mgt_allow_unauthenticated_logout != 0)) {
            // Decides whether the page may see the session. Take an inactive entry with
            // credentials while the inactive-session setting is 0: a last status of
            // AUTHN_PASSWORD_EXPIRED still passes the entry on, and any other last status passes
            // null.
            bool passNone = e == nullptr || e->hasCreds() == 0 ||
                            (e->getIsInactive_() != 0 &&
                             vx_cfg.session_allow_inactive_sess_mgmt == 0 &&
                             e->getLastStatus() != AUTHN_PASSWORD_EXPIRED);
            int handled = 0;
            handleMgmtPages(context, request, response, routing, passNone ? nullptr : entry, key,
                            &handled, typeUsed, configuredMask, status);
            // The page received the holder's address, so *entry is tested again. The credential in
            // hand dates from before the page ran; it is dropped and read anew from the entry.
            if (handled != 0 && *entry != nullptr) {
                azn_creds_delete(creds);
                *creds = (*entry)->getCreds();
            }
        }
        // handleADIRedirect marks the entry for reprocessing when it stores a request, and a later
        // request on that session arrives here. A response that already has a status code, such as
        // one from a management page, is left as it is.
        if (response->getStatusCode() == 0 && *entry != nullptr &&
            (*entry)->isReprocessing() != 0) {
            handleReqCaching(context, request, response, routing, entry, key, creds, keepGoing,
                             replay);
        }
    }
    leave();
}

// Answers a request that the junction stage turned down for lack of sufficient login. It finds the
// session again by key, because authAndProcess has released the entry by now. The mask is a copy,
// so narrowing it for a reauthentication does not reach the caller.
void handleLoginResponse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, uint32_t keyTypes, uint32_t configuredMask,
                         uint32_t typeUsed, int extendLifetime, VXCacheKey** key,
                         unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER handleLoginResponse\n");
    VXCredsCacheEntry* entry = nullptr;
    // Shared exit for the paths that may still hold the entry. Only a failed release changes
    // *status; otherwise the reason for the login response is kept for the caller.
    auto release = [&] {
        if (entry != nullptr) {
            unsigned long st = 0;
            unlock_entry(context, &entry, key, &st);
            if (st != 0) {
                *status = st;
            }
        }
        VRWTRACE(g_vx_authn_trace, 8, "CII EXIT handleLoginResponse with status=0x%8.8lx\n",
                 *status);
    };
    if (*key != nullptr) {
        unsigned long st = 0;
        entry = authn_cache_find_entry(
            **key, extendLifetime == 0 ? VXCache::ExtendInactivity : VXCache::ExtendBoth, &st);
        // AUTHN_NO_SESSION is a plain miss: the code goes on with a null entry and can still send
        // a login challenge. Other errors empty the holder first, so that release has nothing to
        // unlock.
        if (st != 0 && st != AUTHN_NO_SESSION) {
            entry = nullptr;
            *status = st;
            http_error(context, request, response, static_cast<uint32_t>(st));
            return release();
        }
    }
    if (*status == AUTHN_REAUTH_REQUIRED && entry != nullptr) {
        // Chooses the method the user must repeat. With the failover setting on and an original
        // type of VX_AM_FORMS, the type is VX_AM_FORMS whatever type the entry was last used with.
        // With the setting off, or an original type of 0, the type used counts. The mask then
        // offers that method alone.
        uint32_t type = vx_cfg.reauthentication_reauth_with_failover != 0 &&
                                entry->getOrigAuthType() != 0
                            ? entry->getOrigAuthType()
                            : entry->getAuthTypeUsed();
        configuredMask = type;
        // Forms, token and EAI are the methods that can be repeated here. For another type the
        // status changes to AUTHN_REAUTH_UNSUPPORTED, which ends in an error page below unless the
        // entry's own login error is answered first.
        if ((type & (VX_AM_FORMS | VX_AM_TOKEN | VX_AM_EAI)) == 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, 0x38cf0469, "");
            *status = AUTHN_REAUTH_UNSUPPORTED;
        } else {
            entry->setReauthRequired(1);
        }
    }
    if (entry != nullptr) {
        if (extendLifetime == 1) {
            entry->setLifetimeExtended(1);
        }
        // An entry whose credential cannot be used is answered from its stored last status, and no
        // new challenge is sent. The holder's address is passed along, so release checks it again
        // for null.
        if (entry->canUseCred() == 0) {
            handle_auth_errors(context, request, response, routing, key, &entry, typeUsed,
                               configuredMask, context->user_name, entry->getLastStatus());
            return release();
        }
    }
    if (*status == AUTHN_REAUTH_UNSUPPORTED) {
        http_error(context, request, response, static_cast<uint32_t>(*status));
        return release();
    }
    // Set before the challenge is built, so that send_login_challenge already sees the request as
    // a reauthentication.
    if (*status == AUTHN_REAUTH_REQUIRED && entry != nullptr && entry->getReauthRequired() != 0) {
        context->reauthentication = 1;
    }
    if (send_login_challenge(context, request, response, routing, key, &entry, keyTypes,
                             configuredMask, typeUsed, status) == 1) {
        // Without a session there is nowhere to store the request and nothing to release, so this
        // path writes its own exit trace and returns.
        if (entry == nullptr) {
            VRWTRACE(g_vx_authn_trace, 8, "CII EXIT handleLoginResponse with status=0x%8.8lx\n",
                     *status);
            return;
        }
        cacheRequest(context, entry, request, 0);
    }
    release();
}

// Stores the request in its session and sends the client to the ADI address. With no key or no
// session found it sends nothing, and authAndProcess then puts out an error page if the response
// still has no status code.
void handleADIRedirect(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, uint32_t, uint32_t, uint32_t,
                       VXCacheKey** key, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER handleADIRedirect\n");
    if (*key != nullptr) {
        // Kept apart from *status, so that a miss or a clean release leaves the caller's
        // AUTHN_ADI_REDIRECT in place.
        unsigned long st = 0;
        VXCredsCacheEntry* entry = authn_cache_find_entry(**key, VXCache::ExtendInactivity, &st);
        if (st != 0 && st != AUTHN_NO_SESSION) {
            *status = st;
            http_error(context, request, response, static_cast<uint32_t>(st));
        } else if (entry != nullptr) {
            cacheRequest(context, entry, request, 1);
            if (context->adi_redirect_url != nullptr) {
                VRWTRACE(g_vx_authn_trace, 9, "Redirecting to ADI Provider: %s\n",
                         context->adi_redirect_url);
                redirect_to_url(context, request, response, routing, context->adi_redirect_url);
                context->adi_redirect_url = nullptr;
            }
            // Has to be set while the entry is held, since unlock_entry empties the holder.
            // handleAuth reads this mark on a later request and then calls handleReqCaching.
            entry->setIsReprocessing(1);
            unlock_entry(context, &entry, key, &st);
            if (st != 0) {
                *status = st;
            }
        }
    }
    VRWTRACE(g_vx_authn_trace, 8, "CII EXIT handleADIRedirect with status=0x%8.8lx\n", *status);
}

// Returns the same value it stores in *status. The key, entry, credential and EAI list declared
// here belong to this call, and the clean-up at the end disposes of whatever is left of them.
uint32_t authAndProcess(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, uint32_t* replay, uint32_t* status) {
    const uint32_t trace_level = authn_trace_level();
    AUTHN_TRACE_AT(trace_level, 6, "CEI ENTER authAndProcess\n");
    VXCacheKey* key = nullptr;
    VXCredsCacheEntry* entry = nullptr;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t keyTypes = 0;
    uint32_t configuredMask = 0;
    uint32_t typeUsed = 0;
    int extendLifetime = 1;
    int keepGoing = 1;
    bool authenticated = false;
    NameValueList* eaiData = nullptr;
    unsigned long st = 0;

    // Records the failure as the final status and sends its error page. Callers inside the loop
    // follow it with a break.
    auto answer = [&](unsigned long s) {
        st = s;
        http_error(context, request, response, static_cast<uint32_t>(s));
    };

    context->session_creation_time = 0;
    const AuthnConnection connection = authn_connection(context);
    if (eaiAuthEnabled(connection) != 0) {
        eaiData = new NameValueList("eai", "authentication data");
        AUTHN_TRACE_AT(trace_level, 9, "This client uses EAI\n");
    }
    context->reauthentication = 0;
    // The incoming value is kept for this pass and then cleared, so a nonzero value on return was
    // set during this pass. handleAuth hands the pointer on to handleReqCaching for that purpose.
    context->retry_pass = *replay;
    *replay = 0;
    // Any web type but HTTP's (h_type_http) counts as HTTPS here.
    const bool https = connection.connected && connection.protocol != 0;
    // Runs once. The loop exists so that a break from any step lands on the clean-up below.
    do {
        // Each scheme has its own setting. If login is not offered on this one, authenticated
        // stays false and the login and redirect handling after the junction is skipped, so a
        // status such as AUTHN_NOT_LOGGED_IN ends as an error page.
        if ((https && vx_derived.auth_offered_https != 0) ||
            (!https && vx_derived.auth_offered_http != 0)) {
            AUTHN_TRACE_AT(trace_level, 9, "Auth enabled\n");
            AUTHN_TRACE_AT(trace_level, 9, "Calling handleAuth\n");
            handleAuth(context, request, response, routing, eaiData, &keyTypes, &configuredMask,
                       &key, &entry, &creds, &typeUsed, &extendLifetime, &keepGoing, replay, &st);
            authenticated = true;
            if (keepGoing == 0) {
                AUTHN_TRACE_AT(trace_level, 9, "Leaving after handleAuth\n");
                break;
            }
        }
        if (creds == AZN_C_INVALID_HANDLE) {
            AUTHN_TRACE_AT(trace_level, 9, "Unauthenticated user\n");
            context->user_name = const_cast<char*>("unauthenticated");
            // A key means that the client already has a session, so none is created for it even
            // when unauthenticated sessions are switched on.
            if (vx_cfg.session_create_unauth_sessions == 0 || key != nullptr) {
                unsigned long us = 0;
                creds = get_unauth_cred(context, &us);
            } else {
                AUTHN_TRACE_AT(trace_level, 9,
                               "Creating new session for an unauthenticated client.\n");
                unsigned long cs = create_session_entry(context, keyTypes, &key, &entry);
                if (cs != 0) {
                    answer(cs);
                    break;
                }
                kqauthn_info_t info;
                fillAuthnClientInfo(context, &info);
                azn_creds_h_t unauth = AZN_C_INVALID_HANDLE;
                uint32_t as = 0;
                authn_authenticate3("unauthenticated", &info, &unauth, nullptr, &as);
                if (as != 0) {
                    azn_creds_delete(&unauth);
                    answer(as);
                    break;
                }
                creds = set_creds(context, request, key, &entry, unauth, "unauthenticated", 0, 0,
                                  nullptr, nullptr, 0, &cs);
                // A zero status with an invalid handle also counts as a failure and is reported as
                // AUTHN_CACHE_TRY_LATER. The new entry is still held at this point, and the
                // clean-up releases it.
                if (cs != 0 || creds == AZN_C_INVALID_HANDLE) {
                    azn_creds_delete(&creds);
                    answer(cs != 0 ? cs : AUTHN_CACHE_TRY_LATER);
                    break;
                }
            }
        }
        // Leaves before the junction with the entry possibly still held. The same flag keeps the
        // response rule at the end from being applied.
        if ((context->flags & HST_TRANSFORMED) != 0) {
            break;
        }
        // Whatever the request needs from the session is taken now, because the entry is given up
        // before the junction runs. The session text is duplicated for the same reason.
        if (entry != nullptr) {
            context->session_creation_time = static_cast<uint64_t>(entry->getCreateTime());
            entry->addRequest();
            context->session_tid = entry->getRequestCount();
            if (vx_cfg.session_send_constant_sess != 0 && context->constant_session_text == nullptr) {
                const char* orig = entry->getOrigSessionKey();
                if (orig != nullptr) {
                    context->constant_session_text = halloc_strdup(context, orig);
                }
            }
            entry->setJunctionSessInfo(context->junction_session);
            entry->getCookieJar(context->cookie_jar);
            unsigned long us = 0;
            unlock_entry(context, &entry, &key, &us);
            if (us != 0) {
                AUTHN_TRACE_AT(trace_level, 9, "Error unlocking cache entry.\n");
                answer(us);
                break;
            }
            // From here until the outcome the request holds no session.
            VXJunctionSessionInfo* info = context->junction_session.get();
            // One reference is taken off the count before comparing. With a hard limit of 5, a
            // count of 6 gives 5 and passes, while 7 gives 6 and is refused. Without junction
            // session data n is -1, which exceeds no limit, since both limits are cut to the range
            // 0 to 65535 and 0 switches a check off.
            int n = info != nullptr ? info->getRefCount() - 1 : -1;
            const int hard = static_cast<uint16_t>(vx_cfg.server_concurrent_session_threads_hard_limit);
            const int soft = static_cast<uint16_t>(vx_cfg.server_concurrent_session_threads_soft_limit);
            if (hard != 0 && n > hard) {
                AUTHN_TRACE_AT(trace_level, 9,
                               "Have reached the maximum allowable number of concurrent requests "
                               "(%d/%d).\n",
                               n, hard);
                VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR,
                        static_cast<uint32_t>(AUTHN_TOO_MANY_REQUESTS), "");
                answer(AUTHN_TOO_MANY_REQUESTS);
                break;
            }
            if (soft != 0 && n > soft) {
                VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING,
                        static_cast<uint32_t>(kSoftLimit), "%s%d",
                        context->user_name != nullptr ? context->user_name : "", soft);
            }
        }
        if (creds != AZN_C_INVALID_HANDLE) {
            set_identity(context, &creds);
        }
        // An earlier step, such as a management page, has already written the answer, so the
        // junction must not run.
        if (response->getStatusCode() != 0) {
            AUTHN_TRACE_AT(trace_level, 9, "Leaving because of qvms operation\n");
            break;
        }
        if ((configuredMask & VX_AM_CDSSO) != 0 && vx_cfg.cdsso_clean_cdsso_urls != 0) {
            unsigned long cs = 0;
            cleanCDSSOURLs(request, &cs);
            if (cs != 0) {
                AUTHN_TRACE_AT(trace_level, 9, "cleanCDSSOURLs() failed\n");
                answer(cs);
                break;
            }
        }
        AUTHN_TRACE_AT(trace_level, 6, "CEI ENTER process_junction\n");
        uint32_t jst = 0;
        process_junction(context, request, response, routing, eaiData, &jst);
        // From here on st carries the junction's outcome, replacing what handleAuth left, and the
        // branches below choose the answer by it.
        st = jst;
        AUTHN_TRACE_AT(trace_level, 6, "CEI EXIT process_junction with status=0x%8.8lx\n", st);
        if (st != 0 && context->audit_request != nullptr) {
            context->audit_request->setStatus(static_cast<uint32_t>(st), 0);
        }
        // When performEAIServerTask returns true the trigger is cleared and no second login pass
        // follows. Otherwise the flag has to stay set, because handleAuth recognises its second
        // pass by it.
        if (st == 0 && context->eai_trigger != 0) {
            if (performEAIServerTask(context, request, response, eaiData)) {
                context->eai_trigger = 0;
            }
            if (context->eai_trigger != 0) {
                AUTHN_TRACE_AT(trace_level, 9, "Calling handleAuth for EAI\n");
                handleAuth(context, request, response, routing, eaiData, &keyTypes,
                           &configuredMask, &key, &entry, &creds, &typeUsed, &extendLifetime,
                           &keepGoing, replay, &st);
                // handleAuth set the mask to EAI, but the lookup got its address and may have
                // changed it. No type used and no EAI bit left together mean that this pass did
                // not run as an EAI login.
                if (typeUsed == 0 && (configuredMask & VX_AM_EAI) == 0) {
                    AUTHN_TRACE_AT(
                        trace_level, 9,
                        "authAndProcess expected EAI auth type:  auth_type_used=0x%8.8lx "
                        "valid_auth_types=0x%8.8lx\n",
                        static_cast<unsigned long>(typeUsed),
                        static_cast<unsigned long>(configuredMask));
                    answer(AUTHN_SERVER_ERROR);
                    break;
                }
                // The login's own page (or redirect) takes the place of the application's
                // answer, unless the application's body is streamed on: the junction's
                // rewriting is for the application's documents, and it would put the
                // junction's point before links that already hold it.
                if (typeUsed == VX_AM_EAI && (context->flags & EAI_FLAG_STREAM) == 0 &&
                    routing != nullptr) {
                    routing->setFilterContent(false);
                }
                // Released before the login handling below, which looks the session up by key for
                // itself.
                if (entry != nullptr) {
                    unsigned long us = 0;
                    unlock_entry(context, &entry, &key, &us);
                    if (us != 0) {
                        AUTHN_TRACE_AT(trace_level, 9,
                                       "Error unlocking cache entry, status=0x%8.8lx\n", us);
                        answer(us);
                        break;
                    }
                }
            }
        }
        if (authenticated && (context->flags & HST_SSL_JUNCTION) == 0) {
            if (st == AUTHN_ADI_REDIRECT) {
                handleADIRedirect(context, request, response, routing, keyTypes, configuredMask,
                                  typeUsed, &key, &st);
            } else if (st == AUTHN_STEPUP_REQUIRED || st == AUTHN_FORBIDDEN ||
                       st == AUTHN_REAUTH_REQUIRED || st == AUTHN_NOT_LOGGED_IN) {
                // A step-up gets the login response in every case. The other three statuses do so
                // only if the setting is 0 or no redirect address is known; AUTHN_NOT_LOGGED_IN
                // with the setting at 1 and an address present takes the redirect.
                if (vx_cfg.e_community_sso_ecsso_allow_unauth == 0 ||
                    context->ecsso_redirect_url == nullptr || st == AUTHN_STEPUP_REQUIRED) {
                    // The junction stage's answer gives way to the login response.
                    response->clear();
                    handleLoginResponse(context, request, response, routing, keyTypes,
                                        configuredMask, typeUsed, extendLifetime, &key, &st);
                } else {
                    if (vx_cfg.e_community_sso_cache_requests_for_ecsso != 0) {
                        // The stored request needs a session to live in. The entry stays held
                        // through the redirect, and the clean-up releases it.
                        unsigned long cs = create_session_entry(context, keyTypes, &key, &entry);
                        if (cs != 0) {
                            answer(cs);
                            break;
                        }
                        set_last_url(context, request, entry,
                                     request->getUrl().getRequestURI().c_str(), false);
                        cacheRequest(context, entry, request, 0);
                    }
                    AUTHN_TRACE_AT(trace_level, 9, "Sending VF request redirect\n");
                    response->clear();
                    redirect_to_url(context, request, response, routing,
                                    context->ecsso_redirect_url);
                    context->management_request = 1;
                    // Marks the request as answered, so the check below adds no error page to the
                    // redirect.
                    st = AUTHN_REDIRECT;
                }
            }
        }
        if (st != 0 && !answered(st) && response->getStatusCode() == 0) {
            answer(st);
        }
        // A remote session whose junction cookies changed is held again, so that its release
        // below sends the changed jar to the session server.
        VXCookieJar* jar = context->cookie_jar.get();
        // An entry already held, as after the stored redirect request above, needs no second
        // lookup. A failed lookup only leaves the holder empty; the status and the answer stay as
        // they are.
        if (jar != nullptr && authn_cache_is_remote() != 0 && jar->storedItem().hasChanged() != 0 &&
            entry == nullptr && key != nullptr) {
            unsigned long fs = 0;
            entry = authn_cache_find_entry(*key, VXCache::ExtendInactivity, &fs);
            if (fs != 0 && fs != AUTHN_NO_SESSION) {
                entry = nullptr;
            }
        }
    } while (false);

    // Clean-up, always.
    context->cookie_jar.reset();
    delete eaiData;
    // The handle is already invalid if set_identity took the credential. A real one remains after
    // an early break, or when the EAI pass brought back a new one.
    azn_creds_delete(&creds);
    if (entry != nullptr) {
        unsigned long us = 0;
        unlock_entry(context, &entry, &key, &us);
        if (us != 0) {
            AUTHN_TRACE_AT(trace_level, 9, "Error unlocking cache entry, status=0x%8.8lx\n", us);
            answer(us);
        }
    }
    // Comes after the last release, because unlock_entry may still free this key and put a new one
    // in its place.
    authn_cache_free_key(&key);
    // An answer the junction stage did not transform (a login page, an error page, a
    // redirect) still gets the response rule of the object's transformation pair.
    if ((context->flags & HST_TRANSFORMED) == 0) [[likely]] {
        // A null rule means that nothing is transformed. The result of the transformation is only
        // traced and does not alter the status returned.
        if (const char* rule = http_transformation_rule(context, "Response=")) [[unlikely]] {
            uint32_t ts = http_transform_response(context, rule, request, response);
            AUTHN_TRACE_AT(trace_level, 9, "Response transformation status=0x%8.8lx\n",
                           static_cast<unsigned long>(ts));
        }
    }
    *status = static_cast<uint32_t>(st);
    AUTHN_TRACE_AT(trace_level, 6, "CEI EXIT authAndProcess with status=0x%8.8lx\n", st);
    return *status;
}
