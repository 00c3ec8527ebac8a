// GTWBASessionModule: sessions of Basic logins, cached under the whole Authorization value
// (a browser sends the same one with every request and carries no session cookie); a web
// server's sub-request, whose Authorization header may have been stripped, names its session
// by "VRWebGTW-BA-Session-ID", which is honoured on sub-requests only.
#include <new>

#include "webplugin/core/http/auth_hdr.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/modules/ba/ba_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr const char kAuthorization[] = "Authorization";
constexpr int kNotFound = 0x35F02180;  // the cache's answer for a key it does not hold

// Whether the value has a scheme of the Basic logins; only such a value is ever cached (the
// login records the header it parsed), so another (a 2 KB "Negotiate" ticket) is not hashed.
bool basicScheme(const GTWStringRef& header) {
    for (const auto& q : GTWHTTPAuthHdr::m_validQualifiers)
        if (header.getLen() >= q.length &&
            gtw_http::asciiNCaseCompare(header.getData(), q.prefix,
                                        static_cast<size_t>(q.length)) == 0)
            return true;
    return false;
}

}  // namespace

int GTWBASessionModule::initialize() {
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    m_baModule = dynamic_cast<GTWBAModule*>(getModule());
    if (m_baModule == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    m_initialized = true;
    return initializeCache(51, 50);
}

int GTWBASessionModule::shutdown() {
    m_initialized = false;
    return 0;
}

int GTWBASessionModule::getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    GTWProxyRequest& request = transaction->request();
    // A captured back-end response comes with the capture key the plug-in was given for the
    // session (its request, not yet restored, has no Authorization header to look it up by).
    if (const GTWString& key = transaction->response().captureKey(); key.getLen() > 0) {
        GTWSession* session = nullptr;
        const GTWStringRef id = GTWProxyResponse::captureSessionID(GTWStringRef(key));
        if (id.getLen() > 0 && GTWSession::locateSession(id, &session) == 0)
            return sessionRef->setSession(session);
        return kNotMine;
    }
    const GTWStringRef idHeader(GTW_BA_SESSION_ID_HDR);
    if (request.isSubRequest()) {
        GTW_TRACE(trace(), 2, "Request is sub-request - looking for %s header.",
                  GTW_BA_SESSION_ID_HDR);
        GTWStringRef id;
        GTWSession* session = nullptr;
        if (request.getUTF8Header(idHeader, &id) == 0 && id.getLen() > 0 &&
            GTWSession::locateSession(id, &session) == 0) {
            GTW_TRACE(trace(), 2, "Found %s header", GTW_BA_SESSION_ID_HDR);
            // The reference takes over the lock and the reference count.
            return sessionRef->setSession(session);
        }
    } else {
        // Only the server's own sub-requests may name a session this way. A request without
        // the header needs no removal command (one less for the plug-in to apply).
        if (!request.lacksHeader(idHeader))
            request.removeHeader(idHeader);
    }
    GTW_TRACE(trace(), 2, "Looking for Authorization header");
    GTWStringRef header;
    if (uint32_t st = request.getUTF8Header(GTWStringRef(kAuthorization), &header); st != 0) {
        GTW_TRACE(trace(), 2, "No Authorization headers");
        return static_cast<int>(st);
    }
    GTW_TRACE(trace(), 2, "Found Authorization header");
    if (!basicScheme(header))
        return kNotFound;
    GTWStringSessionKey key;
    if (int st = key.set(header, false); st != 0)
        return st;
    return m_cache.get(&key, sessionRef);
}

int GTWBASessionModule::storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr)
        return kNotMine;
    auto* data = static_cast<GTWBAData*>(session->getSessionData(m_baModule->baDataKey()));
    if (data == nullptr)
        return kNotMine;
    GTWStringRef header;
    if (uint32_t st = transaction->request().getUTF8Header(GTWStringRef(kAuthorization), &header);
        st != 0)
        return static_cast<int>(st);
    if (!data->matches(header))
        return kNotMine;
    if (int st = session->setSessionData(m_baModule->markerKey(), m_baModule->sessionMarker(), true);
        st != 0)
        return st;
    session->setLogoutOnPasswordChange(true);
    return cacheUnder(header, session);
}

int GTWBASessionModule::logoutSession(GTWProxyTransaction* transaction, GTWSessionRef*) {
    GTWStringRef header;
    if (uint32_t st = transaction->request().getUTF8Header(GTWStringRef(kAuthorization), &header);
        st != 0)
        return static_cast<int>(st);
    GTWStringSessionKey key;
    if (int st = key.set(header, false); st != 0)
        return st;
    return m_cache.remove(&key, nullptr);
}
