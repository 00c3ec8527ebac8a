/*
 * Sets up, fills, expires and shuts down the one session cache embedded in a session module.
 * Set-up gathers three settings in up to two passes over an array of values that both passes
 * share, so a value found in the first pass is kept and only the gaps are looked up again. The
 * configuration manager pointer and the module and host names are read during set-up, so they must
 * be in place before it.
 */
#include "webplugin/proxy/module/framework/session_module.h"

#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

namespace {

constexpr uint32_t kSessionCacheParamMissing = 0x35F02190u;  // QLBIC0400E
constexpr int kSessionEntriesMissing = 0x35F020D8;           // QLBIC0216E
const char* const kCacheKeys[3] = {"max-entries", "timeout", "inactive-timeout"};

// Registers a schema of the keys (those whose value is not yet set) in the stanza and loads
// them.
int loadKeys(GTWConfigMgr* mgr, const std::string& schemaName, const std::string& stanza,
             const std::string& qualifier, GTWConfigInt* values) {
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema(schemaName.c_str());
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    // Maps each key to its entry position in this schema, -1 for a key already set. With only
    // max-entries set, timeout gets 0 and inactive-timeout gets 1.
    int index[3] = {-1, -1, -1};
    int n = 0;
    for (int i = 0; i < 3; ++i) {
        if (values[i].dataIsSet())
            continue;
        if (uint32_t st = schema->addEntry(stanza.c_str(), kCacheKeys[i], !qualifier.empty());
            st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
        index[i] = n++;
    }
    if (!qualifier.empty()) {
        if (uint32_t st = schema->setQualifier(qualifier.c_str()); st != 0) {
            delete schema;
            return static_cast<int>(st);
        }
    }
    int id = -1;
    // Until registration succeeds the schema is deleted here on failure; afterwards it is left
    // alone, even when a load fails.
    if (uint32_t st = mgr->registerSchema(schema, &id, false); st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    for (int i = 0; i < 3; ++i) {
        if (index[i] < 0)
            continue;
        // An absent entry is no error here: the value stays unset, for the next pass or the
        // caller's missing check.
        if (uint32_t st = schema->loadData(&values[i], index[i]); st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
            return static_cast<int>(st);
    }
    return 0;
}

}  // namespace

GTWSessionModule::~GTWSessionModule() = default;

int GTWSessionModule::checkSessionTimeouts(int64_t now) {
    m_cache.checkTimeouts(now);
    return 0;
}

int GTWSessionModule::shutdownBase() {
    m_cache.shutdown();
    return GTWModuleIF::shutdownBase();
}

int GTWSessionModule::cacheUnder(const GTWStringRefT<char>& text, GTWSession* session) {
    auto* key = new GTWStringSessionKey;  // its class allocator answers null when short
    if (key == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    // Until put is called the key still belongs to this method, so a failed copy must release it.
    if (int st = key->set(text, true); st != 0) {
        key->deleteMe();
        return st;
    }
    return m_cache.put(key, session);
}

int GTWSessionModule::initializeCache(uint32_t buckets, uint32_t growth) {
    if (m_configMgr == nullptr)
        return static_cast<int>(GTW_S_NOT_INITIALIZED);
    const std::string name = gtw_std_string(m_moduleName);
    const std::string vhost = gtw_std_string(m_vhostName);
    GTWConfigInt values[3];
    int st = loadKeys(m_configMgr, name, name, vhost, values);
    if (st != 0)
        return st;
    // The fallback runs without a qualifier, since "sessions" is not looked up per virtual host.
    if (!values[0].dataIsSet() || !values[1].dataIsSet() || !values[2].dataIsSet()) {
        st = loadKeys(m_configMgr, name, "sessions", std::string(), values);
        if (st != 0)
            return st;
    }
    // Logs every missing setting before failing, so one start shows them all.
    bool missing = false;
    for (int i = 0; i < 3; ++i) {
        if (!values[i].dataIsSet()) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kSessionCacheParamMissing, name.c_str(),
                        vhost.c_str(), kCacheKeys[i]);
            missing = true;
        }
    }
    if (missing)
        return kSessionEntriesMissing;
    // The inactivity time-out goes before the overall one, the reverse of kCacheKeys order. A
    // negative max-entries becomes 0; a plain cast would turn -1 into 4294967295.
    const int32_t maxEntries = values[0].getValue();
    return m_cache.initialize(m_trace, values[2].getValue(), values[1].getValue(), buckets,
                              maxEntries < 0 ? 0u : static_cast<uint32_t>(maxEntries), growth);
}
