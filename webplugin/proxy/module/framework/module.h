// Module objects of the plug-in side: a configured module of a virtual host is one GTWModule
// plus one kind interface (a GTWModuleIF through its kind base, module_kinds.h and
// session_module.h) per kind the library offers and the host configures. Module libraries
// override virtual operations by position, so the declaration order of the virtual operations
// below is the contract and must not change. The module manager owns the registries, the lock
// pool, the clock, the key registry and the session allocator these objects point at; a
// module only points at them. Registered records are copies owned by the registries.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/vraudutl/audit.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/sundry/authn_util.h"

class GTWAllocator;
class GTWAuthModule;
class GTWConfigMgr;
class GTWLWLockMgr;
class GTWModuleHandle;
class GTWModuleIF;
class GTWModuleIFHandle;
class GTWModuleTestFixture;
class GTWPostAuthznModule;
class GTWPreAuthznModule;
class GTWProxyDecision;
class GTWProxyTransaction;
class GTWResponseModule;
class GTWSession;
class GTWSessionData;
class GTWSessionDataCreator;
class GTWSessionDataKeyManager;
class GTWSessionModule;
class GTWSessionRef;
class GTWTime;
class GTWTrace;
class GTWTransactionModule;
class GTWVirtualHostConfig;
template <class K, class T>
class GTWHashTable;
template <class T>
class GTWList;
template <class T>
class GTWSet;

// Kind bits of getDependencies and kind indexes of the interface and handle sets.
enum GTWModuleKind : int {
    gtw_module_kind_auth = 0,
    gtw_module_kind_session = 1,
    gtw_module_kind_pre_authzn = 2,
    gtw_module_kind_post_authzn = 3,
    gtw_module_kind_response = 4,
    gtw_module_kind_transaction = 5,
};
inline constexpr int GTW_MODULE_DEP_AUTH = 1;
inline constexpr int GTW_MODULE_DEP_SESSION = 2;
inline constexpr int GTW_MODULE_DEP_PRE_AUTHZN = 4;
inline constexpr int GTW_MODULE_DEP_POST_AUTHZN = 8;
inline constexpr int GTW_MODULE_DEP_RESPONSE = 16;
inline constexpr int GTW_MODULE_DEP_TRANSACTION = 32;

// Kinds of a URI registration (bit 1: the plug-in forwards POST data to it; bit 2: requests
// for it bypass the access decision).
inline constexpr int GTW_URI_POST = 1;
inline constexpr int GTW_URI_BYPASS_DECISION = 2;

// The six kind interfaces of one module, in kind order.
struct GTWModuleIFSet {
    GTWAuthModule* auth = nullptr;
    GTWSessionModule* session = nullptr;
    GTWPreAuthznModule* preAuthzn = nullptr;
    GTWPostAuthznModule* postAuthzn = nullptr;
    GTWResponseModule* response = nullptr;
    GTWTransactionModule* transaction = nullptr;
};

// The value of the URI registry.
struct GTWModuleURIData {
    int32_t kind = 0;
    int32_t flags = 0;
};

// A permission-information handler, called when a decision returns its attribute.
typedef int (*gtw_perm_info_handler_fn)(void* arg, GTWProxyTransaction* transaction,
                                        GTWSessionRef* sessionRef, GTWProxyDecision* decision,
                                        unsigned int flags);
struct GTWPermInfoHandler {
    gtw_perm_info_handler_fn handler = nullptr;
    void* arg = nullptr;
};

// A permission-information attribute name (compared without case) and its scope.
class GTWPermInfo {
  public:
    GTWPermInfo() = default;
    GTWPermInfo(const GTWCaseStringRef& name, int32_t scope) : m_name(name), m_scope(scope) {}
    GTWPermInfo(const GTWPermInfo&) = default;
    GTWPermInfo& operator=(const GTWPermInfo&) = default;
    virtual ~GTWPermInfo() = default;

    const GTWCaseString& getName() const { return m_name; }
    int32_t getScope() const { return m_scope; }
    int compare(const GTWPermInfo& other) const { return m_name.compare(other.m_name); }

  protected:
    GTWCaseString m_name;
    int32_t m_scope = 0;
};

// An authorization service a module asks the server to load, keyed by its name (no case).
class GTWAznSvc {
  public:
    GTWAznSvc() = default;
    GTWAznSvc(uint32_t type, const GTWCaseStringRef& name, const GTWStringRef& text)
        : m_type(type), m_name(name), m_text(text) {}
    GTWAznSvc(const GTWAznSvc&) = default;
    GTWAznSvc& operator=(const GTWAznSvc&) = default;
    virtual ~GTWAznSvc() = default;

    uint32_t getType() const { return m_type; }
    const GTWCaseString& getName() const { return m_name; }
    const GTWString& getText() const { return m_text; }
    const GTWString& getExtraText() const { return m_extra; }
    int compare(const GTWAznSvc& other) const { return m_name.compare(other.m_name); }

  protected:
    friend class GTWModule;
    uint32_t m_type = 0;
    GTWCaseString m_name;
    GTWString m_text;
    GTWString m_extra;
};

class GTWModule {
  public:
    GTWModule() = default;
    GTWModule(const GTWModule&) = default;
    GTWModule& operator=(const GTWModule&) = default;
    // slot 0
    virtual ~GTWModule() = default;
    // slot 1: module-wide configuration.
    virtual int initialize() { return 0; }
    // slot 2: attaches the module's two audit sinks; never fails.
    virtual int finalize();
    // slot 3: detaches the sinks that are set.
    virtual int shutdown();
    // slot 4
    virtual bool isReloadable() { return false; }

    const GTWString& name() const { return m_name; }
    const GTWString& getName() const { return m_name; }
    const GTWString& libraryPath() const { return m_libraryPath; }
    const GTWString& virtualHostName() const { return m_vhostName; }
    const GTWVirtualHostConfig* virtualHostConfig() const { return m_vhostConfig; }
    GTWConfigMgr* configMgr() const { return m_configMgr; }
    GTWSessionDataKeyManager* keyMgr() const { return m_keyMgr; }
    GTWLWLockMgr* lockMgr() const { return m_lockMgr; }
    GTWTime* clock() const { return m_clock; }
    GTWAllocator* sessionAllocator() const { return m_sessionAllocator; }
    VRAuditSink successAuditSink() const { return m_successAuditSink; }
    VRAuditSink failureAuditSink() const { return m_failureAuditSink; }
    GTWTrace* trace() const { return m_trace; }
    GTWModuleIFSet getInterfaces() const { return m_interfaces; }
    // The OR of the dependency bits of the interfaces the module has.
    int getDependencies() const;

    // The path up to its first '?' registered with kind (GTW_URI_*) and flags; a POST URI
    // registered with flags 0 gets flags 1.
    int registerURI(const GTWString& uri, int kind, int flags);
    int registerPermInfo(const GTWPermInfo& info);
    // The handler table refers to info's name text, which must outlive the registration.
    int registerPermInfoHandler(const GTWPermInfo& info, gtw_perm_info_handler_fn handler,
                                void* arg);
    int registerAznSvc(const GTWAznSvc& svc);
    // Replaces the whole configuration-flag word / clears the given bits of it.
    int registerConfigFlags(unsigned int flags);
    int deRegisterConfigFlags(unsigned int flags);
    int createSessionDataKey(const GTWStringRef& type, const GTWStringRef& instance, int* key,
                             GTWSessionDataCreator* creator);
    int createSessionData(const GTWStringRef& type, const GTWStringRef& instance,
                          GTWSessionData** data, int* key) const;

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

  private:
    friend class GTWModuleHandle;
    friend class GTWModuleIFHandle;

    int initializeBase(const GTWStringRef& name, const GTWStringRef& libraryPath,
                       const GTWVirtualHostConfig* vhostConfig, GTWConfigMgr* configMgr,
                       GTWTime* time, GTWLWLockMgr* lockMgr, GTWSessionDataKeyManager* keyMgr,
                       GTWHashTable<GTWString, GTWModuleURIData>* uris,
                       GTWSet<GTWPermInfo>* permInfo,
                       GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>* permInfoHandlers,
                       GTWSet<GTWAznSvc>* aznSvcs, GTWAllocator* sessionAllocator,
                       unsigned int* configFlags);
    int shutdownBase();
    void setInterfaces(const GTWModuleIFSet* interfaces) { m_interfaces = *interfaces; }
};

class GTWModuleIF {
  public:
    GTWModuleIF();
    GTWModuleIF(const GTWModuleIF& other);
    GTWModuleIF& operator=(const GTWModuleIF&) = default;
    // slot 0
    virtual ~GTWModuleIF() = default;
    // slot 1: pure again in every kind base.
    virtual int initialize() { return 0; }
    // slot 2
    virtual int finalize() { return 0; }
    // slot 3
    virtual int shutdown() = 0;
    // slot 4: kinds (GTW_MODULE_DEP_*) the same module must also be configured as.
    virtual int getDependencies() const { return 0; }
    // slot 5: session events (GTWSession::events_t) of sessions this interface registered on;
    // the base status stops the session's event dispatch.
    virtual int handleEvent(int event, GTWSession* session, GTWProxyTransaction* transaction);

    GTWModule* getModule() const { return m_module; }
    const GTWString& name() const { return m_moduleName; }
    const GTWString& virtualHostName() const { return m_vhostName; }
    GTWSessionDataKeyManager* keyMgr() const {
        return m_module != nullptr ? m_module->keyMgr() : nullptr;
    }
    GTWTime* clock() const { return m_clock; }
    GTWLWLockMgr* lockMgr() const { return m_lockMgr; }
    GTWConfigMgr* configMgr() const { return m_configMgr; }
    GTWTrace* trace() const { return m_trace; }
    // The owning module's pair, for modules that write records of their own.
    VRAuditSink successAuditSink() const {
        return m_module != nullptr ? m_module->successAuditSink() : nullptr;
    }
    VRAuditSink failureAuditSink() const {
        return m_module != nullptr ? m_module->failureAuditSink() : nullptr;
    }

    // A new session of the module's virtual host from the session allocator, or null.
    GTWSession* createSession();

    // A request's own mistake, which the virtual host answers with 400 for the status the
    // caller returns: traced at level 2 and never logged, so that a client cannot fill the log.
    // A malformed Authorization header; a form post without a field it needs.
    void traceBadAuthHeader() const;
    void traceMissingField(const char* field) const;

    int registerURI(const GTWString& uri, int kind, int flags);
    int registerPermInfo(const GTWPermInfo& info);
    int registerPermInfoHandler(const GTWPermInfo& info, gtw_perm_info_handler_fn handler,
                                void* arg);
    int registerAznSvc(const GTWAznSvc& svc);
    int registerConfigFlags(unsigned int flags);
    int deRegisterConfigFlags(unsigned int flags);
    int createSessionDataKey(const GTWStringRef& type, const GTWStringRef& instance, int* key,
                             GTWSessionDataCreator* creator);
    int createSessionData(const GTWStringRef& type, const GTWStringRef& instance,
                          GTWSessionData** data, int* key) const;

    // A credential for userName put into the request's session (made when the reference has
    // none). apiStatus receives the authorization API's status; its failure gives 0x35F02013.
    int buildCredential(GTWProxyTransaction* transaction, GTWStringRef* userName,
                        GTWSessionRef* sessionRef, GTWAuthnType type, bool ipv6support,
                        bool compatIpv4support, azn_creds_h_t* credential,
                        unsigned long* apiStatus);

    // Creates the audit-event registry; run once through the once-control.
    static void initForAuditEvents();

  protected:
    // slot 6
    virtual int finalizeBase() { return 0; }
    // slot 7: audit events of the interfaces of the same virtual host.
    virtual int handleAuditEvent(int event, const char* data);

    int initializeBase(GTWModule* module);
    int shutdownBase();

    // The audit-event registry: interfaces of one virtual host hear each other's events. An
    // interface must deregister before it is deleted; handleAuditEvent runs under the
    // registry's read lock and must not register or deregister.
    int registerForAuditEvents();
    int deregisterFromAuditEvents();
    int processAuditEvent(int event, const char* data);

    friend class GTWModuleTestFixture;
    friend class GTWModuleIFHandle;
    friend class GTWAuthModuleHandle;

    GTWString m_vhostName;
    GTWString m_moduleName;
    GTWTrace* m_trace = nullptr;
    GTWTime* m_clock = nullptr;
    GTWConfigMgr* m_configMgr = nullptr;
    GTWLWLockMgr* m_lockMgr = nullptr;
    GTWModule* m_module = nullptr;

    static GTWHashTable<GTWString, GTWList<GTWModuleIF>>* m_auditEventModules;
    static std::shared_mutex* m_auditEventListLock;
    static std::once_flag m_auditEventInitOnce;
};
