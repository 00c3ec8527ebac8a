/*
 * Runs the real trace library inside the test process, with a settings file and an output file in
 * a fresh temporary directory for each test. The fixture points the library there through the
 * environment, and a test then writes settings, calls init, registers components and looks at
 * their live levels or at the lines in the output. Settings and environment have to be in place
 * before init where a test is about the levels at start. Later changes go through write_settings
 * followed by SIGHUP or ks_trace_reload. The environment, the signal disposition and the library
 * are shared by the whole process, so the fixture resets them between tests or the test does so
 * itself.
 */
#include "platform/vraudutl/trace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Polls until the condition holds, for effects that may show only some time after the call that
// caused them, such as a reload by signal. The 30 seconds are only spent on a failure.
bool eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, in case the condition came true during the final sleep.
    return cond();
}

// A file that does not exist reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// getline drops the newline, so a final one adds no empty entry and the size is the number of
// written lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        lines.push_back(line);
    }
    return lines;
}

// A private settings file and output; the library is started per test.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vraudutl_trace_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        settings_ = dir_ + "/trace.conf";
        out_ = dir_ + "/out.trace";
        setenv("KS_TRACE_SETTINGS", settings_.c_str(), 1);
        // Some tests set these variables and leave them set; clearing them here keeps one test's
        // levels out of the next.
        unsetenv("KS_TRACE_LEVELS");
        unsetenv("KS_TRACE_OUTPUT");
        unsetenv("KS_TRACE_NO_SIGHUP");
    }
    void TearDown() override {
        // Undoes the inits that the test left open, before the directory holding the output is
        // removed.
        while (inits_ > 0) {
            shutdown();
        }
        fs::remove_all(dir_);
    }
    void write_settings(const std::string& levels, bool to_file = true) {
        std::ofstream f(settings_ + ".new");
        if (to_file) {
            f << "[trace]\noutput = " << out_ << "\n";
        }
        f << "[levels]\n" << levels;
        // The text must have left the stream's buffer before the rename makes the file visible
        // under its real name.
        f.close();
        fs::rename(settings_ + ".new", settings_);  // readers see old or new, never half
    }
    void init(const char* program = "tracetest") {
        ASSERT_EQ(0u, ks_trace_init(program));
        // Counted only after a successful start, so that TearDown pairs its shutdowns with inits
        // that took place.
        ++inits_;
    }
    void shutdown() {
        ASSERT_EQ(0u, ks_trace_shutdown());
        --inits_;
    }
    ks_trace_component_public* reg(const char* name) {
        ks_trace_component_public* r = nullptr;
        // An ASSERT cannot be used in a function that returns a value; on failure the caller gets
        // whatever the call left in r, null if it wrote nothing.
        EXPECT_EQ(0u, ks_trace_register_component(name, &r));
        return r;
    }

    std::string dir_;
    std::string settings_;
    std::string out_;
    int inits_ = 0;
};

TEST_F(TraceTest, SameRecordForTheSameNameWithLiveLevel) {
    init();
    ks_trace_component_public* a = reg("tt.same");
    ks_trace_component_public* b = reg("tt.same");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_STREQ("tt.same", a->name);
    EXPECT_EQ(0u, a->level.load());  // no setting: off
    EXPECT_NE(a, reg("tt.other"));

    EXPECT_EQ(0u, ks_trace_set_level(a, 6));
    EXPECT_EQ(6u, b->level.load());
    // The first field is the level, as callers read it.
    EXPECT_EQ(6u, *reinterpret_cast<const uint32_t*>(a));
    EXPECT_EQ(0u, ks_trace_set_level_with_agent(a, 2, 0));
    EXPECT_EQ(2u, a->level.load());

    ks_trace_component_public* h = nullptr;
    EXPECT_EQ(0u, ks_trace_get_handle("tt.same", &h));
    EXPECT_EQ(a, h);
    // Unregistering hides the name from ks_trace_get_handle, but the record stays: registering
    // again below yields the same address, so pointers held by callers remain good.
    EXPECT_EQ(0u, ks_trace_unregister_component(a));
    EXPECT_EQ(KS_TRACE_S_NOT_FOUND, ks_trace_get_handle("tt.same", &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(a, reg("tt.same"));  // registered again: still the same record
    EXPECT_EQ(0u, ks_trace_get_handle("tt.same", &h));
}

TEST_F(TraceTest, BadArguments) {
    init();
    // A value other than null, so that the check below proves the failing call itself cleared the
    // result.
    ks_trace_component_public* r = reinterpret_cast<ks_trace_component_public*>(1);
    EXPECT_EQ(KS_TRACE_S_BAD_NAME, ks_trace_register_component(nullptr, &r));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(KS_TRACE_S_BAD_NAME, ks_trace_register_component("", &r));
    EXPECT_EQ(KS_TRACE_S_BAD_NAME, ks_trace_register_component("two words", &r));
    EXPECT_EQ(KS_TRACE_S_BAD_ARGUMENT, ks_trace_register_component("tt.x", nullptr));
    // Has the right type but was not handed out by the library, which must tell it from its own
    // records.
    ks_trace_component_public foreign{};
    EXPECT_EQ(KS_TRACE_S_BAD_HANDLE, ks_trace_set_level(&foreign, 3));
    EXPECT_EQ(KS_TRACE_S_BAD_HANDLE, ks_trace_set_level(nullptr, 3));
    EXPECT_EQ(KS_TRACE_S_BAD_HANDLE, ks_trace_unregister_component(&foreign));
    EXPECT_EQ(KS_TRACE_S_NOT_FOUND, ks_trace_get_handle("tt.never", &r));
    ks_trace(nullptr, __FILE__, __LINE__, 1, "nothing");  // harmless
}

TEST_F(TraceTest, RegistrationIsPendingWhileShutDown) {
    init();
    ks_trace_component_public* before = reg("tt.pending");
    // Inits are counted: after two inits and one shutdown the library still runs, and only the
    // second shutdown stops it.
    init();  // nested
    shutdown();
    EXPECT_EQ(before, reg("tt.pending"));  // one user is left: still running
    shutdown();
    ks_trace_component_public* r = before;
    EXPECT_EQ(KS_TRACE_S_PENDING, ks_trace_register_component("tt.pending", &r));
    EXPECT_EQ(nullptr, r);
    init();
    EXPECT_EQ(0u, ks_trace_register_component("tt.pending", &r));
    // The record outlives a complete shutdown and restart.
    EXPECT_EQ(before, r);
}

TEST_F(TraceTest, LevelsFromTheSettingsFileAndTheEnvironmentAtStart) {
    write_settings("tt.file = 4\ntt.both = 1\ntt.group.* = 3\n");
    // "tt.both" is 1 in the file and 8 here. With equal patterns the later rule counts, so 8 shows
    // that the environment is applied after the file.
    setenv("KS_TRACE_LEVELS", "tt.env=6,tt.both=8", 1);
    init();
    EXPECT_EQ(4u, reg("tt.file")->level.load());
    EXPECT_EQ(6u, reg("tt.env")->level.load());
    EXPECT_EQ(8u, reg("tt.both")->level.load());  // the environment wins
    EXPECT_EQ(3u, reg("tt.group.member")->level.load());
}

TEST_F(TraceTest, LevelChangedFromOutsideTakesEffectOnSighup) {
    write_settings("tt.hup = 2\n");
    init();
    ks_trace_component_public* r = reg("tt.hup");
    // The rule "tt.hup" is an exact pattern and does not reach this name below it, so the level
    // set by call has to survive the reload.
    ks_trace_component_public* kept = reg("tt.hup.kept");
    ASSERT_EQ(0u, ks_trace_set_level(kept, 5));
    EXPECT_EQ(2u, r->level.load());
    ks_trace(r, "hup.cpp", 1, 3, "not yet");  // above the level: not written

    write_settings("tt.hup = 7\n");
    ASSERT_EQ(0, kill(getpid(), SIGHUP));
    // kill may return before the new settings are in force, hence the wait before anything is
    // traced.
    ASSERT_TRUE(eventually([&] { return r->level.load() == 7; }));
    EXPECT_EQ(5u, kept->level.load());  // no rule names it: unchanged
    ks_trace(r, "hup.cpp", 2, 3, "now at %d", 3);
    // Read without waiting: the line has to be in the file when ks_trace returns.
    std::string text = read_file(out_);
    EXPECT_EQ(std::string::npos, text.find("not yet"));
    EXPECT_NE(std::string::npos, text.find("hup.cpp:2 now at 3"));

    // Turning it off again the same way.
    write_settings("tt.hup = 0\n");
    ASSERT_EQ(0, kill(getpid(), SIGHUP));
    ASSERT_TRUE(eventually([&] { return r->level.load() == 0; }));
}

TEST_F(TraceTest, ReloadCallForProgramsWithTheirOwnSighup) {
    setenv("KS_TRACE_NO_SIGHUP", "1", 1);
    struct sigaction before;
    ASSERT_EQ(0, sigaction(SIGHUP, nullptr, &before));
    write_settings("tt.reload = 1\n");
    init();
    struct sigaction during;
    ASSERT_EQ(0, sigaction(SIGHUP, nullptr, &during));
    EXPECT_EQ(before.sa_handler, during.sa_handler);  // left alone
    ks_trace_component_public* r = reg("tt.reload");
    EXPECT_EQ(1u, r->level.load());
    write_settings("tt.reload = 4\n");
    EXPECT_EQ(0u, ks_trace_reload());
    // No polling here, unlike after the signal: ks_trace_reload has applied the file when it
    // returns.
    EXPECT_EQ(4u, r->level.load());
}

// Atomic because a signal handler changes it, on whichever thread the signal is delivered to.
std::atomic<int> g_program_hups{0};
void program_hup(int) {
    g_program_hups++;
}

TEST_F(TraceTest, ProgramsSighupHandlerIsChainedAndRestored) {
    struct sigaction mine;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_handler = program_hup;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved;
    // Installed before init, so that the library finds this handler in place and has something to
    // chain to and to restore.
    ASSERT_EQ(0, sigaction(SIGHUP, &mine, &saved));
    write_settings("tt.chain = 1\n");
    init();
    ks_trace_component_public* r = reg("tt.chain");
    write_settings("tt.chain = 3\n");
    g_program_hups = 0;
    ASSERT_EQ(0, kill(getpid(), SIGHUP));
    ASSERT_TRUE(eventually([&] { return r->level.load() == 3; }));
    EXPECT_EQ(1, g_program_hups.load());
    shutdown();
    struct sigaction after;
    ASSERT_EQ(0, sigaction(SIGHUP, nullptr, &after));
    EXPECT_EQ(reinterpret_cast<void*>(program_hup), reinterpret_cast<void*>(after.sa_handler));
    // Puts back the disposition from before the test, since it belongs to the process and would
    // carry over into later tests.
    sigaction(SIGHUP, &saved, nullptr);
}

TEST_F(TraceTest, OneLinePerCallWithTimeThreadAndComponent) {
    write_settings("tt.line = 3\n");
    init("lineprog");
    ks_trace_component_public* r = reg("tt.line");
    // The inner newline must come out as the two characters \n and the line ends at the tail must
    // vanish, so that one call gives one line.
    ks_trace(r, "src/x.cpp", 42, 3, "first\nsecond\r\n\n");
    ks_trace(r, "src/x.cpp", 43, 4, "too detailed");
    // A null file name is written as "-". The tab is kept, while the control character is escaped.
    ks_trace(r, nullptr, 44, 1, "tab\there \x01 \xe2\x80\xa8\xc2\x85 caf\xc3\xa9");
    std::vector<std::string> lines = lines_of(read_file(out_));
    // Three calls, two lines: the one at level 4 is above the component's 3.
    ASSERT_EQ(2u, lines.size());
    std::regex head("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z lineprog\\[" +
                    std::to_string(getpid()) +
                    ":\\d+\\] tt\\.line 3 src/x\\.cpp:42 first\\\\nsecond$");
    EXPECT_TRUE(std::regex_match(lines[0], head)) << lines[0];
    // A line separator and a next line, which end a line for a reader that knows Unicode, are
    // escaped too; other characters are kept.
    EXPECT_NE(std::string::npos,
              lines[1].find(" tt.line 1 -:44 tab\there \\x01 \\xE2\\x80\\xA8\\xC2\\x85 caf\xc3\xa9"))
        << lines[1];
}

TEST_F(TraceTest, ComponentAtLevelZeroWritesNothing) {
    write_settings("");
    init();
    ks_trace_component_public* r = reg("tt.off");
    // A bare comparison of message level with component level would let this through, as 0 <= 0;
    // level zero has to mean off.
    ks_trace(r, "f", 1, 0, "level zero");
    ks_trace(r, "f", 1, 1, "level one");
    EXPECT_EQ("", read_file(out_));
}

TEST_F(TraceTest, ConcurrentLinesStayWhole) {
    write_settings("tt.many = 9\n");
    init();
    ks_trace_component_public* r = reg("tt.many");
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([r, t] {
            for (int i = 0; i < kLines; ++i) {
                ks_trace(r, "m.cpp", t, 5, "thread %d line %d %s", t, i,
                         std::string(200, 'x').c_str());
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        ks_trace_reload();  // reopening the output meanwhile loses no line
    }
    for (auto& th : threads) {
        // Everything must be written before the file is read and its lines are counted.
        th.join();
    }
    std::vector<std::string> lines = lines_of(read_file(out_));
    // 4 threads times 300 lines make 1200; a lost line lowers the count and a torn one fails the
    // pattern below.
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    std::regex whole(".* tt\\.many 5 m\\.cpp:\\d thread \\d line \\d+ x{200}$");
    for (const std::string& l : lines) {
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
    }
}

}  // namespace
