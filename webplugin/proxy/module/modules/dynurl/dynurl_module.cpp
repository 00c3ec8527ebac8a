#include "webplugin/proxy/module/modules/dynurl/dynurl_module.h"

#include <sys/stat.h>

#include <mutex>
#include <new>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_stanza_schema.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/module_export.h"
#include "webplugin/proxy/module/modules/dynurl/dynurl_match.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

GTW_MODULE_EXPORT const char* const ksgtw_product = "KSWebGTW";
GTW_MODULE_EXPORT const char* const ksgtw_version_full = "7.0.0.1 (130130a)";
GTW_MODULE_EXPORT const char* const ksgtw_version_product = "7.0";
GTW_MODULE_EXPORT const char* const ksgtw_version_release = "7.0.0";

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_S_NO_MEMORY);
constexpr int kBadObject = 0x35F02035;
constexpr uint32_t kStanzaMissing = 0x35F02FA4u;  // QLBIC4004E
constexpr uint32_t kMissingKey = 0x35F020DEu;     // QLBIC0222E
constexpr int kBadEntry = 0x35F020DC;             // QLBIC0220E

class GTWDynURLModule : public GTWModule {
  public:
    bool isReloadable() override { return true; }
};

}  // namespace

GTWDynURLPreAuthznModule::~GTWDynURLPreAuthznModule() { shutdown(); }

int GTWDynURLPreAuthznModule::initialize() {
    GTWConfigMgr* config = configMgr();
    const GTWVirtualHostConfig* host =
        getModule() != nullptr ? getModule()->virtualHostConfig() : nullptr;
    if (config == nullptr || host == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    m_configFile = gtw_std_string(config->getFileName());
    m_vhostName = gtw_std_string(host->name());
    m_branch = gtw_std_string(host->branch());
    if (m_branch.empty())
        return kBadObject;
    auto mappings = std::make_shared<GTWDynURLMappings>();
    if (int rc = loadConfiguration(mappings.get()); rc != 0)
        return rc;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_mappings = mappings;
    }
    m_objectspaceHandler = std::make_unique<GTWDynURLObjectspaceTaskHandler>(
        gtw_std_string(name()) + "-" + m_vhostName);
    m_objectspaceHandler->setObjects(m_branch, *mappings);
    auto* update = new (std::nothrow)
        GTWDynURLUpdateVirtualHostTaskHandler(this, m_vhostName, m_branch);
    if (update == nullptr)
        return kNoMemory;
    const GTWString vhost(m_vhostName.c_str());
    if (uint32_t st = gtw_dynurl_update_task().addHandler(vhost, update); st != 0)
        return static_cast<int>(st);
    m_updateHandler = update;
    auto* show = new (std::nothrow) GTWDynURLShowVirtualHostTaskHandler(m_vhostName, m_branch);
    if (show == nullptr)
        return kNoMemory;
    show->setConfiguration(mappings);
    if (uint32_t st = gtw_dynurl_show_task().addHandler(vhost, show); st != 0)
        return static_cast<int>(st);
    m_showHandler = show;
    return 0;
}

int GTWDynURLPreAuthznModule::shutdown() {
    const GTWString vhost(m_vhostName.c_str());
    if (m_updateHandler != nullptr)
        gtw_dynurl_update_task().removeHandler(vhost, m_updateHandler);
    m_updateHandler = nullptr;
    if (m_showHandler != nullptr)
        gtw_dynurl_show_task().removeHandler(vhost, m_showHandler);
    m_showHandler = nullptr;
    m_objectspaceHandler.reset();
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_mappings.reset();
    return 0;
}

int GTWDynURLPreAuthznModule::loadConfiguration(GTWDynURLMappings* out) {
    struct stat sb;
    if (stat(m_configFile.c_str(), &sb) != 0)
        return kBadObject;
    out->configFile = m_configFile;
    out->modifyTime = sb.st_mtime;
    out->accessTime = sb.st_atime;
    // A configuration manager of its own: the file is read as it is now, and nothing of the
    // server's manager changes.
    GTWConfigMgr reader;
    reader.initialize(m_configFile.c_str());
    const std::string module = gtw_std_string(name());
    auto* schema = new (std::nothrow) GTWConfigStanzaSchemaT<GTWString>(module.c_str());
    if (schema == nullptr)
        return kNoMemory;
    schema->setStanza(GTWStringRef(module.c_str()));
    schema->setQualifier(m_vhostName.c_str());
    schema->m_inherit = false;
    int id = -1;
    if (uint32_t st = reader.registerSchema(schema, &id, false); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWList<GTWConfigStanzaSchemaT<GTWString>::gtw_string_rule_pair> pairs(true);
    if (uint32_t st = schema->loadRules(pairs); st != 0) {
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kStanzaMissing, m_vhostName.c_str(),
                    module.c_str(), module.c_str(), m_configFile.c_str());
        return static_cast<int>(st);
    }
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        const std::string key = gtw_std_string((*it)->name);
        const std::string value = gtw_std_string((*it)->value);
        if (key.empty() || value.empty()) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kMissingKey, m_vhostName.c_str(),
                        module.c_str(), module.c_str(), m_configFile.c_str(),
                        key.empty() ? value.c_str() : key.c_str());
            return kBadEntry;
        }
        std::u16string pattern;
        if (!gtw_dynurl_utf16(value, &pattern))
            return kNoMemory;
        out->entries.emplace_back(key, value);
        out->patterns.push_back(std::move(pattern));
    }
    return 0;
}

int GTWDynURLPreAuthznModule::reloadConfiguration() {
    // The file is read outside the lock: requests go on with the mappings in force meanwhile,
    // and keep them when the new ones cannot be read.
    auto mappings = std::make_shared<GTWDynURLMappings>();
    if (int rc = loadConfiguration(mappings.get()); rc != 0)
        return rc;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_mappings = mappings;
    }
    if (m_objectspaceHandler != nullptr)
        m_objectspaceHandler->setObjects(m_branch, *mappings);
    if (m_showHandler != nullptr)
        m_showHandler->setConfiguration(mappings);
    return 0;
}

int GTWDynURLPreAuthznModule::handlePreAuthzn(GTWProxyTransaction* transaction, GTWSessionRef*,
                                              GTWProxyDecision* decision) {
    if (transaction == nullptr || decision == nullptr)
        return kBadObject;
    std::shared_ptr<const GTWDynURLMappings> mappings;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        mappings = m_mappings;
    }
    if (mappings == nullptr || mappings->patterns.empty())
        return 0;
    // The path as the decision names its object (normalised: dot segments and repeated
    // separators folded), so that no spelling of a path escapes its mapping.
    const GTWString& path = decision->getObjectName();
    if (path.getLen() <= 0)
        return 0;
    GTWStringRef query;
    std::string_view queryText;
    const bool hasQuery = transaction->request().getQuery(&query) == 0;
    if (hasQuery && query.getData() != nullptr)
        queryText = std::string_view(query.getData(), static_cast<size_t>(query.getLen()));
    std::u16string text;
    if (!gtw_dynurl_text(std::string_view(path.getData(), static_cast<size_t>(path.getLen())),
                         hasQuery ? &queryText : nullptr, &text))
        return kNoMemory;
    const int found = gtw_dynurl_first_match(mappings->patterns, text);
    if (found >= 0)
        return static_cast<int>(decision->setObjectName(
            GTWStringRef(mappings->entries[static_cast<size_t>(found)].first.c_str())));
    return 0;
}

GTW_MODULE_EXPORT int gtw_module_create(GTWModule** module) {
    return gtw_make_module<GTWDynURLModule>(module);
}
GTW_MODULE_EXPORT int gtw_pre_authzn_module_create(GTWPreAuthznModule** module) {
    return gtw_make_module<GTWDynURLPreAuthznModule>(module);
}
