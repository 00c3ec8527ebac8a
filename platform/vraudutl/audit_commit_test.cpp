// Many threads committing to one sink: every record reaches the file whole, once, and each
// thread's records in the order it committed them.
#include "platform/vraudutl/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AuditCommit, ConcurrentRecordsAreCompleteAndInOrder) {
    char tmpl[] = "/tmp/vraudit_commit_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/busy.log";
    setenv("KS_AUDIT_SINKS_BUSY", file.c_str(), 1);
    uint32_t st = 1;
    VRAuditSink sink = VRAuditAttachSink2("busy", 0, 0, "UTF8", "www1", &st);
    ASSERT_NE(sink, nullptr);

    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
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
    for (auto& t : threads)
        t.join();
    VRAuditDetachSink(&sink, &st);

    std::vector<int> next(kThreads, 0);
    std::ifstream in(file);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        const std::string tag = "{\"name\":\"who\",\"value\":\"t";
        size_t who = line.find(tag);
        ASSERT_NE(who, std::string::npos) << line;
        const int t = std::atoi(line.c_str() + who + tag.size());
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        const std::string seq = "{\"name\":\"seq\",\"value\":" + std::to_string(next[t]) + "}";
        EXPECT_NE(line.find(seq), std::string::npos) << "thread " << t << ": " << line;
        ++next[t];
    }
    EXPECT_EQ(lines, kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kEach) << t;
    std::filesystem::remove_all(dir);
}

}  // namespace
