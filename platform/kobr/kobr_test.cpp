#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kobr/kobr.h"
#include "platform/ksira/registry.h"
#include "platform/vyqmgmt/vyqmgmt.h"

namespace {

class KobrTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/kobr_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, '7') << "\n";
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        std::string a;
        std::string b;
        ASSERT_TRUE(ksreg::encrypt_secret("pw-direct", &a));
        ASSERT_TRUE(ksreg::encrypt_secret("pw-group", &b));
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\ngroup = staff\n"
            << "[group:staff]\ndn = cn=staff,o=example\nuuid = 0a0b0c0d-2222-4333-8444-555555555555\n"
            << "[rescred:alice]\nr:direct = alice1 " << a << "\ng:backends = alice2 " << b << "\n"
            << "[resource-group:backends]\nmember = app1\nmember = app2\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static inline std::string dir;
};

TEST_F(KobrTest, RegistryKindFollowsTheSetting) {
    unsetenv("KS_KOBR_IS_REGISTRY");
    EXPECT_EQ(kobr_is_registry(), 0);
    setenv("KS_KOBR_IS_REGISTRY", "yes", 1);
    EXPECT_EQ(kobr_is_registry(), 1);
    unsetenv("KS_KOBR_IS_REGISTRY");
}

TEST_F(KobrTest, SystemIdOfAGroupName) {
    // The registry's own spelling replaces the short name; an unknown name stays as given.
    char* name = kobr_strdup("STAFF");
    EXPECT_EQ(util_resolve_systemid(&name), 0u);
    EXPECT_STREQ(name, "staff");
    kobr_free(name);
    name = kobr_strdup("no-such-group");
    EXPECT_EQ(util_resolve_systemid(&name), KOBR_E_GROUP_NOT_FOUND);
    EXPECT_STREQ(name, "no-such-group");
    kobr_free(name);
    EXPECT_EQ(util_resolve_systemid(nullptr), KOBR_E_BAD_ARGUMENT);
}

TEST_F(KobrTest, ResourceCredentialsDirectAndThroughAGroup) {
    kobr_handle_t h = nullptr;
    ASSERT_EQ(kobr_initialize("/nonexistent.conf", &h), 0u);
    EXPECT_STREQ(kobr_registry_type(h), "Stub");
    kobr_user_t* user = kobr_alloc_user("alice", "Default");
    kobr_rescreds_t* rc = kobr_alloc_rescreds();
    rc->key = kobr_strdup("r:direct");
    ASSERT_EQ(kobr_get_rescreds(h, user, rc), 0u);
    EXPECT_STREQ(rc->id, "alice1");
    EXPECT_STREQ(rc->password, "pw-direct");

    // A resource reached through its group, as a caller walks the groups.
    kobr_free(rc->key);
    rc->key = kobr_strdup("r:app2");
    EXPECT_EQ(kobr_get_rescreds(h, user, rc), KOBR_E_RESCREDS_NOT_FOUND);
    kobr_resgrouplist_t* list = kobr_alloc_resgrouplist();
    ASSERT_EQ(kobr_get_resgrouplist(h, list), 0u);
    bool found = false;
    for (kobr_resgroup_t* g = kobr_first_resgroup(list); g != nullptr && !found;
         g = kobr_next_resgroup(list)) {
        for (uint32_t i = 0; i < g->count; ++i) {
            if (std::strcmp(g->members[i], "app2") == 0) {
                kobr_free(rc->key);
                rc->key = kobr_strdup((std::string("g:") + g->name).c_str());
                found = kobr_get_rescreds(h, user, rc) == 0;
            }
        }
    }
    EXPECT_TRUE(found);
    EXPECT_STREQ(rc->password, "pw-group");
    kobr_free_resgrouplist(list);
    kobr_free_rescreds(rc);
    kobr_free_user(user);

    kobr_group_t* g = kobr_alloc_group();
    g->uuid = kobr_strdup("0A0B0C0D-2222-4333-8444-555555555555");
    ASSERT_EQ(kobr_get_group_by_uuid(h, g), 0u);
    EXPECT_STREQ(g->name, "staff");
    kobr_free(g->uuid);
    g->uuid = kobr_strdup("00000000-2222-4333-8444-555555555555");
    EXPECT_EQ(kobr_get_group_by_uuid(h, g), KOBR_E_GROUP_NOT_FOUND);
    kobr_free_group(g);

    ks_uuid_t u{};
    ASSERT_EQ(util_lookup_group_uuid("Staff", &u, "Default", h), 0u);
    char* text = nullptr;
    uint32_t st = 0;
    ks_uuid_to_string(&u, &text, &st);
    EXPECT_STREQ(text, "0a0b0c0d-2222-4333-8444-555555555555");
    ks_uuid_string_free(&text, &st);
    EXPECT_EQ(util_lookup_group_uuid("nobody", &u, nullptr, h), KOBR_E_GROUP_NOT_FOUND);
    kobr_terminate(h);
}

TEST_F(KobrTest, GlobalSignOnCredentials) {
    Vyq_handle h = nullptr;
    ASSERT_EQ(Vyq_open_sec_domain(nullptr, "", "", "", "", "", "", "", "", "Default", &h, 0), 0);
    Vyq_cred_request_t req{"direct", {}};
    Vyq_cred_result_t res{};
    ASSERT_EQ(Vyq_getCredential(h, "cn=alice,cn=alice,o=example", &req, &res), 0);
    EXPECT_STREQ(res.id, "alice1");
    EXPECT_STREQ(res.password, "pw-direct");
    Vyq_memfree(res.id);
    Vyq_memfree(res.password);
    req.resource = "backends";
    ASSERT_EQ(Vyq_getCredential(h, "cn=alice,cn=alice,o=example", &req, &res), 0);
    EXPECT_STREQ(res.id, "alice2");
    Vyq_memfree(res.id);
    Vyq_memfree(res.password);
    req.resource = "none";
    EXPECT_EQ(Vyq_getCredential(h, "cn=alice,cn=alice,o=example", &req, &res), VYQ_E_NO_CREDENTIAL);
    EXPECT_EQ(Vyq_getCredential(h, "cn=bob,cn=bob,o=example", &req, &res), VYQ_E_NO_USER_DATA);
    EXPECT_EQ(Vyq_close(h, 0), 0);
}

}  // namespace
