// Reading the memory debugging settings through the configuration manager.
#include <string>
#include <vector>

#include "webplugin/config_mgr/config_data.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/config_mgr/config_schema.h"
#include "webplugin/core/memory/mem_debug.h"
#include "webplugin/core/trace/trace.h"

namespace {
std::vector<std::string> allValues(GTWConfigMVString& v) {
    std::vector<std::string> out;
    GTWStringRef r;
    // Reading advances the value's own position, so a second call on the same value would not
    // start again from the first string.
    while (v.next(&r))
        out.emplace_back(r.getData(), static_cast<size_t>(r.getLen()));
    return out;
}

GTWConfigSchemaEntry* entry(const char* key, const char* def) {
    auto* e = new GTWConfigSchemaEntry;
    e->set("debug", key, false, def);
    return e;
}
}  // namespace

void GTWMemDebug::initialize(GTWConfigMgr* mgr) {
    std::vector<std::string> on, off;
    bool stats = false;
    if (mgr != nullptr) {
        auto* schema = new GTWConfigEntriesSchema("GTWMemDebug");
        // The order of these three entries fixes the indexes 0, 1 and 2 used by loadData below; a
        // new entry belongs at the end.
        schema->addEntry(entry("memory-on", nullptr));
        schema->addEntry(entry("memory-off", nullptr));
        schema->addEntry(entry("memory-stats", GTWConfigBoolean::toString(false)));
        int id = 0;
        if (mgr->registerSchema(schema, &id, true) == 0) {
            GTWConfigMVString onValues, offValues;
            GTWConfigBoolean statsValue;
            // Each key is loaded on its own, so a failure leaves just that setting at its empty or
            // false default.
            if (schema->loadData(&onValues, 0) == 0)
                on = allValues(onValues);
            if (schema->loadData(&offValues, 1) == 0)
                off = allValues(offValues);
            if (schema->loadData(&statsValue, 2) == 0)
                stats = statsValue.getValue();
        }
    }
    if (GTWTraceRegistry* r = GTWTraceRegistry::instance()) {
        instance.m_trace = r->add("kswebgtw.memory");
    }
    // Runs even without a manager or after a failed registration, so earlier settings are always
    // replaced, then by empty ones.
    configure(on, off, stats);
}
