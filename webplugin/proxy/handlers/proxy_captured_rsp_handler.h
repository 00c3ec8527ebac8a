// GTWProxyCapturedRspHandler: the authorization server's handler of captured-response
// questions. Every worker thread of the proxy interface calls the one instance: it builds a
// transaction around the captured back-end response (a read-only request and a readable
// response) on a caching allocator from its pool, finds the virtual host by site id and
// protocol and lets a protected host run its response modules; a response that no protected
// host serves goes to the browser unchanged. The handler owns its allocator pool; the host
// list is the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/proxyif/framework/request_manager.h"

class GTWTrace;
class GTWVirtualHostList;
class GTWProxyTransaction;

class GTWProxyCapturedRspHandler : public GTWProxyIFRequestHandler {
  public:
    GTWProxyCapturedRspHandler() = default;
    ~GTWProxyCapturedRspHandler() override = default;

    uint32_t initialize(int allocatorCount, GTWVirtualHostList* hosts,
                        GTWProxyIFMsgFactory* factory);
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override;

  private:
    void traceResponse(GTWProxyTransaction* transaction, const GTWStringRef& vhostID);

    GTWVirtualHostList* m_hosts = nullptr;
    GTWCachingAllocatorPool m_pool;
    GTWTrace* m_trace = nullptr;
};

// The raw HTTP text with the values of its Set-Cookie headers shown as "***", and those of the
// headers registered as carrying credentials by their length only, for traces.
std::string gtw_mask_set_cookie_values(const std::string& raw);
// Registers a response header (name compared without case) whose values are credentials.
void gtw_captured_rsp_add_secret_header(const std::string& name);
