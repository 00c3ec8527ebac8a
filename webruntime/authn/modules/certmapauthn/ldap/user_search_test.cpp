// The user look-up against real slapd instances: one entry, none, several, a deleted directory
// object, a directory that fails, and a second pass on a rebuilt pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/rspi_status.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/authn/modules/certmapauthn/ldap/user_search.h"

namespace {

// Falls back to the current directory when the variable is not set.
std::string build_dir() {
    const char* dir = std::getenv("KS_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

// Cuts the scheme off the URI, leaving the host form that open() hands to the pool.
std::string host_of(const kstest::Slapd& s) { return s.uri().substr(s.uri().find("//") + 2); }

const char kBindDn[] = "cn=binder,o=example";
// Gets the same kind of entry as the binder in directory_ldif(), so the size limit tied to this
// identity does not come from the test data.
const char kLimitedDn[] = "cn=limited,o=example";
const char kPassword[] = "binder-pw";
const char kPeople[] = "ou=people,o=example";

// Entries carry distinguishedName as the directory's users do (through extensibleObject).
std::string person(const std::string& uid, const std::string& mail, const std::string& dn) {
    // An empty mail leaves the attribute out altogether, which gives the entry without a name. The
    // blank line at the end closes the LDIF record; without it the next entry would run into this
    // one.
    std::string ldif = "dn: uid=" + uid + ",ou=people,o=example\nobjectClass: inetOrgPerson\n"
                       "objectClass: extensibleObject\nuid: " + uid + "\ncn: " + uid +
                       "\nsn: " + uid + "\n";
    if (!mail.empty()) {
        ldif += "mail: " + mail + "\n";
    }
    return ldif + "distinguishedName: " + dn + "\n\n";
}

std::string directory_ldif() {
    std::string ldif;
    for (const char* dn : {kBindDn, kLimitedDn}) {
        // The cn value is cut from the DN so that it matches the RDN: in "cn=binder,o=example" the
        // comma is at 9, so 6 characters from position 3 give "binder".
        ldif += std::string("dn: ") + dn + "\nobjectClass: person\ncn: " +
                std::string(dn).substr(3, std::string(dn).find(',') - 3) +
                "\nsn: B\nuserPassword: " + kPassword + "\n\n";
    }
    // The container comes before the people, since an entry can only be added below an existing
    // parent.
    ldif += "dn: ou=people,o=example\nobjectClass: organizationalUnit\nou: people\n\n";
    ldif += person("u1", "u1@example.com", "uid=u1,ou=people,o=example");
    // u2 and u3 share one mail address, so a filter on it matches two entries.
    ldif += person("u2", "shared@example.com", "uid=u2,ou=people,o=example");
    ldif += person("u3", "shared@example.com", "uid=u3,ou=people,o=example");
    ldif += person("nomail", "", "uid=nomail,ou=people,o=example");
    // The entry itself sits under ou=people, where the one-level search finds it; only its
    // distinguishedName value carries the deletion mark.
    ldif += person("gone", "gone@example.com", "cn=goneDEL:5d2c,cn=Deleted Objects,o=example");
    return ldif;
}

// The two servers live for the whole suite and are shared by its tests, so a test that halts one
// has to resume it. Each test opens and frees its own pool.
class UserSearchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The environment is prepared first, so that the settings reload and the library
        // initialization below already see it.
        unsetenv(ADLDAP_CLIENT_LIB_ENV);
        setenv("KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME",
               (build_dir() + "/xrmldap").c_str(), 1);
        // The process id keeps test processes running side by side from sharing, and deleting, one
        // key file.
        s_key_file = build_dir() + "/certmap-ldap-" + std::to_string(getpid()) + ".key";
        std::ofstream(s_key_file) << std::string(64, 'b') << "\n";
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", s_key_file.c_str(), 1);
        ks_settings_reload();
        ASSERT_EQ(ad_ldap_lib_init(), RSPI_SUCCESS);
        std::string why;
        // The loop variable is a reference to the pointer, so the new server is stored in
        // s_servers. Both servers load the same entries, which lets either one answer for the
        // other.
        for (auto*& s : s_servers) {
            s = new kstest::Slapd();
            ASSERT_TRUE(s->start(&why)) << why;
            ASSERT_TRUE(s->add(directory_ldif(), &why)) << why;
        }
    }
    static void TearDownTestSuite() {
        for (auto*& s : s_servers) {
            // Deleting a null pointer does nothing, so this also works when the set-up stopped
            // before the second server was made.
            delete s;
            s = nullptr;
        }
        std::remove(s_key_file.c_str());
    }

    // Opens a pool that the caller frees with ad_ldap_pool_free. Several hosts are joined with
    // "|". The check is an EXPECT because ASSERT needs a function returning void; callers
    // therefore test the pointer themselves.
    static ad_ldap_handle_pool* open(const std::string& hosts, const char* bind_dn = kBindDn) {
        ad_ldap_pool_settings settings;
        settings.maxConnections = 2;
        // Kept small so that the test with a halted server does not wait long for the first pass
        // to give up.
        settings.ldapClientTimeout = 1;
        ad_ldap_handle_pool* pool = nullptr;
        EXPECT_EQ(ad_ldap_pool_open(settings, "o=example", hosts, bind_dn, kPassword, &pool),
                  RSPI_SUCCESS);
        return pool;
    }

    static kstest::Slapd* s_servers[2];
    static std::string s_key_file;
};

kstest::Slapd* UserSearchTest::s_servers[2] = {nullptr, nullptr};
std::string UserSearchTest::s_key_file;

TEST_F(UserSearchTest, Searches) {
    ad_ldap_handle_pool* pool = open(host_of(*s_servers[0]));
    ASSERT_NE(pool, nullptr);
    // One row per outcome. The deleted entry returns 10 and still expects a name and DN, because
    // read_entry fills the record before it judges the mark. The entry without mail is a success
    // with has_name false.
    struct Case {
        const char* base;
        const char* filter;
        uint32_t status;
        const char* name;  // null: none written
        const char* dn;
    } cases[] = {
        {kPeople, "(uid=u1)", 0, "u1@example.com", "uid=u1,ou=people,o=example"},
        {kPeople, "(mail=shared@example.com)", RSPI_MULTIPLE_USERS, nullptr, ""},
        {kPeople, "(uid=nobody)", RSPI_REGISTRY_NOKSUSER, nullptr, ""},
        {kPeople, "(uid=nomail)", 0, nullptr, "uid=nomail,ou=people,o=example"},
        {kPeople, "(uid=gone)", RSPI_REGISTRY_NOUSER, "gone@example.com",
         "cn=goneDEL:5d2c,cn=Deleted Objects,o=example"},
        // One level below the base only.
        {"o=example", "(uid=u1)", RSPI_REGISTRY_NOKSUSER, nullptr, ""},
        {"ou=missing,o=example", "(uid=u1)", RSPI_REGISTRY_NOKSUSER, nullptr, ""},
        // A failing search is reported, not taken for a missing user.
        {kPeople, "(uid=u1", RSPI_REGISTRY_IOERROR, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.filter);
        // A fresh record for each row: a name left from an earlier row would be kept, since
        // return_registry_id is false.
        certmap_found_user user;
        EXPECT_EQ(certmap_search_user(pool, c.base, "mail", c.filter, false, nullptr, &user),
                  c.status);
        EXPECT_EQ(user.has_name, c.name != nullptr);
        EXPECT_EQ(user.name, c.name != nullptr ? c.name : "");
        EXPECT_EQ(user.dn, c.dn);
    }
    // Shows that the leases were returned on every path above, the failing search included.
    EXPECT_EQ(pool->inUse, 0);
    ad_ldap_pool_free(pool);
}

TEST_F(UserSearchTest, DeletedObjectDeletesOnlyWhenAskedFor) {
    ad_ldap_handle_pool* pool = open(host_of(*s_servers[0]));
    ASSERT_NE(pool, nullptr);
    std::vector<std::string> deleted;
    certmap_stale_user_fn remove = [&](const std::string& name) {
        deleted.push_back(name);
        return 0u;
    };
    certmap_found_user kept;
    // Captures only the search without a callback, whose warning goes to stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(certmap_search_user(pool, kPeople, "mail", "(uid=gone)", false, nullptr, &kept),
              RSPI_REGISTRY_NOUSER);
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("cn=goneDEL:5d2c"), std::string::npos) << warning;
    EXPECT_TRUE(deleted.empty());

    certmap_found_user removed;
    EXPECT_EQ(certmap_search_user(pool, kPeople, "mail", "(uid=gone)", false, remove, &removed),
              RSPI_REGISTRY_NOUSER);
    // The callback gets the mail value, the attribute asked for, not the uid used in the filter.
    EXPECT_EQ(deleted, std::vector<std::string>{"gone@example.com"});
    // A live user is never deleted.
    certmap_found_user live;
    EXPECT_EQ(certmap_search_user(pool, kPeople, "mail", "(uid=u1)", false, remove, &live), 0u);
    // Still the one deletion from the search before.
    EXPECT_EQ(deleted.size(), 1u);
    ad_ldap_pool_free(pool);
}

TEST_F(UserSearchTest, ArrivingNameKeptUnlessRegistryIdAsked) {
    ad_ldap_handle_pool* pool = open(host_of(*s_servers[0]));
    ASSERT_NE(pool, nullptr);
    // The same record and entry are used both times, so the flag alone decides which name is left.
    for (bool registry_id : {false, true}) {
        certmap_found_user user;
        user.name = "arrived";
        user.has_name = true;
        EXPECT_EQ(certmap_search_user(pool, kPeople, "mail", "(uid=u1)", registry_id, nullptr,
                                      &user),
                  0u);
        EXPECT_EQ(user.name, registry_id ? "u1@example.com" : "arrived");
    }
    ad_ldap_pool_free(pool);
}

// The filter matches all five people. Bound as the limited identity, the search must end as an I/O
// error and not as several users or none.
TEST_F(UserSearchTest, SizeLimitIsAFailureNotAMissingUser) {
    ad_ldap_handle_pool* pool = open(host_of(*s_servers[0]), kLimitedDn);
    ASSERT_NE(pool, nullptr);
    certmap_found_user user;
    EXPECT_EQ(certmap_search_user(pool, kPeople, "mail", "(objectClass=inetOrgPerson)", false,
                                  nullptr, &user),
              RSPI_REGISTRY_IOERROR);
    ad_ldap_pool_free(pool);
}

TEST_F(UserSearchTest, StoppedServerAnsweredByTheOtherOnTheSecondPass) {
    // The halted server is listed first, so the first pass meets it and fails; the pool is then
    // rebuilt and the second pass reaches the other host.
    ad_ldap_handle_pool* pool = open(host_of(*s_servers[0]) + "|" + host_of(*s_servers[1]));
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(s_servers[0]->pause());
    certmap_found_user user;
    uint32_t st = certmap_search_user(pool, kPeople, "mail", "(uid=u1)", false, nullptr, &user);
    // The host is copied and the server resumed before the checks, because later tests and the
    // teardown use the same process.
    std::string host = pool->currentHost;
    kill(s_servers[0]->pid(), SIGCONT);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(user.name, "u1@example.com");
    EXPECT_EQ(host, host_of(*s_servers[1]));
    ad_ldap_pool_free(pool);
}

// In the first row the mark follows an escaped newline, written as backslash, 0, A. In
// "cn=ab:del:1" the first colon is at 5, so "=ab:" is compared and the later "del:" does not
// count. "EL:" has too few characters before its colon.
TEST(DeletedDn, Marks) {
    struct Case {
        const char* dn;
        bool deleted;
    } cases[] = {
        {"cn=gone\\0ADEL:5d2c,cn=Deleted Objects,dc=a,dc=b", true},
        {"CN=x\\0Adel:1,DC=a", true},
        {"DEL:1", true},
        {"cn=a:b,dc=a", false},
        {"cn=ab:del:1,dc=a", false},
        {"cn=delete,dc=a", false},
        {"EL:", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(certmap_is_deleted_dn(c.dn), c.deleted) << c.dn;
    }
}

}  // namespace
