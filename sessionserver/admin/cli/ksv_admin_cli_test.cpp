#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sessionserver/admin/cli/ksv_admin_config.h"
#include "sessionserver/admin/cli/ksv_admin_handle_mgr.h"
#include "sessionserver/core/svcutl/vrs_svc.h"

namespace fs = std::filesystem;

namespace {

class AdminCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, vrsmsg_init("ksv_admin_cli_test", 1)); }
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ksv_admin_cli_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        file_ = (dir_ / "ksksvclicfg.conf").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(file_) << text; }

    fs::path dir_;
    std::string file_;
};

const std::string kTls = "ssl-keyfile = /k/db.p12\nssl-keyfile-stash = /k/db.sth\n";

std::vector<std::string> texts(const vr_dsess_admin_mv_string_t* mv) {
    std::vector<std::string> out;
    for (int i = 0; mv != nullptr && i < mv->count; ++i) {
        out.emplace_back(mv->values[i]);
    }
    return out;
}

TEST_F(AdminCli, InstancesGetOneUrlPerLocation) {
    write("[ksv]\nlocation = h1:9443\nlocation = h2:9444\ninstances = a, b\ntimeout = 0\n" + kTls +
          "server-dns = CN=s1,O=Test Org,C=US\nserver-dns = CN=s2,O=Test Org\n"
          "ssl-keyfile-label = admin\n");
    KSVAdminConfig c;
    ASSERT_EQ(0u, c.load(file_));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), c.instances());
    EXPECT_EQ("a", c.defaultInstance());
    EXPECT_EQ((std::vector<std::string>{"https://h1:9443/a/services/DSessAdmin",
                                        "https://h2:9444/a/services/DSessAdmin"}),
              texts(c.urls(nullptr)));
    EXPECT_EQ((std::vector<std::string>{"https://h1:9443/b/services/DSessAdmin",
                                        "https://h2:9444/b/services/DSessAdmin"}),
              texts(c.urls("b")));
    EXPECT_EQ(nullptr, c.urls("c"));
    EXPECT_EQ(0, c.timeout());
    ASSERT_NE(nullptr, c.ssl());
    // Each line one DN, its commas kept.
    EXPECT_EQ((std::vector<std::string>{"CN=s1,O=Test Org,C=US", "CN=s2,O=Test Org"}),
              texts(&c.ssl()->server_dns));
    EXPECT_STREQ("/k/db.p12", c.ssl()->key_file);
    EXPECT_STREQ("/k/db.sth", c.ssl()->stash_file);
    EXPECT_STREQ("admin", c.ssl()->label);
}

TEST_F(AdminCli, LoadsRefusedAndAllowed) {
    const std::string base = "[ksv]\nlocation = h:1\ninstances = a\ntimeout = 30\n";
    struct Case {
        const char* what;
        std::string text;
        uint32_t status;
        const char* logged;  // text the load logs, or null
        bool tls;
    } cases[] = {
        {"TLS", base + kTls, 0, nullptr, true},
        {"no key database", base, 0x38C5209Eu, "requires specification of the ssl-keyfile", false},
        {"no stash", base + "ssl-keyfile = /k/db.p12\n", 0x38C5209Eu, "the ssl-keyfile-stash",
         true},
        {"plain HTTP allowed", base + "allow-plain-http = yes\n", 0, "HVJSC0329W", false},
        {"plain HTTP not allowed", base + "allow-plain-http = no\n", 0x38C5209Eu, "ssl-keyfile",
         false},
        {"negative time-out", "[ksv]\nlocation = h:1\ninstances = a\ntimeout = -1\n" + kTls,
         0x38C520A0u, nullptr, true},
        {"word time-out", "[ksv]\nlocation = h:1\ninstances = a\ntimeout = soon\n" + kTls,
         0x38C520A0u, nullptr, true},
        {"no instances", "[ksv]\nlocation = h:1\ntimeout = 1\n" + kTls, 0x38C5209Eu,
         "the instances configuration parameter", true},
        {"no stanza", "[other]\nlocation = h:1\n" + kTls, 0x38C5209Eu, "ssl-keyfile", false},
    };
    for (const Case& c : cases) {
        write(c.text);
        KSVAdminConfig config;
        testing::internal::CaptureStderr();
        uint32_t st = config.load(file_);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, st) << c.what;
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.logged)) << c.what << ": " << log;
        }
        if (st == 0) {
            EXPECT_EQ(c.tls, config.ssl() != nullptr) << c.what;
            EXPECT_EQ(c.tls ? "https://h:1/a/services/DSessAdmin" : "http://h:1/a/services/DSessAdmin",
                      texts(config.urls(nullptr)).at(0))
                << c.what;
        }
    }
}

TEST_F(AdminCli, FipsSwitch) {
    const std::pair<const char*, int> cases[] = {{"true", 1}, {"yes", 1}, {"Y", 1}, {"T", 1},
                                                 {"no", 0},   {"false", 0}, {nullptr, 0}};
    for (const auto& [value, on] : cases) {
        write("[ksv]\nlocation = h:1\ninstances = a\ntimeout = 1\n" + kTls +
              (value != nullptr ? std::string("ssl-fips-enabled = ") + value + "\n" : ""));
        KSVAdminConfig c;
        ASSERT_EQ(0u, c.load(file_));
        EXPECT_EQ(on, c.ssl()->fips_mode) << (value != nullptr ? value : "(absent)");
    }
}

TEST_F(AdminCli, HandlersShareOneClientManagerPerInstance) {
    write("[ksv]\nlocation = h1:9443\nlocation = h2:9444\ninstances = a, b\ntimeout = 5\n" + kTls);
    KSVAdminHandleMgr m;
    ASSERT_EQ(0u, m.initialize(file_));
    // Read once: the later handlers do not read the file again.
    fs::remove(file_);
    for (int i = 1; i < 14; ++i) {
        ASSERT_EQ(0u, m.initialize(file_));
    }
    KSVAdminHandleMgr::Handle a, b, none;
    ASSERT_EQ(0u, m.acquire(nullptr, &a));
    ASSERT_EQ(0u, m.acquire("b", &b));
    EXPECT_NE(a.manager, b.manager);
    EXPECT_EQ(0x38C52148u, m.acquire("c", &none));
    EXPECT_EQ(nullptr, none.handle);
    m.giveBack(&a);
    m.giveBack(&b);
    m.giveBack(&none);
    EXPECT_EQ(nullptr, a.handle);
    for (int i = 0; i < 13; ++i) {
        m.release();
    }
    ASSERT_EQ(0u, m.acquire("a", &a));  // still up before the last release
    m.giveBack(&a);
    m.release();
    EXPECT_EQ(0, m.references());
    EXPECT_EQ(0x38C52148u, m.acquire("a", &a));
    m.release();  // one too many changes nothing
    EXPECT_EQ(0, m.references());

    // A failed start leaves it uninitialised, and a retry starts afresh.
    EXPECT_NE(0u, m.initialize(file_));
    EXPECT_EQ(0, m.references());
    write("[ksv]\nlocation = h3:1\ninstances = c\ntimeout = 5\n" + kTls);
    ASSERT_EQ(0u, m.initialize(file_));
    ASSERT_EQ(0u, m.acquire(nullptr, &a));
    m.giveBack(&a);
    EXPECT_EQ(0x38C52148u, m.acquire("a", &a));
    m.release();
}

}  // namespace
