// The distributed-session module library (ksgtw-dsess-module): a session interface that keeps
// the sessions of this server in the session management server through the session client
// (vrdsess), so that the servers of one replica set share each user's session by its cookie
// ("1_" and the external session identifier). It hands the user's concurrent-session policy to
// the server with every create and change, and can ask the user through a form whether an older
// session is to be displaced.
//
// Secrets that other modules mark in their replicated data (GTWSessionDataStrings::secret) are
// sealed with AES-256-GCM under the replica set's key file ("dsess-secret-key-file") before
// they leave the process, and opened when a session is rebuilt; without the key they are left
// out in both directions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "serviceability/base/gtw_thread.h"
#include "webplugin/proxy/module/framework/form_assistant.h"
#include "webplugin/proxy/module/framework/managed_cookie.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_kinds.h"
#include "webruntime/dsess/client/vr_dsess.h"

class GTWProxyTransaction;
class GTWSession;
class GTWSessionRef;

// Replicated names of GTWDistributedSessionData.
inline constexpr char GTW_DSESS_CACHED_CRED[] = "com.kelvani.vr.webgtw.dsess.cached-credential";
inline constexpr char GTW_DSESS_CACHED_RSP[] = "com.kelvani.vr.webgtw.dsess.cached-response";
// Prefix of a sealed secret value at the session management server.
inline constexpr char GTW_DSESS_SEALED_PREFIX[] = "{dsess1}";

// The module's bookkeeping of the server session and, while a displacement answer is
// outstanding, the held-back credential and response (only those two are replicated).
class GTWDistributedSessionData : public GTWSessionData,
                                  public GTWClassMemMgr<GTWDistributedSessionData> {
  public:
    using GTWClassMemMgr<GTWDistributedSessionData>::operator new;
    using GTWClassMemMgr<GTWDistributedSessionData>::operator delete;

    class Creator : public GTWSessionDataCreator {
      public:
        Creator(const GTWStringRef& type, const GTWStringRef& instance)
            : GTWSessionDataCreator(type, instance) {}
        GTWSessionData* create() const override;
    };

    GTWDistributedSessionData(const GTWStringRef& type, const GTWStringRef& instance)
        : GTWSessionData(type, instance) {}
    ~GTWDistributedSessionData() override;

    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY0; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    void setCachedCredential(azn_creds_h_t credential);
    azn_creds_h_t getCachedCredential() const { return m_cachedCredential; }
    bool setInternalID(const GTWStringRef& id) { return m_sessionID.assign(id); }
    bool setExternalID(const GTWStringRef& id) { return m_externalID.assign(id); }
    // Holds back the transaction's answer so far: its code and its response commands.
    int cacheResponse(GTWProxyTransaction* transaction);
    // Writes the held-back answer into the transaction; accepts response commands only.
    int replayCachedResponse(GTWProxyTransaction* transaction);
    const GTWString& cachedResponse() const { return m_cachedResponse; }
    void setCachedResponse(const GTWStringRef& text) { m_cachedResponse.assign(text); }

    // The process's block allocator, kept until the process ends (sessions may outlive the
    // interfaces that made them).
    static int initAllocator();

    uint32_t m_version = 0;
    GTWString m_sessionID;
    GTWString m_externalID;
    GTWString m_cachedResponse;
    bool m_forceRetrieval = false;
    // The server ended the session at an administrator's request: its end is not sent again.
    bool m_endedAtServer = false;
    int32_t m_stackDepth = 1;

  private:
    azn_creds_h_t m_cachedCredential = AZN_C_INVALID_HANDLE;
};

// The identity data the session management server counts and lists a user's sessions by.
class GTWKSVSessionData : public GTWSessionData {
  public:
    class Creator : public GTWSessionDataCreator {
      public:
        Creator() : GTWSessionDataCreator(GTWStringRef("ksv"), GTWStringRef("ksv")) {}
        GTWSessionData* create() const override;
    };

    GTWKSVSessionData();
    ~GTWKSVSessionData() override = default;

    bool hasChanged() const override;
    ReplicationPriority getReplicationPriority() const override { return GTW_REPL_POLICY1; }
    int getData(GTWSessionDataStrings& set) const override;
    int setData(const GTWSessionDataStrings& set) override;
    void deleteMe() override { delete this; }

    static int setKeyIDs(const char* keyClass, const char* keyInstanceClass,
                         const char* keyInstance);
    static Creator& creator();

  private:
    mutable GTWSession* m_lastSession = nullptr;
};

// The concurrent-session policy of a session, read from its credential attribute
// "tagvalue_max_concurrent_web_sessions" (filled from the registry when absent). Not replicated.
class GTWSessionPolicyData : public GTWSessionData {
  public:
    static constexpr int32_t kInvalid = -9999;
    static constexpr int32_t kUnknown = -9998;

    class SessionPolicy : public GTWSessionCredAttribute {
      public:
        SessionPolicy();
        int32_t getPolicy();
        void bind(GTWSession* session) {
            m_owner = session;
            setSession(session);
        }

      private:
        GTWSession* m_owner = nullptr;
        void reset() override { m_policy = kUnknown; }
        int32_t m_policy = kUnknown;
    };

    GTWSessionPolicyData(const GTWStringRef& type, const GTWStringRef& instance,
                         GTWSession* session);
    ~GTWSessionPolicyData() override = default;
    void deleteMe() override { delete this; }
    int32_t getPolicy() { return m_policy.getPolicy(); }

  private:
    SessionPolicy m_policy;
};

class GTWDSessModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

class GTWDSessSessionModule : public GTWSessionModule {
  public:
    GTWDSessSessionModule() = default;
    ~GTWDSessSessionModule() override;

    int initialize() override;
    int shutdown() override;
    int handleEvent(int event, GTWSession* session, GTWProxyTransaction* transaction) override;
    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef) override;
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status) override;

    int getConcurrentSessionPolicy(GTWSession* session, int32_t* policy);

    // The callbacks of the session client (its own threads).
    void logoutCallback(const char* internalID);
    void changedSessionCallback(const char* internalID, vr_dsess_data_t* data, int32_t version,
                                int32_t stackDepth);
    void ksvAvailableCallback(int32_t restarted);

    // The items of a server session applied to a session (fetch and change callback).
    int importSessionData(vr_dsess_data_t* data, GTWAllocator* allocator, GTWSession* session);

    const std::string& secretKey() const { return m_secretKey; }
    int dsessDataKey() const { return m_dsessDataKey; }

    // The session cookie's value copied into buffer (kCookieBufferSize bytes), and the server's
    // identifier in it (after a one-digit "N_" prefix); false, nothing copied, for a value too
    // long to be one.
    static constexpr size_t kCookieBufferSize = 112;
    static bool splitCookieValue(const char* value, int32_t length, char* buffer, const char** id);

  protected:
    int handleAuditEvent(int event, const char* data) override;

  private:
    struct CookieRead {
        char buffer[kCookieBufferSize];
        const char* id = "";
    };
    int readCookie(GTWManagedCookie& cookie, CookieRead* read, bool* corrupt);
    void serverUnavailable(GTWProxyTransaction* transaction);
    int clearCookie(GTWManagedCookie& cookie);
    // Ends the request's session at the server and here. mustEnd (the user's logout): an end
    // that no server took answers 503 and returns GTW_S_SESSION_NOT_ENDED, the session and
    // its cookie kept; otherwise (the old session of a new login) it may be queued.
    int endSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef, bool mustEnd);
    int retrieveSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWManagedCookie& cookie, const char* externalID, const char* internalID,
                        char* newExternalID);
    int pushSession(GTWProxyTransaction* transaction, GTWSession* session, bool fullReplace,
                    int32_t policy, char* internalID, char* externalID, int32_t* version);
    int setDistributedSessionData(GTWSession* session, const uint32_t* version,
                                  const char* internalID, const char* externalID,
                                  int32_t stackDepth, const int* clearOnRead);
    int updateStoredSession(GTWProxyTransaction* transaction, GTWSession* session);
    int createDisplaceableSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                                  char* internalID, char* externalID);
    int handleDisplacementAnswer(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int makeUnauthCred(GTWProxyTransaction* transaction, azn_creds_h_t* credential);
    GTWDistributedSessionData* dsessData(GTWSession* session);
    GTWDistributedSessionData* ensureDsessData(GTWSession* session, int* status);
    int doShutdown();

    bool m_initialized = false;
    GTWManagedCookieConfig m_cookieConfig;
    GTWString m_replicaSetName;
    GTWString m_replicaName;
    GTWString m_realmName;
    gtwthread_rwlock_t m_realmLock{};
    bool m_realmLockInit = false;
    bool m_propagateUnauth = false;
    GTWString m_displacementURI;
    GTWFormAssistant m_formAssistant;
    bool m_formInit = false;
    GTWString m_answerYes;
    GTWString m_answerNo;
    void* m_replicaSet = nullptr;
    int m_dsessDataKey = -1;
    int m_ksvDataKey = -1;
    GTWAuthnStatusMap m_statusMap;
    GTWDistributedSessionData::Creator* m_creator = nullptr;
    int m_policyDataKey = -1;
    bool m_ipv6Support = false;
    bool m_compatIpv4Support = false;
    bool m_auditRegistered = false;
    std::string m_secretKey;
};
