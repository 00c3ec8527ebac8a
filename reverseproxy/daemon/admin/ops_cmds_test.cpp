// The operational commands: the cluster lines over a recording cluster (what is restarted,
// what each answers, the master-only registration), the session identifier check, and
// "terminate all_sessions" ending every session of one user in the real local cache.
#include "reverseproxy/daemon/admin/ops_cmds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/admin/cmd_test_util.h"
#include "reverseproxy/daemon/admin/server_cmds.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "webruntime/azn/azn_trace.h"

namespace {

struct Answer {
    std::string text;
    uint32_t code = 0;
};

Answer run_task(const VxAdminCluster& cluster, const char* line) {
    azn_attrlist_h_t out = 0;
    EXPECT_EQ(vx_admin_run_task(cluster, 0, "C", line, 0, &out), 0u) << line;
    Answer a;
    azn_string_t v = nullptr;
    if (azn_attrlist_get_entry_string_value(out, "azn_admin_svc_results", 0, &v) == 0 &&
        v != nullptr) {
        a.text = v;
    }
    azn_release_string(&v);
    if (azn_attrlist_get_entry_string_value(out, "vx-admin-errcode", 0, &v) == 0 && v != nullptr) {
        a.code = static_cast<uint32_t>(strtoul(v, nullptr, 16));
    }
    azn_release_string(&v);
    azn_attrlist_delete(&out);
    return a;
}

// A cluster that records its calls and answers with the statuses set.
struct RecordingCluster {
    std::vector<std::string> calls;
    uint32_t restartStatus = 0;
    uint32_t versionStatus = 0;
    uint32_t notifyStatus = 0;
    bool restarting = false;
    VxAdminCluster ops() {
        VxAdminCluster c;
        c.restart = [this](bool ripple) {
            calls.push_back(ripple ? "restart ripple" : "restart");
            return restartStatus;
        };
        c.restartInProgress = [this] { return restarting; };
        c.notify = [this](const char* server) {
            calls.push_back(std::string("notify ") + server);
            return notifyStatus;
        };
        c.lastModified = [this](uint32_t* version) {
            *version = 0x1E8480;
            return versionStatus;
        };
        return c;
    }
};

// A member takes its master's restart: with the configuration version it has already it says
// so and neither copies nor restarts; with another it copies the master's configuration
// first; a restart from another cluster's master is refused.
TEST(ClusterCommands, MemberTakesItsMastersRestart) {
    std::vector<std::string> calls;
    VxAdminCluster c;
    c.isMaster = [] { return false; };
    c.masterName = [] { return std::string("m1"); };
    c.configVersion = [] { return 7u; };
    c.syncWithMaster = [&](uint32_t version, bool) {
        calls.push_back("sync " + std::to_string(version));
        return 0u;
    };
    c.restartDaemon = [&] { calls.push_back("restart"); };
    struct Case {
        const char* line;
        const char* text;
        uint32_t code;
        std::vector<std::string> calls;
    } cases[] = {
        {"server restart m1 0x7", "NTXAD0430I", 0, {}},
        {"server restart m1 0x8", "NTXAD0390I", 0, {"sync 8", "restart"}},
        {"server restart m2 0x8", "NTXAD0429I", 0x389831ad, {}},
    };
    for (const Case& k : cases) {
        calls.clear();
        Answer a = run_task(c, k.line);
        EXPECT_NE(a.text.find(k.text), std::string::npos) << k.line << ": " << a.text;
        EXPECT_EQ(a.code, k.code) << k.line;
        EXPECT_EQ(calls, k.calls) << k.line;
    }
}

TEST(ClusterCommands, EachLineCallsItsOperationAndAnswersItsStatus) {
    struct Case {
        const char* line;
        uint32_t restartStatus;
        bool restarting;
        const char* call;  // "": none
        const char* text;  // the answer's start
        uint32_t code;
    } cases[] = {
        {"cluster restart", 0, false, "restart", "NTXAD0428I", 0},
        {"cluster restart -ripple", 0, false, "restart ripple", "NTXAD0428I", 0},
        {"cluster restart -r", 0, false, "restart ripple", "NTXAD0428I", 0},
        {"cluster restart -status", 0, true, "", "NTXAD0443I", 0},
        {"cluster restart -s", 0, false, "", "NTXAD0444I", 0},
        // Both options: refused with its own status, and nothing restarts.
        {"cluster restart -ripple -status", 0, false, "", "NTXAD0446E", 0x389831be},
        {"cluster restart -status -ripple", 0, false, "", "NTXAD0446E", 0x389831be},
        {"cluster restart", 0x389831b9, false, "restart", "NTXAD0441E", 0x389831b9},
        {"cluster restart", 0x389831b7, false, "restart", "NTXAD0439E", 0x389831b7},
        {"cluster notify b-vexgardd-h", 0, false, "notify b-vexgardd-h", "", 0},
        {"cluster last-modified", 0, false, "", "0x1e8480", 0},
    };
    for (const Case& c : cases) {
        RecordingCluster rec;
        rec.restartStatus = c.restartStatus;
        rec.restarting = c.restarting;
        Answer a = run_task(rec.ops(), c.line);
        EXPECT_EQ(a.text.substr(0, strlen(c.text)), c.text) << c.line << ": " << a.text;
        EXPECT_EQ(a.code, c.code) << c.line;
        std::vector<std::string> want;
        if (*c.call != '\0') {
            want.emplace_back(c.call);
        }
        EXPECT_EQ(rec.calls, want) << c.line;
    }
}

TEST(ClusterCommands, LastModifiedIsOneLineAndFailuresCarryTheirStatus) {
    RecordingCluster rec;
    Answer a = run_task(rec.ops(), "cluster last-modified");
    EXPECT_EQ(a.text, "0x1e8480");
    rec.versionStatus = 0x389831bf;
    rec.notifyStatus = 0x389831bf;
    for (const char* line : {"cluster last-modified", "cluster notify m"}) {
        a = run_task(rec.ops(), line);
        EXPECT_EQ(a.text.substr(0, 10), "NTXAD0447E") << line;
        EXPECT_EQ(a.code, 0x389831bfu) << line;
    }
}

TEST(ClusterCommands, RegisteredOnlyOnTheMaster) {
    struct Case {
        const char* what;
        bool set;
        int master;  // -1: not reported
        std::vector<std::string> syntaxes;
    } cases[] = {
        {"no cluster", false, -1, {}},
        {"member", true, 0, {}},
        {"master", true, 1, {"cluster restart [-ripple] [-status]"}},
        {"not reported", true, -1, {"cluster restart [-ripple] [-status]"}},
    };
    for (const Case& c : cases) {
        vx_admin_forget_cluster();
        if (c.set) {
            VxAdminCluster cluster = RecordingCluster().ops();
            if (c.master >= 0) {
                cluster.isMaster = [m = c.master == 1] { return m; };
            }
            webadmin_svc_set_cluster(std::move(cluster));
        }
        CommandHandler handler;
        ASSERT_EQ(registerClusterCmds(&handler), 0u);
        std::vector<std::string> syntaxes;
        handler.listSyntaxes(&syntaxes);
        EXPECT_EQ(syntaxes, c.syntaxes) << c.what;
        // The hidden lines are there too.
        EXPECT_EQ(handler.parsers().size(), c.syntaxes.empty() ? 0u : 3u) << c.what;
    }
    vx_admin_forget_cluster();
}

class SessionCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.session_user_session_ids = 1;
        ASSERT_EQ(registerTerminateCmds(&handler_), 0u);
    }
    void TearDown() override {
        for (VXCacheKey*& key : keys_) {
            authn_cache_free_key(&key);
        }
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vx_cfg = saved_;
    }
    // A session of the user in the cache; its key kept by the fixture.
    VXCacheKey* addSession(const char* user) {
        unsigned long st = 0;
        azn_authdefault2_t rec{};
        rec.user = user;
        rec.auth_method = "password";
        azn_buffer_desc info{sizeof rec, &rec};
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        EXPECT_EQ(vrw_azn_id_get_creds2(nullptr, nullptr, &info, &creds), 0u) << user;
        VXCacheKey* key = authn_cache_new_key(nullptr, &st);
        EXPECT_NE(key, nullptr);
        key->initKey(VX_KEY_TCP_COOKIE, nullptr, 0, &st);
        key->setSessionCacheId(0);
        VXCredsCacheEntry* entry = cache_entry_create_and_add(*key, 0, nullptr, &st);
        EXPECT_NE(entry, nullptr);
        entry->setCredsNoCopy(creds);
        authn_cache_maintain_session_policy(&entry, &st);
        EXPECT_EQ(st, 0u);
        authn_cache_unlock_entry(entry, nullptr, &st);
        keys_.push_back(key);
        return key;
    }
    static bool alive(VXCacheKey* key) {
        unsigned long st = 0;
        VXCredsCacheEntry* entry = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
        if (entry == nullptr) {
            return false;
        }
        authn_cache_unlock_entry(entry, nullptr, &st);
        return true;
    }
    CommandHandler handler_;
    std::vector<VXCacheKey*> keys_;
    vx_config_settings saved_;
};

TEST_F(SessionCommands, TerminateAllEndsEveryOneOfTheUsersSessionsOnly) {
    vrwebtest::TempDir temp;
    const std::string dir = temp.path;
    std::ofstream(dir + "/registry.conf") << "[user:alice]\ndn = cn=alice,o=example\n"
                                          << "[user:bob]\ndn = cn=bob,o=example\n";
    std::ofstream(dir + "/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'a') << "\n";
    setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
    ksreg::reset_registry();
    ASSERT_EQ(authn_cache_init(), 0u);
    VXCacheKey* a1 = addSession("alice");
    VXCacheKey* a2 = addSession("alice");
    VXCacheKey* b = addSession("bob");

    std::string out;
    EXPECT_EQ(run(handler_, "terminate all_sessions alice", &out), 0u);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(alive(a1));
    EXPECT_FALSE(alive(a2));
    EXPECT_TRUE(alive(b));
    EXPECT_EQ(run(handler_, "terminate all_sessions alice", &out), 0x38983158u);
    EXPECT_EQ(out, "NTXAD0344I   User not logged in.");
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    unsetenv("KS_KSAUTHZN_PAC_KEY_FILE");
}

TEST_F(SessionCommands, ASessionIdStartingWithAnUnderscoreIsRefused) {
    ASSERT_EQ(authn_cache_init(), 0u);
    struct Case {
        const char* line;
        uint32_t status;
        const char* text;
    } cases[] = {
        {"terminate session _abc", 0x38983156, "NTXAD0342E"},
        {"terminate session \"\"", 0x38983156, "NTXAD0342E"},
        {"terminate session srv_AAAA", 0x38983156, "NTXAD0342E"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(handler_, c.line, &out), c.status) << c.line;
        EXPECT_EQ(out.substr(0, 10), c.text) << c.line;
    }
}

}  // namespace
