/*
 * Parses literal HTTP texts and checks which names and values end up in the attribute lists handed
 * to an authorization decision. Parsed turns a text into an HTTPRequest, the functions under test
 * fill a list from it, and contents() flattens that list into a map, so one comparison covers
 * missing, extra and repeated values. One fixture works on entries loaded from a configuration
 * stanza, the other on what a denial asks for and on the target URL. Both write to the global
 * vx_cfg, and the second also to the service flag, so each TearDown clears what its tests set.
 */
#include "reverseproxy/daemon/azn/rules_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_post_args_set.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/decision_info.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"

namespace {

// A request as a browser sends it, read by the server's own parser.
struct Parsed {
    explicit Parsed(const std::string& text) : in(text) {
        HTTPParser parser(1 << 20);
        // The status is kept and not asserted here, because gtest's fatal assertions do not
        // compile in a constructor; a test that depends on it checks it itself.
        status = parser.parseRequest(&in.stream, &request, 0);
    }
    // The parser gets the address of this stream, so the input is a member and not a local of the
    // constructor. Being declared before the request, it is also destroyed after it.
    ScriptedInput in;
    HTTPRequest request;
    uint32_t status = 0;
};

std::string post(const std::string& type, const std::string& body,
                 const std::string& target = "/app") {
    // The length is taken from the body, so a case can change its body freely: "user=bob&x=1" is
    // sent with Content-Length: 12.
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every value of every name of a list.
std::map<std::string, std::vector<std::string>> contents(azn_attrlist_h_t list) {
    std::map<std::string, std::vector<std::string>> out;
    azn_string_t* names = nullptr;
    // An invalid handle and an empty list both give an empty map. A test that must tell them apart
    // has to look at the handle too.
    if (list == AZN_C_INVALID_HANDLE || azn_attrlist_get_names(list, &names) != 0) {
        return out;
    }
    // The array of names ends with a null entry. Each name also serves as the key for the lookups
    // below, so the array is released only after the loop.
    for (azn_string_t* n = names; n != nullptr && *n != nullptr; ++n) {
        uint32_t count = 0;
        azn_attrlist_name_get_num(list, *n, &count);
        // A name can hold several values, and they are kept in index order: for id=5&id=6 the
        // vector under "VRVX_qs_id" has the element for 5 first, then the one for 6.
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t v = nullptr;
            if (azn_attrlist_get_entry_string_value(list, *n, i, &v) == 0) {
                out[*n].push_back(v);
            }
            azn_release_string(&v);
        }
    }
    azn_release_strings(&names);
    return out;
}

class DecisionInfoTest : public ::testing::Test {
  protected:
    // The limit lies above each body these tests send, so a missing POST attribute is due to the
    // content type or the path and not to the size.
    void SetUp() override { vx_cfg.server_request_body_max_read = 4096; }
    void TearDown() override {
        vxadi_free();
        // The settings point into entries_, which dies with the fixture, so the global must not
        // keep those pointers.
        vx_cfg.azn_decision_info = {};
        vx_cfg.server_request_body_max_read = 0;
    }
    // Loads a stanza of (key, value) entries.
    uint32_t load(const std::vector<std::pair<std::string, std::string>>& stanza) {
        // Drops the list of the previous load, so a test can load one stanza after another and
        // count only the entries of the latest.
        vxadi_free();
        // The entries below hold bare pointers into these strings. The copy therefore has to be
        // made before the pointers are taken, and texts_ must stay unchanged while the stanza is
        // in use.
        texts_ = stanza;
        entries_.clear();
        for (auto& [k, v] : texts_) {
            entries_.push_back({k.data(), v.data(), static_cast<uint32_t>(k.size()),
                                static_cast<uint32_t>(v.size())});
        }
        // The array's address is read only after the last push_back, since growing the vector may
        // move it. The last pointer is one past the end: data() + 7 for seven entries.
        vx_cfg.azn_decision_info = {nullptr, static_cast<uint32_t>(entries_.size()),
                                    entries_.data(), entries_.data() + entries_.size()};
        return vxadi_load();
    }
    std::vector<std::pair<std::string, std::string>> texts_;
    std::vector<config_stanza_entry> entries_;
};

// Checks the status of a load together with what stays in the list. A bad entry does not undo the
// ones before it: with "a" given twice, the load fails but the first "a" is still there, hence a
// count of 1.
TEST_F(DecisionInfoTest, StanzaEntries) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> stanza;
        uint32_t status;
        size_t kept;  // entries in the list afterwards
    } cases[] = {
        {{{"m", "method"}, {"u", "uri"}, {"s", "scheme"}, {"ip", "client_ip"},
          {"h", "header:x-h"}, {"c", "cookie:c1"}, {"p", "post-data:user"}},
         0,
         7},
        {{{"m", "Method"}}, VX_ADI_BAD_ENTRY, 0},         // exact spelling only
        {{{"h", "header:"}}, VX_ADI_BAD_ENTRY, 0},        // a prefix without a name
        {{{"p", "post-data:"}}, VX_ADI_BAD_ENTRY, 0},
        {{{"m", ""}}, VX_ADI_BAD_ENTRY, 0},
        {{{"m", "body"}}, VX_ADI_BAD_ENTRY, 0},
        {{{"a", "method"}, {"a", "uri"}}, VX_ADI_BAD_ENTRY, 1},  // a repeated name
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.stanza), c.status) << c.stanza.size();
        size_t n = 0;
        for (const vxadi_entry_t* e = vxadi_entries(); e != nullptr; e = e->next) {
            ++n;
        }
        EXPECT_EQ(n, c.kept) << c.stanza.size();
    }
}

TEST_F(DecisionInfoTest, RequestAttributes) {
    // The last entry is a path into a JSON body whose index counts from zero: /"groups"/1 in ["a",
    // "b"] is "b". On form data that path finds nothing, so "g" is missing there.
    ASSERT_EQ(load({{"m", "method"}, {"u", "uri"}, {"s", "scheme"}, {"ip", "client_ip"},
                    {"h", "header:x-h"}, {"c", "cookie:c1"}, {"p", "post-data:user"},
                    {"g", "post-data:/\"groups\"/1"}}),
              0u);
    h_s_t ctx{};
    // The request texts name neither a scheme nor a client address. Both come from this identity,
    // which is why each case expects "https" and 10.0.0.9.
    client_ident_init_https(&ctx.client_ident, 443, "10.0.0.9", 0);
    using Values = std::map<std::string, std::vector<std::string>>;
    // The type "application/jsonx" only begins like the JSON type. It must be taken neither for
    // JSON nor for form data, so no POST attribute appears although the body has a "user".
    struct Case {
        std::string request;
        Values expected;
    } cases[] = {
        {"GET /a%20b?q=1 HTTP/1.1\r\nHost: h\r\nX-H: hv\r\nCookie: c1=cv; c2=x\r\n\r\n",
         {{"m", {"GET"}}, {"u", {"/a%20b?q=1"}}, {"s", {"https"}}, {"ip", {"10.0.0.9"}},
          {"h", {"hv"}}, {"c", {"cv"}}}},
        // Absent header and cookie: the attributes are missing, no POST field on a GET.
        {"GET /x HTTP/1.1\r\nHost: h\r\nCookie: other=1\r\n\r\n",
         {{"m", {"GET"}}, {"u", {"/x"}}, {"s", {"https"}}, {"ip", {"10.0.0.9"}}}},
        // JSON with a parameter: the value at the path; text/plain is form data.
        {post("application/json; charset=utf-8", R"({"user": "alice", "groups": ["a", "b"]})"),
         {{"m", {"POST"}}, {"u", {"/app"}}, {"s", {"https"}}, {"ip", {"10.0.0.9"}},
          {"p", {"alice"}}, {"g", {"b"}}}},
        {post("text/plain", "user=bob&x=1"),
         {{"m", {"POST"}}, {"u", {"/app"}}, {"s", {"https"}}, {"ip", {"10.0.0.9"}},
          {"p", {"bob"}}}},
        {post("application/jsonx", R"({"user": "alice"})"),
         {{"m", {"POST"}}, {"u", {"/app"}}, {"s", {"https"}}, {"ip", {"10.0.0.9"}}}},
    };
    for (const Case& c : cases) {
        Parsed p(c.request);
        ASSERT_EQ(p.status, 0u) << c.request;
        // Starting from an invalid handle makes the call create the list itself. A fresh one per
        // case keeps the attributes of one request out of the next comparison.
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
        EXPECT_EQ(vxadi_add_request_attributes(&p.request, &ctx, &app), 0u);
        EXPECT_EQ(contents(app), c.expected) << c.request;
        azn_attrlist_delete(&app);
    }
    client_ident_cleanup(&ctx.client_ident);
}

class RulesDataTest : public ::testing::Test {
  protected:
    void SetUp() override { vx_cfg.server_request_body_max_read = 4096; }
    // Options are cleared here and not at the end of each test, so a test may leave them set and a
    // failed fatal assertion cannot carry them into the next one.
    void TearDown() override {
        vx_cfg.server_request_body_max_read = 0;
        vx_cfg.server_azn_rule_allow_unquoted_xml = 0;
        vx_cfg.server_azn_rule_allow_malformed_args = 0;
        vx_cfg.server_azn_rule_allow_large_posts = 0;
        vxaznrule_set_dynadi(false);
        halloc_free_all(&ctx);
    }
    // The denial's requests (containers, a redirect URL) answered for one request.
    std::map<std::string, std::vector<std::string>> answer(
        const std::string& text, const std::vector<const char*>& containers,
        unsigned long* status, const char* redirect = nullptr) {
        Parsed p(text);
        // A fatal assertion needs a function returning void, so a failed parse is reported here
        // and the call goes on.
        EXPECT_EQ(p.status, 0u) << text;
        azn_attrlist_h_t perm = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&perm);
        for (const char* c : containers) {
            // The containers become several values under one name, as a denial asking for more
            // than one would carry them.
            azn_attrlist_add_entry(perm, azn_perminfo_rules_adi_request, c);
        }
        if (redirect != nullptr) {
            azn_attrlist_add_entry(perm, azn_perminfo_dynadi_redirect_url, redirect);
        }
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
        vxaznrule_add_rules_data(&ctx, &p.request, perm, &app, status);
        // The map owns copies of the strings, so both lists can be deleted before it is returned.
        auto out = contents(app);
        azn_attrlist_delete(&app);
        azn_attrlist_delete(&perm);
        return out;
    }
    h_s_t ctx{};
};

using Values = std::map<std::string, std::vector<std::string>>;

TEST_F(RulesDataTest, ContainersOfTheRequest) {
    // The header X is asked for as "x", so its name matches in any case. The argument e is decoded
    // first and escaped afterwards: %3Cb%3E becomes <b>, then &lt;b&gt;.
    const std::string get =
        "GET /app?id=5&id=6&e=%3Cb%3E HTTP/1.1\r\nHost: h\r\nX: <a>&</a>\r\n\r\n";
    // An unknown prefix still gives VX_ADI_RULE_DATA_ADDED with nothing added, while a known one
    // that finds no value gives VX_ADI_INSUFFICIENT_DATA. "VRVX_pb_*" takes the body as one value,
    // so the & between its fields is escaped as well.
    struct Case {
        std::string request;
        std::vector<const char*> containers;
        unsigned long status;
        Values added;  // when the status is VX_ADI_RULE_DATA_ADDED
    } cases[] = {
        {get, {"VRVX_hd_x"}, VX_ADI_RULE_DATA_ADDED,
         {{"VRVX_hd_x", {"<VRVX_hd_x>&lt;a&gt;&amp;&lt;/a&gt;</VRVX_hd_x>"}}}},
        {get, {"VRVX_qs_id", "VRVX_qs_e"}, VX_ADI_RULE_DATA_ADDED,
         {{"VRVX_qs_id", {"<VRVX_qs_id>5</VRVX_qs_id>", "<VRVX_qs_id>6</VRVX_qs_id>"}},
          {"VRVX_qs_e", {"<VRVX_qs_e>&lt;b&gt;</VRVX_qs_e>"}}}},
        {get, {"VRVX_hd_missing"}, VX_ADI_INSUFFICIENT_DATA, {}},
        {get, {"VRVX_qs_none"}, VX_ADI_INSUFFICIENT_DATA, {}},
        {get, {"VRVX_pb_a"}, VX_ADI_INSUFFICIENT_DATA, {}},  // not a POST
        {get, {"other_x"}, VX_ADI_RULE_DATA_ADDED, {}},       // an unknown prefix is ignored
        {post("application/x-www-form-urlencoded", "a=1&a=2&b=%26"), {"VRVX_pb_a", "VRVX_pb_b"},
         VX_ADI_RULE_DATA_ADDED,
         {{"VRVX_pb_a", {"<VRVX_pb_a>1</VRVX_pb_a>", "<VRVX_pb_a>2</VRVX_pb_a>"}},
          {"VRVX_pb_b", {"<VRVX_pb_b>&amp;</VRVX_pb_b>"}}}},
        {post("application/x-www-form-urlencoded", "a=1&b=<"), {"VRVX_pb_*"},
         VX_ADI_RULE_DATA_ADDED, {{"VRVX_pb_*", {"<VRVX_pb_*>a=1&amp;b=&lt;</VRVX_pb_*>"}}}},
        // The content type exactly, without parameters.
        {post("application/x-www-form-urlencoded; charset=UTF-8", "a=1"), {"VRVX_pb_a"},
         VX_ADI_INSUFFICIENT_DATA, {}},
        {get, {}, 0, {}},
    };
    for (const Case& c : cases) {
        // No case expects 99, so a call that forgets to write the status fails, even where 0 is
        // right.
        unsigned long status = 99;
        Values added = answer(c.request, c.containers, &status);
        EXPECT_EQ(status, c.status) << c.request << " " << c.containers.size();
        // After a failure only the status is compared; what the list then holds is left open.
        if (c.status == VX_ADI_RULE_DATA_ADDED) {
            EXPECT_EQ(added, c.added) << c.request;
        }
    }
    // A redirect URL wins over containers: none is added.
    unsigned long status = 0;
    Values added = answer(get, {"VRVX_hd_x"}, &status, "https://adi.example/get");
    EXPECT_EQ(status, VX_ADI_REDIRECT);
    EXPECT_TRUE(added.empty());
    // The permission list that carried the URL was deleted inside answer(), so the text must live
    // on in the request context by itself.
    ASSERT_NE(ctx.adi_redirect_url, nullptr);
    EXPECT_STREQ(ctx.adi_redirect_url, "https://adi.example/get");
}

TEST_F(RulesDataTest, LargeAndMalformedBodies) {
    const int32_t saved = vx_cfg.server_request_body_max_read;
    // The body below has 15 bytes, over this limit of 8. Parsing still succeeds, as answer()
    // checks; the limit counts only once a form container is asked for.
    vx_cfg.server_request_body_max_read = 8;
    const std::string big = post("application/x-www-form-urlencoded", "a=1&b=2&c=3&d=4");
    unsigned long status = 0;
    answer(big, {"VRVX_pb_a"}, &status);
    EXPECT_EQ(status, VX_ADI_POST_TOO_LARGE);
    vx_cfg.server_azn_rule_allow_large_posts = 1;
    // The field a=1 lies within the first 8 bytes, so this result does not tell whether the rest
    // of the body was read.
    Values added = answer(big, {"VRVX_pb_a"}, &status);
    EXPECT_EQ(status, VX_ADI_RULE_DATA_ADDED);
    EXPECT_EQ(added, (Values{{"VRVX_pb_a", {"<VRVX_pb_a>1</VRVX_pb_a>"}}}));
    vx_cfg.server_request_body_max_read = saved;
    // With malformed arguments allowed, the body ends at its first line break.
    vx_cfg.server_azn_rule_allow_malformed_args = 1;
    added = answer(post("application/x-www-form-urlencoded", "a=1\nb=2"), {"VRVX_pb_*"}, &status);
    EXPECT_EQ(status, VX_ADI_RULE_DATA_ADDED);
    EXPECT_EQ(added, (Values{{"VRVX_pb_*", {"<VRVX_pb_*>a=1</VRVX_pb_*>"}}}));
}

// With azn-rule-allow-unquoted-xml a value stands unquoted only when it is one well-formed
// element without a DTD and without a "VRVX_" element: else it could forge other containers.
TEST_F(RulesDataTest, UnquotedValues) {
    struct Case {
        const char* value;
        bool raw;
    } cases[] = {
        {"<a>x</a>", true},
        {"<a b=\"1\"><c/>t</a>", true},
        {"<a>&amp;</a>", true},
        {"<a>&</a>", false},                                  // not well-formed
        {"<VRVX_qs_id>5</VRVX_qs_id>", false},                // forges a container
        {"<a></a><VRVX_hd_y>1</VRVX_hd_y>", false},           // two elements
        {"<a><VRVX_hd_y>1</VRVX_hd_y></a>", false},           // a container inside
        {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false},  // a DTD
        {"<a>x</a>junk", false},
        {"<a>", false},
        {"x<a/>", false},
    };
    vx_cfg.server_azn_rule_allow_unquoted_xml = 1;
    for (const Case& c : cases) {
        // The expected text uses the escape function itself, so the loop checks only the choice
        // between raw and quoted. The literal at the end of the test pins the escaping.
        const std::string quoted = "<VRVX_hd_x>" +
                                   vxaznrule_xml_escape(c.value, std::strlen(c.value)) +
                                   "</VRVX_hd_x>";
        EXPECT_EQ(vxaznrule_entry_text("VRVX_hd_x", c.value, std::strlen(c.value)),
                  c.raw ? std::string(c.value) : quoted)
            << c.value;
    }
    vx_cfg.server_azn_rule_allow_unquoted_xml = 0;
    // The same value stood raw in the first case above; with the option off even a well-formed
    // element is escaped. Its length is 8 bytes.
    EXPECT_EQ(vxaznrule_entry_text("VRVX_hd_x", "<a>x</a>", 8),
              "<VRVX_hd_x>&lt;a&gt;x&lt;/a&gt;</VRVX_hd_x>");
}

TEST_F(RulesDataTest, TargetUrlWithTheService) {
    // The URL keeps the request's own spelling: %41 is not turned into "A", and the port comes
    // along from the Host header. The scheme follows the identity's type, not the request.
    struct Case {
        bool service;
        int32_t kind;
        std::string request;
        const char* url;  // null: none added
    } cases[] = {
        {false, CLIENT_IDENT_HTTP, "GET /a?b=%41 HTTP/1.1\r\nHost: h:81\r\n\r\n", nullptr},
        {true, CLIENT_IDENT_HTTP, "GET /a?b=%41 HTTP/1.1\r\nHost: h:81\r\n\r\n",
         "http://h:81/a?b=%41"},
        {true, 2, "GET /a%20b HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/a%20b"},
    };
    for (const Case& c : cases) {
        vxaznrule_set_dynadi(c.service);
        Parsed p(c.request);
        client_ident_t ident{};
        ident.type = c.kind;
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
        unsigned long status = 99;
        vxaznrule_add_target_url(&ident, &p.request, &app, &status);
        EXPECT_EQ(status, 0u);
        Values got = contents(app);
        if (c.url == nullptr) {
            // Without the service no list may be created at all, which the empty map alone would
            // not show.
            EXPECT_EQ(app, AZN_C_INVALID_HANDLE);
        } else {
            EXPECT_EQ(got, (Values{{azn_dynadi_target_url, {c.url}}})) << c.request;
        }
        azn_attrlist_delete(&app);
    }
}

// On a list kept from request to request the URL replaces whatever the list held.
TEST_F(RulesDataTest, TargetUrlReplacesAKeptListsEntries) {
    // The case without the service stands between others on purpose of order: it must empty the
    // list although it adds no URL, and the case after it must fill the same list again.
    struct Case {
        bool service;
        std::string request;
        const char* url;  // null: the list ends empty
    } cases[] = {
        {true, "GET /a?b=%41 HTTP/1.1\r\nHost: h:81\r\n\r\n", "http://h:81/a?b=%41"},
        {true, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/other"},
        {false, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", nullptr},
        {true, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/"},
    };
    azn_attrlist_h_t kept = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_attrlist_create(&kept), 0u);
    for (const Case& c : cases) {
        // What an earlier request left: request attributes and rule data.
        azn_attrlist_add_entry(kept, "VRVX_hd_x-tag", "old");
        // This older URL shows that the new one replaces it. Were it appended, the name would hold
        // two values and the comparison would fail.
        azn_attrlist_add_entry(kept, azn_dynadi_target_url, "http://h/earlier");
        vxaznrule_set_dynadi(c.service);
        Parsed p(c.request);
        client_ident_t ident{};
        ident.type = CLIENT_IDENT_HTTP;
        unsigned long status = 99;
        vxaznrule_set_target_url(&ident, &p.request, kept, &status);
        EXPECT_EQ(status, 0u) << c.request;
        EXPECT_EQ(contents(kept),
                  c.url != nullptr ? (Values{{azn_dynadi_target_url, {c.url}}}) : Values{})
            << c.request;
    }
    vxaznrule_set_dynadi(false);
    azn_attrlist_delete(&kept);
    unsigned long status = 0;
    Parsed p("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    vxaznrule_set_dynadi(true);
    // With the service on, a deleted list and a null identity have to end in VX_ADI_AZN_FAILED.
    // The flag is needed, since without it the call would have nothing to add.
    vxaznrule_set_target_url(nullptr, &p.request, kept, &status);
    EXPECT_EQ(status, VX_ADI_AZN_FAILED);
    vxaznrule_set_dynadi(false);
}

}  // namespace
