/*
 * Drives the audit layer end to end and checks what reaches the sink files. The fixture points the
 * four sinks at files in a temporary directory, attaches them and builds a request context with a
 * fixed peer address. A test then fills and commits audit objects, or goes through the request log
 * or the end of a session entry, and records() reads the file back as plain text to compare. The
 * settings in vx_cfg and the logging switches are process-wide, so what a test changes has to be
 * put back by the test itself or by TearDown.
 */
#include <arpa/inet.h>

#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_tcp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/audit/audit_filter.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::run;

// The sinks in a temporary directory; the records of a sink read back by python3's json, one
// line per record: "type outcome name=value name=value ...".
class AuditTest : public userinfotest::PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        unsigned long names_status = 0;
        authn_method_names_init(&names_status);
        for (const char* s : {"AUTHN_SUCCESSFUL", "AUTHN_UNSUCCESSFUL", "HTTP_SUCCESSFUL",
                              "HTTP_UNSUCCESSFUL"}) {
            // A sink's records go to a file in dir named like the suffix here, which is the name a
            // test later hands to records().
            setenv((std::string("KS_AUDIT_SINKS_") + s).c_str(), (dir + "/" + s).c_str(), 1);
        }
        vx_audit_attach_sinks("web1");
        httplog_http_audit_on = 1;
        httplog_extended_audit = 1;
        // The context is cleared before its pointers are set; clearing it afterwards would wipe
        // the connector and the two outcome records again.
        std::memset(&ctx, 0, sizeof ctx);
        ctx.connector = &connector;
        ctx.authn_audit = &authn;
        ctx.audit_request = &req;
    }
    // The filter tables of a test point into its local Entries, which no longer exist when this
    // runs, so both tables are emptied before another test can read them.
    void TearDown() override {
        log_filter_cleanup();
        vx_audit_detach_sinks();
        vx_cfg.audit_mime_types = {};
        vx_cfg.audit_response_codes = {};
        vx_cfg.logging_correct_xml_quoting = 1;
        PolicyFixture::TearDown();
    }
    // Prints what the sink holds so far, in the order written, so a second call in one test
    // returns the earlier records too. A sink file that does not exist gives an empty string
    // instead of an error. Values are printed raw, so one holding line breaks spreads its record
    // over several lines; an object value is printed as JSON.
    std::string records(const char* sink) {
        return run("python3 -c 'import json,sys\n"
                   "try: lines=open(sys.argv[1],encoding=\"utf-8\").read().splitlines()\n"
                   "except FileNotFoundError: lines=[]\n"
                   "for l in lines:\n"
                   " e=json.loads(l)\n"
                   " print(e[\"type\"],e[\"outcome\"],\" \".join(\"%s=%s\"%(i[\"name\"],"
                   "json.dumps(i[\"value\"]) if isinstance(i[\"value\"],dict) else "
                   "i[\"value\"]) for i in e[\"items\"]))' " +
                   dir + "/" + sink);
    }
    // A complete request apart from the response status and the indication. An indication of 0
    // stands for an object whose policy turned HTTP auditing off. The pointers are to string
    // literals, so the returned copy stays valid.
    httplog_audit_data request(int32_t response_status, uint32_t indication = 1) {
        httplog_audit_data d{};
        d.method = "GET";
        d.response_status = response_status;
        d.content_type = "text/html; charset=utf-8";
        d.audit_indication = indication;
        d.absolute_url = "HTTP://www.example.com/app/x";
        d.client_address = "10.0.0.9";
        d.uri = "/app/x";
        d.request_text = "GET /app/x HTTP/1.1";
        d.referer = "http://ref/";
        d.agent = "curl/7.88";
        return d;
    }
    static sockaddr_in peer_address() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.9", &a.sin_addr);
        return a;
    }
    // The order of these three members matters: interface is built from peer and connector from
    // interface's listener, and members are initialised in the order they are declared.
    sockaddr_in peer = peer_address();
    VxTcpInterface interface{"default", reinterpret_cast<const sockaddr*>(&peer), sizeof peer, 0, 0,
                             80, h_type_http, nullptr};
    VxTcpConnector connector{interface.getListener(), -1,
                             reinterpret_cast<const sockaddr*>(&peer), sizeof peer};
    VXAuditAuthn authn;
    VXAuditHttpReqData req;
    h_s_t ctx;
};

// Stanza entries for the filter tables.
struct Entries {
    // Owns the strings that rows points into, so an Entries must live as long as any configuration
    // table taken from it is in use.
    std::vector<std::string> texts;
    std::vector<config_stanza_entry> rows;
    Entries(std::initializer_list<std::pair<const char*, const char*>> pairs) {
        texts.reserve(pairs.size() * 2);
        for (auto& p : pairs) {
            texts.push_back(p.first);
            texts.push_back(p.second);
        }
        // The rows are built in a second pass, when texts has stopped growing, because a
        // reallocation would move short strings and leave pointers taken earlier dangling. The
        // sizes leave out the terminating NUL.
        for (size_t i = 0; i < texts.size(); i += 2) {
            rows.push_back({texts[i].data(), texts[i + 1].data(),
                            static_cast<uint32_t>(texts[i].size()),
                            static_cast<uint32_t>(texts[i + 1].size())});
        }
    }
    // A view without ownership: the count, the first row and the position one past the last row.
    config_stanza_table table() {
        return {nullptr, static_cast<uint32_t>(rows.size()), rows.data(),
                rows.data() + rows.size()};
    }
};

}  // namespace

// The session id is a bearer secret: a record carries its keyed digest, the same for each
// record of one session and another for another session. With a configured key it is the
// HMAC-SHA-256 (first 8 bytes, in hex) that openssl gives; without one, a key of the process's
// own.
TEST_F(AuditTest, SessionIdsAreRecordedAsAKeyedDigest) {
    // The two cases write to different sinks, since a zero status goes to the successful one and
    // 0x132120CC to the unsuccessful one. That way the three records of one case are never mixed
    // with those of the other.
    struct Case {
        const char* key;  // [aznapi-configuration] audit-session-id-key, null for unset
        const char* sink;
    } cases[] = {{"audit-key-1", "AUTHN_SUCCESSFUL"}, {nullptr, "AUTHN_UNSUCCESSFUL"}};
    std::string configured_ref;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key != nullptr ? c.key : "unset");
        // SetUp has already attached the sinks with the previous key. The key is taken while
        // attaching, so a changed setting counts only after detaching and attaching again.
        vx_audit_detach_sinks();
        vx_cfg.aznapi_configuration_audit_session_id_key = const_cast<char*>(c.key);
        vx_audit_attach_sinks("web1");
        // The first id comes back as the third, so one run shows both that equal ids give equal
        // digests and that different ids give different ones.
        for (const char* id : {"sess-A-0123456789", "sess-B-0123456789", "sess-A-0123456789"}) {
            VXAuditAuthentication a(c.key != nullptr ? 0 : 0x132120CC, &ctx, VX_AUDIT_LOGIN);
            ASSERT_EQ(a.startEvent("x"), 1u);
            a.setUserInfo(AZN_C_INVALID_HANDLE, &ctx, "alice", id);
            a.commit();
        }
        std::string out = records(c.sink);
        std::vector<std::string> refs;
        // "sessionid=" is 10 characters long, so the value starts at at + 10 and ends before the
        // next space or line end. With 16 digits that end is at + 26, and 26 - 10 gives the length
        // of 16.
        for (size_t at = out.find("sessionid="); at != std::string::npos;
             at = out.find("sessionid=", at + 1)) {
            refs.push_back(out.substr(at + 10, out.find_first_of(" \n", at) - at - 10));
        }
        ASSERT_EQ(refs.size(), 3u) << out;
        // The prefix "sess-" is common to both ids and does not occur in the item name
        // "sessionid", so finding it would mean that a raw identifier got into the file.
        EXPECT_EQ(out.find("sess-"), std::string::npos) << out;
        EXPECT_EQ(refs[0], refs[2]);
        EXPECT_NE(refs[0], refs[1]);
        EXPECT_EQ(refs[0].size(), 16u);
        EXPECT_EQ(refs[0].find_first_not_of("0123456789abcdef"), std::string::npos) << refs[0];
        EXPECT_EQ(refs[0], vx_audit_session_ref("sess-A-0123456789"));
        if (c.key != nullptr) {
            // printf %s adds no line end, which would otherwise be hashed with the id. With -r
            // openssl prints the digest first, so the first 16 characters are its first 8 bytes.
            std::string mac = run("printf %s sess-A-0123456789 | openssl dgst -sha256 -r -hmac " +
                                  std::string(c.key));
            EXPECT_EQ(refs[0], mac.substr(0, 16)) << mac;
            configured_ref = refs[0];
        } else {
            // The configured case ran first and left its digest of the same id here, so a
            // difference shows that another key was used.
            EXPECT_NE(refs[0], configured_ref);
        }
    }
    // TearDown does not reset this setting, and the next SetUp would attach its sinks with the
    // leftover key.
    vx_cfg.aznapi_configuration_audit_session_id_key = nullptr;
}

// Covers a failed forms login, a step-up whose method cannot be named, and a password change over
// an SSL junction. The second one has to leave no trace in the successful sink, which the third
// one then writes to.
TEST_F(AuditTest, LoginFailureAndUnknownMethod) {
    // No reason text is set, so getReason() falls back to the name of the status, here
    // "passwordExpired".
    authn.setStatus(0x132120CC);
    {
        VXAuditAuthentication a(0x132120CC, &ctx);
        ASSERT_EQ(a.startEvent(authn.getReason()), 1u);
        a.setUserInfo(AZN_C_INVALID_HANDLE, &ctx, "al<i>ce", "s-1");
        // The type bits 0x10 are recorded as "formsPassword".
        a.setAuthnInfo(&ctx, 0x10, nullptr);
        a.commit();
    }
    // 320938188 is 0x132120CC in decimal. The principal carries the user name as it was given,
    // while the text item has it escaped because it is placed inside a <username> element.
    EXPECT_EQ(records("AUTHN_UNSUCCESSFUL"),
              "101 1 vrtrc status=320938188 vrtrc reason=passwordExpired vrtrc principal=al<i>ce "
              "vrtrc userloc=10.0.0.9 vrtrc userloctype=IPV4 vrtrc sessionid=" +
                  vx_audit_session_ref("s-1") +
                  " vrtrc authntype=formsPassword vrtrc resource=7 text=<username>al&#x003c;i&#x003e;ce</username>\n");
    {
        // A step-up with an unknown method is logged and not recorded.
        ctx.step_up = 1;
        // With the type left at its default of -1, the step_up flag set above selects event type
        // 105.
        VXAuditAuthentication a(0, &ctx);
        a.startEvent(nullptr);
        // Capturing starts after startEvent, so the log text examined below comes from
        // setAuthnInfo alone.
        testing::internal::CaptureStderr();
        a.setAuthnInfo(&ctx, 0, nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("The authentication type is unknown."), std::string::npos) << log;
        EXPECT_TRUE(a.isInactive());
        a.commit();
    }
    EXPECT_EQ(records("AUTHN_SUCCESSFUL"), "");
    {
        // Through another server's SSL junction, a password change by credential.
        ctx.step_up = 0;
        // The type bits are 0 again, as in the case before, but with this flag the method is
        // recorded as "oksxKQCreds" and the event stays active.
        ctx.flags = HST_SSL_JUNCTION;
        azn_creds_h_t c = userinfotest::make_creds("bob", {});
        VXAuditAuthentication a(0, &ctx, VX_AUDIT_PASSWORD_CHANGE);
        a.startEvent(nullptr);
        a.setUserInfo(c, &ctx, nullptr, nullptr);
        a.setAuthnInfo(&ctx, 0, "admin");
        // This pair of a termination type and a kind comes out as "sessionDisplaced".
        a.setTerminationReason(9, 1);
        a.commit();
        // The test made this credential and deletes it itself, after the event that was filled
        // from it is committed.
        azn_creds_delete(&c);
    }
    // With a credential the user is described by its items, principal and mech_id; the peer
    // address and the session id are left out although a context was passed.
    EXPECT_EQ(records("AUTHN_SUCCESSFUL"),
              "102 0 vrtrc status=0 principal=bob mech_id=KQ_LDAP vrtrc authntype=oksxKQCreds vrtrc resource=7 "
              "vrtrc suadmin=admin text=Changed Password for bob vrtrc "
              "termreason=sessionDisplaced\n");
}

// The session entry's end as the daemon installs it: one end record for an ended session on
// which someone logged in, none for a discarded copy, a session nobody logged in to or an
// impersonated one; the session index only as its digest.
TEST_F(AuditTest, EndedSessionWritesOneEndRecord) {
    // Starting from 1 makes the check below prove that setup really wrote a zero.
    unsigned long st = 1;
    VXCredsCacheEntry::setup(&st);
    ASSERT_EQ(st, 0u);
    // The hook reads the entry while it is being destroyed, so the reasons, the user and the index
    // must have been set on the entry beforehand.
    VXCredsCacheEntry::setDestructionAudit([](const VXCredsCacheEntry* entry) {
        ZUTF8String index;
        entry->getSessIndex(index);
        vx_audit_session_end(entry->getCredsNoCopy(), entry->getAuthTypeUsed(),
                             static_cast<int32_t>(entry->getDestroyReason()),
                             entry->getDetailedDestroyReason(), entry->getLoginUserName(),
                             index.c_str());
    });
    // Builds an entry ready to be deleted. A null user leaves it without a credential, and an
    // authType of 0 means that nobody logged in on it.
    auto entry = [](const char* user, uint32_t authType) {
        unsigned long s = 1;
        VXCredsCacheEntry* e = VXCredsCacheEntry::getNewEntry(&s);
        EXPECT_EQ(s, 0u);
        if (user != nullptr) {
            e->setCredsNoCopy(userinfotest::make_creds(user, {}));
        }
        e->setAuthTypeUsed(authType);
        return e;
    };
    VXCredsCacheEntry* ended = entry("alice", 0x10);
    ended->setDestroyReason(SES_CACHE_DESTROY_REMOVED);
    // Both reasons are set here, and the detailed one decides the recorded text: "userLoggedOut"
    // and not a plain removal.
    ended->setDetailedDestroyReason(CREDS_CACHE_DESTROY_LOGGED_OUT);
    delete ended;
    // Three ends that must stay silent, each for its own reason: carol's entry is discarded as a
    // copy, dave's has no login, and erin's is impersonated. The exact comparison below fails if
    // any of them writes a record.
    VXCredsCacheEntry::deleteCopy(entry("carol", 0x10));
    delete entry("dave", 0);
    VXCredsCacheEntry* impersonated = entry("erin", 0x10);
    impersonated->setIsImpersonated(1);
    delete impersonated;
    EXPECT_EQ(records("AUTHN_SUCCESSFUL"),
              "103 0 vrtrc status=0 principal=alice mech_id=KQ_LDAP vrtrc authntype=formsPassword "
              "vrtrc resource=7 vrtrc termreason=userLoggedOut\n");

    // Without a credential the record names the session by the digest of its index.
    VXCredsCacheEntry* bare = entry(nullptr, 0x10);
    bare->setSessIndex("idx-0123456789-secret");
    // No detailed reason is set this time, so the record takes "idleTimeout" from the reason of
    // the cache engine.
    bare->setDestroyReason(SES_CACHE_DESTROY_INACTIVE);
    delete bare;
    std::string out = records("AUTHN_SUCCESSFUL");
    EXPECT_EQ(out.find("idx-0123456789-secret"), std::string::npos) << out;
    // The file still begins with alice's record, so the new one is searched for and not compared
    // with the whole text.
    EXPECT_NE(out.find("103 0 vrtrc status=0 vrtrc sessionid=" +
                       vx_audit_session_ref("idx-0123456789-secret") +
                       " vrtrc authntype=formsPassword vrtrc resource=7 vrtrc "
                       "termreason=idleTimeout\n"),
              std::string::npos)
        << out;
    // The hook and the registry are shared by the whole process, so they are taken back before
    // another test deletes an entry.
    VXCredsCacheEntry::setDestructionAudit(nullptr);
    VXCredsCacheEntry::resetRegistry();
}

// Sends requests through the request log and checks which sink gets them, with which status, and
// which ones are suppressed by policy or by the filters.
TEST_F(AuditTest, HttpOutcomesAndFilters) {
    log_filter_init();
    // These two requests run before req has a status, so the HTTP status decides: 404 goes to the
    // unsuccessful sink and 302 to the successful one. Once set, the outcome in req stays for the
    // rest of the test.
    httplog_audit_request(&ctx, request(404));
    httplog_audit_request(&ctx, request(302));
    // The first authorization outcome wins.
    req.setStatus(0x38CF0427, 1);
    // This second outcome must be ignored. The 403 record below shows 953091111, which is
    // 0x38CF0427, the first one.
    req.setStatus(0x38CF0434, 1);
    httplog_audit_request(&ctx, request(403));
    // The object's "audithttp" is "NO": the authorization reports it, and nothing is written.
    uint32_t flags = 0;
    unsigned long st = 0;
    client_ident_t id{};
    client_ident_init_http(&id, 80, "10.0.0.9", 0);
    id.creds = userinfotest::make_creds("alice", {});
    vx_cfg.server_server_name = const_cast<char*>("srv");
    // Access is granted all the same: the policy's wish for no HTTP audit comes back in flags,
    // separate from the decision.
    EXPECT_TRUE(checkObjectAccess(&id, "quiet", VX_AZN_ACTION_READ, nullptr, &flags,
                                  AZN_C_INVALID_HANDLE, AZN_C_INVALID_HANDLE, nullptr, 0, &st,
                                  nullptr));
    vx_cfg.server_server_name = nullptr;
    EXPECT_EQ(flags & VX_POP_FLAG_NO_HTTP_AUDIT, VX_POP_FLAG_NO_HTTP_AUDIT);
    // The flag reported by the authorization is turned into an indication of 0 here. A record
    // written in spite of it would show in one of the two sinks, both of which are checked below.
    httplog_audit_request(&ctx, request(200, (flags & VX_POP_FLAG_NO_HTTP_AUDIT) != 0 ? 0 : 1));
    client_ident_cleanup(&id);

    std::string fail = records("HTTP_UNSUCCESSFUL");
    std::string ok = records("HTTP_SUCCESSFUL");
    // The text item contains line breaks, so each of these records covers several lines of the
    // string.
    EXPECT_EQ(fail,
              "109 1 vrtrc status=404 vrtrc userloc=10.0.0.9 vrtrc userloctype=IPV4 vrtrc resource=6 vrtrc rsrcaction=httpRequest vrtrc "
              "reason=application specific vrtrc legacyaction=1 url=HTTP://www.example.com/app/x "
              "method=GET status=404 vrtrc nameinapp=HTTP://www.example.com/app/x vrtrc rsrc "
              "type=url text=GET /app/x HTTP/1.1\n0\ncurl/7.88\nhttp://ref/\n common={\"kind\": "
              "5, \"client\": \"10.0.0.9\", \"status\": 404, \"resource\": \"/app/x\"}\n"
              "109 1 vrtrc status=953091111 vrtrc userloc=10.0.0.9 vrtrc userloctype=IPV4 vrtrc resource=6 vrtrc rsrcaction=httpRequest vrtrc "
              "reason=unauthorized vrtrc legacyaction=1 url=HTTP://www.example.com/app/x "
              "method=GET status=403 vrtrc nameinapp=HTTP://www.example.com/app/x vrtrc rsrc "
              "type=url text=GET /app/x HTTP/1.1\n0\ncurl/7.88\nhttp://ref/\n common={\"kind\": "
              "5, \"client\": \"10.0.0.9\", \"status\": 953091111, \"resource\": \"/app/x\"}\n");
    // Only the 302: the request for the unaudited object left no record.
    EXPECT_EQ(ok.substr(0, ok.find(" vrtrc userloc")), "109 0 vrtrc status=0");
    // The 302 is kept in the item "status", while "vrtrc status" is 0 for a success.
    EXPECT_NE(ok.find("status=302"), std::string::npos) << ok;
    // The first and the last occurrence are at the same place, so the file holds a single request
    // record.
    EXPECT_EQ(ok.find("rsrcaction"), ok.rfind("rsrcaction")) << ok;

    // [audit-response-codes] 404 = no and [audit-mime-types] image/gif = no suppress those.
    Entries codes{{"404", "no"}, {"500", "yes"}};
    Entries mimes{{"image/gif", "no"}, {"text/*", "yes"}};
    vx_cfg.audit_response_codes = codes.table();
    vx_cfg.audit_mime_types = mimes.table();
    // The filters are set up a second time because the tables in vx_cfg were still empty at the
    // first call.
    log_filter_init();
    struct {
        const char* type;
        int32_t status;
        bool wanted;
    } cases[] = {
        {"text/html", 404, false}, {"text/html", 500, true},  {"image/gif", 200, false},
        {"image/png", 200, true},  {nullptr, 200, true},      {"image/gif;q=1", 500, false},
    };
    // A request is logged when neither filter says no. For "image/gif;q=1" with 500 the code is
    // allowed, but the type still matches image/gif once its parameter is ignored, so the result
    // is false. Values not listed, such as image/png or 200, pass, and so does a null type.
    for (auto& c : cases) {
        EXPECT_EQ(log_filter_check_values(c.type, c.status), c.wanted)
            << (c.type != nullptr ? c.type : "null") << " " << c.status;
    }
}

// With the detailed status off, a 500 response keeps the code 0 and is written as a success,
// although the reason text is still given.
TEST_F(AuditTest, DetailedStatusOff) {
    vx_cfg.aznapi_configuration_http_audit_detailed_status = 0;
    VXAuditHttpRequest a(0, 500, &ctx);
    // The constructor has already read the setting, so it can go back to 1 before the first
    // assertion that might leave the test.
    vx_cfg.aznapi_configuration_http_audit_detailed_status = 1;
    EXPECT_EQ(a.getCode(), 0u);
    EXPECT_STREQ(a.getReason(), "application specific");
    ASSERT_EQ(a.startEvent(nullptr), 1u);
    a.commit();
    EXPECT_EQ(records("HTTP_SUCCESSFUL"), "109 0 vrtrc status=0\n");
}

TEST_F(AuditTest, EscapedTextsParseBackInBothModes) {
    // With quoting off, "]]>" has to be cut in two: "x]]" ends the first section, and the second
    // one starts with ">", so neither section contains the full end mark. An empty text gives
    // null, which take() turns into "<null>".
    struct {
        int quoting;
        const char* text;
        const char* escaped;
    } cases[] = {
        {1, "a<b", "a&#x003c;b"},
        {0, "a<b", "<![CDATA[a<b]]>"},
        {1, "x]]>\"y'&", "x]]&#x003e;&#x0022;y&#x0027;&#x0026;"},
        {0, "x]]>\"y", "<![CDATA[x]]]]><![CDATA[>\"y]]>"},
        {1, "", nullptr},
    };
    for (auto& c : cases) {
        vx_cfg.logging_correct_xml_quoting = c.quoting;
        std::string got = userinfotest::take(audit_xml_escape(c.text));
        EXPECT_EQ(got, c.escaped != nullptr ? c.escaped : "<null>") << c.text;
    }
    // A text with "]]>", quotes and markup, in an element, parses back to itself.
    const std::string original = "a]]><evil attr=\"1\">'&amp;</evil>]]>";
    // The original has "]]>" in the middle and at its very end, as well as an entity that must not
    // be decoded one time too many.
    for (int quoting : {1, 0}) {
        vx_cfg.logging_correct_xml_quoting = quoting;
        std::string doc = "<r>" + userinfotest::take(audit_xml_escape(original.c_str())) + "</r>";
        std::string file = dir + "/doc.xml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before xmllint opens it.
        std::ofstream(file) << doc;
        // Error output is merged into the result, so a document that does not parse shows up as a
        // readable mismatch. The line end expected below is added by xmllint.
        std::string parsed = run("xmllint --xpath 'string(/r)' " + file + " 2>&1");
        EXPECT_EQ(parsed, original + "\n") << quoting << " " << doc;
    }
    // The whole text goes into the record, however much escaping made it grow.
    vx_cfg.logging_correct_xml_quoting = 1;
    // Each "<" becomes the 8 characters of "&#x003c;", so a name of 8 characters grows to 64 and
    // must still arrive whole.
    VXAuditAuthentication a(0x132120C8, &ctx);
    a.startEvent(nullptr);
    a.setUserInfo(AZN_C_INVALID_HANDLE, nullptr, "<<<<<<<<", nullptr);
    a.addUserText();
    a.commit();
    EXPECT_NE(records("AUTHN_UNSUCCESSFUL")
                  .find("text=Password Failure: "
                        "&#x003c;&#x003c;&#x003c;&#x003c;&#x003c;&#x003c;&#x003c;&#x003c;\n"),
              std::string::npos);
}
