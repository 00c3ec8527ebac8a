// The adapter's entry points against two slapd instances (127.0.0.2 and 127.0.0.3) serving
// "dc=a,dc=b" with the product's bind account: initialisation with sealed, clear and wrong
// passwords, controllers that are down or stop answering, many threads on few connections,
// ldaps:// with the configured key database, stale-user removal, and the user searches as the
// certificate-mapping registry makes them.
#include "webruntime/authn/modules/certmapauthn/ldap/rspi_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/authn/modules/certmapauthn/user_registry.h"
#include "webruntime/ksadminapi/ksadminapi.h"

namespace {

std::string build_dir() {
    const char* dir = std::getenv("KS_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

std::string host_of(const kstest::Slapd& s) { return s.uri().substr(s.uri().find("//") + 2); }

const char kSuffix[] = "dc=a,dc=b";
// The tests configure only the short id "kadmin", so this must be the DN the adapter derives from
// it for the management domain "default" and the domain a.b.
const char kBindDn[] = "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b";
const char kPassword[] = "kadmin-pw";

// The entry's real place is below ou=people, while dn fills only its "distinguishedName"
// attribute, the one the adapter reports. The two may differ, which lets an ordinary entry pose as
// a deleted object. extensibleObject is there so that the entry may carry that attribute.
std::string person(const std::string& uid, const std::string& mail, const std::string& dn) {
    std::string ldif = "dn: uid=" + uid + ",ou=people,dc=a,dc=b\nobjectClass: inetOrgPerson\n"
                       "objectClass: extensibleObject\nuid: " + uid + "\ncn: " + uid +
                       "\nsn: " + uid + "\n";
    if (!mail.empty()) {
        ldif += "mail: " + mail + "\n";
    }
    return ldif + "distinguishedName: " + dn + "\n\n";
}

// Entries are listed parents first, because a directory server refuses an entry whose parent does
// not exist yet.
std::string directory_ldif() {
    std::string ldif = "dn: dc=a,dc=b\nobjectClass: dcObject\nobjectClass: organization\n"
                       "dc: a\no: a\n\n";
    std::string dn = kSuffix;
    // Each turn puts one more container in front of the previous DN: first "cn=Kelvani KS
    // Domains,dc=a,dc=b", then "cn=default," before that, and so on down to cn=users, the parent
    // of kBindDn.
    for (const char* cn : {"Kelvani KS Domains", "default", "system", "users"}) {
        dn = std::string("cn=") + cn + "," + dn;
        ldif += "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n\n";
    }
    ldif += std::string("dn: ") + kBindDn + "\nobjectClass: person\ncn: kadmin\nsn: K\n" +
            "userPassword: " + kPassword + "\n\n";
    ldif += "dn: ou=people,dc=a,dc=b\nobjectClass: organizationalUnit\nou: people\n\n";
    ldif += person("u1", "u1@a.b", "uid=u1,ou=people,dc=a,dc=b");
    // u2 and u3 share an address on purpose, so that a filter on it matches two entries.
    ldif += person("u2", "shared@a.b", "uid=u2,ou=people,dc=a,dc=b");
    ldif += person("u3", "shared@a.b", "uid=u3,ou=people,dc=a,dc=b");
    ldif += person("nomail", "", "uid=nomail,ou=people,dc=a,dc=b");
    // Stored below ou=people like the others, so a search there finds it, but its
    // distinguishedName lies in Deleted Objects.
    ldif += person("gone", "gone@a.b", "cn=goneDEL:5d2c,cn=Deleted Objects,dc=a,dc=b");
    return ldif;
}

// A port of 127.0.0.1 that nothing listens on.
std::string closed_host() { return "127.0.0.1:1"; }

// The two servers, the directory for files and the sealed password are made once and shared by the
// tests, so entries one test adds stay visible to those that run after it.
class RspiAdapterTest : public ::testing::Test {
  protected:
    // The order matters: environment and key file first, then the settings reload that picks them
    // up, then the library, and the sealing of the password last because it needs the key.
    static void SetUpTestSuite() {
        unsetenv(ADLDAP_CLIENT_LIB_ENV);
        setenv("KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME",
               (build_dir() + "/xrmldap").c_str(), 1);
        // mkdtemp writes the chosen name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/rspi-adapter-XXXXXX";
        s_dir = mkdtemp(tmpl);
        std::ofstream(s_dir + "/key") << std::string(64, 'd') << "\n";
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (s_dir + "/key").c_str(), 1);
        ks_settings_reload();
        ASSERT_EQ(rspi_lib_init(), RSPI_SUCCESS);
        std::string why;
        // Two controllers of the domain, each on its own loopback address.
        const char* addresses[] = {"127.0.0.2", "127.0.0.3"};
        for (size_t i = 0; i < 2; ++i) {
            // A reference to the array slot, so the server is already stored there when start is
            // tried and TearDownTestSuite can delete it.
            kstest::Slapd*& s = s_servers[i];
            s = new kstest::Slapd();
            s->set_address(addresses[i]);
            s->add_suffix(kSuffix);
            ASSERT_TRUE(s->start(&why)) << why;
            ASSERT_TRUE(s->add(directory_ldif(), &why, s->second_admin_dn())) << why;
        }
        ASSERT_TRUE(ks_obfuscate_value(kPassword, &s_sealed));
    }
    static void TearDownTestSuite() {
        for (auto*& s : s_servers) {
            delete s;
            s = nullptr;
        }
        std::string cmd = "rm -rf " + s_dir;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    }

    // An adapter file for the hosts, with the bind password as given (none: no key).
    static std::string adapter_file(const std::string& name, const std::string& hosts,
                                    const std::string& bind_pwd, const std::string& more = "") {
        std::string path = s_dir + "/" + name;
        std::string text = "[kobr-registry]\nbind-id = kadmin\nldap-client-timeout = 2\n"
                           "max-connections-per-ad-domain = 2\nprimary-domain = a.b|" + hosts +
                           "\n";
        // Leaving the key out makes the identity passed by the caller the only source of a
        // password.
        if (!bind_pwd.empty()) {
            text += "bind-pwd = " + bind_pwd + "\n";
        }
        // Extra settings land in the same section, so they must be whole lines, each with its own
        // line end.
        text += more;
        std::ofstream(path) << text;
        // The file can hold a password in clear, so only its owner may read it.
        chmod(path.c_str(), 0600);
        return path;
    }

    static kstest::Slapd* s_servers[2];
    static std::string s_dir;
    static std::string s_sealed;
};

kstest::Slapd* RspiAdapterTest::s_servers[2] = {nullptr, nullptr};
std::string RspiAdapterTest::s_dir;
std::string RspiAdapterTest::s_sealed;

// Builds the identity as a caller of rspi_initialize would. Sealed and clear passwords go into the
// same field; the adapter tells them apart itself. The result belongs to the caller, who releases
// it with rspi_free_user.
rspi_user* bind_user(const char* name, const std::string& password) {
    rspi_user* u = rspi_alloc_user();
    u->name = rspi_strdup(name);
    u->authn = rspi_alloc_authndata();
    u->authn->kind = RSPI_AUTHN_PASSWORD;
    u->authn->data = rspi_strdup(password.c_str());
    u->authn->length = static_cast<uint32_t>(password.size());
    return u;
}

TEST_F(RspiAdapterTest, Initialize) {
    const std::string first = host_of(*s_servers[0]);
    const std::string second = host_of(*s_servers[1]);
    // Neighbouring rows belong together. A wrong caller's password fails although the file holds a
    // good one, so the caller's takes precedence. A dead controller alone gives RSPI_SERVER_DOWN,
    // but followed by a live one it gives 0. The catalogue row succeeds without any server started
    // for gc1 and gc2, because that pool is built without connecting.
    struct Case {
        const char* what;
        std::string file;
        rspi_user* caller;
        uint32_t status;
    } cases[] = {
        {"sealed file password", adapter_file("sealed.conf", first, s_sealed), nullptr, 0},
        {"clear file password", adapter_file("clear.conf", first, kPassword), nullptr, 0},
        {"wrong file password", adapter_file("wrong.conf", first, "not-it"), nullptr,
         RSPI_AUTHENTICATION_INVALID},
        {"caller's sealed password", adapter_file("caller1.conf", first, ""),
         bind_user("kadmin", s_sealed), 0},
        {"caller's clear password", adapter_file("caller2.conf", first, ""),
         bind_user("kadmin", kPassword), 0},
        {"caller's wrong password over the file's", adapter_file("caller3.conf", first, s_sealed),
         bind_user("kadmin", "not-it"), RSPI_AUTHENTICATION_INVALID},
        {"e-mail identity with its global catalogue",
         adapter_file("gc.conf", first, s_sealed,
                      "use-email-as-user-id = yes\nad-gc-server = gc1\nad-gc-server = gc2\n"),
         nullptr, 0},
        {"first controller down", adapter_file("failover.conf", closed_host() + "|" + second,
                                               s_sealed),
         nullptr, 0},
        {"no controller answers", adapter_file("down.conf", closed_host(), s_sealed), nullptr,
         RSPI_SERVER_DOWN},
        {"no host list", adapter_file("nohosts.conf", "", s_sealed), nullptr, RSPI_SERVER_DOWN},
        {"no file", s_dir + "/missing.conf", nullptr, RSPI_INVALID_CONFIG},
    };
    for (auto& c : cases) {
        rspi_handle h = reinterpret_cast<rspi_handle>(&c);  // must be cleared on failure
        // The null domain also exercises the fallback to "default".
        EXPECT_EQ(rspi_initialize(&h, c.file.c_str(), c.caller, nullptr), c.status) << c.what;
        if (c.status != RSPI_SUCCESS) {
            EXPECT_EQ(h, nullptr) << c.what;
        } else {
            // The handle answers from a controller that is up.
            rspi_user* u = rspi_alloc_user();
            // A status of 0 from initialisation is not enough proof; a real search shows that the
            // pool is bound and reads the directory.
            EXPECT_EQ(rspi_search_for_user(h, u, "ou=people,dc=a,dc=b", "mail", "(uid=u1)"),
                      RSPI_SUCCESS)
                << c.what;
            EXPECT_STREQ(u->name, "u1@a.b") << c.what;
            rspi_free_user(u);
        }
        // Runs for the failed rows too, where h is null and must be accepted.
        EXPECT_EQ(rspi_terminate(h), RSPI_SUCCESS);
        rspi_free_user(c.caller);
    }
}

TEST_F(RspiAdapterTest, Searches) {
    rspi_handle h = nullptr;
    ASSERT_EQ(rspi_initialize(&h,
                              adapter_file("search.conf", host_of(*s_servers[0]), s_sealed).c_str(),
                              nullptr, "default"),
              RSPI_SUCCESS);
    struct Case {
        const char* base;
        const char* filter;
        uint32_t status;
        const char* name;  // null: none written
        const char* dn;    // null: none written
    } cases[] = {
        {"ou=people,dc=a,dc=b", "(uid=u1)", 0, "u1@a.b", "uid=u1,ou=people,dc=a,dc=b"},
        {"ou=people,dc=a,dc=b", "(mail=shared@a.b)", RSPI_MULTIPLE_USERS, nullptr, nullptr},
        {"ou=people,dc=a,dc=b", "(uid=nobody)", RSPI_REGISTRY_NOKSUSER, nullptr, nullptr},
        {"ou=people,dc=a,dc=b", "(uid=nomail)", 0, nullptr, "uid=nomail,ou=people,dc=a,dc=b"},
        {"ou=people,dc=a,dc=b", "(uid=gone)", RSPI_REGISTRY_NOUSER, "gone@a.b",
         "cn=goneDEL:5d2c,cn=Deleted Objects,dc=a,dc=b"},
        // The base names the domain after its "@" (one that is not configured has no pool);
        // without one it is the root domain's.
        {"ou=people,dc=a,dc=b@a.b", "(uid=u1)", RSPI_REGISTRY_NOKSUSER, nullptr, nullptr},
        {"ou=people@c.d", "(uid=u1)", RSPI_DOMAIN_NOT_FOUND, nullptr, nullptr},
        {"ou=people,dc=c,dc=d", "(uid=u1)", RSPI_REGISTRY_NOKSUSER, nullptr, nullptr},
        // A filter the server refuses is reported as such, not as "no such user".
        {"ou=people,dc=a,dc=b", "(uid=u1", RSPI_REGISTRY_IOERROR, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh user per row, so that a null name or DN afterwards means this search wrote none.
        rspi_user* u = rspi_alloc_user();
        EXPECT_EQ(rspi_search_for_user(h, u, c.base, "mail", c.filter), c.status) << c.filter;
        // EXPECT_STREQ takes two null pointers as equal and null against a string as different, so
        // the null rows are checked as strictly as the others.
        EXPECT_STREQ(u->name, c.name) << c.filter;
        EXPECT_STREQ(u->dn, c.dn) << c.filter;
        rspi_free_user(u);
    }
    EXPECT_EQ(rspi_terminate(h), RSPI_SUCCESS);
    EXPECT_EQ(rspi_terminate(nullptr), RSPI_SUCCESS);
}

TEST_F(RspiAdapterTest, CertificateRegistryFindsTheUser) {
    // The certificate-mapping registry as the add-on configures it: its runtime file names the
    // adapter's file and the bind identity with a sealed password.
    std::string adapter = adapter_file("registry.conf", host_of(*s_servers[1]), "");
    std::string runtime = s_dir + "/runtime.conf";
    // The adapter's own file was written without a password, so initialisation can only succeed if
    // the registry passes on the identity given here.
    std::ofstream(runtime) << "[ssl]\nssl-local-domain = Default\n[kobr-registry]\n"
                              "kobr-registry-config = " << adapter << "\nbind-id = kadmin\n"
                           << "bind-pwd = " << s_sealed << "\n";
    VRWCertADUserRegistry registry(runtime);
    ASSERT_EQ(registry.initialize(), 0u);
    std::string identity;
    // One string carries base, attribute and, after the "!", the filter. The attribute's value
    // comes back as the identity.
    EXPECT_EQ(registry.search("userreg base='ou=people,dc=a,dc=b' attr 'mail' !(uid=u1)",
                              &identity),
              0u);
    EXPECT_EQ(identity, "u1@a.b");
    // Emptied so that the last check shows the failed search left nothing behind, rather than
    // seeing the earlier result.
    identity.clear();
    // At this level a missing user is reported as a general error and not with the adapter's own
    // status.
    EXPECT_EQ(registry.search("userreg base='ou=people,dc=a,dc=b' attr 'mail' !(uid=nobody)",
                              &identity),
              CERTMAP_E_GENERAL);
    EXPECT_EQ(identity, "");
}

TEST_F(RspiAdapterTest, StaleUsersAreRemovedOnlyWhenAsked) {
    // The policy server is the registry of the first instance ("o=example"): kadmin may manage
    // its users; gone and kept are policy users whose directory entries are deleted objects.
    kstest::Slapd& policy = *s_servers[0];
    std::string why;
    // This kadmin is a separate entry from the bind account below dc=a,dc=b. Both have the same
    // password because the adapter uses its bind identity for the administration login as well.
    // gone has an entry beneath it, so removing the user must take that along: a directory does
    // not delete an entry that still has children by a plain delete.
    ASSERT_TRUE(policy.add(
        std::string("dn: uid=kadmin,o=example\nobjectClass: inetOrgPerson\nuid: kadmin\n") +
            "cn: kadmin\nsn: K\nuserPassword: " + kPassword + "\n\n" +
            "dn: cn=kq-admin,o=example\nobjectClass: groupOfNames\ncn: kq-admin\n"
            "member: uid=kadmin,o=example\n\n"
            "dn: uid=gone,o=example\nobjectClass: inetOrgPerson\nuid: gone\ncn: gone\nsn: G\n\n"
            "dn: cn=r:web,uid=gone,o=example\nobjectClass: applicationProcess\ncn: r:web\n\n"
            "dn: uid=kept,o=example\nobjectClass: inetOrgPerson\nuid: kept\ncn: kept\nsn: K\n\n",
        &why))
        << why;
    // Goes into the directory below dc=a,dc=b, hence the other administrator's DN; the entries
    // above belong to "o=example". gone needs no such step, as directory_ldif already holds it.
    ASSERT_TRUE(policy.add(person("kept", "kept@a.b", "cn=keptDEL:77,cn=Deleted Objects,dc=a,dc=b"),
                           &why, policy.second_admin_dn()))
        << why;
    std::ofstream(s_dir + "/policy.conf")
        << "[acl:mgmt]\ngroup:kq-admin = Tm\n[object:/Management]\nacl = mgmt\n";
    // The environment and the registry choice must be in place before the settings are reloaded,
    // and the old registry dropped after that, so that the registry fetched below reflects them.
    setenv("KS_KSAUTHZN_POLICY_FILE", (s_dir + "/policy.conf").c_str(), 1);
    policy.use_as_registry();
    ks_settings_reload();
    ksreg::reset_registry();
    ksreg::Registry* reg = ksreg::registry();
    ASSERT_NE(reg, nullptr);

    // kept is searched with the setting absent and with "no", to show that both leave the policy
    // user alone. Only the last row removes one.
    struct Case {
        const char* uid;
        const char* setting;
        bool removed;
    } cases[] = {
        {"kept", "", false},
        {"kept", "delete-stale-users = no\n", false},
        {"gone", "delete-stale-users = yes\n", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        rspi_handle h = nullptr;
        // The counter gives each row a file of its own: stale1.conf, stale2.conf and stale3.conf.
        std::string file = adapter_file("stale" + std::to_string(++n) + ".conf",
                                        host_of(policy), s_sealed, c.setting);
        ASSERT_EQ(rspi_initialize(&h, file.c_str(), nullptr, "Default"), RSPI_SUCCESS) << c.setting;
        rspi_user* u = rspi_alloc_user();
        std::string filter = std::string("(uid=") + c.uid + ")";
        // The attribute asked for is uid, not mail, because the value delivered is the name under
        // which the policy user is removed. The status is the same in all three rows, so only the
        // registry can tell whether a removal took place.
        EXPECT_EQ(rspi_search_for_user(h, u, "ou=people,dc=a,dc=b", "uid", filter.c_str()),
                  RSPI_REGISTRY_NOUSER)
            << c.setting;
        EXPECT_STREQ(u->name, c.uid);
        rspi_free_user(u);
        ksreg::User user;
        EXPECT_EQ(reg->find_user(c.uid, &user), c.removed ? ksreg::REG_NO_SUCH_OBJECT : ksreg::REG_OK)
            << c.setting;
        EXPECT_EQ(rspi_terminate(h), RSPI_SUCCESS);
    }
    ksreg::User user;
    // The removal must have taken the named user only and left the administrator.
    EXPECT_EQ(reg->find_user("kadmin", &user), ksreg::REG_OK);
    // A user the registry does not hold is not "deleted".
    kqadmin_context ctx = nullptr;
    // These calls answer 1 for success and 0 for failure, unlike the RSPI statuses, where 0 is
    // success. The reason for a failure is in the response.
    ASSERT_EQ(kqadmin_context_createdefault2("kadmin", kPassword, "Default", &ctx, nullptr), 1);
    kqadmin_response resp = nullptr;
    EXPECT_EQ(kqadmin_user_delete2(ctx, "gone", 1, &resp), 0);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), static_cast<uint32_t>(KQADMIN_E_NO_USER));
    kqadmin_free(resp);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    // Undone together with the registry, so that later tests in this process do not run on this
    // policy.
    unsetenv("KS_KSAUTHZN_POLICY_FILE");
    ksreg::reset_registry();
}

TEST_F(RspiAdapterTest, StoppedControllerAnsweredByTheOther) {
    rspi_handle h = nullptr;
    std::string file = adapter_file("stop.conf",
                                    host_of(*s_servers[0]) + "|" + host_of(*s_servers[1]), s_sealed);
    ASSERT_EQ(rspi_initialize(&h, file.c_str(), nullptr, nullptr), RSPI_SUCCESS);
    // Stopped only after initialisation, so the pool is already open when its first controller
    // falls silent. A stopped process keeps its sockets open, so the client sees no error, just no
    // answer.
    ASSERT_TRUE(s_servers[0]->pause());
    // The search on the stopped controller runs out of time; the rebuilt pool skips the
    // controller that does not answer its bind, and the other one answers.
    rspi_user* u = rspi_alloc_user();
    uint32_t st = rspi_search_for_user(h, u, "ou=people,dc=a,dc=b", "mail", "(uid=u1)");
    // The controller is resumed before the result is checked, and the status kept until then,
    // because it is shared with the other tests.
    ASSERT_EQ(kill(s_servers[0]->pid(), SIGCONT), 0);
    EXPECT_EQ(st, RSPI_SUCCESS);
    EXPECT_STREQ(u->name, "u1@a.b");
    rspi_free_user(u);
    EXPECT_EQ(rspi_terminate(h), RSPI_SUCCESS);
}

// 64 threads make 4 searches each, 256 in all, over a pool limited to two connections. Running out
// of time while waiting is allowed; an answer meant for another thread is not.
TEST_F(RspiAdapterTest, ManyThreadsOverTwoConnections) {
    rspi_handle h = nullptr;
    std::string file = adapter_file("threads.conf", host_of(*s_servers[1]), s_sealed);
    ASSERT_EQ(rspi_initialize(&h, file.c_str(), nullptr, nullptr), RSPI_SUCCESS);
    std::atomic<int> answered{0}, timed_out{0}, wrong{0};
    std::atomic<long> slowest_ms{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                // Neighbouring threads ask for different users at each step: thread 0 starts with
                // u1, thread 1 with nomail. Mixed-up answers would then show in the DN.
                const char* uid = (t + i) % 2 == 0 ? "u1" : "nomail";
                std::string filter = std::string("(uid=") + uid + ")";
                rspi_user* u = rspi_alloc_user();
                auto t0 = std::chrono::steady_clock::now();
                uint32_t st = rspi_search_for_user(h, u, "ou=people,dc=a,dc=b", "mail",
                                                   filter.c_str());
                long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - t0)
                                                .count());
                long seen = slowest_ms.load();
                // Keeps the maximum without a lock. A failed exchange reloads seen: with ms 50 and
                // seen 30, if another thread stores 70 first, seen becomes 70 and the loop ends.
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
                std::string dn = std::string("uid=") + uid + ",ou=people,dc=a,dc=b";
                if (st == RSPI_SERVER_DOWN) {
                    ++timed_out;
                } else if (st == RSPI_SUCCESS && u->dn != nullptr && dn == u->dn) {
                    ++answered;
                } else {
                    ++wrong;
                }
                rspi_free_user(u);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load() + timed_out.load(), 256);
    // Without this, a run in which each search timed out would pass the two checks above.
    EXPECT_GT(answered.load(), 0);
    // A taker waits at most the client time-out (2 s) for a connection, then searches in as
    // much; with the second pass, no call lasts beyond four bounds.
    EXPECT_LT(slowest_ms.load(), 8000 + 2000);
    EXPECT_EQ(rspi_terminate(h), RSPI_SUCCESS);
}

TEST_F(RspiAdapterTest, LdapsWithTheConfiguredKeyDatabase) {
    // The SSL settings of the file (key database with a sealed password, the protocols the
    // flags allow) reach the connections: the controller's ldaps:// port answers, its plain
    // port does not.
    const std::string dir = s_dir + "/tls";
    std::filesystem::create_directories(dir);
    // Makes a test authority, a server certificate signed by it, and a key database holding only
    // the authority's certificate. The address goes into subjectAltName because the client
    // connects by address and not by name. The steps are joined with "&&", so any failure shows in
    // the exit status.
    const std::string make =
        "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test-ca -days 2 "
        "-keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes "
        "-subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr "
        "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem "
        "2>/dev/null && openssl pkcs12 -export -nokeys -in ca.pem -passout pass:kdbpw "
        "-out keys.p12";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // A server of its own, as the shared ones are started without TLS.
    kstest::Slapd server;
    server.use_tls(dir + "/server.pem", dir + "/server.key");
    server.add_suffix(kSuffix);
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    ASSERT_TRUE(server.add(directory_ldif(), &why, server.second_admin_dn())) << why;
    std::string kdb_pwd;
    ASSERT_TRUE(ks_obfuscate_value("kdbpw", &kdb_pwd));
    const std::string ssl = "usessl = yes\nssl-keyfile = " + dir + "/keys.p12\nssl-keyfile-pwd = " +
                            kdb_pwd + "\ntls-v12-enable = yes\n";
    // The scheme is removed because the host list takes bare hosts; it is "usessl = yes" that
    // turns TLS on.
    const std::string tls_host = server.ldaps_uri().substr(std::string("ldaps://").size());
    rspi_handle h = nullptr;
    ASSERT_EQ(rspi_initialize(&h, adapter_file("tls.conf", tls_host, s_sealed, ssl).c_str(),
                              nullptr, nullptr),
              RSPI_SUCCESS);
    rspi_user* u = rspi_alloc_user();
    EXPECT_EQ(rspi_search_for_user(h, u, "ou=people,dc=a,dc=b", "mail", "(uid=u1)"),
              RSPI_SUCCESS);
    EXPECT_STREQ(u->name, "u1@a.b");
    rspi_free_user(u);
    EXPECT_EQ(rspi_terminate(h), RSPI_SUCCESS);
    h = nullptr;
    // The same SSL settings aimed at the plain port must fail, which shows that the adapter does
    // not fall back to an unencrypted connection.
    EXPECT_EQ(rspi_initialize(&h, adapter_file("tls-plain.conf", host_of(server), s_sealed, ssl).c_str(),
                              nullptr, nullptr),
              RSPI_SERVER_DOWN);
    EXPECT_EQ(h, nullptr);
}

}  // namespace
