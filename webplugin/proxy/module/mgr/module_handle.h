// GTWModuleHandle: one loaded module of a virtual host. It finds and loads the module's library
// along the manager's search path, creates the GTWModule through the library's factory (or a
// plain one when the library has none), wires and initialises it, and resolves the kind
// factories for the kind handles, which enter themselves into its interface-handle set. The
// handle owns the module object and destroys it at shutdown; it does not own the kind handles.
// Libraries are never unloaded.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/proxy/module/framework/module_kinds.h"

class GTWAuthModuleHandle;
class GTWPostAuthznModuleHandle;
class GTWPreAuthznModuleHandle;
class GTWResponseModuleHandle;
class GTWSessionModuleHandle;
class GTWTransactionModuleHandle;
class GTWModuleIFHandle;

// The kind handles of one module, in kind order.
struct GTWModuleIFHandleSet {
    GTWAuthModuleHandle* auth = nullptr;
    GTWSessionModuleHandle* session = nullptr;
    GTWPreAuthznModuleHandle* preAuthzn = nullptr;
    GTWPostAuthznModuleHandle* postAuthzn = nullptr;
    GTWResponseModuleHandle* response = nullptr;
    GTWTransactionModuleHandle* transaction = nullptr;
};

class GTWModuleHandle {
  public:
    GTWModuleHandle() = default;
    // Copies share the library and the module object.
    GTWModuleHandle(const GTWModuleHandle&) = default;
    GTWModuleHandle& operator=(const GTWModuleHandle&) = default;
    virtual ~GTWModuleHandle();

    virtual int initialize(const GTWLCPStringRef& libraryName,
                           const GTWList<GTWLCPString>& searchPath, GTWTrace* trace,
                           const GTWStringRef& moduleName, const GTWVirtualHostConfig* vhostConfig,
                           GTWConfigMgr* configMgr, GTWTime* clock, GTWLWLockMgr* lockMgr,
                           GTWSessionDataKeyManager* keyMgr,
                           GTWHashTable<GTWString, GTWModuleURIData>* uris,
                           GTWSet<GTWPermInfo>* permInfo,
                           GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>* permInfoHandlers,
                           GTWSet<GTWAznSvc>* aznSvcs, GTWAllocator* sessionAllocator,
                           unsigned int* configFlags);
    virtual int finalize();
    virtual int shutdown();

    int loadModuleCreate(gtw_module_create_fn* factory);
    int loadAuthModuleCreate(gtw_auth_module_create_fn* factory);
    int loadSessionModuleCreate(gtw_session_module_create_fn* factory);
    int loadPreAuthznModuleCreate(gtw_pre_authzn_module_create_fn* factory);
    int loadPostAuthznModuleCreate(gtw_post_authzn_module_create_fn* factory);
    int loadResponseModuleCreate(gtw_response_module_create_fn* factory);
    int loadTransactionModuleCreate(gtw_transaction_module_create_fn* factory);

    bool isReloadable() const { return m_module != nullptr && m_module->isReloadable(); }
    int getDependencies() const { return m_module != nullptr ? m_module->getDependencies() : 0; }
    GTWString name() const { return m_module != nullptr ? m_module->name() : GTWString(); }
    GTWString virtualHostName() const {
        return m_module != nullptr ? m_module->virtualHostName() : GTWString();
    }
    const GTWVirtualHostConfig* virtualHostConfig() const {
        return m_module != nullptr ? m_module->virtualHostConfig() : nullptr;
    }
    const GTWLCPString& libraryName() const { return m_libraryName; }
    GTWModule* module() const { return m_module; }
    GTWModuleIFHandleSet getInterfaceHandles() const { return m_interfaceHandles; }

    // Loads the common module library from the program directory (exported; nothing in the
    // server calls it) and forgets it again.
    static int initializeADKModule(bool quiet);
    static int shutdownADKModule();

  private:
    friend class GTWModuleIFHandle;
    void setInterfaceHandles(const GTWModuleIFHandleSet* handles) {
        m_interfaceHandles = *handles;
    }
    int resolve(const char* symbol, const char* caller, void** address, void* common);

    GTWTrace* m_trace = nullptr;
    GTWModuleIFHandleSet m_interfaceHandles;
    void* m_library = nullptr;
    GTWModule* m_module = nullptr;
    GTWLCPString m_libraryName;
    int m_usesCommonFactories = 0;

    static void* m_adk_moduleHandle;
    static gtw_module_create_fn m_adk_gtw_module_create;
    static gtw_auth_module_create_fn m_adk_gtw_auth_module_create;
    static gtw_session_module_create_fn m_adk_gtw_session_module_create;
    static gtw_pre_authzn_module_create_fn m_adk_gtw_pre_authzn_module_create;
    static gtw_post_authzn_module_create_fn m_adk_gtw_post_authzn_module_create;
    static gtw_response_module_create_fn m_adk_gtw_response_module_create;
    static gtw_transaction_module_create_fn m_adk_gtw_transaction_module_create;
};

// The manager's dependency check of one kind bit of a module: logs the kind's "must also be
// configured" message and, for every kind handle of the module that requires the bit, its
// "failed the previous dependency check" message, and sets status to 0x35F021B0.
void gtw_check_module_dependency(int dependencies, int bit, const GTWModuleIFHandleSet& handles,
                                 const GTWString& moduleName, const GTWString& vhostName,
                                 int* status);
