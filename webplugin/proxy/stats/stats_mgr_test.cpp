// The statistics components through the trace library's statistics service: records of each
// kind, the "stats" values that switch components on, per-host components by position, and a
// component the service refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/proxy/stats/stats_mgr.h"

namespace fs = std::filesystem;

namespace {

struct Config {
    explicit Config(const std::string& text) {
        char tmpl[] = "/tmp/gtw_stats_XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string file = dir + "/kswebgtw.conf";
        std::ofstream(file) << "[ksweb-plugins]\n" << text;
        status = mgr.initialize(file.c_str());
    }
    ~Config() { fs::remove_all(dir); }
    std::string dir;
    GTWConfigMgr mgr;
    uint32_t status;
};

// The records a component fills, as "label=value" (label as its message id, value as text).
std::vector<std::string> records(GTWStats& component) {
    ks_stats_record_t r[8];
    uint32_t count = 99;
    GTWStats::statisticsGet(&component, r, &count);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        char label[16];
        snprintf(label, sizeof label, "%X=", r[i].label.message_id);
        if (r[i].value_type == KS_STATS_VALUE_TEXT) {
            out.push_back(label + std::string(r[i].value.text));
            GTWStats::statisticsFreeString(&component, r[i].value.text);
        } else {
            out.push_back(label + std::to_string(r[i].value.integer));
        }
    }
    return out;
}

TEST(StatsTest, RecordsOfEachKind) {
    GTWStatsMgr mgr;
    mgr.authn().enable(true);
    mgr.authn()._result(0);
    mgr.authn()._result(0);
    mgr.authn()._result(1);
    mgr.authz().enable(true);
    mgr.authz()._result(1);
    mgr.sesCache().enable(true);
    for (int e : {0, 0, 1, 2, 3, 4, 5, 6, 6, 6})
        mgr.sesCache()._event(e);
    mgr.threads().setTotalThreads(8);
    mgr.threads().activate();
    GTWStatsVHost host("kswebgtw.vhosts.0", "www.example");
    host.enable(true);

    struct Case {
        const char* name;
        GTWStats* component;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"authn", &mgr.authn(),
         {"35F02500=2", "35F02501=1", "35F02502=0", "35F02505=00.000", "35F02503=00.000",
          "35F02504=00.000"}},
        {"authz", &mgr.authz(), {"35F02506=0", "35F02507=1"}},
        {"sescache", &mgr.sesCache(),
         {"35F02508=2", "35F02509=1", "35F0250A=1", "35F0250B=1", "35F0250C=1", "35F0250D=1",
          "35F0250E=3"}},
        {"threads", &mgr.threads(), {"35F0250F=1", "35F02510=8"}},
        {"vhost without requests", &host,
         {"35F02515=www.example", "35F02511=0", "35F02512=00.000", "35F02513=00.000",
          "35F02514=00.000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(records(*c.component), c.expected);
        // Off: no records, and the counters stay (except for the fixed thread counts).
        GTWStats::statisticsOff(c.component);
        EXPECT_EQ(records(*c.component).size(), c.component->fixed() ? 2u : 0u);
        GTWStats::statisticsOn(c.component);
        EXPECT_EQ(records(*c.component), c.expected);
    }
    // Reset zeroes a kind's counters; the threads' counts and a host's name stay.
    GTWStats::statisticsReset(&mgr.sesCache());
    EXPECT_EQ(records(mgr.sesCache())[6], "35F0250E=0");
    GTWStats::statisticsReset(&mgr.threads());
    EXPECT_EQ(records(mgr.threads()), (std::vector<std::string>{"35F0250F=1", "35F02510=8"}));
    // The catalogue holds each label's text.
    EXPECT_STREQ(gtwmsg_builtin_text(0x35F02500), "kswebgtw.stats.authn_pass:\t %ld");
}

// Worker threads counting at once while the service reads: every count is kept (the counters
// are split by thread and added up on reading), and the reads race no update.
TEST(StatsTest, CountsFromManyThreadsAddUp) {
    GTWStatsMgr mgr;
    GTWStatsVHost host("kswebgtw.vhosts.0", "www.example");
    for (GTWStats* c : std::initializer_list<GTWStats*>{&mgr.authn(), &mgr.authz(),
                                                        &mgr.sesCache(), &host})
        c->enable(true);
    mgr.threads().setTotalThreads(8);
    constexpr int kThreads = 8, kRounds = 2100;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            for (GTWStats* c : std::initializer_list<GTWStats*>{&mgr.authn(), &mgr.authz(),
                                                                &mgr.sesCache(),
                                                                &mgr.threads(), &host})
                EXPECT_FALSE(records(*c).empty());
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                mgr.threads().activate();
                GTWHighPrecisionTimer authnTimer, hostTimer;
                host._startTimer(hostTimer);
                mgr.authn()._start(authnTimer);
                mgr.authn()._result(i % 3);
                mgr.authn()._stop(authnTimer);
                mgr.authz()._result(i % 2);
                mgr.sesCache()._event(i % 7);
                host._stopTimer(hostTimer);
                mgr.threads().deactivate();
            }
        });
    for (std::thread& w : workers)
        w.join();
    done = true;
    reader.join();
    constexpr int kEach3 = kThreads * kRounds / 3, kEach2 = kThreads * kRounds / 2,
                  kEach7 = kThreads * kRounds / 7;
    EXPECT_EQ(mgr.authn().count(0), uint64_t{kEach3});
    EXPECT_EQ(mgr.authn().count(1), uint64_t{kEach3});
    EXPECT_EQ(mgr.authn().count(2), uint64_t{kEach3});
    EXPECT_EQ(records(mgr.authz()),
              (std::vector<std::string>{"35F02506=" + std::to_string(kEach2),
                                        "35F02507=" + std::to_string(kEach2)}));
    for (int e = 0; e < GTWStatsSesCache::kEvents; ++e)
        EXPECT_EQ(mgr.sesCache().count(e), uint64_t{kEach7}) << e;
    EXPECT_EQ(records(mgr.threads()), (std::vector<std::string>{"35F0250F=0", "35F02510=8"}));
    EXPECT_EQ(host.requests(), uint64_t{kThreads * kRounds});
    EXPECT_LE(host.maxMilliseconds(), host.totalMilliseconds());
    EXPECT_LE(mgr.authn().maxMilliseconds(), mgr.authn().totalMilliseconds());
}

TEST(StatsTest, ServiceSwitchesAllButTheThreadCounts) {
    Config config("");
    ASSERT_EQ(config.status, 0u);
    GTWStatsMgr mgr;
    ASSERT_EQ(mgr.initialize(config.mgr, std::vector<GTWStatsHost>{}), 0u);
    ASSERT_EQ(mgr.finalize(), 0u);
    ASSERT_TRUE(mgr.threads().registered());
    ASSERT_TRUE(mgr.authz().registered());
    EXPECT_FALSE(mgr.authz().enabled());
    EXPECT_EQ(ks_stats_on(mgr.authz().handle()), 0u);
    EXPECT_TRUE(mgr.authz().enabled());
    EXPECT_TRUE(mgr.threads().enabled());
    ks_stats_off(mgr.threads().handle());
    EXPECT_TRUE(mgr.threads().enabled());
    mgr.threads().setTotalThreads(3);
    char* text = nullptr;
    ks_stats_set_label_resolver(&gtwmsg_builtin_text);
    ASSERT_EQ(ks_stats_report(mgr.threads().handle(), &text), 0u);
    ks_stats_set_label_resolver(nullptr);
    EXPECT_NE(std::string(text).find("kswebgtw.stats.threads_total:\t 3"), std::string::npos)
        << text;
    free(text);
    EXPECT_EQ(mgr.shutdown(), 0u);
    EXPECT_FALSE(mgr.authz().registered());
}

TEST(StatsTest, StatsValuesNameComponents) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"kswebgtw.authn", true}, {"kswebgtw.authn x", true},
                          {"kswebgtw.authnx", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Config config(std::string("[aznapi-configuration]\nstats = ") + c.value +
                      "\nlogcfg = anything\n");
        ASSERT_EQ(config.status, 0u);
        GTWStatsMgr mgr;
        ASSERT_EQ(mgr.initialize(config.mgr, std::vector<GTWStatsHost>{}), 0u);
        EXPECT_FALSE(mgr.authn().enabled());
        ASSERT_EQ(mgr.finalize(), 0u);
        EXPECT_EQ(mgr.authn().enabled(), c.on);
        EXPECT_FALSE(mgr.authz().enabled());
        EXPECT_EQ(mgr.initialize(config.mgr, std::vector<GTWStatsHost>{{"again", false}}), 0u);
        EXPECT_EQ(mgr.getStatsVHost(0), nullptr);
    }
}

TEST(StatsTest, HostComponentsByPosition) {
    Config config("");
    GTWStatsMgr mgr;
    ASSERT_EQ(mgr.initialize(config.mgr, {{"www1", false}, {"open", true}, {"www2", false}}), 0u);
    ASSERT_NE(mgr.getStatsVHost(0), nullptr);
    EXPECT_EQ(mgr.getStatsVHost(0)->componentName(), "kswebgtw.vhosts.0");
    EXPECT_EQ(mgr.getStatsVHost(0)->name(), "www1");
    EXPECT_EQ(mgr.getStatsVHost(1), nullptr);
    ASSERT_NE(mgr.getStatsVHost(2), nullptr);
    EXPECT_EQ(mgr.getStatsVHost(2)->componentName(), "kswebgtw.vhosts.1");
    EXPECT_TRUE(mgr.getStatsVHost(2)->registered());
    EXPECT_EQ(mgr.getStatsVHost(3), nullptr);
    EXPECT_EQ(mgr.getStatsVHost(-1), nullptr);
    // A host finds its component by its name.
    EXPECT_EQ(mgr.addVHost("www2"), 2);
}

TEST(StatsTest, RefusedRegistrationLeavesTheServerRunning) {
    // Another publisher holds the authorization component's record: the service refuses it.
    ks_trace_component_public* record = nullptr;
    ASSERT_EQ(ks_trace_register_component("kswebgtw.authz", &record), 0u);
    ks_stats_component_t other{};
    other.max_records = 1;
    ASSERT_EQ(ks_stats_register_component(record, &other), 0u);

    Config config("[aznapi-configuration]\nstats = kswebgtw.authz\n");
    GTWMsgCapture capture;
    GTWStatsMgr mgr;
    EXPECT_EQ(mgr.initialize(config.mgr, std::vector<GTWStatsHost>{}), 0u);
    EXPECT_FALSE(mgr.authz().registered());
    EXPECT_TRUE(mgr.authn().registered());
    EXPECT_TRUE(mgr.sesCache().registered());
    EXPECT_GE(capture.count(0x35F02010), 1u);
    EXPECT_EQ(mgr.finalize(), 0u);
    EXPECT_EQ(mgr.shutdown(), 0u);
    EXPECT_EQ(ks_stats_unregister_component(record), 0u);
}

}  // namespace
