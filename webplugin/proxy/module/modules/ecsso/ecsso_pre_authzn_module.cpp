// The pre-authorization interface of the e-community library: it answers vouch-for requests
// (on the master and on any member that knows the user), passes a member's logout on to the
// master, serves the local-only logout URI, and after a failed login that a vouch-for request
// started it vouches with the failure status.
//
// A vouch-for token is made only for a return URL whose host has a domain key here, and the
// master's pending request is forgotten once a vouch-for response went out for it.
#include <cstring>
#include <string>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/proxy/module/modules/ecsso/ecsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kBadFormat = 0x35F022C6;
constexpr int kBadURL = 0x35F022D5;
constexpr int kLoginRequired = 0x35F0218A;
constexpr int kLogoutRequired = 0x35F0218B;
constexpr int kNotConfigured = 0x13212076;
constexpr int kCreateMissing = 0x35F022F4;
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kPasswordExpired = 0x35F02187;
constexpr int kStandardSuccess = 0x35F0205D;
constexpr int kLocked = 0x35F02188;
constexpr int kLockedTooMany = 0x35F021BE;
constexpr int kLibraryFailed = 0x13212072;

std::string str(const GTWStringRefT<char>& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}
GTWStringRef ref(const GTWString& s) {
    return GTWStringRef(s.getData() != nullptr ? s.getData() : "", s.getLen());
}
bool same(const GTWStringRef& a, const GTWString& b) {
    return a.getLen() == b.getLen() &&
           (a.getLen() == 0 || std::memcmp(a.getData(), b.getData(), a.getLen()) == 0);
}

void logStatus(const GTWeCSSOModule& m, uint32_t msg, uint32_t st) {
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, msg, m.vhostText(), m.moduleText(),
                gtw_status_text(st).c_str(), st);
}

bool authenticated(GTWSession* session) {
    return session != nullptr && !session->isUnauthCred() && session->getCredential() != AZN_C_INVALID_HANDLE;
}

// One token up to "&": leading blanks skipped, an enclosing quote (' or ") taken off.
GTWStringRef token(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p < end && (*p == '"' || *p == '\'')) {
        const char* close = static_cast<const char*>(std::memchr(p + 1, *p, end - p - 1));
        if (close != nullptr)
            return GTWStringRef(p + 1, static_cast<int32_t>(close - p - 1));
    }
    return GTWStringRef(p, static_cast<int32_t>(end - p));
}

}  // namespace

int gtw_ecsso_split_vouch_for(const GTWStringRef& query, GTWeCSSOVouchForRequest* out) {
    const char* p = query.getData();
    if (p == nullptr || query.getLen() <= 0)
        return kBadFormat;
    const char* end = p + query.getLen();
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (amp == nullptr)
        return kBadFormat;
    out->ecommunity = token(p, amp);
    const char* url = amp + 1;
    while (url < end && (*url == ' ' || *url == '\t'))
        ++url;
    if (out->ecommunity.getLen() == 0 || url == end)
        return kBadFormat;
    out->returnURL = GTWStringRef(url, static_cast<int32_t>(end - url));
    if (!GTWHTTP::isAbsoluteURL(out->returnURL))
        return kBadURL;
    GTWBufferCursor cursor;
    cursor.set(GTWBuffer(url, static_cast<int32_t>(end - url)));
    if (GTWHTTPParser::parseHTTPURL(cursor, &out->scheme, &out->host, &out->port, &out->path,
                                    &out->query) != 0 ||
        out->scheme.getLen() == 0 || out->host.getLen() == 0 || out->path.getLen() == 0)
        return kBadURL;
    return 0;
}

int GTWeCSSOPreAuthznModule::initialize() {
    m_module = dynamic_cast<GTWeCSSOModule*>(getModule());
    if (m_module == nullptr)
        return kNotMine;
    if (int st = registerURI(m_module->m_vfURL, GTW_URI_BYPASS_DECISION, 0); st != 0)
        return st;
    if (m_module->m_noMasLogoutURI.getLen() > 0) {
        const std::string vhost = gtw_std_string(virtualHostName());
        const std::string resource = gtw_std_string(m_module->m_noMasLogoutSuccess);
        return m_noMasLogoutResponse.initialize(*configMgr(), vhost.c_str(), resource.c_str(),
                                                true, true);
    }
    return 0;
}

int GTWeCSSOPreAuthznModule::finalize() {
    if (m_module == nullptr)
        return kNotMine;
    const int st = m_module->configure(gtw_ecsso_create_config);
    return st == kNotConfigured ? kCreateMissing : st;
}

int GTWeCSSOPreAuthznModule::getDependencies() const {
    return m_module == nullptr || !m_module->m_isMasterAuthnServer ? GTW_MODULE_DEP_AUTH : 0;
}

int GTWeCSSOPreAuthznModule::handlePreAuthzn(GTWProxyTransaction* transaction,
                                             GTWSessionRef* sessionRef, GTWProxyDecision*) {
    GTWStringRef uri;
    if (uint32_t st = transaction->request().getURI(&uri); st != 0) {
        logStatus(*m_module, 0x35F02302u, st);
        return kNotMine;
    }
    if (same(uri, m_module->m_vfURL))
        return handleVouchForRequest(transaction, sessionRef);
    if (m_module->m_logoutURI.getLen() > 0 && same(uri, m_module->m_logoutURI))
        return handleLogout(transaction, sessionRef);
    if (m_module->m_noMasLogoutURI.getLen() > 0 && same(uri, m_module->m_noMasLogoutURI))
        return handleNoMasLogout(transaction, sessionRef);
    return kNotMine;
}

int GTWeCSSOPreAuthznModule::handleLogout(GTWProxyTransaction* transaction,
                                          GTWSessionRef* sessionRef) {
    GTWeCSSOModule& m = *m_module;
    if (!authenticated(sessionRef->getSession()) || m.m_isMasterAuthnServer)
        return kNotMine;
    int secure = 0;
    if (uint32_t st = transaction->request().getSecurity(&secure); st != 0) {
        logStatus(m, 0x35F02300u, st);
        return kNotMine;
    }
    GTWString target(transaction->allocator());
    if (!target.assign(secure ? m.m_masterHTTPSURL : m.m_masterHTTPURL) ||
        !target.append(m.m_masterLogoutURI))
        return kNotMine;
    GTWProxyResponse& response = transaction->response();
    if (uint32_t st = response.setHeader(GTWStringRef("Location"), ref(target)); st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02305u, m.vhostText(), m.moduleText(), 8,
                    "Location", static_cast<int>(target.getLen()), target.getData(),
                    gtw_status_text(st).c_str(), st);
        return kNotMine;
    }
    if (uint32_t st = response.setCode(302); st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02306u, m.vhostText(), m.moduleText(),
                    302, gtw_status_text(st).c_str(), st);
        return kNotMine;
    }
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return kLogoutRequired;
}

int GTWeCSSOPreAuthznModule::handleNoMasLogout(GTWProxyTransaction* transaction,
                                               GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (!authenticated(session))
        return kNotMine;
    const GTWStringRef user = session->userName();
    GTWMacro::Elements values(transaction->allocator(), 0xFFFFFFFFu, session->getCredential(),
                              &user);
    if (int st = m_noMasLogoutResponse.constructResponse(transaction, &values, false); st != 0)
        return st;
    return kLogoutRequired;
}

int GTWeCSSOPreAuthznModule::parseVouchForRequest(GTWProxyRequest& request,
                                                  GTWeCSSOVouchForRequest* out) {
    GTWeCSSOModule& m = *m_module;
    if (uint32_t st = request.getSecurity(&out->protocol); st != 0) {
        logStatus(m, 0x35F02300u, st);
        return kNotMine;
    }
    GTWStringRef query;
    if (uint32_t st = request.getQuery(&query); st != 0) {
        if (st != GTW_S_NOT_AVAILABLE) {
            logStatus(m, 0x35F02303u, st);
            return kNotMine;
        }
        query = GTWStringRef("", 0);
    }
    const int st = gtw_ecsso_split_vouch_for(query, out);
    if (st == kBadFormat) {
        GTWStringRef full;
        const std::string url = request.getFullURL(&full) == 0 ? str(full) : std::string();
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F022C6u, m.vhostText(), m.moduleText(),
                    url.c_str());
        return kNotMine;
    }
    // A token goes only to a host whose domain has a key here.
    if (st == kBadURL ||
        m.handleFor(gtw_ecsso_create_config, str(out->host).c_str()) == nullptr) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022D5u, m.vhostText(), m.moduleText(),
                    static_cast<int>(out->returnURL.getLen()), out->returnURL.getData());
        return kNotMine;
    }
    if (!same(out->ecommunity, m.m_ecommunityName)) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022D4u, m.vhostText(), m.moduleText(),
                    static_cast<int>(out->host.getLen()), out->host.getData(),
                    static_cast<int>(out->ecommunity.getLen()), out->ecommunity.getData(),
                    static_cast<int>(m.m_ecommunityName.getLen()),
                    m.m_ecommunityName.getData() != nullptr ? m.m_ecommunityName.getData() : "");
        return kNotMine;
    }
    return 0;
}

int GTWeCSSOPreAuthznModule::handleVouchForRequest(GTWProxyTransaction* transaction,
                                                   GTWSessionRef* sessionRef) {
    GTWeCSSOModule& m = *m_module;
    GTWeCSSOVouchForRequest vf;
    if (int st = parseVouchForRequest(transaction->request(), &vf); st != 0)
        return st;
    GTWSession* session = sessionRef->getSession();
    if (authenticated(session)) {
        cdsso_ecc_t* cookie = nullptr;
        const int cst = m.getECCookie(transaction, &cookie);
        cdsso_ecc_free(&cookie);
        if (cst != 0) {
            if (cst != kNotMine)
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, 0x35F02304u, m.vhostText(),
                            m.moduleText(), GTW_ECSSO_COOKIE,
                            gtw_status_text(static_cast<uint32_t>(cst)).c_str(),
                            static_cast<uint32_t>(cst));
            if (int sst = m.setECCookie(transaction); sst != 0)
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022E0u, m.vhostText(),
                            m.moduleText(), gtw_status_text(static_cast<uint32_t>(sst)).c_str(),
                            static_cast<uint32_t>(sst));
        }
        const int st = m.sendVouchForResponse(transaction, session, vf.scheme, vf.host, vf.port,
                                              vf.path, vf.query, 0);
        if (st != 0)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022E2u, m.vhostText(),
                        m.moduleText(), gtw_status_text(static_cast<uint32_t>(st)).c_str(),
                        static_cast<uint32_t>(st));
        // A pending request of the session has had its answer.
        if (auto* mas = m.m_isMasterAuthnServer
                            ? dynamic_cast<GTWeCSSOMASSessionData*>(
                                  session->getSessionData(m.m_sessionDataKey))
                            : nullptr;
            mas != nullptr && mas->requestedAuthentication)
            mas->clear();
        return st;
    }

    if (m.m_isMasterAuthnServer) {
        if (!m.m_storeSlaveRequest)
            return kLoginRequired;
        bool createdSession = false;
        if (session == nullptr) {
            session = createSession();
            if (session == nullptr)
                return kLoginRequired;
            createdSession = true;
        }
        auto* data =
            dynamic_cast<GTWeCSSOMASSessionData*>(session->getSessionData(m.m_sessionDataKey));
        if (data != nullptr && data->requestedAuthentication) {
            if (createdSession)
                delete session;
            return kLoginRequired;
        }
        bool made = false;
        if (data == nullptr && m.m_masCreator != nullptr) {
            data = static_cast<GTWeCSSOMASSessionData*>(m.m_masCreator->create());
            made = data != nullptr;
        }
        bool ok = data != nullptr;
        if (ok) {
            data->requestedAuthentication = true;
            data->record(vf.scheme, vf.host, vf.port, vf.path, vf.query);
            if (made && session->setSessionData(m.m_sessionDataKey, data, true) != 0) {
                data->deleteMe();
                ok = false;
            }
        }
        if (ok && createdSession && sessionRef->setSession(session) != 0)
            ok = false;
        if (!ok && createdSession)
            delete session;
        return kLoginRequired;
    }

    // A member passes a user it does not know on to its own master; the user comes back here
    // signed on and is vouched for then.
    const GTWString& port = vf.protocol != 0 ? m.m_masterHTTPSPort : m.m_masterHTTPPort;
    const int st = m.sendVouchForRequest(transaction, ref(m.m_masterAuthnServer), ref(port),
                                         ref(m.m_vfURL));
    if (st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, 0x35F022E1u, m.vhostText(), m.moduleText(),
                    gtw_status_text(static_cast<uint32_t>(st)).c_str(),
                    static_cast<uint32_t>(st));
        return st;
    }
    transaction->setAnswerCode(gtw_send_rsp_to_client);
    return 0;
}

int GTWeCSSOPreAuthznModule::authenticationResult(GTWProxyTransaction* transaction,
                                                  GTWSessionRef* sessionRef, int status) {
    GTWeCSSOModule& m = *m_module;
    // A failed login need not have made a session: its failure is vouched for all the same.
    GTWSession* session = sessionRef->getSession();
    if (!m.m_isMasterAuthnServer || (session == nullptr && (status == 0 || m.m_storeSlaveRequest)))
        return status;
    GTWeCSSOMASSessionData* pending = nullptr;
    if (m.m_storeSlaveRequest) {
        pending =
            dynamic_cast<GTWeCSSOMASSessionData*>(session->getSessionData(m.m_sessionDataKey));
        if (pending == nullptr || !pending->requestedAuthentication)
            return status;
    } else {
        GTWStringRef uri;
        if (transaction->request().getURI(&uri) != 0 || !same(uri, m.m_vfURL))
            return status;
    }
    const gtw_proxy_rsp_code_e code = transaction->getAnswerCode();
    if (code != gtw_continue && code != gtw_continue_uninteresting && status != kAuthnFailed)
        return status;

    uint32_t failure = 0;
    switch (status) {
        case 0:
        case kPasswordExpired:
        case kStandardSuccess:
            return status;
        case kLocked:
        case kLockedTooMany:
            failure = GTW_ECSSO_VF_ACCOUNT_LOCKED;
            break;
        case kAuthnFailed:
            if (m.m_allowLoginRetry)
                return status;
            transaction->response().reset();
            failure = GTW_ECSSO_VF_AUTHN_FAILED;
            break;
        case kLibraryFailed:
            status = kAuthnFailed;
            failure = GTW_ECSSO_VF_AUTHN_FAILED;
            break;
        default:
            failure = 0;
            break;
    }

    int st = 0;
    if (pending != nullptr) {
        st = m.sendVouchForResponse(transaction, session, ref(pending->scheme),
                                    ref(pending->host), ref(pending->port), ref(pending->path),
                                    ref(pending->query), failure);
        // Answered, or not: a later login must not answer this return URL again.
        pending->clear();
    } else {
        GTWeCSSOVouchForRequest vf;
        if (int pst = parseVouchForRequest(transaction->request(), &vf); pst != 0)
            return pst;
        st = m.sendVouchForResponse(transaction, session, vf.scheme, vf.host, vf.port, vf.path,
                                    vf.query, failure);
    }
    if (st == 0)
        return 0;
    return status != 0 ? status : st;
}
