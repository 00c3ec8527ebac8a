#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ksira/ksira.h"
#include "platform/ksira/registry.h"

namespace {

// A test's own directory below /tmp, removed with everything in it when the test ends.
struct TestDir {
    std::string path;
    explicit TestDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            path = tmpl;
    }
    ~TestDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

TEST(RegistryText, Escaping) {
    EXPECT_EQ(ksreg::ldap_filter_escape("a*)(uid=*"), "a\\2a\\29\\28uid=\\2a");
    EXPECT_EQ(ksreg::ldap_filter_escape(std::string("x\\\0y", 4)), "x\\5c\\00y");
    EXPECT_EQ(ksreg::ldap_dn_escape("Smith, John+1"), "Smith\\, John\\+1");
    EXPECT_EQ(ksreg::ldap_dn_escape(" #lead"), "\\ #lead");
    EXPECT_EQ(ksreg::ldap_dn_escape("#x "), "\\#x\\ ");
}

TEST(RegistryText, PasswordHashes) {
    std::string h = ksreg::hash_password("pw", 1000);
    EXPECT_EQ(h.rfind("$pbkdf2-sha256$1000$", 0), 0u);
    EXPECT_TRUE(ksreg::verify_password("pw", h));
    EXPECT_FALSE(ksreg::verify_password("pW", h));
    EXPECT_NE(h, ksreg::hash_password("pw", 1000));  // salted
    for (const char* bad : {"", "pw", "$pbkdf2-sha256$0$00$00", "$pbkdf2-sha256$10$zz$00"}) {
        EXPECT_FALSE(ksreg::verify_password("pw", bad)) << bad;
    }
}

class FileRegistryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ksira_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, 'a') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        std::string enc;
        ASSERT_TRUE(ksreg::encrypt_secret("backend-pw", &enc));
        EXPECT_EQ(enc.find("backend-pw"), std::string::npos);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\npassword = "
            << ksreg::hash_password("secret", 1000)
            << "\ngroup = staff\nattr.mail = a@example.com\nattr.mail = alice@example.com\n"
            << "[group:staff]\ndn = cn=staff,o=example\nuuid = aaaaaaaa-2222-4333-8444-555555555555\n"
            << "[rescred:alice]\nr:backend = alice-id " << enc << "\n"
            << "[resource-group:rg]\nmember = backend\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static std::string dir;
};
std::string FileRegistryTest::dir;

TEST_F(FileRegistryTest, IraCalls) {
    EXPECT_EQ(ira_enabled(), 0);
    char* dn = nullptr;
    ASSERT_EQ(ira_get_dn_utf8(0, "Alice", &dn), 0u);
    EXPECT_STREQ(dn, "cn=alice,o=example");
    const char* names[] = {"mail", nullptr};
    ira_entry* e = nullptr;
    ASSERT_EQ(ira_get_user_attrs(dn, names, &e), 0u);
    const char* const* v = ira_get_attr_values(e, "MAIL");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v[0], "a@example.com");
    EXPECT_STREQ(v[1], "alice@example.com");
    EXPECT_EQ(v[2], nullptr);
    ira_free_entry2(e);
    free(dn);
    EXPECT_EQ(ira_get_dn_utf8(0, "nobody", &dn), 32u);

    uint32_t st = 1;
    ira_group* g = ira_dn_to_group2("Default", "cn=staff,o=example", &st, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->uuid, "aaaaaaaa-2222-4333-8444-555555555555");
    ira_free_group(g);
    EXPECT_EQ(ira_dn_to_group2("Default", "cn=none", &st, nullptr), nullptr);
    EXPECT_EQ(st, IRA_E_GROUP_NOT_FOUND);

    std::string id;
    std::string pw;
    ASSERT_EQ(ksreg::registry()->get_rescred("alice", "r:backend", &id, &pw), 0u);
    EXPECT_EQ(id, "alice-id");
    EXPECT_EQ(pw, "backend-pw");
    EXPECT_EQ(ksreg::registry()->get_rescred("alice", "r:other", &id, &pw), 32u);
}

TEST(RegistryFile, SampleRegistryLoads) {
    setenv("KS_KSIRA_REGISTRY_FILE",
           (std::string(std::getenv("KS_SOURCE_DIR")) + "/data/security/ks-registry.conf").c_str(), 1);
    ksreg::reset_registry();
    ASSERT_NE(ksreg::registry(), nullptr);
    ksreg::Group g;
    EXPECT_EQ(ksreg::registry()->find_group("kq-admin", &g), 0u);
    ksreg::Login login = ksreg::registry()->password_login("sec_master", "anything");
    EXPECT_EQ(login.status, ksreg::REG_INVALID_CREDENTIALS);  // no password set
    ksreg::reset_registry();
}

// A saved group is there at once and after the file is read again; a known group keeps its
// other entries and gets one description; texts that could forge lines are refused. The file
// rewritten keeps its mode and (run by root) its owner and group: a server that runs as
// another account (nobody here) still reads the registry that root changed.
TEST(RegistryFile, SavedGroupsSurviveARead) {
    char tmpl[] = "/tmp/ksira_groups_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string file = dir + "/r.conf";
    std::ofstream(file) << "[group:Staff]\ndescription = old\nuuid = u-1\ndescription = older\n"
                        << "[user:a]\ngroup = staff\n";
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    ASSERT_EQ(chown(file.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    setenv("KS_KSIRA_REGISTRY_FILE", file.c_str(), 1);
    ksreg::reset_registry();
    ksreg::Registry* r = ksreg::registry();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->save_group("staff", "new"), 0u);
    EXPECT_EQ(r->save_group("su-admins", "may switch"), 0u);
    EXPECT_EQ(r->save_group("x\n[user:evil]", "d"), ksreg::REG_UNWILLING);
    EXPECT_EQ(r->save_group("y", "d\npassword = x"), ksreg::REG_UNWILLING);
    ksreg::Group g;
    ASSERT_EQ(r->find_group("SU-ADMINS", &g), 0u);
    EXPECT_EQ(g.description, "may switch");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(std::make_tuple(st.st_mode & 07777, st.st_uid, st.st_gid),
              std::make_tuple(mode_t{0640}, owner, group));
    std::string made_uuid = g.uuid;
    EXPECT_EQ(made_uuid.size(), 36u);

    ksreg::reset_registry();
    r = ksreg::registry();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->find_group("staff", &g), 0u);
    EXPECT_EQ(g.description, "new");
    EXPECT_EQ(g.uuid, "u-1");
    ASSERT_EQ(r->find_group("su-admins", &g), 0u);
    EXPECT_EQ(g.uuid, made_uuid);
    EXPECT_EQ(r->find_group("y", &g), 32u);
    ksreg::User u;
    ASSERT_EQ(r->find_user("a", &u), 0u);
    EXPECT_EQ(u.groups, std::vector<std::string>{"staff"});
    ksreg::reset_registry();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// A name that has no usable hash (not in the file, or a user without a password) is checked
// against a stand-in of the iterations that most users' hashes have, after each reading of
// the file; nothing matches the stand-in, not even an empty password.
TEST(RegistryFile, ANameWithoutAHashCostsWhatMostUsersDo) {
    TestDir made("ksira_stand_in");
    const std::string file = made.path + "/r.conf";
    setenv("KS_KSIRA_REGISTRY_FILE", file.c_str(), 1);
    const struct {
        std::vector<uint32_t> users;  // the users' hashes' iterations
        uint64_t stand_in;
    } cases[] = {
        {{1000, 2000, 1000}, 1000},
        {{3000}, 3000},
        {{2000, 1000}, 2000},  // a tie: the dearer
        {{}, 100000},          // no user with a password: the hashes' default
    };
    for (const auto& c : cases) {
        std::ofstream out(file);
        for (size_t i = 0; i < c.users.size(); ++i) {
            out << "[user:u" << i << "]\npassword = " << ksreg::hash_password("pw", c.users[i])
                << "\n";
        }
        out << "[user:nopw]\n";
        out.close();
        ksreg::reset_registry();
        ksreg::Registry* r = ksreg::registry();
        ASSERT_NE(r, nullptr);
        for (const char* name : {"nobody", "nopw"}) {
            for (const char* password : {"pw", ""}) {
                SCOPED_TRACE(std::string(name) + "/" + password + " of " +
                             std::to_string(c.users.size()) + " users");
                const uint64_t before = ksreg::password_hash_work();
                EXPECT_EQ(r->password_login(name, password).status,
                          ksreg::REG_INVALID_CREDENTIALS);
                EXPECT_EQ(ksreg::password_hash_work() - before, c.stand_in);
            }
        }
    }
    ksreg::reset_registry();
}

// The lockout table counts any name, in any case, and stays within its size: a new name makes
// room by the name not locked out whose last failure is the oldest, so a flood of other names
// cannot reset the count of a name it holds, nor unlock a locked-out name, which stays locked
// out until its lock time ends; when every name held is locked out, a name it does not hold is
// refused as locked out until a lock ends.
TEST(LockoutTable, CountsAnyNameWithinItsSize) {
    ksreg::LockoutTable table;
    const int64_t now = 1000000;
    EXPECT_FALSE(table.fail("Nobody", 2, 60, now));
    EXPECT_TRUE(table.fail("NOBODY", 2, 60, now));
    EXPECT_TRUE(table.locked("nobody", now + 59));
    EXPECT_FALSE(table.locked("nobody", now + 60));
    table.succeed("nObOdY");
    EXPECT_EQ(table.size(), 0u);

    // The name under attack fails between floods of other names, each as many as the table
    // holds besides it: its count stands, and its third failure locks it out.
    const size_t full = ksreg::LockoutTable::kMaxNames;
    auto flood = [&table](const char* prefix, size_t count, int64_t at) {
        for (size_t i = 1; i <= count; ++i) {
            table.fail(prefix + std::to_string(i), 3, 60, at);
        }
    };
    EXPECT_FALSE(table.fail("victim", 3, 60, now));
    flood("a", full - 1, now);
    EXPECT_FALSE(table.fail("Victim", 3, 60, now));
    flood("b", full - 1, now);
    ASSERT_EQ(table.size(), full);
    EXPECT_TRUE(table.fail("VICTIM", 3, 60, now));
    // The second flood's first name had the oldest failure: the next new name took its place.
    table.fail("next", 3, 60, now);
    EXPECT_TRUE(table.fail("b2", 2, 60, now));   // its count was held
    EXPECT_FALSE(table.fail("b1", 2, 60, now));  // counted again from nothing

    // The locked-out victim stays locked out through floods of twice the table's size, and
    // its failures meanwhile neither lengthen its lock nor count afterwards.
    flood("c", 2 * full, now + 10);
    EXPECT_TRUE(table.locked("victim", now + 10));
    EXPECT_TRUE(table.fail("victim", 3, 60, now + 20));
    flood("d", 2 * full, now + 30);
    EXPECT_TRUE(table.locked("victim", now + 59));
    EXPECT_EQ(table.size(), full);
    EXPECT_FALSE(table.locked("victim", now + 60));
    EXPECT_FALSE(table.fail("victim", 3, 60, now + 60));  // counted afresh: one of three
    EXPECT_FALSE(table.fail("victim", 3, 60, now + 60));
    flood("e", full - 1, now + 60);  // a name whose lock ended is counted as any other
    EXPECT_TRUE(table.fail("victim", 3, 60, now + 60));

    // Every name held locked out, the first 16 until now + 60, the others until now + 90: a
    // name the table does not hold is refused as locked out, counts nothing and drops no one.
    table.clear();
    for (size_t i = 0; i < full; ++i) {
        table.fail("held" + std::to_string(i), 1, 60, i < 16 ? now : now + 30);
    }
    ASSERT_EQ(table.size(), full);
    EXPECT_TRUE(table.locked("late", now + 30));
    EXPECT_TRUE(table.fail("late", 5, 60, now + 30));
    EXPECT_TRUE(table.locked("held0", now + 59));
    EXPECT_TRUE(table.locked("held" + std::to_string(full - 1), now + 59));
    EXPECT_EQ(table.size(), full);
    // Once a lock has ended, that name makes room: the new name is counted.
    EXPECT_FALSE(table.locked("late", now + 60));
    EXPECT_FALSE(table.fail("late", 2, 60, now + 60));
    EXPECT_TRUE(table.fail("late", 2, 60, now + 60));
    EXPECT_TRUE(table.locked("held16", now + 60));
    EXPECT_EQ(table.size(), full);
}

TEST(RegistryFile, UnreadableFileNamesFileAndLine) {
    TestDir made("ksira_bad");
    const std::string& dir = made.path;
    std::ofstream(dir + "/r.conf") << "[user:a]\npassword = clear-text\n";
    setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/r.conf").c_str(), 1);
    ksreg::reset_registry();
    testing::internal::CaptureStderr();
    uint32_t st = 0;
    EXPECT_EQ(ksreg::registry(&st), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir + "/r.conf:2: password must be"), std::string::npos) << err;
    ksreg::reset_registry();
}

// A registry that is configured but cannot be used still counts as enabled, so the
// time-of-day check refuses everyone; with no registry at all there is nothing to check.
TEST(RegistryFile, TimeOfDayFailsClosedWhenTheFileCannotBeUsed) {
    char tmpl[] = "/tmp/ksira_tod_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::ofstream(dir + "/bad.conf") << "[user:a]\npassword = clear-text\n";
    std::ofstream(dir + "/good.conf") << "[user:a]\ndn = cn=a,o=example\n";
    setenv("KS_INSTALL_ROOT", dir.c_str(), 1);  // no etc/ks-registry.conf below it
    struct Case {
        const char* file;  // null: none named
        bool enabled;
        uint32_t tod;
    } cases[] = {
        {"bad.conf", true, IRA_E_TOD_DENIED},
        {"missing.conf", true, IRA_E_TOD_DENIED},
        {"good.conf", true, 1},
        {nullptr, false, IRA_E_TOD_DENIED},
    };
    for (const Case& c : cases) {
        if (c.file != nullptr) {
            setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/" + c.file).c_str(), 1);
        } else {
            unsetenv("KS_KSIRA_REGISTRY_FILE");
        }
        ksreg::reset_registry();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ira_enabled() == 0, c.enabled) << (c.file ? c.file : "none");
        EXPECT_EQ(ira_policy_check_tod("a"), c.tod) << (c.file ? c.file : "none");
        // The registry name names the same user.
        EXPECT_EQ(ira_policy_check_tod("cn=a,o=example"), c.tod) << (c.file ? c.file : "none");
        testing::internal::GetCapturedStderr();
    }
    unsetenv("KS_INSTALL_ROOT");
    ksreg::reset_registry();
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace

// Token cards: the kind, algorithm, digits, period or counter and a sealed seed; a seed in
// clear is refused, and the message that says so does not repeat it.
TEST(RegistryText, TokenCards) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"totp sha1 6 30 enc:AAAA", true},
        {"HOTP SHA512 8 12 enc:AAAA", true},
        {"totp sha256 9 60 enc:AAAA", true},
        {"totp md5 6 30 enc:AAAA", false},
        {"totp sha1 5 30 enc:AAAA", false},
        {"totp sha1 10 30 enc:AAAA", false},
        {"totp sha1 6 0 enc:AAAA", false},
        {"hotp sha1 6 -1 enc:AAAA", false},
        {"totp sha1 6 30", false},
        {"totp sha1 6 30 3132333435363738393031323334353637383930", false},
        {"push sha1 6 30 enc:AAAA", false},
    };
    for (const Case& c : cases) {
        ksreg::TokenCard card;
        std::string why;
        EXPECT_EQ(ksreg::parse_token_card(c.text, &card, &why), c.ok) << c.text;
        EXPECT_EQ(why.find("3132333435"), std::string::npos);
    }
    ksreg::TokenCard card;
    std::string why;
    ASSERT_TRUE(ksreg::parse_token_card("hotp sha512 8 12 enc:AAAA", &card, &why));
    EXPECT_FALSE(card.totp);
    EXPECT_EQ(card.algorithm, "sha512");
    EXPECT_EQ(card.digits, 8u);
    EXPECT_EQ(card.counter, 12u);

    TestDir made("ksira_token");
    const std::string& dir = made.path;
    std::ofstream(dir + "/r.conf") << "[user:a]\ntoken-card = totp sha1 6 30 seed-in-clear\n";
    setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/r.conf").c_str(), 1);
    ksreg::reset_registry();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ksreg::registry(), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir + "/r.conf:2: token-card: the seed must be sealed"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("seed-in-clear"), std::string::npos) << err;
    ksreg::reset_registry();
}

namespace {

// A registry file of the test's own, the process's registry read from it.
struct FileRegistryOf {
    TestDir dir{"ksira_users"};
    std::string file = dir.path + "/r.conf";
    explicit FileRegistryOf(const std::string& text) {
        std::ofstream(file) << text;
        setenv("KS_KSIRA_REGISTRY_FILE", file.c_str(), 1);
        ksreg::reset_registry();
    }
    ~FileRegistryOf() {
        ksreg::reset_registry();
        unsetenv("KS_KSIRA_REGISTRY_FILE");
    }
    std::string text() const {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

// Users made, put into groups and deleted are so at once and after the file is read again;
// names that could forge lines or stanzas are refused; a deleted user takes its memberships
// and resource credentials along and leaves a user whose name it begins alone.
TEST(RegistryFile, UsersMadeJoinedAndDeleted) {
    FileRegistryOf f("[user:ab]\ngroup = staff\n[rescred:ab]\nr:db = id x\n[group:staff]\n"
                     "[group:servers]\n");
    ksreg::Registry* r = ksreg::registry();
    ASSERT_NE(r, nullptr);
    struct {
        const char* name;
        const char* dn;
        uint32_t status;
    } const makes[] = {
        {"srv/host1", "", 0},
        {"a", "cn=a,o=example", 0},
        {"SRV/HOST1", "", ksreg::REG_ALREADY_EXISTS},
        {"other", "CN=A,o=example", ksreg::REG_ALREADY_EXISTS},
        {"x\n[user:evil]", "", ksreg::REG_UNWILLING},
        {"y]", "", ksreg::REG_UNWILLING},
        {" z", "", ksreg::REG_UNWILLING},
        {"w", "cn=w\npassword = $pbkdf2-sha256$1$00$00", ksreg::REG_UNWILLING},
        {"", "", ksreg::REG_UNWILLING},
    };
    for (const auto& m : makes) {
        EXPECT_EQ(r->create_user(m.name, m.dn), m.status) << m.name;
    }
    ksreg::User evil;
    EXPECT_EQ(r->find_user("evil", &evil), ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_EQ(r->password_login("srv/host1", "").status, ksreg::REG_INVALID_CREDENTIALS);

    EXPECT_EQ(r->add_group_members("staff", {"srv/host1", "a", "ab"}), 0u);
    EXPECT_EQ(r->add_group_members("Servers", {"SRV/host1"}), 0u);
    EXPECT_EQ(r->add_group_members("staff", {"srv/host1"}), 0u);  // a member already
    EXPECT_EQ(r->add_group_members("nogroup", {"a"}), ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_EQ(r->add_group_members("staff", {"a", "nobody"}), ksreg::REG_NO_SUCH_OBJECT);

    for (int read = 0; read < 2; ++read) {
        ksreg::User u;
        ASSERT_EQ(r->find_user("srv/host1", &u), 0u) << read;
        std::sort(u.groups.begin(), u.groups.end());
        EXPECT_EQ(u.groups, (std::vector<std::string>{"servers", "staff"}));
        EXPECT_EQ(u.uuid.size(), 36u);
        ASSERT_EQ(r->find_user("a", &u), 0u);
        EXPECT_EQ(u.dn, "cn=a,o=example");
        EXPECT_EQ(u.groups, std::vector<std::string>{"staff"});
        ASSERT_EQ(r->find_user("ab", &u), 0u);
        EXPECT_EQ(u.groups, std::vector<std::string>{"staff"}) << "joined twice";
        ksreg::reset_registry();
        r = ksreg::registry();
        ASSERT_NE(r, nullptr);
    }

    EXPECT_EQ(r->delete_user("A"), 0u);
    EXPECT_EQ(r->delete_user("a"), ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_EQ(r->delete_user("ab"), 0u);
    ksreg::User u;
    EXPECT_EQ(r->find_user("a", &u), ksreg::REG_NO_SUCH_OBJECT);
    std::string id, pw;
    EXPECT_EQ(r->get_rescred("ab", "r:db", &id, &pw), ksreg::REG_NO_SUCH_OBJECT);
    ASSERT_EQ(r->find_user("srv/host1", &u), 0u);
    EXPECT_EQ(u.groups.size(), 2u);
    ksreg::Group g;
    EXPECT_EQ(r->find_group("staff", &g), 0u);
    std::string text = f.text();
    EXPECT_EQ(text.find("[user:a"), std::string::npos) << text;
    EXPECT_EQ(text.find("rescred"), std::string::npos) << text;
}
