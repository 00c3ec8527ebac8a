// VxModuleMgr: the optional request-module library of [server] request-module-library, which
// sees every parsed request before the daemon handles it and every response after. The daemon
// owns one; initialize and shutdown run on the main thread while no worker runs, doRequest and
// doResponse on every worker thread without a lock (the library must allow that).
#pragma once

#include <cstdint>

struct h_s_t;
class HTTPRequest;
class HTTPResponse;
class ClientConnection;

// Entry points of a request-module library (C linkage, all four required).
extern "C" {
typedef uint32_t (*vxmodule_initialize_t)(uint32_t* start_flags, const char* config_file);
typedef void (*vxmodule_shutdown_t)();
typedef uint32_t (*vxmodule_request_t)(h_s_t* context, HTTPRequest* request,
                                       HTTPResponse* response, ClientConnection* holder);
}

inline constexpr uint32_t VX_MODULE_OPEN_FAILED = 0x38cf0823;
inline constexpr uint32_t VX_MODULE_SYMBOL_MISSING = 0x38cf0824;

class VxModuleMgr {
  public:
    VxModuleMgr() = default;
    ~VxModuleMgr();
    VxModuleMgr(const VxModuleMgr&) = delete;
    VxModuleMgr& operator=(const VxModuleMgr&) = delete;

    // Loads the library (a relative path is taken against [server] server-root) and runs its
    // vxmodule_initialize; a null or empty path loads nothing. 0, VX_MODULE_OPEN_FAILED,
    // VX_MODULE_SYMBOL_MISSING or the library's own status.
    uint32_t initialize(const char* library, const char* config_file, uint32_t* start_flags);
    uint32_t shutdown();
    uint32_t doRequest(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* holder);
    uint32_t doResponse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* holder);
    bool isLoaded() const { return m_library != nullptr; }

  private:
    void* m_library = nullptr;
    vxmodule_initialize_t m_initialize = nullptr;
    vxmodule_shutdown_t m_shutdown = nullptr;
    vxmodule_request_t m_dorequest = nullptr;
    vxmodule_request_t m_doresponse = nullptr;
};
