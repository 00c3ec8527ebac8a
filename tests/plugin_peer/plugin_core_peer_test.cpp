// The in-server plug-in's core against the scripted authorization server (gtw_plugin_peer) in
// another process: set-up, decisions, answers, the unprotected-resource cache and the faults
// of the channel (restart, stop, kill, late answers, untrusted objects, endless retries).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_peer_process.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/log.h"
#include "webplugin/plugin/core/gtw_core.h"
#include "webplugin/plugin/core/recording_transaction_test_util.h"
#include "webplugin/plugin/core/urc_client.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

const char kConfig[] =
    "[ksweb-plugins]\n"
    "unprotected-virtual-host = open.example\n"
    "virtual-host = secure.example\n"
    "virtual-host = ftp.example\n"
    "virtual-host = plain.example\n"
    "case-sensitive = no\n"
    "[secure.example]\n"
    "protocols = https\n"
    "case-sensitive = TRUE\n"
    "[ftp.example]\n"
    "protocols = ftp\n"
    "[open.example]\n"
    "id = openvh\n"
    "[proxy-if]\n"
    "wait-timeout = 2\n";

// The server's hosts: vh1 (both protocols, case-insensitive) whose GET needs "r" of primary.
const char kHosts[] =
    "vhost vh1 /WebSEAL/vh1 0x0F r POST=rw\n"
    "post vh1:/form 100\n"
    "post vh1:q=1 7\n"
    "flag strict 3\n";

std::atomic<int64_t> g_now{0};
int64_t test_clock() {
    return g_now.load();
}

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gtw_core_XXXXXX";
        dir = mkdtemp(tmpl);
        config = dir + "/kswebgtw.conf";
        writeConfig(kConfig);
    }
    void TearDown() override {
        core.reset();
        peer.stop();
        gtw_test_remove_channel(channel);
        unlink(config.c_str());
        rmdir(dir.c_str());
    }
    void writeConfig(const std::string& text) { std::ofstream(config) << text; }
    void makeCore() { core = std::make_unique<GTWCore>("gtw_plugin_core_peer_test", config.c_str()); }
    bool startPeer(const std::string& script, int workers = 2) {
        return peer.start(channel, workers, script);
    }
    uint32_t init() { return core->initialize(channel.c_str(), &log); }
    // One request through the core: its status; t holds the outcome.
    uint32_t ask(GTWRecTransaction& t, const char* uri, const char* vhost = "vh1") {
        t.req.uri = uri;
        t.req.server().vhost = vhost;
        return core->handleReq(&t);
    }
    size_t count(const std::string& q) {
        auto all = peer.questions();
        return static_cast<size_t>(std::count(all.begin(), all.end(), q));
    }
    const GTWPluginVirtualHost* host(const char* id) {
        for (auto it = core->virtualHosts().begin(); !it.atEnd(); ++it)
            if (std::string((*it)->getID().getData()) == id)
                return *it;
        return nullptr;
    }

    std::string dir, config;
    std::string channel = gtw_test_channel_name("core");
    GTWPluginPeerProcess peer;
    GTWLog log;
    std::unique_ptr<GTWCore> core;
};

TEST_F(CoreTest, LocalHostsSetUpAndDecisionBeforeInitialize) {
    makeCore();
    EXPECT_EQ(core->localConfigStatus(), 0u);
    struct Flags {
        const char* id;
        uint32_t flags;
    };
    for (Flags f : {Flags{"secure.example", 0x06}, Flags{"ftp.example", 0x0F},
                    Flags{"plain.example", 0x0F}, Flags{"openvh", 0x1F}}) {
        const GTWPluginVirtualHost* h = host(f.id);
        ASSERT_NE(h, nullptr) << f.id;
        EXPECT_EQ(h->getFlags(), f.flags) << f.id;
    }
    GTWRecTransaction open;
    EXPECT_EQ(ask(open, "/x", "openvh"), 0u);
    EXPECT_EQ(open.result(), gtw_continue_uninteresting);
    GTWRecTransaction closed;
    EXPECT_EQ(ask(closed, "/x", "plain.example"), GTW_S_NOT_INITIALIZED);

    ASSERT_TRUE(startPeer(std::string(kHosts) + "req * echo code 1\n"));
    ASSERT_EQ(init(), 0u);
    EXPECT_EQ(init(), GTW_S_ALREADY_INIT);
    // The server's host comes first, the file's hosts stay behind it.
    EXPECT_EQ(std::string((*core->virtualHosts().begin())->getID().getData()), "vh1");
    EXPECT_NE(host("openvh"), nullptr);
    GTWRecTransaction open2;
    EXPECT_EQ(ask(open2, "/x", "openvh"), 0u);
    EXPECT_EQ(open2.result(), gtw_continue_uninteresting);
    EXPECT_EQ(count("req /x"), 0u);

    int amount = 0;
    EXPECT_EQ(core->getMinPostData(GTWStringRef("vh1"), GTWStringRef("/form"), GTWStringRef(""),
                                   &amount),
              0u);
    EXPECT_EQ(amount, 100);
    EXPECT_EQ(core->getMinPostData(GTWStringRef("vh1"), GTWStringRef("/form"), GTWStringRef("q=1"),
                                   &amount),
              0u);
    EXPECT_EQ(amount, 7);
    EXPECT_EQ(core->getMinPostData(GTWStringRef("vh1"), GTWStringRef("/none"), GTWStringRef(""),
                                   &amount),
              GTW_S_NOT_AVAILABLE);
    EXPECT_EQ(core->getConfigFlags(GTWStringRef("strict")), 3u);
    EXPECT_EQ(core->postProcess(nullptr), GTW_S_NOT_SUPPORTED);

    // A protected request is asked about and the answer applied.
    GTWRecTransaction t;
    EXPECT_EQ(ask(t, "/page"), 0u);
    EXPECT_EQ(t.result(), gtw_continue);
    EXPECT_EQ(t.rec.calls.front(), "rsp.setHeader X-URI: /page");
    // shutdown, then initialize again.
    EXPECT_EQ(core->shutdown(), 0u);
    EXPECT_EQ(ask(t, "/page"), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(init(), 0u);
}

TEST_F(CoreTest, AnswersErrorsAndEndlessRetries) {
    makeCore();
    ASSERT_TRUE(startPeer(std::string(kHosts) +
                          "req /err error 0x35f02035\n"
                          "req /loop cmd 33 none\n"
                          "req /wrong cmd 24 int 403 code 3\n"
                          "req /refused cmd 24 int 200 cmd 23 none\n"
                          "req * echo code 1\n"
                          "rsp echo code 3\n"));
    ASSERT_EQ(init(), 0u);

    GTWRecTransaction err;
    EXPECT_EQ(ask(err, "/err"), 0u);
    EXPECT_EQ(err.rsp.code, 503);
    EXPECT_EQ(err.result(), gtw_send_default_rsp_to_client);
    EXPECT_TRUE(err.logged("QLBIC0641E"));

    // The server asks for another round every time: bounded, then 503.
    GTWRecTransaction loop;
    EXPECT_EQ(ask(loop, "/loop"), 0u);
    EXPECT_EQ(count("req /loop"), static_cast<size_t>(GTWCore::kMaxPasses));
    EXPECT_EQ(loop.rsp.code, 503);
    EXPECT_EQ(loop.result(), gtw_send_default_rsp_to_client);

    GTWRecTransaction wrong;
    EXPECT_EQ(ask(wrong, "/wrong"), 0u);
    EXPECT_EQ(wrong.result(), gtw_send_rsp_to_client);
    EXPECT_EQ(wrong.rsp.code, 403);

    // A refused command: what came before it stays applied, the client gets 503.
    GTWRecTransaction refused;
    EXPECT_EQ(ask(refused, "/refused"), 0u);
    EXPECT_EQ(refused.rec.calls.front(), "rsp.setCode 200");
    EXPECT_EQ(refused.rsp.code, 503);
    EXPECT_TRUE(refused.logged("QLBIC0667E"));

    GTWRecTransaction captured;
    captured.rsp.setSessionID(GTWStringRef("cap-7"));
    EXPECT_EQ(core->handleRsp(&captured), 0u);
    EXPECT_EQ(count("rsp cap-7"), 1u);
    EXPECT_EQ(captured.result(), gtw_send_rsp_to_client);
}

TEST_F(CoreTest, ManyThreadsOverEightWorkers) {
    makeCore();
    ASSERT_TRUE(startPeer(std::string(kHosts) + "req * echo code 1\n", 8));
    ASSERT_EQ(init(), 0u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int n = 0; n < 64; ++n) {
        ts.emplace_back([&, n] {
            for (int i = 0; i < 50; ++i) {
                GTWRecTransaction t;
                std::string uri = "/t" + std::to_string(n) + "/" + std::to_string(i);
                if (ask(t, uri.c_str()) != 0 || t.result() != gtw_continue ||
                    t.rec.calls.empty() || t.rec.calls.front() != "rsp.setHeader X-URI: " + uri)
                    ++wrong;
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CoreTest, RestartStopKillAndLateAnswers) {
    makeCore();
    const std::string script = std::string(kHosts) +
                               "req /hang hang\n"
                               "req /slow delay 3500 echo code 1\n"
                               "req * echo code 1\n";
    ASSERT_TRUE(startPeer(script));
    ASSERT_EQ(init(), 0u);

    // Restarted: one re-attach, the configuration fetched again, then the question.
    peer.stop();
    ASSERT_TRUE(startPeer(script));
    GTWRecTransaction t;
    EXPECT_EQ(ask(t, "/after-restart"), 0u);
    EXPECT_EQ(t.result(), gtw_continue);
    auto q = peer.questions();
    std::vector<std::string> expect = {"config 0", "config 1", "config 3", "config 2"};
    ASSERT_GE(q.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(q.end() - 5, q.end() - 1), expect);
    EXPECT_EQ(q.back(), "req /after-restart");

    // Stopped: 503 at once.
    peer.stop();
    time_t t0 = ::time(nullptr);
    GTWRecTransaction down;
    EXPECT_EQ(ask(down, "/down"), 0u);
    EXPECT_EQ(down.rsp.code, 503);
    EXPECT_LT(::time(nullptr) - t0, 2);

    // Killed while answering: 503 once the bound (2 s) has passed; a new peer serves.
    ASSERT_TRUE(startPeer(script));
    GTWRecTransaction up;
    EXPECT_EQ(ask(up, "/up"), 0u);
    EXPECT_EQ(up.result(), gtw_continue);
    std::thread killer([this] {
        usleep(300 * 1000);
        peer.kill9();
    });
    GTWRecTransaction hang;
    EXPECT_EQ(ask(hang, "/hang"), 0u);
    EXPECT_EQ(hang.rsp.code, 503);
    killer.join();
    ASSERT_TRUE(startPeer(script));
    GTWRecTransaction again;
    EXPECT_EQ(ask(again, "/again"), 0u);
    EXPECT_EQ(again.result(), gtw_continue);

    // An answer later than the bound reaches no later request.
    GTWRecTransaction slow;
    EXPECT_EQ(ask(slow, "/slow"), 0u);
    EXPECT_EQ(slow.rsp.code, 503);
    sleep(2);
    for (int i = 0; i < 4; ++i) {
        GTWRecTransaction next;
        std::string uri = "/next" + std::to_string(i);
        EXPECT_EQ(ask(next, uri.c_str()), 0u);
        ASSERT_FALSE(next.rec.calls.empty());
        EXPECT_EQ(next.rec.calls.front(), "rsp.setHeader X-URI: " + uri);
    }
}

// A host that the restarted server now marks unprotected is passed without a question from
// the next request on, also in the thread that asked about it before (its last answer is not
// kept past the host list's change).
TEST_F(CoreTest, AHostChangedByTheServerIsSeenByTheNextRequest) {
    makeCore();
    ASSERT_TRUE(startPeer(std::string(kHosts) + "req * echo code 1\n"));
    ASSERT_EQ(init(), 0u);
    for (int i = 0; i < 2; ++i) {
        GTWRecTransaction t;
        EXPECT_EQ(ask(t, "/before"), 0u);
        EXPECT_EQ(t.result(), gtw_continue);
    }
    EXPECT_EQ(count("req /before"), 2u);
    peer.stop();
    ASSERT_TRUE(startPeer("vhost vh1 /WebSEAL/vh1 0x1F r POST=rw\nreq * echo code 1\n"));
    GTWRecTransaction first;  // finds the server restarted: the configuration is read again
    EXPECT_EQ(ask(first, "/first"), 0u);
    for (int i = 0; i < 2; ++i) {
        GTWRecTransaction t;
        EXPECT_EQ(ask(t, "/after"), 0u);
        EXPECT_EQ(t.result(), gtw_continue_uninteresting);
    }
    EXPECT_EQ(count("req /after"), 0u);
    // And back: protected again after the next restart, which a question about another host
    // finds (requests to an unprotected host ask nothing).
    peer.stop();
    ASSERT_TRUE(startPeer(std::string(kHosts) + "req * echo code 1\n"));
    GTWRecTransaction again;
    EXPECT_EQ(ask(again, "/again", "plain.example"), 0u);
    GTWRecTransaction t;
    EXPECT_EQ(ask(t, "/protected"), 0u);
    EXPECT_EQ(t.result(), gtw_continue);
    EXPECT_EQ(count("req /protected"), 1u);
}

TEST_F(CoreTest, OnlyTheServersObjectsAreTrusted) {
    writeConfig(std::string(kConfig) + "server-user = " + std::to_string(getuid() + 1) + "\n");
    makeCore();
    ASSERT_TRUE(startPeer(kHosts));
    EXPECT_EQ(init(), GTW_S_IPC_INCOMPATIBLE);
    EXPECT_FALSE(core->isInitialized());
    GTWRecTransaction t;
    EXPECT_EQ(ask(t, "/x"), GTW_S_NOT_INITIALIZED);
}

TEST_F(CoreTest, UnprotectedResourceCache) {
    makeCore();
    ASSERT_TRUE(startPeer(std::string(kHosts) +
                          "urc 1 60\n"
                          "urcdb 1\n"
                          "urcentry /WebSEAL/vh1 /WebSEAL/vh1/a *\n"
                          "urcentry /WebSEAL/vh1 /WebSEAL/vh1/a/b [secret]x\n"
                          "urcentry /WebSEAL/vh1 /WebSEAL/vh1/b *\n"
                          "urcentry /WebSEAL/vh1 /WebSEAL/vh1/open r\n"
                          "req /v version 2 echo code 1\n"
                          "req * echo code 1\n"));
    ASSERT_EQ(init(), 0u);
    EXPECT_EQ(count("urc"), 1u);
    struct Case {
        const char* uri;
        bool passes;
    };
    for (Case c : {Case{"/a/x/y", true}, Case{"/A/X", true}, Case{"/a/b/c", false},
                   Case{"/a/", true}, Case{"/a/../b", true}, Case{"/a/%2e%2e/b", false},
                   Case{"/open/page", true}, Case{"/c", false}}) {
        GTWRecTransaction t;
        peer.clearQuestions();
        EXPECT_EQ(ask(t, c.uri), 0u) << c.uri;
        EXPECT_EQ(t.result() == gtw_continue_uninteresting, c.passes) << c.uri;
        EXPECT_EQ(count(std::string("req ") + c.uri), c.passes ? 0u : 1u) << c.uri;
    }
    // A request whose virtual host cannot be had is asked about, without fetching the
    // configuration again.
    GTWRecTransaction noHost;
    noHost.rec.fail["server.getVHostID"] = GTW_S_NOT_AVAILABLE;
    peer.clearQuestions();
    EXPECT_EQ(ask(noHost, "/a/x"), 0u);
    EXPECT_EQ(peer.questions(), std::vector<std::string>{"req /a/x"});
    // POST needs "rw", which the open entry does not grant.
    GTWRecTransaction post;
    post.req.method = "POST";
    EXPECT_EQ(ask(post, "/open/page"), 0u);
    EXPECT_EQ(post.result(), gtw_continue);

    // The poll timer on a test clock: a poll at T, none at T+60, one at T+61.
    GTWUnprotResourceCacheClient* urc = core->urcClient();
    peer.clearQuestions();
    g_now = ::time(nullptr) + 1000;
    urc->setClock(test_clock);
    GTWRecTransaction t1;
    ask(t1, "/a/x");
    EXPECT_EQ(count("urc"), 1u);
    g_now += 60;
    GTWRecTransaction t2;
    ask(t2, "/a/x");
    EXPECT_EQ(count("urc"), 1u);
    g_now += 1;
    GTWRecTransaction t3;
    ask(t3, "/a/x");
    EXPECT_EQ(count("urc"), 2u);
    // The polls found the copy current: the answers carried only the version, the copy stays.
    EXPECT_EQ(t3.result(), gtw_continue_uninteresting);

    // Command 38 names another version: the cache client asks for the cache after the answer.
    GTWRecTransaction v;
    EXPECT_EQ(ask(v, "/v"), 0u);
    EXPECT_EQ(peer.questions().back(), "urc");
}

TEST_F(CoreTest, CacheDisabledWhenTheServerHasNoRoom) {
    makeCore();
    ASSERT_TRUE(startPeer(std::string(kHosts) +
                          "urc 1 60\n"
                          "urcerror 0x35f0200c\n"
                          "urcentry /WebSEAL/vh1 /WebSEAL/vh1/a *\n"
                          "req * echo code 1\n"));
    ASSERT_EQ(init(), 0u);
    EXPECT_FALSE(core->urcClient()->isEnabled());
    core->urcClient()->setClock(test_clock);
    g_now = ::time(nullptr) + 5000;
    GTWRecTransaction t;
    EXPECT_EQ(ask(t, "/a"), 0u);
    EXPECT_EQ(t.result(), gtw_continue);
    EXPECT_EQ(count("urc"), 1u);
}

}  // namespace
