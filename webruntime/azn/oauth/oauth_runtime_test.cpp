// vrwoautheas as the authorization runtime loads it: its entry points called directly, and
// decisions through azn_decision_access_allowed_ext on objects whose POP names it, against the
// test token service (tests/sts_peer/sts_peer.py) through the module's own cluster.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/secret.h"
#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "tests/sts_peer/sts_peer_process.h"

namespace {

namespace fs = std::filesystem;
using Attrs = std::map<std::string, std::string>;

// The ACL grants r to unauthenticated as well, so it does not refuse the reads the tests ask for.
// The POP hangs on /Vexgard/web1/photos, and it is this that brings the oauth service into a
// decision on that object.
const char kPolicy[] = R"([acl:open]
any-other = Tr
unauthenticated = Tr

[pop:oauth]
external-service = oauth

[object:/Vexgard]
acl = open

[object:/Vexgard/web1/photos]
pop = oauth
)";

// The string values of one attribute in index order. An invalid list or a failed count gives an
// empty vector, so a missing attribute shows up as a failed comparison in the test and needs no
// check of its own.
std::vector<std::string> strings(azn_attrlist_h_t list, const char* name) {
    std::vector<std::string> out;
    uint32_t n = 0;
    if (list == AZN_C_INVALID_HANDLE || azn_attrlist_name_get_num(list, name, &n) != 0) {
        return out;
    }
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(list, name, i, &v) == 0 && v != nullptr) {
            out.emplace_back(v);
        }
        // The text was copied into out above, so the list's string can be released in the same
        // pass.
        azn_release_string(&v);
    }
    return out;
}

// The result 0 means that there is no response code, whether the list is invalid or the attribute
// is not in it; decideDirect reads it as a permit.
unsigned long code(azn_attrlist_h_t list) {
    azn_ulong_t v = 0;
    if (list == AZN_C_INVALID_HANDLE ||
        azn_attrlist_get_entry_ulong_value(list, "HTTP_RESPONSE_CODE", 0, &v) != 0) {
        return 0;
    }
    return v;
}

// Holds the result of one decision and owns the info list. Copying is deleted because two copies
// would delete the same handle.
struct Decision {
    azn_status_t status = 0;
    int32_t permission = 99;
    azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
    Decision() = default;
    Decision(const Decision&) = delete;
    ~Decision() {
        if (info != AZN_C_INVALID_HANDLE) {
            azn_attrlist_delete(&info);
        }
    }
};

using InitFn = azn_status_t (*)(int, char**, azn_attrlist_h_t, azn_attrlist_h_t*);
using DecideFn = azn_status_t (*)(azn_creds_h_t, const char*, const char*, azn_attrlist_h_t,
                                  int32_t*, azn_attrlist_h_t*);
using ShutdownFn = azn_status_t (*)(int, char**);

// There are two ways into the module. start() lets the authorization runtime load it from the
// configuration, and decide() then asks through the runtime; open() loads the library itself, and
// the test calls init_, decide_ and shutdown_. TearDown undoes whichever was used.
class OAuthRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oauth_rt_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // The peer starts before any configuration is written, because writeConfig takes the
        // server line from its url().
        sts_ = std::make_unique<sts_peer::Process>(dir_);
        ASSERT_TRUE(sts_->start());
        // Two tokens are known: "good" with one value for uid and two for dept, and "empty", whose
        // authorized value is empty. The refusals below use tokens that are not in this list.
        sts_->control(R"({"accept": {"good": {"attributes": {"uid": ["alice"], "dept": ["x", "y"]}},
                                     "empty": {"authorized": ""}}})");
        std::ofstream(dir_ / "policy.conf") << kPolicy;
        std::ofstream(dir_ / "400.html") << "<html>bad request</html>";
        std::ofstream(dir_ / "401.html") << "<html>unauthorized</html>";
        std::ofstream(dir_ / "502.html") << "<html>bad gateway</html>";
    }
    // The order matters: the runtime is shut down before anything it uses goes away, and the peer
    // is stopped before the directory it was given is removed. azn_shutdown is called only after
    // an azn_initialize that worked.
    void TearDown() override {
        if (started_) {
            azn_shutdown();
        }
        if (lib_ != nullptr) {
            dlclose(lib_);
        }
        sts_.reset();
        fs::remove_all(dir_);
    }

    // cluster: the [nexo-cluster:sts] lines, when not the plain HTTP peer's.
    std::string writeConfig(const char* native = "false", const std::string& cluster = "") {
        fs::path file = dir_ / "vexgardd.conf";
        std::ofstream c(file);
        // The external-service line hands the module the path of this very file as its one
        // argument, so the runtime and the module read the same configuration. A cluster text
        // given by the caller must end in a newline, because the timeout line is appended directly
        // to it.
        c << "[ksauthzn]\nexternal-service = oauth " << VRWOAUTHEAS_MODULE << " " << file.string()
          << "\n\n[oauth-eas]\ntrace-component = ksweb.sts.client\nrealm-name = photos\n"
          << "bad-request-rsp-file = " << (dir_ / "400.html").string() << "\n"
          << "unauthorized-rsp-file = " << (dir_ / "401.html").string() << "\n"
          << "bad-gateway-rsp-file = " << (dir_ / "502.html").string() << "\n"
          << "cluster-name = sts\napply-ksx-native-policy = " << native << "\n"
          << "fed-id-param = fedid\ndefault-fed-id = https://sp.example.com\n"
          << "mode-param = mode\ndefault-mode = oauth20bearer\ncache-size = 10\n\n"
          << "[nexo-cluster:sts]\n"
          << (cluster.empty() ? "server = " + sts_->url() + "\n" : cluster) << "timeout = 5\n";
        return file.string();
    }

    // Both files are named in the init list, which can be deleted once azn_initialize has
    // returned. What the services report about themselves, such as the version, stays in info_ for
    // the test, and started_ tells TearDown whether there is a runtime to shut down.
    azn_status_t start() {
        std::string file = writeConfig();
        azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_cfg_file, file.c_str());
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir_ / "policy.conf").c_str());
        azn_status_t st = azn_initialize(init, &info_);
        azn_attrlist_delete(&init);
        started_ = st == 0;
        return st;
    }

    void decide(const Attrs& extra, Decision* d, const char* object = "/Vexgard/web1/photos") {
        azn_attrlist_h_t ctx = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&ctx);
        // The defaults describe a request without a token. Since the map is keyed by name, an
        // extra entry replaces a default instead of adding a second value: with HTTP_HOST_HDR =
        // other.example.com the list holds that host alone.
        Attrs all = {{"HTTP_REQUEST_METHOD", "GET"},
                     {"HTTP_REQUEST_SCHEME", "https"},
                     {"HTTP_REQUEST_URI", "/photos/a.jpg"},
                     {"HTTP_HOST_HDR", "app.example.com"}};
        for (const auto& [k, v] : extra) {
            all[k] = v;
        }
        for (const auto& [k, v] : all) {
            azn_attrlist_add_entry(ctx, k.c_str(), v.c_str());
        }
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        azn_creds_create(&creds);
        // The principal is the unauthenticated one, which the policy's ACL lets read, so a refusal
        // does not come from there.
        azn_creds_set_attr_value_string(creds, 0, azn_cred_principal_name, "unauthenticated");
        d->status = azn_decision_access_allowed_ext(creds, object, "r", ctx, &d->permission,
                                                    &d->info);
        azn_creds_delete(&creds);
        azn_attrlist_delete(&ctx);
    }

    // One bearer decision through the entry points: the response code (0 for a permit).
    unsigned long decideDirect(const char* token) {
        azn_attrlist_h_t ctx = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&ctx);
        for (const auto& [k, v] : Attrs{{"HTTP_REQUEST_METHOD", "GET"},
                                        {"HTTP_REQUEST_SCHEME", "https"},
                                        {"HTTP_REQUEST_URI", "/photos"},
                                        {"HTTP_HOST_HDR", "app.example.com"},
                                        {"HTTP_AZN_HDR", std::string("Bearer ") + token}}) {
            azn_attrlist_add_entry(ctx, k.c_str(), v.c_str());
        }
        azn_attrlist_h_t perm = AZN_C_INVALID_HANDLE;
        int32_t permission = 99;
        // A refusal is not an error: the status is 0 for a permit and for a refusal alike, and the
        // difference is in permission and in the response code.
        EXPECT_EQ(0u, decide_(AZN_C_INVALID_HANDLE, "/o", "r", ctx, &permission, &perm));
        unsigned long c = code(perm);
        // The two results must agree. For a 401 both sides are false; for a permit there is no
        // code, c is 0 and both sides are true.
        EXPECT_EQ(c == 0, permission == AZN_C_PERMITTED);
        azn_attrlist_delete(&perm);
        azn_attrlist_delete(&ctx);
        return c;
    }

    // The module's entry points, opened directly.
    bool open() {
        // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails here
        // and not at a later call; RTLD_LOCAL keeps its names from serving libraries loaded
        // afterwards. An entry point that is not found also makes open() return false.
        lib_ = dlopen(VRWOAUTHEAS_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) {
            return false;
        }
        // dlsym knows nothing of types, so InitFn, DecideFn and ShutdownFn have to match the
        // module's definitions exactly; the compiler cannot check them.
        init_ = reinterpret_cast<InitFn>(dlsym(lib_, "azn_svc_initialize"));
        decide_ = reinterpret_cast<DecideFn>(dlsym(lib_, "azn_svc_decision_access_allowed_ext"));
        shutdown_ = reinterpret_cast<ShutdownFn>(dlsym(lib_, "azn_svc_shutdown"));
        return init_ != nullptr && decide_ != nullptr && shutdown_ != nullptr;
    }

    fs::path dir_;
    std::unique_ptr<sts_peer::Process> sts_;
    azn_attrlist_h_t info_ = AZN_C_INVALID_HANDLE;
    bool started_ = false;
    void* lib_ = nullptr;
    InitFn init_ = nullptr;
    DecideFn decide_ = nullptr;
    ShutdownFn shutdown_ = nullptr;
};

TEST_F(OAuthRuntime, DecisionsThroughTheLoadedService) {
    ASSERT_EQ(0u, start());
    std::vector<std::string> versions = strings(info_, azn_svc_version);
    EXPECT_EQ(1, std::count(versions.begin(), versions.end(),
                            "Kelvani Sentrix OAuth External Authorization Server v1.0"));

    Decision good;
    decide({{"HTTP_AZN_HDR", "Bearer good"}}, &good);
    EXPECT_EQ(0u, good.status);
    EXPECT_EQ(AZN_C_PERMITTED, good.permission);
    // The token's attributes come back as request headers. The two values of dept are joined into
    // the one header "dept: x,y", and "authorized: TRUE" is there although the accept entry for
    // "good" does not name it.
    std::vector<std::string> headers = strings(good.info, "HTTP_REQUEST_HEADERS");
    for (const char* h : {"uid: alice", "dept: x,y", "authorized: TRUE"}) {
        EXPECT_EQ(1, std::count(headers.begin(), headers.end(), h)) << h;
    }
    // Only differences from this count are compared, so it does not matter how many requests the
    // peer had before. With N here, the repeated request leaves N and the one for another host
    // makes it N + 1.
    const int asked = sts_->stat("requests");

    // The same token and request again: from the cache. Another host: asked again.
    Decision again;
    decide({{"HTTP_AZN_HDR", "Bearer good"}}, &again);
    EXPECT_EQ(AZN_C_PERMITTED, again.permission);
    EXPECT_EQ(asked, sts_->stat("requests"));
    Decision other;
    decide({{"HTTP_AZN_HDR", "Bearer good"}, {"HTTP_HOST_HDR", "other.example.com"}}, &other);
    EXPECT_EQ(AZN_C_PERMITTED, other.permission);
    EXPECT_EQ(asked + 1, sts_->stat("requests"));

    struct Row {
        const char* name;
        Attrs attrs;
        unsigned long code;
        const char* body;
        bool challenge;
    } rows[] = {
        {"no OAuth data", {}, 400, "<html>bad request</html>", true},
        {"unknown token", {{"HTTP_AZN_HDR", "Bearer nobody"}}, 401, "<html>unauthorized</html>",
         true},
        {"empty authorized", {{"HTTP_AZN_HDR", "Bearer empty"}}, 401,
         "<html>unauthorized</html>", true},
    };
    // The refusals share their form: status 0, not permitted, one body from the configured file,
    // and the two headers in this order. The challenge is the Bearer one even for the request
    // without OAuth data; default-mode is oauth20bearer.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Decision d;
        decide(r.attrs, &d);
        EXPECT_EQ(0u, d.status);
        EXPECT_EQ(AZN_C_NOT_PERMITTED, d.permission);
        EXPECT_EQ(r.code, code(d.info));
        EXPECT_EQ(std::vector<std::string>{r.body}, strings(d.info, "HTTP_RESPONSE_BODY"));
        std::vector<std::string> want = {"WWW-Authenticate: Bearer realm=\"photos\"",
                                         "content-type: text/html"};
        EXPECT_EQ(want, strings(d.info, "HTTP_RESPONSE_HEADERS"));
    }

    // The token service gone: a cached permit still holds, a new token gets the 502.
    sts_->stop();
    Decision cached;
    // This has to be the first request over again, default host included, since another host was
    // seen to miss the cache.
    decide({{"HTTP_AZN_HDR", "Bearer good"}}, &cached);
    EXPECT_EQ(AZN_C_PERMITTED, cached.permission);
    Decision gone;
    // "fresh" has not been asked about before, so no cached decision can answer and the call to
    // the stopped service is needed.
    decide({{"HTTP_AZN_HDR", "Bearer fresh"}}, &gone);
    EXPECT_EQ(0u, gone.status);
    EXPECT_EQ(AZN_C_NOT_PERMITTED, gone.permission);
    EXPECT_EQ(502u, code(gone.info));
    // Unlike the 400 and the 401, the 502 carries no WWW-Authenticate header: the content type is
    // the only one.
    EXPECT_EQ(std::vector<std::string>{"content-type: text/html"},
              strings(gone.info, "HTTP_RESPONSE_HEADERS"));
}

// The entry points themselves: the one argument after the service's name, the service
// information, the permission pointer, and the native policy's indifferent permit.
TEST_F(OAuthRuntime, EntryPoints) {
    ASSERT_TRUE(open()) << dlerror();
    std::string file = writeConfig("true");
    char name[] = "oauth";
    char extra[] = "-v";
    // These are built like the arguments of main: the name first, a null pointer last, and the
    // count passed beside them leaves the null out. So none counts 1, one counts 2 and two counts
    // 3, and only the count 2 is accepted.
    std::vector<char*> none = {name, nullptr};
    std::vector<char*> one = {name, file.data(), nullptr};
    std::vector<char*> two = {name, file.data(), extra, nullptr};
    azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
    EXPECT_EQ(azn_util_errcode(1, 0x1005b62c), init_(1, none.data(), AZN_C_INVALID_HANDLE, &info));
    EXPECT_EQ(azn_util_errcode(1, 0x1005b62c), init_(3, two.data(), AZN_C_INVALID_HANDLE, &info));
    // The argument count is right here, and what is missing is the place for the service
    // information, hence a different code.
    EXPECT_EQ(azn_util_errcode(1, 0x1005b62f), init_(2, one.data(), AZN_C_INVALID_HANDLE, nullptr));
    EXPECT_EQ(AZN_C_INVALID_HANDLE, info);

    // The three refused calls must leave nothing that hinders a proper start, as the same loaded
    // library is now initialized.
    ASSERT_EQ(0u, init_(2, one.data(), AZN_C_INVALID_HANDLE, &info));
    EXPECT_EQ(std::vector<std::string>{"Kelvani Sentrix OAuth External Authorization Server v1.0"},
              strings(info, azn_svc_version));
    azn_attrlist_delete(&info);

    azn_attrlist_h_t ctx = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&ctx);
    for (const auto& [k, v] : Attrs{{"HTTP_REQUEST_METHOD", "GET"},
                                    {"HTTP_REQUEST_SCHEME", "https"},
                                    {"HTTP_REQUEST_URI", "/photos"},
                                    {"HTTP_HOST_HDR", "app.example.com"},
                                    {"HTTP_AZN_HDR", "Bearer good"}}) {
        azn_attrlist_add_entry(ctx, k.c_str(), v.c_str());
    }
    azn_attrlist_h_t perm = AZN_C_INVALID_HANDLE;
    // Without a permission pointer there is nowhere to put the decision, so the call fails with a
    // status of its own.
    EXPECT_EQ(azn_util_errcode(28, 0), decide_(AZN_C_INVALID_HANDLE, "/o", "r", ctx, nullptr, &perm));
    int32_t permission = 99;
    EXPECT_EQ(0u, decide_(AZN_C_INVALID_HANDLE, "/o", "r", ctx, &permission, &perm));
    // With apply-ksx-native-policy = false the token "good" gives AZN_C_PERMITTED, as the test
    // above shows; with true the same permit is reported as AZN_C_INDIFFERENT.
    EXPECT_EQ(AZN_C_INDIFFERENT, permission);
    azn_attrlist_delete(&perm);
    azn_attrlist_delete(&ctx);
    EXPECT_EQ(0u, shutdown_(0, nullptr));
}

// An HTTPS token service behind Basic authentication: verified against the key database, the
// password read sealed or clear. The peer's accept list cannot be set over HTTPS, so an answer
// is a 401 (the token is not valid) and no answer a 502.
TEST_F(OAuthRuntime, HttpsMembersAreVerifiedAndCarryBasicCredentials) {
    ASSERT_TRUE(open()) << dlerror();
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    const std::string stash = pki.path("keydb.sth");
    // The stash file holds the key database's password, so the configuration names two files and
    // no password for the database.
    ASSERT_EQ(
        0, trv_stash_write_file(stash.c_str(), ssltest::Pki::kPassword, pki.stash_key().c_str()));
    fs::path key = dir_ / "obfuscation.key";
    std::ofstream(key) << std::string(64, 'c') << "\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    std::string sealed;
    ASSERT_TRUE(ks_obfuscate_value("s3cr?t>", &sealed));
    // The first two rows give the same password in its two forms and must end alike. The other two
    // each change one thing from the first row, the password and then the certificate.
    struct Case {
        const char* what;
        const char* cert;
        std::string password;
        unsigned long code;
    } cases[] = {
        {"a server of the trusted CA", "server", "s3cr?t>", 401},
        {"the password stored sealed", "server", sealed, 401},
        {"a wrong password", "server", "guess", 502},
        {"a self-signed server", "rogue", "s3cr?t>", 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From the second pass on the directory is already there, which create_directories does
        // not treat as an error.
        fs::create_directories(dir_ / "tls");
        // The certificate and key are start arguments, so each row has a peer of its own, which
        // ends with the pass. The port in the server line is known only after start().
        sts_peer::Process tls(dir_ / "tls");
        ASSERT_TRUE(tls.start({"--tls-cert", pki.path(std::string(c.cert) + ".pem"), "--tls-key",
                               pki.path(std::string(c.cert) + ".key"), "--basic",
                               "nexo:s3cr?t>"}));
        std::string file = writeConfig(
            "false", "server = https://127.0.0.1:" + std::to_string(tls.port()) + "/sts\n" +
                         "ssl-keyfile = " + pki.path("keydb.p12") + "\nssl-keyfile-stash = " +
                         stash + "\nbasic-auth-user = nexo\nbasic-auth-passwd = " + c.password +
                         "\n");
        char name[] = "oauth";
        std::vector<char*> args = {name, file.data(), nullptr};
        azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
        // The library stays loaded through all rows. Starting and shutting down the module in each
        // pass makes it read that row's cluster settings.
        ASSERT_EQ(0u, init_(2, args.data(), AZN_C_INVALID_HANDLE, &info));
        azn_attrlist_delete(&info);
        EXPECT_EQ(c.code, decideDirect("some-token"));
        EXPECT_EQ(0u, shutdown_(0, nullptr));
    }
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
}

}  // namespace
