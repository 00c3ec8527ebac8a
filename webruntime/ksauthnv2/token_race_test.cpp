// A passcode is taken once also when several threads, or several processes sharing the state
// file, bring it at the same moment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/otp.h"
#include "platform/ksira/registry.h"

namespace {

// Brings one token-card passcode several times at once, from a forked child and from eight
// threads, and expects a single login to succeed. Suite setup puts a key, a registry and a
// configuration in a temporary directory, and the logins of both tests run against them. The
// passcodes come from this seed, which the registry holds sealed.
const std::string kSeed = "12345678901234567890";

class TokenRaceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ksauthnv2_race_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, 'd') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        std::string sealed;
        ASSERT_TRUE(ksreg::encrypt_secret(kSeed, &sealed));
        // Both users have the same card, so current() fits either, while separate names keep a use
        // in one test from spoiling the other.
        std::ofstream(dir + "/registry.conf")
            << "[user:threads]\ntoken-card = totp sha1 6 30 " << sealed << "\n"
            << "[user:procs]\ntoken-card = totp sha1 6 30 " << sealed << "\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
        std::string conf = dir + "/authn.conf";
        std::ofstream(conf) << "[token-card]\nstate-file = " << dir << "/token.state\n";
        uint32_t st = 1;
        ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    }
    // The status starts at 1, so a call that never sets it does not read as a success.
    static uint32_t login(const char* user, const std::string& passcode) {
        kqauthn_token_data_t data{user, nullptr, passcode.c_str()};
        kqauthn_info_t info{};
        info.data = &data;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t st = 1;
        kqauthn_authenticate("token-card", &info, &creds, &st);
        azn_creds_delete(&creds);
        return st;
    }
    // Depends on the clock: at time 59 the step is 1, at 60 it is 2 and the passcode changes.
    static std::string current() {
        return ksauthn::otp_text(
            ksauthn::hotp(kSeed, ksauthn::totp_step(time(nullptr), 30), 6), 6);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static std::string dir;
};
std::string TokenRaceTest::dir;

// A check holds the state file's lock from reading the card's state to writing it: a process
// that brings a passcode while another holds the lock waits, and then sees that use.
TEST_F(TokenRaceTest, ProcessesSharingTheStateFileTakeAPasscodeOnce) {
    // Computed before the fork, so parent and child bring the same passcode even if a new step
    // begins meanwhile.
    std::string passcode = current();
    int lock = open((dir + "/token.state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's result travels as its exit code, and _exit keeps it from running the
        // parent's test code or exit handlers.
        _exit(login("procs", passcode) == 0 ? 0 : 1);
    }
    usleep(300 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still waiting for the lock
    // The child inherited this descriptor, and a flock lasts until every copy is closed, so close
    // alone would leave the child waiting.
    ASSERT_EQ(flock(lock, LOCK_UN), 0);
    close(lock);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(login("procs", passcode), KQAUTHN_E_FAILED);  // taken by the other process
}

TEST_F(TokenRaceTest, ThreadsTakeAPasscodeOnce) {
    std::string passcode = current();
    std::atomic<int> taken{0};
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Holds early threads back, so that the logins overlap instead of following thread
            // creation.
            while (!start.load()) {
                std::this_thread::yield();
            }
            if (login("threads", passcode) == 0) {
                ++taken;
            }
        });
    }
    start = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(taken.load(), 1);
}

}  // namespace
