#include "webplugin/proxy/handlers/proxy_config_request_handler.h"

#include <string>

#include "webplugin/core/buffers/std_string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"
#include "webplugin/proxyif/ipc/class_new.h"
#include "webplugin/urc/proxy/unprot_resource_cache.h"
#include "webruntime/azn/method_perm_map.h"

namespace {

constexpr uint32_t kNotInitialized = 0x35F02010u;  // QLBIC0016E
constexpr uint32_t kNoMemory = 0x35F0200Cu;        // QLBIC0012E
constexpr uint32_t kBadInput = 0x35F02035u;        // QLBIC0053E
constexpr uint32_t kNoIFMemory = 0x35F02220u;      // QLBIC0544E
constexpr uint32_t kURCNoMemory = 0x35F02483u;     // QLBIC1155E

constexpr int32_t kNotCaseSensitive = 1;
constexpr int32_t kWindowsFileSystem = 2;
constexpr int32_t kServesHTTPS = 4;
constexpr int32_t kServesHTTP = 8;
constexpr int32_t kUnprotected = 16;

void logError(uint32_t sub, uint32_t code) {
    GTW_MSG_LOG(sub, GTW_SEV_ERROR, code);
}

}  // namespace

uint32_t GTWProxyConfigRequestHandler::initialize(
    int, GTWProxyIFMsgFactory* factory, GTWVirtualHostList* hosts,
    const GTWProxyUnprotResourceCacheConfig* cacheConfig) {
    GTWProxyIFRequestHandler::initialize(factory);
    m_hosts = hosts;
    m_cacheConfig = cacheConfig;
    return 0;
}

uint32_t GTWProxyConfigRequestHandler::handleRequest(GTWProxyIFMessage& question,
                                                     GTWProxyIFMessage** answerOut,
                                                     GTWSharedMemAllocator& memory) {
    const int kind = static_cast<GTWConfigQuestion&>(question).getKind();
    if (kind < gtw_config_post_uris || kind > gtw_config_vhost_info) {
        logError(GTW_SVC_COMMON, kBadInput);
        return kBadInput;
    }
    if ((kind == gtw_config_urc_info && m_cacheConfig == nullptr) ||
        (kind != gtw_config_urc_info && m_hosts == nullptr)) {
        logError(GTW_SVC_COMMON, kNotInitialized);
        return kNotInitialized;
    }
    GTW_ASSERT(GTWConfigAnswerMarshaller::m_allocator != nullptr);
    auto* answer = gtw_class_new<GTWConfigAnswerMarshaller>(&memory);
    if (answer == nullptr) {
        if (kind == gtw_config_vhost_info)
            logError(GTW_SVC_PROXY_IF, kNoIFMemory);
        else
            logError(GTW_SVC_COMMON, kNoMemory);
        return kNoMemory;
    }
    *answerOut = answer;
    uint32_t status = 0;
    switch (kind) {
        case gtw_config_post_uris: status = addPostURIs(answer); break;
        case gtw_config_flags: status = addConfigFlags(answer); break;
        case gtw_config_urc_info: status = addURCInfo(answer); break;
        default: status = addVHostInfo(answer); break;
    }
    if (status != 0) {
        answer->deleteMe();
        *answerOut = nullptr;
        if (kind == gtw_config_vhost_info)
            logError(GTW_SVC_PROXY_IF, kNoIFMemory);
    }
    return status;
}

uint32_t GTWProxyConfigRequestHandler::addPostURIs(GTWConfigAnswerMarshaller* answer) {
    for (auto it = m_hosts->begin(); *it != nullptr; ++it) {
        GTWVirtualHost* host = *it;
        const GTWModuleMgr* mgr = host->getModuleManager();
        if (mgr == nullptr)
            continue;
        const std::string prefix = gtw_std_string(host->id()) + ":";
        for (auto uri = mgr->getRegisteredURIs().begin(); !uri.atEnd(); ++uri) {
            const GTWModuleURIData* data = uri.value();
            if (data == nullptr || !(data->kind & GTW_URI_POST))
                continue;
            const std::string name = prefix + gtw_std_string(*uri.key());
            GTWProxyIFMsgNameInt item;
            item.set(GTWStringRef(name.c_str(), static_cast<int32_t>(name.size()), true),
                     data->flags != 0 ? data->flags : 1);
            if (uint32_t st = answer->addConfigData(gtw_config_post_uris, &item))
                return st;
        }
    }
    return 0;
}

uint32_t GTWProxyConfigRequestHandler::addConfigFlags(GTWConfigAnswerMarshaller* answer) {
    for (auto it = m_hosts->begin(); *it != nullptr; ++it) {
        GTWVirtualHost* host = *it;
        unsigned int flags = 0;
        if (host->getModuleManager() != nullptr)
            host->getConfigFlags(&flags);
        GTWProxyIFMsgNameInt item;
        item.set(GTWStringRef(host->id()), static_cast<int32_t>(flags));
        if (uint32_t st = answer->addConfigData(gtw_config_flags, &item))
            return st;
    }
    return 0;
}

uint32_t GTWProxyConfigRequestHandler::addURCInfo(GTWConfigAnswerMarshaller* answer) {
    GTWProxyIFMsgInt enabled(m_cacheConfig->enabled() ? 1 : 0);
    if (uint32_t st = answer->addConfigData(gtw_config_urc_info, &enabled))
        return st;
    if (!m_cacheConfig->enabled())
        return 0;
    GTWProxyIFMsgInt interval(static_cast<int32_t>(m_cacheConfig->maxPollInterval()));
    return answer->addData(&interval);
}

uint32_t GTWProxyConfigRequestHandler::addVHostInfo(GTWConfigAnswerMarshaller* answer) {
    const int32_t count = static_cast<int32_t>(m_hosts->entries());
    GTW_ASSERT(count >= 0);
    GTWProxyIFMsgInt countItem(count);
    if (uint32_t st = answer->addConfigData(gtw_config_vhost_info, &countItem))
        return st;
    for (auto it = m_hosts->begin(); *it != nullptr; ++it)
        if (uint32_t st = addVHostData(answer, *it))
            return st;
    return 0;
}

uint32_t GTWProxyConfigRequestHandler::addVHostData(GTWConfigAnswerMarshaller* answer,
                                                    GTWVirtualHost* host) {
    GTWProxyIFMsgString id;
    id.set(GTWStringRef(host->id()));
    if (uint32_t st = answer->addData(&id))
        return st;
    GTWProxyIFMsgString branch;
    branch.set(host->getBranch());
    if (uint32_t st = answer->addData(&branch))
        return st;
    int32_t flags = 0;
    if (!host->caseSensitive())
        flags |= kNotCaseSensitive;
    if (host->windowsFileSystem())
        flags |= kWindowsFileSystem;
    if (host->https())
        flags |= kServesHTTPS;
    if (host->http())
        flags |= kServesHTTP;
    if (host->unprotected())
        flags |= kUnprotected;
    GTWProxyIFMsgInt flagItem(flags);
    if (uint32_t st = answer->addData(&flagItem))
        return st;
    return addVHostPermMapData(answer, host);
}

uint32_t GTWProxyConfigRequestHandler::addVHostPermMapData(GTWConfigAnswerMarshaller* answer,
                                                           GTWVirtualHost* host) {
    kssMethodPermMap* map = host->getMethodPermMap();
    GTW_ASSERT(map != nullptr);
    if (uint32_t st = kssMethodPermMap_iterLock(map))
        return st;
    const uint32_t methods = kssMethodPermMap_iterReset(map);
    uint32_t status = 0;
    GTWProxyIFMsgInt count(static_cast<int32_t>(methods + 1));
    status = answer->addData(&count);
    if (status == 0) {
        const char* fallback = kssMethodPermMap_getDefaultPermission(map);
        GTWProxyIFMsgNameValue item;
        item.set(GTWStringRef("<default>"), GTWStringRef(fallback != nullptr ? fallback : ""));
        status = answer->addData(&item);
    }
    const char* method = nullptr;
    const char* perms = nullptr;
    while (status == 0 && kssMethodPermMap_iterNext(map, &method, &perms) == 1) {
        GTWProxyIFMsgNameValue item;
        item.set(GTWStringRef(method != nullptr ? method : ""),
                 GTWStringRef(perms != nullptr ? perms : ""));
        status = answer->addData(&item);
    }
    const uint32_t unlocked = kssMethodPermMap_iterUnlock(map);
    return status != 0 ? status : unlocked;
}

uint32_t GTWProxyURCVersionRequestHandler::initialize(int,
                                                      const GTWProxyUnprotResourceCache* cache,
                                                      GTWProxyIFMsgFactory* factory) {
    GTW_ASSERT(!m_cache);
    GTWProxyIFRequestHandler::initialize(factory);
    m_cache = cache;
    return 0;
}

uint32_t GTWProxyURCVersionRequestHandler::handleRequest(GTWProxyIFMessage& question,
                                                         GTWProxyIFMessage** answerOut,
                                                         GTWSharedMemAllocator& memory) {
    GTW_ASSERT(m_cache);
    GTWEpochVersion pluginVersion;
    if (uint32_t st = static_cast<GTWURCVersionQuestion&>(question).getVersion(&pluginVersion))
        return st;
    GTW_ASSERT(GTWURCVersionAnswerMarshaller::m_allocator != nullptr);
    auto* answer = gtw_class_new<GTWURCVersionAnswerMarshaller>(&memory);
    if (answer == nullptr) {
        logError(GTW_SVC_COMMON, kNoMemory);
        return kNoMemory;
    }
    *answerOut = answer;
    auto fail = [&](uint32_t st) {
        answer->deleteMe();
        *answerOut = nullptr;
        return st;
    };
    if (uint32_t st = m_cache->readLock())
        return fail(st);
    // Version and databases are read under one lock: never a version with another's data.
    const GTWEpochVersion& master = m_cache->getVersion();
    unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
    master.get(bytes);
    GTWProxyURCDatabaseList* databases = pluginVersion == master ? nullptr : m_cache->getDatabases();
    if (uint32_t st = answer->setData(bytes, databases)) {
        fail(st);
        m_cache->unlock();
        logError(GTW_SVC_URC, kURCNoMemory);
        return st;
    }
    if (uint32_t st = m_cache->unlock())
        return fail(st);
    return 0;
}
