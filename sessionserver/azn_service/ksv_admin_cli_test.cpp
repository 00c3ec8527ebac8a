// The fourteen commands through the plug-in's exports, as the authorization runtime calls them,
// against a canned administration server: what each prints for the answers a server may give,
// how it reports failures, and what it asks the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "sessionserver/azn_service/ksv_admin_exports.h"
#include "tests/fixtures/dsess_admin_peer.h"

namespace fs = std::filesystem;
using dsess_admin_test::attr;
using dsess_admin_test::execute_return;

namespace {

constexpr uint32_t kOk = 0x38C5812Cu;

// What one task gave back: its results entries and its "vx-admin-errcode" (-1: none).
struct Reply {
    std::vector<std::string> results;
    int64_t errcode = -1;
    azn_status_t status = 0;
};

class AdminCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        peer_ = new dsess_admin_test::CannedPeer({execute_return(kOk, {})});
        dir_ = fs::temp_directory_path() / ("ksv_admin_commands_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "etc");
        std::ofstream(dir_ / "etc" / "ksksvclicfg.conf")
            << "[ksv]\nlocation = 127.0.0.1:" << peer_->port()
            << "\ninstances = DSess, b\ntimeout = 10\nallow-plain-http = yes\n";
        setenv("KS_INSTALL_ROOT", dir_.c_str(), 1);
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_cfg_file, "/etc/host.conf");
        azn_attrlist_add_entry(init, azn_server_name, "srv-a");
        ASSERT_EQ(azn_util_errcode(0, 0), azn_svc_initialize(0, nullptr, init, nullptr));
        azn_attrlist_delete(&init);
        azn_creds_create(&creds_);
        azn_creds_set_attr_value_string(creds_, 0, azn_cred_principal_name, "sec_master");
    }
    static void TearDownTestSuite() {
        azn_svc_shutdown(0, nullptr);
        azn_creds_delete(&creds_);
        delete peer_;
        fs::remove_all(dir_);
    }

    static Reply run(const std::string& task, azn_creds_h_t creds = creds_) {
        Reply r;
        azn_attrlist_h_t out = 0;
        azn_attrlist_create(&out);
        r.status = azn_admin_perform_task(creds, "C", task.c_str(), 0, out);
        uint32_t n = 0;
        if (azn_attrlist_name_get_num(out, azn_admin_svc_results, &n) == 0) {
            for (uint32_t i = 0; i < n; ++i) {
                azn_string_t v = nullptr;
                azn_attrlist_get_entry_string_value(out, azn_admin_svc_results, i, &v);
                r.results.emplace_back(v != nullptr ? v : "");
                azn_release_string(&v);
            }
        }
        azn_ulong_t code = 0;
        if (azn_attrlist_get_entry_ulong_value(out, "vx-admin-errcode", 0, &code) == 0) {
            r.errcode = code;
        }
        azn_attrlist_delete(&out);
        return r;
    }

    static inline dsess_admin_test::CannedPeer* peer_ = nullptr;
    static inline fs::path dir_;
    static inline azn_creds_h_t creds_ = 0;
};

// The request carries the attribute with the value.
bool has(const std::string& body, const std::string& name, const std::string& value) {
    size_t at = body.find(">" + name + "<");
    return at != std::string::npos && body.find(">" + value + "<", at) < at + name.size() + 80;
}

const std::string kKeyList = attr("KeyId", {"k1"}) + attr("KeyCreationTime", {"1234567890"}) +
                             attr("KeyExpiryTime", {"0"});

// A cluster of three realms: two share rs1, one set's name begins another's, r3 has none.
const std::string kCluster =
    execute_return(kOk, {kKeyList, attr("SessionRealm", {"r1"}) + attr("ReplicaSet", {"rs1", "rs10"}),
                          attr("SessionRealm", {"r2"}) + attr("ReplicaSet", {"rs1", "rs2"}),
                          attr("SessionRealm", {"r3"})});

TEST_F(AdminCommands, AnswersAsText) {
    const std::string unknownRealm =
        "HVJSC0310W   The specified realm is not known to the session management server.";
    struct Case {
        const char* task;
        std::vector<std::string> answers;  // none: no server is asked
        std::vector<std::string> results;
        int64_t errcode;
    } cases[] = {
        {"ksv replica set list", {kCluster}, {"rs1\nrs10\nrs2"}, -1},
        {"ksv rep set list -R r2", {kCluster}, {"rs1\nrs2"}, -1},
        {"ksv replica set list -realm r3", {kCluster}, {unknownRealm}, -1},
        {"ksv replica set list -realm nosuch", {kCluster}, {unknownRealm}, -1},
        {"ksv replica set list -", {}, {"Usage:\n\tksv{.<instance>} replica set list [-realm "
                                        "<session-realm-name>]\n"}, -1},
        {"ksv realm list", {kCluster}, {"r1\nr2\nr3"}, -1},
        {"ksv realm list", {execute_return(kOk, {kKeyList})},
         {"HVJSC0315W   No session realms have been configured within the session management "
          "server."}, -1},
        {"ksv realm show r2", {kCluster}, {"rs1\nrs2"}, -1},
        {"ksv realm show r3", {kCluster},
         {"HVJSC0311W   No replica sets were found for the specified session realm."}, -1},
        {"ksv realm show R2", {kCluster}, {unknownRealm}, -1},
        {"ksv key show", {kCluster},
         {"ID:      k1\nCreated: 2009-02-13-23:31:30 UTC\nExpires: will never expire"}, -1},
        {"ksv key change",
         {execute_return(kOk, {attr("KeyId", {"k2"}) + attr("KeyCreationTime", {"1234567890"}) +
                               attr("KeyExpiryTime", {"1234571490"})})},
         {"New ID:  k2\nCreated: 2009-02-13-23:31:30 UTC\nExpires: 2009-02-14-00:31:30 UTC"}, -1},
        {"ksv replica set show rs1",
         {execute_return(kOk, {attr("Replica", {"m1"}) + attr("Joined", {"1234567890"}),
                               attr("Replica", {"m2"}) + attr("Joined", {"0"})})},
         {"Replica m1 joined at 2009-02-13-23:31:30 UTC\nReplica m2 joined at "
          "1970-01-01-00:00:00 UTC"}, -1},
        {"ksv replica set show rs9", {execute_return(kOk, {})},
         {"HVJSC0309W   No replicas were found for the specified replica set."}, -1},
        {"ksv session list -realm r1 bob 0",
         {execute_return(kOk, {attr("NumResults", {"3"}) + attr("ReturnedResults", {"2"}),
                               attr("SessionIndex", {"i1"}) + attr("SessionName", {"bob"}) +
                                   attr("SessionCreation", {"1234567890"}),
                               attr("SessionIndex", {"i2"}) + attr("SessionName", {"bob"}) +
                                   attr("SessionCreation", {"0"})})},
         {"3 matching sessions found, 2 sessions returned\n\n"
          "bob logged on at 2009-02-13-23:31:30 UTC session i1\n"
          "bob logged on at 1970-01-01-00:00:00 UTC session i2"}, -1},
        {"ksv session list -realm r1 bob 5",
         {execute_return(kOk, {attr("NumResults", {"0"}) + attr("ReturnedResults", {"0"})})},
         {"0 matching sessions found, 0 sessions returned\n"}, -1},
        // Argument errors are reported with success, without asking the server.
        {"ksv session list -realm r1 bob -5", {},
         {"HVJSC0318W   The 'max' parameter of the command is invalid."}, -1},
        {"ksv trace set high", {}, {"HVJSC0318W   The 'level' parameter of the command is invalid."},
         -1},
        {"k trace get", {execute_return(kOk, {attr("Level", {"7"})})}, {"Trace Level: 7"}, -1},
        {"ksv.b trace set 5", {execute_return(kOk, {})}, {}, -1},
        {"ksv session terminate all_sessions bob -realm r1", {execute_return(kOk, {})}, {}, -1},
        {"ksv instances list", {}, {"DSess\nb"}, -1},
        // Failures: the message, and the result for the runtime.
        {"ksv trace get", {execute_return(0x38C5812Fu, {})},
         {"HVJSI0303E   The client is not authorized to perform the requested operation."}, 42},
        {"ksv trace get", {execute_return(0x38C58142u, {})},
         {"HVJSI0322E   An invalid request parameter was passed to the session administration "
          "interface."}, 72},
        {"ksv trace get",
         {execute_return(0x38C58140u, {}), execute_return(kOk, {attr("Version", {"6.0.0.0", "5.1"})})},
         {"HVJSI0320E   The interface version requested by the client is not supported by this "
          "server.\n\nThe following versions are supported by the session management server:"
          "\n    6.0.0.0\n    5.1"}, 1},
        {"ksv key show", {execute_return(kOk, {attr("KeyId", {"k1", "k2"})})},
         {"HVJSC0305E   The administration interface of the session management server returned "
          "some unexpected data."}, 1},
        {"ksv. trace get", {}, {"HVJSC0328W   An unknown KSV instance was supplied."}, 1},
        {"ksv.c trace get", {}, {"HVJSC0328W   An unknown KSV instance was supplied."}, 1},
        {"KSV trace get", {}, {"HVJSC0326W   An invalid command parameter was supplied."}, 1},
    };
    for (const Case& c : cases) {
        peer_->reset(c.answers.empty() ? std::vector<std::string>{execute_return(kOk, {})}
                                       : c.answers);
        Reply r = run(c.task);
        EXPECT_EQ(azn_util_errcode(0, 0), r.status) << c.task;
        EXPECT_EQ(c.results, r.results) << c.task;
        EXPECT_EQ(c.errcode, r.errcode) << c.task;
        if (c.answers.empty()) {
            EXPECT_TRUE(peer_->bodies().empty()) << c.task;
        }
    }
}

TEST_F(AdminCommands, RequestsCarryTheCommandsInput) {
    struct Case {
        const char* task;
        std::vector<std::pair<std::string, std::string>> attrs;
    } cases[] = {
        // A maximum of 0 asks for every session (a negative one).
        {"ksv session list -realm r1 bob* 0",
         {{"SessionRealm", "r1"},
          {"SessionDataClass", "com.kelvani.vr.ksv.concurrent-session-key-class"},
          {"SessionDataInstance", "ksv"},
          {"SessionDataValue", "bob*"},
          {"MaxResults", "-0x1"}}},
        {"ksv session list -realm r1 bob 25", {{"MaxResults", "0x19"}}},
        {"ksv session terminate session i7 -realm r2",
         {{"SessionRealm", "r2"},
          {"SessionDataClass", "com.kelvani.vr.ksv.session-index"},
          {"SessionDataValue", "i7"}}},
        {"ksv session refresh all_sessions \"bob smith\" -realm r2",
         {{"SessionDataClass", "com.kelvani.vr.ksv.concurrent-session-key-class"},
          {"SessionDataValue", "bob smith"}}},
        {"ksv trace set -2", {{"Level", "-0x2"}}},
        {"ksv replica set show rs1", {{"ReplicaSet", "rs1"}}},
    };
    for (const Case& c : cases) {
        peer_->reset({execute_return(kOk, {attr("NumResults", {"0"}) +
                                           attr("ReturnedResults", {"0"})})});
        run(c.task);
        std::vector<std::string> bodies = peer_->bodies();
        ASSERT_EQ(1u, bodies.size()) << c.task;
        for (const auto& [name, value] : c.attrs) {
            EXPECT_TRUE(has(bodies[0], name, value)) << c.task << ": " << name << " " << bodies[0];
        }
        // The administrator by name; no password travels with a task.
        EXPECT_TRUE(has(bodies[0], "UserName", "sec_master")) << bodies[0];
        EXPECT_EQ(std::string::npos, bodies[0].find(">Password<")) << bodies[0];
    }
}

TEST_F(AdminCommands, TasksRunAtOnceEachWithItsOwnHandle) {
    peer_->reset({execute_return(kOk, {attr("Level", {"7"})})});
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&good, t] {
            for (int i = 0; i < 10; ++i) {
                Reply r = run(t % 2 == 0 ? "ksv trace get" : "ksv.b trace get");
                good += r.results == std::vector<std::string>{"Trace Level: 7"} && r.errcode == -1;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(80, good.load());
    EXPECT_EQ(80u, peer_->bodies().size());
}

TEST_F(AdminCommands, RequesterWithoutNameIsNotServed) {
    peer_->reset({execute_return(kOk, {attr("Level", {"7"})})});
    Reply r = run("ksv trace get", 0);
    EXPECT_EQ((std::vector<std::string>{"HVJSC0153E   The requested data is not available."}),
              r.results);
    EXPECT_EQ(72, r.errcode);
    EXPECT_TRUE(peer_->bodies().empty());
}

}  // namespace
