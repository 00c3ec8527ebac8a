/*
 * Exercises ServiceManager against real supervisors and processes, with control files in a
 * temporary directory of each test's own. A test describes a service with the fixture's service(),
 * usually hands it to start(), which creates and starts it, and then polls with reaches() or
 * waitFor(), because the state changes happen in other processes. The first argument given to
 * service() picks how the test program behaves, such as reporting ready or ignoring SIGTERM.
 * Manager calls are checked against errno values, with 0 for success. Started services are noted
 * in m_started, which TearDown uses to stop them before it deletes the directory.
 */
#include "platform/svcmgr/svcmgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace svcmgr;

class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/svcmgr.XXXXXX";
        m_root = mkdtemp(tmpl);
        m_dir = m_root + "/services";
    }
    void TearDown() override {
        // A supervisor a failed test left behind ends with its service.
        for (const std::string& name : m_started) {
            manager().stop(name);
        }
        // Supervisors may still be using m_dir while they end, so the wait comes before the
        // directory is deleted.
        waitFor([&] {
            for (const std::string& name : m_started) {
                // Preset to kStopped, so a service whose query fails without setting s does not
                // hold up the wait.
                State s = kStopped;
                manager().queryState(name, &s);
                if (s != kStopped) {
                    return false;
                }
            }
            return true;
        });
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    // Returns a new object per call, so state seen through it cannot come from the memory of the
    // object that started the service. The second argument is the supervisor's path.
    ServiceManager manager() { return ServiceManager(m_dir, KS_SVCSUP); }
    ServiceConfig service(const std::string& name, std::vector<std::string> args) {
        ServiceConfig c;
        c.name = name;
        c.displayName = "Test service " + name;
        c.argv = {SVCMGR_TEST_SERVICE};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        return c;
    }
    // Returns the first nonzero result of create and start. The name is noted between the two, so
    // a service whose start fails halfway is still stopped in TearDown, while one that was not
    // created is left out.
    int start(const ServiceConfig& c) {
        ServiceManager m = manager();
        if (int e = m.create(c); e != 0) {
            return e;
        }
        m_started.push_back(c.name);
        return m.start(c.name);
    }
    // Polls until the condition holds; false after ten seconds.
    static bool waitFor(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            // The deadline is looked at only after the condition has failed, so done() runs at
            // least once.
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // A failed query counts as not there yet. Polls are 10 ms apart, so only a state that lasts
    // longer than that is sure to be seen.
    bool reaches(const std::string& name, State want) {
        return waitFor([&] {
            State s = kStopped;
            return manager().queryState(name, &s) == 0 && s == want;
        });
    }

    std::string m_root, m_dir;
    std::vector<std::string> m_started;
};

TEST_F(Services, ControlFilesAreOwnerOnly) {
    ServiceManager m = manager();
    EXPECT_EQ(m.open(), 0);  // no directory yet: nothing to control, nothing unsafe
    ServiceConfig c = service("KSWebGTW", {"ready", "with blank"});
    c.description = "Serves the tests: a description = with its own equals sign.";
    c.restartDelaysMs = {500};
    c.resetAfterS = 20;
    ASSERT_EQ(m.create(c), 0);
    EXPECT_EQ(m.create(c), EEXIST);
    struct stat st {};
    ASSERT_EQ(stat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((m_dir + "/KSWebGTW.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Reading back shows that the equals sign in the description and the blank in an argument
    // survive the round trip through the file.
    ServiceConfig back;
    ASSERT_EQ(m.readConfig("KSWebGTW", &back), 0);
    EXPECT_EQ(back.displayName, c.displayName);
    EXPECT_EQ(back.description, c.description);
    EXPECT_EQ(back.argv, c.argv);
    EXPECT_EQ(back.restartDelaysMs, c.restartDelaysMs);
    EXPECT_EQ(back.resetAfterS, 20);
    EXPECT_EQ(m.openService("KSWebGTW"), 0);
    EXPECT_EQ(m.openService("Other"), ENOENT);

    // A control file others may read or change is not used: it names what is run.
    chmod((m_dir + "/KSWebGTW.service").c_str(), 0644);
    EXPECT_EQ(m.openService("KSWebGTW"), EACCES);
    EXPECT_EQ(m.start("KSWebGTW"), EACCES);
    // Each permission is put back before the next check, so that the next EACCES comes from the
    // directory alone and the EINVAL cases further down are not masked by EACCES.
    chmod((m_dir + "/KSWebGTW.service").c_str(), 0600);
    chmod(m_dir.c_str(), 0777);
    EXPECT_EQ(m.open(), EACCES);
    chmod(m_dir.c_str(), 0700);

    struct Bad {
        const char* why;
        std::function<void(ServiceConfig&)> spoil;
    } bad[] = {
        {"a name that climbs", [](ServiceConfig& s) { s.name = "../x"; }},
        {"an empty name", [](ServiceConfig& s) { s.name = ""; }},
        {"a relative program", [](ServiceConfig& s) { s.argv[0] = "bin/prog"; }},
        {"no program", [](ServiceConfig& s) { s.argv.clear(); }},
        {"a line feed in an argument",
         [](ServiceConfig& s) { s.argv.push_back("a\nname=evil"); }},
        {"a line feed in the display name", [](ServiceConfig& s) { s.displayName = "a\nb"; }},
        {"a line feed in the description",
         [](ServiceConfig& s) { s.description = "a\narg=/bin/evil"; }},
    };
    // Each round starts from a valid configuration and breaks one thing, so EINVAL can only be due
    // to that. The name Fresh is never created, which keeps EEXIST out of the way.
    for (const Bad& b : bad) {
        ServiceConfig s = service("Fresh", {"ready"});
        b.spoil(s);
        EXPECT_EQ(m.create(s), EINVAL) << b.why;
    }
    EXPECT_EQ(m.remove("KSWebGTW"), 0);
    EXPECT_EQ(m.openService("KSWebGTW"), ENOENT);
}

// What a start needs and lacks: the supervisor first, then the service's program.
TEST_F(Services, MissingForStartNamesTheSupervisorOrTheProgram) {
    ServiceManager m = manager();
    ASSERT_EQ(m.create(service("Named", {"ready"})), 0);
    EXPECT_EQ(m.missingForStart("Named"), "");
    ServiceConfig gone = service("Gone", {"ready"});
    gone.argv[0] = m_dir + "/no-such-program";
    ASSERT_EQ(m.create(gone), 0);
    EXPECT_EQ(m.missingForStart("Gone"), m_dir + "/no-such-program");
    ServiceManager noSupervisor(m_dir, m_dir + "/no-ks-svcsup");
    EXPECT_EQ(noSupervisor.missingForStart("Named"), m_dir + "/no-ks-svcsup");
    EXPECT_NE(noSupervisor.start("Named"), 0);
}

TEST_F(Services, RunningOnceReadyAndStoppedBySigterm) {
    ASSERT_EQ(start(service("svc", {"ready"})), 0);
    ASSERT_TRUE(reaches("svc", kRunning));
    Status s;
    ASSERT_EQ(manager().queryStatus("svc", &s), 0);
    EXPECT_GT(s.pid, 0);
    EXPECT_GT(s.supervisor, 0);
    EXPECT_EQ(kill(s.pid, 0), 0);
    EXPECT_EQ(manager().start("svc"), EALREADY);
    EXPECT_EQ(manager().remove("svc"), EBUSY);
    struct stat st {};
    EXPECT_EQ(stat((m_dir + "/svc.notify").c_str(), &st), 0);

    ASSERT_EQ(manager().stop("svc"), 0);
    ASSERT_TRUE(reaches("svc", kStopped));
    ASSERT_EQ(manager().queryStatus("svc", &s), 0);
    EXPECT_TRUE(WIFEXITED(s.exitStatus) && WEXITSTATUS(s.exitStatus) == 0) << s.exitStatus;
    EXPECT_NE(stat((m_dir + "/svc.notify").c_str(), &st), 0);
    EXPECT_EQ(manager().stop("svc"), ESRCH);
}

// A service is removed as soon as it is recorded stopped, though its supervisor lets go of the
// lock a moment later.
TEST_F(Services, RemovedAsSoonAsItIsRecordedStopped) {
    for (int i = 0; i < 10; ++i) {
        const std::string name = "svc" + std::to_string(i);
        ASSERT_EQ(start(service(name, {"ready"})), 0);
        ASSERT_TRUE(reaches(name, kRunning));
        ASSERT_EQ(manager().stop(name), 0);
        ASSERT_TRUE(reaches(name, kStopped));
        EXPECT_EQ(manager().remove(name), 0) << name;
    }
}

// A restart: the start right after the stop is recorded, while the old supervisor may still be
// on its way out, starts the service again.
TEST_F(Services, StartedAgainAsSoonAsItIsRecordedStopped) {
    ASSERT_EQ(start(service("again", {"ready"})), 0);
    ASSERT_TRUE(reaches("again", kRunning));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ServiceManager m = manager();
        ASSERT_EQ(m.stop("again"), 0);
        // Asked without a pause, so that the start follows the recorded stop at once.
        State s = kRunning;
        // Uses its own loop instead of reaches(), whose 10 ms sleep could give the old supervisor
        // time to leave and hide the overlap.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m.queryState("again", &s) == 0 && s != kStopped &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(s, kStopped);
        ASSERT_EQ(m.start("again"), 0);
        ASSERT_TRUE(reaches("again", kRunning));
    }
}

// The child sends READY=1 as the second line of its message and may be gone by the time it is
// read; the message must still count for the service.
TEST_F(Services, ReadyFromAChildOfTheProgram) {
    ASSERT_EQ(start(service("child", {"child-ready"})), 0);
    EXPECT_TRUE(reaches("child", kRunning));
}

// A program that leaves root for an account of its own (a server once it has bound its ports)
// is heard when it reports ready: the socket is reachable and anyone's to write to, and its
// sender is the program. Run as root only.
TEST_F(Services, ReadyFromTheProgramAfterItLeftRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // mkdtemp makes the directory 0700. With 0711 the account nobody can pass through it to paths
    // below, without being able to list it.
    ASSERT_EQ(chmod(m_root.c_str(), 0711), 0);
    ASSERT_EQ(start(service("left", {"leave-root-ready"})), 0);
    EXPECT_TRUE(reaches("left", kRunning));
}

TEST_F(Services, ProgramThatEndsAtOnceLeavesTheServiceStoppedWithItsStatus) {
    ServiceConfig c = service("quick", {"exit", "3"});
    c.restartDelaysMs = {10};  // not ready yet: a failed start is not restarted
    ASSERT_EQ(start(c), 0);
    // Waits for the status as well as the state: -1 stands for no exit status recorded, so
    // checking kStopped alone could end the wait too early.
    ASSERT_TRUE(waitFor([&] {
        Status s;
        return manager().queryStatus("quick", &s) == 0 && s.state == kStopped &&
               s.exitStatus != -1;
    }));
    Status s;
    ASSERT_EQ(manager().queryStatus("quick", &s), 0);
    // Exit code 3 is held as a wait status, 3 << 8 = 768 on Linux, so it has to be unpacked before
    // comparing.
    EXPECT_TRUE(WIFEXITED(s.exitStatus) && WEXITSTATUS(s.exitStatus) == 3) << s.exitStatus;
    EXPECT_EQ(s.restarts, 0);
}

TEST_F(Services, FailureActionsRestartAReadyProgram) {
    std::string counter = m_root + "/runs";
    ServiceConfig c = service("crashy", {"crash", counter});
    c.restartDelaysMs = {50, 20};
    ASSERT_EQ(start(c), 0);
    auto runs = [&] {
        std::ifstream in(counter);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    };
    // Each run appends one line, so three lines mean the first run plus two restarts, hence the
    // lower bound of 2 below.
    EXPECT_TRUE(waitFor([&] { return runs() >= 3; })) << runs();
    Status s;
    ASSERT_EQ(manager().queryStatus("crashy", &s), 0);
    EXPECT_GE(s.restarts, 2);
    EXPECT_NE(s.state, kStopped);
    ASSERT_EQ(manager().stop("crashy"), 0);
    EXPECT_TRUE(reaches("crashy", kStopped));
}

TEST_F(Services, StopKillsAProgramThatOutlastsItsTime) {
    ServiceConfig c = service("stubborn", {"stubborn"});
    // The program ignores SIGTERM, so the service stays in kStopPending for about a second, long
    // enough for the 10 ms polling to see it, until SIGKILL ends the program.
    c.stopTimeoutS = 1;
    ASSERT_EQ(start(c), 0);
    ASSERT_TRUE(reaches("stubborn", kRunning));
    ASSERT_EQ(manager().stop("stubborn"), 0);
    EXPECT_TRUE(reaches("stubborn", kStopPending));
    ASSERT_TRUE(reaches("stubborn", kStopped));
    Status s;
    ASSERT_EQ(manager().queryStatus("stubborn", &s), 0);
    EXPECT_TRUE(WIFSIGNALED(s.exitStatus) && WTERMSIG(s.exitStatus) == SIGKILL) << s.exitStatus;
}

TEST_F(Services, StartPendingUntilReadyAndDisabledServices) {
    ASSERT_EQ(start(service("slow", {"never-ready"})), 0);
    State s = kStopped;
    // start() has returned 0 although the program reported nothing: success means launched, not
    // ready.
    ASSERT_EQ(manager().queryState("slow", &s), 0);
    EXPECT_EQ(s, kStartPending);
    ASSERT_EQ(manager().stop("slow"), 0);
    EXPECT_TRUE(reaches("slow", kStopped));

    ServiceConfig off = service("off", {"ready"});
    off.startType = kDisabled;
    ASSERT_EQ(manager().create(off), 0);
    EXPECT_EQ(manager().start("off"), EPERM);
    ServiceConfig missing = service("missing", {});
    missing.argv[0] = m_root + "/no-such-program";
    // create() accepts a path where nothing exists; the failure shows at start and leaves the
    // state at kStopped.
    ASSERT_EQ(manager().create(missing), 0);
    EXPECT_NE(manager().start("missing"), 0);
    EXPECT_EQ(manager().queryState("missing", &s), 0);
    EXPECT_EQ(s, kStopped);
}

}  // namespace
