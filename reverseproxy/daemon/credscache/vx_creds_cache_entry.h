// VXCredsCacheEntry: the reverse proxy's session. One object per user session, kept in the
// session cache and used only by the thread that holds the session. It carries the user's
// credential, how the user logged in, the state of a login in progress (first URL, held
// request, step-up), time-outs and timestamps, the junction session information and the
// cookie jar, and session attributes. Part of this state is bound to session-data items, the
// data contract between reverse-proxy instances that share sessions.
//
// Deleting an entry ends its session (single sign-off calls, the SSL session id dropped)
// only when the entry says the session ends there: a cache that discards a copy of a session
// that lives on elsewhere (a replaced or fetched copy of the remote cache) uses deleteCopy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_daemon_session_data.h"
#include "reverseproxy/daemon/credscache/vx_junction_session_info.h"
#include "reverseproxy/session/vx_cache_entry.h"

class HTTPRequest;
class BufferInStream;

// The detailed reason the facade records before it removes a session.
enum creds_cache_destroy_reason_t : uint32_t {
    CREDS_CACHE_DESTROY_IDLE = 0,
    CREDS_CACHE_DESTROY_DISPLACED = 1,
    CREDS_CACHE_DESTROY_ADMIN = 2,
    CREDS_CACHE_DESTROY_REAUTH_LOCKOUT = 3,
    CREDS_CACHE_DESTROY_LOGGED_OUT = 4,
};

inline constexpr unsigned long VX_CREDS_INVALID_POLICY = 0x38b9a42f;  // NTXNS1071E
inline constexpr uint32_t VX_CREDS_PASSWORD_EXPIRED = 0x132120cc;
inline constexpr int32_t VX_CREDS_POLICY_UNREAD = -99;

class VXCredsCacheEntry : public VXCacheEntry, public VXCredsHolder {
  public:
    // What an ended session asks of the daemon: its single sign-off calls. Installed by the
    // daemon once its internal call manager runs; none: no calls.
    using SignOffCall = void (*)(const VXCredsCacheEntry* entry);
    // What an ended session on which someone logged in records in the audit trail (its end
    // event), given the entry with its user names loaded. Installed by the daemon at start-up
    // (the audit room writes the record); none: no record.
    using DestructionAudit = void (*)(const VXCredsCacheEntry* entry);

    ~VXCredsCacheEntry() override;

    // Creates the process's session-data registry and registers the entry's items; a second
    // call does nothing.
    static void setup(unsigned long* status);
    static VXSessionDataRegistry* getRegistry();
    // For tests and shutdown: drops the registry (no entry may exist).
    static void resetRegistry();
    static VXCredsCacheEntry* getNewEntry(unsigned long* status);
    // The data-class pair that the session server counts concurrent sessions by (the items
    // naming the owner item); set before setup by the remote cache. Unset, the two items are
    // not registered and never travel.
    static void setOwnerKeyNames(const char* keyClass, const char* keyInstance);
    static void setSignOffCall(SignOffCall call);
    static void setDestructionAudit(DestructionAudit call);
    // Deletes an entry whose session lives on elsewhere: no sign-off, the SSL id kept.
    static void deleteCopy(VXCredsCacheEntry* entry);

    // VXCacheEntry
    int64_t getLifetimeTimeout(bool* own = nullptr) const override;
    int32_t getInactivityTimeout(bool* own = nullptr) const override;
    void setCreateTime(int64_t time) override { m_createTime = static_cast<uint32_t>(time); }
    int64_t getCreateTime() const override { return m_createTime; }
    uint32_t getIsInactive_() const override { return m_isInactive; }
    void setIsInactive_(uint32_t inactive) override;
    void setLifetimeTimeout(int64_t expiry, bool own) override;
    void setInactivityTimeout(int32_t seconds, bool own) override;
    uint32_t canReplicate() const override;
    void setSessionAttribute(const char* name, const char* value, bool inCredential) override;
    void getSessOwner(ZUTF8String& out) override;
    int32_t getMaxSessionPolicy() override;
    uint32_t getAutoDisplaceSessions() override { return m_autoDisplaceSessions; }
    virtual void setSessOwner(const char* owner);

    // Credential.
    uint32_t hasCreds() const { return m_creds != AZN_C_INVALID_HANDLE ? 1 : 0; }
    azn_creds_h_t getCredsNoCopy() const override { return m_creds; }
    // A copy the caller owns; none when the entry has none.
    azn_creds_h_t getCreds() const;
    void setCredsNoCopy(azn_creds_h_t creds) override;
    void setCreds(azn_creds_h_t creds);
    uint32_t canUseCred() const;

    // User names.
    uint32_t hasAznUserName();
    void getAznUserName(ZUTF8String& out);
    uint32_t hasLoginUserName();
    void getLoginUserName(ZUTF8String& out);
    // The login user name as text; empty for none (the internal call manager's reading).
    const char* getLoginUserName() const;
    uint32_t hasLastUserName();
    void getLastUserName(ZUTF8String& out);
    void setLastUserName(const char* name);

    // Concurrent-session policy.
    void setMaxSessionPolicy(int32_t policy);
    void setAutoDisplaceSessions(uint32_t v) { m_autoDisplaceSessions = v; }
    uint32_t getTooManySessions() const { return m_tooManySessions; }
    void setTooManySessions(uint32_t v) { m_tooManySessions = v; }
    uint32_t getPromptedToDisplace() const { return m_promptedToDisplace; }
    void setPromptedToDisplace(uint32_t v) { m_promptedToDisplace = v; }

    // Plain fields.
    uint32_t getAuthTypeUsed() const { return static_cast<uint32_t>(m_authTypeUsed); }
    void setAuthTypeUsed(uint32_t type);
    uint32_t getOrigAuthType() const { return static_cast<uint32_t>(m_origAuthType); }
    void setOrigAuthType(uint32_t type);
    int32_t getMpaType() const { return m_mpaType; }
    void setMpaType(int32_t type);
    uint32_t getStepUp() const { return m_stepUp; }
    void setStepUp(uint32_t v);
    int32_t getStepUpLevel() const { return m_stepUpLevel; }
    void setStepUpLevel(int32_t v);
    uint32_t hasOrigUrl() const { return m_origUrl != nullptr ? 1 : 0; }
    void getOrigUrl(ZUTF8String& out) const;
    void setOrigUrl(const char* url);
    uint32_t getReqCacheInProgress() const { return m_reqCacheInProgress; }
    void setReqCacheInProgress(uint32_t v);
    uint32_t getReqCacheStatus() const { return m_reqCacheStatus; }
    void setReqCacheStatus(uint32_t v);
    uint32_t hasReqCacheRequest() const { return m_reqCacheRequest != nullptr ? 1 : 0; }
    HTTPRequest* getReqCacheRequest() const { return m_reqCacheRequest; }
    void setReqCacheRequestNoCopy(HTTPRequest* request);
    uint64_t getReqCacheBodyLen() const;
    void setReqCacheBodyNoCopy(BufferInStream* body);
    BufferInStream* takeReqCacheBody();
    uint32_t hasAdiUrl() const { return m_adiUrl != nullptr ? 1 : 0; }
    void getAdiUrl(ZUTF8String& out) const;
    void setAdiUrl(const char* url);
    uint32_t isReprocessing() const { return m_isReprocessing; }
    void setIsReprocessing(uint32_t v);
    uint32_t getLifetimeExtended() const { return m_lifetimeExtended; }
    void setLifetimeExtended(uint32_t v);
    uint32_t getRefreshFailover() const { return m_refreshFailover; }
    void setRefreshFailover(uint32_t v);
    uint32_t getReauthRequired() const { return m_reauthRequired; }
    void setReauthRequired(uint32_t v);
    uint32_t getLastStatus() const { return m_lastStatus; }
    void setLastStatus(uint32_t v);
    int32_t getCertStatus() const { return m_certStatus; }
    void setCertStatus(int32_t v) { m_certStatus = v; }
    int32_t getCertPromptNumTries() const { return m_certPromptNumTries; }
    void setCertPromptNumTries(int32_t v) { m_certPromptNumTries = v; }
    int64_t getFailoverTimestamp() const { return m_failoverTimestamp; }
    void setFailoverTimestamp(int64_t v);
    void getCachedFailoverCookieId(ZUTF8String& out) const;
    void setCachedFailoverCookieId(const char* id);
    int64_t getZorbTimestamp() const { return m_zorbTimestamp; }
    void setZorbTimestamp(int64_t v) { m_zorbTimestamp = v; }
    const char* getCachedZorbCookieId() const { return m_cachedZorbCookieId.c_str(); }
    void setCachedZorbCookieId(const char* id) { m_cachedZorbCookieId = id != nullptr ? id : ""; }
    int64_t getLastAccessTime() const { return m_lastAccessTime; }
    void setLastAccessTime(int64_t v);
    void getSessIndex(ZUTF8String& out) const;
    void setSessIndex(const char* index) { m_sessIndex = index != nullptr ? index : ""; }
    const char* getOrigSessionKey() const;
    void setOrigSessionKey(const char* key);
    // The client's SSL session id as the TLS layer's lower-case hex text; null for none.
    const char* getSslIdNoCopy() const { return m_sslId.empty() ? nullptr : m_sslId.c_str(); }
    void setSslId(const char* hexId);
    uint32_t getRequestCount() const { return m_requestCount; }
    void addRequest() { ++m_requestCount; }

    // Shared objects: the caller's holder shares the entry's object.
    void getCookieJar(VXCookieJarRef& out) const { out.assign(m_cookieJar.get()); }
    VXCookieJar* getCookieJar() const { return m_cookieJar.get(); }
    void setJunctionSessInfo(VXJunctionSessionInfoRef& out) const {
        out.assign(m_junctionSessInfo.get());
    }

    const char* getSessionAttribute(const char* name) const;

    // Members of the groups "quorvd-servers" (may pass delegated credentials) and "su-admins"
    // (switch-user administrators); asked of the credential once, then cached until the
    // credential changes. 0 without a credential.
    uint32_t getCanDelegate();
    uint32_t getIsSuAdmin();

  private:
    VXCredsCacheEntry();
    void syncSessIndex();
    void loadAznUserName();
    void loadLoginUserName();
    void markChanged(uint32_t item);
    // Marks item when the value differs, then stores it.
    template <typename T>
    void storeDiffers(T& field, T value, uint32_t item);
    void endSession();
    void auditDestruction();

    // Field order follows the data model; the items follow the fields they bind.
    ZUTF8String m_lastUserName;
    ZUTF8String m_loginUserName;
    ZUTF8String m_aznUserName;
    azn_creds_h_t m_creds = AZN_C_INVALID_HANDLE;
    std::string m_sslId;
    int32_t m_authTypeUsed = 0;
    int32_t m_origAuthType = 0;
    int32_t m_mpaType = 0;
    uint32_t m_stepUp = 0;
    int32_t m_stepUpLevel = 0;
    ZUTF8String* m_origUrl = nullptr;
    uint32_t m_reqCacheInProgress = 0;
    uint32_t m_reqCacheStatus = 0;
    HTTPRequest* m_reqCacheRequest = nullptr;
    BufferInStream* m_reqCacheBody = nullptr;
    ZUTF8String* m_adiUrl = nullptr;
    uint32_t m_canDelegate = 0;
    uint32_t m_isReprocessing = 0;
    uint32_t m_lifetimeExtended = 0;
    uint32_t m_isSuAdmin = 0;
    uint32_t m_refreshFailover = 0;
    uint32_t m_reauthRequired = 0;
    uint32_t m_lastStatus = 0;
    int32_t m_certStatus = 0;
    int32_t m_certPromptNumTries = 0;
    uint32_t m_failoverTimestamp = 0;
    std::string m_cachedFailoverCookieId;
    int64_t m_zorbTimestamp = 0;
    std::string m_cachedZorbCookieId;
    uint32_t m_tooManySessions = 0;
    ZUTF8String m_sessOwner;
    ZUTF8String m_userUuid;
    uint32_t m_lifetimeTimeout = 0;
    uint32_t m_customLifetimeTimeout = 0;
    int32_t m_inactivityTimeout = 0;
    uint32_t m_customInactivityTimeout = 0;
    int32_t m_maxSessionPolicy = VX_CREDS_POLICY_UNREAD;
    uint32_t m_autoDisplaceSessions = 0;
    uint32_t m_promptedToDisplace = 0;
    uint32_t m_isInactive = 0;
    uint32_t m_lastAccessTime = 0;
    ZUTF8String m_sessIndex;
    ZUTF8String m_origSessionKey;
    std::map<std::string, std::string> m_attributes;
    uint32_t m_createTime = 0;
    VXJunctionSessionInfoRef m_junctionSessInfo{};
    VXCookieJarRef m_cookieJar{};
    uint32_t m_requestCount = 0;
    bool m_endsSession = true;

    VXStringSessionData m_lastUserNameItem;
    VXCredsSessionData m_credsItem;
    VXAuthTypeSessionData m_authTypeItem;
    VXAuthTypeSessionData m_origAuthTypeItem;
    VXLongSessionData m_mpaTypeItem;
    VXBoolSessionData m_stepUpItem;
    VXLongSessionData m_stepUpLevelItem;
    VXStringPtrSessionData m_origUrlItem;
    VXBoolSessionData m_reqCacheInProgressItem;
    VXULongSessionData m_reqCacheStatusItem;
    VXHTTPRequestSessionData m_reqCacheRequestItem;
    VXBufferSessionData m_reqCacheBodyItem;
    VXStringPtrSessionData m_adiUrlItem;
    VXBoolSessionData m_isReprocessingItem;
    VXBoolSessionData m_lifetimeExtendedItem;
    VXBoolSessionData m_refreshFailoverItem;
    VXBoolSessionData m_reauthRequiredItem;
    VXULongSessionData m_lastStatusItem;
    VXULongSessionData m_failoverTimestampItem;
    VXStringSessionData m_origSessionKeyItem;
    VXLongSessionData m_inactivityTimeoutItem;
    VXBoolSessionData m_customInactivityTimeoutItem;
    VXBoolSessionData m_customLifetimeTimeoutItem;
    VXStringSessionData m_sessOwnerItem;
    VXStringSessionData m_userUuidItem;
    VXULongSessionData m_expiryItem;
    VXConstStringSessionData m_keyClassItem;
    VXConstStringSessionData m_keyInstanceItem;
    VXStringSessionData m_sessIndexItem;
    VXSessionFormatSessionData m_versionItem;
    VXConstStringSessionData m_classItem;
    VXULongSessionData m_createTimeItem;
    VXBoolSessionData m_isInactiveItem;
    VXULongSessionData m_lastAccessItem;
};

class VXCredsCacheEntryFactory : public VXCacheEntryFactory {
  public:
    VXCacheEntry* createEntry(unsigned long* status) override {
        return VXCredsCacheEntry::getNewEntry(status);
    }
};
