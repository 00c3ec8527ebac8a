/*
 * Loads an optional request-module library, resolves its four entry points and forwards requests
 * and responses to them. The function pointers are set only while a library is loaded, so without
 * one doRequest and doResponse answer 0. Failure paths after a successful open go through
 * shutdown, which also serves the destructor.
 */
#include "reverseproxy/daemon/ras/vx_module_mgr.h"

#include <cstdlib>
#include <string>

#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/azn/ksw_shlib.h"
#include "webruntime/webcore/rte_log.h"

namespace {
constexpr uint32_t kOpenFailed = 0x38CF0825;     // NTXWA2085E
constexpr uint32_t kSymbolMissing = 0x38CF0826;  // NTXWA2086E
}  // namespace

VxModuleMgr::~VxModuleMgr() {
    shutdown();
}

uint32_t VxModuleMgr::initialize(const char* library, const char* config_file,
                                 uint32_t* start_flags) {
    // This returns before the unloading below, so a call without a path leaves a loaded library in
    // place.
    if (library == nullptr || *library == '\0') {
        return 0;
    }
    if (m_library != nullptr) {
        shutdown();
    }
    std::string path = library;
    const char* root = vx_cfg.server_server_root;
    // Root "/opt/srv" and "lib/m.so" give "/opt/srv/lib/m.so"; without a root the path goes to the
    // loader as given.
    if (path[0] != '/' && root != nullptr && *root != '\0') {
        path = std::string(root) + "/" + path;
    }
    char* error = nullptr;
    if (ksw_shlib_open(path.c_str(), &m_library, &error) == 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kOpenFailed, "%s%s", path.c_str(),
                error != nullptr ? error : "");
        free(error);
        m_library = nullptr;
        return VX_MODULE_OPEN_FAILED;
    }
    struct {
        const char* name;
        void** slot;
    } const entries[] = {
        {"vxmodule_initialize", reinterpret_cast<void**>(&m_initialize)},
        {"vxmodule_shutdown", reinterpret_cast<void**>(&m_shutdown)},
        {"vxmodule_dorequest", reinterpret_cast<void**>(&m_dorequest)},
        {"vxmodule_doresponse", reinterpret_cast<void**>(&m_doresponse)},
    };
    // Order matters: vxmodule_shutdown is resolved before the request entries, so when one of
    // those is missing, shutdown can still call it.
    for (const auto& entry : entries) {
        if (ksw_shlib_resolve(&m_library, entry.name, entry.slot, &error) == 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kSymbolMissing, "%s%s%s", entry.name,
                    path.c_str(), error != nullptr ? error : "");
            free(error);
            shutdown();
            return VX_MODULE_SYMBOL_MISSING;
        }
    }
    uint32_t status = m_initialize(start_flags, config_file);
    if (status != 0) {
        // The library's own shutdown runs even after its initialise call failed.
        shutdown();
    }
    return status;
}

// A second call does nothing, as the first one clears every pointer; they would otherwise point
// into an unloaded library.
uint32_t VxModuleMgr::shutdown() {
    if (m_library != nullptr) {
        if (m_shutdown != nullptr) {
            m_shutdown();
        }
        ksw_shlib_close(m_library);
    }
    m_library = nullptr;
    m_initialize = nullptr;
    m_shutdown = nullptr;
    m_dorequest = nullptr;
    m_doresponse = nullptr;
    return 0;
}

uint32_t VxModuleMgr::doRequest(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                                ClientConnection* holder) {
    return m_dorequest != nullptr ? m_dorequest(context, request, response, holder) : 0;
}

uint32_t VxModuleMgr::doResponse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                                 ClientConnection* holder) {
    return m_doresponse != nullptr ? m_doresponse(context, request, response, holder) : 0;
}
