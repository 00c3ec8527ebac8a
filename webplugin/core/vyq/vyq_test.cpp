// Global sign-on resource credentials against a test directory server. The registry kind is
// final for a process, so the test runs twice: KS_TEST_REGISTRY=adapter (registry adapter)
// and KS_TEST_REGISTRY=directory (the pool of directory connections). The global sign-on
// library's fetch and the nothrow operator new are wrapped at link time, so that the pool
// test can hold fetches inside the library and make a pool start fail part-way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/vyqmgmt/vyqmgmt.h"
#include "tests/fixtures/slapd_suite.h"
#include "webplugin/core/sundry/registry_type.h"
#include "webplugin/core/vyq/vyq.h"

namespace {

std::mutex g_gateLock;
std::condition_variable g_gateCond;
bool g_gateClosed = false;
int g_inside = 0;
int g_maxInside = 0;

}  // namespace

extern "C" int __real_Vyq_getCredential(Vyq_handle, const char*, const Vyq_cred_request_t*,
                                        Vyq_cred_result_t*);
extern "C" int __wrap_Vyq_getCredential(Vyq_handle handle, const char* key,
                                        const Vyq_cred_request_t* request,
                                        Vyq_cred_result_t* result) {
    {
        std::unique_lock<std::mutex> g(g_gateLock);
        ++g_inside;
        g_maxInside = std::max(g_maxInside, g_inside);
        g_gateCond.notify_all();
        g_gateCond.wait(g, [] { return !g_gateClosed; });
        --g_inside;
    }
    return __real_Vyq_getCredential(handle, key, request, result);
}

// The pool's records come from the nothrow operator new, wrapped at link time too: armed with
// n, it lets n more allocations through and then refuses them.
int g_failNothrowNewAfter = -1;
extern "C" void* __real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag);
extern "C" void* __wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t& tag) {
    if (g_failNothrowNewAfter == 0) {
        return nullptr;
    }
    if (g_failNothrowNewAfter > 0) {
        --g_failNothrowNewAfter;
    }
    return __real__ZnwmRKSt9nothrow_t(size, tag);
}

namespace {

struct Fetched {
    int rc = -1;
    std::string id = "<null>";
    std::string password = "<null>";
};

Fetched show(const char* user, const char* resource) {
    Fetched f;
    char* id = reinterpret_cast<char*>(1);
    char* pw = reinterpret_cast<char*>(1);
    f.rc = gtw_vyq_resource_cred_show(user, resource, &id, &pw);
    if (id != nullptr) {
        f.id = id;
    }
    if (pw != nullptr) {
        f.password = pw;
    }
    std::free(id);
    std::free(pw);
    return f;
}

class VyqTest : public kstest::SlapdSuite<VyqTest> {
  protected:
    static void SetUpTestSuite() {
        const char* mode = std::getenv("KS_TEST_REGISTRY");
        adapter = mode != nullptr && std::strcmp(mode, "adapter") == 0;
        if (!start_server()) {
            return;
        }
        std::ofstream(server->dir() + "/key") << std::string(64, '5') << "\n";
        setenv("KS_SETTINGS_FILE", (server->dir() + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (server->dir() + "/key").c_str(), 1);
        server->use_as_registry();
        setenv("KS_KOBR_IS_REGISTRY", adapter ? "yes" : "no", 1);
        ks_settings_reload();
        ksreg::reset_registry();
        std::string a, b, c;
        if (!ksreg::encrypt_secret("alice-pw", &a) || !ksreg::encrypt_secret("bob-pw", &b) ||
            !ksreg::encrypt_secret("ax-pw", &c)) {
            why = "cannot seal passwords";
            return;
        }
        auto person = [](const std::string& rdn, const std::string& uid) {
            return "dn: uid=" + rdn + ",o=example\nobjectClass: inetOrgPerson\nuid: " + uid +
                   "\ncn: " + uid + "\nsn: S\n\n";
        };
        auto rescred = [](const std::string& rdn, const std::string& key, const std::string& v) {
            return "dn: cn=" + key + ",uid=" + rdn +
                   ",o=example\nobjectClass: applicationProcess\ncn: " + key +
                   "\ndescription: " + v + "\n\n";
        };
        std::string out;
        ok = server->add(person("alice", "alice") + rescred("alice", "r:backend", "alice-id " + a) +
                             person("bob", "bob") + rescred("bob", "g:backends", "bob-id " + b) +
                             person("a\\,cn\\=x", "a,cn=x") +
                             rescred("a\\,cn\\=x", "r:backend", "ax-id " + c) +
                             "dn: cn=backends,o=example\nobjectClass: applicationProcess\n"
                             "cn: backends\nou: resource-group\ndescription: backend\n"
                             "description: backend2\n",
                         &out);
        why = out;
    }
    void SetUp() override {
        if (!ok) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(gtw_vyq_init(), 0);
    }
    void TearDown() override {
        if (ok) {
            EXPECT_EQ(gtw_vyq_term(), 0);
        }
    }
    static inline bool adapter = false;
};

TEST_F(VyqTest, CredentialsOwnAndThroughGroups) {
    EXPECT_EQ(gtw_determine_registry_type(), adapter ? 1 : 0);
    struct Case {
        const char* user;
        const char* resource;
        int rc;
        const char* id;
        const char* password;
    };
    std::vector<Case> cases = {
        {"alice", "backend", 0, "alice-id", "alice-pw"},
        // The user name is one RDN value: its comma and equals sign add no components.
        {"a,cn=x", "backend", 0, "ax-id", "ax-pw"},
    };
    if (adapter) {
        cases.push_back({"bob", "backend", 0, "bob-id", "bob-pw"});  // backends lists backend
        cases.push_back({"bob", "backend2", 0, "bob-id", "bob-pw"});
        cases.push_back({"alice", "unlisted", 0x35F02340, "<null>", "<null>"});
        cases.push_back({"nobody", "backend", 0x35F02340, "<null>", "<null>"});
    } else {
        cases.push_back({"bob", "backends", 0, "bob-id", "bob-pw"});
        cases.push_back({"bob", "backend", 0x14C01395, "<null>", "<null>"});
        cases.push_back({"nobody", "backend", 0x35F02341, "<null>", "<null>"});
    }
    for (const auto& c : cases) {
        Fetched f = show(c.user, c.resource);
        EXPECT_EQ(f.rc, c.rc) << c.user << " " << c.resource;
        EXPECT_EQ(f.id, c.id) << c.user << " " << c.resource;
        EXPECT_EQ(f.password, c.password) << c.user << " " << c.resource;
    }
}

TEST_F(VyqTest, StoppedServerAndRestart) {
    if (adapter) {
        GTEST_SKIP() << "the directory pool only";
    }
    ASSERT_EQ(show("alice", "backend").rc, 0);
    server->stop();
    Fetched down = show("alice", "backend");
    EXPECT_EQ(down.rc, 0x35F0234D);
    EXPECT_EQ(down.id, "<null>");
    std::string why2;
    ASSERT_TRUE(server->restart(&why2)) << why2;
    Fetched back = show("alice", "backend");
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.password, "alice-pw");
}

TEST_F(VyqTest, EleventhFetchWaitsForAFreeRecord) {
    if (adapter) {
        GTEST_SKIP() << "the directory pool only";
    }
    {
        std::lock_guard<std::mutex> g(g_gateLock);
        g_gateClosed = true;
        g_maxInside = 0;
    }
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 11; ++i) {
        threads.emplace_back([&] {
            Fetched f = show("alice", "backend");
            succeeded += f.rc == 0 && f.password == "alice-pw";
        });
    }
    {
        std::unique_lock<std::mutex> g(g_gateLock);
        ASSERT_TRUE(
            g_gateCond.wait_for(g, std::chrono::seconds(30), [] { return g_inside == 10; }));
        // Give the eleventh time to get in, if the pool would let it.
        g_gateCond.wait_for(g, std::chrono::milliseconds(300), [] { return g_inside > 10; });
        EXPECT_EQ(g_inside, 10);
        g_gateClosed = false;
    }
    g_gateCond.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(succeeded.load(), 11);
    EXPECT_EQ(g_maxInside, 10);
}

TEST_F(VyqTest, SharedStartAndStop) {
    // A second user shares the pool; the first stop leaves it running.
    ASSERT_EQ(gtw_vyq_init(), 0);
    EXPECT_EQ(gtw_vyq_term(), 0);
    EXPECT_EQ(show("alice", "backend").rc, 0);
    if (!adapter) {
        // Stopped by its last user, the pool answers no more; started again, it serves.
        EXPECT_EQ(gtw_vyq_term(), 0);
        EXPECT_EQ(show("alice", "backend").rc, 0x35F02358);
        ASSERT_EQ(gtw_vyq_init(), 0);
        EXPECT_EQ(show("alice", "backend").rc, 0);
    }
}

TEST_F(VyqTest, StopAfterAFailedStart) {
    // The test's own start took the pool; a second pool start fails on its fourth record.
    EXPECT_EQ(gtw_vyq_term(), 0);
    g_failNothrowNewAfter = 3;
    EXPECT_EQ(gtw_vyq_init(), 0x35F0200C);
    g_failNothrowNewAfter = -1;
    // The partial pool serves, and its stop waits only for the records that were made.
    EXPECT_EQ(show("alice", "backend").rc, 0);
    EXPECT_EQ(gtw_vyq_term(), 0);
    ASSERT_EQ(gtw_vyq_init(), 0);
}

}  // namespace
