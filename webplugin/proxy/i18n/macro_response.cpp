#include "webplugin/proxy/i18n/macro_response.h"

#include <cstring>
#include <memory>

#include "serviceability/nqs/nqs.h"
#include "webplugin/config_mgr/config_data.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_schema.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"

namespace {
constexpr uint32_t kResourceInvalid = 0x35F0231B;
constexpr uint32_t kStanzaRequires = 0x35F020D3;
constexpr uint32_t kRequiredMissing = 0x35F020E0;
}  // namespace

GTWProxyMacroResponse::~GTWProxyMacroResponse() {
    shutdown();
}

int GTWProxyMacroResponse::initialize(GTWConfigMgr& configMgr, const char* vhostName,
                                      const char* resource, bool pageFilesAllowed,
                                      bool redirectsAllowed) {
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    GTW_ASSERT(resource && vhostName);
    bool pageFile = nqs_strchr(gtwsvc_get_local_code_page(), resource, '/') == nullptr;
    GTWStringRef host(vhostName);
    if (pageFile && pageFilesAllowed) {
        int st = m_pageFile.initialize(configMgr, host, resource, 0x3FFFF, false);
        if (st != 0)
            return st;
        m_isPageFile = true;
    } else if (!pageFile && redirectsAllowed) {
        int st = m_redirect.initialize(configMgr, host, resource, 0x3FFFF);
        if (st != 0)
            return st;
        m_isPageFile = false;
    } else {
        GTW_MSG_LOG(GTW_SVC_REQUEST, GTW_SEV_ERROR, kResourceInvalid, resource);
        return static_cast<int>(GTW_S_SYS_INVALID);
    }
    m_initialized = true;
    return 0;
}

int GTWProxyMacroResponse::initialize(GTWConfigMgr& configMgr, const char* vhostName,
                                      const char* stanzaName, const char* entryName,
                                      bool pageFilesAllowed, bool redirectsAllowed) {
    GTW_ASSERT(stanzaName && entryName && vhostName);
    if (m_initialized)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    bool general = std::strcmp(stanzaName, "ksweb-plugins") == 0;
    auto schema = std::make_unique<GTWConfigEntriesSchema>("GTWProxyMacroResponse");
    auto addEntry = [&](const char* stanza, bool qualified) {
        auto* entry = new (std::nothrow) GTWConfigSchemaEntry;
        if (entry == nullptr)
            return false;
        entry->set(stanza, entryName, qualified, nullptr);
        if (schema->addEntry(entry) != 0) {
            delete entry;
            return false;
        }
        return true;
    };
    bool built = general ? addEntry(vhostName, false) && addEntry(stanzaName, false)
                         : addEntry(stanzaName, true) &&
                               schema->setQualifier(vhostName) == 0;
    if (!built)
        return static_cast<int>(GTW_S_NO_MEMORY);
    int id = 0;
    GTWConfigEntriesSchema* registered = schema.release();
    uint32_t st = configMgr.registerSchema(registered, &id, false);
    if (st != 0) {
        delete registered;
        return static_cast<int>(st);
    }
    GTWConfigString values[2];
    int count = general ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        if ((st = registered->loadData(&values[i], i)) != 0)
            return static_cast<int>(st);
    }
    const char* resource = nullptr;
    for (int i = 0; i < count && resource == nullptr; ++i) {
        if (values[i].dataIsSet() && values[i].getValue().getLen() > 0)
            resource = values[i].getValue().getData();
    }
    if (resource == nullptr) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, kStanzaRequires, stanzaName,
                    configMgr.getFileName().getData(), entryName);
        return static_cast<int>(kRequiredMissing);
    }
    return initialize(configMgr, vhostName, resource, pageFilesAllowed, redirectsAllowed);
}

int GTWProxyMacroResponse::shutdown() {
    if (m_initialized) {
        m_initialized = false;
        if (m_isPageFile)
            m_pageFile.shutdown();
        else
            m_redirect.shutdown();
    }
    return 0;
}

int GTWProxyMacroResponse::constructResponse(GTWProxyTransaction* transaction,
                                             GTWMacro::Elements* values, bool serverError) {
    GTW_ASSERT(m_initialized);
    if (m_isPageFile)
        return serverError ? m_pageFile.sendFileWithServerError(transaction, values)
                           : m_pageFile.sendFile(transaction, values);
    return m_redirect.sendRedirect(transaction, values);
}
