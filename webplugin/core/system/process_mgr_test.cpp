#include "webplugin/core/system/process_mgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/read_file_test_util.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"

using namespace std::chrono_literals;

namespace {

std::string tempPath(const char* name) {
    return ::testing::TempDir() + "/" + name + std::to_string(getpid());
}

template <class Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A child that fails at once is restarted; from the fifth quick failure on the manager warns
// and pauses twelve pause units before each further restart.
TEST(ProcessMgr, QuickFailuresPauseBeforeRestart) {
    GTWMsgCapture capture;
    GTWProcessMgr mgr;
    mgr.setTiming(20s, 40ms);
    const char* argv[] = {"sh", "-c", "exit 1", nullptr};
    ASSERT_EQ(
        mgr.runChild("/bin/sh", argv, "unused.log", GTWProcessMgr::RESTART | GTWProcessMgr::REPORT),
        0u);
    auto t0 = std::chrono::steady_clock::now();
    std::thread monitor([&] { mgr.monitorChildren(); });
    ASSERT_TRUE(waitFor([&] { return capture.count(GTW_S_PM_TOO_RAPID) >= 2; }));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    mgr.shutdown(false);
    monitor.join();
    EXPECT_EQ(capture.count(GTW_S_PM_STARTING), 1u);
    EXPECT_GE(elapsed, 12 * 40ms);  // the second warning follows the first pause
    auto msgs = capture.messages();
    int restartsBeforeWarning = 0;
    for (auto& m : msgs) {
        if (m.code == GTW_S_PM_TOO_RAPID)
            break;
        restartsBeforeWarning += m.code == GTW_S_PM_RESTARTING;
    }
    EXPECT_EQ(restartsBeforeWarning, 4);
    auto* w = capture.find(GTW_S_PM_TOO_RAPID);
    EXPECT_EQ(w->attributes, GTW_SEV_WARNING);
    EXPECT_NE(w->text.find("The /bin/sh process is restarting too rapidly"), std::string::npos);
    EXPECT_NE(w->text.find("waiting for 60 seconds"), std::string::npos);
    EXPECT_GE(capture.count(GTW_S_PM_ABNORMAL), 5u);
    EXPECT_EQ(capture.count(GTW_S_PM_CLEAN), 0u);
}

// A child that ran for the whole window resets the count of quick failures.
TEST(ProcessMgr, LongRunsResetTheCount) {
    GTWMsgCapture capture;
    GTWProcessMgr mgr;
    mgr.setTiming(50ms, 1s);
    const char* argv[] = {"sh", "-c", "sleep 0.1", nullptr};
    ASSERT_EQ(
        mgr.runChild("/bin/sh", argv, "unused.log", GTWProcessMgr::RESTART | GTWProcessMgr::REPORT),
        0u);
    std::thread monitor([&] { mgr.monitorChildren(); });
    ASSERT_TRUE(waitFor([&] { return capture.count(GTW_S_PM_CLEAN) >= 7; }));
    mgr.shutdown(false);
    monitor.join();
    EXPECT_EQ(capture.count(GTW_S_PM_TOO_RAPID), 0u);
}

// Arguments reach the child as they are, one each, never re-read by a shell; a child that is not
// to be restarted is dropped, and shutdown wakes the idle manager.
TEST(ProcessMgr, ArgumentsArePassedAsAVector) {
    std::string out = tempPath("pm_args");
    GTWProcessMgr mgr;
    std::string script = "printf '%s|' \"$@\" > " + out;
    const char* argv[] = {"sh",  "-c",         script.c_str(), "sh",   "a b",
                          "c;d", "$(touch x)", "\"q\"",        nullptr};
    ASSERT_EQ(mgr.runChild("/bin/sh", argv, "unused.log", 0), 0u);
    std::thread monitor([&] { mgr.monitorChildren(); });
    ASSERT_TRUE(waitFor([&] { return mgr.childPid(mgr.children()) == 0; }));
    mgr.shutdown(false);
    monitor.join();
    EXPECT_EQ(gtwtest::readFile(out), "a b|c;d|$(touch x)|\"q\"|");
    remove(out.c_str());
}

// Shutdown with kill interrupts the children's own process group, never the manager's.
TEST(ProcessMgr, ShutdownInterruptsTheChildrenOnly) {
    GTWMsgCapture capture;
    GTWProcessMgr mgr;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(mgr.runChild("/bin/sleep", argv, "unused.log",
                           GTWProcessMgr::RESTART | GTWProcessMgr::REPORT),
              0u);
    pid_t child = mgr.children()->pid;
    ASSERT_GT(child, 0);
    EXPECT_EQ(getpgid(child), child);
    std::thread monitor([&] { mgr.monitorChildren(); });
    std::this_thread::sleep_for(50ms);
    mgr.shutdown(true);
    monitor.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(capture.count(GTW_S_PM_SHUTDOWN), 1u);
    EXPECT_EQ(mgr.children()->flags & GTWProcessMgr::RESTART, 0u);
}

// A child that ends with one of the final statuses is started once: the monitoring ends by
// itself, telling which; another status (and an end by a signal, even one whose number is a
// final status) is restarted as before. The child starts with no signal blocked, though the
// manager's thread blocks some.
TEST(ProcessMgr, FinalExitEndsTheMonitoring) {
    struct Case {
        const char* script;
        int final;
    } cases[] = {
        {"exit 2", 2},
        {"exit 1", 1},
        {"exit 3", 0},
        {"kill -s INT $$", 0},
        {"kill -s HUP $$", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string out = tempPath("pm_final");
        std::string script = std::string("grep SigBlk /proc/self/status >> ") + out + "; " + c.script;
        GTWMsgCapture capture;
        GTWProcessMgr mgr;
        mgr.setTiming(20s, 1ms);
        mgr.setFinalExits({1, 2});
        sigset_t blocked, old;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &blocked, &old);
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        ASSERT_EQ(mgr.runChild("/bin/sh", argv, "unused.log",
                               GTWProcessMgr::RESTART | GTWProcessMgr::REPORT),
                  0u);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        std::thread monitor([&] { mgr.monitorChildren(); });
        if (c.final != 0) {
            monitor.join();
            EXPECT_EQ(mgr.endedByFinalExit(), c.final);
            EXPECT_EQ(capture.count(GTW_S_PM_RESTARTING), 0u);
        } else {
            EXPECT_TRUE(waitFor([&] { return capture.count(GTW_S_PM_RESTARTING) >= 2; }));
            mgr.shutdown(false);
            monitor.join();
            EXPECT_EQ(mgr.endedByFinalExit(), 0);
        }
        std::string blocks = gtwtest::readFile(out);
        EXPECT_EQ(blocks.substr(0, blocks.find('\n')), "SigBlk:\t0000000000000000");
        remove(out.c_str());
    }
}

TEST(ProcessMgr, StartFailureIsLoggedAndReturned) {
    GTWMsgCapture capture;
    GTWProcessMgr mgr;
    const char* argv[] = {"none", "arg one", nullptr};
    EXPECT_EQ(mgr.runChild("/nonexistent/program", argv, "unused.log", 0), GTW_S_CHILD_START);
    auto* m = capture.find(GTW_S_CHILD_START_SYS);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("\"/nonexistent/program\" \"arg one\""), std::string::npos);
}

TEST(ProcessMgrDeathTest, OneManagerPerProcess) {
    EXPECT_DEATH(
        {
            GTWProcessMgr a;
            GTWProcessMgr b;
        },
        "Assertion failed at .*theProcessMgr == NULL");
}

// The streams go to the log, which is made for its owner and group only whatever the umask.
TEST(ProcessMgrDeathTest, DaemonizeSendsTheStreamsToTheLog) {
    std::string log = tempPath("pm_daemon%ld");
    remove(log.c_str());
    EXPECT_EXIT(
        {
            umask(0);
            GTWProcessMgr mgr;
            if (mgr.daemonize(log.c_str(), nullptr) != 0)
                _exit(2);
            ks_svc_stringarray routes{};
            error_status_t st = 0;
            ks_svc_inq_routings(&routes, 0, &st);
            bool found = false;
            for (uint32_t i = 0; i < routes.count; ++i) {
                found |= strstr(routes.list[i], "FILE:") != nullptr;
            }
            if (!found)
                _exit(3);
            printf("to stdout\n");
            fprintf(stderr, "to stderr\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(gtwtest::readFile(log), "to stdout\nto stderr\n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << (st.st_mode & 07777);
    remove(log.c_str());
}

}  // namespace
