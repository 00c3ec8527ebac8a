#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Log rotation: the file renamed, the agent reopened. The lines committed before the reopen
// (still queued in it) end in the renamed file, those after in a new file of the path; a
// publisher running all along loses no line and splits none.
TEST(LogAgent, AReopenAfterARenameSplitsTheLinesWhereItWasAsked) {
    char tmpl[] = "/tmp/kslog_reopen_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/requests.log";
    uint32_t status = 1;
    std::string config = "file path=" + path + ",flush=60,buffer_size=4096";
    KSLogAgent agent = KSLogConfigureAgent("test.reopen", config.c_str(), &status);
    ASSERT_NE(agent, nullptr);
    VRAuditSink sink = KSLogAttachSink("test.reopen", &status);
    ASSERT_NE(sink, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> background{0};
    std::thread publisher([&] {
        uint32_t st = 0;
        while (!stop.load()) {
            std::string line = "bg " + std::to_string(background.load()) + " end\n";
            KSLogPublish(sink, line.data(), line.size(), &st);
            ++background;
        }
    });
    uint32_t st = 0;
    for (int i = 0; i < 5; ++i) {
        std::string line = "before " + std::to_string(i) + "\n";
        KSLogPublish(sink, line.data(), line.size(), &st);
    }
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    KSLogReopenAgent(agent);
    struct stat made{};
    EXPECT_EQ(stat(path.c_str(), &made), 0) << "the new file is made at the reopen";
    for (int i = 0; i < 5; ++i) {
        std::string line = "after " + std::to_string(i) + "\n";
        KSLogPublish(sink, line.data(), line.size(), &st);
    }
    stop = true;
    publisher.join();
    KSLogDetachSink(&sink, &status);
    KSLogDestroyAgent(&agent, &status);
    std::string old_file = read_file(path + ".1");
    std::string new_file = read_file(path);
    auto count = [](const std::string& text, const std::string& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(old_file, "before "), 5u);
    EXPECT_EQ(count(new_file, "before "), 0u);
    EXPECT_EQ(count(old_file, "after "), 0u);
    EXPECT_EQ(count(new_file, "after "), 5u);
    std::istringstream lines(old_file + new_file);
    int whole = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bg ", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
            ++whole;
        }
    }
    EXPECT_EQ(whole, background.load());
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// A publisher whose list of the pool's agents still holds an agent while it is destroyed:
// it waits for room in another agent of the pool (whose writer is stuck on a pipe nobody
// reads yet) and reaches the destroyed agent only after its writer has ended. Its line
// still reaches the destroyed agent's file.
TEST(LogAgent, ALinePublishedWhileTheAgentIsDestroyedIsWritten) {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kslog_late_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string fifo = dir + "/stuck";
    std::string path = dir + "/late.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    uint32_t status = 1;
    std::string stuck_config = "file path=" + fifo + ",flush=1,buffer_size=8,queue_size=1";
    KSLogAgent stuck = KSLogConfigureAgent("test.late", stuck_config.c_str(), &status);
    ASSERT_NE(stuck, nullptr);
    std::string config = "file path=" + path + ",flush=1";
    KSLogAgent agent = KSLogConfigureAgent("test.late", config.c_str(), &status);
    ASSERT_NE(agent, nullptr);
    VRAuditSink sink = KSLogAttachSink("test.late", &status);
    ASSERT_NE(sink, nullptr);

    std::atomic<int> step{0};
    std::thread publisher([&] {
        uint32_t st = 0;
        KSLogPublish(sink, "first\n", 6, &st);  // takes the list of both agents
        step = 1;
        while (step.load() != 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        KSLogPublish(sink, "late\n", 5, &st);
    });
    while (step.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // More than a pipe holds: the stuck agent's writer blocks; then its queue is filled.
    std::string big(1 << 20, 'b');
    KSLogPublish(sink, big.data(), big.size(), &status);
    KSLogPublish(sink, "12345678", 8, &status);
    step = 2;
    // Time for the publisher to reach the full queue of the stuck agent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    KSLogDestroyAgent(&agent, &status);
    EXPECT_EQ(agent, nullptr);
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        char buf[65536];
        while (draining.load()) {
            if (read(rfd, buf, sizeof buf) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    publisher.join();
    KSLogDestroyAgent(&stuck, &status);
    draining = false;
    drain.join();
    close(rfd);
    KSLogDetachSink(&sink, &status);
    std::string text = read_file(path);
    EXPECT_EQ(text.substr(0, 6), "first\n");
    EXPECT_NE(text.find("late\n"), std::string::npos);
    EXPECT_EQ(text.size(), 6 + big.size() + 8 + 5);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
