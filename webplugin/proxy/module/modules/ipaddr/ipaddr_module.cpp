// The client-address module library (ksgtw-ipaddr-module): the authentication service's
// "http-request" mechanism names the user a request's client address (and URI) stands for,
// and the session interface keeps one session per client address text, as the request
// carries it (10.1.2.3 and ::ffff:10.1.2.3 are two keys).
#include <new>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"
#include "webplugin/proxy/module/framework/module_export.h"


GTW_MODULE_EXPORT const char* const ksgtw_product = "Security Sentrix Plug-in for Web Servers";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

class GTWIPAddrModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

class GTWIPAddrAuthModule : public GTWKQAuthModule {
  public:
    GTWIPAddrAuthModule() : GTWKQAuthModule("http-request", true) {}

    int initialize() override {
        GTW_ASSERT(configMgr() != nullptr && "configuration manager");
        return 0;
    }
    int shutdown() override { return 0; }

    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int) override {
        GTWSession* session = sessionRef->getSession();
        if (session != nullptr && session->reauthenticating())
            return static_cast<int>(GTW_S_NOT_SUPPORTED);
        GTWStringRef uri;
        if (uint32_t st = transaction->request().getURI(&uri); st != 0)
            return static_cast<int>(st);
        const std::string text = gtw_std_string(uri);
        const kqauthn_name_value_t pair{"Request-URI", text.c_str()};
        kqauthn_http_request_data_t data{1, 0, &pair};
        unsigned long major = 0;
        const int st = doAuthenticate(transaction, sessionRef, GTW_AUTHN_IP, text.c_str(), &data,
                                      nullptr, &major, nullptr, true);
        // An address the table does not name is no user of this module: the next
        // authentication module (the unauthenticated one) takes the request.
        if (st != 0 && major == KQAUTHN_E_ADDRESS_REFUSED)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        return st;
    }

    // Nothing to ask the user for.
    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override {
        return static_cast<int>(GTW_S_NOT_SUPPORTED);
    }
};

class GTWIPAddrSessionModule : public GTWSessionModule {
  public:
    ~GTWIPAddrSessionModule() override { m_initialized = false; }

    int initialize() override {
        if (m_initialized)
            return static_cast<int>(GTW_S_ALREADY_INIT);
        m_initialized = true;
        return initializeCache(51, 50);
    }
    int shutdown() override {
        m_initialized = false;
        return 0;
    }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }

    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        // A captured back-end response comes with the capture key the plug-in was given for
        // the session; its request, not yet restored, has no client address to look it up by.
        if (const GTWString& key = transaction->response().captureKey(); key.getLen() > 0) {
            GTWSession* session = nullptr;
            const GTWStringRef id = GTWProxyResponse::captureSessionID(GTWStringRef(key));
            if (id.getLen() > 0 && GTWSession::locateSession(id, &session) == 0)
                return sessionRef->setSession(session);
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        }
        GTWStringRef address;
        if (uint32_t st = transaction->request().getClientIP(address); st != 0)
            return static_cast<int>(st);
        GTWStringSessionKey key;
        if (int st = key.set(address, false); st != 0)
            return st;
        return m_cache.get(&key, sessionRef);
    }

    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef*) override {
        GTWStringRef address;
        if (uint32_t st = transaction->request().getClientIP(address); st != 0)
            return static_cast<int>(st);
        GTWStringSessionKey key;
        if (int st = key.set(address, false); st != 0)
            return st;
        return m_cache.remove(&key, nullptr);
    }

    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        GTWStringRef address;
        if (uint32_t st = transaction->request().getClientIP(address); st != 0)
            return static_cast<int>(st);
        return cacheUnder(address, sessionRef->getSession());
    }

  private:
    bool m_initialized = false;
};

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWIPAddrModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return gtw_make_module<GTWIPAddrAuthModule>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return gtw_make_module<GTWIPAddrSessionModule>(module);
}
