/*
 * Opens a module library, gets a module object out of it, and hands out the factories from which
 * the kind handles later make their interfaces. initialize() has to succeed first, because every
 * symbol lookup goes through resolve(), which refuses while no library is open. The static m_adk_
 * pointers, shared by all handles, are a second source of factories once initializeADKModule() has
 * run; a handle turns to them only if its own library has no gtw_module_create. The free function
 * at the end checks a configured module's dependencies, one kind bit per call.
 */
#include "webplugin/proxy/module/mgr/module_handle.h"

#include <new>
#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/system/shlib.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/mgr/module_if_handle.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"

namespace {

constexpr uint32_t kMsgLoadLibrary = 0x35F0218Du;  // QLBIC0397E
constexpr uint32_t kMsgLoadSymbol = 0x35F0218Eu;   // QLBIC0398E
constexpr int kDependencyFailed = 0x35F021B0;      // QLBIC0432E

}  // namespace

void* GTWModuleHandle::m_adk_moduleHandle = nullptr;
gtw_module_create_fn GTWModuleHandle::m_adk_gtw_module_create = nullptr;
gtw_auth_module_create_fn GTWModuleHandle::m_adk_gtw_auth_module_create = nullptr;
gtw_session_module_create_fn GTWModuleHandle::m_adk_gtw_session_module_create = nullptr;
gtw_pre_authzn_module_create_fn GTWModuleHandle::m_adk_gtw_pre_authzn_module_create = nullptr;
gtw_post_authzn_module_create_fn GTWModuleHandle::m_adk_gtw_post_authzn_module_create = nullptr;
gtw_response_module_create_fn GTWModuleHandle::m_adk_gtw_response_module_create = nullptr;
gtw_transaction_module_create_fn GTWModuleHandle::m_adk_gtw_transaction_module_create = nullptr;

// A virtual call made in a destructor runs this class's shutdown(), even for a derived handle. If
// shutdown() already ran on this handle, both pointers it tests are null and nothing is deleted.
GTWModuleHandle::~GTWModuleHandle() {
    shutdown();
}

// Works in fixed steps: open the library, create the module, give it its surroundings, initialise
// it. A failure after the library is open leaves m_library set, and perhaps m_module too, so
// shutdown() has to run before another attempt gets past the first check.
int GTWModuleHandle::initialize(
    const GTWLCPStringRef& libraryName, const GTWList<GTWLCPString>& searchPath, GTWTrace* trace,
    const GTWStringRef& moduleName, const GTWVirtualHostConfig* vhostConfig,
    GTWConfigMgr* configMgr, GTWTime* clock, GTWLWLockMgr* lockMgr,
    GTWSessionDataKeyManager* keyMgr, GTWHashTable<GTWString, GTWModuleURIData>* uris,
    GTWSet<GTWPermInfo>* permInfo,
    GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler>* permInfoHandlers,
    GTWSet<GTWAznSvc>* aznSvcs, GTWAllocator* sessionAllocator, unsigned int* configFlags) {
    m_trace = trace;
    GTWString utf8Name;
    utf8Name.assignConvertedCPToUTF8(libraryName);
    const std::string name = gtw_std_string(utf8Name);
    if (m_library != nullptr) {
        GTW_TRACE(m_trace, 2, "GTWModuleHandle::initialize- already initialized");
        return static_cast<int>(GTW_S_ALREADY_INIT);
    }
    GTWLCPString found;
    GTWString error;
    uint32_t st = gtw_shlib_open_path(libraryName, searchPath, &m_library, found, error);
    if (st != 0) {
        // A non-null m_library is what marks the handle as initialised, so it is cleared for a
        // failed open to be repeatable.
        m_library = nullptr;
        // Memory shortage goes back to the caller without a log entry. Every other reason for a
        // failed open is logged with its text and reduced to GTW_S_NOT_AVAILABLE.
        if (st == GTW_S_NO_MEMORY)
            return static_cast<int>(st);
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgLoadLibrary, name.c_str(),
                    gtw_std_string(error).c_str());
        GTW_TRACE(m_trace, 2, "GTWModuleHandle::initialize: could not open %s", name.c_str());
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    }
    m_libraryName.assign(found);
    GTW_TRACE(m_trace, 2, "GTWModuleHandle::initialize: found %s at %s", name.c_str(),
              gtw_std_string(found).c_str());

    // Used only in the trace prefix; without a virtual host configuration it is empty and the
    // prefix reads "[:module]".
    const std::string vh = vhostConfig != nullptr ? gtw_std_string(vhostConfig->name()) : std::string();
    const std::string mod = gtw_std_string(moduleName);
    gtw_module_create_fn create = nullptr;
    int rc = loadModuleCreate(&create);
    // A library without a module factory is acceptable. If it exports only gtw_auth_module_create,
    // for example, and no common factory is loaded, it gets a plain GTWModule and its
    // authentication interface is found later by loadAuthModuleCreate().
    if (rc == static_cast<int>(GTW_S_NO_SYMBOL)) {
        m_module = new (std::nothrow) GTWModule;
        if (m_module == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
    } else if (rc != 0) {
        return rc;
    } else {
        rc = create(&m_module);
        // A factory can return 0 and still leave the pointer null. That counts as a failure and is
        // reported as GTW_S_NO_MEMORY, so the code below can rely on m_module.
        if (rc != 0 || m_module == nullptr) {
            GTW_TRACE(m_trace, 2,
                      "[%.*s:%.*s] GTWModuleHandle::initialize - could not create module: 0x%x",
                      static_cast<int>(vh.size()), vh.c_str(), static_cast<int>(mod.size()),
                      mod.c_str(), rc);
            return rc != 0 ? rc : static_cast<int>(GTW_S_NO_MEMORY);
        }
    }
    // The module is told the path at which the library was found, not the configured library name.
    GTWString path;
    path.assignConvertedCPToUTF8(found);
    rc = m_module->initializeBase(moduleName, path, vhostConfig, configMgr, clock, lockMgr, keyMgr,
                                  uris, permInfo, permInfoHandlers, aznSvcs, sessionAllocator,
                                  configFlags);
    if (rc != 0) {
        GTW_TRACE(m_trace, 2,
                  "[%.*s:%.*s] GTWModuleHandle::initialize - could not base init module: 0x%x",
                  static_cast<int>(vh.size()), vh.c_str(), static_cast<int>(mod.size()),
                  mod.c_str(), rc);
        return rc;
    }
    // Comes after initializeBase(), so the module's own initialize() can already use its name,
    // configuration and the shared tables.
    rc = m_module->initialize();
    if (rc != 0) {
        GTW_TRACE(m_trace, 2,
                  "[%.*s:%.*s] GTWModuleHandle::initialize - could not init module: 0x%x",
                  static_cast<int>(vh.size()), vh.c_str(), static_cast<int>(mod.size()),
                  mod.c_str(), rc);
        return rc;
    }
    return 0;
}

// Usable only after a module object exists; before that, and after shutdown(), it answers
// GTW_S_NOT_INITIALIZED.
int GTWModuleHandle::finalize() {
    return m_module != nullptr ? m_module->finalize() : static_cast<int>(GTW_S_NOT_INITIALIZED);
}

// The module's own shutdown() runs before shutdownBase(), the reverse of the start order, so it
// can still use what the base set up. The delete comes last.
int GTWModuleHandle::shutdown() {
    if (m_library != nullptr && m_module != nullptr) {
        m_module->shutdown();
        m_module->shutdownBase();
        delete m_module;
    }
    m_module = nullptr;
    // The library stays mapped: objects it made may still be referenced by pointers to code.
    m_library = nullptr;
    return 0;
}

// Looks up one symbol. A missing symbol is replaced by common if that is not null; any other
// failure is returned as it is, with *address null. caller only names the method in the trace.
int GTWModuleHandle::resolve(const char* symbol, const char* caller, void** address,
                             void* common) {
    *address = nullptr;
    if (m_library == nullptr) {
        GTW_TRACE(m_trace, 2, "GTWModuleHandle::%s- not initialized", caller);
        return static_cast<int>(GTW_S_NOT_INITIALIZED);
    }
    GTWString error;
    uint32_t st = gtw_shlib_resolve(m_library, symbol, address, error);
    if (st == 0)
        return 0;
    *address = nullptr;
    if (st == GTW_S_NO_SYMBOL && common != nullptr) {
        *address = common;
        return 0;
    }
    return static_cast<int>(st);
}

// Passes no common address to resolve(), because it has to see GTW_S_NO_SYMBOL itself in order to
// record that the common factory was taken.
int GTWModuleHandle::loadModuleCreate(gtw_module_create_fn* factory) {
    void* address = nullptr;
    int rc = resolve("gtw_module_create", "loadModuleCreate", &address, nullptr);
    if (rc == static_cast<int>(GTW_S_NO_SYMBOL) && m_adk_gtw_module_create != nullptr) {
        // The kind loaders read this flag, so this method has to run before them. A library with
        // its own gtw_module_create leaves it at 0 and never receives a kind from the common
        // library.
        m_usesCommonFactories = 1;
        *factory = m_adk_gtw_module_create;
        return 0;
    }
    *factory = reinterpret_cast<gtw_module_create_fn>(address);
    return rc;
}

// A kind loader: the library's own factory, or the common library's when this module's
// object came from the common library.
#define GTW_KIND_LOADER(method, type, symbol, common)                                       \
    int GTWModuleHandle::method(type* factory) {                                            \
        void* address = nullptr;                                                            \
        int rc = resolve(symbol, #method, &address,                                         \
                         m_usesCommonFactories != 0 ? reinterpret_cast<void*>(common)       \
                                                    : nullptr);                             \
        *factory = reinterpret_cast<type>(address);                                         \
        return rc;                                                                          \
    }

// The fallback pointer may itself be null. resolve() then treats it as no fallback, and the loader
// returns GTW_S_NO_SYMBOL with a null factory.
GTW_KIND_LOADER(loadAuthModuleCreate, gtw_auth_module_create_fn, "gtw_auth_module_create",
                m_adk_gtw_auth_module_create)
GTW_KIND_LOADER(loadSessionModuleCreate, gtw_session_module_create_fn,
                "gtw_session_module_create", m_adk_gtw_session_module_create)
GTW_KIND_LOADER(loadPreAuthznModuleCreate, gtw_pre_authzn_module_create_fn,
                "gtw_pre_authzn_module_create", m_adk_gtw_pre_authzn_module_create)
GTW_KIND_LOADER(loadPostAuthznModuleCreate, gtw_post_authzn_module_create_fn,
                "gtw_post_authzn_module_create", m_adk_gtw_post_authzn_module_create)
GTW_KIND_LOADER(loadResponseModuleCreate, gtw_response_module_create_fn,
                "gtw_response_module_create", m_adk_gtw_response_module_create)
GTW_KIND_LOADER(loadTransactionModuleCreate, gtw_transaction_module_create_fn,
                "gtw_transaction_module_create", m_adk_gtw_transaction_module_create)
#undef GTW_KIND_LOADER

int GTWModuleHandle::initializeADKModule(bool quiet) {
    if (m_adk_moduleHandle != nullptr)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTWList<GTWLCPString> dirs(true);
    const char* bin = gtw_get_path(GTW_DLL_DIR);
    // The library is looked for in the program directory alone; if that path is unknown, the entry
    // is an empty string.
    auto* dir = new GTWLCPString(bin != nullptr ? bin : "");
    if (dir == nullptr || dirs.append(dir) != 0) {
        delete dir;
        return static_cast<int>(GTW_S_NO_MEMORY);
    }
    GTWLCPString found;
    GTWString error;
    uint32_t st = gtw_shlib_open_path(GTWLCPStringRef("ksgtw-module"), dirs, &m_adk_moduleHandle,
                                      found, error);
    if (st != 0) {
        // Keeps the handle null after a failed open, so that the call can be repeated.
        m_adk_moduleHandle = nullptr;
        if (!quiet)
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgLoadLibrary, "ksgtw-module",
                        gtw_std_string(error).c_str());
        return static_cast<int>(st);
    }
    const std::string path = gtw_std_string(found);
    // Holds the first failure while the remaining symbols are still tried. If the authentication
    // and session factories are both missing, both are logged unless quiet is set, and the
    // authentication failure is returned. The library stays loaded either way.
    int first = 0;
    auto load = [&](const char* symbol, void** out) {
        GTWString err;
        uint32_t rc = gtw_shlib_resolve(m_adk_moduleHandle, symbol, out, err);
        if (rc != 0) {
            *out = nullptr;
            if (!quiet)
                GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMsgLoadSymbol, symbol, path.c_str());
            if (first == 0)
                first = static_cast<int>(rc);
        }
    };
    // One variable serves all lookups. load() nulls it on failure, so a missing symbol cannot
    // inherit the address found for the one before.
    void* a = nullptr;
    load("gtw_module_create", &a);
    m_adk_gtw_module_create = reinterpret_cast<gtw_module_create_fn>(a);
    load("gtw_auth_module_create", &a);
    m_adk_gtw_auth_module_create = reinterpret_cast<gtw_auth_module_create_fn>(a);
    load("gtw_session_module_create", &a);
    m_adk_gtw_session_module_create = reinterpret_cast<gtw_session_module_create_fn>(a);
    load("gtw_post_authzn_module_create", &a);
    m_adk_gtw_post_authzn_module_create = reinterpret_cast<gtw_post_authzn_module_create_fn>(a);
    load("gtw_transaction_module_create", &a);
    m_adk_gtw_transaction_module_create = reinterpret_cast<gtw_transaction_module_create_fn>(a);
    return first;
}

// Clears only the handle, which lets initializeADKModule() load again. The library is not closed
// and the factory pointers keep their addresses.
int GTWModuleHandle::shutdownADKModule() {
    m_adk_moduleHandle = nullptr;
    return 0;
}

// *status is written only on failure, so a caller can start it at 0 and pass the same variable for
// several bits; an earlier failure is not overwritten by a later success.
void gtw_check_module_dependency(int dependencies, int bit, const GTWModuleIFHandleSet& handles,
                                 const GTWString& moduleName, const GTWString& vhostName,
                                 int* status) {
    struct Kind {
        uint32_t missing;
        uint32_t required;
        GTWModuleIFHandle* handle;
    };
    // The order is the bit order: the entry at position i belongs to bit 1 << i, so entries cannot
    // be moved without changing the dependency bits.
    const Kind kinds[6] = {
        {0x35F021ADu, 0x35F023F0u, handles.auth},
        {0x35F021AEu, 0x35F023F1u, handles.session},
        {0x35F02406u, 0x35F023F2u, handles.preAuthzn},
        {0x35F021AFu, 0x35F023F3u, handles.postAuthzn},
        {0x35F02407u, 0x35F023F4u, handles.response},
        {0x35F02426u, 0x35F023FBu, handles.transaction},
    };
    // bit has to be exactly one of the six kind bits. For example, 8 is 1 << 3 and selects the
    // post-authorization entry; 0 or a combination of bits leaves -1 and trips the assert.
    int index = -1;
    for (int i = 0; i < 6; ++i) {
        if (bit == (1 << i))
            index = i;
    }
    GTW_ASSERT(index >= 0);
    if ((dependencies & bit) == 0 || kinds[index].handle != nullptr)
        return;
    const std::string mod = gtw_std_string(moduleName);
    const std::string vh = gtw_std_string(vhostName);
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kinds[index].missing, mod.c_str(), vh.c_str());
    // Names the kinds that caused the demand. If the pre-authorization handle requires bit 1 and
    // there is no authentication handle, 0x35F021AD is logged first and 0x35F023F2 after it.
    for (const Kind& k : kinds) {
        if (k.handle != nullptr && (k.handle->getDependencies() & bit) != 0)
            GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, k.required, mod.c_str(), vh.c_str());
    }
    *status = kDependencyFailed;
}
