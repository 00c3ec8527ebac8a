// Memory debugging: per allocator type (a message id whose text is the type's dotted name),
// whether its block allocators get guarded pages and whether allocators keep statistics.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class GTWMemDebug {
  public:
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
    std::set<std::string> m_on;
    std::set<std::string> m_off;
    bool m_stats = false;
};
