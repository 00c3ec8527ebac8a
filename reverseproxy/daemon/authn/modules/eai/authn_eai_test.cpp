// The EAI trigger table and its matching (default host against virtual hosts), the EAI headers
// of a response (which count as data, what fails and with which status, what is removed), the
// flags and the server task's parsing.
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"

namespace {

// A request context for the trigger check: all zero apart from the connector, whose type tells
// HTTP (1) from HTTPS (2). The context keeps a pointer to its sibling member, so a Context has to
// stay where it was built; a copy would still point at the first one's connector.
struct Context {
    explicit Context(int type = 1) : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        // The zeroes matter: a null virtual_host stands for the default host, and eai_trigger
        // starts at 0. The clearing has to come before the connector pointer is stored.
        std::memset(&context, 0, sizeof(context));
        connector.setType(type);
        context.connector = &connector;
    }
    VxNullConnector connector;
    h_s_t context;
};

TEST(EaiTriggers, TableAndMatching) {
    const char* patterns[] = {"/eai/*", "https://App.Example.com/login*",
                              "http://app.example.com:8080/plain*"};
    ASSERT_TRUE(eai_triggers_load(patterns, 3, nullptr));
    ASSERT_EQ(eai_trigger_count(), 3u);
    // Entries keep the order of the patterns. The second pattern names no port, so 443 comes from
    // its https scheme; the third one's 8080 is written in the URL.
    EXPECT_EQ(eai_trigger_at(1)->port, 443);
    EXPECT_EQ(eai_trigger_at(2)->port, 8080);
    EXPECT_EQ(eai_trigger_at(0)->is_virtual_host, 0u);

    // Host and ports agree with the two full-URL patterns: 443 with the https one, 8080 with the
    // http one. The pattern spells the host "App.Example.com", so a match also proves that the
    // comparison ignores case.
    VxHost vhost;
    vhost.setHostname("app.example.com");
    vhost.setPort(1, 8080);
    vhost.setPort(0, 443);
    const struct {
        const char* what;
        int type;  // 1 HTTP, 2 HTTPS
        bool virtualHost;
        const char* uri;
        uint32_t triggered;
    } cases[] = {
        {"path trigger, default host", 1, false, "/eai/login?x=1", 1},
        {"path trigger does not apply to a virtual host", 1, true, "/eai/login", 0},
        {"full URL does not apply to the default host", 2, false, "/login", 0},
        {"full URL, scheme, host (any case) and port", 2, true, "/login.html", 1},
        {"full URL over the other scheme", 1, true, "/login.html", 0},
        {"http full URL with its port", 1, true, "/plain/x", 1},
        {"raw URI is matched undecoded", 1, false, "/e%61i/x", 0},
        {"no pattern matches", 1, false, "/other", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case, so that a trigger found by one case can't be carried over
        // to the next.
        Context ctx(c.type);
        ctx.context.virtual_host = c.virtualHost ? &vhost : nullptr;
        HTTPRequest request;
        ASSERT_EQ(request.getUrl().set(c.uri), 0u);
        check_eai_trigger_url(&ctx.context, &request);
        EXPECT_EQ(ctx.context.eai_trigger, c.triggered);
        ctx.context.virtual_host = nullptr;
    }

    const char* bad = nullptr;
    // Bad patterns: nothing at all, no host, ports outside 1 to 65535 (0 and 70000), and a host
    // without a path. Each stands second behind a good pattern, so a loader that installed entries
    // as it read them would be caught.
    for (const char* p : {"", "http://", "http://host:0/x", "https://host:70000/x",
                          "http://host"}) {
        SCOPED_TRACE(p);
        const char* one[] = {"/fine/*", p};
        EXPECT_FALSE(eai_triggers_load(one, 2, &bad));
        EXPECT_STREQ(bad, p);
        // Still the 3 entries of the first load, neither 1 (the good pattern before the bad one)
        // nor 0. A failed load must leave the running table untouched.
        EXPECT_EQ(eai_trigger_count(), 3u);  // the table in force is kept
    }
}

// Points the configured header names at the fixture's own arrays. vx_cfg is global, so the whole
// structure is saved and put back; otherwise later tests would read names in a destroyed fixture.
class EaiHeaders : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        vx_cfg.eai_eai_pac_header = pac_;
        vx_cfg.eai_eai_user_id_header = user_;
        vx_cfg.eai_eai_session_id_header = session_;
        vx_cfg.eai_eai_xattrs_header = xattrs_;
        vx_cfg.eai_eai_redir_url_header = redir_;
        vx_cfg.eai_eai_flags_header = flags_;
        vx_cfg.eai_eai_auth_level_header = nullptr;  // not looked for
        vx_cfg.eai_eai_pac_svc_header = nullptr;
    }
    void TearDown() override { vx_cfg = saved_; }
    vx_config_settings saved_;
    char pac_[16] = "am-eai-pac", user_[16] = "am-eai-user-id", session_[16] = "am-eai-sess",
         xattrs_[16] = "am-eai-xattrs", redir_[16] = "am-eai-redir", flags_[16] = "am-eai-flags";
};

TEST_F(EaiHeaders, WhatCountsAsDataAndWhatFails) {
    using Headers = std::vector<std::pair<const char*, const char*>>;
    // In "al%C3ice" the escape decodes to byte C3, which opens a two-byte UTF-8 sequence, but the
    // "i" after it can't continue one. "al%ZZice" fails earlier, since ZZ isn't hexadecimal.
    const struct {
        const char* what;
        Headers headers;
        // The expected return value. It is true for an answer that holds EAI data even if that
        // data is bad, so a caller has to look at the status as well before it uses the list.
        bool data;
        unsigned long status;
        // The stream bit alone. For "stream,bogus" it is expected to be set although the status is
        // a failure, so flags mean nothing without a status of 0.
        uint32_t stream;
    } cases[] = {
        {"nothing", {{"content-type", "text/html"}}, false, 0, 0},
        {"a user id", {{"am-eai-user-id", "alice"}}, true, 0, 0},
        {"an empty user id, even with a PAC", {{"am-eai-pac", "abc"}, {"am-eai-user-id", ""}},
         true, AUTHN_EAI_BAD_DATA, 0},
        {"an undecodable user id", {{"am-eai-user-id", "al%ZZice"}}, true, AUTHN_EAI_BAD_DATA, 0},
        {"invalid UTF-8 in a user id", {{"am-eai-user-id", "al%C3ice"}}, true,
         AUTHN_EAI_BAD_DATA, 0},
        {"stream", {{"am-eai-user-id", "alice"}, {"am-eai-flags", "stream"}}, true, 0, 0x4000},
        {"stream and an unknown flag",
         {{"am-eai-user-id", "alice"}, {"am-eai-flags", "stream,bogus"}}, true,
         AUTHN_EAI_BAD_DATA, 0x4000},
        {"a session id alone with the local cache", {{"am-eai-sess", "abc"}}, false, 0, 0},
        {"extended attributes present",
         {{"am-eai-user-id", "alice"}, {"am-eai-xattrs", "dept,room"}, {"dept", "R%26D"},
          {"room", "12"}},
         true, 0, 0},
        {"an extended attribute missing",
         {{"am-eai-user-id", "alice"}, {"am-eai-xattrs", "dept,room"}, {"dept", "x"}}, true,
         AUTHN_EAI_MISSING_XATTR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HTTPResponse response;
        for (const auto& [n, v] : c.headers) {
            response.getHeaders().put(n, v);
        }
        NameValueList list("eai", "authentication data");
        uint32_t flags = 0;
        // Starts at a nonzero value, so that an expected 0 proves the call wrote the status
        // itself.
        unsigned long st = 1;
        EXPECT_EQ(getEAIAuthData(&flags, &response, &list, &st), c.data);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(flags & EAI_FLAG_STREAM, c.stream);
    }
}

// An answer naming one extended attribute twice (header names have no case) is invalid data:
// the login fails with that status, the process goes on.
TEST_F(EaiHeaders, AnAttributeNamedTwiceIsInvalidData) {
    // The repeat comes right after the first name, later and in capitals, and with only the first
    // letter changed. A comparison of neighbours only, or one that minds case, would miss some of
    // these.
    for (const char* names : {"dept,dept", "dept,room,DEPT", "Dept,dept"}) {
        SCOPED_TRACE(names);
        HTTPResponse response;
        response.getHeaders().put("am-eai-user-id", "alice");
        response.getHeaders().put("am-eai-xattrs", names);
        response.getHeaders().put("dept", "R%26D");
        response.getHeaders().put("room", "12");
        NameValueList list("eai", "authentication data");
        uint32_t flags = 0;
        unsigned long st = 1;
        EXPECT_TRUE(getEAIAuthData(&flags, &response, &list, &st));
        EXPECT_EQ(st, AUTHN_EAI_BAD_DATA);
        // The count must be missing, not 1 or 2: a reader of the list then finds no half-finished
        // set of attributes.
        EXPECT_EQ(list.getValue("eai_attr_count"), nullptr);
    }
}

// A header that names the identity, the session, the level or the next URL counts once: given
// twice (the values joined with ", "), even with one value, the answer is invalid data and
// names nobody. One value holding ", " is one value.
TEST_F(EaiHeaders, AnIdentityHeaderGivenTwiceIsInvalidData) {
    // This array dies at the end of the test body, before TearDown runs. That works because
    // nothing reads the configured name in between and TearDown only overwrites the pointer.
    char level[16] = "am-eai-level";
    vx_cfg.eai_eai_auth_level_header = level;
    const struct {
        const char* header;
        const char* first;
        const char* second;  // null: given once
        unsigned long status;
        // The list entry that the header would fill. A null value below means that the entry must
        // be absent, not merely empty.
        const char* item;
        const char* value;
    } cases[] = {
        {"am-eai-user-id", "alice", "bob", AUTHN_EAI_BAD_DATA, "eai_user_id", nullptr},
        {"AM-EAI-User-ID", "alice", "alice", AUTHN_EAI_BAD_DATA, "eai_user_id", nullptr},
        {"am-eai-pac", "abc", "def", AUTHN_EAI_BAD_DATA, "eai_pac", nullptr},
        {"am-eai-sess", "s1", "s2", AUTHN_EAI_BAD_DATA, "eai_session_id", nullptr},
        {"am-eai-level", "1", "2", AUTHN_EAI_BAD_DATA, "eai_auth_level", nullptr},
        {"am-eai-redir", "/a", "/b", AUTHN_EAI_BAD_DATA, "eai_redir_url", nullptr},
        {"am-eai-user-id", "smith, john", nullptr, 0, "eai_user_id", "smith, john"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + ": " + c.first);
        HTTPResponse response;
        HTTPHeaderSet& h = response.getHeaders();
        // The other headers are tested next to a good user id, so the failure can only come from
        // the doubled header. The user id cases must not get "carol", which would itself be a
        // second value. One case writes the name in capitals, hence the comparison without case.
        if (strcasecmp(c.header, "am-eai-user-id") != 0) {
            h.append("am-eai-user-id", "carol", 0);
        }
        h.append(c.header, c.first, 0);
        if (c.second != nullptr) {
            // A second append joins the values, so "alice" and "bob" read as "alice, bob", the
            // same shape as the single value "smith, john" in the last case. Looking for ", " in
            // the value therefore can't tell the two apart.
            h.append(c.header, c.second, 0);
        }
        NameValueList list("eai", "authentication data");
        uint32_t flags = 0;
        unsigned long st = 1;
        EXPECT_TRUE(getEAIAuthData(&flags, &response, &list, &st));
        EXPECT_EQ(st, c.status);
        if (c.value == nullptr) {
            EXPECT_EQ(list.getValue(c.item), nullptr);
        } else {
            EXPECT_STREQ(list.getValue(c.item), c.value);
        }
    }
}

TEST_F(EaiHeaders, ValuesAreDecodedExceptTheRedirectAndHeadersRemoved) {
    HTTPResponse response;
    // C3 BC is the UTF-8 form of one letter, so nine characters after the J and before "rgen"
    // would be wrong: the two escapes become just two bytes.
    response.getHeaders().put("am-eai-user-id", "J%C3%BCrgen");
    // %41 would decode to "A". The redirect is itself a URL, and decoding it would change what its
    // query says.
    response.getHeaders().put("am-eai-redir", "/next?a=%41");
    response.getHeaders().put("am-eai-xattrs", "dept");
    response.getHeaders().put("dept", "R%26D");
    response.getHeaders().put("x-other", "kept");
    NameValueList list("eai", "authentication data");
    uint32_t flags = 0;
    unsigned long st = 1;
    ASSERT_TRUE(getEAIAuthData(&flags, &response, &list, &st));
    ASSERT_EQ(st, 0u);
    EXPECT_STREQ(list.getValue("eai_user_id"), "J\xc3\xbcrgen");
    EXPECT_STREQ(list.getValue("eai_redir_url"), "/next?a=%41");
    EXPECT_STREQ(list.getValue("eai_xattr_dept"), "R&D");
    EXPECT_STREQ(list.getValue("eai_attr_count"), "1");
    // "dept" is removed too, although only the value of the am-eai-xattrs header names it. The set
    // of headers to remove is thus partly decided by the answer itself.
    for (const char* h : {"am-eai-user-id", "am-eai-redir", "am-eai-xattrs", "dept"}) {
        EXPECT_EQ(response.getHeaders().get(h), nullptr) << h;
    }
    EXPECT_STREQ(response.getHeaders().get("x-other"), "kept");
    // The second pass of the same request replaces, it does not add.
    response.getHeaders().put("am-eai-user-id", "bob");
    // The same list is passed again and still holds the first pass's entries, so a plain add would
    // leave the old user id in it.
    ASSERT_TRUE(getEAIAuthData(&flags, &response, &list, &st));
    EXPECT_STREQ(list.getValue("eai_user_id"), "bob");
}

// A true result says only that a task entry was there, not that a session ended: "end session abc"
// fails on its first word and still gives true.
TEST(EaiServerTask, WordsThatMakeATask) {
    const struct {
        const char* task;  // null: none
        bool present;
    } cases[] = {
        {nullptr, false},
        {"terminate session", true},          // too few words: traced only
        {"end session abc", true},            // wrong first word
        {"terminate sessions abc", true},     // wrong second word
        {"TERMINATE SESSION abc extra", true},  // capitals, words after the third ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task != nullptr ? c.task : "(none)");
        NameValueList list("eai", "authentication data");
        if (c.task != nullptr) {
            list.add("vr-eai-server-task", c.task);
        }
        EXPECT_EQ(performEAIServerTask(&list), c.present);
    }
}

}  // namespace
