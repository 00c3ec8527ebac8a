// The global sign-on store's credentials: the cache's expiry and keys, the look-up's statuses
// over the real store layers (a registry file), the escaped user entry, the stale-handle
// reopen, the pool's seventh waiter, the registry path and the directory settings.
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobr/kobr.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/ldap_client.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/vyq_cache.h"

namespace {

// Drives the credential cache at hand-picked times, the look-up service over a registry file or a
// scripted store, and the directory client over small configuration files. Two helpers turn the
// C-style calls into plain values that the case tables can compare, and release what they were
// given. StoreTest starts and stops the service around a test and puts the global settings back;
// FakeStoreTest wraps it, so that the scripted store exists before the service starts and outlives
// its shutdown. The service, its store functions and vx_cfg are process-wide, so tests that change
// them rely on that tear-down.
struct Cred {
    uint32_t status;
    std::string name;
    std::string password;
};

// Works for failures too: both pointers start null and a null becomes an empty text, so a failed
// look-up compares equal to "" in the tables. Kind 2, the default, is the one the store-backed
// cases use.
Cred look_up(const char* user, const char* resource, int kind = 2) {
    char* name = nullptr;
    char* password = nullptr;
    // A braced list is evaluated from left to right, so the call has filled name and password
    // before the next two initialisers read them.
    Cred c{sso_service_get_resource_cred(user, resource, kind, &name, &password),
           name != nullptr ? name : "", password != nullptr ? password : ""};
    std::free(name);
    sso_service_free_secret(password);
    return c;
}

// Folds the answer into "name|password" or "miss", so one comparison covers both the hit and its
// texts. Building the string relies on a successful get leaving both pointers non-null.
std::string cached(zorb_cache* cache, const char* user, const char* resource, int64_t now) {
    char* name = nullptr;
    char* password = nullptr;
    if (!vyq_cache_get(cache, user, resource, &name, &password, now)) {
        return "miss";
    }
    std::string out = std::string(name) + "|" + password;
    std::free(name);
    sso_service_free_secret(password);
    return out;
}

// Put at 100 with an idle time-out of 10, the entry ends at 110: 109 hits and 110 misses, and a
// read at 108 moves the end to 118. With a lifetime of 10, the read at 105 moves only the idle
// end, so 110 still misses. With size 1 and no idle time-out the entry stored first, "a" at 100,
// makes room for "b".
TEST(VyqCache, ExpiryAndKeys) {
    struct Case {
        const char* what;
        uint32_t lifetime, idle;
        int32_t size;
        // puts at t=100 of (user, resource) "a","x" then, when second is set, "b","x" at 101
        bool second;
        int64_t readAt;   // first read of ("a","x") (0: none)
        int64_t checkAt;  // the read whose answer is expected
        const char* expected;
    } cases[] = {
        {"within the idle time-out", 0, 10, 0, false, 0, 109, "id-a|pw:a"},
        {"after the idle time-out", 0, 10, 0, false, 0, 110, "miss"},
        {"a read moves the idle expiry", 0, 10, 0, false, 108, 115, "id-a|pw:a"},
        {"the lifetime counts from the put, not the reads", 10, 100, 0, false, 105, 110, "miss"},
        {"size 1: the second entry drops the first", 0, 0, 1, true, 0, 102, "miss"},
        {"size 2 keeps both", 0, 0, 2, true, 0, 102, "id-a|pw:a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zorb_cache* cache = nullptr;
        ASSERT_TRUE(zorb_cache_create(c.lifetime, c.idle, c.size, &cache));
        ASSERT_TRUE(vyq_cache_put(cache, "a", "x", "id-a", "pw:a", 100));
        if (c.second) {
            ASSERT_TRUE(vyq_cache_put(cache, "b", "x", "id-b", "pw-b", 101));
            EXPECT_EQ(cached(cache, "b", "x", 102), "id-b|pw-b");
        }
        if (c.readAt != 0) {
            cached(cache, "a", "x", c.readAt);
        }
        EXPECT_EQ(cached(cache, "a", "x", c.checkAt), c.expected);
        // Size 0 means no maximum, so there the bound is the two puts a case can make.
        EXPECT_LE(cache->count, c.size == 0 ? 2 : c.size);
        zorb_cache_clear(cache);
        zorb_cache_destroy(cache);
    }
}

TEST(VyqCache, UserAndResourceAreKeptApart) {
    zorb_cache* cache = nullptr;
    ASSERT_TRUE(zorb_cache_create(0, 0, 0, &cache));
    // Both pairs join to "abc"; the user's length makes the keys "2:abc" and "1:abc".
    ASSERT_TRUE(vyq_cache_put(cache, "ab", "c", "one", "1", 100));
    ASSERT_TRUE(vyq_cache_put(cache, "a", "bc", "two", "2", 100));
    // The name itself looks like a length prefix. It is stored as "11:12:odd:name": the parse
    // stops at the first colon and takes 11 characters, and the empty password leaves nothing
    // after them.
    ASSERT_TRUE(vyq_cache_put(cache, "3:x", "y", "12:odd:name", "", 100));
    EXPECT_EQ(cached(cache, "ab", "c", 100), "one|1");
    EXPECT_EQ(cached(cache, "a", "bc", 100), "two|2");
    EXPECT_EQ(cached(cache, "3:x", "y", 100), "12:odd:name|");
    EXPECT_EQ(cached(cache, "a", "b", 100), "miss");
    // A refreshed entry replaces its texts.
    ASSERT_TRUE(vyq_cache_put(cache, "ab", "c", "one", "new", 101));
    EXPECT_EQ(cached(cache, "ab", "c", 101), "one|new");
    // Three puts under new keys and one refresh: a repeated key adds no entry.
    EXPECT_EQ(cache->count, 3);
    zorb_cache_clear(cache);
    zorb_cache_destroy(cache);
}

// The look-up over the real store layers, against a registry file whose users include one
// whose name holds "," and "=".
class StoreTest : public ::testing::Test {
  protected:
    // Runs once for each suite built on this fixture, FakeStoreTest included, and gives each its
    // own directory. The key file and its variable come first, as cred encrypts passwords while
    // the registry file is being written.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vyqdb_XXXXXX";
        dir = mkdtemp(tmpl);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is published.
        std::ofstream(dir + "/key") << std::string(64, 'b') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        std::ofstream reg(dir + "/registry.conf");
        // One user becomes two stanzas. An empty rescreds leaves the second without lines, which
        // is how carol comes to exist without a credential.
        auto user = [&](const char* name, const char* rescreds) {
            reg << "[user:" << name << "]\npassword = " << ksreg::hash_password("x", 1000)
                << "\n[rescred:" << name << "]\n" << rescreds;
        };
        auto cred = [](const char* key, const char* id, const char* pw) {
            std::string enc;
            EXPECT_TRUE(ksreg::encrypt_secret(pw, &enc));
            return std::string(key) + " = " + id + " " + enc + "\n";
        };
        // The strings behind the c_str() pointers are temporaries that live until the end of the
        // statement, long enough for user to write them.
        user("alice", (cred("r:app", "alice-app", "alice:pw") + cred("g:group", "alice-g", "gpw")).c_str());
        user("bob", cred("r:app", "bob-app", "bob-pw").c_str());
        user("bob,ou=x", cred("r:app", "bobx-app", "bobx-pw").c_str());
        user("carol", "");
        // Closing flushes the file before the registry is pointed at it.
        reg.close();
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        unsetenv("KS_KSIRA_RESCRED_KEY_FILE");
        ksreg::reset_registry();
        std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        // The settings are copied before a test can change them, and the store is chosen before
        // the service starts. A failed assertion here keeps the test body from running.
        saved = vx_cfg;
        sso_service_force_directory_store(true);
        ASSERT_EQ(sso_service_init(), 0u);
    }
    void TearDown() override {
        // The service stops while its store functions are still set; only then are they and the
        // registry handle cleared.
        sso_service_shutdown();
        sso_service_force_directory_store(false);
        sso_service_set_store_ops(nullptr);
        sso_service_set_registry_handle(nullptr);
        vx_cfg = saved;
    }
    static inline std::string dir;
    vx_config_settings saved;
};

TEST_F(StoreTest, LookUps) {
    // The supply-mode row expects this password back, together with the user's own name.
    vx_cfg.junction_basicauth_dummy_passwd = const_cast<char*>("dummy");
    struct Case {
        const char* user;
        const char* resource;
        int kind;
        uint32_t status;
        const char* name;
        const char* password;
    } cases[] = {
        {"alice", "app", 2, 0, "alice-app", "alice:pw"},
        {"alice", "group", 2, 0, "alice-g", "gpw"},  // the resource group of that name
        {"alice", "other", 2, SSO_S_NO_TARGET, "", ""},
        {"carol", "app", 2, SSO_S_NO_USER_DATA, "", ""},  // no credential at all
        {"nobody", "app", 2, SSO_S_FETCH_FAILED, "", ""},  // no entry name to form
        // The escaped name reaches its own entry, not bob's.
        {"bob", "app", 2, 0, "bob-app", "bob-pw"},
        {"bob,ou=x", "app", 2, 0, "bobx-app", "bobx-pw"},
        {"alice", "app", 1, 0, "alice", "dummy"},  // supply mode: no store
        {"alice", "app", 3, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.resource + "/" + std::to_string(c.kind));
        Cred got = look_up(c.user, c.resource, c.kind);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.password, c.password);
    }
}

TEST_F(StoreTest, NeitherStoreNorRegistry) {
    // Undoes the start and the store choice made by SetUp, so the look-up has no source to ask and
    // must report a failed fetch.
    sso_service_shutdown();
    sso_service_force_directory_store(false);
    EXPECT_EQ(look_up("alice", "app").status, SSO_S_FETCH_FAILED);
}

TEST_F(StoreTest, RegistryPath) {
    sso_service_force_directory_store(false);
    sso_service_shutdown();
    kobr_handle_t handle = nullptr;
    ASSERT_EQ(kobr_initialize(nullptr, &handle), 0u);
    // With the service shut down and the directory store off, this handle is the source that has
    // to answer the rows below.
    sso_service_set_registry_handle(handle);
    struct Case {
        const char* user;
        const char* resource;
        uint32_t status;
        const char* name;
    } cases[] = {
        {"alice", "app", 0, "alice-app"},
        {"alice", "group", 0, "alice-g"},
        {"alice", "other", SSO_S_NO_TARGET, ""},
        {"bob,ou=x", "app", 0, "bobx-app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.resource);
        Cred got = look_up(c.user, c.resource);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.name, c.name);
    }
    kobr_terminate(handle);
}

// A store whose answers the test chooses: a code per call, or blocking until released.
struct FakeStore {
    // Guards the fields below while look-up threads run. The condition variable signals both ways:
    // it tells the test that a call has entered, and the held calls that block was lifted.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;  // answers of the next get_credential calls; then 0
    bool block = false;
    // The calls now in get_credential; mostInside keeps the highest value, which shows how many
    // look-ups the pool let through at once.
    int inside = 0;
    int mostInside = 0;
    int calls = 0;
    int opens = 0;
    std::string lastKey;
};
// The lambdas below capture nothing, so they reach the current test's store through this pointer.
FakeStore* fake = nullptr;

// The entries are matched to the members of sso_store_ops by position, so their order matters. The
// handles 1 and 2 are made-up non-null values that no function here dereferences.
const sso_store_ops kFakeOps = {
    [](const char* user, char** dn) -> uint32_t {
        *dn = strdup((std::string("uid=") + user + ",o=t").c_str());
        return 0;
    },
    [](void** context, void** handle) -> uint32_t {
        *context = *handle = reinterpret_cast<void*>(1);
        return 0;
    },
    [](void*, void*, uint32_t* status) {
        *status = 0;
        return true;
    },
    [](void*, void*) {},
    [](void*, const char*, Vyq_handle* vyq) {
        std::lock_guard g(fake->lock);
        ++fake->opens;
        *vyq = reinterpret_cast<Vyq_handle>(2);
        return 0;
    },
    [](Vyq_handle, const char* key, const char*, Vyq_cred_result_t* result) {
        std::unique_lock g(fake->lock);
        ++fake->calls;
        fake->lastKey = key;
        fake->mostInside = std::max(fake->mostInside, ++fake->inside);
        // Wakes the test that waits for inside to reach the pool's size.
        fake->changed.notify_all();
        // Waiting releases the lock, so further look-ups can enter and be counted while this one
        // is held. With block unset it returns at once.
        fake->changed.wait(g, [] { return !fake->block; });
        --fake->inside;
        // Takes the next scripted code, or 0 when none is left: {2} answers the first call with 2
        // and the repeated one with success.
        int code = 0;
        if (!fake->codes.empty()) {
            code = fake->codes.front();
            fake->codes.erase(fake->codes.begin());
        }
        if (code == 0) {
            result->id = strdup("id");
            result->password = strdup("pw");
        }
        return code;
    },
    [](Vyq_handle) {},
};

class FakeStoreTest : public StoreTest {
  protected:
    void SetUp() override {
        // The store must exist and its functions be set before StoreTest::SetUp starts the service
        // on them. The log counts are cleared last, so that messages from the start are not
        // counted.
        fake = new FakeStore;
        sso_service_set_store_ops(&kFakeOps);
        StoreTest::SetUp();
        jct_logged_reset();
    }
    void TearDown() override {
        // Shuts the service down first, as the store functions still use fake until then.
        StoreTest::TearDown();
        delete fake;
        fake = nullptr;
    }
};

TEST_F(FakeStoreTest, StoreCodes) {
    struct Case {
        std::vector<int> codes;
        uint32_t status;
        bool logged;  // NTXWA0601E
    } cases[] = {
        {{19}, SSO_S_NO_USER_DATA, false},
        {{24}, SSO_S_NO_TARGET, false},
        {{7}, SSO_S_FETCH_FAILED, true},
        {{2}, 0, false},            // stale: reopened, asked again
        {{2, 2}, SSO_S_FETCH_FAILED, true},  // the repeat happens once
    };
    for (const Case& c : cases) {
        // The label 22 stands for the case with two codes, {2, 2}.
        SCOPED_TRACE(c.codes.size() == 1 ? c.codes[0] : 22);
        fake->codes = c.codes;
        jct_logged_reset();
        // The {2} case succeeds and {2, 2} then asks for the same user and resource, so its codes
        // are used up only if that success was not cached.
        EXPECT_EQ(look_up("alice", "app").status, c.status);
        EXPECT_EQ(jct_logged_count(SSO_S_FETCH_FAILED), c.logged ? 1 : 0);
        // An empty list proves that a stale answer led to a second call.
        EXPECT_TRUE(fake->codes.empty());
    }
    // "=" and "+" in the name are escaped too.
    look_up("a+b=c", "app");
    // Only the user's own component is escaped; the part after it is the entry name the fake
    // returned, taken as it is. Each doubled backslash is one character.
    EXPECT_EQ(fake->lastKey, "cn=a\\+b\\=c,uid=a+b=c,o=t");
}

TEST_F(FakeStoreTest, CachedCredentialSkipsTheStore) {
    // The service is stopped and started again around the new settings, so that it comes up with
    // the cache on.
    sso_service_shutdown();
    vx_cfg.vyq_cache_vyq_cache_enabled = 1;
    vx_cfg.vyq_cache_vyq_cache_entry_idle_timeout = 600;
    vx_cfg.vyq_cache_vyq_cache_entry_lifetime = 0;
    vx_cfg.vyq_cache_vyq_cache_size = 10;
    ASSERT_EQ(sso_service_init(), 0u);
    // One scripted failure, then successes: the first look-up makes call 1, the second finds
    // nothing cached and makes call 2, and the third is answered from the cache, so calls stays at
    // 2.
    fake->codes = {24};
    EXPECT_EQ(look_up("alice", "app").status, SSO_S_NO_TARGET);  // failures are not kept
    EXPECT_EQ(look_up("alice", "app").password, "pw");
    EXPECT_EQ(look_up("alice", "app").password, "pw");
    EXPECT_EQ(fake->calls, 2);
}

TEST_F(FakeStoreTest, SeventhLookUpWaitsForASlot) {
    fake->block = true;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < SSO_POOL_SLOTS + 1; ++i) {
        threads.emplace_back([&done] {
            EXPECT_EQ(look_up("alice", "app").status, 0u);
            ++done;
        });
    }
    {
        // Six inside the store, the seventh waiting for a slot.
        std::unique_lock g(fake->lock);
        // No call can leave while block is set, so the count rises to the pool's size and stays
        // there.
        fake->changed.wait(g, [] { return fake->inside == SSO_POOL_SLOTS; });
    }
    // The last thread may not have reached the pool yet. Spinning until it counts as a waiter
    // makes the check of done look at a full pool with one look-up queued.
    while (sso_service_waiters() != 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(done.load(), 0);
    {
        // block changes under the lock that the held calls test it with; otherwise a call could
        // miss the wake-up and sleep on.
        std::lock_guard g(fake->lock);
        fake->block = false;
        fake->changed.notify_all();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(done.load(), SSO_POOL_SLOTS + 1);
    // The extra look-up enters only once a slot is free, so the peak equals the pool's size and
    // not one more.
    EXPECT_EQ(fake->mostInside, SSO_POOL_SLOTS);
    EXPECT_EQ(sso_service_waiters(), 0);
}

// Each case writes an instance file whose [ldap] stanza may point at a server file. The bind
// settings are needed only when that server file says enabled = yes.
TEST(LdapClient, Settings) {
    char tmpl[] = "/tmp/vyqldap_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/on.conf") << "[ldap]\nenabled = yes\n";
    std::ofstream(dir + "/off.conf") << "[ldap]\nenabled = no\n";
    struct Case {
        const char* what;
        std::string instance;  // the [ldap] stanza's lines
        uint32_t status;
        bool enabled;
        const char* missing;  // the key NTXKQ0181E names
    } cases[] = {
        {"no directory settings", "", 0, false, nullptr},
        {"the server's file disables", "ldap-server-config = " + dir + "/off.conf\n", 0, false,
         nullptr},
        {"the server's file is missing", "ldap-server-config = " + dir + "/none.conf\n",
         LDAPC_S_CONFIG_LOAD, false, nullptr},
        {"enabled, no bind DN", "ldap-server-config = " + dir + "/on.conf\nbind-pwd = p\n",
         LDAPC_S_MISSING_SETTING, false, "bind-dn"},
        {"enabled, no bind password",
         "ldap-server-config = " + dir + "/on.conf\nbind-dn = cn=w\n", LDAPC_S_MISSING_SETTING,
         false, "bind-pwd"},
        {"enabled", "ldap-server-config = " + dir + "/on.conf\nbind-dn = cn=w\nbind-pwd = p\n", 0,
         true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Opening truncates the file, so no line of the previous case remains, and the stream is
        // closed before init reads it.
        std::ofstream(dir + "/instance.conf") << "[ldap]\n" << c.instance;
        jct_logged_reset();
        KSWLDAPClient client;
        // Starts non-zero, so an expected 0 has to be written by init.
        uint32_t status = 1;
        client.init((dir + "/instance.conf").c_str(), &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(client.enabled(), c.enabled);
        EXPECT_EQ(KSWLDAPClient::instance(), &client);
        EXPECT_EQ(jct_logged_count(LDAPC_MSG_MISSING_SETTING), c.missing != nullptr ? 1 : 0);
    }
    // Each pass destroyed its own client, and a destroyed client must no longer be the registered
    // instance.
    EXPECT_EQ(KSWLDAPClient::instance(), nullptr);
    // Starts at 0, so the error has to come from init. Here the instance file itself is absent,
    // which gives the same status as a missing server file.
    uint32_t status = 0;
    KSWLDAPClient client;
    client.init((dir + "/absent.conf").c_str(), &status);
    EXPECT_EQ(status, LDAPC_S_CONFIG_LOAD);
    std::filesystem::remove_all(dir);
}

}  // namespace
