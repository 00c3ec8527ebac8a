#include "reverseproxy/daemon/junctions/framework/host_map.h"

#include <strings.h>

#include <atomic>

#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

namespace {
std::atomic<HostMap*> g_host_map{nullptr};
}

HostMap* jct_daemon_host_map() { return g_host_map.load(); }

HostMap::HostMap(JunctionTable* table) : m_table(table) {
    g_host_map = this;
    ksw_lock__create(&m_lock, __FILE__, __LINE__);
    m_table->addListener(this);
    rebuildMappings();
}

HostMap::~HostMap() {
    m_table->removeListener(this);
    m_entries.clear();
    ksw_lock__delete(m_lock);
    HostMap* self = this;
    g_host_map.compare_exchange_strong(self, nullptr);
}

bool HostMap::mapHost(int protocol, const char* hostValue, std::string* label) {
    std::string key = hostValue != nullptr ? hostValue : "";
    if (key.find(':') == std::string::npos) {
        key += protocol == 1 ? ":80" : ":443";
    }
    bool found = false;
    ksw_lock__read(m_lock, __FILE__, __LINE__, 1);
    for (const HostMapEntry& e : m_entries) {
        if (strcasecmp(e.hostKey.c_str(), key.c_str()) == 0) {
            *label = e.label;
            found = true;
            break;
        }
    }
    ksw_lock__unlock(m_lock);
    return found;
}

void HostMap::rebuildMappings() {
    m_entries.clear();
    m_size.store(0, std::memory_order_release);
    std::vector<std::string> points;
    uint32_t status = m_table->listJunctionPoints(&points);
    if (status != 0) {
        JCT_LOG(VRW_SVC_ERROR, JCT_S_HOST_MAP_BUILD, "%lx", static_cast<unsigned long>(status));
        return;
    }
    for (const std::string& point : points) {
        Junction* j = nullptr;
        status = m_table->getJunction(point.c_str(), &j);
        if (status != 0) {
            JCT_LOG(VRW_SVC_ERROR, JCT_S_HOST_MAP_BUILD, "%lx", static_cast<unsigned long>(status));
            continue;
        }
        m_entries.push_back({j->getVirtualHost() + ":" + std::to_string(j->getVirtualHostPort()),
                             point});
        m_table->releaseJunction(j);
    }
    m_size.store(m_entries.size(), std::memory_order_release);
}

void HostMap::junctionTableChanged(JunctionTable* table) {
    ksw_lock__justwrite(m_lock, __FILE__, __LINE__, 1);
    if (table != m_table) {
        m_table->removeListener(this);
        m_table = table;
        m_table->addListener(this);
    }
    rebuildMappings();
    ksw_lock__unlock(m_lock);
}
