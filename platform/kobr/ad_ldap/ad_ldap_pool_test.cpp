// Connection pools against two real slapd instances: failover, rebuild after a server stops
// answering, bounded waits for a free connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/ad_ldap_ops.h"
#include "platform/kobr/ad_ldap/ad_ldap_pool.h"
#include "platform/kobr/ad_ldap/rspi_status.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/slapd_fixture.h"

namespace {

std::string build_dir() {
    const char* dir = std::getenv("KS_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

// The account the pools bind as, the same on every server.
const char kBindDn[] = "cn=binder,o=example";
const char kBindPassword[] = "binder-pw";

// "127.0.0.1:port" of a fixture.
std::string host_of(const kstest::Slapd& s) { return s.uri().substr(s.uri().find("//") + 2); }

class PoolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unsetenv(ADLDAP_CLIENT_LIB_ENV);
        setenv("KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME",
               (build_dir() + "/xrmldap").c_str(), 1);
        // The key that seals the pools' bind passwords.
        s_key_file = build_dir() + "/adldap-pool-" + std::to_string(getpid()) + ".key";
        std::ofstream(s_key_file) << std::string(64, 'a') << "\n";
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", s_key_file.c_str(), 1);
        ks_settings_reload();
        ASSERT_EQ(ad_ldap_lib_init(), RSPI_SUCCESS);
        std::string why;
        for (auto*& s : s_servers) {
            s = new kstest::Slapd();
            ASSERT_TRUE(s->start(&why)) << why;
            ASSERT_TRUE(s->add(kstest::kPolicyUsersLdif, &why)) << why;
            ASSERT_TRUE(s->add(std::string("dn: ") + kBindDn +
                                   "\nobjectClass: person\ncn: binder\nsn: B\nuserPassword: " +
                                   kBindPassword + "\n\n",
                               &why))
                << why;
        }
        // A port where nothing listens: a third server, stopped.
        kstest::Slapd gone;
        ASSERT_TRUE(gone.start(&why)) << why;
        s_dead_host = host_of(gone);
    }
    static void TearDownTestSuite() {
        for (auto*& s : s_servers) {
            delete s;
            s = nullptr;
        }
        std::remove(s_key_file.c_str());
    }

    uint32_t open(const std::string& hosts, int max, int timeout, ad_ldap_handle_pool** pool,
                  const std::string& password = "") {
        ad_ldap_pool_settings settings;
        settings.maxConnections = max;
        settings.ldapClientTimeout = timeout;
        return ad_ldap_pool_open(settings, "o=example", hosts, kBindDn,
                                 password.empty() ? kBindPassword : password, pool);
    }

    static uint32_t find_alice(ad_ldap_lease* lease) {
        LDAPMessage* res = nullptr;
        int code = 0;
        char uid[] = "uid";
        char* attrs[] = {uid, nullptr};
        uint32_t st = ad_ldap_search(&lease->op, "o=example", LDAP_SCOPE_SUBTREE, "(uid=alice)",
                                     attrs, 0, ADLDAP_USE_LDAP, &res, __LINE__, __FILE__,
                                     ADLDAP_KIND_PRODUCT_USER, &code);
        if (st == RSPI_SUCCESS) {
            int n = g_adldap.ldap_count_entries(lease->op.ldapConnection, res);
            g_adldap.ldap_msgfree(res);
            return n == 1 ? RSPI_SUCCESS : RSPI_REGISTRY_IOERROR;
        }
        return st;
    }

    static kstest::Slapd* s_servers[2];
    static std::string s_dead_host;
    static std::string s_key_file;
};

kstest::Slapd* PoolTest::s_servers[2] = {nullptr, nullptr};
std::string PoolTest::s_dead_host;
std::string PoolTest::s_key_file;

TEST_F(PoolTest, OpenRefusals) {
    const std::string up = host_of(*s_servers[0]);
    struct Case {
        const char* name;
        std::string hosts;
        std::string password;
        uint32_t status;
    } cases[] = {
        {"wrong password", up, "wrong", RSPI_AUTHENTICATION_INVALID},
        {"empty host list", "", "", RSPI_SERVER_DOWN},
        {"only separators", "||", "", RSPI_SERVER_DOWN},
        {"no server listening", s_dead_host, "", RSPI_SERVER_DOWN},
        {"host name too long", std::string(64, 'h'), "", RSPI_INVALID_CONFIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ad_ldap_handle_pool* pool = reinterpret_cast<ad_ldap_handle_pool*>(1);
        EXPECT_EQ(open(c.hosts, 2, 2, &pool, c.password), c.status);
        EXPECT_EQ(pool, nullptr);
    }
    ad_ldap_pool_settings settings;
    ad_ldap_handle_pool* pool = nullptr;
    EXPECT_EQ(ad_ldap_pool_open(settings, "o=example", up, kBindDn, "", &pool),
              22u);
}

TEST_F(PoolTest, FirstHostDownEverySlotOnTheSecond) {
    const std::string up = host_of(*s_servers[0]);
    ad_ldap_handle_pool* pool = nullptr;
    ASSERT_EQ(open(s_dead_host + "|" + up, 4, 2, &pool), RSPI_SUCCESS);
    EXPECT_EQ(pool->currentHost, up);
    ad_ldap_lease leases[4];
    for (auto& lease : leases) {
        ASSERT_EQ(ad_ldap_pool_take(pool, &lease), RSPI_SUCCESS);
        EXPECT_EQ(lease.host, up);
        EXPECT_EQ(find_alice(&lease), RSPI_SUCCESS);
    }
    for (auto& lease : leases) {
        EXPECT_EQ(ad_ldap_pool_give_back(pool, &lease, 0), RSPI_SUCCESS);
    }
    EXPECT_EQ(pool->inUse, 0);
    ad_ldap_pool_free(pool);
}

TEST_F(PoolTest, StoppedServerRebuildsOnTheOther) {
    const std::string first = host_of(*s_servers[0]);
    const std::string second = host_of(*s_servers[1]);
    ad_ldap_handle_pool* pool = nullptr;
    // The time-out bounds the search on the stopped server; the rebuild's bind on the other
    // must fit in it too on a loaded machine.
    ASSERT_EQ(open(first + "|" + second, 2, 3, &pool), RSPI_SUCCESS);
    ASSERT_EQ(pool->currentHost, first);
    ad_ldap_lease lease;
    ASSERT_EQ(ad_ldap_pool_take(pool, &lease), RSPI_SUCCESS);
    ASSERT_TRUE(s_servers[0]->pause());
    uint32_t searched = find_alice(&lease);
    uint32_t rebuilt = ad_ldap_pool_give_back(pool, &lease, searched == RSPI_SERVER_DOWN ? 1 : 0);
    std::string host_after = pool->currentHost;
    ad_ldap_lease again;
    uint32_t taken = ad_ldap_pool_take(pool, &again);
    uint32_t answered = taken == RSPI_SUCCESS ? find_alice(&again) : taken;
    std::string answered_by = again.host;
    kill(s_servers[0]->pid(), SIGCONT);
    EXPECT_EQ(searched, RSPI_SERVER_DOWN);
    EXPECT_EQ(rebuilt, RSPI_SUCCESS);
    EXPECT_EQ(host_after, second);
    EXPECT_EQ(answered, RSPI_SUCCESS);
    EXPECT_EQ(answered_by, second);
    if (taken == RSPI_SUCCESS) {
        ad_ldap_pool_give_back(pool, &again, 0);
    }
    ad_ldap_pool_free(pool);
}

TEST_F(PoolTest, TakerWaitsForAGiveBackAndNoLonger) {
    ad_ldap_handle_pool* pool = nullptr;
    ASSERT_EQ(open(host_of(*s_servers[1]), 2, 2, &pool), RSPI_SUCCESS);
    ad_ldap_lease a;
    ad_ldap_lease b;
    ASSERT_EQ(ad_ldap_pool_take(pool, &a), RSPI_SUCCESS);
    ASSERT_EQ(ad_ldap_pool_take(pool, &b), RSPI_SUCCESS);
    // Nobody gives back: the third taker gets 50 after the time-out.
    ad_ldap_lease c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ad_ldap_pool_take(pool, &c), RSPI_SERVER_DOWN);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    // A give-back wakes the waiting taker, which gets that connection.
    std::atomic<uint32_t> third{99};
    std::thread waiter([&] {
        third = ad_ldap_pool_take(pool, &c);
    });
    while (true) {
        pthread_mutex_lock(&pool->mutex);
        int waiting = pool->waiters;
        pthread_mutex_unlock(&pool->mutex);
        if (waiting > 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    LDAP* given = a.op.ldapConnection;
    EXPECT_EQ(ad_ldap_pool_give_back(pool, &a, 0), RSPI_SUCCESS);
    waiter.join();
    EXPECT_EQ(third.load(), RSPI_SUCCESS);
    EXPECT_EQ(c.op.ldapConnection, given);
    ad_ldap_pool_give_back(pool, &b, 0);
    ad_ldap_pool_give_back(pool, &c, 0);
    ad_ldap_pool_free(pool);
}

TEST_F(PoolTest, ManyThreadsOverTwoConnections) {
    ad_ldap_handle_pool* pool = nullptr;
    ASSERT_EQ(open(host_of(*s_servers[1]), 2, 5, &pool), RSPI_SUCCESS);
    std::atomic<int> answered{0};
    std::atomic<int> timed_out{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                ad_ldap_lease lease;
                uint32_t st = ad_ldap_pool_take(pool, &lease);
                if (st == RSPI_SUCCESS) {
                    st = find_alice(&lease);
                    ad_ldap_pool_give_back(pool, &lease, st == RSPI_SERVER_DOWN ? 1 : 0);
                }
                (st == RSPI_SUCCESS ? answered : st == RSPI_SERVER_DOWN ? timed_out : other)++;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(answered.load() + timed_out.load(), 64 * 5);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(pool->inUse, 0);
    EXPECT_EQ(pool->waiters, 0);
    ad_ldap_pool_free(pool);
}

}  // namespace

namespace {

// A pool over ldaps:// with a CA that openssl made, its certificate in the key database.
TEST(TlsPoolTest, SearchesOverLdaps) {
    const std::string dir = build_dir() + "/adldap-tls-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string make =
        "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test-ca -days 2 "
        "-keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes "
        "-subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr "
        "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem "
        "2>/dev/null && openssl pkcs12 -export -nokeys -in ca.pem -passout pass:kdbpw "
        "-out keys.p12";
    ASSERT_EQ(std::system(make.c_str()), 0);
    unsetenv(ADLDAP_CLIENT_LIB_ENV);
    setenv("KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME", (build_dir() + "/xrmldap").c_str(),
           1);
    const std::string key_file = dir + "/seal.key";
    std::ofstream(key_file) << std::string(64, 'c') << "\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key_file.c_str(), 1);
    ks_settings_reload();
    ASSERT_EQ(ad_ldap_lib_init(), RSPI_SUCCESS);
    kstest::Slapd slapd;
    slapd.use_tls(dir + "/server.pem", dir + "/server.key");
    std::string why;
    ASSERT_TRUE(slapd.start(&why)) << why;
    ASSERT_TRUE(slapd.add(kstest::kPolicyUsersLdif, &why)) << why;
    ad_ldap_pool_settings settings;
    settings.maxConnections = 2;
    settings.ldapClientTimeout = 5;
    settings.useSSL = true;
    settings.sslKeyFile = dir + "/keys.p12";
    settings.sslKeyFilePwd = "kdbpw";
    settings.sslProtocols = "TLSV12,TLSV13";
    const std::string host = slapd.ldaps_uri().substr(std::string("ldaps://").size());
    ad_ldap_handle_pool* pool = nullptr;
    ASSERT_EQ(ad_ldap_pool_open(settings, "o=example", host, kstest::Slapd::kAdminDn,
                                slapd.admin_password(), &pool),
              RSPI_SUCCESS);
    ad_ldap_lease lease;
    ASSERT_EQ(ad_ldap_pool_take(pool, &lease), RSPI_SUCCESS);
    LDAPMessage* res = nullptr;
    int code = 0;
    EXPECT_EQ(ad_ldap_search(&lease.op, "o=example", LDAP_SCOPE_SUBTREE, "(uid=alice)", nullptr,
                             0, ADLDAP_USE_LDAP, &res, __LINE__, __FILE__,
                             ADLDAP_KIND_PRODUCT_USER, &code),
              RSPI_SUCCESS);
    if (res != nullptr) {
        EXPECT_EQ(g_adldap.ldap_count_entries(lease.op.ldapConnection, res), 1);
        g_adldap.ldap_msgfree(res);
    }
    ad_ldap_pool_give_back(pool, &lease, 0);
    ad_ldap_pool_free(pool);
    // The plain port of the same server is not what an SSL pool talks to.
    const std::string plain = slapd.uri().substr(std::string("ldap://").size());
    EXPECT_NE(ad_ldap_pool_open(settings, "o=example", plain, kstest::Slapd::kAdminDn,
                                slapd.admin_password(), &pool),
              RSPI_SUCCESS);
    slapd.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
