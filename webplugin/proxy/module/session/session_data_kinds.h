// The session data kinds every session carries (credential, authentication and per-transaction
// data, under key numbers 0, 1 and 2), the text kind offered to module libraries, and the cached
// credential attributes of a session. A credential data object owns its credential when it is
// authenticated or marked owned; an unauthenticated credential that is not owned is shared and
// left alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"

class GTWSession;

// How a session relates to a proxy: 0 it belongs to one, 1 it does not, 2 unknown.
enum gtw_session_proxy_e : int32_t {
    gtw_session_proxy = 0,
    gtw_session_not_proxy = 1,
    gtw_session_proxy_unknown = 2,
};

// The creator of a built-in kind: makes objects with the kind's defaults on its allocator.
template <class Kind>
class GTWBuiltinDataCreator : public GTWSessionDataCreator {
  public:
    explicit GTWBuiltinDataCreator(GTWAllocator* allocator)
        : GTWSessionDataCreator(Kind::kType, Kind::kInstance), m_allocator(allocator) {}
    GTWSessionData* create() const override { return new (m_allocator) Kind(m_allocator); }

  private:
    GTWAllocator* m_allocator;
};

class GTWSessionCredData : public GTWSessionData {
  public:
    static const GTWStringRef kType;      // "qz"
    static const GTWStringRef kInstance;  // "ksv"

    using Creator = GTWBuiltinDataCreator<GTWSessionCredData>;

    explicit GTWSessionCredData(GTWAllocator* allocator = nullptr);
    ~GTWSessionCredData() override;
    GTWSessionCredData(const GTWSessionCredData&) = delete;
    GTWSessionCredData& operator=(const GTWSessionCredData&) = delete;

    void commitChange() override;
    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY1; }
    int getData(GTWSessionDataStrings& set) const override;
    // The credential is taken only from a PAC that verifies; a refused PAC keeps the held one.
    int setData(const GTWSessionDataStrings& set) override;
    int clone(GTWSessionData* target) const override;

    // Installs the credential (the held one deleted under the ownership rule when it differs).
    void setCredentials(azn_creds_h_t creds, bool unauthenticated, bool owned);

    azn_creds_h_t credential() const { return m_credential; }
    bool unauthenticated() const { return m_unauthenticated; }
    bool owned() const { return m_owned; }
    bool credentialChanged() const { return m_credChanged; }
    void setCredentialChanged() { m_credChanged = true; }
    int64_t lifetimeExpiration() const { return m_lifetimeExpiration.load(std::memory_order_relaxed); }
    void setLifetimeExpiration(int64_t t) { m_lifetimeExpiration.store(t, std::memory_order_relaxed); }
    GTWAuthnType authType() const { return m_authType; }
    void setAuthType(GTWAuthnType t) { m_authType = t; }

  private:
    void releaseCredential();

    azn_creds_h_t m_credential = 0;
    // Read by the cache's time-out sweep without the session lock.
    std::atomic<int64_t> m_lifetimeExpiration{0};
    bool m_unauthenticated = true;
    bool m_owned = false;
    bool m_credChanged = false;
    GTWAuthnType m_authType = static_cast<GTWAuthnType>(0);
};

class GTWSessionAuthData : public GTWSessionData {
  public:
    static const GTWStringRef kType;      // "session"
    static const GTWStringRef kInstance;  // "session"

    using Creator = GTWBuiltinDataCreator<GTWSessionAuthData>;

    explicit GTWSessionAuthData(GTWAllocator* allocator = nullptr);
    GTWSessionAuthData(const GTWSessionAuthData&) = delete;
    GTWSessionAuthData& operator=(const GTWSessionAuthData&) = delete;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY1; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    int clearData() override;
    int import(const GTWSessionData* source) override;
    int clone(GTWSessionData* target) const override;

    // The server's annotation, "_" and the session id (built once until the id changes).
    int getAnnotatedSessionID(GTWStringRef& out);
    // Copies the id text; the id view points at the copy. False when out of memory.
    bool setSessionIDText(const GTWStringRef& id);
    void swapSessionID(GTWSessionAuthData& other);

    uint32_t m_authModuleID = 0;
    GTWString m_authModuleName;
    uint32_t m_primaryAuthModuleID = 0;
    int32_t m_proxy = gtw_session_proxy_unknown;
    bool m_secondary = false;
    bool m_logoutOnPasswordChange = false;
    bool m_noLogout = false;
    GTWString m_sessionID;
    GTWStringRef m_sessionIDRef;  // the global table's key for the session
    uint32_t m_terminateAuditAction = 103;
    int64_t m_creationTime = 0;
    uint32_t m_priorAuthnLevel = 0;
    GTWString m_annotatedSessionID;
    bool m_annotatedBuilt = false;
    bool m_justAuthenticated = false;
};

class GTWSessionTransData : public GTWSessionData {
  public:
    static const GTWStringRef kType;      // "trans"
    static const GTWStringRef kInstance;  // "session"

    using Creator = GTWBuiltinDataCreator<GTWSessionTransData>;

    explicit GTWSessionTransData(GTWAllocator* allocator = nullptr);
    GTWSessionTransData(const GTWSessionTransData&) = delete;
    GTWSessionTransData& operator=(const GTWSessionTransData&) = delete;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    int clone(GTWSessionData* target) const override;

    GTWString m_postAuthURL;
    bool m_canBeTerminated = true;
    bool m_passwordExpired = false;
    uint32_t m_mfaLevel = 0;
    bool m_reauthenticating = false;
    bool m_reauthGraceApplied = false;
    bool m_reauthResetLifetime = false;
    bool m_restoreOnAuth = false;
    bool m_initialAuthentication = true;
    GTWString m_authnURI;
};

// One text, for module libraries; never replicated. Objects come from one class-wide caching
// allocator set up by initializeMemMgr.
class GTWStringSessionData : public GTWSessionData, public GTWClassMemMgr<GTWStringSessionData> {
  public:
    using GTWClassMemMgr<GTWStringSessionData>::operator new;
    using GTWClassMemMgr<GTWStringSessionData>::operator delete;

    GTWStringSessionData(const GTWStringRef& type, const GTWStringRef& instance);
    bool set(const GTWStringRefT<char>& text);
    const GTWNCPStringRef& get() const;
    GTWNCPString& getString() { return m_value; }
    const GTWNCPString& getString() const { return m_value; }

  private:
    GTWNCPString m_value;
    mutable GTWNCPStringRef m_view;
};

// One attribute of a session's credential, read on first use and cached until the session
// resets it (credential change, data cleared).
class GTWSessionCredAttribute {
  public:
    explicit GTWSessionCredAttribute(const char* name);
    GTWSessionCredAttribute(const char* name, const GTWStringRef& defaultValue);
    // A copy reads its own value: it never shares the attribute string with its source.
    GTWSessionCredAttribute(const GTWSessionCredAttribute& other);
    GTWSessionCredAttribute& operator=(const GTWSessionCredAttribute&) = delete;
    // slot 0
    virtual ~GTWSessionCredAttribute();

    void setSession(GTWSession* session);
    const GTWStringRef& getAttributeValue() const;
    void doReset();

  protected:
    bool hasChecked() const { return m_checked; }

  private:
    // slot 1: subclasses forget what they derived from the value.
    virtual void reset() {}
    void releaseString() const;

    const char* m_name;
    GTWSession* m_session = nullptr;
    GTWStringRef m_default;
    mutable bool m_checked = false;
    mutable azn_string_t m_string = nullptr;
    mutable GTWStringRef m_value;
    bool m_registered = false;
};
