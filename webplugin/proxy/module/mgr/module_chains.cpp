// The module manager's per-transaction chains: session look-up, authentication by levels,
// step-up and re-authentication, the transaction, pre- and post-authorization and response
// chains, session storage and logout. The chains keep no state of their own; everything they
// change lives on the transaction, the session reference and the session.
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

// Zero is success throughout, and not every non-zero status below is a failure. kNotMine hands the
// turn to the next module, while kLoginSuccess, kHTTPChallenge and kPasswordExpired steer the
// authentication code. kOwnAuthn, kAnyAuthn and kLogout are requests that an authorization module
// returns to the chain that called it.
constexpr int kNotSupported = 0x35F02001;
constexpr int kNotMine = 0x35F02002;
constexpr int kNoMemory = 0x35F0200C;
constexpr int kBadTransaction = 0x35F02018;
constexpr int kAccessDenied = 0x35F02034;
constexpr int kHTTPChallenge = 0x35F0205C;
constexpr int kLoginSuccess = 0x35F0205D;
constexpr int kNoSession = 0x35F02180;
constexpr int kNotStored = 0x35F02182;
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kNoAuthnInterface = 0x35F02186;
constexpr int kPasswordExpired = 0x35F02187;
constexpr int kAccountLocked = 0x35F02188;
constexpr int kOwnAuthn = 0x35F02189;
constexpr int kAnyAuthn = 0x35F0218A;
constexpr int kLogout = 0x35F0218B;
constexpr int kStepUpUserDiffers = 0x35F0213A;
constexpr int kServerAuthn = 0x35F02385;

// These ids are only logged here; they are never returned as a status.
constexpr uint32_t kMsgNoSessionCreated = 0x35F020E4u;  // QLBIC0228E
constexpr uint32_t kMsgStepUpUser = 0x35F02139u;        // QLBIC0313W
constexpr uint32_t kMsgNoAuthnInterface = 0x35F02195u;  // QLBIC0405E
constexpr uint32_t kMsgResultChanged = 0x35F021AAu;     // QLBIC0426E

// Credential attribute that doAuthenticate masks with "0" while a module works on a multi-factor
// session, and puts back if that attempt does not succeed.
constexpr char kAuthnLevelAttr[] = "AUTHENTICATION_LEVEL";


// A false answer has two meanings, told apart by *rc: zero means the method was read and is not
// HEAD, non-zero means it could not be read. Callers therefore test the result first and *rc
// straight after it.
bool isHead(GTWProxyTransaction* transaction, int* rc) {
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    *rc = static_cast<int>(transaction->request().getMethod(&method));
    return *rc == 0 && method == GTW_HTTP_HEAD;
}

// Gives the principal name for log messages. An invalid handle, a failed look-up and a null value
// all give an empty string, so a caller can pass the result to the log without a check.
std::string principal(azn_creds_h_t creds) {
    azn_string_t value = nullptr;
    if (creds == AZN_C_INVALID_HANDLE ||
        azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &value) != AZN_S_COMPLETE ||
        value == nullptr)
        return std::string();
    // The text is copied before the release, because the library's string is gone once
    // azn_release_string has run.
    std::string out(value);
    azn_release_string(&value);
    return out;
}

// Null while there is no statistics manager, so each caller tests the pointer before it counts.
GTWStatsSesCache* sesCacheStats() {
    GTWStatsMgr* stats = GTWStatsMgr::instance();
    return stats != nullptr ? &stats->sesCache() : nullptr;
}

// The authentication statistics while they are switched on, otherwise none.
GTWStatsAuthn* authnStats() {
    GTWStatsMgr* stats = GTWStatsMgr::instance();
    return stats != nullptr && stats->authn().enabled() ? &stats->authn() : nullptr;
}

// The cast is unchecked: Handle must be the type that the list was filled with. An entry can be
// null, and the chains skip such entries without ending.
template <class Handle>
Handle* at(const ZArrayList_7_0_0& list, size_t i) {
    return static_cast<Handle*>(list.get(i));
}

}  // namespace

// Gives an empty name when the manager has no virtual host configuration, which keeps the log
// calls usable in that case.
std::string GTWModuleMgr::vhostName() const {
    return m_vhostConfig != nullptr ? gtw_std_string(m_vhostConfig->name()) : std::string();
}

// ---- sessions ---------------------------------------------------------------------------

int GTWModuleMgr::getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    GTW_ASSERT(transaction != nullptr && sessionRef != nullptr);
    // No response may be pending on entry. The loop reads a pending response as the work of the
    // handle it has just called, so one left from earlier would end the search after the first
    // handle.
    GTW_ASSERT(!transaction->rspIsPending());
    if (m_sessionHandles.size() == 0)
        return kNoSession;
    for (size_t i = 0; i < m_sessionHandles.size(); ++i) {
        GTWSessionModuleHandle* handle = at<GTWSessionModuleHandle>(m_sessionHandles, i);
        if (handle == nullptr)
            continue;
        GTW_TRACE(m_trace, 7, "GTWModuleMgr::getSession - checking for session at %d",
                  static_cast<int>(i));
        if (handle->getSession(transaction, sessionRef) == 0) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::getSession - found session at %d",
                      static_cast<int>(i));
            // The index is the session's link back to its module: logoutSession uses it to find
            // the handle that must end the session, and getSecondarySession uses it to pass over
            // the primary's module. The order of m_sessionHandles must therefore not change while
            // references are in use.
            sessionRef->setSessionIdx(static_cast<int>(i));
            return 0;
        }
        // A module may answer the client itself without finding a session. The result is then 0
        // although no session was found here, so a caller has to look at the pending response and
        // the reference and not at the status alone.
        if (transaction->rspIsPending())
            return 0;
    }
    return kNoSession;
}

// Works as getSession does but leaves out the module that supplied the primary session. With three
// handles and a primary index of 1, only handles 0 and 2 are asked.
int GTWModuleMgr::getSecondarySession(GTWProxyTransaction* transaction, GTWSessionRef* primaryRef,
                                      GTWSessionRef* secondaryRef) {
    GTW_ASSERT(transaction != nullptr && primaryRef != nullptr && secondaryRef != nullptr);
    GTW_ASSERT(!transaction->rspIsPending());
    if (m_sessionHandles.size() == 0)
        return kNoSession;
    for (size_t i = 0; i < m_sessionHandles.size(); ++i) {
        GTWSessionModuleHandle* handle = at<GTWSessionModuleHandle>(m_sessionHandles, i);
        if (handle == nullptr || static_cast<int>(i) == primaryRef->getSessionIdx())
            continue;
        GTW_TRACE(m_trace, 7, "GTWModuleMgr::getSecondarySession - checking for session at %d",
                  static_cast<int>(i));
        if (handle->getSession(transaction, secondaryRef) == 0) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::getSecondarySession - found session at %d",
                      static_cast<int>(i));
            secondaryRef->setSessionIdx(static_cast<int>(i));
            return 0;
        }
        if (transaction->rspIsPending())
            return 0;
    }
    return kNoSession;
}

// The order of the tests decides. Without a session there is nothing to store; a request flagged
// on the reference wins even over a session that is already stored; otherwise an unstored session
// is stored only while the response is being captured.
bool GTWModuleMgr::shouldStoreSession(GTWProxyTransaction* transaction,
                                      GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return false;
    if (sessionRef->shouldStoreSession())
        return true;
    if (session->stored())
        return false;
    return transaction->response().isCapturingResponse();
}

int GTWModuleMgr::storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    if (m_sessionHandles.size() == 0)
        return kNotStored;
    for (size_t i = 0; i < m_sessionHandles.size(); ++i) {
        GTWSessionModuleHandle* handle = at<GTWSessionModuleHandle>(m_sessionHandles, i);
        if (handle == nullptr)
            continue;
        GTW_TRACE(m_trace, 7, "GTWModuleMgr::storeSession - trying module at %d",
                  static_cast<int>(i));
        int rc = handle->storeSession(transaction, sessionRef);
        // Only kNotMine passes the session on to the next module. Another non-zero status ends the
        // attempt at once, so a module that accepted the session and failed is not followed by a
        // second one.
        if (rc == kNotMine)
            continue;
        if (rc != 0)
            return rc;
        GTW_TRACE(m_trace, 7, "GTWModuleMgr::storeSession - session stored with %d",
                  static_cast<int>(i));
        sessionRef->setSessionIdx(static_cast<int>(i));
        // The session is marked only after a module has taken it, because shouldStoreSession reads
        // this mark to avoid storing it again. If the mark cannot be set, that status is returned
        // and the statistics do not count the session.
        if (GTWSession* session = sessionRef->getSession(); session != nullptr) {
            if (int s = session->setStored(true); s != 0)
                return s;
        }
        if (GTWStatsSesCache* stats = sesCacheStats())
            stats->added();
        return 0;
    }
    return kNotStored;
}

// Tells the post-authorization modules that the user is leaving; it does not end the session
// itself. The reference must hold a session, since it is used without a check. The reason is set
// first so that it is in place when the modules run.
void GTWModuleMgr::logout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    sessionRef->getSession()->setTerminateReason(GTWSession::userLoggedOut);
    for (size_t i = 0; i < m_postAuthznHandles.size(); ++i)
        if (auto* handle = at<GTWPostAuthznModuleHandle>(m_postAuthznHandles, i))
            handle->logout(transaction, sessionRef);
}

// Ends a session in a fixed order: its session module, the post-authorization modules, the
// session's own end event, then the removal from the table and the reference. A reference without
// a session counts as success, so a second call after a completed logout does nothing.
int GTWModuleMgr::logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    if (transaction == nullptr)
        return kBadTransaction;
    if (sessionRef == nullptr)
        return kNoSession;
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return 0;
    // A negative index means that no session module is linked to this session. The module step is
    // then skipped with status 0 and the rest of the logout still runs.
    const int idx = sessionRef->getSessionIdx();
    GTWSessionModuleHandle* handle =
        idx >= 0 ? at<GTWSessionModuleHandle>(m_sessionHandles, static_cast<size_t>(idx))
                 : nullptr;
    // The session module ends the session first, where it keeps it: one that it could not end
    // there stays as it was, bound and served, and the module's answer stands.
    const int st = handle != nullptr ? handle->logoutSession(transaction, sessionRef) : 0;
    if (st == static_cast<int>(GTW_S_SESSION_NOT_ENDED))
        return st;
    // This must come before the reference is cleared further down, because logout reads the
    // session through the reference and would otherwise work on a null pointer.
    logout(transaction, sessionRef);
    session->handleEvent(GTWSession::sessionEnd, transaction);
    // The session ends here whatever the session module's removal found: marked terminated
    // (no cache hands it out again) and out of the global table (no look-up by id finds it).
    session->markTerminated();
    session->removeFromSessionTable();
    sessionRef->setSession(nullptr);
    if (GTWStatsSesCache* stats = sesCacheStats())
        stats->deleted();
    // The module's status is returned even though the session has ended here, so a non-zero value
    // does not mean that the session is still bound.
    return st;
}

int GTWModuleMgr::createSessionKey(const GTWStringRef& dataName, const GTWStringRef& instanceName,
                                   int* key, GTWSessionDataCreator* creator) {
    return m_keyMgr.createKey(dataName, instanceName, key, creator);
}

// ---- authentication ---------------------------------------------------------------------

int GTWModuleMgr::authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                               GTWSessionRef* primaryRef) {
    // Tries the handles from the highest level downwards until one gives a final answer. A
    // non-null primaryRef makes this a secondary authentication, in which the module that
    // authenticated the primary session is left out.
    GTWSession* session = sessionRef->getSession();
    const bool reauthenticating = session != nullptr && session->reauthenticating();
    int primaryID = 0;
    if (primaryRef != nullptr && primaryRef->getSession() != nullptr)
        primaryID = static_cast<int>(primaryRef->getSession()->getAuthModuleID());
    // Level 0 is tried only while the session holds no credential. With a highest level of 2, a
    // request without a credential tries levels 2, 1 and 0, and one with a credential tries 2 and
    // 1. If the highest level is 0 and there is a credential, nothing is left to try and the
    // answer is kNotMine.
    const int32_t lowest = session != nullptr && session->getCredential() != AZN_C_INVALID_HANDLE ? 1 : 0;
    if (m_highestAuthLevel < lowest)
        return kNotMine;
    for (int32_t level = m_highestAuthLevel; level >= lowest; --level) {
        for (GTWAuthModuleHandle* handle = authHandle(static_cast<unsigned int>(level));
             handle != nullptr; handle = handle->getNext()) {
            GTW_TRACE(m_trace, 7, "GTWModuleMgr::authenticate - trying module at %d", level);
            if (primaryRef != nullptr && handle->getAuthModuleHandleID() == primaryID)
                continue;
            int r = doAuthenticate(handle, static_cast<unsigned int>(level), transaction,
                                   sessionRef, primaryRef != nullptr, primaryID);
            // Unlike kNotMine, kNotSupported ends the search, except during re-authentication,
            // where another handle may still be able to confirm the user.
            if (r == kNotSupported) {
                if (!reauthenticating)
                    return r;
                continue;
            }
            if (r == kNotMine)
                continue;
            if (r != 0)
                return r;
            // Success has to leave something behind, either a pending response or a session. A
            // handle that reports 0 with neither is logged, and the search goes on to the next
            // one.
            if (transaction->rspIsPending() || sessionRef->getSession() != nullptr)
                return 0;
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgNoSessionCreated, vhostName().c_str(),
                        gtw_std_string(handle->name()).c_str());
        }
    }
    return kNotMine;
}

// Runs one handle and settles everything around the call: it protects the old credential, records
// a success on the session, and tells the other modules about the result before the handle itself
// hears of it. All login paths of the manager come through here. A primaryID of -1 is what the
// step-up paths pass in place of a module id.
int GTWModuleMgr::doAuthenticate(GTWAuthModuleHandle* handle, unsigned int level,
                                 GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                 bool secondary, int primaryID) {
    GTWSession* session = sessionRef->getSession();
    int status = 0;
    bool authenticated = false;
    std::string keptLevel;
    bool keptLevelHeld = false;
    azn_creds_h_t keptCreds = AZN_C_INVALID_HANDLE;
    GTWStatsAuthn* stats = authnStats();
    GTWHighPrecisionTimer statsTimer;
    if (stats != nullptr)
        stats->_start(statsTimer);

    // An expired password is reported without asking the module again. The status then goes
    // through the success branch below, so the session still gets its authentication data.
    if (session != nullptr && session->getPasswordExpired()) {
        status = kPasswordExpired;
    } else {
        if (session != nullptr && session->mfa() && session->getCredential() != AZN_C_INVALID_HANDLE) {
            azn_string_t value = nullptr;
            if (azn_creds_get_attr_value_string(session->getCredential(), 0, kAuthnLevelAttr,
                                                &value) == AZN_S_COMPLETE &&
                value != nullptr) {
                // Example: a multi-factor session whose credential says "2" shows the module "0"
                // during the call. If the attempt fails, "2" is written back at the end of the
                // method; after a success the value is left as the login made it.
                keptLevel = value;
                keptLevelHeld = true;
                azn_release_string(&value);
                azn_creds_set_attr_value_string(session->getCredential(), 0, kAuthnLevelAttr,
                                                "0");
            }
        }
        // The copy has to be taken before the module runs, because the module may replace the
        // credential and the old user could then no longer be compared. A session at level 0 has
        // no earlier login to compare with. The copy is also made after the masking above, so it
        // can carry the level "0".
        if (m_verifyStepUpUser && session != nullptr && session->getAuthnLevel() != 0 &&
            session->getCredential() != AZN_C_INVALID_HANDLE)
            azn_creds_copy(session->getCredential(), &keptCreds);
        status = handle->authenticate(transaction, sessionRef, secondary ? 1 : 0);
    }

    if (status == kAuthnFailed || status == kAccountLocked) {
        if (stats != nullptr)
            stats->_result(1);
        GTW_TRACE(m_trace, 2, "GTWModuleMgr::doAuthenticate - authentication failed %x",
                  static_cast<unsigned int>(status));
        if (stats != nullptr)
            stats->_stop(statsTimer);
    } else if (status == kHTTPChallenge) {
        // Every later authentication handle, in level order, adds its own challenge.
        bool passed = false;
        for (int32_t l = handle->getLevel(); l >= 0 && status == kHTTPChallenge; --l) {
            for (GTWAuthModuleHandle* h = authHandle(static_cast<unsigned int>(l)); h != nullptr;
                 h = h->getNext()) {
                // The walk starts at the level of the handle that challenged. The handles in front
                // of it, and the handle itself, are passed over; the ones behind it and those on
                // lower levels follow.
                if (!passed) {
                    passed = h == handle;
                    continue;
                }
                int r = h->generateHTTPAuthRequest(transaction, sessionRef, 0);
                if (r != kNotSupported && r != kNotMine) {
                    status = r;
                    break;
                }
            }
        }
    } else if (status == 0 || status == kLoginSuccess || status == kPasswordExpired) {
        // An expired password counts as authenticated here: the user was recognised, so the level
        // attribute is not put back and the data is recorded.
        authenticated = true;
        // The session is read again because the module may have created or replaced it, and the
        // pointer from the start of the method can be null or out of date.
        session = sessionRef->getSession();
        if (keptCreds != AZN_C_INVALID_HANDLE && session != nullptr && session->getCredential() != AZN_C_INVALID_HANDLE &&
            gtw_azn_creds_id_equal(keptCreds, session->getCredential()) == 0) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, kMsgStepUpUser,
                        principal(keptCreds).c_str(), principal(session->getCredential()).c_str());
            // The step-up was made as another user, so the old credential goes back into the
            // session. The local handle is then cleared, which keeps the clean-up below from
            // deleting a credential that the session now uses.
            session->setCredential(keptCreds, false, false);
            keptCreds = AZN_C_INVALID_HANDLE;
            status = kStepUpUserDiffers;
            // Clearing the flag makes the level attribute get restored below. That matters because
            // the credential just put back was copied while its level read "0".
            authenticated = false;
        } else if (session != nullptr) {
            // A password-expired result or a real user's success is counted; the
            // unauthenticated credential counts nothing.
            bool counted = false;
            // The timer is stopped further down only if the login was counted here, so the count
            // and the time stay in step.
            if (stats != nullptr && (status == kPasswordExpired || !session->isUnauthCred())) {
                stats->_result(status == kPasswordExpired ? 2 : 0);
                counted = true;
            }
            GTWStringRef clientIP;
            int security = 0;
            // Stays null unless the virtual host has popEnabled set and the security value could
            // be read. A null pointer tells addAuthenticationData that the value is not known,
            // which a plain 0 could not.
            int* securityArg = nullptr;
            const GTWVirtualHostConfig* vh = m_vhostConfig;
            if (vh != nullptr && vh->popEnabled()) {
                transaction->request().getClientIP(clientIP);
                if (transaction->request().getSecurity(&security) == 0)
                    securityArg = &security;
            }
            const GTWString* idAttr =
                vh != nullptr && vh->addSessionIDToCred() ? &vh->sessionIDCredAttr() : nullptr;
            session->setJustAuthenticated(true);
            // With m_retainStepUpSession set, this is false even when the level differs. Without
            // it, a session at level 1 that logs in at level 2 gives true.
            const bool levelChanged = !m_retainStepUpSession && level != session->getAuthnLevel();
            GTWStringRef uri;
            transaction->request().getURI(&uri);
            int rc = session->addAuthenticationData(
                level, handle->name(), handle->getAuthModuleHandleID(), uri, secondary, primaryID,
                levelChanged, vh != nullptr && vh->ipv6Support(),
                vh != nullptr && vh->compatIpv4Support(), &clientIP, securityArg, idAttr);
            // A failure to record the data replaces the module's own status, so a login that could
            // not be written to the session is not reported as a success.
            if (rc != 0)
                status = rc;
            // ownAuthentication compares this id with its own module's to avoid asking the same
            // module twice.
            sessionRef->setAuthModuleID(handle->getAuthModuleHandleID());
            if (counted)
                stats->_stop(statsTimer);
        }
    }

    if (keptLevelHeld && !authenticated && sessionRef->getSession() != nullptr &&
        sessionRef->getSession()->getCredential() != AZN_C_INVALID_HANDLE)
        azn_creds_set_attr_value_string(sessionRef->getSession()->getCredential(), 0,
                                        kAuthnLevelAttr, keptLevel.c_str());

    // In these two cases the handle has given no result to announce, so the other modules are not
    // told. The copied credential must still be released on this early way out.
    if (status == kNotMine || status == kServerAuthn) {
        if (keptCreds != AZN_C_INVALID_HANDLE)
            azn_creds_delete(&keptCreds);
        return status;
    }

    // The status alone does not show whether a module acted: it may return the same value and yet
    // have started a response. Comparing the pending state before and after catches that. The
    // handle's own notification runs only if none of the other modules did either.
    const bool wasPending = transaction->rspIsPending();
    int r = authenticationResult(transaction, sessionRef, status);
    if (r == status && transaction->rspIsPending() == wasPending)
        r = handle->authenticationResult(transaction, sessionRef, status);
    // A module may turn the result into success, out of memory, login success or authentication
    // failure. Another change is logged and undone, so an unexpected code cannot take the place of
    // the real status.
    if (r != status && r != 0 && r != kNoMemory && r != kLoginSuccess && r != kAuthnFailed) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgResultChanged,
                    gtw_std_string(handle->name()).c_str(), vhostName().c_str(),
                    gtw_status_text(static_cast<uint32_t>(status)).c_str(), status,
                    gtw_status_text(static_cast<uint32_t>(r)).c_str(), r);
        r = status;
    }
    // A failed login with a response already prepared, such as a new login page, is reported as 0,
    // because the client is answered by that response and the caller has only to send it.
    if (r == kAuthnFailed && transaction->rspIsPending())
        r = 0;
    if (keptCreds != AZN_C_INVALID_HANDLE)
        azn_creds_delete(&keptCreds);
    return r;
}

// Tells the transaction, session, pre-authorization and post-authorization modules about a login
// result, in that order, and stops at the first answer that settles it. If no module does, the
// original status is returned unchanged.
int GTWModuleMgr::authenticationResult(GTWProxyTransaction* transaction,
                                       GTWSessionRef* sessionRef, int status) {
    const bool pendingAtStart = transaction->rspIsPending();
    // Returns true with *out set when the answer ends the notification.
    auto judge = [&](int r, const GTWString& name, int* out) {
        // The same status and the same pending state mean that the module had nothing to add, so
        // the next one is asked.
        if (r == status && transaction->rspIsPending() == pendingAtStart)
            return false;
        if (transaction->rspIsPending()) {
            *out = r;
            return true;
        }
        if (r == kNoMemory) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::authenticationResult - have run out of memory");
            *out = kNoMemory;
            return true;
        }
        if (r == kLoginSuccess) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::authenticationResult - login success");
            *out = kLoginSuccess;
            return true;
        }
        // The module has dealt with the failure, so it is turned into 0. With a status of
        // kAccountLocked, for example, an answer of kAuthnFailed makes the whole notification
        // return 0.
        if (r == kAuthnFailed) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::authenticationResult - rsp pending authn failed");
            *out = 0;
            return true;
        }
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgResultChanged,
                    gtw_std_string(name).c_str(), vhostName().c_str(),
                    gtw_status_text(static_cast<uint32_t>(status)).c_str(), status,
                    gtw_status_text(static_cast<uint32_t>(r)).c_str(), r);
        // An answer that is not understood is logged and ignored; the modules behind this one
        // still hear the original status.
        return false;
    };
    int out = status;
    // The tag is a null pointer whose value is never used; only its type matters, because it tells
    // the lambda which handle class the untyped list holds.
    auto run = [&](const ZArrayList_7_0_0& list, auto tag) {
        using Handle = std::remove_pointer_t<decltype(tag)>;
        for (size_t i = 0; i < list.size(); ++i) {
            Handle* h = at<Handle>(list, i);
            if (h != nullptr &&
                judge(h->authenticationResult(transaction, sessionRef, status), h->name(), &out))
                return true;
        }
        return false;
    };
    if (run(m_transactionHandles, static_cast<GTWTransactionModuleHandle*>(nullptr)) ||
        run(m_sessionHandles, static_cast<GTWSessionModuleHandle*>(nullptr)) ||
        run(m_preAuthznHandles, static_cast<GTWPreAuthznModuleHandle*>(nullptr)) ||
        run(m_postAuthznHandles, static_cast<GTWPostAuthznModuleHandle*>(nullptr)))
        return out;
    return status;
}

// Makes a module ask the user to log in again. HEAD is refused because HTTP gives its response no
// body, so no login form could reach the user.
int GTWModuleMgr::reauthenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                 bool multiFactor) {
    int rc = 0;
    if (isHead(transaction, &rc))
        return kAccessDenied;
    if (rc != 0)
        return rc;
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNotMine;
    if (multiFactor) {
        // The factors start again from the beginning: with the level at 0, upgradeSession goes on
        // at level 1 on the next request. The handles of level 1 are asked in turn until one has
        // prepared a response.
        session->setAuthnLevel(0);
        GTWAuthModuleHandle* handle = authHandle(1);
        if (handle == nullptr)
            return kNotMine;
        int r = kNotMine;
        for (; handle != nullptr; handle = handle->getNext()) {
            r = handle->generateAuthRequest(transaction, sessionRef, 1);
            if (transaction->rspIsPending())
                return r;
        }
        return r;
    }
    GTWAuthModuleHandle* first = authHandle(session->getAuthnLevel());
    if (first == nullptr)
        return kNotMine;
    // The module that authenticated the session is preferred, so the user meets the same kind of
    // login again. If it is not found at the session's level, the first handle of that level is
    // used.
    GTWAuthModuleHandle* chosen = first;
    for (GTWAuthModuleHandle* h = first; h != nullptr; h = h->getNext())
        if (static_cast<unsigned int>(h->getAuthModuleHandleID()) == session->getAuthModuleID()) {
            chosen = h;
            break;
        }
    return chosen->generateAuthRequest(transaction, sessionRef, 1);
}

// Raises a session to a wanted level in one of two ways. Without multi-factor, one login at the
// wanted level or above is enough; with it, each level above the present one must be passed in
// turn. HEAD requests are not upgraded.
int GTWModuleMgr::upgradeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                 unsigned int level, bool multiFactor, bool reauth,
                                 int singleLevel) {
    int rc = 0;
    if (isHead(transaction, &rc))
        return kNotMine;
    if (rc != 0)
        return rc;
    // A non-zero singleLevel limits the search to the wanted level itself. For level 1 and a
    // highest level of 3, the range is 1 to 3 without it and just 1 with it.
    const int64_t top = singleLevel != 0 ? static_cast<int64_t>(level) : m_highestAuthLevel;
    GTWSession* session = sessionRef->getSession();
    const bool secondary = session != nullptr && session->isSecondary();
    const int primaryID =
        session != nullptr ? static_cast<int>(session->getPrimaryAuthModuleID()) : -1;
    // In a secondary session the primary session's module must not log the user in a second time,
    // so its handle is passed over.
    auto skipped = [&](GTWAuthModuleHandle* h) {
        return secondary && h->getAuthModuleHandleID() == primaryID;
    };

    if (!multiFactor) {
        // First pass: look for login data that the request already carries, strongest level first.
        // Only if no handle recognises any does the second pass ask the client for it.
        for (int64_t l = top; l >= static_cast<int64_t>(level); --l)
            for (GTWAuthModuleHandle* h = authHandle(static_cast<unsigned int>(l)); h != nullptr;
                 h = h->getNext()) {
                if (skipped(h))
                    continue;
                int r = doAuthenticate(h, static_cast<unsigned int>(l), transaction, sessionRef,
                                       secondary, -1);
                if (r != kNotSupported && r != kNotMine)
                    return r;
            }
        // Reached when the wanted level is above the highest configured one, for example level 3
        // with a highest level of 2. The first pass has then not run either.
        if (static_cast<int64_t>(level) > top)
            return kNotMine;
        int last = kNotMine;
        bool challenge = false;
        // Second pass: ask for a login, weakest sufficient level first, so that the user is not
        // asked for more than is needed. For levels 1 to 3 the first pass goes 3, 2, 1 and this
        // one 1, 2, 3.
        for (int64_t l = level; l <= top; ++l)
            for (GTWAuthModuleHandle* h = authHandle(static_cast<unsigned int>(l)); h != nullptr;
                 h = h->getNext()) {
                if (skipped(h))
                    continue;
                // Once one handle has issued an HTTP challenge, the next is asked only for an HTTP
                // challenge of its own, since several can share one response but a login form
                // cannot be added to them.
                last = last == kHTTPChallenge ? h->generateHTTPAuthRequest(transaction, sessionRef, 0)
                                              : h->generateAuthRequest(transaction, sessionRef, 0);
                if (last == kHTTPChallenge) {
                    challenge = true;
                } else if (last == 0 || last == kLoginSuccess || last == kServerAuthn) {
                    GTW_TRACE(m_trace, 7,
                              "GTWModuleMgr::upgradeSession - session upgraded by auth request "
                              "generation");
                    return last;
                } else if (challenge && (last == kNotSupported || last == kNotMine)) {
                    // An earlier challenge still stands when a later handle has nothing to add. If
                    // the first handle gives kHTTPChallenge and the second kNotMine, the value is
                    // set back, and the method returns kHTTPChallenge and not kNotMine.
                    last = kHTTPChallenge;
                }
            }
        return last == kHTTPChallenge ? kHTTPChallenge : kNotMine;
    }

    GTWStringRef uri;
    transaction->request().getURI(&uri);
    if (reauth && session != nullptr) {
        GTWStringRef authnURI;
        session->getAuthnURI(authnURI);
        // On re-authentication, a URI other than the one recorded at the last login starts the
        // factors from the beginning. The same URI means that the user is part of the way through
        // them, so the level reached is kept.
        if (gtw_std_string(authnURI) != gtw_std_string(uri))
            session->setAuthnLevel(0);
    }
    // The next level to pass is the one above the level reached. A session at level 1 with a
    // highest level of 3 has to pass 2 and 3; without a session the walk starts at 0. The sum is
    // made in 64 bits, so it cannot wrap.
    int64_t current = session != nullptr ? static_cast<int64_t>(session->getAuthnLevel()) + 1 : 0;
    if (current > m_highestAuthLevel)
        return kNotMine;
    for (;;) {
        bool passed = false;
        GTWAuthModuleHandle* first = authHandle(static_cast<unsigned int>(current));
        for (GTWAuthModuleHandle* h = first; h != nullptr && !passed; h = h->getNext()) {
            if (skipped(h))
                continue;
            GTW_TRACE(m_trace, 7, "GTWModuleMgr::authenticate - trying module at %d",
                      static_cast<int>(current));
            int r = doAuthenticate(h, static_cast<unsigned int>(current), transaction, sessionRef,
                                   secondary, -1);
            // The client has to answer before the walk can go on. The level reached is kept in the
            // session, so a later request continues from there. kNotMine becomes 0, because the
            // prepared response is a valid outcome.
            if (transaction->rspIsPending())
                return r == kNotMine ? 0 : r;
            if (r == 0 || r == kLoginSuccess)
                passed = true;
            else if (r != kNotSupported && r != kNotMine)
                return r;
        }
        // No handle accepted the request's data at this level, so its handles are asked to prompt
        // for it. A level without handles cannot be passed, and the upgrade ends with kNotMine.
        if (!passed) {
            if (first == nullptr)
                return kNotMine;
            for (GTWAuthModuleHandle* h = first; h != nullptr && !passed; h = h->getNext()) {
                int r = h->generateAuthRequest(transaction, sessionRef, 0);
                if (transaction->rspIsPending())
                    return r;
                passed = r == 0 || r == kLoginSuccess;
            }
            if (!passed)
                return kNotMine;
        }
        // The walk is complete only after the highest level has been passed; the session's
        // multi-factor level is then cleared.
        if (++current > m_highestAuthLevel) {
            if (session != nullptr)
                session->setMFALevel(0);
            return 0;
        }
    }
}

// ---- transaction, authorization and response chains -------------------------------------

int GTWModuleMgr::handleTransaction(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    const bool pendingBefore = transaction->rspIsPending();
    for (size_t i = 0; i < m_transactionHandles.size(); ++i) {
        auto* handle = at<GTWTransactionModuleHandle>(m_transactionHandles, i);
        if (handle == nullptr)
            continue;
        int r = handle->handleTransaction(transaction, sessionRef);
        // A transaction module must not start a response at this stage. One that was pending
        // before the chain began is accepted.
        GTW_ASSERT(pendingBefore || !transaction->rspIsPending());
        if (r != 0)
            return r;
    }
    return 0;
}

// Runs the authentication interface of the same module that asked for it, whatever level the
// session has. The module must offer that interface as well; if it does not, this is logged and
// returned as an error.
int GTWModuleMgr::ownAuthentication(GTWModuleIFHandle* handle, GTWProxyTransaction* transaction,
                                    GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                    bool checkRef) {
    GTWAuthModuleHandle* auth = handle->moduleHandle()->getInterfaceHandles().auth;
    if (auth == nullptr) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgNoAuthnInterface,
                    gtw_std_string(handle->name()).c_str());
        return kNoAuthnInterface;
    }
    // With checkRef set, a module that has already authenticated this reference is not run again,
    // so its request counts as met.
    if (checkRef && sessionRef->getAuthModuleID() == auth->getAuthModuleHandleID())
        return 0;
    GTWSession* session = sessionRef->getSession();
    const bool secondary = session != nullptr && session->isSecondary();
    GTW_ASSERT(!secondary || static_cast<int>(session->getPrimaryAuthModuleID()) !=
                                 auth->getAuthModuleHandleID());
    int r = doAuthenticate(auth, static_cast<unsigned int>(auth->getLevel()), transaction,
                           sessionRef, secondary, -1);
    // The decision may still hold the credential from before the login. It is replaced only after
    // a fresh login, so that authorization is judged for the new user.
    if (decision != nullptr && sessionRef->getSession() != nullptr &&
        sessionRef->getSession()->justAuthenticated())
        decision->setCredential(sessionRef->getSession()->getCredential());
    return r;
}

int GTWModuleMgr::anyAuthentication(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                    GTWProxyDecision* decision) {
    // Level 1 as the lower limit leaves out the level 0 handles, so the upgrade must come from a
    // module at level 1 or above.
    int r = upgradeSession(transaction, sessionRef, 1, false, false, 0);
    if (decision != nullptr && sessionRef->getSession() != nullptr &&
        sessionRef->getSession()->justAuthenticated())
        decision->setCredential(sessionRef->getSession()->getCredential());
    return r;
}

// Runs the modules before the authorization decision. A request for a login, a logout, a denial or
// an error ends the chain at that module; 0 and kNotMine let it go on.
int GTWModuleMgr::handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                  GTWProxyDecision* decision) {
    int result = 0;
    for (size_t i = 0; i < m_preAuthznHandles.size(); ++i) {
        auto* handle = at<GTWPreAuthznModuleHandle>(m_preAuthznHandles, i);
        if (handle == nullptr)
            continue;
        const int r = handle->handlePreAuthzn(transaction, sessionRef, decision);
        result = r;
        switch (r) {
        case 0:
            break;
        case kNotMine:
            result = 0;
            break;
        case kAccessDenied:
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::handlePreAuthzn - access denied");
            return kAccessDenied;
        case kOwnAuthn:
            return ownAuthentication(handle, transaction, sessionRef, decision, true);
        case kAnyAuthn:
            // A session with a real user's credential already meets a request for any login, so
            // the chain goes on. Only a missing session or an unauthenticated credential leads to
            // a login.
            if (sessionRef->getSession() != nullptr && !sessionRef->getSession()->isUnauthCred()) {
                result = 0;
                break;
            }
            return anyAuthentication(transaction, sessionRef, decision);
        case kLogout:
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::handlePreAuthzn - logout required");
            logoutSession(transaction, sessionRef);
            return 0;
        default:
            // An error ends the chain: a later module's success must not clear it.
            return r;
        }
    }
    return result;
}

int GTWModuleMgr::handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                   GTWProxyDecision* decision) {
    // Without a session there is no user for these modules to work on, so the chain is skipped and
    // counts as success.
    if (sessionRef->getSession() == nullptr)
        return 0;
    int result = 0;
    for (size_t i = 0; i < m_postAuthznHandles.size(); ++i) {
        auto* handle = at<GTWPostAuthznModuleHandle>(m_postAuthznHandles, i);
        if (handle == nullptr)
            continue;
        const int r = handle->handlePostAuthzn(transaction, sessionRef, decision);
        result = r;
        if (r == kNotMine) {
            result = 0;
        } else if (r == kOwnAuthn) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::handlePostAuthzn - auth required");
            // No decision is passed because authorization has already taken place. checkRef is
            // false, so the module is run even if it was the one that authenticated this
            // reference.
            return ownAuthentication(handle, transaction, sessionRef, nullptr, false);
        } else if (r == kAnyAuthn) {
            if (sessionRef->getSession() != nullptr && !sessionRef->getSession()->isUnauthCred())
                result = 0;
            else
                return upgradeSession(transaction, sessionRef, 1, false, false, 0);
        } else if (r == kLogout) {
            GTW_TRACE(m_trace, 5, "GTWModuleMgr::handlePostAuthzn - logout required");
            logoutSession(transaction, sessionRef);
            return 0;
        }
        // A response prepared by a module ends the chain, so that no later module works on a
        // request that has already been answered.
        if (transaction->rspIsPending())
            return result;
    }
    return result;
}

int GTWModuleMgr::handleResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    int result = 0;
    for (size_t i = 0; i < m_responseHandles.size(); ++i) {
        auto* handle = at<GTWResponseModuleHandle>(m_responseHandles, i);
        if (handle == nullptr)
            continue;
        const int r = handle->handleResponse(transaction, sessionRef);
        // The module's status is returned unchanged here, kNotMine included, whereas a chain that
        // runs to its end turns a final kNotMine into 0.
        if (transaction->rspIsPending())
            return r;
        result = r == kNotMine ? 0 : r;
    }
    return result;
}
