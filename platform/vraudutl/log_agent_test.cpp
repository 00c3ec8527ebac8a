#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vraudutl/audit.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int files_in(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
    return n;
}

TEST(LogAgent, ConcurrentEventsArriveWholeAndRollOver) {
    char tmpl[] = "/tmp/kslogXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/request.log";
    EXPECT_EQ(KSLogPoolHasObservers("test.clf"), 0);
    uint32_t status = 1;
    // A small queue, so producers wait for the writer.
    std::string config = "file path=" + path + ",flush=20,rollover=0,log=clf,buffer_size=256," +
                         "queue_size=2";
    KSLogAgent agent = KSLogConfigureAgent("test.clf", config.c_str(), &status);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(KSLogPoolHasObservers("test.clf"), 1);
    VRAuditSink sink = KSLogAttachSink("test.clf", &status);
    ASSERT_NE(sink, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([sink, t] {
            for (int i = 0; i < 500; ++i) {
                uint32_t st = 0;
                std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                   " " + std::string(40, 'x') + "\r\n";
                // Half the threads publish their lines without an event.
                if (t % 2 == 0) {
                    VRAuditEvent ev = KSLogEventStart(sink, &st);
                    KSLogEventAddData(ev, line.data(), line.size(), &st);
                    KSLogEventCommit(&ev, &st);
                } else {
                    KSLogPublish(sink, line.data(), line.size(), &st);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    KSLogEvent("test.clf", "%s -> %s\n", "ref", "/x");
    KSLogFlushAgent(agent);
    std::string text = read_file(path);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    std::vector<int> next(4, 0);
    while (std::getline(lines, line)) {
        if (line == "ref -> /x") {
            continue;
        }
        int t = line[7] - '0';
        // Every line whole, each thread's lines in order.
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]) + " " +
                            std::string(40, 'x') + "\r");
        ++next[t];
        ++count;
    }
    EXPECT_EQ(count, 2000);
    KSLogDetachSink(&sink, &status);
    KSLogDestroyAgent(&agent, &status);
    EXPECT_EQ(agent, nullptr);
    EXPECT_EQ(KSLogPoolHasObservers("test.clf"), 0);
    EXPECT_EQ(KSLogAttachSink("test.clf", &status), nullptr);

    // Rollover: a file that would pass the size is moved aside first.
    std::string rolled = dir + "/rolled.log";
    std::string small = "file path=" + rolled + ",flush=1,rollover=100,log=ref";
    agent = KSLogConfigureAgent("test.ref", small.c_str(), &status);
    ASSERT_NE(agent, nullptr);
    for (int i = 0; i < 3; ++i) {
        KSLogEvent("test.ref", "%s\n", std::string(60, 'a' + i).c_str());
        KSLogFlushAgent(agent);
    }
    KSLogDestroyAgent(&agent, &status);
    EXPECT_EQ(read_file(rolled), std::string(60, 'c') + "\n");
    EXPECT_EQ(files_in(dir), 4);  // the two logs and two moved files
    EXPECT_EQ(KSLogConfigureAgent("test.bad", "file flush=1", &status), nullptr);
    EXPECT_EQ(status, VRAUDIT_E_BAD_ARGUMENT);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// A publishing thread sees agents join and leave the pool between its lines: a line reaches
// exactly the agents configured when it is published, also while other threads publish.
TEST(LogAgent, AgentsJoiningAndLeavingAPoolGetTheLinesOfTheirTime) {
    char tmpl[] = "/tmp/kslogXXXXXX";
    std::string dir = mkdtemp(tmpl);
    uint32_t status = 1;
    auto configure = [&](const char* file) {
        std::string config = "file path=" + dir + "/" + file + ",flush=20,log=clf";
        return KSLogConfigureAgent("test.join", config.c_str(), &status);
    };
    KSLogAgent first = configure("first.log");
    ASSERT_NE(first, nullptr);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            KSLogEvent("test.join", "other\n");
        }
    });
    KSLogEvent("test.join", "1\n");
    KSLogAgent second = configure("second.log");
    ASSERT_NE(second, nullptr);
    KSLogEvent("test.join", "2\n");
    KSLogDestroyAgent(&first, &status);
    KSLogEvent("test.join", "3\n");
    KSLogAgent third = configure("third.log");
    ASSERT_NE(third, nullptr);
    KSLogEvent("test.join", "4\n");
    stop.store(true);
    other.join();
    KSLogFlushAgent(second);
    KSLogFlushAgent(third);
    auto mine = [&](const char* file) {
        std::istringstream lines(read_file(dir + "/" + file));
        std::string line, kept;
        while (std::getline(lines, line)) {
            kept += line != "other" ? line : "";
        }
        return kept;
    };
    EXPECT_EQ(mine("first.log"), "12");
    EXPECT_EQ(mine("second.log"), "234");
    EXPECT_EQ(mine("third.log"), "4");
    KSLogDestroyAgent(&second, &status);
    KSLogDestroyAgent(&third, &status);
    EXPECT_EQ(KSLogPoolHasObservers("test.join"), 0);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
