// The directory client library loaded as the adapter loads it, and bind, search and status
// mapping against a real slapd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/ad_ldap_ops.h"
#include "platform/kobr/ad_ldap/ad_ldap_pool.h"
#include "platform/kobr/ad_ldap/rspi_status.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/slapd_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string build_dir() {
    const char* dir = std::getenv("KS_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

std::string client(const std::string& home) { return build_dir() + "/" + home + "/lib64/libxrmldap.so"; }

const char kHomeEnv[] = "KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME";

// Loads in a child process (the library is loaded once per process) and exits with the status;
// 100 + status when the signature-algorithm policy is missing after a successful load.
[[noreturn]] void load_and_exit() {
    uint32_t status = ad_ldap_lib_init();
    if (status == RSPI_SUCCESS && g_adldap.ldap_ssl_set_extn_sigalg == nullptr) {
        std::_Exit(100);
    }
    std::_Exit(static_cast<int>(status));
}

class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv(ADLDAP_CLIENT_LIB_ENV);
        unsetenv(kHomeEnv);
        ks_settings_reload();
    }
};

TEST_F(LoadTest, WhereTheLibraryComesFrom) {
    // Beside the build's libraries, in directories only their owner may change (not /tmp).
    const fs::path scratch = fs::path(build_dir()) / ("adldap-load-" + std::to_string(getpid()));
    fs::create_directories(scratch / "open");
    chmod(scratch.c_str(), 0755);
    fs::copy_file(client("xrmldap"), scratch / "trusted.so");
    chmod((scratch / "trusted.so").c_str(), 0755);
    fs::create_symlink(scratch / "trusted.so", scratch / "open/link.so");
    fs::copy_file(client("xrmldap"), scratch / "open/libxrmldap.so");
    chmod((scratch / "open").c_str(), 0777);
    fs::copy_file(client("xrmldap"), scratch / "writable.so");
    chmod((scratch / "writable.so").c_str(), 0666);
    // Below /tmp: others may write there, but its sticky bit keeps them from replacing our
    // directory in it.
    const fs::path below_tmp = fs::path("/tmp") / ("adldap-load-" + std::to_string(getpid()));
    fs::create_directories(below_tmp);
    chmod(below_tmp.c_str(), 0755);
    fs::copy_file(client("xrmldap"), below_tmp / "libxrmldap.so");
    chmod((below_tmp / "libxrmldap.so").c_str(), 0755);

    struct Case {
        const char* name;
        std::string lib_env;
        std::string home;
        int exit_code;
    } cases[] = {
        {"missing file", build_dir() + "/no-such/libxrmldap.so", "", 66},
        {"relative path", "xrmldap/lib64/libxrmldap.so", "", 66},
        {"a copy only its owner may change", (scratch / "trusted.so").string(), "", 0},
        {"directory writable by all", (scratch / "open/libxrmldap.so").string(), "", 66},
        {"through a link in that directory", (scratch / "open/link.so").string(), "", 66},
        {"file writable by all", (scratch / "writable.so").string(), "", 66},
        {"below root's sticky /tmp", (below_tmp / "libxrmldap.so").string(), "", 0},
        {"no ldap_ssl_client_init", client("xrmldap-noclientinit"), "", 66},
        {"neither variable nor home", "", "", 66},
        {"home without the library", "", build_dir() + "/no-such", 66},
        {"from the variable", client("xrmldap"), "", 0},
        {"from the home", "", build_dir() + "/xrmldap", 0},
        {"no signature-algorithm policy", client("xrmldap-nosigalg"), "", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.lib_env.empty()) {
            setenv(ADLDAP_CLIENT_LIB_ENV, c.lib_env.c_str(), 1);
        }
        if (!c.home.empty()) {
            setenv(kHomeEnv, c.home.c_str(), 1);
        }
        ks_settings_reload();
        const char* message = c.exit_code == 66 ? "rgy 0x16b48097" : "";
        EXPECT_EXIT(load_and_exit(), ::testing::ExitedWithCode(c.exit_code), message);
        unsetenv(ADLDAP_CLIENT_LIB_ENV);
        unsetenv(kHomeEnv);
    }
    fs::remove_all(scratch);
    fs::remove_all(below_tmp);
}

TEST_F(LoadTest, FailedLoadLeavesNoPointers) {
    setenv(ADLDAP_CLIENT_LIB_ENV, client("xrmldap-noclientinit").c_str(), 1);
    EXPECT_EQ(adldap_load_entrypoints(), RSPI_LDAP_LIBRARY_ERROR);
    EXPECT_EQ(g_adldap.ldap_init, nullptr);
    EXPECT_EQ(g_adldap.ldap_search_s, nullptr);
}

// The SSL policies a compliance mode needs, with a client that lacks some of them: the pool is
// not opened, before any connection.
std::string g_key_database;

[[noreturn]] void open_ssl_pool_and_exit(const char* library, const char* compliance) {
    g_adldap = {};
    setenv(ADLDAP_CLIENT_LIB_ENV, library, 1);
    setenv("KS_KSUTIL_COMPLIANCE", compliance, 1);
    ks_settings_reload();
    if (ad_ldap_lib_init() != RSPI_SUCCESS) {
        std::_Exit(200);
    }
    std::string key = build_dir() + "/adldap-ssl-" + std::to_string(getpid()) + ".key";
    FILE* f = std::fopen(key.c_str(), "w");
    std::fputs("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n", f);
    std::fclose(f);
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    ks_settings_reload();
    ad_ldap_pool_settings settings;
    settings.useSSL = true;
    settings.sslKeyFile = g_key_database;
    settings.sslKeyFilePwd = "kdbpw";
    ad_ldap_handle_pool* pool = nullptr;
    uint32_t st = ad_ldap_pool_open(settings, "dc=a,dc=b", "127.0.0.1:1", "cn=x", "pw", &pool);
    std::remove(key.c_str());
    // exit, not _Exit: the client library removes its files at exit.
    std::exit(static_cast<int>(st));
}

TEST_F(LoadTest, StrictModeNeedsTheSignatureAlgorithmPolicy) {
    // An openssl-made key database: the SSL set-up succeeds, and the connect then finds no
    // server (50).
    const std::string dir = build_dir() + "/adldap-kdb-" + std::to_string(getpid());
    fs::create_directories(dir);
    g_key_database = dir + "/keys.p12";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=ca -days 2 -keyout " + dir +
        "/ca.key -out " + dir + "/ca.pem 2>/dev/null && openssl pkcs12 -export -in " + dir +
        "/ca.pem -inkey " + dir + "/ca.key -passout pass:kdbpw -out " + g_key_database;
    ASSERT_EQ(std::system(make.c_str()), 0);
    EXPECT_EXIT(open_ssl_pool_and_exit(client("xrmldap-nosigalg").c_str(), "sp800-131-strict"),
                ::testing::ExitedWithCode(6), "rgy 0x16b480d4");
    // No refusal (a sanitizer's own lines may stand in the output).
    const auto noRefusal = ::testing::Not(::testing::HasSubstr("rgy 0x16b480d4"));
    EXPECT_EXIT(open_ssl_pool_and_exit(client("xrmldap").c_str(), "sp800-131-strict"),
                ::testing::ExitedWithCode(50), noRefusal);
    // Other modes do not need it.
    EXPECT_EXIT(open_ssl_pool_and_exit(client("xrmldap-nosigalg").c_str(), "fips"),
                ::testing::ExitedWithCode(50), noRefusal);
    fs::remove_all(dir);
}

TEST(MapError, Table) {
    struct Case {
        int code;
        uint32_t kind;
        uint32_t status;
    } cases[] = {
        {0, ADLDAP_KIND_USER, 0},
        {32, ADLDAP_KIND_USER, 10},
        {32, ADLDAP_KIND_PRODUCT_USER, 11},
        {32, ADLDAP_KIND_GROUP, 12},
        {32, ADLDAP_KIND_PRODUCT_GROUP, 13},
        {32, ADLDAP_KIND_POLICY, 32},
        {32, ADLDAP_KIND_REGISTRY, 8},
        {32, ADLDAP_KIND_RESCREDS, 17},
        {32, ADLDAP_KIND_OTHER, 62},
        {32, 9, 6},
        {48, ADLDAP_KIND_USER, 51},
        {50, ADLDAP_KIND_USER, 51},
        {49, ADLDAP_KIND_REGISTRY, 23},
        {51, ADLDAP_KIND_USER, 69},
        {52, ADLDAP_KIND_USER, 50},
        {81, ADLDAP_KIND_USER, 50},
        {91, ADLDAP_KIND_USER, 50},
        {116, ADLDAP_KIND_USER, 50},
        {68, ADLDAP_KIND_USER, 40},
        {68, ADLDAP_KIND_PRODUCT_USER, 40},
        {68, ADLDAP_KIND_PRODUCT_GROUP, 41},
        {68, ADLDAP_KIND_POLICY, 42},
        {68, ADLDAP_KIND_REGISTRY, 8},
        {68, ADLDAP_KIND_RESCREDS, 45},
        {68, ADLDAP_KIND_OTHER, 6},
        {90, ADLDAP_KIND_USER, 3},
        {89, ADLDAP_KIND_USER, 6},
        {4, ADLDAP_KIND_PRODUCT_USER, 6},
        {-1, ADLDAP_KIND_USER, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ad_ldap_map_error(c.code, c.kind), c.status) << c.code << " kind " << c.kind;
    }
}

// One slapd with the policy users, the client loaded from the build's home, a connection per
// test.
class DirectoryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unsetenv(ADLDAP_CLIENT_LIB_ENV);
        setenv(kHomeEnv, (build_dir() + "/xrmldap").c_str(), 1);
        ks_settings_reload();
        ASSERT_EQ(ad_ldap_lib_init(), RSPI_SUCCESS);
        s_slapd = new kstest::Slapd();
        std::string why;
        ASSERT_TRUE(s_slapd->start(&why)) << why;
        ASSERT_TRUE(s_slapd->add(kstest::kPolicyUsersLdif, &why)) << why;
        ASSERT_TRUE(s_slapd->add("dn: uid=bob,o=example\nobjectClass: inetOrgPerson\nuid: bob\n"
                                 "cn: Bob B\nsn: B\nmail: shared@example.com\n\n"
                                 "dn: uid=carol,o=example\nobjectClass: inetOrgPerson\n"
                                 "uid: carol\ncn: Carol C\nsn: C\nmail: shared@example.com\n\n",
                                 &why))
            << why;
    }
    static void TearDownTestSuite() {
        delete s_slapd;
        s_slapd = nullptr;
    }

    void SetUp() override {
        const std::string& uri = s_slapd->uri();
        size_t colon = uri.rfind(':');
        m_host = uri.substr(uri.find("//") + 2, colon - uri.find("//") - 2);
        int port = std::stoi(uri.substr(colon + 1));
        m_handle.ldapConnection = g_adldap.ldap_init(m_host.c_str(), port);
        ASSERT_NE(m_handle.ldapConnection, nullptr);
        int v3 = 3;
        ASSERT_EQ(g_adldap.ldap_set_option(m_handle.ldapConnection, XRM_OPT_PROTOCOL_VERSION, &v3),
                  0);
        // No time-out on the connection: synchronous operations wait for their answer.
        int none = 0;
        ASSERT_EQ(g_adldap.ldap_set_option(m_handle.ldapConnection, XRM_OPT_TIMEOUT, &none), 0);
        int read = -1;
        ASSERT_EQ(g_adldap.ldap_get_option(m_handle.ldapConnection, XRM_OPT_TIMEOUT, &read), 0);
        EXPECT_EQ(read, 0);
        m_handle.currentHost = m_host.c_str();
    }
    void TearDown() override {
        if (m_handle.ldapConnection != nullptr) {
            g_adldap.ldap_unbind_s(m_handle.ldapConnection);
        }
    }

    uint32_t bind(const std::string& password, uint32_t* result) {
        return ad_ldap_bind(&m_handle, kstest::Slapd::kAdminDn, password.c_str(), ADLDAP_USE_LDAP,
                            m_host.c_str(), __LINE__, __FILE__, result);
    }

    uint32_t search(const char* base, const char* filter, LDAPMessage** res, int* code) {
        char mail[] = "mail";
        char* attrs[] = {mail, nullptr};
        return ad_ldap_search(&m_handle, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0,
                              ADLDAP_USE_LDAP, res, __LINE__, __FILE__, ADLDAP_KIND_PRODUCT_USER,
                              code);
    }

    static kstest::Slapd* s_slapd;
    ad_ldap_handle m_handle;
    std::string m_host;
};

kstest::Slapd* DirectoryTest::s_slapd = nullptr;

TEST_F(DirectoryTest, BindSyncAndAsync) {
    for (int timeout : {0, 5}) {
        SCOPED_TRACE(timeout);
        m_handle.ldapClientTimeout = timeout;
        uint32_t result = 99;
        EXPECT_EQ(bind("wrong", &result), RSPI_AUTHENTICATION_INVALID);
        EXPECT_EQ(result, timeout == 0 ? RSPI_SUCCESS : RSPI_AUTHENTICATION_INVALID);
        EXPECT_EQ(bind(s_slapd->admin_password(), &result), RSPI_SUCCESS);
        EXPECT_EQ(result, RSPI_SUCCESS);
    }
}

TEST_F(DirectoryTest, SearchSyncAndAsync) {
    struct Case {
        const char* base;
        const char* filter;
        uint32_t status;
        int entries;
        int code;  // the LDAP code reported in asynchronous mode
    } cases[] = {
        {"o=example", "(uid=alice)", 0, 1, 0},
        {"o=example", "(mail=shared@example.com)", 0, 2, 0},
        {"o=example", "(uid=nobody)", 0, 0, 0},
        {"ou=missing,o=example", "(uid=alice)", RSPI_REGISTRY_NOKSUSER, 0, 32},
        {"o=example", "(uid=alice", RSPI_REGISTRY_IOERROR, 0, 0},
    };
    uint32_t result = 0;
    ASSERT_EQ(bind(s_slapd->admin_password(), &result), RSPI_SUCCESS);
    for (int timeout : {0, 5}) {
        m_handle.ldapClientTimeout = timeout;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.base) + " " + c.filter + " timeout " +
                         std::to_string(timeout));
            LDAPMessage* res = nullptr;
            int code = -7;
            uint32_t st = search(c.base, c.filter, &res, &code);
            EXPECT_EQ(st, c.status);
            if (st == RSPI_SUCCESS) {
                ASSERT_NE(res, nullptr);
                EXPECT_EQ(g_adldap.ldap_count_entries(m_handle.ldapConnection, res), c.entries);
                g_adldap.ldap_msgfree(res);
            } else {
                EXPECT_EQ(res, nullptr);
            }
            EXPECT_EQ(code, timeout == 0 ? -7 : c.code);
        }
    }
}

TEST_F(DirectoryTest, StoppedServerTimesOutAsDown) {
    uint32_t result = 0;
    ASSERT_EQ(bind(s_slapd->admin_password(), &result), RSPI_SUCCESS);
    m_handle.ldapClientTimeout = 1;
    ASSERT_GT(s_slapd->pid(), 0);
    ASSERT_TRUE(s_slapd->pause());
    LDAPMessage* res = nullptr;
    int code = -7;
    auto start = std::chrono::steady_clock::now();
    uint32_t st = search("o=example", "(uid=alice)", &res, &code);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint32_t bound = bind(s_slapd->admin_password(), &result);
    kill(s_slapd->pid(), SIGCONT);
    EXPECT_EQ(st, RSPI_SERVER_DOWN);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(bound, RSPI_SERVER_DOWN);
    // Bounded by the time-out, with room for a loaded machine.
    EXPECT_LT(waited, 30.0);
}

}  // namespace
