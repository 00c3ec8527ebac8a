// SPNEGO and switch user through the request authentication flow (authAndProcess) over a local
// session cache, the registry-file users and the authentication layer's own "kerberosv5" and
// "su-password": Negotiate tokens of a test realm, raw NTLM and malformed tokens; the
// switch-user page and form, the pushed session, its end by logout (event 127) and by time-out
// (no event).
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_flow.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/modules/spnego/authn_spnego.h"
#include "reverseproxy/daemon/authn/modules/su/authn_su.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/recording_junction.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "tests/fixtures/krb5_kdc_fixture.h"
#include "webruntime/webcore/base64.h"

namespace {

// Drives login, Negotiate and switch-user requests through authAndProcess and checks the status,
// page, user, audit records and junction calls they leave. The suite set-up builds a scratch
// directory with users, policy, pages, a junction database and audit sinks; the set-up before a
// test then fills the global configuration and starts the authentication layer and the session
// cache. run() turns request text into an Outcome, whose session cookie carries the session on to
// the next request. Configuration fields point into strings and arrays of the fixture, so these
// have to outlive the requests.
constexpr char kPolicy[] = R"([acl:open]
any-other = Tr
unauthenticated = Tr

[acl:authenticated]
any-other = Tr

[object:/Vexgard]
acl = open

[object:/Vexgard/srv/private]
acl = authenticated
)";

// The length leaves out the literal's closing NUL: nine bytes here, six in the next one. The cast
// is needed because the elements field of a gss_OID_desc is a plain void pointer.
gss_OID_desc kKrb5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Parses request text as soon as it is constructed. The scripted input is declared before the
// request, so it exists when the constructor body reads from it, and a parse error is left in
// status for the caller to check.
struct Parsed {
    explicit Parsed(const std::string& text) : in(text) {
        HTTPParser parser(1 << 20);
        status = parser.parseRequest(&in.stream, &request, 0);
    }
    ScriptedInput in;
    HTTPRequest request;
    uint32_t status = 0;
};

// A request context with just what the flow needs here: a connector, an audit object and a client
// identity. The context is declared last, so it is destroyed before the connector and the audit
// object it points to.
struct Context {
    Context() : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        // The zeroing has to come first, since it would wipe out the pointers and the client
        // identity set below.
        std::memset(&context, 0, sizeof(context));
        connector.setType(1);
        context.connector = &connector;
        context.authn_audit = &audit;
        client_ident_init_http(&context.client_ident, 80, "127.0.0.1", 0);
    }
    ~Context() {
        // The two held objects are let go by hand before halloc_free_all releases what was
        // allocated with the context's address as its owner.
        context.junction_session.reset();
        context.cookie_jar.reset();
        client_ident_cleanup(&context.client_ident);
        halloc_free_all(&context);
    }
    VxNullConnector connector;
    VXAuditAuthn audit;
    h_s_t context;
};

// What a test may look at after a request. The texts are copies, because the context and the
// response they come from die when run() returns.
struct Outcome {
    uint32_t status = 0;
    uint32_t http = 0;
    std::string cookie;
    std::string user;
    std::string location;
    std::string challenge;  // www-authenticate
    long length = 0;        // content-length of the answer
    size_t junctionCalls = 0;
};

// The encoder returns malloc'd text, which is copied and freed here; a null result becomes an
// empty string.
std::string b64(const void* data, size_t length) {
    char* text = base64_std_encode(static_cast<const unsigned char*>(data),
                                   static_cast<uint32_t>(length));
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

// alice's first SPNEGO token for HTTP@localhost (the browser's Negotiate header); empty and
// why on failure.
std::string negotiate_token(const kstest::Krb5Kdc& kdc, std::string* why) {
    OM_uint32 minor = 0;
    // GSS-API buffers carry a length and a bare pointer, so the name and the password stay in
    // named strings for as long as the buffers refer to them.
    std::string user = std::string(kstest::Krb5Kdc::kUser) + "@" + kstest::Krb5Kdc::kRealm;
    gss_buffer_desc nb{user.size(), user.data()};
    gss_name_t name = GSS_C_NO_NAME;
    gss_import_name(&minor, &nb, GSS_C_NT_USER_NAME, &name);
    gss_OID_set_desc mechs{1, &kKrb5};
    std::string password = kdc.user_password();
    gss_buffer_desc pw{password.size(), password.data()};
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &mechs,
                                                     GSS_C_INITIATE, &cred, nullptr, nullptr);
    // The name is no longer needed whether or not the credential was acquired; major still holds
    // the result of the acquisition.
    gss_release_name(&minor, &name);
    // kinit's part: the ticket goes to the realm's credential cache, where SPNEGO finds it.
    if (!GSS_ERROR(major)) {
        // The result replaces major, so the check below covers both the acquisition and the store.
        // The release resets cred to GSS_C_NO_CREDENTIAL, which makes the later
        // gss_init_sec_context use the default credential, that is the stored ticket.
        major = gss_store_cred(&minor, cred, GSS_C_INITIATE, &kKrb5, 1, 1, nullptr, nullptr);
        gss_release_cred(&minor, &cred);
    }
    if (GSS_ERROR(major)) {
        *why = "no initiator credential";
        return "";
    }
    // "HTTP@localhost" has 14 characters. It must name the same service as spnego-krb-service-name
    // in the authn.conf that SetUp writes, or the ticket would not fit the acceptor's credential.
    gss_buffer_desc tb{14, const_cast<char*>("HTTP@localhost")};
    gss_name_t target = GSS_C_NO_NAME;
    gss_import_name(&minor, &tb, GSS_C_NT_HOSTBASED_SERVICE, &target);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{0, nullptr};
    major = gss_init_sec_context(&minor, cred, &ctx, target, &kSpnego, GSS_C_MUTUAL_FLAG, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out,
                                 nullptr, nullptr);
    // GSS_ERROR looks at the error bits alone, so GSS_S_CONTINUE_NEEDED, the normal result of a
    // first step with mutual authentication, still yields a token.
    std::string token = GSS_ERROR(major) || out.length == 0 ? "" : b64(out.value, out.length);
    if (token.empty()) {
        *why = "init_sec_context failed: " + std::to_string(major) + "/" + std::to_string(minor);
    }
    gss_release_buffer(&minor, &out);
    // The context is dropped after its first token: the tests send that token and don't verify the
    // server's answer.
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    gss_release_cred(&minor, &cred);
    return token;
}

// The records of an audit sink, one line per record: "type outcome name=value ...".
std::string records(const std::string& path) {
    // A sink that has not been written yet counts as having no records, so a test can take its
    // baseline before the first event. Items whose value is not a string are left out of the line.
    std::string cmd =
        "python3 -c 'import json,sys\n"
        "try: lines=open(sys.argv[1],encoding=\"utf-8\").read().splitlines()\n"
        "except FileNotFoundError: lines=[]\n"
        "for l in lines:\n"
        " e=json.loads(l)\n"
        " print(e[\"type\"],e[\"outcome\"],\" \".join(\"%s=%s\"%(i[\"name\"],i[\"value\"]) "
        "for i in e[\"items\"] if isinstance(i[\"value\"],str)))' " +
        path;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 512> buf{};
    size_t n = 0;
    // fread returns 0 at the end of the output; a short last block is appended with its real
    // length n.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    pclose(p);
    return out;
}

// Counts the places where the text occurs. The search resumes one character after a hit, so
// overlapping hits count too: "aa" is found twice in "aaa". The tests use it on record starts such
// as "126 0", event type and outcome.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The suite's directory, registry, policy and junctions are built once and shared, while
// configuration, authentication layer and session cache are new for a test. Audit files therefore
// grow from test to test, which is why the tests compare counts before and after instead of
// absolute numbers.
class SpnegoSuFlowTest : public ::testing::Test {
  protected:
    // Builds things in the order they are used: the registry and policy files before
    // azn_initialize, the junction database and the factory before jct_mgmt_init, and the sink
    // variables before the sinks are attached.
    static void SetUpTestSuite() {
        thread_data_setup();
        thread_data_setup_me();
        char tmpl[] = "/tmp/spnego_su_flow_XXXXXX";
        // mkdtemp replaces the X characters inside tmpl itself, so tmpl has to be a writable
        // array.
        dir = mkdtemp(tmpl);
        // One hash serves the three users, so login() can use the password "secret" for whichever
        // name it gets.
        std::string hash = ksreg::hash_password("secret", 1000);
        // The groups decide the switch-user cases: alice may switch, bob is an ordinary target and
        // carol is a protected one. The temporary stream closes at the end of the statement, so
        // the file is complete before the registry is reset.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\npassword = " << hash << "\ngroup = su-admins\n"
            << "[user:bob]\npassword = " << hash << "\ngroup = staff\n"
            << "[user:carol]\npassword = " << hash << "\ngroup = su-excluded\n"
            << "[group:staff]\n[group:su-admins]\n[group:su-excluded]\n[group:securitygroup]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
        // The policy leaves the server open to anyone but wants a login below
        // /Vexgard/srv/private; "srv" is the server name set in SetUp. That is why the tests ask
        // for /private/x.html.
        std::ofstream(dir + "/policy.conf") << kPolicy;
        ASSERT_EQ(mkdir((dir + "/mgt").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/mgt/C").c_str(), 0700), 0);
        std::ofstream(dir + "/mgt/C/login.html") << "login";
        // This text has 16 characters, the content-length by which the switch-user test recognizes
        // the page. Change both together.
        std::ofstream(dir + "/mgt/C/switchuser.html") << "switch user page";
        std::ofstream(dir + "/mgt/C/logout.html") << "logged out";
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/policy.conf").c_str());
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
        // Status variables start at a nonzero value where success is expected, so a call that
        // forgets to write its status fails the check.
        unsigned long ms = 1;
        authn_method_names_init(&ms);
        ASSERT_EQ(ms, 0u);
        // The configuration takes a pointer into this string below, so it is a static member and
        // not a local.
        jctDb = dir + "/jct";
        ASSERT_EQ(mkdir(jctDb.c_str(), 0700), 0);
        JunctionDefinition root;
        test_definition(&root, "/", JCT_TYPE_TCP);
        int32_t written = -1;
        JunctionDB(jctDb.c_str()).writeJunction(&root, "/", &written);
        ASSERT_EQ(written, 0);
        std::ofstream(dir + "/vexgardd.conf") << "[junction]\n";
        configPath = dir + "/vexgardd.conf";
        vx_set_config_file_path(configPath.c_str());
        vx_cfg.junction_junction_db = jctDb.data();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_worker_thread_hard_limit = 100;
        vx_cfg.junction_worker_thread_soft_limit = 100;
        RecordingJunction::reset();
        // Junctions of type TCP, such as the root written above, are served by a recorder. A test
        // can thus count how many requests got past authentication without running a back-end
        // server.
        jct_add_junction_factory(new RecordingJunctionFactory({JCT_TYPE_TCP}));
        uint32_t js = 1;
        jct_mgmt_init(&js);
        ASSERT_EQ(js, 0u);
        for (const char* s : {"AUTHN_SUCCESSFUL", "AUTHN_UNSUCCESSFUL"}) {
            // The sinks are files named after their event class inside the suite's directory;
            // records() reads them back.
            setenv((std::string("KS_AUDIT_SINKS_") + s).c_str(), (dir + "/" + s).c_str(), 1);
        }
        vx_audit_attach_sinks("web1");
    }
    // The sinks are detached and the junction and authorization parts are shut down before the
    // directory with their files is removed.
    static void TearDownTestSuite() {
        vx_audit_detach_sinks();
        uint32_t js = 0;
        jct_mgmt_cleanup(&js);
        RecordingJunction::reset();
        azn_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Saves the global settings first, then changes them, so that TearDown can put back what was
    // there. The authentication layer and the cache start last, once the values are in place.
    void SetUp() override {
        saved = vx_cfg;
        saved_derived = vx_derived;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        // The tests write this name into their Cookie headers by hand, so a new name here has to
        // be changed there as well.
        vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("KS-SESSION-TCP");
        vx_cfg.session_ssl_session_cookie_name = const_cast<char*>("KS-SESSION-SSL");
        vx_cfg.server_server_name = const_cast<char*>("srv");
        // The field holds a writable char pointer, so the path needs a string that lives as long
        // as the fixture.
        pagesRoot = dir + "/mgt";
        vx_cfg.acnt_mgt_mgt_pages_root = pagesRoot.data();
        vx_cfg.content_error_dir = const_cast<char*>(KS_ERROR_PAGES_DIR);
        vx_cfg.acnt_mgt_login = const_cast<char*>("login.html");
        vx_cfg.acnt_mgt_logout = const_cast<char*>("logout.html");
        vx_cfg.acnt_mgt_switch_user = const_cast<char*>("switchuser.html");
        vx_cfg.authentication_levels.count = 2;
        vx_cfg.authentication_levels.entries = levels;
        vx_cfg.authentication_mechanisms.count = 1;
        vx_cfg.authentication_mechanisms.entries = mechanisms;
        // The table carries both a count and an end pointer; end is one past the last entry and
        // has to agree with count. mechanism_configured() in the switch-user code walks the
        // entries by count.
        vx_cfg.authentication_mechanisms.end = mechanisms + 1;
        // Has to follow the assignment of the levels table, from which the mapping is made.
        map_auth_levels();
        vx_derived.auth_forms[0] = vx_derived.auth_forms[1] = 1;
        vx_derived.auth_offered_http = vx_derived.auth_offered_https = 1;
        // su-password is configured twice: here for kqauthn_init and in vx_cfg for the switch-user
        // form's own check. With one of them gone, a switch would fail at a different step.
        std::ofstream(dir + "/authn.conf")
            << "[authentication-levels]\nlevel = unauthenticated\nlevel = password\n"
               "[authentication-mechanisms]\nsu-password = built-in\n"
               "[spnego]\nspnego-krb-service-name = HTTP@localhost\n";
        uint32_t st = 1;
        ASSERT_EQ(kqauthn_init((dir + "/authn.conf").c_str(), &st), 0u);
        ASSERT_EQ(authn_cache_init(), 0u);
        RecordingJunction::clearCalls();
    }
    // Shuts the parts down while the test's settings are still in force and restores the settings
    // afterwards. The last call maps the levels again, because the table used so far belongs to
    // this fixture object and goes away with it.
    void TearDown() override {
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        authn_spnego_shutdown();
        kqauthn_shutdown();
        vx_cfg = saved;
        vx_derived = saved_derived;
        map_auth_levels();
    }

    // Sends one request through the whole flow and returns what it left behind. Context, response
    // and connection are new for a call, so nothing but the cookie and the server's own state
    // links two requests.
    Outcome run(const std::string& requestLine, const std::string& headers,
                std::initializer_list<std::pair<const char*, const char*>> form = {}) {
        // A non-empty header text comes without its last line break, which is added here. With no
        // headers the request ends "Host: srv", line break, line break; a second break before the
        // blank line would otherwise end the headers twice.
        Parsed parsed(requestLine + "\r\nHost: srv\r\n" + headers +
                      (headers.empty() ? "" : "\r\n") + "\r\n");
        EXPECT_EQ(parsed.status, 0u);
        HTTPRequest& request = parsed.request;
        Context ctx;
        // Form fields go straight into the parsed request, so the text needs neither a body nor a
        // content-length.
        for (const auto& [name, value] : form) {
            request.getPostArgs().put(name, value);
        }
        // The flow gets management URIs such as the login and switch-user forms already marked, so
        // the marking is done here before the call.
        if (classify_mgmt_uri_text(request.getUrl().getRequestURI().c_str()) != MGMT_CODE_NONE) {
            ctx.context.management_request = 1;
        }
        HTTPResponse response;
        ClientConnection holder;
        uint32_t replay = 0;
        Outcome out;
        // Clears the recorder so that junctionCalls counts this request alone.
        RecordingJunction::clearCalls();
        authAndProcess(&ctx.context, &request, &response, &holder, &replay, &out.status);
        out.http = response.getStatusCode();
        if (ctx.context.session_cookie != nullptr) {
            out.cookie = ctx.context.session_cookie;
        }
        if (ctx.context.user_name != nullptr) {
            out.user = ctx.context.user_name;
        }
        const char* loc = response.getHeaders().get("location");
        out.location = loc != nullptr ? loc : "";
        const char* challenge = response.getHeaders().get("www-authenticate");
        out.challenge = challenge != nullptr ? challenge : "";
        const char* length = response.getHeaders().get("content-length");
        // An answer without the header gives 0, the same as an empty body.
        out.length = length != nullptr ? std::strtol(length, nullptr, 10) : 0;
        out.junctionCalls = RecordingJunction::calls().size();
        return out;
    }

    // Logs a user in by the password form and returns the session cookie's value. The checks are
    // EXPECT and not ASSERT because ASSERT can't be used in a function that returns a value; a
    // failed login returns whatever cookie there was.
    std::string login(const char* user) {
        Outcome o = run("POST /qvmslogin.form HTTP/1.1", "",
                        {{"username", user}, {"password", "secret"}, {"login-form-type", "pwd"}});
        EXPECT_EQ(o.status, 0u) << user;
        EXPECT_FALSE(o.cookie.empty()) << user;
        return o.cookie;
    }

    static std::string dir;
    static std::string jctDb;
    static std::string configPath;
    std::string pagesRoot;
    // The two numbers match the lengths of the two strings: "level" has 5 characters,
    // "unauthenticated" 15 and "password" 8. Keep them in step when a text changes.
    config_stanza_entry levels[2] = {
        {const_cast<char*>("level"), const_cast<char*>("unauthenticated"), 5, 15},
        {const_cast<char*>("level"), const_cast<char*>("password"), 5, 8},
    };
    // Same layout: 11 characters in "su-password", 8 in "built-in". As su-password is the sole
    // entry, a form method that needs another mechanism is refused as not enabled.
    config_stanza_entry mechanisms[1] = {
        {const_cast<char*>("su-password"), const_cast<char*>("built-in"), 11, 8},
    };
    vx_config_settings saved;
    vx_derived_settings saved_derived;
};
std::string SpnegoSuFlowTest::dir;
std::string SpnegoSuFlowTest::jctDb;
std::string SpnegoSuFlowTest::configPath;

// Takes one real ticket through the flow and then shows that bad tokens, and the good one used
// twice, stop before the junction. It needs a working test realm, so a realm that can't start ends
// the test at once.
TEST_F(SpnegoSuFlowTest, NegotiateLogsAliceInAndRefusesNtlmAndMalformedTokens) {
    kstest::Krb5Kdc kdc;
    std::string why;
    ASSERT_TRUE(kdc.start(&why)) << why;
    // Clears the environment's keytab, so the acceptor credential has to come from the configured
    // keytab file.
    unsetenv("KRB5_KTNAME");
    std::string keytab = kdc.keytab();
    // The setting points into the local string keytab, which dies at the end of the test; the last
    // line therefore sets it back to null.
    vx_cfg.spnego_spnego_krb_keytab_file = keytab.data();
    // SPNEGO must be on before authn_spnego_init, which loads no credential otherwise; a later
    // test relies on that.
    vx_derived.auth_spnego[0] = vx_derived.auth_spnego[1] = 1;
    unsigned long st = 1;
    authn_spnego_init(&st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(vx_spnego_default_cred, nullptr);

    // Without credentials the browser is asked to negotiate.
    Outcome ask = run("GET /private/x.html HTTP/1.1", "");
    EXPECT_EQ(ask.http, 401u);
    EXPECT_EQ(ask.challenge, "Negotiate");

    std::string token = negotiate_token(kdc, &why);
    ASSERT_FALSE(token.empty()) << why;
    // The path is the one just refused with 401, so the single junction call shows that the token
    // made the difference.
    Outcome in = run("GET /private/x.html HTTP/1.1", "Authorization: Negotiate " + token);
    EXPECT_EQ(in.status, 0u);
    EXPECT_EQ(in.user, "alice");
    EXPECT_EQ(in.junctionCalls, 1u);

    struct Case {
        const char* what;
        std::string token;
        uint32_t status;
    } cases[] = {
        // A raw NTLM negotiate message, as a browser without Kerberos sends it.
        {"NTLM", "TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAKAF1YAAAADw==", SPNEGO_NTLM_DATA},
        {"not base64", "!!!!", SPNEGO_INVALID_HEADER},
        {"not SPNEGO", b64("hello, world", 12), SPNEGO_INVALID_HEADER},
        // The same ticket again: the acceptor's replay cache refuses it.
        {"replayed", token, KQAUTHN_E_FAILED},
    };
    // The order matters for the replay case: its token was accepted above and is refused on second
    // use, with the same bytes. In these cases the junction must see no request and the browser
    // must get an error status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run("GET /private/x.html HTTP/1.1", "Authorization: Negotiate " + c.token);
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.user, "alice");
        EXPECT_EQ(o.junctionCalls, 0u);
        EXPECT_GE(o.http, 400u);
    }
    vx_cfg.spnego_spnego_krb_keytab_file = nullptr;
}

// Calls the decoder directly and needs no fixture, since it uses neither configuration nor a
// realm.
TEST(SpnegoDecodeToken, HandsOverTheKerberosTokenOfAnInitOrABareToken) {
    // A NegTokenInit offering Kerberos with a (stub) Kerberos token, and that token bare.
    const std::string init =
        "YDcGBisGAQUFAqAtMCugDTALBgkqhkiG9xIBAgKiGgQYYBYGCSqGSIb3EgECAgEAbgcwBaADAgEF";
    // These 32 base64 characters without padding make 24 bytes, the length expected in both cases.
    // They are also the last 32 characters of init, so both inputs must hand over the same
    // Kerberos token.
    const std::string bare = "YBYGCSqGSIb3EgECAgEAbgcwBaADAgEF";
    struct Case {
        const std::string* token;
        unsigned long status;
        uint32_t length;
    } cases[] = {{&init, 0, 24}, {&bare, 0, 24}};
    for (const auto& c : cases) {
        kqauthn_kerberos_data_t k{};
        spnego_token* t = nullptr;
        // Starts at 1 so that success has to be written by the decoder; the failing cases below
        // start at 0 for the same reason.
        unsigned long st = 1;
        spnego_decode_token(c.token->data(), static_cast<uint32_t>(c.token->size()), &k, &t, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(k.token_length, c.length);
        ASSERT_NE(k.token, nullptr);
        // 0x60 is the tag that opens an initial GSS-API token. It shows that the pointer is at the
        // start of the mechanism token, not at some wrapper inside the NegTokenInit.
        EXPECT_EQ(static_cast<const unsigned char*>(k.token)[0], 0x60);
        spnegoFree(&t);
    }
    // Cut short, the init is malformed; NTLM is refused before any decoding.
    for (const auto& [text, status] :
         {std::pair<std::string, unsigned long>{init.substr(0, 40), SPNEGO_INVALID_HEADER},
          {"TlRMTVNT", SPNEGO_NTLM_DATA},
          {"TlRMTVN", SPNEGO_INVALID_HEADER},
          {"", SPNEGO_INVALID_HEADER}}) {
        // The cut init keeps 40 characters, a multiple of four, so it is still valid base64 and
        // fails by its structure. "TlRMTVN" is one character shorter than the NTLM case and must
        // not be taken for NTLM.
        kqauthn_kerberos_data_t k{};
        spnego_token* t = nullptr;
        unsigned long st = 0;
        spnego_decode_token(text.data(), static_cast<uint32_t>(text.size()), &k, &t, &st);
        EXPECT_EQ(st, status) << text;
        // On failure there is nothing to free: neither the decoded token nor the record's pointer
        // is set.
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(k.token, nullptr);
    }
}

// Calls getSPNEGOCred directly, since the flow would not offer Negotiate here. The expected status
// shows that a missing server credential is reported as such and not as a bad header.
TEST_F(SpnegoSuFlowTest, WithoutAServerCredentialNegotiateIsAServerError) {
    // SPNEGO off for both protocols: no credential is loaded at start.
    unsigned long st = 1;
    authn_spnego_init(&st);
    ASSERT_EQ(st, 0u);
    // Holds after the Negotiate test too, because TearDown releases the default credential.
    EXPECT_EQ(vx_spnego_default_cred, nullptr);
    Parsed parsed("GET / HTTP/1.1\r\nHost: srv\r\n\r\n");
    Context ctx;
    HTTPResponse response;
    char* user = nullptr;
    // The length 4 is that of "YIIB". The function itself fills in the error page, hence the
    // status 500 in the response.
    azn_creds_h_t creds = getSPNEGOCred(&ctx.context, &parsed.request, &response, "YIIB", 4,
                                        &user, &st);
    EXPECT_EQ(st, SPNEGO_SERVER_ERROR);
    EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(response.getStatusCode(), 500u);
}

// Follows one cookie through a switch and back. The cookie does not change: bob's entry is pushed
// on top of alice's under the same session, and logging out takes it off again.
TEST_F(SpnegoSuFlowTest, AnAdministratorSwitchesToBobAndBack) {
    const std::string admin = login("alice");
    const std::string cookie = "Cookie: KS-SESSION-TCP=" + admin;
    // The Referer is remembered as the page to return to, and the logout at the end of the switch
    // is expected to lead there.
    Outcome page = run("GET /switchuser.html HTTP/1.1", cookie + "\r\nReferer: http://srv/home");
    EXPECT_EQ(page.status, 0u);
    EXPECT_EQ(page.length, 16);  // the switch-user page
    EXPECT_EQ(page.junctionCalls, 0u);

    // Earlier tests may have written to the same sink, so the count is taken before the switch and
    // compared afterwards.
    const std::string before = records(dir + "/AUTHN_SUCCESSFUL");
    // Three fields are the least the form accepts. The destination carries a line break and a
    // second header, to check that neither reaches the Location header.
    Outcome sw = run("POST /qvmssu.form HTTP/1.1", cookie,
                     {{"username", "bob"},
                      {"dest_url", "/private/x.html\r\nSet-Cookie: evil=1"},
                      {"auth_method", "su-forms"}});
    EXPECT_EQ(sw.status, 0u);
    EXPECT_EQ(sw.http, 302u);
    // "/private/x.html" has 15 characters. If the text after the line break had been kept, the
    // location would end differently.
    EXPECT_EQ(sw.location.substr(sw.location.size() - 15), "/private/x.html");  // cut at CR
    Outcome asBob = run("GET /private/x.html HTTP/1.1", cookie);
    EXPECT_EQ(asBob.user, "bob");
    EXPECT_EQ(asBob.junctionCalls, 1u);
    std::string after = records(dir + "/AUTHN_SUCCESSFUL");
    EXPECT_EQ(count_of(after, "126 0"), count_of(before, "126 0") + 1) << after;
    EXPECT_NE(after.find("vrtrc suadmin=alice"), std::string::npos) << after;

    // Logging out of the switched session returns to alice's, at the page she came from.
    Outcome back = run("GET /qvmslogout HTTP/1.1", cookie);
    EXPECT_EQ(back.http, 302u);
    EXPECT_NE(back.location.find("/home"), std::string::npos) << back.location;
    Outcome asAlice = run("GET /private/x.html HTTP/1.1", cookie);
    EXPECT_EQ(asAlice.user, "alice");
    std::string ended = records(dir + "/AUTHN_SUCCESSFUL");
    EXPECT_EQ(count_of(ended, "127 0"), count_of(after, "127 0") + 1) << ended;
    EXPECT_NE(ended.find("termreason=userLoggedOut"), std::string::npos) << ended;
}

// Tries a switch that must fail for one reason at a time, each in the same session of alice, and
// checks after it that the session still answers as alice.
TEST_F(SpnegoSuFlowTest, RefusedSwitchesLeaveTheSessionAsItWas) {
    const std::string cookie = "Cookie: KS-SESSION-TCP=" + login("alice");
    // The cases stop at different steps. An empty destination counts as missing, "su-FORMS" fails
    // because method names are compared by exact case, and "su-token-card" is a known method whose
    // mechanism is not configured. The first three get as far as the mechanism or the group check.
    struct Case {
        const char* what;
        const char* user;
        const char* dest;
        const char* method;
        unsigned long status;
    } cases[] = {
        {"protected target", "carol", "/", "su-forms", SU_PROTECTED_TARGET},
        {"another administrator", "alice", "/", "su-ba", SU_PROTECTED_TARGET},
        {"unknown user", "nobody", "/", "su-forms", KQAUTHN_E_FAILED},
        {"no destination", "bob", "", "su-forms", SU_BAD_FORM},
        {"unknown method", "bob", "/", "su-FORMS", SU_BAD_FORM},
        {"method not configured", "bob", "/", "su-token-card", SU_METHOD_NOT_ENABLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run("POST /qvmssu.form HTTP/1.1", cookie,
                        {{"username", c.user}, {"dest_url", c.dest}, {"auth_method", c.method}});
        EXPECT_EQ(o.status, c.status);
        EXPECT_NE(o.http, 302u);
        // A second request with the same cookie shows that no entry was pushed by the refused
        // switch.
        EXPECT_EQ(run("GET /private/x.html HTTP/1.1", cookie).user, "alice");
    }
    // A user who is no administrator gets "Not Found" on the page and on the form.
    const std::string bob = "Cookie: KS-SESSION-TCP=" + login("bob");
    EXPECT_EQ(run("GET /switchuser.html HTTP/1.1", bob).status, SU_NOT_FOUND);
    EXPECT_EQ(run("POST /qvmssu.form HTTP/1.1", bob,
                  {{"username", "carol"}, {"dest_url", "/"}, {"auth_method", "su-forms"}})
                  .status,
              SU_NOT_FOUND);
}

// Ends a switch as a time-out would, by calling su_end_switch on the cache entry, so the test need
// not wait for a real time-out.
TEST_F(SpnegoSuFlowTest, ASwitchEndedByATimeOutWritesNoEvent) {
    const std::string admin = login("alice");
    const std::string cookie = "Cookie: KS-SESSION-TCP=" + admin;
    Outcome sw = run("POST /qvmssu.form HTTP/1.1", cookie,
                     {{"username", "bob"}, {"dest_url", "/"}, {"auth_method", "su-forms"}});
    ASSERT_EQ(sw.status, 0u);
    // Taken after the switch, so the switch's own record is in the baseline.
    const std::string before = records(dir + "/AUTHN_SUCCESSFUL");
    unsigned long st = 0;
    std::unique_ptr<VXCacheKey> key(authn_cache_new_key(nullptr, &st));
    key->initKeyFromCookie(admin.c_str(), &st);
    // Looks up the entry behind the cookie, which is the pushed one; the check for impersonation
    // below confirms that it is bob's and not alice's.
    VXCredsCacheEntry* e = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->getIsImpersonated(), 0u);
    // The reason has to be set before the call, since su_end_switch reads it from the entry to
    // decide about the audit record.
    e->setDestroyReason(SES_CACHE_DESTROY_INACTIVE);
    VXCredsCacheEntry* restored = nullptr;
    su_end_switch(e, &restored, &st);
    EXPECT_EQ(st, 0u);
    ASSERT_NE(restored, nullptr);
    ZUTF8String name;
    restored->getAznUserName(name);
    EXPECT_STREQ(name.c_str(), "alice");
    // The restored entry comes back held, so it is unlocked here once its name has been read.
    authn_cache_unlock_entry(restored, nullptr, &st);
    // The pattern has no outcome after the type, so a record of a failed end would be counted as
    // well.
    EXPECT_EQ(count_of(records(dir + "/AUTHN_SUCCESSFUL"), "127 "), count_of(before, "127 "));
}

}  // namespace
