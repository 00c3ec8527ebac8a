// GTWProxyRequestHandler: the authorization server's handler of web-request questions. Every
// worker thread of the proxy interface calls the one instance: it turns the question into a
// transaction on a caching allocator from its pool, finds the virtual host by site id and
// protocol, lets a protected host process the request and passes everything else through
// untouched, adds the plug-in's trace level to every answer and warns, at most every 30
// seconds per site and protocol, about requests that no virtual host serves. The handler
// owns its allocator pool and its unmatched records; the host list is the caller's.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/proxyif/framework/request_manager.h"

class GTWTrace;
class GTWVirtualHostList;
class GTWProxyTransaction;
class GTWUnprotResourceCacheManager;
class GTWWebTransAnswerMarshaller;

struct UnmatchedVHRecord {
    GTWString serverID;
    int32_t protocol = 0;
    int32_t count = 0;
    int64_t lastWarning = 0;
};

class UnmatchedVHKey {
  public:
    UnmatchedVHKey(const GTWStringRef& id, int32_t protocol) : m_id(id), m_protocol(protocol) {}
    int compare(const UnmatchedVHRecord& record) const;

  private:
    const GTWStringRef& m_id;
    int32_t m_protocol;
};

class GTWProxyRequestHandler : public GTWProxyIFRequestHandler {
  public:
    GTWProxyRequestHandler() = default;
    ~GTWProxyRequestHandler() override;

    uint32_t initialize(int allocatorCount, GTWVirtualHostList* hosts,
                        GTWUnprotResourceCacheManager* cacheMgr, GTWProxyIFMsgFactory* factory);
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override;

    // The clock of the unmatched-request warnings (seconds); tests set their own.
    void setClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

  private:
    uint32_t handleWebRequest(GTWProxyIFMessage& question, GTWWebTransAnswerMarshaller* answer,
                              GTWCachingAllocator* allocator, GTWProxyIFMessage** answerOut);
    void traceRequest(GTWProxyTransaction* transaction);
    void recordUnmatched(GTWProxyTransaction* transaction);

    GTWVirtualHostList* m_hosts = nullptr;
    GTWUnprotResourceCacheManager* m_cacheMgr = nullptr;
    GTWCachingAllocatorPool m_pool;
    GTWTrace* m_pluginTrace = nullptr;
    GTWTrace* m_requestTrace = nullptr;
    std::mutex m_unmatchedLock;
    GTWSearchableList<UnmatchedVHRecord, UnmatchedVHKey> m_unmatched{true};
    std::function<int64_t()> m_clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
};
