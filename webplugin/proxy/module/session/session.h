// One user's session in the authorization server, its process-wide table by session id, and
// GTWSessionRef, the handle through which a transaction and the modules hold a session.
//
// Ownership: the global table files sessions but owns none of them; the session cache of the
// session module that stored a session owns it and deletes it once its reference count is 0; a
// session no cache stored is destroyed by the transaction that made it (destroySession). A
// session owns its data manager, its built-in data objects, its credential attributes and (when
// authenticated or owned) its credential; the modules on its event list are not owned.
//
// Lock order (outermost first), everywhere in the session code:
//   table iteration mutex -> session table lock -> session lock;
//   in the session caches: session lock -> bucket lock -> free-list lock -> session table lock.
// The session lock waits at most kSessionLockTimeout seconds. The reference count is an atomic
// of its own (no lock): a look-up of a busy session writes only the count and the session lock.
// The table lock is never held while waiting for a session lock, except during an iteration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/sundry/authn_util.h"
#include "webplugin/core/threads/lwlock.h"
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/session_data_kinds.h"

class GTWAllocator;
class GTWModuleIF;
class GTWProxyTransaction;
class GTWTime;
class GTWTrace;

class GTWSession {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    enum gtw_session_type_e : int32_t { gtw_session_type_base = 0 };
    enum gtw_storage_mode : int32_t { gtw_storage_replace = 0, gtw_storage_keep_displaced = 1 };
    // sessionEndRequested goes before an administrator's termination: a module that keeps the
    // session elsewhere ends it there and answers non-zero when it could not. sessionEvicted: a
    // full cache let the session go before it ended; it may live on at other servers, so only a
    // module that shares it acts (no end actions run).
    enum events_t : int32_t {
        sessionDataChanged = 0,
        sessionEnd = 1,
        sessionEndRequested = 2,
        sessionEvicted = 3,
    };
    enum terminationReason_t : int32_t {
        noReason = 0,
        idleTimeout = 1,
        terminatedByAdmin = 2,
        userLoggedOut = 3,
        reauthLockout = 4,
        sessionDisplaced = 5,
        sessionExpired = 6,
    };

    // Seconds a session-lock wait may last; tests lower it.
    static std::atomic<int32_t> kSessionLockTimeout;

    // The credential's principal name, "Unauthenticated" when it has none; keeps a lower-case
    // copy until reset.
    class UserName : public GTWSessionCredAttribute {
      public:
        UserName();
        int lowerCase(GTWStringRef& out);

      private:
        void reset() override;
        GTWString m_lower;
        bool m_haveLower = false;
    };
    // The credential's quality of protection mapped to the authorization API's value.
    class QoP : public GTWSessionCredAttribute {
      public:
        QoP();
        unsigned long value();

      private:
        void reset() override {}
        unsigned long m_value = 0xFFFFFFFFul;
    };

    GTWSession(GTWLWLockMgr* lockMgr, GTWTime* clock, int vhostIndex, GTWModuleIF* module,
               GTWAllocator* allocator);
    GTWSession(const GTWSession&) = delete;
    GTWSession& operator=(const GTWSession&) = delete;

    // slot 0: destroys the session and frees its memory.
    virtual void deleteMe();
    // slot 1: ends the session (audit record, removal from the table, release of members).
    virtual ~GTWSession();
    // slot 2
    virtual int setCredential(azn_creds_h_t creds, bool unauthenticated, bool owned);
    // slot 3
    virtual bool terminate(bool terminated);
    // An administrator's termination: the modules that keep the session elsewhere end it there
    // first (sessionEndRequested); when one could not, the session stays as it was and
    // GTW_S_SESSION_NOT_ENDED is returned, as for a session that may not be ended.
    int terminateByAdmin();
    // slot 4
    virtual gtw_session_type_e sessionType() { return gtw_session_type_base; }

    // ---- credential data
    azn_creds_h_t getCredential() const { return m_credData.credential(); }
    bool isUnauthCred() const { return m_credData.unauthenticated(); }
    bool getHasUpdatedCredential() const { return m_credData.credentialChanged(); }
    void setHasUpdatedCredential();
    GTWAuthnType getAuthType() const { return m_credData.authType(); }
    void setAuthType(GTWAuthnType type);
    int64_t getLifetimeExpirationTime() const;
    void setLifetimeExpirationTime(int64_t t);
    int ensureCredOwnership();
    int requeryAuthnLevel(bool savePrior);
    int addAuthenticationData(unsigned int level, const GTWString& moduleName, int moduleID,
                              const GTWStringRef& authnURI, bool secondary, int primaryModuleID,
                              bool storeAgain, bool addNetworkAddress, bool addIPAddress,
                              const GTWStringRef* clientAddress, int* flag,
                              const GTWString* sessionInfoAttribute);

    // ---- authentication data
    unsigned int getAuthModuleID() const;
    int setAuthModuleID(unsigned int id);
    unsigned int getPrimaryAuthModuleID() const;
    int setPrimaryAuthModuleID(unsigned int id);
    int getAuthModuleName(GTWStringRef& out) const;
    int setAuthModuleName(const GTWString& name);
    int32_t isProxy() const { return m_authData.m_proxy; }
    void setIsProxy();
    void setIsNotProxy();
    bool isSecondary() const { return m_authData.m_secondary; }
    void setSecondary(bool v);
    bool getLogoutOnPasswordChange() const { return m_authData.m_logoutOnPasswordChange; }
    void setLogoutOnPasswordChange(bool v);
    bool noLogout() const { return m_authData.m_noLogout; }
    void setNoLogout(bool v);
    void setTerminateAuditAction(unsigned int action);
    bool justAuthenticated() const { return m_authData.m_justAuthenticated; }
    void setJustAuthenticated(bool v);
    unsigned int getAuthnLevel() const { return m_authnLevel; }
    unsigned int getPriorAuthnLevel() const { return m_authData.m_priorAuthnLevel; }
    void setAuthnLevel(unsigned int level);
    int64_t getLoginTime() const { return m_authData.m_creationTime; }

    // ---- per-transaction data
    const GTWString& getPostAuthURL() const;
    int setPostAuthURL(const GTWStringRef& url);
    int getAuthnURI(GTWStringRef& out) const;
    int setAuthnURI(const GTWStringRef& uri);
    bool getPasswordExpired() const { return m_transData.m_passwordExpired; }
    void setPasswordExpired(bool v);
    void setCanBeTerminated(bool v);
    void setMFALevel(unsigned int level);
    bool getReauthResetLifetime() const { return m_transData.m_reauthResetLifetime; }
    int setReauthResetLifetime(bool v);
    void setRestoreOnAuth(bool v);
    bool reauthenticating() const { return m_transData.m_reauthenticating; }
    void setReauthenticating(bool v);
    bool mfa() const { return m_transData.m_mfaLevel != 0; }
    bool mfaComplete() const { return m_authnLevel >= m_transData.m_mfaLevel; }
    bool isInitialAuthentication() const { return m_transData.m_initialAuthentication; }

    // ---- storage
    bool stored() const { return m_stored; }
    bool terminated() const { return m_terminated; }
    // Marks the session ended without telling its modules again (logout has told them).
    void markTerminated() { m_terminated = true; }
    bool needsStoring() const;
    void setShouldBeStored(bool v) { m_shouldBeStored = v; }
    int setStored(bool v);
    bool useConcurrentSessPolicy() const { return m_concurrentPolicy && !isUnauthCred(); }
    void enableConcurrentSessPolicy(bool v) { m_concurrentPolicy = v; }
    gtw_storage_mode getStorageMode() const { return m_storageMode; }
    void setStorageMode(gtw_storage_mode mode) { m_storageMode = mode; }
    terminationReason_t getTerminateReason() const { return m_terminationReason; }
    void setTerminateReason(terminationReason_t reason) { m_terminationReason = reason; }

    // ---- time-outs (seconds; expirations are absolute times on the session's clock)
    int getIdleTimeout() const;
    int getLifetimeTimeout() const;
    int setIdleTimeout(int t);
    int setLifetimeTimeout(int t);
    int resetLifetimeExpirationTime();
    int setReauthGrace(int grace);
    // Read without the session lock by the cache's time-out sweep.
    int64_t getExpirationTime() const;
    int64_t getIdleExpirationTime() const { return m_idleExpiration.load(std::memory_order_relaxed); }
    int setExpirationTime(int64_t t);
    int resetExpirationTime();
    int64_t getTime() const;

    int getVHostIndex() const { return m_vhostIndex; }
    GTWAllocator* getAllocator() const { return m_allocator; }
    GTWSessionDataMgr* sessionDataObjects() { return &m_dataMgr; }
    GTWSessionData* getSessionData(int key) { return m_dataMgr.getDataObj(key); }
    int setSessionData(int key, GTWSessionData* data, bool owned);
    int clearSessionData();
    bool hasChanged() const { return m_dataMgr.hasChanged(); }
    int commitChange(GTWProxyTransaction* transaction, bool suppressEvent);

    // ---- credential attributes
    GTWStringRef userName();
    GTWStringRef userUUID();
    int lcUserName(GTWStringRef& out);
    unsigned long qop();
    // A copy of the user name taken under the session lock, for tasks that found the session
    // through the table's iteration (which neither locks nor counts it).
    int copyUserName(GTWString* out);

    // ---- events
    int registerForEvents(GTWModuleIF* module);
    int deregisterFromEvents(GTWModuleIF* module);
    int handleEvent(events_t event, GTWProxyTransaction* transaction);

    int clone(GTWSession* target, bool moveData, bool swapIDs);

    // ---- session ids and the global table
    int getSessionID(GTWStringRef& out);
    int getAnnotatedSessionID(GTWStringRef& out);
    // The session's reference in the audit records ("vrtrc sessionid"): the keyed digest of
    // the annotated session id (VRAuditSessionRef, platform/vraudutl/session_ref.h), never the
    // id, which is a bearer secret; the same for every record of the session, "" without an
    // id. The key is [aznapi-configuration] audit-session-id-key of kswebgtw.conf (optional,
    // may be stored obfuscated; taken by the module manager as each virtual host starts),
    // else 32 random bytes drawn once per process.
    std::string auditSessionRef();
    int setSessionID(const GTWStringRef* id);
    int removeFromSessionTable();
    static int locateSession(const GTWStringRef& id, GTWSession** out);
    static int getFirstSession(GTWSession** out, bool forWrite);
    static int getNextSession(GTWSession** out);
    static int iteratorDone();
    static void initSessions();
    static void initializeStatics();
    // Sessions filed in the table.
    static uint32_t tableEntries();

    int lock(bool countReference);
    int unlock();
    bool isLockedByMe() { return m_sessionLock.isLockedByMe(); }

  private:
    friend class GTWSessionCredAttribute;
    friend class GTWSessionMRUQueue;
    friend struct GTWSessionRefCount;
    friend class GTWSessionRef;
    friend class GTWSessionTestAccess;

    bool registerCredAttribute(GTWSessionCredAttribute* attribute);
    void unregisterCredAttribute(GTWSessionCredAttribute* attribute);
    void resetCredAttributes();
    void traceSession();
    int createSessionID();
    void registerBuiltins();
    void fileInTable();
    void removeFromTableLocked();
    void writeAuditRecord();

    void incRefCnt() { m_refCount.fetch_add(1); }
    // The references left.
    int decRefCnt() { return m_refCount.fetch_sub(1) - 1; }
    int getRefCnt() const { return m_refCount.load(); }

    GTWTime* m_clock;
    int m_vhostIndex;
    GTWModuleIF* m_module;
    GTWAllocator* m_allocator;
    GTWSessionDataMgr m_dataMgr;
    GTWLWLock m_sessionLock;
    GTWSessionCredData m_credData;
    GTWSessionAuthData m_authData;
    GTWSessionTransData m_transData;
    UserName m_userName;
    QoP m_qop;
    GTWSessionCredAttribute m_userUUID;

    // Read without the session lock by the cache's time-out sweep.
    std::atomic<int32_t> m_idleTimeout{0};
    int32_t m_lifetimeTimeout = 0;
    std::atomic<int64_t> m_idleExpiration{0};
    uint32_t m_authnLevel = 0;
    bool m_stored = false;
    bool m_shouldBeStored = false;
    // Read by cache look-ups under the bucket lock while a request ends the session under its own.
    std::atomic<bool> m_terminated{false};
    bool m_storeAgain = false;
    bool m_concurrentPolicy = true;
    gtw_storage_mode m_storageMode = gtw_storage_replace;
    terminationReason_t m_terminationReason = noReason;
    GTWList<GTWModuleIF> m_eventModules;
    GTWSessionCredAttribute** m_credAttributes = nullptr;
    int32_t m_credAttributeCount = 0;
    int32_t m_credAttributeRoom = 0;
    // References of transactions, the table's look-ups and the caches' look-ups; sequentially
    // consistent, so a count read after the session left the table and its cache list sees
    // every reference taken before.
    std::atomic<int32_t> m_refCount{0};
    // Whether the session is filed in the table (guarded by the table lock).
    bool m_filed = false;
};

class GTWSessionRef {
  public:
    GTWSessionRef() = default;
    // A reference holds one reference of its session and lets it go once: it can be handed on
    // (the source is left empty) but never copied.
    GTWSessionRef(const GTWSessionRef&) = delete;
    GTWSessionRef& operator=(const GTWSessionRef&) = delete;
    GTWSessionRef(GTWSessionRef&& other) noexcept;
    GTWSessionRef& operator=(GTWSessionRef&& other) noexcept;
    ~GTWSessionRef();

    GTWSession* getSession() const { return m_session; }
    int setSession(GTWSession* session);
    int releaseSession();
    int destroySession();
    bool shouldStoreSession() const { return m_session != nullptr && m_session->needsStoring(); }
    int getSessionIdx() const { return m_sessionIdx; }
    void setSessionIdx(int idx) { m_sessionIdx = idx; }
    int getAuthModuleID() const { return m_authModuleID; }
    void setAuthModuleID(int id) { m_authModuleID = id; }
    bool isOldSession() const { return m_oldSession; }
    void setIsOldSession(bool v) { m_oldSession = v; }

  private:
    GTWSession* m_session = nullptr;
    int m_sessionIdx = -1;
    int m_authModuleID = -1;
    bool m_oldSession = false;
};
