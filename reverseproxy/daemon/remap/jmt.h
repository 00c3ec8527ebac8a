// The junction cookie and the junction mapping table: the two aids that let a server-relative
// link reaching the root junction find the junction it belongs to. The cookie ("KQ_JCT",
// value the junction's cookie point) is set by a script the HTML filters insert into pages of
// junctions with SCRIPTCOOKIE; the mapping table ([junction] jmt-map) maps URL patterns to
// junction points, only while a junction of that point exists in the standard table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "webruntime/webcore/ksw_lock.h"

class Junction;

enum : uint32_t {
    JMT_S_LOAD_FAILED = 0x38cfc5b5,   // NTXWM1461E Failed loading JMT table
    JMT_S_EMPTY = 0x38cfc5b8,
    JMT_S_DUPLICATE_MSG = 0x38cfc5b9,  // NTXWM1465I (logged)
    JMT_S_EMPTY_MSG = 0x38cfc5ba,      // NTXWM1466I (logged)
    JMT_S_MISSING = 0x38cfc5bb,        // NTXWM1467I (also logged)
    JMT_S_READ_MSG = 0x38cfc5bc,       // NTXWM1468I (logged)
    JMT_S_DUPLICATE = 0x38cfc5bd,
    JMT_S_REFRESH_MSG = 0x38cf04c3,    // NTXWA1219E (logged)
};

// The text inserted into a page for the junction's cookie.
void makeJctCookieScript(const Junction* junction, std::string* out);
// The cookie's name: "KQ_JCT", or "KQ_JCT_" + the host name with [script-filtering]
// hostname-junction-cookie.
std::string jct_cookie_name();
// False for 301, 302, 304, 401, 403, 404, 405 and 500.
bool jctCookieAllowedForStatus(int statusCode);

class JuncMapTable : public JunctionTableListener {
  public:
    // Registers as the daemon's mapping table and as a listener of the table, then loads the
    // file of [junction] jmt-map.
    explicit JuncMapTable(JunctionTable* table);
    ~JuncMapTable() override;
    JuncMapTable(const JuncMapTable&) = delete;
    JuncMapTable& operator=(const JuncMapTable&) = delete;

    bool mapUrl(const char* url, std::string* point);
    bool isMappedJunction(const char* point);
    uint32_t load();
    uint32_t clear();
    void junctionTableChanged(JunctionTable* table) override;

    struct Entry {
        std::string pattern;  // lower case
        std::string junctionPoint;
        int32_t active = 0;
    };

  private:
    uint32_t loadFile();
    void refreshActive();

    JunctionTable* m_table;
    std::vector<Entry> m_entries;
    ksw_lock* m_lock = nullptr;
};

// Through the daemon's mapping table: false when there is none.
bool jmt_map_url(const char* url, char** junctionPoint);
bool jmt_is_mapped_junction(const char* point);
uint32_t jmt_load();
uint32_t jmt_clear();
// The statistics callbacks of the hit counter.
void jmt_stats_get_hits(uint32_t* out);
void jmt_stats_reset();
