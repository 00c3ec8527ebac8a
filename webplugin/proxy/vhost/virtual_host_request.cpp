// One web transaction of a protected virtual host (session, authentication, multiplexing
// proxy agents, the module chains, the access decision, storing, error page, audit) and the
// access decision itself with its permission-information handlers.
#include <cstdio>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "serviceability/nqs/nqs.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/azn_creds_util.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxy/vhost/virtual_host.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/azn/method_perm_map.h"

namespace {

// Counts an authorization result (0 pass, 1 fail) while those statistics are switched on.
void countAuthz(int result) {
    // Counts policy answers, not requests: authorizeRound calls this after each decision that came
    // back, so a request whose decision is retried adds one count per round. The agent check in
    // isProxySession calls makeAznDecision directly and is not counted.
    GTWStatsMgr* stats = GTWStatsMgr::getInstance();
    if (stats != nullptr && stats->authz().enabled())
        stats->authz()._result(result);
}

// Statuses exchanged between the module chains, the decision and handleRequest. They all fit a
// positive int, so the casts to uint32_t for logging and page building, and back again, keep their
// value.
constexpr int kNotSupported = 0x35F02001;
constexpr int kBadAuthInfo = 0x35F02184;
constexpr int kBadPostData = 0x35F02192;
constexpr int kNotMine = 0x35F02002;
constexpr int kDenied = 0x35F02034;
constexpr int kHTTPChallenge = 0x35F0205C;
constexpr int kLoginSuccess = 0x35F0205D;
constexpr int kMalformed = 0x35F02101;
constexpr int kLevelTooLow = 0x35F0211E;
constexpr int kQoPTooLow = 0x35F0211F;
constexpr int kPolicyDenied = 0x35F02120;
constexpr int kNoReauth = 0x35F02121;
constexpr int kUserChanged = 0x35F0213A;
constexpr int kWarningMode = 0x35F0213B;
constexpr int kNotFound = 0x35F0213C;
constexpr int kNoSession = 0x35F02180;
constexpr int kNotStored = 0x35F02182;
constexpr int kUpgradeFailed = 0x35F02183;
constexpr int kPasswordExpired = 0x35F02187;
constexpr int kLocked = 0x35F02188;
constexpr int kLockedRetry = 0x35F021BE;
// Signal from authorizeRound to authorize: the credential has changed, so reset the decision and
// ask the policy again.
constexpr int kRetry = 0x35F023D0;
constexpr int kInternal = 0x35F02016;

// Message numbers, mostly in pairs: the Text one is logged when the authorization API supplied an
// error text, the Code one when there are just the major and minor numbers. The argument lists
// differ, so the two of a pair must not be swapped.
constexpr uint32_t kMsgPermInfoText = 0x35F02108u;
constexpr uint32_t kMsgPermInfoCode = 0x35F02109u;
constexpr uint32_t kMsgDecisionText = 0x35F0210Au;
constexpr uint32_t kMsgDecisionCode = 0x35F0210Bu;
constexpr uint32_t kMsgStepupText = 0x35F0210Cu;
constexpr uint32_t kMsgStepupCode = 0x35F0210Du;
constexpr uint32_t kMsgReauthExtra = 0x35F0210Eu;
constexpr uint32_t kMsgReauthExtraNoText = 0x35F0210Fu;
constexpr uint32_t kMsgReauthText = 0x35F02110u;
constexpr uint32_t kMsgReauthCode = 0x35F02112u;
constexpr uint32_t kMsgQoPText = 0x35F02113u;
constexpr uint32_t kMsgQoPCode = 0x35F02114u;
constexpr uint32_t kMsgUpgrade = 0x35F02115u;
constexpr uint32_t kMsgPostAuthzn = 0x35F02116u;
constexpr uint32_t kMsgProcessing = 0x35F02117u;
constexpr uint32_t kMsgNoResponse = 0x35F02119u;
constexpr uint32_t kMsgFinalize = 0x35F0211Bu;
constexpr uint32_t kMsgNotCached = 0x35F0211Cu;
constexpr uint32_t kMsgMFAExtra = 0x35F02135u;
constexpr uint32_t kMsgMFAExtraNoText = 0x35F02136u;
constexpr uint32_t kMsgMFAText = 0x35F02137u;
constexpr uint32_t kMsgMFACode = 0x35F02138u;

// Credential attribute rewritten when a multi-factor login is restarted, so that the credential
// and the session agree on the level.
constexpr char kAuthnLevelAttr[] = "AUTHENTICATION_LEVEL";
// Action asked for on the configured agent object; a permit marks the session as that of a
// multiplexing proxy agent.
constexpr char kMPAAction[] = "[KSWebGTW]p";

std::string text(const GTWStringRef& s) { return gtw_std_string(s); }

// Gives a placeholder instead of failing, so it can be used in traces. authorizeRound also
// compares two results of it, and there a session that has gone counts as a changed user.
std::string userOf(GTWSessionRef* ref) {
    GTWSession* s = ref != nullptr ? ref->getSession() : nullptr;
    return s != nullptr ? text(s->userName()) : std::string("<no session>");
}

// An empty result stands for a name that could not be read; the callers here use it for messages
// and traces, so no status is passed on.
std::string fullObject(GTWProxyDecision* decision) {
    const GTWString* name = nullptr;
    if (decision->getFullObjectName(&name) != 0 || name == nullptr)
        return std::string();
    return gtw_std_string(*name);
}

// Logs the authorization API failure with or without its text and gives the mapped status.
int apiFailure(azn_status_t st, uint32_t withText, uint32_t withoutText, const std::string& obj) {
    unsigned int major = 0, minor = 0;
    char* errorText = nullptr;
    // The mapper splits the API status into its major and minor parts and may supply a text. The
    // text is optional, hence the two families of messages below.
    const int mapped = gtw_map_azn_status_bits(st, &major, &minor, &errorText);
    if (errorText != nullptr) {
        // With an empty obj the name argument is left out altogether, as for the
        // permission-information messages, which name no object.
        if (obj.empty())
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, withText, errorText, major, minor);
        else
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, withText, obj.c_str(), errorText, major,
                        minor);
        // The text was handed over by the mapper and is given back here, after the message that
        // uses it has been logged.
        azn_release_string(&errorText);
    } else if (obj.empty()) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, withoutText, major, minor);
    } else {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, withoutText, obj.c_str(), major, minor);
    }
    return mapped;
}

// The first text value of a permission-information attribute; every further value is warned
// about (withValue names it, withoutValue when it is no text) and the first one stands.
int firstValue(GTWProxyDecision* decision, const char* name, unsigned int count,
               uint32_t readText, uint32_t readCode, uint32_t withValue, uint32_t withoutValue,
               std::string* first) {
    // Value 0 is read whatever count says, and a failure there ends the call. With count 3, value
    // 0 is kept and values 1 and 2 each bring a warning; the result is still 0, since extra values
    // are no error.
    azn_attrlist_h_t info = decision->getOutputAttributes();
    const std::string obj = fullObject(decision);
    azn_string_t value = nullptr;
    if (azn_status_t st = azn_attrlist_get_entry_string_value(info, name, 0, &value);
        st != AZN_S_COMPLETE)
        return apiFailure(st, readText, readCode, obj);
    // A value that was read but is null becomes an empty text, so callers need no null test.
    first->assign(value != nullptr ? value : "");
    azn_release_string(&value);
    for (unsigned int i = 1; i < count; ++i) {
        // Cleared before each read so that the null test below speaks of this value and not of the
        // one before it.
        value = nullptr;
        if (azn_attrlist_get_entry_string_value(info, name, i, &value) == AZN_S_COMPLETE &&
            value != nullptr) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, withValue, value, obj.c_str(),
                        first->c_str());
            azn_release_string(&value);
        } else {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_WARNING, withoutValue, obj.c_str(), first->c_str());
        }
    }
    return 0;
}

// The statuses that authorize treats as a refusal when it decides whether the just-authenticated
// mark may stay. kRetry and kWarningMode are not among them.
bool isDenial(int status) {
    switch (status) {
        case kDenied:
        case kLevelTooLow:
        case kQoPTooLow:
        case kPolicyDenied:
        case kNoReauth:
        case kLocked:
        case kLockedRetry:
            return true;
        default:
            return false;
    }
}

// A missing session asks for authentication; any other failure does not and stays the status of
// the request. With status 0 the modules are still tried when the session has no credential, holds
// the unauthenticated one or is in the middle of a reauthentication.
bool needsAuthentication(int status, GTWSessionRef& ref) {
    if (status == kNoSession)
        return true;
    if (status != 0)
        return false;
    GTWSession* s = ref.getSession();
    return s == nullptr || s->getCredential() == 0 || s->isUnauthCred() || s->reauthenticating();
}

// Used when authenticate answers kNotMine. An unauthenticated or reauthenticating session may go
// on as it is, so the callers turn that status into 0; without such a session kNotMine stands.
bool sessionGoesOn(GTWSessionRef& ref) {
    GTWSession* s = ref.getSession();
    return s != nullptr && (s->reauthenticating() || s->isUnauthCred());
}

// Whether the request names the host it was sent to: a name and a port the web server could
// read from its Host header. Without them no URL of the request can be made (its pages,
// redirects and audit need one); the client sent a Host that names no host.
bool namesItsHost(GTWProxyRequest& request) {
    // Both reads must succeed, and an empty name fails the test even when its read gave 0. Without
    // a server object the answer is no.
    GTWServer* server = request.getServer();
    GTWStringRef name;
    GTWStringRefT<char> port(nullptr, nullptr, nullptr);
    return server != nullptr && server->getName(&name) == 0 && name.getLen() > 0 &&
           server->getPortString(&port) == 0;
}

}  // namespace

// ---- request processing -----------------------------------------------------------------

int GTWVirtualHost::identifySession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                    GTWSessionRef* primaryRef) {
    // With a primary session this looks for the user behind the agent; without one it looks up the
    // client's own session. The authentication step that follows has the same rules as the one in
    // handleRequest, so a change to one belongs in the other too.
    int status = primaryRef != nullptr
                     ? m_moduleMgr->getSecondarySession(transaction, primaryRef, sessionRef)
                     : m_moduleMgr->getSession(transaction, sessionRef);
    if (!transaction->rspIsPending() && needsAuthentication(status, *sessionRef)) {
        status = m_moduleMgr->authenticate(transaction, sessionRef, primaryRef);
        if (status == kNotMine && sessionGoesOn(*sessionRef))
            status = 0;
    }
    return status;
}

bool GTWVirtualHost::isProxySession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    // The answer is kept in the session, so an agent costs one extra decision per session and not
    // one per request. An unauthenticated session is not asked about: it stays unknown and the
    // result is false. The caller must have checked that there is a session.
    if (session->isProxy() == gtw_session_proxy_unknown && !session->isUnauthCred()) {
        const GTWString& object = m_config.mpaProtectedObject();
        // An object that starts with a slash is taken as a full name and gets an empty branch; any
        // other, such as "agents", is placed under the branch of this host. The length is tested
        // before the first character is read.
        const bool absolute = object.getLen() > 0 && object.getData()[0] == '/';
        uint32_t st = 0;
        GTWProxyDecision decision(absolute ? GTWStringRef("") : getBranch(),
                                  GTWStringRef(object), GTWStringRef(kMPAAction),
                                  session->getCredential(), 0, transaction->allocator(), &st);
        // A decision that could not be set up or made counts as a no, just like a refusal, and
        // that no is stored in the session as well.
        if (st == 0 && makeAznDecision(transaction, sessionRef, &decision) == 0 &&
            decision.permitted())
            session->setIsProxy();
        else
            session->setIsNotProxy();
    }
    return session->isProxy() == gtw_session_proxy;
}

// Returns 0 in all cases: a failure that could not be answered is told to the caller through the
// answer code gtw_severe_error. There is no early return, so the commit, audit, timer and session
// release at the end are reached on each path.
int GTWVirtualHost::handleRequest(GTWProxyTransaction* transaction) {
    GTWProxyRequest& request = transaction->request();
    GTWProxyResponse& response = transaction->response();
    GTWStringRef uriRef;
    request.getURI(&uriRef);
    // Texts for the messages of the failure paths only: the steady path copies neither.
    auto uri = [&] { return text(uriRef); };
    auto name = [&] { return text(getName()); };
    response.setVirtualHostConfig(&m_config);

    // vhostStats stays non-null just when the timer was started, and the end of the method relies
    // on that to stop it. An unprotected host is not timed.
    GTWHighPrecisionTimer statsTimer;
    GTWStatsVHost* vhostStats = nullptr;
    if (GTWStatsMgr* stats = GTWStatsMgr::getInstance(); stats != nullptr && !unprotected()) {
        vhostStats = stats->vhost(m_statsIndex);
        if (vhostStats != nullptr && vhostStats->enabled())
            vhostStats->_startTimer(statsTimer);
        else
            vhostStats = nullptr;
    }

    // The decision's object, branch and action, before the session is held.
    GTWProxyDecision decision(transaction->allocator());
    // Holds how far prepareDecision got and its status. A failure there is not acted on yet;
    // setupDecision returns it once the session is known.
    DecisionTarget target;
    prepareDecision(transaction, &decision, &target);
    bool decisionSetUp = false;

    // primary is the session of the client itself, secondary that of a user behind a multiplexing
    // agent. current points to the one the rest of the request works on; the lambdas below capture
    // it by reference and so follow the switch to secondary.
    GTWSessionRef primary;
    GTWSessionRef secondary;
    GTWSessionRef* current = &primary;

    // A client's malformed Host is answered 400 before any session, module or decision.
    const bool hostNamed = namesItsHost(request);
    if (!hostNamed && m_requestTrace != nullptr && m_requestTrace->enabled(2))
        GTW_TRACE(m_requestTrace, 2, "%s: the request to '%s' names no host and port: 400",
                  name().c_str(), uri().c_str());

    // Session and authentication.
    int status = hostNamed ? m_moduleMgr->getSession(transaction, &primary) : kMalformed;
    // kMalformed is neither kNoSession nor 0, so needsAuthentication answers no and no module is
    // asked to authenticate. The same status skips the agent and decision blocks and reaches the
    // 400 in the status switch.
    if (!transaction->rspIsPending() && needsAuthentication(status, primary)) {
        status = m_moduleMgr->authenticate(transaction, &primary, nullptr);
        if (status == kNotMine && sessionGoesOn(primary))
            status = 0;
    }

    // Multiplexing proxy agents: the user's own session rides on the agent's.
    bool agentUserRefused = false;
    // kNotStored is let through because a session may exist although it could not be kept.
    // isProxySession comes last: it reads the session without a null test and may cost a policy
    // decision.
    if (!transaction->rspIsPending() && m_config.mpaEnabled() &&
        (status == 0 || status == kNotStored) && primary.getSession() != nullptr &&
        isProxySession(transaction, &primary)) {
        // From here status speaks of the user behind the agent; a kNotStored of the agent's own
        // session is dropped.
        transaction->setProxied(true);
        status = identifySession(transaction, &secondary, &primary);
        // No module can challenge the user behind the agent: a refusal is answered by the
        // error page, which must not go out as a success.
        agentUserRefused = status != 0 && !transaction->rspIsPending();
        // The agent's own new session is kept like any other, so that its next request finds
        // it instead of logging the agent in again.
        if (!primary.getSession()->stored() &&
            m_moduleMgr->shouldStoreSession(transaction, &primary))
            m_moduleMgr->storeSession(transaction, &primary);
        // The agent's session is given up before current moves on: a stored one lives on in the
        // store and is just released, an unstored one has no further use and is destroyed.
        if (primary.getSession()->stored())
            primary.releaseSession();
        else
            primary.destroySession();
        current = &secondary;
    }

    // The chain runs even after an earlier failure, but its result counts when status was still 0.
    // With status kNoSession and r kInternal, kNoSession stays.
    if (hostNamed)
        if (int r = m_moduleMgr->handleTransaction(transaction, current); status == 0)
            status = r;

    // Looks at status and session at the moment of each call. It is asked before the decision and
    // again before post-authorization, and the answers can differ because the decision overwrites
    // status.
    auto passwordExpired = [&] {
        GTWSession* s = current->getSession();
        return status == kPasswordExpired && s != nullptr && s->getPasswordExpired();
    };

    // Access decision.
    if (!transaction->rspIsPending() && (status == 0 || passwordExpired())) {
        // A session with an expired password is decided on as well; authorizeRound then gives the
        // modules a chance to deal with it when access is refused.
        GTWSession* s = current->getSession();
        if (s == nullptr || s->getCredential() == 0) {
            // Authentication leaves a session with a credential, if only the unauthenticated
            // one; without it there is nothing to decide on.
            status = kInternal;
        } else {
            // The flag is set even if this fails: the decision then keeps what target it has for
            // the audit, unlike a request that never came this far.
            status = setupDecision(transaction, current, &decision, &target);
            decisionSetUp = true;
            if (status == 0) {
                // A registered URI skips authorize, but the pre-authorization chain still runs for
                // it.
                if (m_moduleMgr->isURIRegistered(uriRef, 2))
                    decision.bypassDecision(true);
                status = m_moduleMgr->handlePreAuthzn(transaction, current, &decision);
                if (status == 0 && !transaction->rspIsPending() && !decision.bypassed())
                    status = authorize(transaction, current, &decision);
            }
        }
    }

    // A request that was never decided on has a decision with no target (its audit names none).
    if (!decisionSetUp)
        decision.clearTarget();

    // Post-authorization.
    if (!transaction->rspIsPending() && (decision.decided() || passwordExpired())) {
        // Saved because the chain's result overwrites status. A 0 from the chain brings the
        // decision's own status back: after kDenied and a chain result of 0 the request is still
        // denied.
        const int decisionStatus = status;
        status = m_moduleMgr->handlePostAuthzn(transaction, current, &decision);
        bool userChanged = false;
        switch (status) {
            case 0:
                status = decisionStatus;
                break;
            case kUserChanged:
                status = kDenied;
                userChanged = true;
                break;
            // These results replace the outcome of the decision, whichever it was, and are turned
            // into an answer by the status switch or the error page further down.
            case kHTTPChallenge:
            case kLoginSuccess:
            case kPasswordExpired:
            case kLocked:
            case kLockedRetry:
                break;
            default:
                // A failing chain cannot hide a refusal: kDenied followed by kInternal gives
                // kDenied, while a permit followed by kInternal gives kInternal. Either way access
                // is not granted.
                GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgPostAuthzn, name().c_str(),
                            uri().c_str(), gtw_status_text(static_cast<uint32_t>(status)).c_str(),
                            status);
                if (decisionStatus != 0)
                    status = decisionStatus;
                break;
        }
        // The mark in the session has been cleared although the status still says expired, so the
        // expiry no longer holds the request up.
        if (!userChanged && status == kPasswordExpired && current->getSession() != nullptr &&
            !current->getSession()->getPasswordExpired())
            status = 0;
    }

    // A session holding only the unauthenticated credential that no session module keeps (the
    // distributed-session module keeps none without dsess-propagate-unauth) ends with this
    // request, as below: the answer stands. A captured response needs its session kept.
    if (m_moduleMgr->shouldStoreSession(transaction, current))
        if (int r = m_moduleMgr->storeSession(transaction, current);
            r != 0 && !(r == kNotStored && !response.isCapturingResponse() &&
                        current->getSession() != nullptr && current->getSession()->isUnauthCred()))
            status = r;

    // Status to response.
    auto sendDefault = [&](int code) {
        // On success status becomes 0 and the request takes the normal way through finalize. If
        // the code cannot be set, the non-zero status leads to the error page instead.
        status = static_cast<int>(response.setCode(code));
        if (status == 0)
            transaction->setAnswerCode(gtw_send_default_rsp_to_client);
    };
    // A denial is answered with the error page of its code, sent with status 403.
    auto sendDenial = [&] {
        // Kept aside because clearing the body overwrites status, while the page is chosen by the
        // original denial. If the body cannot be cleared, that failure goes on to the error page.
        const int denial = status;
        status = static_cast<int>(response.clearExistingBody());
        if (status == 0)
            status = sendFailurePage(transaction, static_cast<uint32_t>(denial), current,
                                     0xFFFFFFFEu);
    };
    // A case that answers the request leaves status 0. What is not listed, such as kInternal,
    // kNotStored or kPasswordExpired, stays non-zero and gets the error page below.
    switch (status) {
        case kDenied:
        case kLevelTooLow:
        case kPolicyDenied:
        case kNoReauth:
            sendDenial();
            break;
        case kQoPTooLow:
            response.setSubCode(4);
            sendDenial();
            break;
        // A client's mistake (a malformed request, Authorization header or form post) is the
        // client's answer, never a server's error page.
        case kMalformed:
        case kBadAuthInfo:
        case kBadPostData:
            sendDefault(400);
            break;
        case kNotFound:
            sendDefault(404);
            break;
        case kHTTPChallenge:
            // Counts as handled: with status 0 the response is finalized as it stands, without an
            // error page.
            status = 0;
            break;
        case kLoginSuccess:
            status = m_errorPages.constructResponse(kLoginSuccess, transaction, current, false,
                                                    0xFFFFFFFFu);
            break;
        case kLocked:
        case kLockedRetry:
            status = sendFailurePage(transaction, static_cast<uint32_t>(status), current,
                                     0xFFFFFFFEu);
            break;
        default:
            break;
    }

    // An answer that the request's own size left no room for is the client's: 414 for a long
    // URI, else 431, in place of a server's error page (which would not fit either).
    GTWWebTransAnswerMarshaller* answer = transaction->getAnswerRef();
    if (status != 0 && answer != nullptr && answer->overflowedByRequest()) {
        GTWBuffer raw;
        // The URI is to blame when it takes more than half of the raw request. With 8000 bytes in
        // all, a URI of 5000 gives 414 and one of 3000 gives 431. If the raw request cannot be
        // read, the answer is 431.
        const bool longURI = request.getHTTPBuffer(&raw) == 0 && uriRef.getLen() * 2 > raw.getLen();
        if (m_requestTrace != nullptr && m_requestTrace->enabled(2))
            GTW_TRACE(m_requestTrace, 2, "%s: the answer to a request of %d bytes does not fit: %d",
                      name().c_str(), static_cast<int>(raw.getLen()), longURI ? 414 : 431);
        // Drops what was already put into the response, so that the short default answer starts
        // from an empty one.
        response.reset();
        sendDefault(longURI ? 414 : 431);
    }

    // The transaction is waiting for more of the request body, which is no failure; whatever
    // status was left is cleared so that no error page is built.
    if (transaction->getAnswerCode() == gtw_require_more_body_data) {
        status = 0;
    } else if (status != 0) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgProcessing, name().c_str(), uri().c_str(),
                    gtw_status_text(static_cast<uint32_t>(status)).c_str(), status);
        GTWStringRef user;
        GTWSession* s = current->getSession();
        if (s != nullptr)
            user = s->userName();
        // From here status tells whether the page could be built. A 0 means the failure has been
        // answered, and the response is finalized like any other.
        status = buildErrorPage(transaction, static_cast<uint32_t>(status),
                                s != nullptr ? &user : nullptr);
        if (status == 0 && agentUserRefused)
            status = static_cast<int>(response.setCode(403));
    }

    // Changes to a stored session are committed before the response is finalized. While a response
    // is being captured they are not committed here; the session is handed to recordCapture
    // instead.
    GTWSession* session = current->getSession();
    if (!response.isCapturingResponse() && session != nullptr && session->stored())
        session->commitChange(transaction, false);

    if (status == 0) {
        // Reached with a normal answer as well as with an error page. A failure here can no longer
        // be answered with a page and ends as gtw_severe_error below.
        status = static_cast<int>(transaction->finalize());
        if (status != 0)
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgFinalize, name().c_str(), uri().c_str(),
                        gtw_status_text(static_cast<uint32_t>(status)).c_str(), status);
        else if (response.isCapturingResponse())
            status = recordCapture(transaction, current->getSession());
    }

    // A session that was not stored cannot serve a later request and ends here. That is expected
    // for an unauthenticated one; for a logged-in user it is logged.
    session = current->getSession();
    if (session != nullptr && !session->stored()) {
        if (!session->isUnauthCred())
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgNotCached, name().c_str());
        current->destroySession();
    }

    // Placed after finalize and recordCapture so that the audit gets the final status, including a
    // failure to finish the response.
    audit(transaction, static_cast<uint32_t>(status), &decision);

    if (status != 0) {
        GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgNoResponse, name().c_str(), uri().c_str(),
                    gtw_status_text(static_cast<uint32_t>(status)).c_str(), status);
        transaction->setAnswerCode(gtw_severe_error);
    }
    if (vhostStats != nullptr)
        vhostStats->_stopTimer(statsTimer);
    // Both are released whether or not an agent was involved; without one, secondary was never
    // filled.
    primary.releaseSession();
    secondary.releaseSession();
    return 0;
}

// ---- access decision --------------------------------------------------------------------

namespace {

// Compares addresses and lengths, not characters. The same text in another buffer counts as
// different, which is what setupDecision needs to notice a replaced URI or method, and it costs
// nothing on long URIs.
bool sameText(const GTWStringRef& a, const GTWStringRef& b) {
    return a.getData() == b.getData() && a.getLen() == b.getLen();
}

}  // namespace

// Does the part of the decision that needs no session. It returns nothing: a failure is left in
// target->status, and the flags tell setupDecision how far the work got. setupDecision repeats the
// same steps when this result is out of date, so both must be changed together.
void GTWVirtualHost::prepareDecision(GTWProxyTransaction* transaction, GTWProxyDecision* decision,
                                     DecisionTarget* target) {
    GTWProxyRequest& request = transaction->request();
    auto fail = [target](int rc) { target->status = rc; };
    if (int rc = static_cast<int>(request.getURI(&target->uri)); rc != 0)
        return fail(rc);
    // Set as soon as the URI is known, even if a later step fails: setupDecision may then reuse
    // the result, failure included.
    target->uriRead = true;
    GTWString object(transaction->allocator());
    if (int rc = GTWHTTP::processURI(caseSensitive(), windowsFileSystem(), target->uri, &object);
        rc != 0)
        return fail(rc);
    if (int rc = static_cast<int>(decision->setObjectName(GTWStringRef(object))); rc != 0)
        return fail(rc);
    if (int rc = static_cast<int>(decision->setBranch(getBranch())); rc != 0)
        return fail(rc);
    // Marks that object and branch are in place, so that a credential belongs in the decision.
    // Until then setupDecision sets none and does not compare the method, which has not been read
    // yet.
    target->credentialDue = true;
    if (int rc = static_cast<int>(request.getMethod(&target->method)); rc != 0)
        return fail(rc);
    const std::string methodText = text(target->method);
    const char* perms = kssMethodPermMap_getPermBits(m_methodPerms, methodText.c_str());
    if (perms == nullptr)
        perms = kssMethodPermMap_getDefaultPermission(m_methodPerms);
    if (int rc = static_cast<int>(decision->setAction(GTWStringRef(perms != nullptr ? perms : "")));
        rc != 0)
        return fail(rc);
    // The full name too: the decision and its audit read it.
    const GTWString* full = nullptr;
    // The result is not tested: later readers of the full name ask again and handle a failure
    // themselves.
    decision->getFullObjectName(&full);
}

// Completes the prepared decision with the credential, or builds it from scratch when target is
// null, was not filled or belongs to another URI or method. The session must exist, as its
// credential is read without a test.
int GTWVirtualHost::setupDecision(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                  GTWProxyDecision* decision, const DecisionTarget* target) {
    GTWProxyRequest& request = transaction->request();
    if (target != nullptr && target->uriRead) {
        // Still the request it was prepared for: the same URI text and the same method text
        // (a method that was set, or a request restored into this one, reads elsewhere).
        GTWStringRef uri, method;
        if (request.getURI(&uri) == 0 && sameText(uri, target->uri) &&
            (!target->credentialDue ||
             (request.getMethod(&method) == 0 && sameText(method, target->method)))) {
            // The credential is added here because the session was not yet known when the rest was
            // prepared.
            if (target->credentialDue)
                decision->setCredential(sessionRef->getSession()->getCredential());
            return target->status;
        }
        // The prepared target describes a request that has since been changed; it is cleared so
        // that nothing of it is left if a step below fails.
        decision->clearTarget();
    }
    GTWStringRef uri;
    if (int rc = static_cast<int>(request.getURI(&uri)); rc != 0)
        return rc;
    // The object is always the normalised path, whatever the host's file system: dot
    // segments, repeated separators and the like must not name another object than the one
    // the back end serves. A path that climbs above the root is refused.
    GTWString object(transaction->allocator());
    if (int rc = GTWHTTP::processURI(caseSensitive(), windowsFileSystem(), uri, &object);
        rc != 0)
        return rc;
    if (int rc = static_cast<int>(decision->setObjectName(GTWStringRef(object))); rc != 0)
        return rc;
    if (int rc = static_cast<int>(decision->setBranch(getBranch())); rc != 0)
        return rc;
    decision->setCredential(sessionRef->getSession()->getCredential());
    GTWStringRef method;
    if (int rc = static_cast<int>(request.getMethod(&method)); rc != 0)
        return rc;
    // A method without an entry of its own is decided with the map's default permission,
    // never with an empty action that no ACL entry could refuse.
    const std::string methodText = text(method);
    const char* perms = kssMethodPermMap_getPermBits(m_methodPerms, methodText.c_str());
    if (perms == nullptr)
        perms = kssMethodPermMap_getDefaultPermission(m_methodPerms);
    return static_cast<int>(decision->setAction(GTWStringRef(perms != nullptr ? perms : "")));
}

// Asks the policy, then lets a handler for each returned attribute adjust the decision. A refusal
// is not an error: the method returns 0 and leaves the verdict and reason in the decision. A
// non-zero result means that the question or the reading of its attributes failed.
int GTWVirtualHost::makeAznDecision(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                    GTWProxyDecision* decision) {
    // Both texts are the decision's own terminated strings, unchanged by the call.
    const GTWString* fullName = nullptr;
    const char* object = decision->getFullObjectName(&fullName) == 0 && fullName != nullptr &&
                                 fullName->getData() != nullptr
                             ? fullName->getData()
                             : "";
    const char* action =
        decision->getAction().getData() != nullptr ? decision->getAction().getData() : "";
    // Starts as a refusal (1), so a permit has to come from the API.
    int32_t permission = 1;
    azn_attrlist_h_t perminfo = 0;
    azn_status_t st =
        azn_decision_access_allowed_ext(decision->getCredential(), object, action,
                                        decision->getInputAttributes(), &permission, &perminfo);
    if (st != AZN_S_COMPLETE) {
        // Without an answer there is no decision to act on: the mapped status goes back to the
        // caller, and the attribute handlers are not run.
        decision->m_decided = false;
        unsigned int major = 0, minor = 0;
        char* errorText = nullptr;
        const int mapped = gtw_map_azn_status_bits(st, &major, &minor, &errorText);
        azn_string_t principal = nullptr;
        // The principal is wanted for the message alone; if it cannot be read the placeholder
        // stays and the original failure is still the one reported.
        std::string who = "<unknown>";
        if (azn_creds_get_attr_value_string(decision->getCredential(), 0, azn_cred_principal_name,
                                            &principal) == AZN_S_COMPLETE &&
            principal != nullptr) {
            who = principal;
            azn_release_string(&principal);
        }
        if (errorText != nullptr) {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgDecisionText, who.c_str(),
                        action, object, errorText, major, minor);
            azn_release_string(&errorText);
        } else {
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgDecisionCode, who.c_str(),
                        action, object, major, minor);
        }
        return mapped;
    }
    // Verdict and attributes must be in the decision before the handlers run, because they read
    // and change them there.
    decision->m_decision = permission;
    decision->adoptOutputAttributes(&perminfo);
    // Traced before the handlers run, so the trace shows the verdict as the policy gave it, not
    // yet changed by warning mode or a quality-of-protection demand.
    if (m_aznTrace != nullptr && m_aznTrace->enabled(1))
        traceDecision(transaction, sessionRef, decision);
    decision->m_decided = true;

    int status = 0;
    azn_attrlist_h_t info = decision->getOutputAttributes();
    if (info != 0) {
        azn_string_t* names = nullptr;
        if (azn_status_t s = azn_attrlist_get_names(info, &names); s != AZN_S_COMPLETE)
            return apiFailure(s, kMsgPermInfoText, kMsgPermInfoCode, std::string());
        // The names end with a null entry. The first failure ends the loop through status, not
        // through a return, so that the names are released below.
        for (size_t i = 0; names != nullptr && names[i] != nullptr && status == 0; ++i) {
            uint32_t count = 0;
            azn_status_t s = azn_attrlist_name_get_num(info, names[i], &count);
            // This status passes over the one name; any other failure ends the loop and fails the
            // decision.
            if (s == 0x15)
                continue;
            if (s != AZN_S_COMPLETE) {
                status = apiFailure(s, kMsgPermInfoText, kMsgPermInfoCode, std::string());
                break;
            }
            // An attribute with no registered handler is ignored and changes nothing.
            const GTWPermInfoHandler* handler =
                m_permInfoHandlers.findValue(GTWCaseStringRef(names[i]));
            if (handler != nullptr && handler->handler != nullptr)
                status = handler->handler(handler->arg, transaction, sessionRef, decision, count);
        }
        azn_release_strings(&names);
        if (status != 0)
            return status;
    }
    // Comes after the handlers so that a more exact reason, such as kQoPTooLow, stands; the
    // general one fills in when none was given.
    if (!decision->permitted() && decision->getDecisionReason() == 0)
        decision->m_reason = kPolicyDenied;
    return 0;
}

int GTWVirtualHost::permInfoStepupHandler(void*, GTWProxyTransaction*, GTWSessionRef*,
                                          GTWProxyDecision* decision, unsigned int) {
    azn_ulong_t level = 0;
    azn_status_t st = azn_attrlist_get_entry_ulong_value(decision->getOutputAttributes(),
                                                         azn_perminfo_stepup_level, 0, &level);
    if (st != AZN_S_COMPLETE)
        return apiFailure(st, kMsgStepupText, kMsgStepupCode, fullObject(decision));
    // The level is just recorded here. authorizeRound compares it with the level of the session
    // and starts the step-up.
    decision->m_stepUpLevel = static_cast<uint32_t>(level);
    return 0;
}

int GTWVirtualHost::permInfoQoPHandler(void*, GTWProxyTransaction* transaction,
                                       GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                       unsigned int) {
    azn_ulong_t qop = 0;
    azn_status_t st = azn_attrlist_get_entry_ulong_value(decision->getOutputAttributes(),
                                                         azn_perminfo_qop_ulong, 0, &qop);
    if (st != AZN_S_COMPLETE)
        return apiFailure(st, kMsgQoPText, kMsgQoPCode, fullObject(decision));
    decision->m_qop = static_cast<uint32_t>(qop);
    // In warning mode the demand is recorded but not enforced. The order of the two handlers does
    // not matter: if warning mode comes later, it overwrites the verdict and reason set below.
    if (decision->warning())
        return 0;
    // With a demand of 3 and a request at 1, a permit becomes a refusal with kQoPTooLow. An
    // existing refusal stays one, and its reason is replaced just when it was missing or the
    // general kPolicyDenied.
    if (transaction->request().getQoP(sessionRef->getSession()) < qop) {
        if (decision->permitted()) {
            decision->m_decision = 1;
            decision->m_reason = kQoPTooLow;
        } else if (decision->m_reason == 0 || decision->m_reason == kPolicyDenied) {
            decision->m_reason = kQoPTooLow;
        }
    }
    return 0;
}

int GTWVirtualHost::permInfoReauthHandler(void*, GTWProxyTransaction*, GTWSessionRef*,
                                          GTWProxyDecision* decision, unsigned int values) {
    // The attribute's presence asks for reauthentication; its value decides nothing.
    std::string first;
    if (int rc = firstValue(decision, "REAUTH", values, kMsgReauthText, kMsgReauthCode,
                            kMsgReauthExtra, kMsgReauthExtraNoText, &first);
        rc != 0)
        return rc;
    // Takes effect in authorizeRound, which marks the session and decides whether this request has
    // to reauthenticate now.
    decision->m_reauthByPolicy = true;
    return 0;
}

int GTWVirtualHost::permInfoMultiFactorAuthHandler(void*, GTWProxyTransaction*, GTWSessionRef*,
                                                   GTWProxyDecision* decision,
                                                   unsigned int values) {
    // Cleared first, so that a failed read leaves multi-factor off.
    decision->m_multiFactor = false;
    std::string first;
    if (int rc = firstValue(decision, "MULTI-FACTOR-AUTH", values, kMsgMFAText, kMsgMFACode,
                            kMsgMFAExtra, kMsgMFAExtraNoText, &first);
        rc != 0)
        return rc;
    // Only the first value counts: "true" followed by "false" turns multi-factor on, while "yes"
    // or an empty value leaves it off.
    decision->m_multiFactor =
        nqs_stricmp(gtwsvc_get_utf8_code_page(), gtwsvc_get_locale(), first.c_str(), "true") == 0;
    return 0;
}

int GTWVirtualHost::permInfoWarningModeHandler(void*, GTWProxyTransaction*, GTWSessionRef*,
                                               GTWProxyDecision* decision, unsigned int) {
    // Turns whatever verdict there was into a permit. The non-zero reason records why, and
    // authorize takes care not to use it as the status of a refusal.
    decision->m_decision = 0;
    decision->m_reason = kWarningMode;
    decision->m_warning = true;
    return 0;
}

// Repeats rounds until access is settled or a module has a response under way. Three things lead
// to another round: kRetry, which resets the decision first, and a status of 0 with access still
// refused, as after an upgrade that kept the user name. The count of rounds bounds them.
int GTWVirtualHost::authorize(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                              GTWProxyDecision* decision) {
    int status = 0;
    int round = 0;
    for (;;) {
        if (++round > kMaxDecisionRounds) {
            // An upgrade that changes nothing would otherwise ask the policy for ever.
            const int reason = static_cast<int>(decision->getDecisionReason());
            // The refusal carries the last real reason if there is one; no reason or kWarningMode,
            // which goes with a permit, gives kDenied.
            status = reason != 0 && reason != kWarningMode ? reason : kDenied;
            GTWStringRef uri;
            transaction->request().getURI(&uri);
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgProcessing, text(getName()).c_str(),
                        text(uri).c_str(),
                        gtw_status_text(static_cast<uint32_t>(status)).c_str(), status);
            // A refusal for too many rounds must not leave a permit in the decision, which is read
            // again after this call.
            if (decision->permitted())
                decision->m_decision = 1;
            break;
        }
        status = authorizeRound(transaction, sessionRef, decision);
        if (status == kRetry) {
            GTW_TRACE(m_aznTrace, 5,
                      "Retrying authorization decision for user %s requesting %s access to %s",
                      userOf(sessionRef).c_str(), text(decision->getAction()).c_str(),
                      fullObject(decision).c_str());
            // Done before the pending test, so a response under way leaves no verdict of the
            // abandoned round behind.
            decision->resetDecision();
            if (transaction->rspIsPending())
                break;
            continue;
        }
        if (status == 0 && !decision->permitted() && !transaction->rspIsPending())
            continue;
        break;
    }
    // Fetched again after the loop, because an upgrade may have put another session into the
    // reference.
    GTWSession* session = sessionRef->getSession();
    if (session != nullptr) {
        // The reauthentication is over once the user has just logged in at a sufficient level:
        // with a demand of 2, a session at level 2 ends it and one at level 1 stays in it.
        if (session->justAuthenticated() && decision->stepUpLevel() <= session->getAuthnLevel())
            session->setReauthenticating(false);
        // The mark is kept in one case: access is permitted, the status is no refusal and the
        // demanded level is still above that of the session. Otherwise it is used up here, so a
        // later request cannot count an old login as a fresh one.
        if (!(decision->permitted() && !isDenial(status) &&
              decision->stepUpLevel() > session->getAuthnLevel()))
            session->setJustAuthenticated(false);
    }
    return status;
}

// One question to the policy and what follows from it, in this order: verdict, multi-factor
// restart, step-up, reauthentication, session upgrade. Each step reads the status left by the one
// before, so the order matters. The result is 0, a refusal, kRetry or a failure.
int GTWVirtualHost::authorizeRound(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                   GTWProxyDecision* decision) {
    GTWSession* session = sessionRef->getSession();
    // A copy, since the session may change its user during an upgrade; the name is compared with
    // the new one afterwards.
    const std::string user = userOf(sessionRef);
    // The action and object texts are for the level-5 trace only.
    const bool tracing = m_aznTrace != nullptr && m_aznTrace->enabled(5);
    const std::string action = tracing ? text(decision->getAction()) : std::string();
    const std::string object = tracing ? fullObject(decision) : std::string();
    GTW_TRACE(m_aznTrace, 5, "Testing %s permission on %s for user %s", action.c_str(),
              object.c_str(), user.c_str());
    int status = makeAznDecision(transaction, sessionRef, decision);
    if (status != 0)
        return status;
    if (decision->permitted()) {
        GTW_TRACE(m_aznTrace, 5, "%s permission to %s for user %s GRANTED", action.c_str(),
                  object.c_str(), user.c_str());
        countAuthz(0);
    } else {
        // The reason becomes the status and is not 0 here, because makeAznDecision fills in
        // kPolicyDenied when the handlers gave none. From here on a status of 0 stands for a
        // permit.
        status = static_cast<int>(decision->getDecisionReason());
        // A denial that names a level above the session's asks for a step-up, as a permit
        // with that level would.
        if (status == kPolicyDenied && session != nullptr &&
            decision->stepUpLevel() > session->getAuthnLevel()) {
            status = kLevelTooLow;
            decision->m_reason = kLevelTooLow;
        }
        GTW_TRACE(m_aznTrace, 5, "%s permission to %s for user %s DENIED: %x", action.c_str(),
                  object.c_str(), user.c_str(), static_cast<unsigned int>(status));
        countAuthz(1);
    }

    // Multi-factor restart when a level was skipped.
    if (session != nullptr && !session->getPasswordExpired() && decision->multiFactor() &&
        static_cast<int64_t>(session->getAuthnLevel()) - 1 >
            static_cast<int64_t>(session->getPriorAuthnLevel())) {
        // Reached when more than one level was gained at once. With prior level 1, level 3
        // restarts at 1 (2 is above 1), while level 2 goes on (1 is not above 1). The signed
        // 64-bit arithmetic keeps level 0 minus 1 from wrapping round to a huge number.
        const unsigned int prior = session->getPriorAuthnLevel();
        GTW_TRACE(m_aznTrace, 5, "MFA: user %s skipped authentication level %u to %u - restarting at %u",
                  user.c_str(), prior, session->getAuthnLevel() - 1, prior);
        const std::string level = std::to_string(prior);
        azn_status_t st = azn_creds_set_attr_value_string(session->getCredential(), 0,
                                                          kAuthnLevelAttr, level.c_str());
        // The credential is changed first and the session follows once that has worked, so the two
        // do not disagree. kRetry then has the policy asked again with the lowered level.
        if (st != AZN_S_COMPLETE) {
            status = gtw_map_azn_status(st);
        } else {
            session->setAuthnLevel(prior);
            status = kRetry;
        }
    }

    // The policy permits access but demands a higher level. The verdict stays a permit and the
    // status carries the refusal, so after a successful upgrade that keeps the user name no
    // further question is needed.
    if (status == 0 && session != nullptr && decision->stepUpLevel() > session->getAuthnLevel()) {
        // The record of the decision says why access is refused (the audit reads it).
        status = kLevelTooLow;
        decision->m_reason = kLevelTooLow;
        GTW_TRACE(m_aznTrace, 5,
                  "User %s must step-up to level %u from level %u before %s access to %s can be "
                  "granted.",
                  user.c_str(), decision->stepUpLevel(), session->getAuthnLevel(), action.c_str(),
                  object.c_str());
    }
    // The mark outlives this request: needsAuthentication sees it on the next one and sends that
    // request to the modules again.
    const bool reauthFlags = decision->reauthByPolicy() || decision->needsReauthentication();
    if (session != nullptr && !session->reauthenticating() && reauthFlags)
        session->setReauthenticating(true);

    // Stays true when the status should still be checked for an upgrade; the branches below clear
    // it when a permit needs nothing more.
    bool upgradeTest = true;
    if (!decision->permitted() && session != nullptr && session->getPasswordExpired()) {
        // Asks for the level the session already has, so this is no step-up but a chance for the
        // modules to deal with the expired password. The new status then passes through the
        // upgrade test below.
        status = m_moduleMgr->upgradeSession(transaction, sessionRef, session->getAuthnLevel(),
                                             false, false, 1);
    } else if (status == 0 && !reauthFlags) {
        upgradeTest = false;
    } else if (status == 0) {
        bool now = false;
        if (decision->needsReauthentication()) {
            now = true;
            GTW_TRACE(m_aznTrace, 5,
                      "User %s must reauthenticate NOW before %s access to %s can be granted.",
                      user.c_str(), action.c_str(), object.c_str());
        } else if (!transaction->request().isSubRequest() && session != nullptr) {
            // A subrequest is not made to reauthenticate on its own, so now stays false for it
            // unless the decision itself demands reauthentication.
            GTWStringRef authnURI;
            session->getAuthnURI(authnURI);
            GTWStringRef uri;
            transaction->request().getURI(&uri);
            const std::string a = text(authnURI);
            const std::string u = text(uri);
            // A login just made for this very URI satisfies the demand; without this test the user
            // would be asked again after each login. Just authenticated at "/a", a request for
            // "/a" passes and one for "/b" does not. An empty URI never matches.
            now = !(session->justAuthenticated() && !a.empty() && !u.empty() && a == u);
            if (now)
                GTW_TRACE(m_aznTrace, 5,
                          "User %s must reauthenticate before %s access to %s can be granted. "
                          "Current authentication URI is '%s'",
                          user.c_str(), action.c_str(), object.c_str(), a.c_str());
        }
        if (session == nullptr || !now) {
            upgradeTest = false;
        } else {
            if (decision->multiFactor()) {
                GTW_TRACE(m_aznTrace, 5, "Recording session for user %s as engaged in MFA.",
                          user.c_str());
                // Recorded before the module runs, because the round may end there with a response
                // under way.
                session->setMFALevel(decision->stepUpLevel());
            }
            GTW_TRACE(m_aznTrace, 5, "Reauthenticating user %s.", user.c_str());
            status = m_moduleMgr->reauthenticate(transaction, sessionRef, decision->multiFactor());
            if (transaction->rspIsPending()) {
                GTW_TRACE(m_aznTrace, 5, "Reauthentication in progress for user %s.",
                          user.c_str());
                // The grace period and lifetime reset are set once a reauthentication is really in
                // progress, not when the module declined or failed.
                if (m_config.reauthGracePeriod() > 0)
                    session->setReauthGrace(m_config.reauthGracePeriod());
                if (m_config.reauthLifetimeReset())
                    session->setReauthResetLifetime(true);
            } else if (status == 0 || status == kNotSupported) {
                GTW_TRACE(m_aznTrace, 5, "Reauthentication not supported for user %s.",
                          user.c_str());
                // No response under way and no error means that nobody challenged the user. Status
                // 0 would be read as a grant, so it becomes a refusal.
                status = kNoReauth;
            } else {
                GTW_TRACE(m_aznTrace, 5, "Reauthentication failed for user %s: %x", user.c_str(),
                          static_cast<unsigned int>(status));
            }
        }
    }
    if (!upgradeTest)
        return status;

    // Read again, since the calls above may have changed the session behind the reference.
    session = sessionRef->getSession();
    // A level that is too low can be raised for any user. The other refusals can change through a
    // login, so they lead to an upgrade just for an unauthenticated session: kDenied sends an
    // anonymous user to log in but is final for a known one.
    const bool upgrade =
        session != nullptr &&
        (status == kLevelTooLow ||
         ((status == kDenied || status == kQoPTooLow || status == kPolicyDenied ||
           status == kNoReauth) &&
          session->isUnauthCred()));
    if (!upgrade)
        return status;

    GTW_TRACE(m_aznTrace, 5, "Upgrading session for user %s.", user.c_str());
    // A refusal that names no level still needs a target for the login, and level 1 is asked for.
    if (decision->m_stepUpLevel == 0)
        decision->m_stepUpLevel = 1;
    const std::string before = user;
    if (decision->multiFactor()) {
        GTW_TRACE(m_aznTrace, 5, "Recording session for user %s as engaged in MFA.", user.c_str());
        session->setMFALevel(decision->stepUpLevel());
    }
    // Noted before the call because the upgrade may change it and the failure message reports the
    // level it started from.
    const unsigned int levelBefore = session->getAuthnLevel();
    status = m_moduleMgr->upgradeSession(transaction, sessionRef, decision->stepUpLevel(),
                                         decision->multiFactor(), decision->reauthByPolicy(), 0);
    // The module has a response for the client under way, so the outcome is not judged in this
    // request.
    if (transaction->rspIsPending())
        return status;
    switch (status) {
        case 0: {
            GTW_TRACE(m_aznTrace, 5, "Session for user %s upgraded.", before.c_str());
            GTWSession* now = sessionRef->getSession();
            // The decision still held the credential from before the upgrade; the next question
            // must be asked with the new one.
            decision->setCredential(now != nullptr ? now->getCredential() : 0);
            const std::string after = userOf(sessionRef);
            // Another user needs a fresh decision, even where the old one was a permit. With the
            // same name the status stays 0: a permit that lacked just the level is then complete,
            // and a refusal is asked again by authorize.
            if (after != before) {
                GTW_TRACE(m_aznTrace, 5, "Session for user %s changed ID to %s.", before.c_str(),
                          after.c_str());
                status = kRetry;
            }
            break;
        }
        case kNotMine:
            GTW_TRACE(m_aznTrace, 5, "No module capable of upgrading session for user %s.",
                      before.c_str());
            // Reported as a refusal, so the user gets the denial page with 403 and not a server
            // error.
            status = kLevelTooLow;
            break;
        case kUpgradeFailed:
            GTW_TRACE(m_aznTrace, 5, "Upgrade failed for user %s: %x", before.c_str(),
                      static_cast<unsigned int>(status));
            status = kLevelTooLow;
            break;
        // Passed on unchanged, because handleRequest has its own handling for these three.
        case kPasswordExpired:
        case kLocked:
        case kLockedRetry:
            GTW_TRACE(m_aznTrace, 5, "Upgrade denied for user %s: %x", before.c_str(),
                      static_cast<unsigned int>(status));
            break;
        default: {
            GTWStringRef uri;
            std::string u = "<unknown>";
            if (transaction->request().getURI(&uri) == 0)
                u = text(uri);
            GTW_MSG_LOG(GTW_SVC_PROXY, GTW_SEV_ERROR, kMsgUpgrade, levelBefore,
                        decision->stepUpLevel(), text(getName()).c_str(), u.c_str(),
                        gtw_status_text(static_cast<uint32_t>(status)).c_str(), status);
            // The page names the user as known before the attempt, since the session may hold
            // another by now.
            GTWStringRef name(before.c_str());
            status = buildErrorPage(transaction, static_cast<uint32_t>(status), &name);
            break;
        }
    }
    return status;
}

namespace {

// Credential attribute names whose values are secrets and never traced.
bool secretAttribute(const std::string& line) {
    // Tests the attribute name, that is the text before " = ", without regard to case:
    // "User_Password = x" is dropped, while "note = password" is kept. A line with no " = " is
    // tested as a whole.
    std::string lower;
    const size_t eq = line.find(" = ");
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    for (char c : line.substr(0, eq))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos ||
           lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

// The dump is made as one text and then copied line by line, leaving out those that
// secretAttribute picks. Text already in out is kept.
void dumpBlock(azn_attrlist_h_t list, GTWString& out) {
    GTWString dump;
    gtw_azn_attrs_dump(list, GTWStringRef("        "), dump);
    const std::string all = gtw_std_string(dump);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        // A last line without a newline runs to the end of the text. For "ab" this gives 1, the
        // copied length is 2 and the next position, 2, ends the loop.
        if (nl == std::string::npos)
            nl = all.size() - 1;
        const std::string line = all.substr(pos, nl - pos + 1);
        if (!secretAttribute(line))
            out.append(line.c_str(), static_cast<int32_t>(line.size()));
        pos = nl + 1;
    }
}

}  // namespace

// Builds the whole record before writing it as one trace entry. What cannot be read is replaced by
// a placeholder, as tracing must not affect the decision. The caller has checked that m_aznTrace
// exists; it is used here without a test.
void GTWVirtualHost::traceDecision(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                   GTWProxyDecision* decision) {
    GTWProxyRequest& request = transaction->request();
    GTWStringRef method, url;
    const std::string m = request.getMethod(&method) == 0 ? text(method) : "<unknown-method>";
    const std::string u = request.getFullURL(&url) == 0 ? text(url) : "<unknown-URL>";
    std::string id = "<unknown-session>";
    std::string user = "<unknown-user>";
    if (GTWSession* s = sessionRef != nullptr ? sessionRef->getSession() : nullptr) {
        GTWStringRef sid;
        id = s->getSessionID(sid) == 0 ? text(sid) : "<getSessionID failed>";
        if (s->userName().getLen() > 0)
            user = text(s->userName());
    }
    // Level 1 leaves the three attribute texts empty, and their places in the format print
    // nothing; from level 2 on they are filled.
    const bool blocks = m_aznTrace->enabled(2);
    GTWString cred, input, output;
    if (blocks) {
        cred.append("    Credential attributes:\n");
        azn_attrlist_h_t list = 0;
        if (azn_creds_get_attrlist_for_subject(decision->getCredential(), 0, &list) ==
            AZN_S_COMPLETE) {
            // Password and token attributes stay out of the trace.
            dumpBlock(list, cred);
            // This list was made for the trace and is deleted here, unlike the input and output
            // lists, which are the decision's own.
            azn_attrlist_delete(&list);
        } else {
            cred.append("        <azn_creds_get_attrlist_for_subject failed>\n");
        }
        input.append("    Input attributes:\n");
        dumpBlock(decision->getInputAttributes(), input);
        output.append("    Output attributes:\n");
        dumpBlock(decision->getOutputAttributes(), output);
    }
    GTW_TRACE(m_aznTrace, blocks ? 2u : 1u,
              "Authorization decision:\n    Request:  %s %s\n    Session:  %s\n    Username: "
              "%s\n%s    Object:   %s\n    Action:   %s\n%s\n    Result:   %s\n%s\n",
              m.c_str(), u.c_str(), id.c_str(), user.c_str(), gtw_std_string(cred).c_str(),
              fullObject(decision).c_str(), text(decision->getAction()).c_str(),
              gtw_std_string(input).c_str(), decision->permitted() ? "GRANTED" : "DENIED",
              gtw_std_string(output).c_str());
}
