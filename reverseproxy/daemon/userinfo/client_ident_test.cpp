#include "reverseproxy/daemon/userinfo/client_ident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"

using userinfotest::make_creds;
using userinfotest::take;

class ClientIdentTest : public userinfotest::PolicyFixture {};

TEST_F(ClientIdentTest, UserAndRegistryNames) {
    client_ident_t id{};
    client_ident_init_http(&id, 80, "10.0.0.9", 0);
    uint32_t st = 1;
    EXPECT_EQ(take(client_ident_get_user(&id, &st)), "<null>");
    EXPECT_EQ(take(client_ident_get_user_dn(&id, &st)), "unauthenticated");

    client_ident_set_creds(&id, userinfotest::unauth_creds(), "unauthenticated", &st);
    EXPECT_EQ(take(client_ident_get_user(&id, &st)), "<null>");
    EXPECT_EQ(take(client_ident_get_user_dn(&id, &st)), "unauthenticated");
    EXPECT_EQ(st, 0u);

    // Replacing the credential deletes the old one (the leak checker watches).
    client_ident_set_creds(
        &id, make_creds("alice", {{azn_cred_registry_id, "cn=alice,o=example"}}), "alice", &st);
    EXPECT_EQ(take(client_ident_get_user(&id, &st)), "alice");
    EXPECT_EQ(take(client_ident_get_user_dn(&id, &st)), "cn=alice,o=example");

    client_ident_set_creds(&id, make_creds("bob", {}), "bob", &st);
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(client_ident_get_user_dn(&id, &st)), "<null>");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, VX_AZN_CALL_FAILED);
    EXPECT_NE(log.find("The azn-api function 'azn_creds_get_attr_value_string(azn_cred_ldap_dn)' "
                       "returned 0x15"),
              std::string::npos)
        << log;
    client_ident_cleanup(&id);
    EXPECT_EQ(id.creds, AZN_C_INVALID_HANDLE);
}

TEST_F(ClientIdentTest, UserNameIntoTheCallersRoom) {
    const std::string seven(7, 'u');
    const std::string eight(8, 'v');
    struct Case {
        const char* user;  // null: the unauthenticated credential
        bool inRoom;       // the name fits the 8-byte room with its terminator
    } cases[] = {{"", true}, {"alice", true}, {seven.c_str(), true}, {eight.c_str(), false},
                 {nullptr, false}};
    for (const Case& c : cases) {
        client_ident_t id{};
        client_ident_init_http(&id, 80, "10.0.0.9", 0);
        uint32_t st = 1;
        client_ident_set_creds(&id, c.user != nullptr ? make_creds(c.user, {})
                                                      : userinfotest::unauth_creds(),
                               c.user, &st);
        char room[8];
        char* own = reinterpret_cast<char*>(1);
        size_t length = 99;
        st = 1;
        const char* name = client_ident_get_user_into(&id, room, sizeof room, &own, &length, &st);
        const std::string label = c.user != nullptr ? c.user : "<unauthenticated>";
        EXPECT_EQ(st, 0u) << label;
        EXPECT_EQ(name != nullptr ? std::string(name) : "<null>",
                  take(client_ident_get_user(&id, &st)))
            << label;
        EXPECT_EQ(length, c.user != nullptr ? std::strlen(c.user) : 0u) << label;
        EXPECT_EQ(name == room, c.inRoom) << label;
        EXPECT_EQ(own, c.inRoom || name == nullptr ? nullptr : name) << label;
        std::free(own);
        client_ident_cleanup(&id);
    }
}

TEST_F(ClientIdentTest, ClientAddress) {
    struct {
        bool real_ip;
        const char* peer;
        int32_t ipv6;
        std::initializer_list<std::pair<const char*, const char*>> attrs;
        const char* v4;
        const char* v6;
    } cases[] = {
        // The connection's address wins with the real-IP switch, by the peer's family.
        {true, "2001:db8::7", 1,
         {{azn_cred_ip_family, "AF_INET"}, {azn_cred_network_address_str, "10.1.2.3"}},
         "<null>", "2001:db8::7"},
        {true, "10.9.9.9", 0, {}, "10.9.9.9", "<null>"},
        {false, "2001:db8::7", 1,
         {{azn_cred_ip_family, "AF_INET"}, {azn_cred_network_address_str, "10.1.2.3"}},
         "10.1.2.3", "<null>"},
        {false, nullptr, 0,
         {{azn_cred_ip_family, "AF_INET6"}, {azn_cred_network_address_str, "::1"}}, "<null>",
         "::1"},
        // Without a family, the binary address (host order), else the older form (network
        // order).
        {false, nullptr, 0, {{azn_cred_network_address_bin, "2130706433"}}, "127.0.0.1",
         "<null>"},
        {false, nullptr, 0, {{azn_cred_ip_address, "16777343"}}, "127.0.0.1", "<null>"},
        {false, nullptr, 0, {{azn_cred_network_address_bin, "0"}}, "<null>", "<null>"},
        {false, nullptr, 0, {}, "<null>", "<null>"},
    };
    for (auto& c : cases) {
        vx_cfg.junction_insert_client_real_ip_for_option_r = c.real_ip ? 1 : 0;
        client_ident_t id{};
        client_ident_init_https(&id, 443, c.peer, c.ipv6);
        uint32_t st = 0;
        client_ident_set_creds(&id, make_creds("alice", c.attrs), "alice", &st);
        char* v4 = nullptr;
        char* v6 = nullptr;
        client_ident_get_address(&id, &v4, &v6);
        EXPECT_EQ(take(v4), c.v4) << c.v4 << " " << c.v6;
        EXPECT_EQ(take(v6), c.v6) << c.v4 << " " << c.v6;
        client_ident_cleanup(&id);
    }
    vx_cfg.junction_insert_client_real_ip_for_option_r = 0;
}

TEST_F(ClientIdentTest, GroupsAndAdministrationAccess) {
    client_ident_t id{};
    uint32_t st = 1;
    client_ident_init_admin(&id, make_creds("alice", {{azn_cred_groups, "a"}, {azn_cred_groups, "b"}}));
    EXPECT_EQ(id.type, CLIENT_IDENT_ADMIN);
    EXPECT_EQ(id.protocol, 2);
    EXPECT_EQ(take(client_ident_get_groups_string(&id, &st)), "\"a\",\"b\"");
    EXPECT_EQ(st, 0u);
    // "/Vexgard/x" names the object Vexgard/x: alice may read it ('r' is bit 1), bob may not.
    EXPECT_TRUE(client_ident_check_access(&id, 0x2, "/Vexgard/x", &st));
    EXPECT_EQ(st, 0u);
    client_ident_set_creds(&id, make_creds("bob", {}), "bob", &st);
    EXPECT_EQ(take(client_ident_get_groups_string(&id, &st)), "<null>");
    EXPECT_FALSE(client_ident_check_access(&id, 0x2, "/Vexgard/x", &st));
    EXPECT_EQ(st, VX_FORBIDDEN);
    EXPECT_TRUE(client_ident_check_access(&id, 0x1, "Vexgard/x", &st));
    client_ident_cleanup(&id);

    char** none = client_ident_get_groups(AZN_C_INVALID_HANDLE, &st);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(st, VX_AZN_CALL_FAILED);
    client_ident_free_list(nullptr);
}

// The thread's credential lent to each request: no request deletes it, a request that
// changes its credential works on a copy, and an owned credential stored after a lent one is
// deleted again.
TEST_F(ClientIdentTest, SharedCredentialIsNeverDeletedAndCopiedBeforeAChange) {
    azn_creds_h_t thread_creds = userinfotest::unauth_creds();
    auto alive = [](azn_creds_h_t h) {
        azn_string_t v = nullptr;
        bool ok = azn_creds_get_attr_value_string(h, 0, azn_cred_principal_name, &v) == 0;
        azn_release_string(&v);
        return ok;
    };
    uint32_t st = 1;
    for (int request = 0; request < 2; ++request) {
        client_ident_t id{};
        client_ident_init_http(&id, 80, "10.0.0.9", 0);
        client_ident_set_shared_creds(&id, thread_creds, "unauthenticated", &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(id.creds, thread_creds);
        EXPECT_EQ(take(client_ident_get_user_dn(&id, &st)), "unauthenticated");
        if (request == 0) {
            // The same handle stored again as owned keeps it lent.
            client_ident_set_creds(&id, thread_creds, "unauthenticated", &st);
            // Authentication replaces it with an owned credential: the lent one survives.
            client_ident_set_creds(&id, make_creds("alice", {}), "alice", &st);
            EXPECT_TRUE(alive(thread_creds));
            EXPECT_EQ(take(client_ident_get_user(&id, &st)), "alice");
        } else {
            // Copy on write: a caller that changes the credential gets its own.
            azn_creds_h_t own = client_ident_own_creds(&id, &st);
            EXPECT_EQ(st, 0u);
            EXPECT_NE(own, thread_creds);
            EXPECT_EQ(id.creds, own);
            EXPECT_EQ(id.creds_shared, 0);
            EXPECT_EQ(client_ident_own_creds(&id, &st), own);
        }
        client_ident_cleanup(&id);
        EXPECT_EQ(id.creds, AZN_C_INVALID_HANDLE);
        EXPECT_TRUE(alive(thread_creds));
    }
    // A record that lends nothing owns what it is given again (the leak checker watches).
    client_ident_t id{};
    client_ident_init_http(&id, 80, "10.0.0.9", 0);
    client_ident_set_shared_creds(&id, thread_creds, "unauthenticated", &st);
    client_ident_set_shared_creds(&id, AZN_C_INVALID_HANDLE, nullptr, &st);
    EXPECT_EQ(id.creds_shared, 0);
    client_ident_set_creds(&id, make_creds("bob", {}), "bob", &st);
    EXPECT_EQ(take(client_ident_get_user(&id, &st)), "bob");
    client_ident_cleanup(&id);
    EXPECT_TRUE(alive(thread_creds));
    // Whether a lent credential is unauthenticated is told apart per credential.
    azn_creds_h_t carol = make_creds("carol", {});
    for (azn_creds_h_t lent : {thread_creds, carol, thread_creds}) {
        client_ident_init_http(&id, 80, "10.0.0.9", 0);
        client_ident_set_shared_creds(&id, lent, "x", &st);
        EXPECT_EQ(take(client_ident_get_user(&id, &st)), lent == carol ? "carol" : "<null>");
        client_ident_cleanup(&id);
    }
    azn_creds_delete(&carol);
    azn_creds_delete(&thread_creds);
}

// Request after request on one thread: the copy a record gave back is handed out again only
// for the same, unchanged credential; any other credential gets a copy of its own.
TEST_F(ClientIdentTest, ACopyGivenBackServesOnlyTheSameUnchangedCredential) {
    azn_creds_h_t alice = make_creds("alice", {});
    azn_creds_h_t bob = make_creds("bob", {});
    const struct {
        azn_creds_h_t* session;
        const char* rename;  // non-null: the session's credential changes before the request
        bool same_handle;    // the previous request's copy comes back
        const char* user;
    } requests[] = {
        {&alice, nullptr, false, "alice"},   {&alice, nullptr, true, "alice"},
        {&bob, nullptr, false, "bob"},       {&alice, nullptr, false, "alice"},
        {&alice, "alicia", false, "alicia"}, {&alice, nullptr, true, "alicia"},
    };
    azn_creds_h_t previous = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    for (size_t i = 0; i < std::size(requests); ++i) {
        const auto& r = requests[i];
        if (r.rename != nullptr) {
            ASSERT_EQ(
                azn_creds_set_attr_value_string(*r.session, 0, azn_cred_principal_name, r.rename),
                0u);
        }
        client_ident_t id{};
        client_ident_init_http(&id, 80, "10.0.0.9", 0);
        azn_creds_h_t copy = client_ident_copy_creds(*r.session);
        ASSERT_NE(copy, AZN_C_INVALID_HANDLE) << i;
        EXPECT_NE(copy, *r.session) << i;
        EXPECT_EQ(copy == previous, r.same_handle) << i;
        client_ident_set_creds(&id, copy, nullptr, &st);
        EXPECT_EQ(take(client_ident_get_user(&id, &st)), r.user) << i;
        previous = copy;
        client_ident_cleanup(&id);
        EXPECT_EQ(id.creds, AZN_C_INVALID_HANDLE) << i;
    }
    // A record whose copy was changed during the request: the next request gets a new one,
    // with the session's values.
    client_ident_t id{};
    client_ident_init_http(&id, 80, "10.0.0.9", 0);
    azn_creds_h_t copy = client_ident_copy_creds(alice);
    EXPECT_EQ(copy, previous);
    client_ident_set_creds(&id, copy, nullptr, &st);
    ASSERT_EQ(azn_creds_set_attr_value_string(id.creds, 0, azn_cred_principal_name, "eve"), 0u);
    client_ident_cleanup(&id);
    copy = client_ident_copy_creds(alice);
    EXPECT_NE(copy, previous);
    client_ident_set_creds(&id, copy, nullptr, &st);
    EXPECT_EQ(take(client_ident_get_user(&id, &st)), "alicia");
    client_ident_cleanup(&id);
    EXPECT_EQ(client_ident_copy_creds(AZN_C_INVALID_HANDLE), AZN_C_INVALID_HANDLE);
    azn_creds_delete(&alice);
    azn_creds_delete(&bob);
}
