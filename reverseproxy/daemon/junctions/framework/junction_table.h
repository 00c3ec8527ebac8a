// The live junctions of one family (standard: points that begin with "/"; virtual-host: labels),
// keyed by junction point, over the junction database that persists them.
//
// Requests take a junction with a use reference (findJunction / getJunction) and hand it back
// (releaseJunction). Users are counted per processor (the count of the processor the thread runs
// on: a take and its release may count on different processors, only the sum means anything),
// each processor's counts of all entries side by side in the table's use blocks, so look-ups and
// releases on different cores write no common line, and one core's counts of many junctions
// share few lines. Both run under the read hold of the entry list's ReadMostlyLock and take no
// mutex. A changer (add, remove, purge) that needs an entry without users first closes it
// (look-ups that see the closing step back), then sums the counts: no user can slip in between.
// The table mutex and its condition serve the changers and whoever waits for them; the entry
// list itself changes only under the write hold of the list lock, and never while a junction
// stops: replaced and removed junctions are stopped and destroyed after the table mutex is
// released, so a junction whose servers take long to stop never holds up the look-ups of the
// others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"

class Junction;
class JunctionTable;
struct JunctionDefinition;

// Statuses of the junction table.
enum : uint32_t {
    JCT_S_ILLEGAL_POINT = 0x38cf04b6,       // NTXWA1206E
    JCT_S_DB_LOAD_MSG = 0x38cf04bb,         // NTXWA1211E (logged)
    JCT_S_DB_DELETE_MSG = 0x38cf04bc,       // NTXWA1212E (logged)
    JCT_S_DB_WRITE_MSG = 0x38cf04bd,        // NTXWA1213E (logged)
    JCT_S_DB_FETCH_MSG = 0x38cf04be,        // NTXWA1214W (logged)
    JCT_S_UNKNOWN_HOST = 0x38cf04c2,
    JCT_S_DELETE_TIMEOUT = 0x38cf04c9,      // NTXWA1225E
    JCT_S_ROOT_WRITE = 0x38cf04ca,          // NTXWA1226E
    JCT_S_NO_SERVER_HOST_MSG = 0x38cf04cc,  // NTXWA1228E (logged)
    JCT_S_BUILD_MSG = 0x38cf04ce,           // NTXWA1230E (logged)
    JCT_S_VH_PARTNERS_PARTNER = 0x38cf04d9,
    JCT_S_VH_PARTNER_TAKEN = 0x38cf04da,
    JCT_S_VH_PARTNER_HOST = 0x38cf04db,
    JCT_S_VH_NO_PARTNER = 0x38cf04dc,
    JCT_S_VH_PARTNER_OTHER_HOST = 0x38cf04dd,
    JCT_S_VH_PARTNER_SELF = 0x38cf04de,
    JCT_S_VH_PARTNERED = 0x38cf04df,
    JCT_S_VH_WRITE = 0x38cf04e0,
    JCT_S_VH_WRITE_MSG = 0x38cf04e1,
    JCT_S_VH_DELETE_PARTNERED = 0x38cf04e2,
    JCT_S_VH_SAME_PROTOCOL = 0x38cf04e4,
    JCT_S_VH_IN_PARTNERSHIP = 0x38cf04e5,
    JCT_S_VH_REPLACE_PROTOCOL = 0x38cf04e6,
    JCT_S_VH_REPLACE_HOST = 0x38cf04e7,
    JCT_S_VH_DUPLICATE_HOST = 0x38cf04e8,
    JCT_S_LOCAL_DISABLED_MSG = 0x38cf04e9,
};

// An entry: one cache line, read by every look-up and written by changers only. Its users are
// counted in the table's use blocks (see JunctionTable).
class alignas(64) JunctionTableEntry {
  public:
    // 0 idle, 1 in use, 2 changing, 3 deleted.
    int32_t state() const;
    int32_t users() const;
    Junction* junction() const { return m_junction; }

    // Count lines (one per processor; processors beyond them share lines), and entries per use
    // block.
    static constexpr unsigned kUseLines = 16;
    static constexpr unsigned kUseBlock = 512;

  private:
    friend class JunctionTable;
    JunctionTableEntry(Junction* junction, JunctionTable* table, std::atomic<int64_t>* use,
                       uint32_t place)
        : m_junction(junction), m_table(table), m_use(use), m_usePlace(place) {}

    // The state word, changed only under the table mutex.
    static constexpr uint64_t kStateMask = 3, kOpen = 0, kChanging = 2, kDeleted = 3;
    static constexpr uint64_t kWaiting = 4;  // a changer waits on the entry
    static constexpr uint64_t kDoomed = 8;   // out of its table: the last user destroys it
    static constexpr uint64_t kClosing = 16; // a changer is counting the users: look-ups step back

    std::atomic<int64_t>& myUseLine();
    int64_t sumUsers() const;

    std::atomic<uint64_t> m_state{0};
    std::atomic<int64_t> m_doomedUsers{0};  // the users of a doomed entry, counted in one place
    int32_t m_waiters = 0;  // changers waiting on the entry (table mutex)
    Junction* m_junction;
    std::atomic<JunctionTable*> m_table;
    // The entry's count on the first line of its use block; line k's is k * kUseBlock further.
    // Meaningless once doomed (the place may serve another entry by then).
    std::atomic<int64_t>* m_use;
    uint32_t m_usePlace;
};

class JunctionTableListener {
  public:
    virtual ~JunctionTableListener() = default;
    virtual void junctionTableChanged(JunctionTable* table) = 0;
};

class JunctionTable {
  public:
    JunctionTable(const char* databaseDirectory, bool isVirtualHostTable);
    ~JunctionTable();
    JunctionTable(const JunctionTable&) = delete;
    JunctionTable& operator=(const JunctionTable&) = delete;

    // Loads the junctions of the database (the root junction, when given and the database
    // has none, becomes the only one and is written); the table owns rootJunction.
    uint32_t loadFromDatabase(Junction* rootJunction);
    uint32_t getJunction(const char* point, Junction** junction);
    uint32_t findJunction(const char* url, Junction** junction);
    uint32_t releaseJunction(Junction* junction);
    // Adds a configured junction or replaces the one with the same point; the table owns the
    // junction when this succeeds, the caller keeps it otherwise.
    uint32_t addJunction(Junction* junction);
    uint32_t removeJunction(const char* point, bool deleteFile);
    uint32_t storeJunction(const JunctionDefinition& definition);
    uint32_t listJunctionPoints(std::vector<std::string>* list);
    // Stops and destroys every idle junction; true when no junction stayed.
    bool purgeUnused();
    // Takes every junction out of the table and stops it; each is destroyed now when nobody
    // holds it, else at its last release.
    uint32_t removeAll();
    void addListener(JunctionTableListener* listener);
    void removeListener(JunctionTableListener* listener);

    // The release of a junction whose table has emptied itself (removeAll) or gone: true when
    // the junction was such a one (and its reference was dropped).
    static bool releaseOrphan(Junction* junction);
    // The release in whatever table holds the junction (the caller knows it still exists), or
    // as an orphan; 0x38cf04b1 when the junction has no table entry.
    static uint32_t releaseAnywhere(Junction* junction);
    // Whether a release in this table has brought some entry back to no users since the last
    // call (the hint that a purge may now succeed).
    bool takeDrainedHint() {
        return m_drainedHint.load(std::memory_order_relaxed) && m_drainedHint.exchange(false);
    }

    JunctionDB& getDatabase() { return m_database; }
    bool isVirtualHostTable() const { return m_isVirtualHostTable; }
    bool isActive() const { return m_active.load(); }
    size_t size();

  private:
    using Entry = JunctionTableEntry;
    // Points are short: a word of up to eight bytes (two overlapping reads cover 4-7 bytes,
    // three single bytes 1-3), then eight bytes at a time, each mixed by a multiply. Not
    // noexcept, so that the index keeps each node's hash.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const {
            constexpr uint64_t kMul = 0x9e3779b97f4a7c15u;
            const char* p = s.data();
            size_t n = s.size();
            uint64_t h = (n + 1) * kMul;
            auto mix = [&](uint64_t w) {
                h = (h ^ w) * kMul;
                h ^= h >> 29;
            };
            for (; n > 8; n -= 8, p += 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                mix(w);
            }
            uint64_t w = 0;
            if (n >= 4) {
                uint32_t a;
                uint32_t b;
                std::memcpy(&a, p, 4);
                std::memcpy(&b, p + n - 4, 4);
                w = uint64_t{a} << 32 | b;
            } else if (n > 0) {
                w = uint64_t{static_cast<unsigned char>(p[0])} << 16 |
                    uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8 |
                    static_cast<unsigned char>(p[n - 1]);
            }
            mix(w);
            return static_cast<size_t>(h ^ (h >> 32));
        }
    };

    uint32_t lookupUse(const char* text, bool exact, Junction** junction);
    Entry* lookupExact(std::string_view point) const;
    Entry* lookupPrefix(std::string_view text) const;
    void rebuildIndex();
    bool isListed(const Entry* e) const;
    bool acquireChange(Entry* e, std::unique_lock<std::mutex>& lock);
    void finishChange(Entry* e);
    void bumpChange();
    void waitForChange(uint64_t seen);
    void notifyListeners(std::unique_lock<std::mutex>& lock);
    struct UseBlock;
    Entry* makeEntry(Junction* junction);
    void dropEntry(Entry* e);
    void freeUsePlace(Entry* e);
    void addWaiter(Entry* e);
    void dropWaiter(Entry* e);
    bool tryClose(Entry* e, uint64_t closedState);
    void leaveEntry(Entry* e, bool* notify);
    static uint32_t releaseDoomed(Entry* e);
    uint32_t loadEntries(Junction* rootJunction, std::vector<Entry*>* loaded);
    void checkPartnerships(std::vector<Entry*>* loaded);
    void writeDefinitionOf(Junction* junction, uint32_t logCode);
    uint32_t checkVirtualHostAdd(Junction* j, Entry* old);
    void updatePartnersAfterAdd(Junction* j, Junction* replaced, std::unique_lock<std::mutex>& lk);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<uint64_t> m_changeSeq{0};
    ReadMostlyLock m_listLock;
    std::vector<Entry*> m_entries;
    std::unordered_map<std::string, Entry*, Hash, std::equal_to<>> m_index;
    std::vector<bool> m_pointLengths;  // whether some point has the length (the index's)
    std::atomic<bool> m_active{false};
    JunctionDB m_database;
    bool m_isVirtualHostTable;
    std::mutex m_listenerMutex;
    std::vector<JunctionTableListener*> m_listeners;
    bool m_notifying = false;
    bool m_renotify = false;
    std::atomic<bool> m_drainedHint{false};
    // The use blocks and their free places (table mutex).
    std::vector<UseBlock*> m_useBlocks;
    std::vector<uint32_t> m_freeUses;
};
