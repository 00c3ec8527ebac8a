/*
 * Reads two token compatibility switches from one configuration stanza and passes them to the
 * cdsso library, once per process. The first caller's configuration and names decide the outcome;
 * later calls ignore their arguments and get the stored status back.
 */
#include "webplugin/proxy/module/framework/token_switches.h"

#include <mutex>
#include <new>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webruntime/cdsso/cdsso.h"

namespace {

constexpr uint32_t kDefaulted = 0x35F020DFu;  // QLBIC0223W
constexpr char kStanza[] = "ksweb-plugins";
constexpr char kPre410[] = "pre-410-compatible-tokens";
constexpr char kPre510[] = "pre-510-compatible-tokens";

std::once_flag g_once;
int g_status = 0;

int readSwitches(GTWConfigMgr* config, const char* vhostName, const char* moduleName, bool& ecb,
                 bool& pre510out) {
    if (config == nullptr)
        return static_cast<int>(GTW_S_NOT_AVAILABLE);
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWTokenSwitches");
    if (schema == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    uint32_t st = schema->addEntry(kStanza, kPre410, false, "false");
    // Unlike the first switch, this one has no default text, so its absence shows up as
    // GTWCFG_S_NOT_AVAILABLE at load and counts as off.
    if (st == 0)
        st = schema->addEntry(kStanza, kPre510, false, nullptr);
    int id = -1;
    if (st == 0)
        st = config->registerSchema(schema, &id, false);
    if (st != 0) {
        delete schema;
        return static_cast<int>(st);
    }
    GTWConfigBoolean pre410;
    // Positions 0 and 1 in the loads follow the order of the addEntry calls above.
    if (schema->loadData(&pre410, 0) == 0) {
        if (pre410.isDefault() || !pre410.dataIsSet())
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kDefaulted,
                        vhostName != nullptr ? vhostName : "",
                        moduleName != nullptr ? moduleName : "", kPre410, kStanza,
                        gtw_std_string(config->getFileName()).c_str(), "false");
        ecb = pre410.dataIsSet() && pre410.getValue();
    }
    GTWConfigBoolean pre510;
    st = schema->loadData(&pre510, 1);
    if (st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return static_cast<int>(st);
    pre510out = pre510.dataIsSet() && pre510.getValue();
    return 0;
}

}  // namespace

int gtw_apply_token_switches(GTWConfigMgr* config, const char* vhostName, const char* moduleName) {
    std::call_once(g_once, [&] {
        // Both start off and the setters run whatever the status, so a null config still sets both
        // to 0. If only the second load fails, the first switch keeps the value already read.
        bool ecb = false;
        bool pre510 = false;
        g_status = readSwitches(config, vhostName, moduleName, ecb, pre510);
        cdsso_set_use_ecbdes(ecb ? 1 : 0);
        cdsso_set_use_pre510_tokens(pre510 ? 1 : 0);
    });
    return g_status;
}

