// The process's registry while its file changes: a failed registry is made again no sooner
// than the check interval allows, and look-ups on many threads go on while the file is read
// again and the registry is dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksira/registry.h"

namespace {

class RegistryReload : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksira_reload_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/r.conf";
        setenv("KS_KSIRA_REGISTRY_FILE", file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KS_KSIRA_CHECK_SECONDS");
        ksreg::reset_registry();
        EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // Written through a new file that replaces the old one, as an editor or save_group does.
    void write(const std::string& text) {
        std::ofstream(file + ".tmp") << text;
        ASSERT_EQ(std::rename((file + ".tmp").c_str(), file.c_str()), 0);
    }
    static std::string generation(int n) {
        std::string text;
        for (int u = 0; u < 20; ++u) {
            text += "[user:u" + std::to_string(u) + "]\ndn = cn=u" + std::to_string(u) +
                    ",o=example\ngroup = staff\nattr.gen = " + std::to_string(n) + "\n";
        }
        // Generations differ in size, so that each rewrite is seen as a change.
        text += "[group:staff]\ndn = cn=staff,o=example\ndescription = " +
                std::string(static_cast<size_t>(n % 7), 'x') + "\n";
        return text;
    }
    std::string dir;
    std::string file;
};

// A registry that failed is made again at the next check, and only then.
TEST_F(RegistryReload, AFailedRegistryIsTriedAgainAfterTheCheckInterval) {
    for (const char* seconds : {"0", "3600"}) {
        setenv("KS_KSIRA_CHECK_SECONDS", seconds, 1);
        write("[user:a]\npassword = clear-text\n");
        ksreg::reset_registry();
        testing::internal::CaptureStderr();
        uint32_t st = 0;
        EXPECT_EQ(ksreg::registry(&st), nullptr) << seconds;
        EXPECT_EQ(st, ksreg::REG_OPERATIONS_ERROR);
        write("[user:a]\n");
        bool again = ksreg::registry(&st) != nullptr;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(again, std::string(seconds) == "0") << seconds;
        EXPECT_EQ(st, again ? ksreg::REG_OK : ksreg::REG_OPERATIONS_ERROR) << seconds;
    }
}

// A changed file is read again at the next check; a change that does not load leaves the
// table in use.
TEST_F(RegistryReload, AChangedFileIsReadAgainAndABrokenOneIsNotUsed) {
    setenv("KS_KSIRA_CHECK_SECONDS", "0", 1);
    write(generation(1));
    ksreg::reset_registry();
    ksreg::Registry* r = ksreg::registry();
    ASSERT_NE(r, nullptr);
    ksreg::User u;
    ASSERT_EQ(r->find_user("u3", &u), 0u);
    EXPECT_EQ(u.attrs["gen"], std::vector<std::string>{"1"});
    write(generation(2));
    ASSERT_EQ(ksreg::registry(), r);
    ASSERT_EQ(r->find_user("u3", &u), 0u);
    EXPECT_EQ(u.attrs["gen"], std::vector<std::string>{"2"});
    write("[user:u3]\nbroken line\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(ksreg::registry(), r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not used"), std::string::npos) << err;
    ASSERT_EQ(r->find_user("u3", &u), 0u);
    EXPECT_EQ(u.attrs["gen"], std::vector<std::string>{"2"});
}

// Readers on several threads look users and groups up while another thread rewrites the
// file (each rewrite is read again), saves groups and drops the registry now and then.
// Every look-up sees one whole generation of the file.
TEST_F(RegistryReload, LookUpsStaySoundWhileTheFileIsReadAgain) {
    setenv("KS_KSIRA_CHECK_SECONDS", "0", 1);
    write(generation(1));
    ksreg::reset_registry();
    ASSERT_NE(ksreg::registry(), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            int i = t;
            while (!stop.load()) {
                ksreg::Registry* r = ksreg::registry();
                if (r == nullptr) {
                    ++bad;
                    continue;
                }
                std::string name = "u" + std::to_string(i++ % 20);
                ksreg::User u;
                ksreg::Group g;
                if (r->find_user(name, &u) != 0 || u.attrs["gen"].size() != 1 ||
                    r->find_user_by_dn("cn=" + name + ",o=example", &u) != 0 ||
                    r->find_group("staff", &g) != 0 || g.dn != "cn=staff,o=example") {
                    ++bad;
                }
                ++lookups;
            }
        });
    }
    for (int n = 2; n < 60; ++n) {
        write(generation(n));
        ksreg::Registry* r = ksreg::registry();
        ASSERT_NE(r, nullptr);
        if (n % 5 == 0) {
            EXPECT_EQ(r->save_group("staff", "saved " + std::to_string(n)), 0u);
        }
        if (n % 17 == 0) {
            ksreg::reset_registry();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

}  // namespace
