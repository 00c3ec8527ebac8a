// Helpers of the per-request record tests: a sample policy loaded into the authorization
// runtime for the length of a test, and credentials made from a user name, groups and further
// attributes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/ksauthzn/ksauthzn.h"

namespace userinfotest {

inline const char kPolicy[] = R"([acl:root]
any-other = T
unauthenticated = T

[acl:apps]
user:alice = Tr
any-other = T
unauthenticated = T

[acl:closed]
user:alice = Tr
user:bob = T

[acl:bob-only]
user:bob = Tr

[pop:noaudit]
attr.audithttp = NO

[object:/Vexgard]
acl = root

[object:/Vexgard/x]
acl = closed

[object:/Vexgard/srv/apps]
acl = root

[object:/Vexgard/srv/apps/a]
acl = apps

[object:/Vexgard/srv/apps/b]
acl = apps

[object:/Vexgard/srv/apps/c]
acl = bob-only

[object:/Vexgard/srv/app]
attr.HTTP-Tag-Value = email=X-Email
attr.HTTP-Tag-Value = groups=X-Groups
attr.HTTP-Tag-Value = missing=X-Missing
attr.HTTP-Tag-Value = session:tid=X-Tid
attr.HTTP-Tag-Value = noequals
attr.HTTP-Tag-Value = multi=X-Multi
attr.HTTP-Tag-Value = crlf=X-Crlf

[object:/Vexgard/srv/vh-label]
attr.HTTP-Tag-Value = email=X-Vh-Email

[object:/Vexgard/srv/quiet]
acl = apps
pop = noaudit
)";

// Loads kPolicy (or another) into the authorization runtime.
class PolicyFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vx_userinfo_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/policy.conf") << policy();
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/policy.conf").c_str());
        // Decisions hand out every attribute of the object's POP, as the daemon asks at start.
        azn_attrlist_add_entry(init, azn_init_set_perminfo_attrs, azn_perminfo_pop_ext_attrs);
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
    }
    void TearDown() override {
        azn_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    virtual std::string policy() const { return kPolicy; }
    std::string dir;
};

// An authenticated credential of the user with the attributes (a name may repeat).
inline azn_creds_h_t make_creds(const char* user,
                                std::initializer_list<std::pair<const char*, const char*>> attrs) {
    azn_creds_h_t c = 0;
    azn_creds_create(&c);
    azn_attrlist_h_t l = 0;
    azn_attrlist_create(&l);
    azn_attrlist_add_entry(l, azn_cred_principal_name, user);
    azn_attrlist_add_entry(l, azn_cred_mech_id, "KQ_LDAP");
    for (const auto& a : attrs) {
        azn_attrlist_add_entry(l, a.first, a.second);
    }
    azn_creds_h_t m = 0;
    azn_creds_modify(c, 0, l, &m);
    azn_creds_delete(&c);
    azn_attrlist_delete(&l);
    return m;
}

inline azn_creds_h_t unauth_creds() {
    azn_creds_h_t c = 0;
    azn_creds_create(&c);
    azn_buffer_desc empty{0, nullptr};
    azn_id_get_creds2(nullptr, KQ_UNAUTH, &empty, &c);
    return c;
}

// A heap text as a string ("<null>" for null), freed.
inline std::string take(char* text) {
    std::string s = text != nullptr ? text : "<null>";
    std::free(text);
    return s;
}

}  // namespace userinfotest
