// Memory debugging: per allocator type (a message id whose text is the type's dotted name),
// whether its block allocators get guarded pages and whether allocators keep statistics.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class GTWConfigMgr;
class GTWTrace;

class GTWMemDebug {
  public:
    // Reads memory-on, memory-off and memory-stats of the stanza "debug" of the configuration
    // manager's file, registers the trace component "kswebgtw.memory" and logs the settings.
    // Failures to read count as absent keys.
    static void initialize(GTWConfigMgr* mgr);
    // Takes the settings: names (or dotted prefixes) to guard, names excluded from them, and
    // whether every allocator keeps statistics. Logs the settings.
    static void configure(const std::vector<std::string>& on, const std::vector<std::string>& off,
                          bool statistics);
    // The block-allocator flags to add for a type: guard pages when the most specific listed
    // prefix of its name is in memory-on, and statistics when they are on.
    static uint32_t flags(uint32_t id);

    static GTWMemDebug instance;

  private:
    void info();
    GTWTrace* m_trace = nullptr;
    std::set<std::string> m_on;
    std::set<std::string> m_off;
    bool m_stats = false;
};
