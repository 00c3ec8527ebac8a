/*
 * Keeps the process-wide memory debugging settings and turns an allocator type into block
 * allocator flags. Configuring replaces the settings as a whole and logs them; later lookups read
 * them without a lock.
 */
#include "webplugin/core/memory/mem_debug.h"

#include "webplugin/core/memory/block_allocator.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

GTWMemDebug GTWMemDebug::instance;

void GTWMemDebug::configure(const std::vector<std::string>& on, const std::vector<std::string>& off,
                            bool statistics) {
    // The sets drop duplicate names, so a name listed twice is logged once.
    instance.m_on = std::set<std::string>(on.begin(), on.end());
    instance.m_off = std::set<std::string>(off.begin(), off.end());
    instance.m_stats = statistics;
    instance.info();
}

void GTWMemDebug::info() {
    if (!m_on.empty()) {
        GTW_MSG_LOG(GTW_SVC_MEMORY, GTW_SEV_WARNING, GTW_MEM_DEBUG_ENABLED);
        for (const auto& n : m_on) {
            GTW_MSG_LOG(GTW_SVC_MEMORY, GTW_SEV_WARNING, GTW_MEM_DEBUG_TYPE, n.c_str(), "on");
        }
        // Exclusions are logged only when something is switched on.
        for (const auto& n : m_off) {
            GTW_MSG_LOG(GTW_SVC_MEMORY, GTW_SEV_WARNING, GTW_MEM_DEBUG_TYPE, n.c_str(), "off");
        }
    }
    if (m_stats) {
        GTW_MSG_LOG(GTW_SVC_MEMORY, GTW_SEV_WARNING, GTW_MEM_STATS_ENABLED);
    }
}

uint32_t GTWMemDebug::flags(uint32_t id) {
    uint32_t statsPart = instance.m_stats ? GTW_ALLOC_STATS : 0;
    const char* text = gtwmsg_builtin_text(id);
    if (text == nullptr)
        return statsPart;
    std::string full = text;
    std::string name = full;
    // Tries the full name, then ever shorter dotted prefixes: "proxy.request", then "proxy". The
    // first listed one decides, and a name in both sets counts as off.
    for (;;) {
        if (instance.m_off.count(name))
            return statsPart;
        if (instance.m_on.count(name)) {
            // Logged at every matching lookup, with the full type name and not the prefix that
            // matched.
            GTW_MSG_LOG(GTW_SVC_MEMORY, GTW_SEV_WARNING, GTW_MEM_DEBUG_TYPE, full.c_str(), "on");
            return GTW_ALLOC_GUARD_PAGES | statsPart;
        }
        size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            break;
        name.resize(dot);
    }
    return statsPart;
}
