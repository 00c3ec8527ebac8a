// Module objects of the plug-in side: a configured module of a virtual host is one GTWModule
// plus one kind interface (a GTWModuleIF through its kind base) per kind the library offers.
// Module libraries override virtual operations by position, so the slot orders below are the
// contract. The module manager owns the registries, the lock pool, the clock and the session
// allocator these objects point at; a module only points at them.
#pragma once

#include <cstdint>

#include "platform/vraudutl/audit.h"
#include "webplugin/core/buffers/string.h"

class GTWAllocator;
class GTWAuthModule;
class GTWAznSvc;
class GTWConfigMgr;
class GTWLWLockMgr;
class GTWModuleIF;
class GTWModuleTestFixture;
class GTWModuleURIData;
class GTWPermInfo;
class GTWPermInfoHandler;
class GTWPostAuthznModule;
class GTWPreAuthznModule;
class GTWProxyTransaction;
class GTWResponseModule;
class GTWSession;
class GTWSessionDataKeyManager;
class GTWSessionModule;
class GTWTime;
class GTWTrace;
class GTWTransactionModule;
class GTWVirtualHostConfig;
template <class K, class T>
class GTWHashTable;
template <class T>
class GTWSet;

// The six kind interfaces of one module, in kind order.
struct GTWModuleIFSet {
    GTWAuthModule* auth = nullptr;
    GTWSessionModule* session = nullptr;
    GTWPreAuthznModule* preAuthzn = nullptr;
    GTWPostAuthznModule* postAuthzn = nullptr;
    GTWResponseModule* response = nullptr;
    GTWTransactionModule* transaction = nullptr;
};

class GTWModule {
  public:
    GTWModule() = default;
    // slot 0
    virtual ~GTWModule() = default;
    // slot 1
    virtual int initialize() { return 0; }
    // slot 2
    virtual int finalize() { return 0; }
    // slot 3
    virtual int shutdown() { return 0; }
    // slot 4
    virtual bool isReloadable() { return false; }

    GTWSessionDataKeyManager* keyMgr() const { return m_keyMgr; }
    GTWLWLockMgr* lockMgr() const { return m_lockMgr; }
    GTWTime* clock() const { return m_clock; }
    GTWAllocator* sessionAllocator() const { return m_sessionAllocator; }
    VRAuditSink successAuditSink() const { return m_successAuditSink; }
    VRAuditSink failureAuditSink() const { return m_failureAuditSink; }
    const GTWString& getName() const { return m_name; }
    GTWTrace* trace() const { return m_trace; }

  protected:
    friend class GTWModuleTestFixture;

    const GTWVirtualHostConfig* m_vhostConfig = nullptr;
    GTWConfigMgr* m_configMgr = nullptr;
    GTWTrace* m_trace = nullptr;
    GTWString m_name;
    GTWString m_libraryPath;
    GTWString m_vhostName;
    GTWSessionDataKeyManager* m_keyMgr = nullptr;
    GTWLWLockMgr* m_lockMgr = nullptr;
    GTWTime* m_clock = nullptr;
    VRAuditSink m_successAuditSink = nullptr;
    VRAuditSink m_failureAuditSink = nullptr;
    GTWModuleIFSet m_interfaces;
    GTWHashTable<GTWString, GTWModuleURIData>* m_uriRegistry = nullptr;
    GTWSet<GTWPermInfo>* m_permInfoSet = nullptr;
    GTWSet<GTWAznSvc>* m_aznSvcSet = nullptr;
    GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>* m_permInfoHandlers = nullptr;
    uint32_t* m_configFlags = nullptr;
    GTWAllocator* m_sessionAllocator = nullptr;
};

class GTWModuleIF {
  public:
    GTWModuleIF() = default;
    // slot 0
    virtual ~GTWModuleIF() = default;
    // slot 1
    virtual int initialize() { return 0; }
    // slot 2
    virtual int finalize() { return 0; }
    // slot 3
    virtual int shutdown() = 0;
    // slot 4: kinds (bits 1, 2, 4, 8, 16, 32) the same module must also be configured as.
    virtual int getDependencies() const { return 0; }
    // slot 5: session events (GTWSession::events_t) of sessions this interface registered on.
    virtual int handleEvent(int event, GTWSession* session, GTWProxyTransaction* transaction);

    GTWModule* getModule() const { return m_module; }
    GTWSessionDataKeyManager* keyMgr() const {
        return m_module != nullptr ? m_module->keyMgr() : nullptr;
    }
    VRAuditSink successAuditSink() const {
        return m_module != nullptr ? m_module->successAuditSink() : nullptr;
    }
    GTWTime* clock() const { return m_clock; }
    GTWLWLockMgr* lockMgr() const { return m_lockMgr; }

  protected:
    // slot 6
    virtual int finalizeBase() { return 0; }
    // slot 7
    virtual int handleAuditEvent(int event, const char* data);

    friend class GTWModuleTestFixture;

    GTWString m_vhostName;
    GTWString m_moduleName;
    GTWTrace* m_trace = nullptr;
    GTWTime* m_clock = nullptr;
    GTWConfigMgr* m_configMgr = nullptr;
    GTWLWLockMgr* m_lockMgr = nullptr;
    GTWModule* m_module = nullptr;
};
