// GTWExtAuthIntAuthModule and GTWExtAuthIntPreAuthznModule: the redirect to the application's
// login (the initial request saved first) and the installation of the credential the response
// interface obtained.
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/number.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/modules/ext-auth-int/ext_auth_int_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kInvalid = static_cast<int>(GTW_S_SYS_INVALID);
constexpr int kAuthnByModuleNow = 0x35F02189;     // QLBIC0393E
constexpr uint32_t kParamRequired = 0x35F020D3u;  // QLBIC0211E
constexpr int kModuleMissing = 0x35F020D6;        // QLBIC0214E
constexpr uint32_t kBadXattr = 0x35F0242Eu;       // QLBIC1070W
constexpr char kLifetimeAttr[] = "vr_eai_xattr_session_lifetime";

}  // namespace

int GTWExtAuthIntAuthModule::initialize() {
    GTW_ASSERT(configMgr() != nullptr && "m_configMgr");
    if (configMgr() == nullptr)
        return kNotMine;
    if (int st = GTWExtAuthIntData::initializeAllocator(); st != 0)
        return st;
    const std::string stanza = gtw_std_string(name());
    const std::string vhost = gtw_std_string(virtualHostName());
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWExtAuthIntAuthModule");
    if (schema == nullptr)
        return kNoMemory;
    uint32_t st = schema->addEntry(stanza.c_str(), "auth-url", true, nullptr);
    if (st == 0)
        st = schema->setQualifier(vhost.c_str());
    int id = -1;
    if (st == 0)
        st = configMgr()->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigString url;
    st = schema->loadData(&url, 0);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    if (!url.dataIsSet() || url.getValue().getLen() == 0) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kParamRequired, stanza.c_str(),
                    gtw_std_string(configMgr()->getFileName()).c_str(), "auth-url");
        return kModuleMissing;
    }
    m_module = dynamic_cast<GTWExtAuthIntModule*>(getModule());
    if (m_module == nullptr)
        return kNotMine;
    const std::string value = gtw_std_string(url.getValue());
    return m_authResponse.initialize(*configMgr(), vhost.c_str(), value.c_str(), false, true);
}

int GTWExtAuthIntAuthModule::generateAuthRequest(GTWProxyTransaction* transaction,
                                                 GTWSessionRef* sessionRef, int) {
    if (m_module == nullptr || transaction == nullptr || sessionRef == nullptr)
        return kInvalid;
    GTWExtAuthIntData* data = m_module->newData();
    if (data == nullptr)
        return kNoMemory;
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    transaction->request().getMethod(&method);
    if (int st = data->saveRequest(transaction, method == GTW_HTTP_POST); st != 0) {
        data->deleteMe();
        return st;
    }
    GTWSession* session = sessionRef->getSession();
    if (session == nullptr) {
        session = createSession();
        if (session == nullptr) {
            data->deleteMe();
            return kNoMemory;
        }
        if (sessionRef->setSession(session) != 0) {
            session->deleteMe();
            data->deleteMe();
            return kNoMemory;
        }
    }
    if (int st = session->setSessionData(m_module->sessionDataKey(), data, true); st != 0) {
        data->deleteMe();
        return st;
    }
    data->setReauthenticating(session->reauthenticating());
    GTW_TRACE(trace(), 7, "ExtAuthIntAuthModule: generating authentication request redirect");
    GTWMacro::Elements values(transaction->allocator(), 0xFFFFFFFFu);
    values.oldSession = sessionRef->isOldSession();
    return m_authResponse.constructResponse(transaction, &values, false);
}

int GTWExtAuthIntAuthModule::authenticate(GTWProxyTransaction*, GTWSessionRef* sessionRef,
                                          int) {
    if (m_module == nullptr || sessionRef == nullptr)
        return kNotMine;
    GTWSession* session = sessionRef->getSession();
    GTWExtAuthIntData* data = m_module->data(session);
    if (data == nullptr || data->getCredential() == AZN_C_INVALID_HANDLE)
        return kNotMine;

    int level = data->getAuthnLevel();
    if (level <= 0)
        level = getAuthnLevel();

    // Checked before anything changes: a bad value leaves the session as it was.
    azn_string_t lifetimeText = nullptr;
    int lifetime = -1;
    if (azn_creds_get_attr_value_string(data->getCredential(), 0, kLifetimeAttr,
                                        &lifetimeText) == 0 &&
        lifetimeText != nullptr) {
        const std::string text = lifetimeText;
        azn_release_string(&lifetimeText);
        int32_t end = 0;
        errno = 0;
        const int32_t value = gtw_strtol(GTWStringRef(text.c_str()), &end, 10);
        if (text.empty() || end != static_cast<int32_t>(text.size()) || errno == ERANGE) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kBadXattr, kLifetimeAttr, text.c_str());
            // The login fails as a whole: the credential is dropped rather than offered
            // again on every request.
            azn_creds_h_t none = AZN_C_INVALID_HANDLE;
            data->setCredential(none);
            return kInvalid;
        }
        lifetime = value;
    }

    if (!data->reauthenticating() && !session->mfa() &&
        static_cast<unsigned int>(level) == session->getAuthnLevel()) {
        // A fresh login at the same level: a new session takes the credential.
        GTWSession* fresh = createSession();
        if (fresh == nullptr)
            return kNoMemory;
        // The data move with the login (the old slot gives up ownership first); the old
        // session ends, still locked, with its other data.
        const int key = m_module->sessionDataKey();
        session->setSessionData(key, data, false);
        session->setSessionData(key, nullptr, false);
        fresh->setSessionData(key, data, true);
        session->terminate(true);
        sessionRef->setSession(fresh);
        session = fresh;
    } else if (session->stored()) {
        // The session stays the user's (its id and data move along), but a cached session is
        // stored again only as a new object: the login goes into a copy that takes its place.
        GTWSession* fresh = createSession();
        if (fresh == nullptr)
            return kNoMemory;
        if (int st = session->clone(fresh, true, true); st != 0) {
            fresh->deleteMe();
            return st;
        }
        session->terminate(true);
        sessionRef->setSession(fresh);
        session = fresh;
        data = m_module->data(session);
        if (data == nullptr)
            return kNotMine;
    }
    data->setReauthenticating(false);
    if (int st = session->setCredential(data->getCredential(), false, false); st != 0)
        return st;
    data->releaseCredential();
    session->setAuthType(GTW_AUTHN_FI);
    session->setAuthnURI(GTWStringRef(""));
    if (lifetime >= 0) {
        GTW_TRACE(trace(), 4, "ExtAuthIntResponse: setting the session lifetime to: %d",
                  lifetime);
        session->setLifetimeTimeout(lifetime);
        session->resetLifetimeExpirationTime();
    }
    return 0;
}

int GTWExtAuthIntPreAuthznModule::initialize() {
    m_module = dynamic_cast<GTWExtAuthIntModule*>(getModule());
    return m_module != nullptr ? 0 : kNotMine;
}

int GTWExtAuthIntPreAuthznModule::handlePreAuthzn(GTWProxyTransaction*,
                                                  GTWSessionRef* sessionRef,
                                                  GTWProxyDecision*) {
    if (m_module == nullptr || sessionRef == nullptr)
        return 0;
    GTWExtAuthIntData* data = m_module->data(sessionRef->getSession());
    return data != nullptr && data->getCredential() != AZN_C_INVALID_HANDLE ? kAuthnByModuleNow
                                                                             : 0;
}
