// The failover cookie module library (ksgtw-failovercookie-module): after a user has signed on,
// the post-authorization interface gives the browser a failover cookie that carries the user's
// credential, sealed by the web security runtime's failover engine; a server of the same group
// that has no session for the user (after a failover) rebuilds the session from that cookie
// through the authentication interface. The cookie's format, keys, lifetimes and time stamps
// are the engine's (webruntime/authn/failover); this library binds the engine to the plug-in.
//
// The cookie is a bearer credential: issued on an HTTPS request it is Secure, also when one
// name serves both protocols ("use-same-cookie"), unless "share-https-failover-cookie-with-http"
// is true. Logout clears the browser's copy only; a copy kept elsewhere stays valid until the
// engine's lifetime and activity checks end it.
#pragma once

#include <cstdint>
#include <cstring>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/managed_cookie.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"
#include "webruntime/authn/failover/failover_cookie.h"

// Replicated names of GTWFOCookieAuthLevel.
inline constexpr char GTW_FO_AUTH_LEVEL_ENTRY[] =
    "com.kelvani.vr.webgtw.failover-cookie.auth-level";
inline constexpr char GTW_FO_CACHE_STAMP_ENTRY[] =
    "com.kelvani.vr.webgtw.failover-cookie.cache-timestamp";

// Per session: the authentication level at which the browser's failover cookie was issued or
// last refreshed, and the time before which the engine skips an activity refresh.
class GTWFOCookieAuthLevel : public GTWSessionData {
  public:
    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance) {}
        GTWSessionData* create() const override;
    };

    GTWFOCookieAuthLevel(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    // Keeps what the set holds: a missing level or time stamp leaves the field as it is.
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    int32_t authLevel() const { return m_authLevel; }
    uint32_t cacheTimestamp() const { return m_cacheTimestamp; }
    // Each marks the object changed when the value differs.
    void setAuthLevel(int32_t level);
    void setCacheTimestamp(uint32_t stamp);

  private:
    int32_t m_authLevel = 0;
    uint32_t m_cacheTimestamp = 0;
};

class GTWFOCookieModule : public GTWModule {
  public:
    GTWFOCookieModule() = default;
    GTWFOCookieModule(const GTWFOCookieModule&) = delete;
    GTWFOCookieModule& operator=(const GTWFOCookieModule&) = delete;
    ~GTWFOCookieModule() override;

    // Sets the runtime's token switches (once per process) and creates the engine.
    int initialize() override;
    int shutdown() override;
    bool isReloadable() override { return true; }
    vrw_failover_handle_t handle() const { return m_handle; }

  private:
    vrw_failover_handle_t m_handle = nullptr;
};

class GTWFOCookieAuthModule : public GTWAuthModule {
  public:
    ~GTWFOCookieAuthModule() override;
    int initialize() override;
    int shutdown() override { return 0; }
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     int unused) override;
    // The module never asks a user to sign on.
    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override {
        return static_cast<int>(GTW_S_NOT_SUPPORTED);
    }

  private:
    GTWFOCookieModule* m_module = nullptr;
    vrw_failover_handle_t m_handle = nullptr;
    GTWManagedCookieConfig m_cookieConfig;
};

// Sessions of failover logins, found again by the failover cookie's value while the browser
// sends the same cookie (a session of another login is not this interface's). Without it a
// virtual host that has no other session interface for such logins could not keep them.
class GTWFOCookieSessionModule : public GTWSessionModule {
  public:
    ~GTWFOCookieSessionModule() override;
    int initialize() override;
    int shutdown() override { return 0; }
    int getDependencies() const override { return GTW_MODULE_DEP_AUTH; }
    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;

  private:
    // The request's failover cookie value; 0x35F02002 when it has none or an empty one.
    int cookieValue(GTWProxyTransaction* transaction, GTWNCPStringRef* value);

    GTWManagedCookieConfig m_cookieConfig;
};

class GTWFOCookiePostAuthznModule : public GTWPostAuthznModule {
  public:
    GTWFOCookiePostAuthznModule() = default;
    GTWFOCookiePostAuthznModule(const GTWFOCookiePostAuthznModule&) = delete;
    GTWFOCookiePostAuthznModule& operator=(const GTWFOCookiePostAuthznModule&) = delete;
    ~GTWFOCookiePostAuthznModule() override;

    int initialize() override;
    int shutdown() override;
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision) override;
    int logout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;

    // The cookie value of the engine's contents: "KS-ID" and the separator go; contents
    // without that beginning are sent whole.
    static GTWNCPStringRef cookieValue(const char* contents, uint32_t length) {
        if (contents == nullptr)
            return GTWNCPStringRef("", 0, true);
        if (length >= 6 && std::strncmp(contents, "KS-ID", 5) == 0)
            return GTWNCPStringRef(contents + 6, static_cast<int32_t>(length - 6));
        return GTWNCPStringRef(contents, static_cast<int32_t>(length));
    }

  private:
    // Binds the transaction's managed cookie (reading the request's value), with the Secure
    // rule of this cookie.
    int bindCookie(GTWProxyTransaction* transaction, GTWManagedCookie* cookie);
    int sendContents(GTWManagedCookie& cookie, const char* contents, uint32_t length);
    void record(GTWSession* session, GTWFOCookieAuthLevel* data, int64_t stamp);

    GTWFOCookieModule* m_module = nullptr;
    vrw_failover_handle_t m_handle = nullptr;
    int32_t m_dataKey = -1;
    bool m_domainCookie = false;
    bool m_activityChecking = false;
    bool m_shareWithHTTP = false;
    GTWFOCookieAuthLevel::Creator* m_creator = nullptr;
    GTWManagedCookieConfig m_cookieConfig;
};
