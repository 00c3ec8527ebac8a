// GTWProxyConfigRequestHandler and GTWProxyURCVersionRequestHandler: the authorization
// server's handlers of the in-server plug-in's configuration questions (the POST URIs, each
// virtual host's module flags, the unprotected-resource cache settings, the virtual hosts
// with their method permissions) and of its unprotected-resource cache version questions (the
// master version and, when the plug-in's copy is of another version, the whole cache). Worker
// threads call the one instance of each; neither changes state of its own. The host list, the
// cache settings and the cache are the caller's and must outlive the handlers.
#pragma once

#include <cstdint>

#include "webplugin/proxyif/framework/request_manager.h"

class GTWConfigAnswerMarshaller;
class GTWProxyUnprotResourceCache;
class GTWProxyUnprotResourceCacheConfig;
class GTWVirtualHost;
class GTWVirtualHostList;

class GTWProxyConfigRequestHandler : public GTWProxyIFRequestHandler {
  public:
    GTWProxyConfigRequestHandler() = default;
    ~GTWProxyConfigRequestHandler() override = default;

    uint32_t initialize(int unused, GTWProxyIFMsgFactory* factory, GTWVirtualHostList* hosts,
                        const GTWProxyUnprotResourceCacheConfig* cacheConfig);
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override;

  private:
    uint32_t addPostURIs(GTWConfigAnswerMarshaller* answer);
    uint32_t addConfigFlags(GTWConfigAnswerMarshaller* answer);
    uint32_t addURCInfo(GTWConfigAnswerMarshaller* answer);
    uint32_t addVHostInfo(GTWConfigAnswerMarshaller* answer);
    uint32_t addVHostData(GTWConfigAnswerMarshaller* answer, GTWVirtualHost* host);
    uint32_t addVHostPermMapData(GTWConfigAnswerMarshaller* answer, GTWVirtualHost* host);

    GTWVirtualHostList* m_hosts = nullptr;
    const GTWProxyUnprotResourceCacheConfig* m_cacheConfig = nullptr;
};

class GTWProxyURCVersionRequestHandler : public GTWProxyIFRequestHandler {
  public:
    GTWProxyURCVersionRequestHandler() = default;
    ~GTWProxyURCVersionRequestHandler() override = default;

    uint32_t initialize(int unused, const GTWProxyUnprotResourceCache* cache,
                        GTWProxyIFMsgFactory* factory);
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override;

  private:
    const GTWProxyUnprotResourceCache* m_cache = nullptr;
};
