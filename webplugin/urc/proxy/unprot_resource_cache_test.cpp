// The unprotected-resource cache's settings over real configuration files, and its builds over
// policy files read by the authorization runtime: the database each policy gives, rebuilds on
// policy changes while readers ask, and failed builds that must leave the cache alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/log.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/urc/proxy/unprot_resource_cache.h"

namespace fs = std::filesystem;

namespace {

// Expected codes as unsigned values. kInvalid is the status that settings.initialize returns for a
// refused interval, while kInvalidLogged is the code captured for that same refusal, so the two
// can't stand in for each other.
constexpr uint32_t kDefaulted = 0x35F020DD;
constexpr uint32_t kTooSmall = 0x35F02488;
constexpr uint32_t kInvalidLogged = 0x35F020DB;
constexpr uint32_t kInvalid = 0x35F020DC;
constexpr uint32_t kTwoValues = 0x35F02484;

// Owns a fresh directory for one test and deletes it with all its content at the end of its scope.
// mkdtemp writes the chosen name over the X characters, which is why the template is a local array
// and not a pointer to a literal.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/gtw_urc_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Writes beside the target and renames over it, since a rename within one directory swaps the
    // file in one step. A runtime polling the path therefore reads the old text or the new, not
    // half of one. The stream is a temporary, so it is flushed and closed before the rename runs.
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = path + "/" + name;
        std::ofstream(p + ".new") << text;
        fs::rename(p + ".new", p);
        return p;
    }
    std::string path;
};

TEST(URCConfigTest, SettingsOfTheStanza) {
    struct Case {
        const char* name;
        const char* stanza;
        uint32_t status;
        bool enabled;
        // -1 stands for an interval that was not read or was refused; 30 is the value taken when
        // the cache is enabled and the entry is missing.
        int64_t interval;
        std::vector<uint32_t> messages;
        const char* defaulted = nullptr;  // the entry the defaulted-value warning names
    };
    // The cases sit around the lower limit of 5: 0 and 4 are raised to it with a warning, 5 passes
    // without one, and -1 is an error instead of being raised. In the disabled case the same -1
    // gives neither message nor error. A missing stanza warns about "enabled" alone, because the
    // interval is not looked at once the cache is off.
    const Case cases[] = {
        {"no stanza", "", 0, false, -1, {kDefaulted}, "enabled"},
        {"yes, interval missing", "[unprotected-resource-cache]\nenabled = yes\n", 0, true, 30,
         {kDefaulted}, "max-poll-interval"},
        {"0 raised", "[unprotected-resource-cache]\nenabled = true\nmax-poll-interval = 0\n", 0,
         true, 5, {kTooSmall}},
        {"4 raised", "[unprotected-resource-cache]\nenabled = true\nmax-poll-interval = 4\n", 0,
         true, 5, {kTooSmall}},
        {"5 kept", "[unprotected-resource-cache]\nenabled = true\nmax-poll-interval = 5\n", 0,
         true, 5, {}},
        {"negative refused",
         "[unprotected-resource-cache]\nenabled = true\nmax-poll-interval = -1\n", kInvalid, true,
         -1, {kInvalidLogged}},
        {"disabled, negative not read",
         "[unprotected-resource-cache]\nenabled = false\nmax-poll-interval = -1\n", 0, false, -1,
         {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file("kswebgtw.conf", std::string("[ksweb-plugins]\n") + c.stanza);
        // A new manager for each case, since the file is rewritten under the same name and values
        // of the case before must not carry over.
        GTWConfigMgr config;
        ASSERT_EQ(config.initialize(file.c_str()), 0u);
        // Created after the file has been loaded, so that the codes compared below are those of
        // settings.initialize.
        GTWMsgCapture capture;
        GTWProxyUnprotResourceCacheConfig settings;
        EXPECT_EQ(settings.initialize(&config), c.status);
        EXPECT_EQ(settings.enabled(), c.enabled);
        EXPECT_EQ(settings.maxPollInterval(), c.interval);
        std::vector<uint32_t> codes;
        for (const GTWCapturedMsg& m : capture.messages())
            codes.push_back(m.code);
        // Compares the whole list, so an extra or repeated message fails the case just as a
        // missing one does.
        EXPECT_EQ(codes, c.messages);
        if (const GTWCapturedMsg* m = capture.find(kDefaulted)) {
            // A defaulted-value warning in a case that names no entry must stop here: appending a
            // null pointer to a std::string below would be undefined.
            ASSERT_NE(c.defaulted, nullptr);
            const std::string names = std::string("value for ") + c.defaulted +
                                      " in stanza [unprotected-resource-cache]";
            EXPECT_NE(m->text.find(names), std::string::npos) << m->text;
        }
        if (const GTWCapturedMsg* m = capture.find(kTooSmall)) {
            EXPECT_NE(m->text.find("max-poll-interval) value is too small and will be set to 5"),
                      std::string::npos)
                << m->text;
        }
    }
}

// Trace lines of a component, as written.
class TraceLines : public GTWLog {
  public:
    // Hands the collected lines over by moving them out under the lock, so a trace line written at
    // the same moment goes either into the result or into what follows.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m_lock);
        return std::move(m_lines);
    }

  protected:
    void logImpl(int, const char*, int, const char*, const GTWStringRefT<char>& text) override {
        std::lock_guard<std::mutex> g(m_lock);
        // Built from pointer and length, so the text needs no terminating zero, and copied because
        // the reference need not outlive the call.
        m_lines.emplace_back(text.getData(), static_cast<size_t>(text.getLen()));
    }

  private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Ends with the header of the /KSWebGTW object. Policy text appended to it has to begin with a
// section header of its own, or its first lines would become settings of that object.
constexpr char kPolicyHead[] =
    "[action-groups]\nprimary = TrmxldcsbvagWBRNMp\n"
    "[acl:web]\nany-other = Tr\nunauthenticated = T\n"
    "[object:/]\nacl = web\n"
    "[object:/KSWebGTW]\n";

// The runtime over one policy file, and a manager over the given hosts.
class URCBuildTest : public ::testing::Test {
  protected:
    // The trace registry spans the whole suite, because DatabaseOfEachPolicy fetches a trace
    // component from its instance.
    static void SetUpTestSuite() { GTWTraceRegistry::initialize(); }
    static void TearDownTestSuite() { GTWTraceRegistry::shutdown(); }
    void startRuntime(const std::string& policy) {
        path = dir.file("policy.conf", std::string(kPolicyHead) + policy);
        // Goes into the environment before azn_initialize so that the runtime starts with it; the
        // last argument replaces a value that is already set.
        setenv("KS_KSAUTHZN_POLICY_POLL_MS", "10", 1);
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, path.c_str());
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
        // A failed ASSERT above leaves this function early, so the flag stays false and TearDown
        // does not shut down a runtime that did not start.
        running = true;
    }
    void TearDown() override {
        // Both hooks are static and outlive the manager of a test. Putting null back makes the
        // next test read through the runtime again, also when this one stopped at a failed ASSERT.
        GTWUnprotResourceCacheManager::setEntitlementReader(nullptr);
        GTWUnprotResourceCacheManager::setPolicyQuery(nullptr);
        if (running)
            azn_shutdown();
    }
    // The database as lines: "branch: object <text>".
    static std::vector<std::string> contents(GTWProxyUnprotResourceCache* cache) {
        std::vector<std::string> out;
        // Held for the whole walk, so that a rebuild can't replace the database between two
        // entries. The lines are copies and stay usable after the unlock. They keep the order of
        // the lists, which the tests compare as well.
        cache->readLock();
        // Outer entries are virtual hosts, inner ones their branches. A host entry with an empty
        // branch list would leave no line here.
        for (auto it = cache->getDB()->begin(); !it.atEnd(); ++it)
            for (auto b = it.item()->branches->begin(); !b.atEnd(); ++b)
                out.push_back(gtw_std_string(it.item()->key) + ": " +
                              gtw_std_string(b.item()->branch) + " <" +
                              gtw_std_string(b.item()->permission) + ">");
        cache->unlock();
        return out;
    }
    TempDir dir;
    std::string path;
    bool running = false;
};

// Each case starts and stops the runtime itself, so that a policy is read from scratch and nothing
// is inherited from the case before.
TEST_F(URCBuildTest, DatabaseOfEachPolicy) {
    struct Case {
        const char* name;
        const char* policy;
        std::vector<GTWURCHost> hosts;
        std::vector<std::string> entries;
        size_t twoValueWarnings;
    };
    // A host paired with true adds no line: /KSWebGTW/a leaves the database empty and /KSWebGTW/u
    // is absent from the last result. A branch gets a line even without a POP, with empty text. An
    // object below it gets one only through a POP of its own, so /KSWebGTW/www/priv is missing.
    // The last branch takes "*" from /KSWebGTW/sites, two levels up.
    const Case cases[] = {
        {"no protected host", "", {{"/KSWebGTW/a", true}}, {}, 0},
        {"branch without any POP",
         "[object:/KSWebGTW/www]\n[object:/KSWebGTW/www/docs]\n",
         {{"/KSWebGTW/www", false}},
         {"/KSWebGTW/www: /KSWebGTW/www <>"},
         0},
        {"branch with its own POP, objects in query order",
         "[pop:open]\nattr.UNPROTECTED = *\n[pop:getonly]\nattr.UNPROTECTED = r\n"
         "[object:/KSWebGTW/www]\npop = getonly\n[object:/KSWebGTW/www/pub]\npop = open\n"
         "[object:/KSWebGTW/www/priv]\n",
         {{"/KSWebGTW/www", false}},
         {"/KSWebGTW/www: /KSWebGTW/www <r>", "/KSWebGTW/www: /KSWebGTW/www/pub <*>"},
         0},
        {"POP without UNPROTECTED",
         "[pop:plain]\nqop = none\n[object:/KSWebGTW/www]\npop = plain\n",
         {{"/KSWebGTW/www", false}},
         {"/KSWebGTW/www: /KSWebGTW/www <>"},
         0},
        {"two values, the first used",
         "[pop:two]\nattr.UNPROTECTED = *\nattr.UNPROTECTED = r\n"
         "[object:/KSWebGTW/www]\npop = two\n",
         {{"/KSWebGTW/www", false}},
         {"/KSWebGTW/www: /KSWebGTW/www <*>"},
         1},
        {"branch inheriting its grandparent's value",
         "[pop:open]\nattr.UNPROTECTED = *\n[object:/KSWebGTW/sites]\npop = open\n"
         "[object:/KSWebGTW/sites/eu]\n[object:/KSWebGTW/sites/eu/www]\n",
         {{"/KSWebGTW/sites/eu/www", false}, {"/KSWebGTW/u", true}},
         {"/KSWebGTW/sites/eu/www: /KSWebGTW/sites/eu/www <*>"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startRuntime(c.policy);
        // Left at its defaults, which means disabled; the build in finalize runs all the same.
        GTWProxyUnprotResourceCacheConfig settings;
        GTWUnprotResourceCacheManager manager(c.hosts, &settings);
        ASSERT_EQ(manager.initialize(), 0u);
        TraceLines lines;
        GTWTrace* trace = GTWTraceRegistry::instance()->get("kswebgtw.urc");
        ASSERT_NE(trace, nullptr);
        // Attached after initialize, so that the collected lines start with finalize, whose build
        // writes the dump searched for below.
        trace->setLog(&lines, false);
        trace->setLevel(5);
        GTWMsgCapture capture;
        ASSERT_EQ(manager.finalize(), 0u);
        // The counter is 0 before a first build, so 1 says that finalize built exactly once.
        EXPECT_EQ(manager.getCache()->getVersion().counter(), 1);
        EXPECT_EQ(contents(manager.getCache()), c.entries);
        EXPECT_EQ(capture.count(kTwoValues), c.twoValueWarnings);
        // An empty database gives no lines to compare, so the dump has to confirm that the build
        // reached its end and found nothing.
        if (c.entries.empty()) {
            bool dumped = false;
            for (const std::string& l : lines.take())
                dumped |= l.find("URC Master Cache:\n\tEMPTY") != std::string::npos;
            EXPECT_TRUE(dumped);
        }
        // The log lives in this iteration, so the component has to let go of it before the scope
        // ends. The level drops first, which silences the trace before its log is taken away.
        trace->setLevel(0);
        trace->setLog(nullptr, false);
        // The manager goes before the runtime, because finalize registered it there for policy
        // changes. Clearing the flag afterwards keeps TearDown from a second azn_shutdown.
        EXPECT_EQ(manager.shutdown(), 0u);
        azn_shutdown();
        running = false;
    }
}

// Only pub has a POP. A build for the host /KSWebGTW/www therefore gives two lines, pub with "*"
// and then www with empty text.
constexpr char kChangingPolicy[] =
    "[pop:open]\nattr.UNPROTECTED = *\n"
    "[object:/KSWebGTW/www]\n[object:/KSWebGTW/www/pub]\npop = open\n";

// Fails the n-th entitlement read from now on (counting from 1), then reads as the runtime does.
std::atomic<int> g_failAt{0};
azn_status_t failingReader(azn_creds_h_t c, const char* s, azn_attrlist_h_t q,
                           azn_attrlist_h_t* out) {
    // fetch_sub returns the value before the step. With 2 the first read sees 2 and passes, the
    // second sees 1 and fails, and later ones see 0, -1 and so on and pass. Starting at 0 lets
    // them all through.
    if (g_failAt.fetch_sub(1) == 1)
        return azn_util_errcode(1, 0x13279200);
    return azn_entitlement_get_entitlements(c, s, q, out);
}

// As if the POP of /KSWebGTW/www/pub had been detached between the query and the read.
azn_status_t vanishedPopReader(azn_creds_h_t c, const char* s, azn_attrlist_h_t q,
                               azn_attrlist_h_t* out) {
    azn_string_t pop = nullptr;
    azn_attrlist_get_entry_string_value(q, "POP", 0, &pop);
    // The "POP" entry of the query names the object being read. The null test comes first because
    // a std::string can't be made from a null pointer, and a query without the entry is passed on
    // to the runtime.
    const bool gone = pop != nullptr && std::string(pop) == "/KSWebGTW/www/pub";
    azn_release_string(&pop);
    if (gone)
        return azn_util_errcode(1, KSAZN_E_NO_POP);
    return azn_entitlement_get_entitlements(c, s, q, out);
}

TEST_F(URCBuildTest, VanishedPopCountsAsProtected) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}}, &settings);
    ASSERT_EQ(manager.initialize(), 0u);
    GTWUnprotResourceCacheManager::setEntitlementReader(&vanishedPopReader);
    // Builds directly, without finalize, so no policy callback is registered and the test needs no
    // shutdown of the manager.
    ASSERT_EQ(manager.updateMasterCache(), 0u);
    // With the runtime's own reader pub would carry "*". Losing its POP turns that into empty
    // text, but the object keeps its line and the build still succeeds.
    EXPECT_EQ(contents(manager.getCache()),
              (std::vector<std::string>{"/KSWebGTW/www: /KSWebGTW/www/pub <>",
                                        "/KSWebGTW/www: /KSWebGTW/www <>"}));
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 1);
}

// The runtime's answer with its second element (/KSWebGTW/www/pub, with a POP) cut to a length.
size_t g_cutTo = 0;
azn_status_t cuttingQuery(azn_creds_h_t c, const char* s, azn_attrlist_h_t q, azn_attrlist_h_t* d,
                          azn_attrlist_h_t* out) {
    azn_attrlist_h_t full = AZN_C_INVALID_HANDLE;
    // Forwards a failed query as it is, before the output list is created.
    if (azn_status_t st = azn_query_policy(c, s, q, d, &full))
        return st;
    azn_attrlist_create(out);
    for (uint32_t i = 0;; ++i) {
        azn_buffer_t b = nullptr;
        // The list gives no count here, so the loop runs until the index after the last element
        // returns an error.
        if (azn_attrlist_get_entry_buffer_value(full, azn_query_policy_element, i, &b) != 0)
            break;
        // Only the length changes; the pointer still leads into the bytes of b, which is why b is
        // released after the add and not before. Index 1 is the second element.
        azn_buffer_desc cut{i == 1 ? g_cutTo : b->length, b->value};
        azn_attrlist_add_entry_buffer(*out, azn_query_policy_element, &cut);
        azn_release_buffer(&b);
    }
    azn_attrlist_delete(&full);
    return 0;
}

TEST_F(URCBuildTest, ShortQueryElementAbandonsTheBuild) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}}, &settings);
    ASSERT_EQ(manager.initialize(), 0u);
    ASSERT_EQ(manager.updateMasterCache(), 0u);
    // The good result that later failures must leave in place, compared line by line and together
    // with the version counter.
    const std::vector<std::string> built = contents(manager.getCache());
    GTWUnprotResourceCacheManager::setPolicyQuery(&cuttingQuery);
    // Lengths below the eight bytes that an element needs: none at all, half of them, and one too
    // few. Each has to fail the whole build, not just drop the element.
    for (size_t length : {0, 4, 7}) {
        SCOPED_TRACE(length);
        g_cutTo = length;
        EXPECT_NE(manager.updateMasterCache(), 0u);
        EXPECT_EQ(contents(manager.getCache()), built);
        EXPECT_EQ(manager.getCache()->getVersion().counter(), 1);
    }
    // The boundary from the other side: at eight bytes the build goes through again, which also
    // shows that the refused builds did not block later ones.
    g_cutTo = 8;
    EXPECT_EQ(manager.updateMasterCache(), 0u);
    GTWUnprotResourceCacheManager::setPolicyQuery(nullptr);
}

TEST_F(URCBuildTest, FailedBuildsLeaveTheCacheAsItWas) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;
    settings.setEnabled(true);
    settings.setMaxPollInterval(30);
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}, {"/KSWebGTW/www2", false}},
                                          &settings);
    // Set before the first build, because the build time is taken from this clock and compared
    // below.
    manager.clock().setTestTime(1000);
    ASSERT_EQ(manager.initialize(), 0u);
    // Before the first build: a database without entries, and no version for answers.
    EXPECT_NE(manager.getCache()->getDB(), nullptr);
    // Both calls must work before any build: the database exists but is empty, and without a
    // version the age check answers false.
    EXPECT_EQ(contents(manager.getCache()).size(), 0u);
    EXPECT_FALSE(manager.checkCacheAge());

    // A first build failing half-way: still nothing, finalize still 0.
    GTWUnprotResourceCacheManager::setEntitlementReader(&failingReader);
    // The first read succeeds and the second fails, so the build is abandoned with one result
    // already in hand.
    g_failAt = 2;
    // A failed first build is not an error of finalize, which still returns 0; the missing build
    // shows only in the counter.
    ASSERT_EQ(manager.finalize(), 0u);
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 0);
    EXPECT_FALSE(manager.checkCacheAge());
    EXPECT_EQ(manager.finalize(), 0u);  // registered already: no build
    // The countdown was used up by the failed build, so another build would have succeeded here
    // and raised the counter to 1. Staying at 0 proves that none ran.
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 0);

    // The countdown only falls from 0, so it does not reach the failing value 1 again.
    g_failAt = 0;
    ASSERT_EQ(manager.updateMasterCache(), 0u);
    const std::vector<std::string> built = contents(manager.getCache());
    // Three lines: pub, www, and www2, which the policy file doesn't mention but which still gets
    // its line. They are the reason why the loop below fails reads 1 to 3.
    EXPECT_EQ(built.size(), 3u);
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 1);
    EXPECT_EQ(manager.getCache()->lastBuildTime(), 1000);
    EXPECT_TRUE(manager.checkCacheAge());

    // Each entitlement read of a rebuild failing in turn leaves database, version and time.
    manager.clock().setTestTime(1010);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        g_failAt = n;
        // The clock now stands at 1010, so a failed build that stored its time would show in the
        // check for 1000 below.
        EXPECT_NE(manager.updateMasterCache(), 0u);
        EXPECT_EQ(contents(manager.getCache()), built);
        EXPECT_EQ(manager.getCache()->getVersion().counter(), 1);
        EXPECT_EQ(manager.getCache()->lastBuildTime(), 1000);
    }
    // Age: within the interval, at its end, past it.
    for (auto [now, fresh] : {std::pair{1030, true}, {1031, false}}) {
        manager.clock().setTestTime(now);
        // Built at 1000 with an interval of 30: at 1030 the age is exactly 30 and still accepted,
        // at 1031 it is 31 and too old. The failed builds at 1010 have not made the cache any
        // younger.
        EXPECT_EQ(manager.checkCacheAge(), fresh) << now;
    }
    EXPECT_EQ(manager.shutdown(), 0u);
}

// Switching the cache off does not stop the build in finalize, which still gives version 1. The
// age check refuses nevertheless, although the clock has not moved since the build and the age is
// 0.
TEST_F(URCBuildTest, DisabledCacheIsNeverRecentEnough) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;  // disabled: interval -1
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}}, &settings);
    manager.clock().setTestTime(50);
    ASSERT_EQ(manager.initialize(), 0u);
    ASSERT_EQ(manager.finalize(), 0u);
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 1);
    EXPECT_FALSE(manager.checkCacheAge());
    EXPECT_EQ(manager.shutdown(), 0u);
}

// A changed policy file runs the callback, which steps the version by one, while readers ask
// whether the version may be sent and copy it.
TEST_F(URCBuildTest, PolicyChangeRebuildsWhileReadersAsk) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;
    settings.setEnabled(true);
    settings.setMaxPollInterval(30);
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}}, &settings);
    manager.clock().setTestTime(100);
    ASSERT_EQ(manager.initialize(), 0u);
    ASSERT_EQ(manager.finalize(), 0u);
    ASSERT_EQ(manager.getCache()->getVersion().counter(), 1);

    // Reference for the readers. A version is 20 bytes, the epoch in bytes 0 to 15 and the counter
    // in the last four; a policy change may alter only the counter.
    unsigned char first[GTW_EPOCH_VERSION_BUFLEN];
    manager.getCache()->copyVersion(first);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const bool fresh = manager.checkCacheAge();
                GTWProxyUnprotResourceCache* cache = manager.getCache();
                // Version and database are read under one lock, so they belong to the same build
                // even if a rebuild is waiting.
                cache->readLock();
                unsigned char locked[GTW_EPOCH_VERSION_BUFLEN];
                cache->getVersion().get(locked);
                // Counts virtual hosts, not branches. It is 1 before and after the change,
                // although the branches grow from two to three.
                const uint32_t entries = cache->getDB()->entries();
                cache->unlock();
                // The copy without the lock is one of the versions, never a mix: the epoch
                // stays, the counter is 1 or 2.
                unsigned char copied[GTW_EPOCH_VERSION_BUFLEN];
                cache->copyVersion(copied);
                int32_t counter = 0;
                // memcpy instead of a cast, because a byte array need not be aligned for an
                // int32_t. The counter is stored in the byte order of the machine.
                std::memcpy(&counter, copied + 16, 4);
                if (std::memcmp(copied, first, 16) != 0 || counter < 1 || counter > 2 ||
                    std::memcmp(locked, first, 16) != 0)
                    torn.fetch_add(1);
                // Shows that readers really met a fresh, filled cache, as otherwise a torn count
                // of 0 would mean little. Relaxed order is enough, since the total is read after
                // the joins.
                if (fresh && entries == 1)
                    seen.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::string changed = kChangingPolicy;
    changed += "[object:/KSWebGTW/www/more]\npop = open\n";
    // Replaces the file under the path that the runtime was given at start; the new text adds one
    // object with the open POP.
    dir.file("policy.conf", std::string(kPolicyHead) + changed);
    // The runtime's watcher takes the change in; wait for the rebuild it triggers.
    for (int i = 0; i < 3000 && manager.getCache()->getVersion().counter() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The threads have to be stopped and joined before the checks, because destroying a joinable
    // std::thread ends the process.
    stop = true;
    for (std::thread& t : readers)
        t.join();
    // The wait above gives up after some 15 seconds (3000 rounds of 5 ms), so a rebuild that
    // doesn't come fails here instead of hanging. Exactly 2 also excludes a second rebuild for the
    // same change.
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 2);
    // "more" stands before "pub" although the file names it last, so the result does not follow
    // the order of the file.
    EXPECT_EQ(contents(manager.getCache()),
              (std::vector<std::string>{"/KSWebGTW/www: /KSWebGTW/www/more <*>",
                                        "/KSWebGTW/www: /KSWebGTW/www/pub <*>",
                                        "/KSWebGTW/www: /KSWebGTW/www <>"}));
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    unsigned char last[GTW_EPOCH_VERSION_BUFLEN], locked[GTW_EPOCH_VERSION_BUFLEN];
    // With the readers gone, both ways of reading the version must give the same 20 bytes.
    manager.getCache()->copyVersion(last);
    manager.getCache()->getVersion().get(locked);
    EXPECT_EQ(std::memcmp(last, locked, GTW_EPOCH_VERSION_BUFLEN), 0);
    EXPECT_EQ(manager.shutdown(), 0u);
}

// The copy taken without the lock while a writer sets versions of different epochs (all 20
// bytes change) is always one whole version that was set, never a mix of two.
TEST(URCCacheTest, VersionCopiedWithoutTheLockIsNeverTorn) {
    // Used without a manager or runtime, as only the version and its lock matter here.
    GTWProxyUnprotResourceCache cache;
    std::vector<GTWEpochVersion> versions(16);
    std::vector<std::string> published;
    for (size_t i = 0; i < versions.size(); ++i) {
        ASSERT_EQ(versions[i].newEpoch(), 0u);
        // Version i is stepped i times after its new epoch, so the counters differ as well as the
        // epochs.
        for (size_t k = 0; k < i; ++k)
            ++versions[i];
        unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
        versions[i].get(bytes);
        // The length is passed explicitly, since zero bytes in a version would otherwise cut the
        // string short.
        published.emplace_back(reinterpret_cast<char*>(bytes), GTW_EPOCH_VERSION_BUFLEN);
    }
    auto set = [&](const GTWEpochVersion& v) {
        ASSERT_EQ(cache.writeLock(), 0u);
        cache.setVersion(v);
        ASSERT_EQ(cache.unlock(), 0u);
    };
    set(versions[0]);
    // versions[0] is in place before a reader starts; the version of a fresh cache is not in the
    // list and would be counted as torn.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
                cache.copyVersion(bytes);
                const std::string copy(reinterpret_cast<char*>(bytes), GTW_EPOCH_VERSION_BUFLEN);
                // A copy that mixes two versions matches none of the 16 whole ones. The list is
                // complete before the threads start and is only read from then on.
                if (std::find(published.begin(), published.end(), copy) == published.end())
                    torn.fetch_add(1);
            }
        });
    for (int round = 0; round < 20000; ++round)
        set(versions[static_cast<size_t>(round) % versions.size()]);
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    unsigned char last[GTW_EPOCH_VERSION_BUFLEN];
    cache.copyVersion(last);
    // 19999 = 1249 * 16 + 15, so the last round set versions[15].
    EXPECT_EQ(std::string(reinterpret_cast<char*>(last), GTW_EPOCH_VERSION_BUFLEN),
              published[19999 % versions.size()]);
}

// The entitlement reads of two builds, by build (0 the first, 1 the second), in their order;
// the first build's first read waits until the test lets it go on.
std::mutex g_orderLock;
// Serves both directions: the reader reports that a read has begun, and the test reports the
// release.
std::condition_variable g_orderCond;
std::vector<int> g_order;
bool g_release = false;
// The reader's parameters don't tell which build is calling, so each thread marks itself first.
// That works because a build reads entitlements on the thread that called updateMasterCache.
thread_local int t_build = -1;
azn_status_t orderedReader(azn_creds_h_t c, const char* s, azn_attrlist_h_t q,
                           azn_attrlist_h_t* out) {
    {
        std::unique_lock<std::mutex> l(g_orderLock);
        // Recorded before the wait, so the test can see that the first build is inside its read
        // while it is held there.
        g_order.push_back(t_build);
        g_orderCond.notify_all();
        // Only build 0 is held. Build 1 would record its reads at once if it got this far, which
        // is how overtaking would show. After the release the condition is true already and later
        // reads pass straight through.
        if (t_build == 0)
            g_orderCond.wait(l, [] { return g_release; });
    }
    return azn_entitlement_get_entitlements(c, s, q, out);
}

// A build started while another runs waits for it: it cannot read policy before the first one
// has swapped its database in, so an older database never replaces a newer one.
TEST_F(URCBuildTest, BuildsRunOneAtATime) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}}, &settings);
    ASSERT_EQ(manager.initialize(), 0u);
    GTWUnprotResourceCacheManager::setEntitlementReader(&orderedReader);
    std::thread first([&] {
        t_build = 0;
        EXPECT_EQ(manager.updateMasterCache(), 0u);
    });
    {
        std::unique_lock<std::mutex> l(g_orderLock);
        // The second thread may start only when the first build is known to be in the middle of
        // its work; otherwise either could come first.
        g_orderCond.wait(l, [] { return !g_order.empty(); });
    }
    std::thread second([&] {
        t_build = 1;
        EXPECT_EQ(manager.updateMasterCache(), 0u);
    });
    // Time for the second build to overtake the first one if it could.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> l(g_orderLock);
        // Changed under the lock that the waiting reader checks it with, so the wake-up can't slip
        // in between its check and its wait.
        g_release = true;
    }
    g_orderCond.notify_all();
    first.join();
    second.join();
    ASSERT_FALSE(g_order.empty());
    // Both builds read the same policy, so each makes half of the reads: four of them must come as
    // 0, 0, 1, 1. One read of the second build among those of the first breaks the pattern.
    std::vector<int> expected(g_order.size() / 2, 0);
    expected.resize(g_order.size(), 1);
    EXPECT_EQ(g_order, expected);
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 2);
}

// Builds racing one another still step the counter once each.
TEST_F(URCBuildTest, ConcurrentBuildsStepOnceEach) {
    startRuntime(kChangingPolicy);
    GTWProxyUnprotResourceCacheConfig settings;
    GTWUnprotResourceCacheManager manager({{"/KSWebGTW/www", false}}, &settings);
    ASSERT_EQ(manager.initialize(), 0u);
    std::vector<std::thread> builders;
    for (int i = 0; i < 4; ++i)
        builders.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(manager.updateMasterCache(), 0u);
        });
    for (std::thread& t : builders)
        t.join();
    // Four threads with five builds each. Two builds starting from the same version would lose a
    // step and end below 20.
    EXPECT_EQ(manager.getCache()->getVersion().counter(), 20);
}

}  // namespace
