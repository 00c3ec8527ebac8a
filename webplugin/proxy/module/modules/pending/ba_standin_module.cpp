// Stand-in for the password-login module library (ksgtw-ba-module) until that library is
// built: a basic-authentication interface on GTWKQAuthModule (mechanism "password") and a
// session interface that keeps sessions in the module's cache, keyed by a random value carried
// in a managed cookie; a refused password gets the challenge again. It serves the plug-in
// demonstration and the end-to-end tests. The module's stanza takes "basic-auth-realm"
// (default "KSWebGTW") and the managed-cookie keys (http-cookie-name, https-cookie-name,
// use-same-cookie, cookie-for-domain).
#include <sys/random.h>

#include <cstdio>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/http/auth_hdr.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/kq_auth_module.h"
#include "webplugin/proxy/module/framework/managed_cookie.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_response.h"

#define GTW_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNotMine = static_cast<int>(GTW_S_NOT_AVAILABLE);
constexpr int kAuthnFailed = 0x35F02183;

// Escapes the realm for the quoted header value and the page.
std::string quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
            static_cast<unsigned char>(c) < 0x20)
            continue;
        out += c;
    }
    return out;
}

std::string readRealm(GTWConfigMgr* mgr, const GTWString& stanza) {
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWBAStandin");
    if (schema == nullptr)
        return "KSWebGTW";
    const std::string name = gtw_std_string(stanza);
    int id = -1;
    if (schema->addEntry(name.c_str(), "basic-auth-realm", false, "KSWebGTW") != 0 ||
        mgr->registerSchema(schema, &id, false) != 0) {
        delete schema;
        return "KSWebGTW";
    }
    GTWConfigString realm;
    if (schema->loadData(&realm, 0) != 0 || !realm.dataIsSet())
        return "KSWebGTW";
    return gtw_std_string(realm.getValue());
}

class GTWBAStandinAuth : public GTWKQAuthModule {
  public:
    GTWBAStandinAuth() : GTWKQAuthModule("password", true) {}

    int initialize() override {
        if (configMgr() == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        m_realm = quoted(readRealm(configMgr(), name()));
        return 0;
    }
    int shutdown() override { return 0; }

    // Logs the user in from a Basic Authorization header; a request without one is not ours.
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, int) override {
        GTWNCPStringRef header;
        if (transaction->request().getNCPHeader(GTWStringRef("Authorization"), &header) != 0 ||
            header.getLen() == 0)
            return kNotMine;
        GTWHTTPAuthHdr auth;
        if (auth.set(GTWStringRef(header.getData(), header.getLen())) != 0 ||
            auth.getQualifier() != GTWHTTPAuthHdr::GTW_AUTH_BASIC)
            return kNotMine;
        GTWNCPStringRef user;
        GTWNCPStringRef password;
        if (auth.getUserName(&user) != 0 || auth.getPassword(&password) != 0)
            return kNotMine;
        const std::string userText(user.getData(), static_cast<size_t>(user.getLen()));
        const std::string passwordText(password.getData(), static_cast<size_t>(password.getLen()));
        kqauthn_password_data_t data{userText.c_str(), passwordText.c_str()};
        return doAuthenticate(transaction, sessionRef, GTW_AUTHN_BA, userText.c_str(), &data,
                              nullptr, nullptr, nullptr, true);
    }

    // 401 with the Basic challenge and a short page.
    int generateAuthRequest(GTWProxyTransaction* transaction, GTWSessionRef*, int) override {
        GTWProxyResponse& response = transaction->response();
        const std::string challenge = "Basic realm=\"" + m_realm + "\"";
        const std::string page =
            "<html><head><title>Login required</title></head><body><h1>Login required</h1>"
            "<p>Enter your user name and password for " + m_realm + ".</p></body></html>\n";
        uint32_t st = response.setCode(401);
        if (st == 0)
            st = response.setHeader(GTWStringRef("WWW-Authenticate"),
                                    GTWStringRef(challenge.c_str(),
                                                 static_cast<int32_t>(challenge.size()), true));
        if (st == 0)
            st = response.setNoCacheing();
        if (st == 0)
            st = response.setContentType(GTWStringRef("text/html"));
        if (st == 0)
            st = response.setBody(GTWBuffer(page.c_str(), static_cast<int32_t>(page.size())));
        if (st != 0)
            return static_cast<int>(st);
        transaction->setAnswerCode(gtw_send_rsp_to_client);
        return 0;
    }

    // A refused password is answered with the challenge again: the browser asks anew.
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override {
        if (status != kAuthnFailed)
            return status;
        if (int st = generateAuthRequest(transaction, sessionRef, status); st != 0)
            return st;
        return status;
    }

  private:
    std::string m_realm;
};

class GTWBAStandinSession : public GTWSessionModule {
  public:
    int initialize() override {
        if (configMgr() == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        const std::string module = gtw_std_string(name());
        const std::string vhost = gtw_std_string(virtualHostName());
        if (int st = m_cookieConfig.initialize(configMgr(), module.c_str(), vhost.c_str(), 7);
            st != 0)
            return st;
        return initializeCache(101, 100);
    }
    int shutdown() override { return m_cookieConfig.shutdown(); }

    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        GTWManagedCookie cookie;
        if (cookie.initialize(transaction, m_cookieConfig, true) != 0)
            return kNotMine;
        GTWNCPStringRef value;
        cookie.getCookieValue(&value);
        if (value.getLen() == 0)
            return kNotMine;
        GTWStringSessionKey key;
        if (int st = key.set(value, false); st != 0)
            return st;
        return m_cache.get(&key, sessionRef);
    }

    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef*) override {
        GTWManagedCookie cookie;
        if (cookie.initialize(transaction, m_cookieConfig, true) != 0)
            return kNotMine;
        GTWNCPStringRef value;
        cookie.getCookieValue(&value);
        GTWStringSessionKey key;
        int st = key.set(value, false);
        if (st == 0)
            st = m_cache.remove(&key, nullptr);
        cookie.clearCookieValue();
        if (int sent = cookie.send(false, true); st == 0)
            st = sent;
        return st;
    }

    // Files the session under a fresh random key and hands the key to the browser.
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override {
        unsigned char bytes[24];
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
            return static_cast<int>(GTW_S_SYS_FAILED);
        char text[2 * sizeof bytes + 1];
        for (size_t i = 0; i < sizeof bytes; ++i)
            std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
        auto* key = new GTWStringSessionKey;
        if (key == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        if (int st = key->set(GTWNCPStringRef(text, 2 * sizeof bytes), true); st != 0) {
            key->deleteMe();
            return st;
        }
        if (int st = m_cache.put(key, sessionRef->getSession()); st != 0)
            return st;
        GTWManagedCookie cookie;
        if (int st = cookie.initialize(transaction, m_cookieConfig, false); st != 0)
            return st;
        cookie.setCookieValue(GTWNCPStringRef(text, 2 * sizeof bytes), true);
        return cookie.send(false, true);
    }

  private:
    GTWManagedCookieConfig m_cookieConfig;
};

template <class T, class Base>
int make(Base** out) {
    *out = new (std::nothrow) T;
    return *out != nullptr ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
}

}  // namespace

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return make<GTWModule>(module);
}
GTW_MODULE_EXPORT int gtw_auth_module_create(GTWAuthModule** module) {
    return make<GTWBAStandinAuth>(module);
}
GTW_MODULE_EXPORT int gtw_session_module_create(GTWSessionModule** module) {
    return make<GTWBAStandinSession>(module);
}
