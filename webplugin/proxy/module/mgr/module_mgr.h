// GTWModuleMgr: the module manager of one protected virtual host. initialize reads which
// modules the host uses and of which kinds, loads each module library once (GTWModuleHandle),
// builds one ordered chain of kind handles per kind (authentication handles by level, unauth
// last at level 0), checks the modules' kind dependencies and starts the host's session
// time-out thread; finalize runs the modules' second phase; shutdown stops the thread and
// releases everything in reverse. The manager owns its handles, lock pool, cached clock, key
// registry, session allocator and URI registry. The permission-information and
// authorization-service sets are shared by all hosts and emptied by the last shutdownCommon.
// The chains are built on one thread before requests run and only read afterwards.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ksz/zarray_list.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/threads/lwlock.h"
#include "webplugin/proxy/module/mgr/module_if_handle.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"
#include "webplugin/proxy/module/session/session_data_kinds.h"

class GTWProxyTransaction;
class GTWProxyDecision;
class GTWSessionRef;

// Finds a loaded module by its module id (exact, case-sensitive).
class GTWModuleListKey {
  public:
    explicit GTWModuleListKey(const GTWStringRef& id) : m_id(id) {}
    int compare(const GTWModuleHandle& handle) const;

  private:
    const GTWStringRef& m_id;
};

class GTWModuleMgr {
  public:
    GTWModuleMgr();
    GTWModuleMgr(const GTWModuleMgr&) = delete;
    GTWModuleMgr& operator=(const GTWModuleMgr&) = delete;
    virtual ~GTWModuleMgr();

    // Process-wide set-up and tear-down, counted: the class allocators of the session keys
    // and string data and the global session table.
    static int initializeCommon();
    static int shutdownCommon();

    // Sets the manager up and configures it; the manager counts as initialised afterwards
    // whatever the result.
    int initialize(const GTWVirtualHostConfig& config, GTWConfigMgr& configMgr,
                   GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>& permInfoHandlers);
    // Second phase of every loaded module and kind handle.
    int finalize();
    int shutdown();
    // Body of the session time-out thread: until shutdown asks it to stop, waits for the
    // granularity and expires the sessions of every session module.
    int checkSessionTimeouts();

    bool isURIRegistered(const GTWString& uri, int mask) const;
    // The same for a request's URI as it stands: no copy while no module registered any.
    bool isURIRegistered(const GTWStringRef& uri, int mask) const;
    const GTWHashTable<GTWString, GTWModuleURIData>& getRegisteredURIs() const {
        return m_registeredURIs;
    }
    unsigned int getConfigFlags() const { return m_configFlags; }
    void setConfigFlags(unsigned int flags) { m_configFlags = flags; }
    GTWAllocator* sessionAllocator() { return &m_sessionAllocator; }
    static GTWSet<GTWPermInfo>& getPermInfo() { return m_permInfoSet; }
    static GTWSet<GTWAznSvc>& getAznSvc() { return m_aznSvcSet; }

    // What the per-transaction chains read.
    const ZArrayList_7_0_0& sessionHandles() const { return m_sessionHandles; }
    const GTWHashTable<GTWHashKeyT<unsigned int>, GTWAuthModuleHandle>& authHandles() const {
        return m_authHandles;
    }
    // The first authentication handle of a level, or null.
    GTWAuthModuleHandle* authHandle(unsigned int level) const;
    int32_t highestAuthLevel() const { return m_highestAuthLevel; }
    const ZArrayList_7_0_0& preAuthznHandles() const { return m_preAuthznHandles; }
    const ZArrayList_7_0_0& postAuthznHandles() const { return m_postAuthznHandles; }
    const ZArrayList_7_0_0& responseHandles() const { return m_responseHandles; }
    const ZArrayList_7_0_0& transactionHandles() const { return m_transactionHandles; }
    GTWSearchableList<GTWModuleHandle, GTWModuleListKey>& loadedModules() {
        return m_loadedModules;
    }
    const GTWList<GTWLCPString>& librarySearchPath() const { return m_searchPath; }
    bool verifyStepUpUser() const { return m_verifyStepUpUser; }
    bool retainStepUpSession() const { return m_retainStepUpSession; }
    int32_t sessionTimeoutGranularity() const { return m_granularity; }
    GTWTime* clock() const { return m_clock; }
    GTWSessionDataKeyManager& keyMgr() { return m_keyMgr; }
    GTWLWLockMgr& lockMgr() { return m_locks; }
    const GTWVirtualHostConfig* virtualHostConfig() const { return m_vhostConfig; }
    bool timeoutThreadRunning() const { return m_threadRunning; }

    // Per-transaction chains (module_chains.cpp): each asks the modules of one kind in
    // configured order and turns their statuses into the chain's result.
    int getSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int getSecondarySession(GTWProxyTransaction* transaction, GTWSessionRef* primaryRef,
                            GTWSessionRef* secondaryRef);
    int authenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     GTWSessionRef* primaryRef);
    int reauthenticate(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                       bool multiFactor);
    int upgradeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                       unsigned int level, bool multiFactor, bool reauth, int singleLevel);
    int handleTransaction(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                        GTWProxyDecision* decision);
    int handlePostAuthzn(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                         GTWProxyDecision* decision);
    bool shouldStoreSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int storeSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int logoutSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int handleResponse(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    int createSessionKey(const GTWStringRef& dataName, const GTWStringRef& instanceName,
                         int* key, GTWSessionDataCreator* creator);

  private:
    using LibraryTable = GTWHashTable<GTWString, GTWLCPString>;
    using TextTable = GTWHashTable<GTWString, GTWString>;

    int configure();
    int getModuleHandle(const GTWLCPString& libraryName, const GTWStringRef& moduleID,
                        GTWModuleHandle** handle);
    // The loaded module of a module id, found through its library entry (QLBIC0215E and
    // 0x35F020D6 without one).
    int moduleFor(const std::string& id, const LibraryTable& libraries, GTWModuleHandle** handle);
    int configureKind(int kind, const TextTable& defining, const LibraryTable& libraries);
    int configureAuthentication(const TextTable& defining, LibraryTable& libraries,
                                TextTable& levels);
    int checkDependencies();
    int startTimeoutThread();
    std::string vhostName() const;
    int doAuthenticate(GTWAuthModuleHandle* handle, unsigned int level,
                       GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                       bool secondary, int primaryID);
    int authenticationResult(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                             int status);
    void logout(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef);
    // The module's own authentication asked for by an authorization module (0x35F02189).
    int ownAuthentication(GTWModuleIFHandle* handle, GTWProxyTransaction* transaction,
                          GTWSessionRef* sessionRef, GTWProxyDecision* decision, bool checkRef);
    // 0x35F0218A: an authenticated user by any module.
    int anyAuthentication(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                          GTWProxyDecision* decision);
    void stopTimeoutThread();
    void releaseAuthHandles();
    static void* timeoutThreadMain(void* manager);

    const GTWVirtualHostConfig* m_vhostConfig = nullptr;
    GTWLWLockMgr m_locks;
    ZArrayList_7_0_0 m_sessionHandles{10, true};
    GTWHashTable<GTWHashKeyT<unsigned int>, GTWAuthModuleHandle> m_authHandles;
    int32_t m_highestAuthLevel = 0;
    ZArrayList_7_0_0 m_preAuthznHandles{10, true};
    ZArrayList_7_0_0 m_postAuthznHandles{10, true};
    ZArrayList_7_0_0 m_responseHandles{10, true};
    ZArrayList_7_0_0 m_transactionHandles{10, true};
    GTWSearchableList<GTWModuleHandle, GTWModuleListKey> m_loadedModules{true};
    pthread_t m_timeoutThread{};
    bool m_threadRunning = false;
    GTWConfigMgr* m_configMgr = nullptr;
    GTWTime* m_clock = nullptr;
    GTWSessionDataKeyManager m_keyMgr;
    int32_t m_granularity = 60;
    GTWCachingAllocator m_sessionAllocator;
    GTWTrace* m_trace = nullptr;
    GTWList<GTWLCPString> m_searchPath{true};
    GTWHashTable<GTWString, GTWModuleURIData> m_registeredURIs;
    GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>* m_permInfoHandlers = nullptr;
    unsigned int m_configFlags = 0;
    bool m_verifyStepUpUser = true;
    bool m_retainStepUpSession = false;
    bool m_initialized = false;
    // Something was built that shutdown has not released yet.
    bool m_live = false;

    // The time-out thread's stop request and its wait.
    std::mutex m_stopLock;
    std::condition_variable m_stopSignal;
    bool m_stopRequested = false;

    // The built-in session data kinds' creators, on the session allocator.
    GTWSessionCredData::Creator m_credCreator{&m_sessionAllocator};
    GTWSessionAuthData::Creator m_authCreator{&m_sessionAllocator};
    GTWSessionTransData::Creator m_transCreator{&m_sessionAllocator};

    static GTWSet<GTWPermInfo> m_permInfoSet;
    static GTWSet<GTWAznSvc> m_aznSvcSet;
    static int m_commonUses;
};
