// Many threads committing to one sink, written at once or deferred to the file's writer
// thread: every record reaches the file whole, once, and each thread's records in the order
// it committed them; deferred records are in the file after a flush, a detach and the end of
// the process.
#include "platform/vraudutl/audit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// A forked child ends without the parent's threads: the leak checker cannot scan their stacks
// and would take what they hold for leaks, so it is off in the child.
volatile int g_in_forked_child = 0;
extern "C" int __lsan_is_turned_off() {
    return g_in_forked_child;
}

namespace {

std::string makeDir() {
    char tmpl[] = "/tmp/vraudit_commit_XXXXXX";
    return mkdtemp(tmpl);
}

// Each thread t's records in the file are 0..each[t]-1 in order; the number of lines.
int checkLines(const std::string& file, const std::vector<int>& each) {
    const int threads = static_cast<int>(each.size());
    std::vector<int> next(each.size(), 0);
    std::ifstream in(file);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        const std::string tag = "{\"name\":\"who\",\"value\":\"t";
        size_t who = line.find(tag);
        if (who == std::string::npos) {
            ADD_FAILURE() << line;
            continue;
        }
        const int t = std::atoi(line.c_str() + who + tag.size());
        if (t < 0 || t >= threads) {
            ADD_FAILURE() << line;
            continue;
        }
        const std::string seq = "{\"name\":\"seq\",\"value\":" + std::to_string(next[t]) + "}";
        EXPECT_NE(line.find(seq), std::string::npos) << "thread " << t << ": " << line;
        ++next[t];
    }
    EXPECT_EQ(next, each);
    return lines;
}

// Threads first..first+threads-1 commit `each` records apiece.
void commitMany(VRAuditSink sink, int first, int threads, int each) {
    std::vector<std::thread> workers;
    for (int t = first; t < first + threads; ++t)
        workers.emplace_back([=] {
            for (int i = 0; i < each; ++i) {
                uint32_t s = 0;
                VRAuditEvent ev = VRAuditEventStart(sink, 102, 0, &s);
                VRAuditEventSetNameValue(ev, "who", ("t" + std::to_string(t) + "-").c_str(), &s);
                VRAuditEventSetNameVal(ev, "seq", i, &s);
                // A long item makes batches big enough for short writes to matter.
                VRAuditEventSetNameValue(ev, "pad", std::string(300, 'x').c_str(), &s);
                KSLogEventCommit(&ev, &s);
                EXPECT_EQ(s, 0u);
            }
        });
    for (auto& w : workers)
        w.join();
}

TEST(AuditCommit, ConcurrentRecordsAreCompleteAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        const std::string dir = makeDir();
        const std::string file = dir + "/busy.log";
        const std::string name = deferred ? "busy_deferred" : "busy";
        setenv(("KS_AUDIT_SINKS_" + std::string(deferred ? "BUSY_DEFERRED" : "BUSY")).c_str(),
               file.c_str(), 1);
        uint32_t st = 1;
        VRAuditSink sink = VRAuditAttachSink2(name.c_str(), 0, 0, "UTF8", "www1", &st);
        ASSERT_NE(sink, nullptr);
        if (deferred) {
            VRAuditSinkSetDeferred(sink, &st);
            ASSERT_EQ(st, 0u);
        }
        commitMany(sink, 0, kThreads, kEach);
        std::vector<int> each(kThreads, kEach);
        if (deferred) {
            // A flush leaves every committed line in the file while the sink stays attached.
            VRAuditFlush();
            EXPECT_EQ(checkLines(file, each), kThreads * kEach);
            commitMany(sink, kThreads, 1, 10);
            each.push_back(10);
        }
        VRAuditDetachSink(&sink, &st);
        // Detaching waits for the lines still queued.
        EXPECT_EQ(checkLines(file, each), kThreads * kEach + (deferred ? 10 : 0));
        std::filesystem::remove_all(dir);
    }
}

TEST(AuditCommit, CommitsOrderedAcrossThreadsKeepTheirOrder) {
    // Four threads take turns: each commit happens after the one before it, whichever thread
    // made that, so the file holds the turns in order.
    constexpr int kThreads = 4;
    constexpr int kTurns = 4000;
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        const std::string dir = makeDir();
        const std::string file = dir + "/turns.log";
        const std::string name = deferred ? "turns_deferred" : "turns";
        setenv(("KS_AUDIT_SINKS_" + std::string(deferred ? "TURNS_DEFERRED" : "TURNS")).c_str(),
               file.c_str(), 1);
        uint32_t st = 1;
        VRAuditSink sink = VRAuditAttachSink2(name.c_str(), 0, 0, "UTF8", "www1", &st);
        ASSERT_NE(sink, nullptr);
        if (deferred)
            VRAuditSinkSetDeferred(sink, &st);
        std::atomic<int> turn{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                for (;;) {
                    int now = turn.load();
                    if (now >= kTurns)
                        return;
                    if (now % kThreads != t) {
                        std::this_thread::yield();
                        continue;
                    }
                    uint32_t s = 0;
                    VRAuditEvent ev = VRAuditEventStart(sink, 102, 0, &s);
                    VRAuditEventSetNameValue(ev, "who", "t0-", &s);
                    VRAuditEventSetNameVal(ev, "seq", now, &s);
                    KSLogEventCommit(&ev, &s);
                    turn.store(now + 1);
                }
            });
        for (auto& w : workers)
            w.join();
        VRAuditDetachSink(&sink, &st);
        EXPECT_EQ(checkLines(file, {kTurns}), kTurns);
        std::filesystem::remove_all(dir);
    }
}

TEST(AuditCommit, DeferredLinesAreWrittenAtTheEndOfTheProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
#endif
    const std::string dir = makeDir();
    const std::string file = dir + "/end.log";
    setenv("KS_AUDIT_SINKS_ENDING", file.c_str(), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_in_forked_child = 1;
        uint32_t st = 1;
        VRAuditSink sink = VRAuditAttachSink2("ending", 0, 0, "UTF8", "www1", &st);
        VRAuditSinkSetDeferred(sink, &st);
        for (int i = 0; i < 500; ++i) {
            VRAuditEvent ev = VRAuditEventStart(sink, 102, 0, &st);
            VRAuditEventSetNameValue(ev, "who", "t0-", &st);
            VRAuditEventSetNameVal(ev, "seq", i, &st);
            KSLogEventCommit(&ev, &st);
        }
        std::exit(st == 0 ? 0 : 2);  // neither flushed nor detached
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(checkLines(file, {500}), 500);
    std::filesystem::remove_all(dir);
}

TEST(AuditCommit, DeferringNeedsAnAuditSink) {
    uint32_t st = 0;
    VRAuditSinkSetDeferred(nullptr, &st);
    EXPECT_EQ(st, VRAUDIT_E_BAD_ARGUMENT);
}

}  // namespace
