// The module object, the authentication interface and the post-authorization interface of the
// failover cookie library.
#include "webplugin/proxy/module/modules/failovercookie/failovercookie_module.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_interface.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/framework/token_switches.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webruntime/cdsso/cdsso.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130226a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNotSupported = static_cast<int>(GTW_S_NOT_SUPPORTED);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr uint32_t kNoActivityStamp = 0x38CF07FFu;  // the engine could not update the stamps
constexpr char kDataType[] = "failover-cookie";
constexpr char kPrefix[] = "KS-ID=";

std::string str(const GTWStringRefT<char>& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}
std::string str(const GTWStringRef& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}

// The engine's text of a cookie value: its MAC covers the "KS-ID=" that the browser's value
// goes without.
std::string engineText(const GTWNCPStringRef& value) {
    std::string text = str(value);
    if (text.rfind(kPrefix, 0) != 0)
        text.insert(0, kPrefix);
    return text;
}

GTWFOCookieModule* moduleOf(const GTWModuleIF& f) {
    return dynamic_cast<GTWFOCookieModule*>(f.getModule());
}

}  // namespace

// ---- GTWFOCookieModule ----

GTWFOCookieModule::~GTWFOCookieModule() {
    vrw_release_failover_handle(&m_handle);
}

int GTWFOCookieModule::initialize() {
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    if (int st = gtw_apply_token_switches(configMgr(), vhost.c_str(), module.c_str()); st != 0)
        return st;
    if (m_handle != nullptr)
        return 0;
    return static_cast<int>(vrw_initialize_failover_handle(
        reinterpret_cast<const char*>(configMgr()), &GTWConfigMgr::gtw_common_interface,
        module.c_str(), vhost.c_str(), &m_handle));
}

int GTWFOCookieModule::shutdown() {
    vrw_release_failover_handle(&m_handle);
    return GTWModule::shutdown();
}

// ---- GTWFOCookieAuthModule ----

GTWFOCookieAuthModule::~GTWFOCookieAuthModule() {
    m_cookieConfig.shutdown();
}

int GTWFOCookieAuthModule::initialize() {
    m_module = moduleOf(*this);
    if (m_module == nullptr)
        return kNotMine;
    m_handle = m_module->handle();
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    const int st = m_cookieConfig.initialize(configMgr(), module.c_str(), vhost.c_str(),
                                             GTWManagedCookieConfig::READ_USE_SAME_COOKIE |
                                                 GTWManagedCookieConfig::READ_COOKIE_NAMES);
    // The interface only reads the cookie.
    m_cookieConfig.shouldUseDomainCookies(false);
    return st;
}

int GTWFOCookieAuthModule::authenticate(GTWProxyTransaction* transaction,
                                        GTWSessionRef* sessionRef, int) {
    GTWSession* session = sessionRef->getSession();
    if (session != nullptr && session->reauthenticating())
        return kNotSupported;
    if (m_handle == nullptr)
        return kNotMine;
    GTWManagedCookie cookie;
    if (int st = cookie.initialize(transaction, m_cookieConfig, true); st != 0)
        return st;
    GTWNCPStringRef value;
    cookie.getCookieValue(&value);
    if (value.getLen() == 0)
        return kNotMine;

    GTWProxyRequest& request = transaction->request();
    GTWStringRef addressRef;
    request.getClientIP(addressRef);
    const std::string address = str(addressRef);
    int family = 2;
    if (request.getClientIPFamily(family) != 0)
        family = 2;
    const std::string qop = str(request.qopString());
    const std::string agent = str(request.userAgent());
    const char* domain = gtw_get_vr_domain_name();
    const std::string text = engineText(value);

    char* method = nullptr;
    azn_creds_h_t credential = AZN_C_INVALID_HANDLE;
    int64_t lifetime = 0;
    const uint32_t est = vrw_failover_cookie_authenticate(
        m_handle, text.c_str(), static_cast<uint32_t>(text.size()), domain != nullptr ? domain : "",
        family, address.c_str(), agent.c_str(), qop.c_str(), &method, &credential, &lifetime);
    std::free(method);

    int result = kNotMine;
    if (est == 0 && credential != AZN_C_INVALID_HANDLE) {
        result = 0;
        if (session == nullptr) {
            session = createSession();
            if (session == nullptr)
                result = kNoMemory;
            else if (int st = sessionRef->setSession(session); st != 0) {
                session->deleteMe();
                session = nullptr;
                result = st;
            }
        }
        if (result == 0)
            result = session->setCredential(credential, false, false);
        if (result == 0) {
            session->setAuthType(GTW_AUTHN_FO);
            if (lifetime != 0)
                session->setLifetimeExpirationTime(lifetime);
        } else {
            // Not in the session: nobody else deletes it.
            azn_creds_delete(&credential);
        }
    } else if (credential != AZN_C_INVALID_HANDLE) {
        azn_creds_delete(&credential);
    }
    GTW_TRACE(trace(), 5, "GTWFOCookieAuthModule::authenticate - engine 0x%x, result 0x%x\n",
              est, static_cast<unsigned int>(result));
    audit(GTW_AUTHN_FO, result, result == 0 ? session : sessionRef->getSession(), nullptr,
          result == 0 ? credential : AZN_C_INVALID_HANDLE, addressRef);
    return result;
}

// ---- GTWFOCookieSessionModule ----

GTWFOCookieSessionModule::~GTWFOCookieSessionModule() {
    m_cookieConfig.shutdown();
}

int GTWFOCookieSessionModule::initialize() {
    if (moduleOf(*this) == nullptr)
        return kNotMine;
    if (int st = initializeCache(51, 50); st != 0)
        return st;
    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    const int st = m_cookieConfig.initialize(configMgr(), module.c_str(), vhost.c_str(),
                                             GTWManagedCookieConfig::READ_USE_SAME_COOKIE |
                                                 GTWManagedCookieConfig::READ_COOKIE_NAMES);
    m_cookieConfig.shouldUseDomainCookies(false);
    return st;
}

int GTWFOCookieSessionModule::cookieValue(GTWProxyTransaction* transaction,
                                          GTWNCPStringRef* value) {
    GTWManagedCookie cookie;
    if (int st = cookie.initialize(transaction, m_cookieConfig, true); st != 0)
        return st;
    cookie.getCookieValue(value);
    return value->getLen() > 0 ? 0 : kNotMine;
}

int GTWFOCookieSessionModule::getSession(GTWProxyTransaction* transaction,
                                         GTWSessionRef* sessionRef) {
    GTWNCPStringRef value;
    if (int st = cookieValue(transaction, &value); st != 0)
        return st;
    GTWStringSessionKey key;
    if (int st = key.set(value, false); st != 0)
        return st;
    return m_cache.get(&key, sessionRef);
}

int GTWFOCookieSessionModule::logoutSession(GTWProxyTransaction* transaction, GTWSessionRef*) {
    GTWNCPStringRef value;
    if (int st = cookieValue(transaction, &value); st != 0)
        return st;
    GTWStringSessionKey key;
    if (int st = key.set(value, false); st != 0)
        return st;
    return m_cache.remove(&key, nullptr);
}

int GTWFOCookieSessionModule::storeSession(GTWProxyTransaction* transaction,
                                           GTWSessionRef* sessionRef) {
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr || session->getAuthType() != GTW_AUTHN_FO)
        return kNotMine;
    GTWNCPStringRef value;
    if (int st = cookieValue(transaction, &value); st != 0)
        return st;
    return cacheUnder(value, session);
}

// ---- GTWFOCookiePostAuthznModule ----

GTWFOCookiePostAuthznModule::~GTWFOCookiePostAuthznModule() {
    shutdown();
    m_cookieConfig.shutdown();
}

int GTWFOCookiePostAuthznModule::initialize() {
    m_module = moduleOf(*this);
    if (m_module == nullptr || m_module->handle() == nullptr)
        return kNotMine;
    m_handle = m_module->handle();
    m_domainCookie = vrw_failover_is_domain_cookie(m_handle) != 0;
    m_activityChecking = vrw_failover_is_activity_checking(m_handle);

    const std::string module = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWFOCookiePostAuthznModule");
    if (schema == nullptr)
        return kNoMemory;
    uint32_t st = schema->addEntry(module.c_str(), "share-https-failover-cookie-with-http", true,
                                   "false");
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = configMgr()->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigBoolean share;
    st = schema->loadData(&share, 0);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    m_shareWithHTTP = share.dataIsSet() && share.getValue();

    delete m_creator;
    m_creator = new (std::nothrow) GTWFOCookieAuthLevel::Creator(GTWStringRef(kDataType), name());
    int rc = createSessionDataKey(GTWStringRef(kDataType), name(), &m_dataKey, m_creator);
    if (rc == 0)
        rc = m_cookieConfig.initialize(configMgr(), module.c_str(), vhost.c_str(),
                                       GTWManagedCookieConfig::READ_USE_SAME_COOKIE |
                                           GTWManagedCookieConfig::READ_COOKIE_FOR_DOMAIN |
                                           GTWManagedCookieConfig::READ_COOKIE_NAMES);
    if (rc == 0)
        m_cookieConfig.shouldUseDomainCookies(m_domainCookie);
    return rc;
}

int GTWFOCookiePostAuthznModule::shutdown() {
    delete m_creator;
    m_creator = nullptr;
    return 0;
}

int GTWFOCookiePostAuthznModule::bindCookie(GTWProxyTransaction* transaction,
                                            GTWManagedCookie* cookie) {
    const int st = cookie->initialize(transaction, m_cookieConfig, true);
    cookie->setSecureOverHTTPS(!m_shareWithHTTP);
    return st;
}

int GTWFOCookiePostAuthznModule::sendContents(GTWManagedCookie& cookie, const char* contents,
                                              uint32_t length) {
    // Copied into the transaction: the engine's text is freed before the answer is written.
    cookie.setCookieValue(cookieValue(contents, length), true);
    return cookie.send(false, true);
}

void GTWFOCookiePostAuthznModule::record(GTWSession* session, GTWFOCookieAuthLevel* data,
                                         int64_t stamp) {
    bool made = false;
    if (data == nullptr) {
        data = m_creator != nullptr ? static_cast<GTWFOCookieAuthLevel*>(m_creator->create())
                                    : nullptr;
        if (data == nullptr)
            return;
        made = true;
    }
    data->setAuthLevel(static_cast<int32_t>(session->getAuthnLevel()));
    data->setCacheTimestamp(static_cast<uint32_t>(stamp));
    if (session->setSessionData(m_dataKey, data, true) != 0 && made)
        data->deleteMe();
}

int GTWFOCookiePostAuthznModule::handlePostAuthzn(GTWProxyTransaction* transaction,
                                                  GTWSessionRef* sessionRef, GTWProxyDecision*) {
    GTWSession* session = sessionRef != nullptr ? sessionRef->getSession() : nullptr;
    if (session == nullptr)
        return kNotMine;
    if (session->sessionType() != GTWSession::gtw_session_type_base)
        return 0;
    if (session->getCredential() == AZN_C_INVALID_HANDLE || session->isUnauthCred())
        return kNotMine;

    GTWManagedCookie cookie;
    const bool browserHasCookie = bindCookie(transaction, &cookie) == 0;
    GTWFOCookieAuthLevel* data = nullptr;
    bool issue = !browserHasCookie;
    if (browserHasCookie) {
        data = dynamic_cast<GTWFOCookieAuthLevel*>(session->getSessionData(m_dataKey));
        issue = data == nullptr ||
                data->authLevel() != static_cast<int32_t>(session->getAuthnLevel()) ||
                session->getHasUpdatedCredential();
    }

    char* contents = nullptr;
    uint32_t length = 0;
    int result = 0;
    if (issue) {
        int64_t stamp = 0;
        result = static_cast<int>(vrw_generate_failover_cookie_contents(
            m_handle, session->getCredential(), session->getLifetimeExpirationTime(),
            session->getIdleExpirationTime(), &contents, &length, &stamp));
        if (result == 0)
            result = sendContents(cookie, contents, length);
        if (result == 0)
            record(session, data, stamp);
    } else if (m_activityChecking) {
        int64_t stamp = data->cacheTimestamp();
        GTWNCPStringRef value;
        cookie.getCookieValue(&value);
        const std::string text = engineText(value);
        const uint32_t st = vrw_failover_cookie_refresh_expiration_time(
            m_handle, text.c_str(), static_cast<uint32_t>(text.size()),
            session->getIdleExpirationTime(), &contents, &length, &stamp);
        if (st == 0 && contents != nullptr) {
            result = sendContents(cookie, contents, length);
            if (result == 0)
                record(session, data, stamp);
        } else if (st != kNoActivityStamp) {
            result = static_cast<int>(st);
        }
    } else if (m_cookieConfig.resendCookies()) {
        result = cookie.send(false, true);
    }
    cdsso_free(contents);
    return result;
}

int GTWFOCookiePostAuthznModule::logout(GTWProxyTransaction* transaction, GTWSessionRef*) {
    GTWManagedCookie cookie;
    const int st = bindCookie(transaction, &cookie);
    if (st != 0)
        return st;
    GTWNCPStringRef value;
    cookie.getCookieValue(&value);
    if (value.getLen() > 0) {
        // Only the browser's copy goes: the value itself stays valid until the engine's
        // lifetime and activity checks end it.
        cookie.clearCookieValue();
        if (int sst = cookie.send(false, true); sst != 0)
            return sst;
    }
    return st;
}

// ---- exports ----

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWFOCookieModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWFOCookieAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWFOCookieSessionModule>(module);
}
GTW_MODULE_EXPORT int gtw_post_authzn_module_create(GTWPostAuthznModule** module) {
    return gtw_make_module<GTWFOCookiePostAuthznModule>(module);
}
