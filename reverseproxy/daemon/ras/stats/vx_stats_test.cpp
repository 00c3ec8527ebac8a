// Statistics components: time texts, the authentication report and its audit record, junction
// components, report and audit periods, and exact totals from many counting threads.
#include "reverseproxy/daemon/ras/stats/vx_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksutil/settings.h"
#include "reverseproxy/daemon/ras/stats/vx_stats_test_util.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::slurp;
using vrwebtest::TempDir;

// Set by hand in the tests, so elapsed times are exact and a wrapped tick can be staged by setting
// a smaller value before the stop.
uint32_t g_now = 0;
uint32_t fake_tick() {
    return g_now;
}

std::string report(const char* component) {
    return vx_stats_test_report(component);
}

// One set-up for the whole program, with the audit sinks in a private directory. A death
// test's child (this program started again) takes the directory of the run that started it:
// it ends without its tear-down and would leave a directory of its own behind.
class StatsEnv : public testing::Environment {
  public:
    void SetUp() override {
        if (const char* given = getenv("VX_STATS_TEST_DIR")) {
            dir_ = given;
        } else {
            owned_ = std::make_unique<TempDir>();
            dir_ = owned_->path;
            // The variable is inherited by a death test's child, whose own SetUp then takes the
            // branch above and owns no directory.
            setenv("VX_STATS_TEST_DIR", dir_.c_str(), 1);
        }
        std::string settings = file("ks-settings.conf");
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the reload below reads it.
        std::ofstream(settings) << "[audit-sinks]\nstats.ksweb.authn = " + file("authn.log") +
                                       "\nstats.ksweb.jct = " + file("jct.log") +
                                       "\nstats.ksweb.sescache = " + file("sescache.log") +
                                       "\n";
        setenv("KS_SETTINGS_FILE", settings.c_str(), 1);
        ks_settings_reload();
        // The arrays are writable because the set-up takes char**, and static so that they outlive
        // this call. The extra words check that an entry is matched by its first word.
        static char authn[] = "ksweb.authn extra words";
        static char http[] = "ksweb.http";
        static char* list[] = {authn, http, nullptr};
        vx_stats_setup(2, "inst", list);
    }
    void TearDown() override {
        // Clean-up runs before the directory goes, because the audit sinks lie in it.
        vx_stats_cleanup();
        owned_.reset();
    }
    static std::string file(const std::string& name) { return dir_ + "/" + name; }
    static std::string dir_;
    static std::unique_ptr<TempDir> owned_;
};
std::string StatsEnv::dir_;
std::unique_ptr<TempDir> StatsEnv::owned_;
// Registered during static initialisation, before main runs the tests; the test framework takes
// ownership of the object and deletes it.
const auto* const g_env = testing::AddGlobalTestEnvironment(new StatsEnv);

TEST(VxStats, TimeTexts) {
    // Hours and minutes appear only when needed, and a field is padded to two digits only after a
    // larger one. 3723004 ms is 1 h (3600000), 2 min (120000) and 3.004 s. The largest 32-bit
    // value is 1193 h (4294800000), with 167295 ms left, which is 2:47.295.
    const std::pair<uint32_t, const char*> cases[] = {
        {59999, "max\t : 59.999"},     {60000, "max\t : 1:00.000"},
        {3600000, "max\t : 1:00:00.000"}, {0, "max\t : 0.000"},
        {3723004, "max\t : 1:02:03.004"}, {4294967295u, "max\t : 1193:02:47.295"},
    };
    for (const auto& [ms, text] : cases) {
        char* t = vx_stats_time_text("max\t", ms);
        EXPECT_STREQ(t, text);
        free(t);
    }
}

// Rests on the list given in StatsEnv::SetUp: the two listed components are on and the others off.
// The https flag is then followed through the trace layer's switch and left off again.
TEST(VxStats, ConfiguredListTurnsComponentsOn) {
    EXPECT_EQ(_vx_stats_authn_enabled.load(), 1);  // "ksweb.authn extra words"
    EXPECT_EQ(_vx_stats_http_enabled.load(), 1);
    EXPECT_EQ(_vx_stats_https_enabled.load(), 0);
    EXPECT_EQ(_vx_stats_sescache_enabled.load(), 0);
    ks_trace_component_public* h = nullptr;
    ASSERT_EQ(ks_trace_get_handle("ksweb.https", &h), 0u);
    ks_stats_on(h);
    EXPECT_EQ(_vx_stats_https_enabled.load(), 1);
    ks_stats_off(h);
    EXPECT_EQ(_vx_stats_https_enabled.load(), 0);
}

TEST(VxStats, AuthenticationReportAndAuditRecord) {
    vx_stats_set_tick_source(fake_tick);
    // The samples are out of order so that neither the first nor the last is the minimum or
    // maximum. They add up to 150 ms over 5 passes: average 30, maximum 50, minimum 10.
    for (uint32_t ms : {30u, 10u, 50u, 20u, 40u}) {
        vx_stats_timer t{};
        g_now = 1000;
        vx_stats_authn_time_start(&t);
        g_now = 1000 + ms;
        vx_stats_authn_time_stop(t);
        vx_stats_authn_authn_pass();
    }
    vx_stats_authn_authn_fail();
    vx_stats_timer zero{};
    vx_stats_authn_time_stop(zero);  // never started: nothing counted
    std::string first = report("ksweb.authn");
    EXPECT_NE(first.find("pass\t : 5"), std::string::npos) << first;
    EXPECT_NE(first.find("fail\t : 1"), std::string::npos);
    EXPECT_NE(first.find("max\t : 0.050"), std::string::npos);
    EXPECT_NE(first.find("avg\t : 0.030"), std::string::npos);
    EXPECT_NE(first.find("total\t : 0.150"), std::string::npos);
    std::string audit = slurp(StatsEnv::file("authn.log"));
    EXPECT_NE(audit.find("\"type\":120"), std::string::npos) << audit;
    EXPECT_NE(audit.find("\"name\":\"Average Time per Authentication\""), std::string::npos);
    // The three values are maximum, minimum and average, in that order.
    EXPECT_NE(audit.find("\"count\":5,\"units\":\"ms\",\"values\":[50,10,30],\"kind\":\"average\""),
              std::string::npos)
        << audit;
    // A second report without new samples prints the same and writes no record.
    EXPECT_EQ(report("ksweb.authn"), first);
    EXPECT_EQ(slurp(StatsEnv::file("authn.log")), audit);
    // A wrapped tick counts the current maximum.
    vx_stats_timer t{};
    // The stop tick (100) lies before the start tick (500), so the difference cannot be used. The
    // maximum so far, 50 ms, is counted in its place, and the total goes from 150 to 200.
    g_now = 500;
    vx_stats_authn_time_start(&t);
    g_now = 100;
    vx_stats_authn_time_stop(t);
    EXPECT_NE(report("ksweb.authn").find("total\t : 0.200"), std::string::npos);
    // A reset starts the report period again.
    ks_trace_component_public* h = nullptr;
    ASSERT_EQ(ks_trace_get_handle("ksweb.authn", &h), 0u);
    ks_stats_reset(h);
    std::string after = report("ksweb.authn");
    EXPECT_NE(after.find("pass\t : 0"), std::string::npos) << after;
    EXPECT_NE(after.find("max\t : 0.000"), std::string::npos);
    // With no samples there is nothing to divide by, and the average line is left out instead of
    // printed as 0.
    EXPECT_EQ(after.find("avg"), std::string::npos);
    // The tick source is shared by the whole process, so the clock is put back for the tests that
    // follow.
    vx_stats_set_tick_source(nullptr);
}

TEST(VxStats, JunctionComponents) {
    vx_stats_set_tick_source(fake_tick);
    vx_stats_jct_stat_t_s* j[3];
    // Equal names are allowed: each record gets a component number of its own. The numbers
    // expected below hold only while no earlier test creates a junction, since they run on for the
    // life of the process. Virtual hosts are numbered separately.
    for (auto*& r : j) {
        r = vx_stats_jct_create("app", false);
        ASSERT_NE(r, nullptr);
    }
    vx_stats_jct_stat_t_s* v = vx_stats_jct_create("vhost", true);
    ks_trace_component_public* h = nullptr;
    EXPECT_EQ(ks_trace_get_handle("ksweb.jct.1", &h), 0u);
    EXPECT_EQ(ks_trace_get_handle("ksweb.jct.2", &h), 0u);
    EXPECT_EQ(ks_trace_get_handle("ksweb.jct.3", &h), 0u);
    EXPECT_EQ(ks_trace_get_handle("ksweb.vhj.1", &h), 0u);
    vx_stats_jct_req(j[1]);
    vx_stats_jct_req(j[1]);
    vx_stats_jct_reprocess(j[1]);
    vx_stats_timer t{};
    g_now = 10;
    vx_stats_jct_time_start(j[1], &t);
    // 1510 - 10 gives 1500 ms, printed as 1.500 in the report and as a count of 1500 in the audit
    // record.
    g_now = 1510;
    vx_stats_jct_time_stop(j[1], &t);
    vx_stats_jct_time_stop(nullptr, &t);
    // Numbers start at 1, so j[1] is "ksweb.jct.2".
    std::string first = report("ksweb.jct.2");
    EXPECT_NE(first.find("[app]"), std::string::npos) << first;
    EXPECT_NE(first.find("reqs\t : 2"), std::string::npos);
    EXPECT_NE(first.find("max\t : 1.500"), std::string::npos);
    std::string audit = slurp(StatsEnv::file("jct.log"));
    EXPECT_NE(audit.find("\"count\":1500,\"units\":\"ms\""), std::string::npos) << audit;
    EXPECT_NE(audit.find("\"vrtrc nameinapp\",\"value\":\"[app]\""), std::string::npos);
    EXPECT_NE(audit.find("\"vrtrc rsrc type\",\"value\":\"junction\""), std::string::npos);
    // The report again: the same report counters, audit records of 0.
    EXPECT_EQ(report("ksweb.jct.2"), first);
    // The log is appended to; cutting off the length read before leaves just the records of the
    // second report.
    std::string again = slurp(StatsEnv::file("jct.log")).substr(audit.size());
    EXPECT_NE(again.find("\"count\":0,\"units\":\"ms\""), std::string::npos) << again;
    for (auto* r : j) {
        vx_stats_jct_delete(r);
    }
    vx_stats_jct_delete(v);
    vx_stats_jct_delete(nullptr);
    vx_stats_jct_stat_t_s* next = vx_stats_jct_create("later", false);
    EXPECT_EQ(ks_trace_get_handle("ksweb.jct.4", &h), 0u);  // numbers are not reused
    vx_stats_jct_delete(next);
    vx_stats_set_tick_source(nullptr);
}

TEST(VxStats, RegistrationRules) {
    // Static because a lambda without captures, the only kind that converts to a plain function
    // pointer, can still reach it.
    static int which = 0;
    vx_stats_threads_register_active([](int* n) { *n = 7; });
    vx_stats_threads_register_active([](int* n) { *n = 9; });  // the first stays
    vx_stats_jmt_register_hits([](uint32_t* n) { *n = 1; });
    vx_stats_jmt_register_hits([](uint32_t* n) { *n = 2; });  // the last wins
    vx_stats_jmt_register_reset([] { which = 1; });
    EXPECT_NE(report("ksweb.threads").find("active\t : 7"), std::string::npos);
    EXPECT_NE(report("ksweb.jmt").find("hits\t : 2"), std::string::npos);
    ks_trace_component_public* h = nullptr;
    ASSERT_EQ(ks_trace_get_handle("ksweb.jmt", &h), 0u);
    ks_stats_reset(h);
    EXPECT_EQ(which, 1);
    // No drain call-back is registered in this program, so the report must come out without its
    // descriptor lines.
    EXPECT_EQ(report("ksweb.drains").find("FDs"), std::string::npos);
}

// Eight threads times 1000000 calls give 8000000 for each counter. The totals are exact only
// because no other test counts these four. Authorization and both caches are missing from the
// set-up list, yet their counts are expected in full.
TEST(VxStatsThreads, ExactTotalsFromEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kCount = 1000000;
    std::string before = report("ksweb.http");
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([] {
            for (int n = 0; n < kCount; ++n) {
                vx_stats_http_req();
                vx_stats_authz_pass();
                vx_stats_usersessidcache_hit();
                vx_stats_sescache_hit();
            }
        });
    }
    // Reports run while the workers count; each session-cache report ends an audit period.
    for (int i = 0; i < 20; ++i) {
        report("ksweb.http");
        report("ksweb.usersessidcache");
        report("ksweb.sescache");
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_NE(report("ksweb.http").find("reqs\t : 8000000"), std::string::npos);
    EXPECT_NE(report("ksweb.authz").find("pass\t : 8000000"), std::string::npos);
    EXPECT_NE(report("ksweb.usersessidcache").find("hit\t : 8000000"), std::string::npos);
    // This report also closes the last audit period. It has to come before the log is read, or
    // hits counted after the loop's last report would be missing from the sum.
    EXPECT_NE(report("ksweb.sescache").find("hit\t : 8000000"), std::string::npos);
    // The audit periods split the hits without losing or repeating one.
    std::istringstream records(slurp(StatsEnv::file("sescache.log")));
    const std::string kHits = "\"name\":\"session-cache hits\"";
    uint64_t audited = 0;
    for (std::string line; std::getline(records, line);) {
        size_t count = line.find("\"count\":");
        if (line.find(kHits) != std::string::npos && count != std::string::npos) {
            // Eight is the length of "count": with its quotes and colon, so the number starts
            // right there; stoull stops at the comma after it.
            audited += std::stoull(line.substr(count + 8));
        }
    }
    EXPECT_EQ(audited, 8000000u);
}

TEST(VxStatsDeath, SecondSetupAsserts) {
    // In this style the child starts the program afresh and runs SetUp itself, so the call below
    // is the second set-up there too. A plain fork would be unreliable after the threads of the
    // test above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vx_stats_setup(1, "inst", nullptr), "vx_setup == FALSE");
}

}  // namespace
