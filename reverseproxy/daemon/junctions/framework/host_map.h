// The map from a request's Host value to the label of the virtual-host junction that serves
// it: a listener of the virtual-host junction table that rebuilds itself at every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "webruntime/webcore/ksw_lock.h"

enum : uint32_t { JCT_S_HOST_MAP_BUILD = 0x38cf04d8 };  // NTXWA1240E (logged)

struct HostMapEntry {
    std::string hostKey;  // virtual host ":" port
    std::string label;
};

class HostMap : public JunctionTableListener {
  public:
    // Registers as the daemon's host map and as a listener of the table, then builds.
    explicit HostMap(JunctionTable* table);
    ~HostMap() override;
    HostMap(const HostMap&) = delete;
    HostMap& operator=(const HostMap&) = delete;

    // The label for a Host value; protocol 1 HTTP, any other HTTPS (a value without a port
    // gets ":80" or ":443").
    bool mapHost(int protocol, const char* hostValue, std::string* label);
    // Whether no Host value maps (no virtual-host junction), read without the lock: a request
    // that races a rebuild sees the map before or after it, as mapHost would.
    bool empty() const { return m_size.load(std::memory_order_acquire) == 0; }
    void junctionTableChanged(JunctionTable* table) override;
    void rebuildMappings();

  private:
    JunctionTable* m_table;
    std::vector<HostMapEntry> m_entries;
    std::atomic<size_t> m_size{0};  // m_entries.size(), for empty()
    ksw_lock* m_lock = nullptr;
};

// The daemon's host map, or null.
HostMap* jct_daemon_host_map();
