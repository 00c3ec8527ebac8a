// Managed cookies of the module libraries: GTWManagedCookieConfig reads, once per module and
// virtual host, how a module's own browser cookie is named and sent; GTWManagedCookie is the
// per-transaction object through which the module reads that cookie from the request and sends
// a new value to the browser, to the back end or both. The configuration owns its names; a
// cookie refers to the configuration's name text (which must outlive it) and to value and
// domain texts given by the caller, copied into the transaction's memory only when asked.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"

class GTWConfigMgr;
class GTWProxyTransaction;

class GTWManagedCookieConfig {
  public:
    // Flags of initialize.
    static constexpr int READ_USE_SAME_COOKIE = 1;
    static constexpr int READ_COOKIE_FOR_DOMAIN = 2;
    static constexpr int READ_COOKIE_NAMES = 4;

    GTWManagedCookieConfig() = default;
    GTWManagedCookieConfig(const GTWManagedCookieConfig&) = default;
    GTWManagedCookieConfig& operator=(const GTWManagedCookieConfig&) = default;

    // Reads the keys of the module's stanza (qualified by the virtual host first), the virtual
    // host's stanza and "ksweb-plugins". 0x35F0200F when already initialised, 0x35F020DC when
    // a required cookie name is missing.
    int initialize(GTWConfigMgr* configMgr, const char* moduleName, const char* vhostName,
                   int flags);
    int shutdown();

    bool resendCookies() const { return m_resendCookies; }
    bool useSameCookie() const { return m_useSameCookie; }
    bool useDomainCookies() const { return m_useDomainCookies; }
    bool httpOnlyCookies() const { return m_httpOnlyCookies; }
    const GTWString& typeOfServer() const { return m_typeOfServer; }
    void shouldResendCookies(bool on) { m_resendCookies = on; }
    void shouldUseSameCookie(bool on) { m_useSameCookie = on; }
    void shouldUseDomainCookies(bool on) { m_useDomainCookies = on; }

    void httpCookieName(GTWStringRef* name) const { name->set(m_httpCookieName); }
    void httpsCookieName(GTWStringRef* name) const { name->set(m_httpsCookieName); }
    void setHTTPCookieName(const GTWStringRef& name) { m_httpCookieName.assign(name); }
    void setHTTPsCookieName(const GTWStringRef& name) { m_httpsCookieName.assign(name); }

  private:
    bool m_resendCookies = false;
    bool m_useSameCookie = false;
    bool m_useDomainCookies = false;
    bool m_httpOnlyCookies = false;
    GTWString m_httpCookieName;
    GTWString m_httpsCookieName;
    GTWString m_typeOfServer;
};

class GTWManagedCookie {
  public:
    GTWManagedCookie() = default;
    GTWManagedCookie(const GTWManagedCookie&) = default;
    GTWManagedCookie& operator=(const GTWManagedCookie&) = default;

    // Chooses the name for the connection's security; with read, takes the request's cookie
    // of that name (its status, 0x35F02002 when the request has none).
    int initialize(GTWProxyTransaction* transaction, const GTWManagedCookieConfig& config,
                   bool read);

    void getCookieName(GTWStringRef* name) const { name->set(m_name); }
    void getCookieValue(GTWNCPStringRef* value) const { value->set(m_value); }
    void setCookieValue(const GTWNCPStringRef& value, bool copy) {
        m_value.set(value);
        m_copyValue = copy;
    }
    void setCookieDomain(const GTWNCPStringRef& domain, bool copy) {
        m_domain.set(domain);
        m_copyDomain = copy;
    }
    void clearCookieValue() { m_value.set("", 0, true); }
    // A cookie that is a bearer credential: sent on an HTTPS request it is Secure also when one
    // name serves both protocols (so the browser never hands it to an HTTP server). Set after
    // initialize.
    void setSecureOverHTTPS(bool on) { m_secureOverHTTPS = on; }

    // Sets the cookie on the request (for the back end) and/or the response (for the browser);
    // sending to the browser also removes the request's conditional headers, so the back end
    // answers in full.
    int send(bool toRequest, bool toResponse);

  private:
    GTWProxyTransaction* m_transaction = nullptr;
    GTWNCPStringRef m_value;
    bool m_copyValue = false;
    GTWNCPStringRef m_domain;
    bool m_copyDomain = false;
    GTWStringRef m_name;
    bool m_useDomainCookies = false;
    bool m_useSameCookie = false;
    bool m_httpOnly = false;
    bool m_secureOverHTTPS = false;
};

// The domain a cookie for host gets: the host from its first dot on, but nothing for an IP
// address or where only one label would remain. Empty when none.
GTWNCPStringRef gtw_managed_cookie_domain(const GTWStringRef& host);
