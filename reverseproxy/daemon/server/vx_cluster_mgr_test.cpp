// Cluster managers of several servers in one process, each with its own configuration file
// and task socket, talking through the policy administration API's server tasks to the
// stand-in administration commands: start-up syncs of members, cluster restarts (ripple and
// not) with members that come back, stay or never return, and the manager's refusals.
#include "reverseproxy/daemon/server/vx_cluster_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/admin/server_cmds.h"
#include "webruntime/ksadminapi/server_task.h"

namespace {

// Serves a node's task lines from the server registry as the administration service library
// does for a daemon: the line runs with a credential of the sending administrator, its
// results text comes back as lines and "vx-admin-errcode" as the task's code.
class TaskServer {
  public:
    using Runner = std::function<uint32_t(azn_creds_h_t creds, const char* locale,
                                          const char* command, azn_attrlist_h_t input,
                                          azn_attrlist_h_t* output)>;
    // Safe to run after an explicit stop(), since stop() resets the listener and does nothing the
    // second time.
    ~TaskServer() { stop(); }
    uint32_t start(const char* server, Runner runner, std::string* error) {
        // The handler holds its own copy of runner, so it does not depend on start()'s argument
        // once the listener is running.
        auto handler = [runner](const std::string& user, const std::string& command) {
            ksadmin::TaskResult result;
            azn_creds_h_t creds = 0;
            azn_authdefault2_t record{};
            // The record only points into user, which lives as long as this call; the credential
            // is made from it before the handler returns.
            record.user = user.c_str();
            azn_buffer_desc info{sizeof record, &record};
            azn_attrlist_h_t input = 0;
            azn_attrlist_h_t output = 0;
            azn_attrlist_create(&input);
            uint32_t st = azn_id_get_creds2(nullptr, nullptr, &info, &creds);
            if (st == 0) {
                st = runner(creds, "C", command.c_str(), input, &output);
            }
            // Two failures share one code: the runner's own status, and, when that is 0, the
            // task's status from the list, read as hexadecimal ("0x389831ad" gives 0x389831ad). A
            // list without the attribute leaves the code at 0, which counts as success.
            unsigned long code = st;
            azn_string_t value = nullptr;
            if (st == 0 && output != 0 &&
                azn_attrlist_get_entry_string_value(output, "vx-admin-errcode", 0, &value) == 0 &&
                value != nullptr) {
                code = strtoul(value, nullptr, 16);
            }
            // Released here because value is used again for the results text below.
            azn_release_string(&value);
            std::string text;
            if (output != 0 &&
                azn_attrlist_get_entry_string_value(output, "azn_admin_svc_results", 0, &value) ==
                    0 &&
                value != nullptr) {
                text = value;
            }
            azn_release_string(&value);
            // Cuts the text at each newline: "a\nb\n" gives "a" and "b", with no empty line for
            // the final newline, while "a\n\nb" keeps the empty one between. On a last line
            // without a newline, end is npos; substr then takes the rest and start moves to the
            // end of the text.
            for (size_t start = 0; start < text.size();) {
                size_t end = text.find('\n', start);
                result.lines.push_back(text.substr(start, end - start));
                start = end == std::string::npos ? text.size() : end + 1;
            }
            result.ok = code == 0;
            result.code = static_cast<uint32_t>(code);
            azn_attrlist_delete(&input);
            azn_attrlist_delete(&output);
            azn_creds_delete(&creds);
            return result;
        };
        // A listener that can't start gives 1 and leaves the reason in error; this is not a
        // cluster status.
        m_listener = ksadmin::TaskListener::start(server, handler, error);
        return m_listener != nullptr ? 0 : 1;
    }
    void stop() {
        if (m_listener != nullptr) {
            m_listener->stop();
            m_listener.reset();
        }
    }

  private:
    std::unique_ptr<ksadmin::TaskListener> m_listener;
};

constexpr uint32_t kMasterVersion = 2000000;  // the newest ".xml" file of the master's database
// writeConfig compares with this name to decide which server gets the dated junction files.
constexpr const char* kMaster = "m-vexgardd-h";

// A file that can't be opened reads as an empty string, so a caller sees a failed comparison
// rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void set_mtime(const std::string& path, time_t when) {
    // Sets the access and the modification time alike. The assertion below leaves only this helper
    // when it fails; the calling test runs on.
    utimbuf times{when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// One server: its configuration, cluster manager, task listener, and the local command lines
// and served tasks it saw.
struct Node {
    // With kStay a restart is accepted but nothing follows, so the master never hears from the
    // server again; with kComeBack a second manager plays the restarted process.
    enum class OnRestart { kStay, kComeBack };

    std::string name;
    std::string config;
    OnRestart onRestart = OnRestart::kStay;
    VxClusterMgr mgr;
    VxAdminCluster cluster;
    TaskServer tasks;
    // Guards local, served and restarts, which listener and restart threads append to while the
    // test reads.
    std::mutex lock;
    std::vector<std::string> local;
    std::vector<std::string> served;
    std::vector<std::thread> restarts;

    ~Node() {
        // The listener goes first because a served restart command can append to restarts. The
        // threads must then be joined: destroying a std::thread that is still joinable ends the
        // process.
        tasks.stop();
        for (std::thread& t : restarts) {
            t.join();
        }
    }
    std::vector<std::string> localLines() {
        std::lock_guard<std::mutex> g(lock);
        // Returns a copy made under the lock, so the caller can compare it while other threads go
        // on appending.
        return local;
    }
    std::vector<std::string> servedLines() {
        std::lock_guard<std::mutex> g(lock);
        return served;
    }
};

class ClusterTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vx_cluster_testXXXXXX";
        dir_ = mkdtemp(tmpl);
        // The password has to match the default bind-pwd of writeConfig, or the managers could not
        // act as sec_master. The temporary stream closes at the end of the statement, so the file
        // is complete before the registry is reset.
        std::ofstream(dir_ + "/registry.conf")
            << "[user:sec_master]\npassword = " << ksreg::hash_password("adm-pw", 1000) << "\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir_ + "/registry.conf").c_str(), 1);
        setenv("KS_KSADMINAPI_SERVER_DIR", (dir_ + "/servers").c_str(), 1);
        ksreg::reset_registry();
    }
    void TearDown() override {
        // Nodes go before the variables and the directory, because their listeners and come-back
        // threads still use the files and sockets below dir_.
        nodes_.clear();
        ksreg::reset_registry();
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        unsetenv("KS_KSADMINAPI_SERVER_DIR");
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // Writes a server's configuration file; cluster is the [cluster] stanza's body (none when
    // null). The master's junction database holds ".xml" files whose newest is kMasterVersion.
    std::string writeConfig(const std::string& name, const char* cluster,
                            const char* password = "bind-pwd = adm-pw\n") {
        std::string jct = dir_ + "/jct-" + name;
        // The result is ignored on purpose of reuse: a test may write the same server's
        // configuration again, which keeps the directory and truncates the old file.
        mkdir(jct.c_str(), 0700);
        std::string path = dir_ + "/" + name + ".conf";
        std::ofstream out(path);
        if (cluster != nullptr) {
            out << "[cluster]\n" << cluster;
        }
        out << "[aznapi-configuration]\nazn-server-name = " << name
            << "\nks-user-name = sec_master\n[ldap]\n" << password << "[junction]\njunction-db = "
            << jct << "\n";
        // Closed before the times are set, since a later flush would move the file's modification
        // time to now.
        out.close();
        if (name == kMaster) {
            // The times tell the version rules apart: c.txt is newest (3000000) but has the wrong
            // ending, a.xml (1500000) and the configuration file (1000000) are older, so b.xml's
            // 2000000 is the one right answer.
            for (auto [file, when] : {std::pair{"/a.xml", 1500000}, std::pair{"/b.xml", 2000000},
                                      std::pair{"/c.txt", 3000000}}) {
                std::ofstream(jct + file) << "<junction/>\n";
                // Must follow the write, which itself sets the modification time to now.
                set_mtime(jct + file, when);
            }
            set_mtime(path, 1000000);
        }
        return path;
    }

    // A running server: manager initialised, commands served from its socket.
    Node* addNode(const std::string& name, const char* cluster,
                  Node::OnRestart onRestart = Node::OnRestart::kStay) {
        auto node = std::make_unique<Node>();
        // The callbacks below capture this plain pointer. It stays valid when the unique_ptr moves
        // into nodes_, because the Node itself does not move.
        Node* n = node.get();
        n->name = name;
        n->onRestart = onRestart;
        n->config = writeConfig(name, cluster);
        // EXPECT rather than ASSERT, as a fatal assertion can't be used in a function that returns
        // a value.
        EXPECT_EQ(n->mgr.initialize(n->config.c_str()), 0u) << name;
        n->cluster = n->mgr.adminCommands();
        // Replaces just this callback of the manager's set, so that a restart is played inside the
        // test process. It reads onRestart at the time of the call.
        n->cluster.restartDaemon = [this, n] {
            if (n->onRestart == Node::OnRestart::kComeBack) {
                // The new process of the server: it starts from the configuration file and
                // syncs with its master at the end of its start-up.
                std::lock_guard<std::mutex> g(n->lock);
                // The sync gets a thread of its own so that the command that caused the restart
                // can be answered without waiting for it; that sync has to talk to the master,
                // which may itself be waiting for the answer.
                n->restarts.emplace_back([this, n] {
                    VxClusterMgr next;
                    // Reads the file afresh and so starts with the version recorded before the
                    // restart. When that equals the master's, the sync below only reports back.
                    EXPECT_EQ(next.initialize(n->config.c_str()), 0u);
                    next.setLocalTaskRunner(runnerOf(n));
                    EXPECT_EQ(next.syncWithMaster(0, true), 0u) << n->name;
                    next.shutdown();
                });
            }
        };
        n->mgr.setLocalTaskRunner(runnerOf(n));
        std::string error;
        TaskServer::Runner served = [n](azn_creds_h_t creds, const char* locale,
                                               const char* command, azn_attrlist_h_t in,
                                               azn_attrlist_h_t* out) {
            {
                // The lock covers the append alone. Holding it while the command runs would
                // deadlock, because "server restart" ends in restartDaemon, which locks the same
                // mutex. It also means that a line shows up here before its command has finished.
                std::lock_guard<std::mutex> g(n->lock);
                n->served.emplace_back(command);
            }
            return vx_admin_run_task(n->cluster, creds, locale, command, in, out);
        };
        // Started last: from here on commands can arrive on other threads, and they use the
        // cluster callbacks and the local runner set above.
        EXPECT_EQ(n->tasks.start(name.c_str(), served, &error), 0u) << error;
        nodes_.push_back(std::move(node));
        return n;
    }

    // The server's own lines. Copying a configuration is the server commands' own affair
    // (their tests): here a sync answers success without copying anything.
    VxLocalTaskRunner runnerOf(Node* n) {
        return [n](azn_creds_h_t creds, const char* locale, const char* command,
                   azn_attrlist_h_t in, azn_attrlist_h_t* out) {
            {
                std::lock_guard<std::mutex> g(n->lock);
                n->local.emplace_back(command);
            }
            // The 12 characters include the blank after "sync", so the match holds for whatever
            // master name follows.
            if (strncmp(command, "server sync ", 12) == 0) {
                azn_attrlist_create(out);
                // Success takes both parts: the returned 0 says that the task ran, the attribute
                // says that it succeeded.
                azn_attrlist_add_entry(*out, "vx-admin-errcode", "0x0");
                return 0u;
            }
            // Other lines run through the real command code, so a local "server restart" reaches
            // this node's restartDaemon.
            return vx_admin_run_task(n->cluster, creds, locale, command, in, out);
        };
    }

    static void waitForRestartEnd(Node* master) {
        // The limit keeps a restart that hangs from blocking the run. Use this only on a manager
        // that is still ready: after shutdown isRestartInProgress stays true and the wait would
        // run its full length.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (master->mgr.isRestartInProgress() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(master->mgr.isRestartInProgress());
    }

    std::string dir_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

// The short wait time keeps tests with members that never return well within the limit of
// waitForRestartEnd.
constexpr const char* kMasterStanza = "is-master = yes\nmax-wait-time = 1\n";
// Without a config-version entry the member starts at version 0 and so differs from the master.
constexpr const char* kMemberStanza =
    "is-master = no\nmaster-name = m-vexgardd-h\nmax-wait-time = 1\n";
// Its version equals kMasterVersion, so a member with this stanza is up to date from the start.
constexpr const char* kCurrentMemberStanza =
    "is-master = no\nmaster-name = m-vexgardd-h\nmax-wait-time = 1\nconfig-version = 2000000\n";

TEST_F(ClusterTest, MemberWithTheMastersVersionOnlyNotifies) {
    Node* master = addNode(kMaster, kMasterStanza);
    Node* member = addNode("a-vexgardd-h", kCurrentMemberStanza);
    std::string before = read_file(member->config);
    uint32_t version = 0;
    ASSERT_EQ(master->mgr.getLastModified(&version), 0u);
    EXPECT_EQ(version, kMasterVersion);

    testing::internal::CaptureStderr();
    // Version 0 makes the member ask the master first, which is why "cluster last-modified" comes
    // before the notify below.
    EXPECT_EQ(member->mgr.syncWithMaster(0, true), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NTXAD0437I"), std::string::npos) << err;
    // 0x1e8480 is 2000000, the shared version, as the message prints it.
    EXPECT_NE(err.find("0x1e8480"), std::string::npos) << err;
    EXPECT_EQ(master->servedLines(),
              (std::vector<std::string>{"cluster last-modified", "cluster notify a-vexgardd-h"}));
    EXPECT_TRUE(member->localLines().empty());
    EXPECT_EQ(read_file(member->config), before);
}

TEST_F(ClusterTest, MemberBehindTheMasterSyncsRecordsTheVersionAndRestarts) {
    Node* master = addNode(kMaster, kMasterStanza);
    Node* member = addNode("a-vexgardd-h", kMemberStanza);
    EXPECT_EQ(member->mgr.syncWithMaster(0, true), 0u);
    // The order matters: the configuration is fetched before the restart that is to load it.
    EXPECT_EQ(member->localLines(),
              (std::vector<std::string>{"server sync m-vexgardd-h", "server restart"}));
    // No notify yet: reporting back is left to the restarted process, and a kStay node never
    // starts one.
    EXPECT_EQ(master->servedLines(), std::vector<std::string>{"cluster last-modified"});
    std::string text = read_file(member->config);
    // The stanza had no such entry, so the explaining comment line is written along with it.
    EXPECT_NE(text.find("# The current configuration version.  This value should NOT be "
                        "modified.\nconfig-version = 2000000\n"),
              std::string::npos)
        << text;

    // A later sync with a version the master gives changes the value only, and does not
    // restart.
    EXPECT_EQ(member->mgr.syncWithMaster(2000005, false), 0u);
    text = read_file(member->config);
    EXPECT_NE(text.find("config-version = 2000005\n"), std::string::npos) << text;
    // One entry and one comment line show that the value was replaced in place, not appended a
    // second time.
    EXPECT_EQ(count_of(text, "config-version"), 1u) << text;
    EXPECT_EQ(count_of(text, "The current configuration version"), 1u) << text;
    EXPECT_EQ(member->localLines().size(), 3u);
    EXPECT_EQ(member->localLines().back(), "server sync m-vexgardd-h");
}

TEST_F(ClusterTest, MemberWhoseMasterIsDownFailsWithoutWriting) {
    // No master node is added, so nothing listens for the first question. The member must give up
    // there, before any sync or write.
    Node* member = addNode("a-vexgardd-h", kMemberStanza);
    std::string before = read_file(member->config);
    testing::internal::CaptureStderr();
    EXPECT_EQ(member->mgr.syncWithMaster(0, true), VX_CLUSTER_TASK_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    for (const char* id : {"NTXAD0432E", "NTXAD0438E", "cluster last-modified"}) {
        EXPECT_NE(err.find(id), std::string::npos) << id << "\n" << err;
    }
    EXPECT_TRUE(member->localLines().empty());
    EXPECT_EQ(read_file(member->config), before);
}

// The master restarts every reverse-proxy member: one that comes back, two that never do,
// one that is current already; a server that is no reverse proxy is not asked. Then a
// restart that waits for all at once names both missing members in one message.
TEST_F(ClusterTest, ClusterRestartWaitsForEachMemberThenRestartsTheMaster) {
    Node* master = addNode(kMaster, kMasterStanza);
    Node* back = addNode("a-vexgardd-h", kMemberStanza, Node::OnRestart::kComeBack);
    Node* lost = addNode("b-vexgardd-h", kMemberStanza);
    Node* current = addNode("c-vexgardd-h", kCurrentMemberStanza);
    Node* lost2 = addNode("d-vexgardd-h", kMemberStanza);
    Node* other = addNode("kswebgtw-h", kMemberStanza);

    testing::internal::CaptureStderr();
    ASSERT_EQ(master->mgr.restart(true), 0u);
    // Still true at this point, since the members that never return keep the restart thread
    // waiting.
    EXPECT_TRUE(master->mgr.isRestartInProgress());
    // Refused whatever the ripple argument is, and the running restart goes on undisturbed.
    EXPECT_EQ(master->mgr.restart(false), VX_CLUSTER_RESTART_RUNNING);
    waitForRestartEnd(master);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NTXAD0441E"), std::string::npos) << err;
    // In a ripple restart each missing member is waited for by itself, so b and d get a message
    // each.
    EXPECT_EQ(count_of(err, "NTXAD0442E"), 2u) << err;
    for (const char* named : {"server, b-vexgardd-h, failed", "server, d-vexgardd-h, failed"}) {
        EXPECT_NE(err.find(named), std::string::npos) << named << "\n" << err;
    }
    // Missing members do not stop the restart: the master still restarts, once, at the end.
    EXPECT_EQ(master->localLines(), std::vector<std::string>{"server restart"});
    // The request carries the master's name and its version in hexadecimal (2000000), which lets a
    // member sync without asking for the version.
    std::string ask = "server restart m-vexgardd-h 0x1e8480";
    for (Node* n : {back, lost, current, lost2}) {
        EXPECT_EQ(n->servedLines().at(0), ask) << n->name;
    }
    EXPECT_TRUE(other->servedLines().empty());
    // Being at that version already, this member neither syncs nor restarts.
    EXPECT_TRUE(current->localLines().empty());
    EXPECT_NE(read_file(back->config).find("config-version = 2000000"), std::string::npos);
    // The member that came back asked the master for its version and reported back.
    std::vector<std::string> served = master->servedLines();
    // Both lines come from the second manager of a-vexgardd-h, whose sync starts with version 0.
    // The members that stay send the master nothing.
    EXPECT_EQ(served, (std::vector<std::string>{"cluster last-modified",
                                                "cluster notify a-vexgardd-h"}));

    // Members whose version is current now answer so and are not waited for.
    testing::internal::CaptureStderr();
    ASSERT_EQ(master->mgr.restart(false), 0u);
    waitForRestartEnd(master);
    err = testing::internal::GetCapturedStderr();
    // Without ripple the wait is a common one, so a single message lists both names, joined by a
    // comma.
    EXPECT_EQ(count_of(err, "NTXAD0442E"), 1u) << err;
    EXPECT_NE(err.find("server, b-vexgardd-h,d-vexgardd-h, failed"), std::string::npos) << err;
    // One "server restart" from each of the two cluster restarts.
    EXPECT_EQ(master->localLines().size(), 2u);
}

// A stop while the master waits for a member ends the restart without restarting the master.
TEST_F(ClusterTest, ShutdownStopsAWaitingRestart) {
    // A wait time this long can't run out during the test, so only the stop can end the restart.
    Node* master = addNode(kMaster, "is-master = yes\nmax-wait-time = 600\n");
    Node* lost = addNode("b-vexgardd-h", kMemberStanza);
    ASSERT_EQ(master->mgr.restart(true), 0u);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the member has been asked, so that shutdown meets a restart already under way.
    // The time limit covers a request that never arrives.
    while (lost->servedLines().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(lost->servedLines().empty());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(master->mgr.shutdown(), 0u);
    // Half of the 600 configured above: a shutdown that sat out the whole wait would fail here,
    // while a slow machine still has ample room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
    EXPECT_TRUE(master->localLines().empty());
    EXPECT_TRUE(master->mgr.isRestartInProgress());  // not ready any more
    // A late report is refused once the manager has shut down.
    EXPECT_EQ(master->mgr.notify("b-vexgardd-h"), VX_CLUSTER_NOT_READY);
}

// The cluster form of "server restart" on a member whose master is m and whose version is
// 0x10: what it answers, whether it syncs (and with which version) and whether it restarts.
TEST(ServerRestartTask, ClusterFormSyncsOnlyWhenBehindAndRestartsUnlessCurrent) {
    struct Case {
        const char* line;
        const char* answer;
        uint32_t code;
        // Wider than a version, so that -1 can't be mistaken for any uint32_t value.
        int64_t synced;  // -1: no sync
        bool restarted;
    } cases[] = {
        {"server restart m 0x20", "NTXAD0390I", 0, 0x20, true},
        {"server restart m 0x10", "NTXAD0430I", 0, -1, false},
        {"server restart other 0x20", "NTXAD0429I", 0x389831ad, -1, false},
        {"server restart m not-a-number", "NTXAD0390I", 0, -1, true},
        {"server restart m 0x20 extra", nullptr, kCmdInvalidCommand, -1, false},
        {"server restart", "NTXAD0390I", 0, -1, true},
    };
    // With own version 0x10, "m 0x20" syncs to 0x20 and then restarts, while "m 0x10" does
    // neither. A version that is no number skips the sync but still restarts; a foreign master's
    // name or an extra word is refused with a code and changes nothing.
    for (const Case& c : cases) {
        int64_t synced = -1;
        bool restarted = false;
        VxAdminCluster cluster;
        cluster.isMaster = [] { return false; };
        cluster.masterName = [] { return std::string("m"); };
        cluster.configVersion = [] { return 0x10u; };
        cluster.syncWithMaster = [&synced](uint32_t version, bool restart) {
            // The command asks for the sync alone and restarts the server itself afterwards; true
            // here would mean two restarts.
            EXPECT_FALSE(restart);
            synced = version;
            return 0u;
        };
        cluster.restartDaemon = [&restarted] { restarted = true; };
        azn_attrlist_h_t out = 0;
        // Returns 0 for refused lines too; the refusal is found only in "vx-admin-errcode".
        ASSERT_EQ(vx_admin_run_task(cluster, 0, "C", c.line, 0, &out), 0u) << c.line;
        azn_string_t text = nullptr;
        azn_string_t code = nullptr;
        ASSERT_EQ(azn_attrlist_get_entry_string_value(out, "azn_admin_svc_results", 0, &text), 0u);
        ASSERT_EQ(azn_attrlist_get_entry_string_value(out, "vx-admin-errcode", 0, &code), 0u);
        if (c.answer != nullptr) {
            // The message identifier is the first ten characters, so the check does not depend on
            // the wording after it.
            EXPECT_EQ(std::string(text).substr(0, 10), c.answer) << c.line;
        }
        EXPECT_EQ(strtoul(code, nullptr, 16), c.code) << c.line;
        EXPECT_EQ(synced, c.synced) << c.line;
        EXPECT_EQ(restarted, c.restarted) << c.line;
        azn_release_string(&text);
        azn_release_string(&code);
        azn_attrlist_delete(&out);
    }
}

TEST_F(ClusterTest, SettingsAndStatesThatRefuse) {
    struct Case {
        const char* what;
        const char* cluster;
        const char* password;
        uint32_t init;
        const char* message;
    } cases[] = {
        {"no cluster", nullptr, "bind-pwd = adm-pw\n", 0, nullptr},
        {"no master name", "is-master = no\nmax-wait-time = 5\n", "bind-pwd = adm-pw\n",
         VX_CLUSTER_BAD_CONFIG, "NTXKQ0156E"},
        {"no password", kMemberStanza, "", VX_CLUSTER_NO_PASSWORD, "NTXAD0404E"},
        {"two passwords", kMemberStanza, "bind-pwd = a\nbind-pwd = b\n", VX_CLUSTER_NO_PASSWORD,
         "NTXAD0404E"},
    };
    // Each case has a fresh manager, but all write to the same server's file, each replacing the
    // one before.
    for (const Case& c : cases) {
        VxClusterMgr mgr;
        std::string path = writeConfig("a-vexgardd-h", c.cluster, c.password);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mgr.initialize(path.c_str()), c.init) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
            // A failed initialize leaves the manager not ready, so later calls are refused instead
            // of working with half-read settings.
            EXPECT_EQ(mgr.syncWithMaster(0, true), VX_CLUSTER_NOT_READY) << c.what;
        }
    }

    // Not in a cluster: nothing to sync, no restart to ask for or report.
    VxClusterMgr alone;
    std::string path = writeConfig("a-vexgardd-h", nullptr);
    ASSERT_EQ(alone.initialize(path.c_str()), 0u);
    EXPECT_FALSE(alone.isConfigured());
    // Success without any work, unlike the refusal above: being outside a cluster is a valid
    // state, and start-up can call the sync regardless.
    EXPECT_EQ(alone.syncWithMaster(0, true), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(alone.restart(false), VX_CLUSTER_NOT_MASTER);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXAD0439E"), std::string::npos);
    // Contrast with a manager that has shut down, which answers true: this one is ready, with no
    // restart running.
    EXPECT_FALSE(alone.isRestartInProgress());

    // A member does not restart the cluster; a missing file stops the start-up.
    Node* member = addNode("b-vexgardd-h", kMemberStanza);
    // This member is ready and configured, so the refusal comes from its role alone.
    EXPECT_EQ(member->mgr.restart(true), VX_CLUSTER_NOT_MASTER);
    VxClusterMgr missing;
    EXPECT_EQ(missing.initialize((dir_ + "/none.conf").c_str()), VX_CLUSTER_NO_CONFIG_FILE);
}

}  // namespace
