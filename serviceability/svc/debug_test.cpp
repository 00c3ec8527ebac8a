#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using namespace svc_test;
using ::testing::HasSubstr;

namespace {

error_status_t st_unused = 0;

// Read when each component first needs its debug configuration.
const bool kEnv = [] {
    setenv("SVC_NOXPGCAT", "1", 1);
    setenv("SVC_DBE_DBG", "DBE:*.4:STDOUT:-", 1);  // the name compares case-insensitively
    setenv("SVC_DBX_DBG", "xyz:*.4:STDOUT:-", 1);
    setenv("SVC_DBR_DBG", "dbr:*.7:DISCARD:-", 1);
    return true;
}();

struct LevelChange {
    std::string comp, sub;
    uint32_t id, level;
};
std::vector<LevelChange> g_changes;
void on_level(const char* c, const char* s, uint32_t id, uint32_t level) {
    g_changes.push_back({c, s, id, level});
}

uint32_t level_of(dce_svc_handle_t h, int i) {
    return ks_svc__debug_fillin2(h, i);
}

TEST(Debug, LevelsFromTheEnvironment) {
    dce_svc_handle_t e = make_component("dbe");
    testing::internal::CaptureStdout();
    ks_svc__debug(e, 0, 4, "env line %d", 1);
    ks_svc__debug(e, 0, 5, "too deep");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("DEBUG4 dbe Common ? 0 0x"));
    EXPECT_THAT(out, HasSubstr("env line 1"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("too deep")));
    EXPECT_EQ(level_of(e, 2), 4u);

    // A value for another component leaves the table levels and no routes.
    dce_svc_handle_t x = make_component("dbx");
    EXPECT_EQ(level_of(x, 0), 0u);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ks_svc__debug(x, 0, 1, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Set-up from the environment: another thread asking for a level while the first set-up of
// the component is under way gets the configured level, never the table's default. The
// level callback of the set-up holds it in the middle (between two sub-components) until the
// other thread has its answer, or for at most 0.3 s.
std::mutex g_race_mu;
std::condition_variable g_race_cv;
dce_svc_handle_t g_race_h = nullptr;
bool g_race_held = false;
std::atomic<int> g_race_seen{-1};
std::thread g_race_reader;
void on_race_level(const char* c, const char*, uint32_t, uint32_t) {
    if (std::string(c) != "dbr" || g_race_held)
        return;
    g_race_held = true;
    g_race_reader = std::thread([] {
        int level = static_cast<int>(ks_svc__debug_fillin2(g_race_h, 2));
        std::lock_guard<std::mutex> l(g_race_mu);
        g_race_seen = level;
        g_race_cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(g_race_mu);
        g_race_cv.wait_for(l, std::chrono::milliseconds(300),
                           [] { return g_race_seen.load() >= 0; });
    }
}

TEST(Debug, ALevelFromTheSettingsIsNeverReadAsTheDefault) {
    g_race_h = make_component("dbr");
    error_status_t st;
    ks_svc_register_callbacks(nullptr, nullptr, on_race_level, &st);
    EXPECT_EQ(level_of(g_race_h, 0), 7u);
    ASSERT_TRUE(g_race_reader.joinable());
    g_race_reader.join();
    EXPECT_EQ(g_race_seen.load(), 7);
    ks_svc_unregister_callbacks(nullptr, nullptr, on_race_level, &st);
}

// Without a routing of their own and without SVC_ variables, severities and components take
// the routing file's lines: the exact name first, else a "*" line that fits the kind.
TEST(Debug, TheRoutingFileGivesDefaultRoutingsAndLevels) {
    TempDir dir;
    std::string notices = dir.file("notices.log");
    std::string long_line = "NOTICE_VERBOSE:TEXTFILE:" + std::string(600, 'x') + "\n";
    std::ofstream(dir.file("routing"))
        << "# comment\n\n  \tNOTICE:TEXTFILE:" << notices << ":-\n"
        << long_line                            // too long: skipped whole
        << "nocolon\n"
        << "dbf:Common.6,HTTP Parser.2:DISCARD:-\n"
        << "*:STDERR:-\n"                        // severities only
        << "*:*.3:DISCARD:-\n";                  // components only
    setenv("KS_SVC_ROUTING_FILE", dir.file("routing").c_str(), 1);
    register_table();
    dce_svc_handle_t h = make_component("dbf");
    EXPECT_EQ(level_of(h, 0), 6u);
    EXPECT_EQ(level_of(h, 1), 2u);
    dce_svc_handle_t star = make_component("dbs");
    EXPECT_EQ(level_of(star, 0), 3u);
    ks_svc_stringarray r{};
    ks_svc_inq_routings(&r, 0, &st_unused);
    ASSERT_EQ(r.count, 5u);
    EXPECT_EQ(std::string(r.list[3]), "NOTICE:TEXTFILE:" + notices + ":-");
    EXPECT_EQ(std::string(r.list[4]), "NOTICE_VERBOSE:STDERR:-");
    for (uint32_t i = 0; i < r.count; ++i)
        free(r.list[i]);
    free(r.list);
    ks_svc_printf_withfile(h, "f.c", 1, "", 0, svc_c_sev_notice, 0x35F02020, 5, "x");
    EXPECT_THAT(read_file(notices), HasSubstr("Value 5 for x is out of range."));
    unsetenv("KS_SVC_ROUTING_FILE");
}

TEST(Debug, SetLevelsAndCallbacks) {
    error_status_t st;
    ks_svc_register_callbacks(nullptr, nullptr, on_level, &st);
    dce_svc_handle_t h = make_component("dbl");
    g_changes.clear();
    ks_svc_debug_set_levels("dbl:Common.3", &st);
    EXPECT_EQ(st, 0u);
    ASSERT_EQ(g_changes.size(), 1u);
    EXPECT_EQ(g_changes[0].sub, "Common");
    EXPECT_EQ(g_changes[0].level, 3u);
    EXPECT_EQ(g_changes[0].id, 0x35F02FC0u);
    EXPECT_EQ(level_of(h, 0), 3u);

    ks_svc_debug_set_levels("dbl:Common.12", &st);
    EXPECT_EQ(st, 0x106521F7u);
    ks_svc_debug_set_levels("dbl:Nosuch.3", &st);
    EXPECT_EQ(st, 0x106521F7u);
    ks_svc_debug_set_levels("dbl:Thread.x", &st);
    EXPECT_EQ(st, 0x106521F7u);
    ks_svc_debug_set_levels("no colon", &st);
    EXPECT_EQ(st, 0x106521F7u);
    // Items before a failing one stay applied.
    ks_svc_debug_set_levels("dbl:Thread.6,Nosuch.1", &st);
    EXPECT_EQ(st, 0x106521F7u);
    EXPECT_EQ(level_of(h, 2), 6u);
    g_changes.clear();
    ks_svc_debug_set_levels_nocb("dbl:*.1", &st);
    EXPECT_TRUE(g_changes.empty());
    EXPECT_EQ(level_of(h, 1), 1u);
    ks_svc_unregister_callbacks(nullptr, nullptr, on_level, &st);
    EXPECT_EQ(st, 0u);
}

TEST(Debug, RoutingSpecificationWithRoutes) {
    dce_svc_handle_t h = make_component("dbr");
    error_status_t st;
    ks_svc_debug_routing("dbr:*.9,Common.2:STDERR:-", &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(level_of(h, 0), 2u);
    EXPECT_EQ(level_of(h, 1), 9u);
    testing::internal::CaptureStderr();
    ks_svc__debug(h, 0, 2, "two");
    ks_svc__debug(h, 0, 3, "three");
    ks_svc__debug(h, 1, 9, "nine");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("two"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("three")));
    EXPECT_THAT(err, HasSubstr("DEBUG9 dbr HTTP Parser"));

    ks_svc_stringarray r;
    ks_svc_inq_routings(&r, 1, &st);
    bool found = false;
    for (uint32_t i = 0; i < r.count; ++i) {
        if (std::string(r.list[i]) == "dbr:*.9,Common.2:STDERR:-")
            found = true;
        free(r.list[i]);
    }
    free(r.list);
    EXPECT_TRUE(found);
}

TEST(Debug, StoredSpecificationAppliesToLaterComponent) {
    TempDir dir;
    std::string f = dir.file("dbg.log");
    error_status_t st;
    ks_svc_debug_routing(("dbs:Thread.5:UTF8FILE:" + f + ":-").c_str(), &st);
    EXPECT_EQ(st, 0u);
    dce_svc_handle_t h = make_component("dbs");
    ks_svc__debug_utf8_withfile(h, "src/a/b.c", 77, 2, 5, "caf\xc3\xa9 %s", "ok");
    auto ls = lines(read_file(f));
    ASSERT_EQ(ls.size(), 1u);
    // Debug records keep the source file name as given.
    std::regex re(R"(^\S+ PID#\d+ DEBUG5 dbs Thread src/a/b\.c 77 0x[0-9a-f]{8} caf\xc3\xa9 ok$)");
    EXPECT_TRUE(std::regex_match(ls[0], re)) << ls[0];
    // Set-up happens once.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(level_of(h, 2), 5u);
}

// A trace record's text, with what a client sent in it, stays one line: line ends, control
// bytes and the characters that end or reorder a line for a reader that knows Unicode are
// written as escapes; other characters as they are.
TEST(Debug, ATraceRecordStaysOneLine) {
    TempDir dir;
    std::string f = dir.file("one.log");
    error_status_t st;
    ks_svc_debug_routing(("dbl:*.9:UTF8FILE:" + f + ":-").c_str(), &st);
    dce_svc_handle_t h = make_component("dbl");
    ks_svc__debug_utf8_withfile(h, "t.c", 1, 0, 5, "line: %s",
                                "a\nb\r\x01 caf\xc3\xa9 \xc2\x85\xe2\x80\xa9\xe2\x81\xa6 \xe2\x80\x94");
    auto ls = lines(read_file(f));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_THAT(ls[0], ::testing::EndsWith("line: a\\nb\\r\\x01 caf\xc3\xa9 "
                                           "\\xc2\\x85\\xe2\\x80\\xa9\\xe2\\x81\\xa6 \xe2\x80\x94"));
}

TEST(Debug, XmlTraceRecord) {
    TempDir dir;
    std::string f = dir.file("t.xml");
    dce_svc_handle_t h = make_component("dbt");
    error_status_t st;
    ks_svc_debug_routing(("dbt:*.9:XMLFILE:" + f + ":-").c_str(), &st);
    ks_svc__debug_withfile(h, "t.c", 3, 0, 8, "level %d", 8);
    ks_svc__debug_withfile(h, "t.c", 4, 0, 2, "low");
    std::string body = read_file(f);
    EXPECT_THAT(body, HasSubstr("<Trace Level=\"MAX\">\n"));
    EXPECT_THAT(body, HasSubstr("<Trace Level=\"MIN\">\n"));
    EXPECT_THAT(body, HasSubstr(" <LogAttribs><KeyName><![CDATA[Numeric Trace Level]]></KeyName> "
                                "<Value><![CDATA[8]]></Value></LogAttribs>\n"));
    EXPECT_THAT(body, HasSubstr(" <LogText><![CDATA[level 8 ]]></LogText>\n</Trace>\n\n"));
}

TEST(Debug, MessageWithDebugLevelUsesDebugRoutes) {
    register_table();
    dce_svc_handle_t h = make_component("dbm");
    error_status_t st;
    ks_svc_debug_routing("dbm:*.3:STDOUT:-", &st);
    testing::internal::CaptureStdout();
    ks_svc_printf_withfile(h, "m.c", 1, "", 0, 0x23, 0x35F0200C);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("QLBIC0012E"));
    // Unregistering closes the routes and the name is gone.
    ks_svc_unregister(h, &st);
    ks_svc_subcomparray t;
    ks_svc_inq_table("dbm", &t, &st);
    EXPECT_EQ(st, 0x106521F5u);
}

}  // namespace
