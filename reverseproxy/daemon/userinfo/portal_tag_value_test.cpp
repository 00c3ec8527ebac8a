/*
 * Drives the portal map and the tag-value headers against a test policy, comparing the header set
 * after each call with what the policy, the credential and the junction should give. Most cases
 * first plant a header as a client could send it, to prove that it is replaced, removed or left
 * alone. The code under test reads process-wide state (the portal map, vx_cfg, the encoding
 * failure switch), so fixtures and tests put it back for the next test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/daemon/userinfo/portal_map.h"
#include "reverseproxy/daemon/userinfo/tag_value.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"

using userinfotest::make_creds;

namespace {

std::string header(const HTTPHeaderSet& h, const char* name) {
    const char* v = h.get(name);
    return v != nullptr ? v : "<none>";
}

class PortalMapTest : public userinfotest::PolicyFixture {
  protected:
    void TearDown() override {
        portal_map_cleanup();
        PolicyFixture::TearDown();
    }
    // Places the stanza between two others, so a load that ran past its end would pick up "y = 2".
    // The stanza text must end in a newline, or "[other]" would join its last line. The temporary
    // stream is closed at the end of its statement, before the load opens the file.
    uint32_t load(const std::string& stanza) {
        std::string file = dir + "/vexgardd.conf";
        std::ofstream(file) << "[server]\nx = 1\n" << stanza << "[other]\ny = 2\n";
        return portal_map_load(file.c_str());
    }
};

class TagValueTest : public userinfotest::PolicyFixture {
  protected:
    // Extends the common policy with an object for the junction "/long". Its first entry has 292 +
    // 1 + 6 = 299 characters; the 9 of "tagvalue_" and the terminator make 309, too many for the
    // 300-byte buffer. The ordinary entry after it shows that skipping one does not end the list.
    std::string policy() const override {
        return std::string(userinfotest::kPolicy) +
               "\n[object:/Vexgard/srv/long]\nattr.HTTP-Tag-Value = " + std::string(292, 'l') +
               "=X-Long\nattr.HTTP-Tag-Value = email=X-Email\n";
    }
    void SetUp() override {
        PolicyFixture::SetUp();
        // Must come before the first login: client_ident_set_creds deletes the credential it finds
        // in the record, which may not be a stray value.
        std::memset(&ctx, 0, sizeof ctx);
        // Server name and junction together select the policy object: "srv" and "/app" give
        // /Vexgard/srv/app.
        vx_cfg.server_server_name = const_cast<char*>("srv");
        jct = test_junction("/app");
        ctx.session_tid = 42;
    }
    void TearDown() override {
        client_ident_cleanup(&ctx.client_ident);
        // A test that turns the prefix off may end early, so the switch is restored here and not
        // in the test.
        vx_cfg.server_force_tag_value_prefix = 1;
        PolicyFixture::TearDown();
    }
    // Hands the credential to the record, which deletes the one from the previous login; tests
    // therefore never delete what they pass in. The name is only borrowed, so it has to outlive
    // the record's use of it.
    void login(azn_creds_h_t creds, const char* name) {
        uint32_t st = 0;
        client_ident_set_creds(&ctx.client_ident, creds, name, &st);
    }
    h_s_t ctx;
    std::unique_ptr<TestJunction> jct;
};

}  // namespace

// Each row gives a stanza, the status expected and the number of entries left. Since loading stops
// at the first fault, the row with "/b" lacking an action keeps "/a" and never reaches "/c": count
// 1.
TEST_F(PortalMapTest, Loading) {
    struct {
        const char* stanza;
        uint32_t status;
        uint32_t count;
    } cases[] = {
        // A trailing "/" makes no second entry; parts after a second ":" are ignored.
        {"[portal-map]\n/portal/ = /Vexgard/srv/apps : r\n/portal = /Vexgard/srv/apps:r\n"
         "/p2 = /Vexgard/srv/apps : r : more\n",
         0, 2},
        {"[portal-map]\n/a = /Vexgard/srv/apps : r\n/b = /Vexgard/srv/apps\n/c = /V : r\n",
         VX_PORTAL_NO_ACTION, 1},
        {"[portal-map]\n/a =  : r\n", VX_PORTAL_NO_OBJECT, 0},
        {"[portal-map]\n/a = Vexgard : r\n", VX_PORTAL_BAD_OBJECT, 0},
        {"[portal-map]\n/a = /V : r\nhttp://h.example.com:0/x = /V : r\n/b = /V : r\n",
         VX_PORTAL_INVALID_ENTRY, 1},
        {"[portal-map]\n", 0, 0},
        {"", VX_PORTAL_NO_STANZA, 0},
    };
    for (auto& c : cases) {
        // Captured anew for each row, so the message looked for can only come from that row's
        // load.
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(c.stanza), c.status) << c.stanza;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(portal_map_count(), c.count) << c.stanza;
        if (c.status == VX_PORTAL_INVALID_ENTRY) {
            EXPECT_NE(log.find("Entry 'http://h.example.com:0/x = /V : r' in the [portal-map] "
                               "stanza is invalid."),
                      std::string::npos)
                << log;
        }
    }
    EXPECT_EQ(portal_map_load((dir + "/none.conf").c_str()), VX_PORTAL_NO_FILE);
}

// Alice and bob are entitled to different objects below the same path, so the expected values show
// that the answer depends on the credential and not just on the map entry.
TEST_F(PortalMapTest, HeaderOfEntitledObjects) {
    ASSERT_EQ(load("[portal-map]\n/portal/ = /Vexgard/srv/apps : r\n"
                   "http://vh.example.com/vp = /Vexgard/srv/apps : r\n"),
              0u);
    azn_creds_h_t alice = make_creds("alice", {});
    azn_creds_h_t bob = make_creds("bob", {});
    std::unique_ptr<TestJunction> standard_junction = test_junction("/std");
    // The host is in capitals while the map entry says "vh.example.com": the "/vp" row passes only
    // because hosts compare without case.
    std::unique_ptr<TestJunction> vhost_junction =
        test_junction("vh", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "VH.example.com");
    TestJunction& standard = *standard_junction;
    TestJunction& vhost = *vhost_junction;
    struct {
        Junction* junction;
        azn_creds_h_t* creds;
        const char* path;
        const char* expected;
    } cases[] = {
        {&standard, &alice, "/portal/", "/Vexgard/srv/apps/a, /Vexgard/srv/apps/b"},
        {&standard, &bob, "/portal", "/Vexgard/srv/apps/c"},
        // A virtual-host junction looks up the full URL only.
        {&vhost, &alice, "/portal/", "<none>"},
        {&vhost, &alice, "/vp", "/Vexgard/srv/apps/a, /Vexgard/srv/apps/b"},
        {&standard, &alice, "/vp", "<none>"},
        {&standard, &alice, "/elsewhere", "<none>"},
    };
    for (auto& c : cases) {
        HTTPHeaderSet h;
        h.put("ks_portal", "/Vexgard/forged");  // what a client may send
        EXPECT_EQ(portal_add_header(c.junction, c.creds, c.path, &h), 0u);
        EXPECT_EQ(header(h, "KS_PORTAL"), c.expected) << c.path;
    }
    // portal_add_header only borrows the credentials, so the test deletes them itself.
    azn_creds_delete(&alice);
    azn_creds_delete(&bob);
}

TEST_F(TagValueTest, HeadersFromCredentialAttributes) {
    login(make_creds("alice", {{"tagvalue_email", "a@example.com"},
                               {"tagvalue_groups", "a"},
                               {"tagvalue_groups", "b"},
                               {"tagvalue_multi", "x\ry"},
                               {"tagvalue_crlf", "p\nq"}}),
          "alice");
    HTTPHeaderSet h;
    // X-Missing has an entry but alice lacks its attribute, so "NOT_FOUND" must replace the forged
    // value; no entry names X-Other, which must pass unchanged.
    h.put("X-Missing", "forged");
    h.put("X-Other", "kept");
    uint32_t st = 1;
    tagvalue_add_headers(&ctx, jct.get(), &h, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(header(h, "X-Email"), "a@example.com");
    // Several values of one attribute are joined with "::".
    EXPECT_EQ(header(h, "X-Groups"), "a::b");
    EXPECT_EQ(header(h, "X-Missing"), "NOT_FOUND");
    EXPECT_EQ(header(h, "X-Tid"), "42");
    // A value ends at the first carriage return or line feed, here "x\ry" at "x", so it cannot
    // start a header line of its own.
    EXPECT_EQ(header(h, "X-Multi"), "x");
    EXPECT_EQ(header(h, "X-Crlf"), "p");
    EXPECT_EQ(header(h, "X-Other"), "kept");
    EXPECT_EQ(header(h, "noequals"), "<none>");

    // Without the prefix the attribute is read as named; an encoding that gives nothing is
    // no value.
    vx_cfg.server_force_tag_value_prefix = 0;
    login(make_creds("alice", {{"email", "plain@example.com"}, {"groups", "g"}}), "alice");
    // The failure is tied to this junction until it is reset with null below; without the reset
    // the later calls on the same junction would find no values either.
    ThirdPartyJunction::failEncodingFor(jct.get());
    HTTPHeaderSet p;
    tagvalue_add_headers(&ctx, jct.get(), &p, &st);
    EXPECT_EQ(header(p, "X-Email"), "NOT_FOUND");
    ThirdPartyJunction::failEncodingFor(nullptr);
    // The same header set is used again: the value must replace the "NOT_FOUND" of the call
    // before, not join it.
    tagvalue_add_headers(&ctx, jct.get(), &p, &st);
    EXPECT_EQ(header(p, "X-Email"), "plain@example.com");
    EXPECT_EQ(header(p, "X-Groups"), "g");

    // An unauthenticated user gets no header for a missing attribute, not even the client's.
    login(userinfotest::unauth_creds(), "unauthenticated");
    HTTPHeaderSet u;
    u.put("X-Missing", "forged");
    tagvalue_add_headers(&ctx, jct.get(), &u, &st);
    EXPECT_EQ(header(u, "X-Missing"), "<none>");
    // The session number does not come from a credential attribute, so it is sent for an
    // unauthenticated user too.
    EXPECT_EQ(header(u, "X-Tid"), "42");

    // A virtual-host junction is named by its label; a junction without entries changes nothing.
    std::unique_ptr<TestJunction> vh_junction =
        test_junction("vh-label", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "vh.example");
    TestJunction& vh = *vh_junction;
    // The prefix is still off at this point, hence the plain attribute name "email".
    login(make_creds("alice", {{"email", "v@example.com"}}), "alice");
    HTTPHeaderSet v;
    tagvalue_add_headers(&ctx, &vh, &v, &st);
    EXPECT_EQ(header(v, "X-Vh-Email"), "v@example.com");
    std::unique_ptr<TestJunction> other_junction = test_junction("/other");
    TestJunction& other = *other_junction;
    HTTPHeaderSet o;
    o.put("X-Email", "client");
    tagvalue_add_headers(&ctx, &other, &o, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(header(o, "X-Email"), "client");

    // The session's credential wins over the request's; both go at the entry's end.
    ctx.client_ident.session_creds = make_creds("alice", {{"email", "session@example.com"}});
    HTTPHeaderSet s;
    tagvalue_add_headers(&ctx, jct.get(), &s, &st);
    EXPECT_EQ(header(s, "X-Email"), "session@example.com");
}

TEST_F(TagValueTest, LongEntriesAndFailuresLeaveNoClientHeader) {
    jct = test_junction("/long");
    login(make_creds("alice", {{"tagvalue_email", "a@example.com"}}), "alice");
    HTTPHeaderSet h;
    h.put("X-Long", "forged");
    uint32_t st = 1;
    testing::internal::CaptureStderr();
    tagvalue_add_headers(&ctx, jct.get(), &h, &st);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0u);
    // The entry is skipped as too long, yet the client's header of that name must still go.
    EXPECT_EQ(header(h, "X-Long"), "<none>");
    EXPECT_EQ(header(h, "X-Email"), "a@example.com");
    EXPECT_NE(log.find("A tag-value entry that is longer than 300 bytes was skipped"),
              std::string::npos)
        << log;

    // The credential's attributes cannot be read: no header of any entry survives.
    client_ident_cleanup(&ctx.client_ident);
    // Leaves a record with a user name but no credential, which makes fetching the attribute list
    // fail.
    ctx.client_ident.user_name = "alice";
    HTTPHeaderSet f;
    f.put("X-Email", "forged");
    f.put("X-Other", "kept");
    testing::internal::CaptureStderr();
    tagvalue_add_headers(&ctx, jct.get(), &f, &st);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, VX_AZN_CALL_FAILED);
    // With no value to send, the names in the entries are still cleared of client headers; headers
    // outside the entries stay.
    EXPECT_EQ(header(f, "X-Email"), "<none>");
    EXPECT_EQ(header(f, "X-Other"), "kept");
    EXPECT_NE(log.find("The azn-api function 'azn_creds_get_attrlist_for_subject' returned"),
              std::string::npos)
        << log;
}

// The entries are the object's in the policy in force: a policy read again (here with the
// runtime started anew) is seen at the next request, and each user gets their own values.
TEST_F(TagValueTest, EntriesFollowThePolicyInForce) {
    uint32_t st = 1;
    login(make_creds("alice", {{"tagvalue_email", "a@example.com"}}), "alice");
    HTTPHeaderSet a;
    tagvalue_add_headers(&ctx, jct.get(), &a, &st);
    EXPECT_EQ(header(a, "X-Email"), "a@example.com");
    // Same junction and object, new user: a value remembered from alice's request would show up
    // here.
    login(make_creds("bob", {{"tagvalue_email", "b@example.com"}}), "bob");
    HTTPHeaderSet b;
    tagvalue_add_headers(&ctx, jct.get(), &b, &st);
    EXPECT_EQ(header(b, "X-Email"), "b@example.com");

    // Bob's credential stays in the record across the restart, so his address under the new header
    // name shows that only the entries changed.
    azn_shutdown();
    std::ofstream(dir + "/policy.conf", std::ios::trunc)
        << "[object:/Vexgard/srv/app]\nattr.HTTP-Tag-Value = email=X-Mail\n";
    azn_attrlist_h_t init = 0;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/policy.conf").c_str());
    ASSERT_EQ(azn_initialize(init, nullptr), 0u);
    azn_attrlist_delete(&init);
    HTTPHeaderSet c;
    tagvalue_add_headers(&ctx, jct.get(), &c, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(header(c, "X-Mail"), "b@example.com");
    // X-Email and X-Tid stood only in the old policy; finding either would mean that entries were
    // kept from before the restart.
    EXPECT_EQ(header(c, "X-Email"), "<none>");
    EXPECT_EQ(header(c, "X-Tid"), "<none>");
}

TEST(TagValueParseTest, Entries) {
    char buffer[TAGVALUE_BUFFER_SIZE];
    const char* attr = nullptr;
    const char* hdr = nullptr;
    EXPECT_EQ(tagvalue_parse_entry("email=X-Email", 1, buffer, &attr, &hdr), TAGVALUE_OK);
    EXPECT_STREQ(attr, "tagvalue_email");
    EXPECT_STREQ(hdr, "X-Email");
    // Only the first "=" splits the entry; later ones belong to the header name.
    EXPECT_EQ(tagvalue_parse_entry("a=b=c", 0, buffer, &attr, &hdr), TAGVALUE_OK);
    EXPECT_STREQ(attr, "a");
    EXPECT_STREQ(hdr, "b=c");
    EXPECT_EQ(tagvalue_parse_entry("noequals", 1, buffer, &attr, &hdr), TAGVALUE_NO_EQUALS);
    // 290 + 9 + 1 fills the buffer exactly; one more does not fit.
    std::string fits = std::string(288, 'a') + "=h";
    EXPECT_EQ(tagvalue_parse_entry(fits.c_str(), 1, buffer, &attr, &hdr), TAGVALUE_OK);
    EXPECT_EQ(tagvalue_parse_entry((fits + "x").c_str(), 1, buffer, &attr, &hdr),
              TAGVALUE_TOO_LONG);
    // The same 291 characters fit without the prefix: 291 + 1 = 292 bytes, against 301 with it.
    EXPECT_EQ(tagvalue_parse_entry((fits + "x").c_str(), 0, buffer, &attr, &hdr), TAGVALUE_OK);
}
