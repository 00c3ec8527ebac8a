// Partitions read their own settings from the configuration file; moving a session between
// partitions shifts its lifetime; look-ups by index -1 search every partition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "reverseproxy/session/test_entry.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_partitioned_cache.h"

namespace {

// Checks VXPartitionedCache from reading its configuration to moving and finding sessions.
// initialize makes one partition for each name in this null-ended list, numbered from 0, so 0 is
// "unauth" and 1 is "auth". A record is filed under the partition index and text of its key, and
// its lifetime runs from its creation time by that partition's setting. Records come back held
// from an add, a look-up or a rename, and the tests unlock them before the next step that needs
// them free.
const char* const kNames[] = {"unauth", "auth", nullptr};

// Keeps a configuration text on disk for as long as the object lives; path() is valid only until
// then.
class ConfigFile {
  public:
    explicit ConfigFile(const std::string& text) {
        // A writable array, because mkstemp puts the generated name over the six X characters. It
        // also creates and opens the file; that descriptor is closed since the text is written by
        // name.
        char path[] = "/tmp/vx_partition_XXXXXX";
        int fd = mkstemp(path);
        close(fd);
        m_path = path;
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // the file closed before initialize reads it.
        std::ofstream(m_path) << text;
    }
    ~ConfigFile() { std::remove(m_path.c_str()); }
    const char* path() const { return m_path.c_str(); }

  private:
    std::string m_path;
};

// Asks the partition's engine cache itself, so the result is the setting in force and not just the
// value read from the file. Null is passed for the settings not wanted.
uint32_t lifetime_of(const VXPartitionedCache& p, int32_t index) {
    uint32_t lifetime = 0;
    ses_cache_get_config(p.getCache(index), &lifetime, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
    return lifetime;
}

TEST(PartitionedCache, PartitionsReadTheirOwnEntries) {
    // Each setting's name begins with the partition's name. auth gets 3600 from the file, while
    // unauth has no time-out entry and keeps the default of 7200. The negative entry count does
    // not make initialize fail.
    ConfigFile file(
        "[session]\nauth-timeout = 3600\nunauth-max-entries = -5\n"
        "[reauthentication]\nauth-reauth-for-inactive = Enable\n");
    VXPartitionSettings defaults;
    defaults.lifetime = 7200;
    VXPartitionedCache p(nullptr);
    ASSERT_EQ(p.initialize(kNames, file.path(), defaults, nullptr), 0u);
    ASSERT_EQ(p.getCount(), 2);
    EXPECT_STREQ(p.getName(1), "auth");
    EXPECT_EQ(lifetime_of(p, 1), 3600u);
    EXPECT_EQ(lifetime_of(p, 0), 7200u);
    // 9 is neither of the expected values, so an output left unwritten would be noticed.
    uint32_t rfi = 9;
    ses_cache_get_config(p.getCache(1), nullptr, nullptr, nullptr, nullptr, &rfi, nullptr, nullptr);
    EXPECT_EQ(rfi, 1u);
    ses_cache_get_config(p.getCache(0), nullptr, nullptr, nullptr, nullptr, &rfi, nullptr, nullptr);
    EXPECT_EQ(rfi, 0u);
}

TEST(PartitionedCache, BadValuesStopInitialisationNamingTheLine) {
    // The message repeats section, name and value, with nothing after the "=" when the value is
    // empty. "10k" is refused as a whole and not read as 10.
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"[reauthentication]\nauth-reauth-for-inactive = on\n",
         "[reauthentication] auth-reauth-for-inactive = on"},
        {"[session]\nunauth-max-entries = 10k\n", "[session] unauth-max-entries = 10k"},
        {"[session]\nunauth-max-entries =\n", "[session] unauth-max-entries = "},
    };
    for (const Case& c : cases) {
        ConfigFile file(c.text);
        VXPartitionedCache p(nullptr);
        testing::internal::CaptureStderr();
        unsigned long st = p.initialize(kNames, file.path(), VXPartitionSettings(), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, 0x38ad50a6u) << c.text;
        EXPECT_NE(err.find(std::string("Error in configuration file: ") + c.line), std::string::npos)
            << err;
        // A failed initialize leaves no partitions, not even those whose settings were good.
        EXPECT_EQ(p.getCount(), 0);
    }
}

TEST(PartitionedCache, MissingFileAndEmptyNameList) {
    VXPartitionedCache p(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_NE(p.initialize(kNames, "/nonexistent/dir/file.conf", VXPartitionSettings(), nullptr),
              0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open file (/nonexistent/dir/file.conf"), std::string::npos);
    EXPECT_EQ(p.getCount(), 0);

    // A list with only the end mark gives a cache with no partitions. That is no error, but then
    // every index is out of range, so the add below fails even for partition 0.
    const char* const none[] = {nullptr};
    EXPECT_EQ(p.initialize(none, "", VXPartitionSettings(), nullptr), 0u);
    VXSessionDataRegistry r;
    auto* record = new VXCacheMgmtData();
    record->m_key = new VXLocalCacheKey("");
    record->m_key->setSessionCacheId(0);
    record->m_entry = new TestEntry(&r);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.addEntry(record, 0, 0, nullptr, true, nullptr), 0x38b9a41eu);
    testing::internal::GetCapturedStderr();
    // The failed add did not take the record over, so the test still has to delete it.
    delete record;
}

// The registry is declared before the cache and so is destroyed after it, because the entries in
// the cache point to it.
struct Store {
    VXSessionDataRegistry registry;
    VXPartitionedCache cache{nullptr};

    // Called when the engine drops a session. The record is deleted only while its flag says that
    // it goes with the session; the reason makes no difference here.
    static void destroy(void* data, ses_cache_destroy_reason_t) {
        auto* record = static_cast<VXCacheMgmtData*>(data);
        if (record->m_deleteWithSession != 0) {
            delete record;
        }
    }
    // Returns the record still held, so each caller must unlock it before looking it up afresh.
    // The creation time is set before the add because the lifetime is counted from it.
    VXCacheMgmtData* add(const char* text, int32_t partition, int64_t created) {
        auto* record = new VXCacheMgmtData();
        auto* key = new VXLocalCacheKey("");
        unsigned long st = 0;
        key->initKey(2, reinterpret_cast<const unsigned char*>(text),
                     static_cast<int32_t>(strlen(text)), &st);
        key->setSessionCacheId(partition);
        record->m_key = key;
        auto* entry = new TestEntry(&registry);
        entry->setCreateTime(created);
        record->m_entry = entry;
        EXPECT_EQ(cache.addEntry(record, 0, 0, destroy, true, nullptr), 0u);
        return record;
    }
};

TEST(PartitionedCache, MovingBetweenPartitionsShiftsTheLifetime) {
    ConfigFile file("[session]\nunauth-timeout = 600\nauth-timeout = 3600\n");
    Store s;
    ASSERT_EQ(s.cache.initialize(kNames, file.path(), VXPartitionSettings(), nullptr), 0u);
    int64_t created = 1'000'000'000'000;  // far ahead, so nothing expires during the test
    VXCacheMgmtData* record = s.add("K", 0, created);
    EXPECT_EQ(s.cache.getEntryLifetimeTimeout(record), created + 600);

    // renameEntry finds the record by its old key and reads the new one from the record, so the
    // old key has to be copied before the partition is changed in place.
    VXLocalCacheKey old_key(*static_cast<VXLocalCacheKey*>(record->m_key));
    record->m_key->setSessionCacheId(1);
    ASSERT_EQ(s.cache.renameEntry(old_key, record), 0u);
    // The move adds the difference between the partitions, 3600 - 600 = 3000 seconds, in the
    // engine and, as the next line checks, in the entry.
    EXPECT_EQ(s.cache.getEntryLifetimeTimeout(record), created + 3600);
    EXPECT_EQ(record->m_entry->getLifetimeTimeout(), created + 3600);
    s.cache.unlockEntry(record);

    // Index -1 finds it in "auth"; the old key's partition no longer has it.
    VXLocalCacheKey any("");
    unsigned long st = 0;
    any.initKey(2, reinterpret_cast<const unsigned char*>("K"), 1, &st);
    VXCacheMgmtData* found = nullptr;
    // The old key names partition 0, so only that partition is searched.
    EXPECT_EQ(s.cache.findEntry(old_key, false, false, &found), 0x38b9a41cu);
    ASSERT_EQ(s.cache.findEntry(any, false, false, &found), 0u);
    EXPECT_EQ(found, record);
    s.cache.unlockEntry(found);

    // An explicit lifetime is carried over unchanged.
    auto* entry = static_cast<TestEntry*>(record->m_entry);
    // Takes the hold again, since the look-up before was unlocked and the record is about to be
    // changed and moved.
    s.cache.findEntry(any, false, false, &found);
    // The time is set both on the entry, marked as explicit, and in the cache, so that the two
    // agree before the move.
    entry->setLifetimeTimeout(created + 5, true);
    s.cache.setEntryLifetimeTimeout(record, created + 5);
    VXLocalCacheKey in_auth(*static_cast<VXLocalCacheKey*>(record->m_key));
    record->m_key->setSessionCacheId(0);
    ASSERT_EQ(s.cache.renameEntry(in_auth, record), 0u);
    // Counted by partition 0's setting it would be created + 600; the explicit value stays at
    // created + 5.
    EXPECT_EQ(s.cache.getEntryLifetimeTimeout(record), created + 5);
    s.cache.unlockEntry(record);
}

// A move into another partition onto a key that a session there already has is refused,
// as a rename within one partition is: neither session is destroyed or changed.
TEST(PartitionedCache, MovingOntoAKeyTakenInTheOtherPartitionIsRefused) {
    ConfigFile file("[session]\nunauth-timeout = 600\nauth-timeout = 3600\n");
    Store s;
    ASSERT_EQ(s.cache.initialize(kNames, file.path(), VXPartitionSettings(), nullptr), 0u);
    int64_t created = 1'000'000'000'000;
    VXCacheMgmtData* other = s.add("TAKEN", 1, created);
    // The session in the way is free, so the refusal comes from the key being taken and not from a
    // hold.
    s.cache.unlockEntry(other);
    VXCacheMgmtData* record = s.add("K", 0, created);

    // Kept because the record's key pointer is replaced below, and the old key is needed for the
    // rename, the repair and the last look-up.
    VXCacheKey* old_key = record->m_key;
    auto* taken = new VXLocalCacheKey("");
    unsigned long st = 0;
    taken->initKey(2, reinterpret_cast<const unsigned char*>("TAKEN"), 5, &st);
    taken->setSessionCacheId(1);
    record->m_key = taken;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.cache.renameEntry(*old_key, record), 0x38b9a41bu);
    // A taken key is an ordinary outcome, reported by status alone and not by a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The record gets its own key back before taken is deleted; otherwise it would point at freed
    // memory.
    record->m_key = old_key;
    delete taken;

    // The refused session keeps its partition, key, hold and lifetime.
    EXPECT_EQ(s.cache.getEntryLifetimeTimeout(record), created + 600);
    EXPECT_EQ(record->m_entry->getLifetimeTimeout(), created + 600);
    s.cache.unlockEntry(record);
    VXCacheMgmtData* found = nullptr;
    ASSERT_EQ(s.cache.findEntry(*old_key, false, false, &found), 0u);
    EXPECT_EQ(found, record);
    s.cache.unlockEntry(found);
    VXLocalCacheKey other_key(*static_cast<VXLocalCacheKey*>(other->m_key));
    ASSERT_EQ(s.cache.findEntry(other_key, false, false, &found), 0u);
    EXPECT_EQ(found, other);
    // The session that already had the key keeps its own 3600 seconds.
    EXPECT_EQ(s.cache.getEntryLifetimeTimeout(other), created + 3600);
    s.cache.unlockEntry(found);
}

TEST(PartitionedCache, SearchOverAllPartitionsPrefersTheLast) {
    Store s;
    ASSERT_EQ(s.cache.initialize(kNames, "", VXPartitionSettings(), nullptr), 0u);
    // Both partitions can hold the text "K", because sessions are kept apart by partition as well
    // as by text.
    VXCacheMgmtData* in0 = s.add("K", 0, 0);
    s.cache.unlockEntry(in0);
    VXCacheMgmtData* in1 = s.add("K", 1, 0);
    s.cache.unlockEntry(in1);
    VXLocalCacheKey any("");
    unsigned long st = 0;
    any.initKey(2, reinterpret_cast<const unsigned char*>("K"), 1, &st);
    VXCacheMgmtData* found = nullptr;
    ASSERT_EQ(s.cache.findEntry(any, false, false, &found), 0u);
    EXPECT_EQ(found, in1);
    s.cache.unlockEntry(found);
    // This call accepts a key without a partition too, just as the look-up does.
    EXPECT_EQ(s.cache.revertInactivityTime(any), 0u);

    // Only 0 and 1 exist. A look-up with index 7 is plainly "not found" and silent, while removing
    // a record with that index writes an error message.
    any.setSessionCacheId(7);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.cache.findEntry(any, false, false, &found), 0x38b9a41cu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Lives on the stack and was never added, so the call has no session to destroy; only the
    // message is checked.
    VXCacheMgmtData bad;
    bad.m_key = new VXLocalCacheKey("");
    bad.m_key->setSessionCacheId(7);
    testing::internal::CaptureStderr();
    s.cache.removeEntry(&bad);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXNS1054E"), std::string::npos);
}

}  // namespace
