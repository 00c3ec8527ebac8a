// The authentication road end to end: vexgardd laid out by scripts/vexgard_layout.sh (alice and
// bob, the protected object /Vexgard/default-vexgardd/private for alice only), started on
// loopback ports, curl as the browser. Logins against the registry file, then against a test
// directory (slapd with the password-policy overlay) for expired and locked accounts; step-up
// and reauthentication objects from the policy file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/registry.h"
#include "tests/fixtures/process_util.h"
#include "tests/fixtures/slapd_fixture.h"

namespace {

using kstest::slurp;

std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Replaces "key = ..." (commented or not) in the stanza, or adds it at the stanza's end.
void set_value(const std::string& file, const std::string& stanza, const std::string& key,
               const std::string& value) {
    std::string cmd = "python3 - '" + file + "' '" + stanza + "' '" + key + "' '" + value +
                      "' <<'PY'\n"
                      "import sys\n"
                      "f, st, k, v = sys.argv[1:]\n"
                      "out, cur, done = [], None, False\n"
                      "for line in open(f).read().splitlines():\n"
                      "    t = line.strip()\n"
                      "    if t.startswith('['):\n"
                      "        if cur == st and not done: out.append(k + ' = ' + v); done = True\n"
                      "        cur = t[1:-1]\n"
                      "    elif cur == st and '=' in t and t.lstrip('#').split('=')[0].strip() == k:\n"
                      "        if not done: out.append(k + ' = ' + v); done = True\n"
                      "        continue\n"
                      "    out.append(line)\n"
                      "if not done: out += ['[' + st + ']', k + ' = ' + v]\n"
                      "open(f, 'w').write('\\n'.join(out) + '\\n')\n"
                      "PY";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Replaces the whole body of a stanza with the lines.
void set_stanza(const std::string& file, const std::string& stanza, const std::string& lines) {
    std::string cmd = "python3 - '" + file + "' '" + stanza + "' <<'PY'\n"
                      "import sys\n"
                      "f, st = sys.argv[1:]\n"
                      "body = '''" + lines + "'''\n"
                      "out, cur = [], None\n"
                      "for line in open(f).read().splitlines():\n"
                      "    t = line.strip()\n"
                      "    if t.startswith('['):\n"
                      "        cur = t[1:-1]\n"
                      "        out.append(line)\n"
                      "        if cur == st: out += body.splitlines()\n"
                      "        continue\n"
                      "    if cur == st: continue\n"
                      "    out.append(line)\n"
                      "open(f, 'w').write('\\n'.join(out) + '\\n')\n"
                      "PY";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// One HTTP exchange as curl saw it.
struct Reply {
    int status = 0;
    std::string heads;  // the response's header lines, lower-cased names
    std::string body;

    // The page's <title>, or "".
    std::string title() const {
        std::smatch m;
        static const std::regex re("<title>([^<]*)</title>");
        return std::regex_search(body, m, re) ? m[1].str() : "";
    }
    // The values of a response header (name in lower case), in order.
    std::vector<std::string> header(const std::string& name) const {
        std::vector<std::string> values;
        std::string lower;
        for (char c : heads) {
            lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        size_t at = 0;
        while ((at = lower.find("\n" + name + ":", at)) != std::string::npos) {
            size_t start = at + name.size() + 2;
            size_t end = heads.find('\n', start);
            std::string v = heads.substr(start, end - start);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            values.push_back(v);
            at = start;
        }
        return values;
    }
};

class Road : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexgardd_road_XXXXXX";
        root = mkdtemp(tmpl);
        http_port = kstest::free_port();
        https_port = kstest::free_port();
        // The demonstration users, whom the test logs in.
        // Its fixtures (keys, directory and Kerberos files of the test's own) are written as root
        // for a daemon that stays root: the layout's account is named root.
        std::string cmd = std::string("KS_DEMO_USERS=yes KS_UNIX_USER=root ") + KS_SOURCE_DIR +
                          "/scripts/vexgard_layout.sh '" + root +
                          "' " + std::to_string(http_port) + " " + std::to_string(https_port) +
                          " '" + KS_BUILD_DIR + "' >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        conf = root + "/etc/vexgardd-default.conf";
        policy = root + "/etc/ks-policy.conf";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        stop();
        if (HasFailure()) {
            std::cerr << "vexgardd output:\n" << slurp(root + "/vexgardd.out");
        }
        kstest::remove_dir(root);
    }
    // Stops the daemon (SIGTERM, SIGKILL after ten seconds).
    void stop() {
        if (daemon <= 0) {
            return;
        }
        kill(daemon, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(daemon, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (waitpid(daemon, &status, WNOHANG) == 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, &status, 0);
        }
        daemon = -1;
        for (int i = 0; i < 100 && (kstest::accepts(http_port) || kstest::accepts(https_port));
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void start() {
        daemon = kstest::spawn({VEXGARDD_PATH, "-config", conf, "-foreground"},
                               root + "/vexgardd.out");
        ASSERT_GT(daemon, 0);
        for (int i = 0; i < 200 && !(kstest::accepts(http_port) && kstest::accepts(https_port));
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(kstest::accepts(http_port) && kstest::accepts(https_port))
            << slurp(root + "/vexgardd.out");
    }
    std::string http(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(http_port) + path;
    }
    std::string https(const std::string& path) const {
        return "https://localhost:" + std::to_string(https_port) + path;
    }
    // Runs curl with the options on the URL (HTTPS trusting the layout's CA).
    Reply curl(const std::string& options, const std::string& url) const {
        std::string heads = root + "/heads", body = root + "/body";
        std::string code = shell("curl -sS --max-time 10 --cacert '" + root +
                                 "/www-default/certs/ca.pem' -o '" + body + "' -D '" + heads +
                                 "' -w '%{http_code}' " + options + " '" + url + "'");
        Reply r;
        r.status = atoi(code.c_str());
        r.heads = "\n" + slurp(heads);
        r.body = slurp(body);
        return r;
    }
    // A forms login into the jar; the reply to the POST.
    Reply forms_login(const std::string& jar, const std::string& user, const std::string& password,
                      bool over_https = false) const {
        return curl("-c '" + jar + "' -b '" + jar + "' --data-urlencode 'username=" + user +
                        "' --data-urlencode 'password=" + password +
                        "' -d login-form-type=pwd",
                    over_https ? https("/qvmslogin.form") : http("/qvmslogin.form"));
    }
    // The jar's session cookie value ("" for none).
    std::string session_cookie(const std::string& jar) const {
        std::ifstream in(jar);
        std::string line, value;
        while (std::getline(in, line)) {
            size_t at = line.find("\tKS-SESSION-ID\t");
            if (at == std::string::npos) at = line.find("\tKS-SSL-SESSION-ID\t");
            if (at != std::string::npos) value = line.substr(line.rfind('\t') + 1);
        }
        return value;
    }
    // Appends policy text; the authorization layer's watcher takes the change within its poll.
    void add_policy(const std::string& text) {
        std::ofstream(policy, std::ios::app) << text;
    }

    std::string root, conf, policy;
    int http_port = 0, https_port = 0;
    pid_t daemon = -1;
};

bool is_auth_session(const std::string& cookie) {
    // Local cache key text: 1_<key type>_<partition>_<key>; partition 1 is "auth".
    return std::regex_match(cookie, std::regex("1_[0-9]+_1_.+"));
}

constexpr char kPrivate[] = "Private";
constexpr char kLogin[] = "Login";

// "/" is open over both protocols; /private/ asks for a forms login over HTTP and a Basic one
// over HTTPS, and only alice's credential opens it.
TEST_F(Road, OnlyAliceReadsPrivateAndTheRestStaysOpen) {
    start();
    for (const std::string& url : {http("/"), https("/"), http("/page-1k.html")}) {
        Reply r = curl("", url);
        EXPECT_EQ(r.status, 200) << url;
    }
    Reply prompt = curl("", http("/private/"));
    EXPECT_EQ(prompt.status, 200);
    EXPECT_EQ(prompt.title(), kLogin);
    // Dot segments and encodings do not lead around the object: each is decided as /private/
    // or refused.
    for (const char* path : {"/x/../private/", "/./private/", "/private/./", "//private/",
                             "/private/%2e/", "/%2e%2e/private/", "/%70rivate/"}) {
        Reply r = curl("--path-as-is", http(path));
        EXPECT_TRUE(r.title() == kLogin || r.status == 400) << path << " " << r.status << r.body;
    }

    Reply challenge = curl("", https("/private/"));
    EXPECT_EQ(challenge.status, 401);
    ASSERT_EQ(challenge.header("www-authenticate").size(), 1u) << challenge.heads;
    EXPECT_TRUE(std::regex_match(challenge.header("www-authenticate")[0],
                                 std::regex("Basic realm=\"[^\"]*\"")))
        << challenge.heads;

    struct Case {
        const char* user;
        const char* password;
        int basic_status;        // over HTTPS with -u
        const char* forms_page;  // /private/ after a forms login over HTTP
        bool auth_session;       // the forms login leaves an "auth" session cookie
    };
    const Case cases[] = {
        {"alice", "secret", 200, kPrivate, true},
        {"bob", "secret", 403, nullptr, true},
        {"alice", "wrong", 401, kLogin, false},
        {"nobody", "secret", 401, kLogin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        Reply basic = curl(std::string("-u '") + c.user + ":" + c.password + "'",
                           https("/private/"));
        EXPECT_EQ(basic.status, c.basic_status);
        if (c.basic_status == 200) {
            EXPECT_EQ(basic.title(), kPrivate);
        }
        // The session of a Basic login over HTTPS is kept by a Secure cookie.
        if (c.basic_status != 401) {
            ASSERT_EQ(basic.header("set-cookie").size(), 1u) << basic.heads;
            EXPECT_TRUE(std::regex_search(basic.header("set-cookie")[0],
                                          std::regex("^KS-SSL-SESSION-ID=1_[0-9]+_1_.*; *Secure")))
                << basic.heads;
        }

        std::string jar = root + "/" + c.user + "-" + c.password + ".jar";
        curl("-c '" + jar + "' -b '" + jar + "'", http("/private/"));
        Reply login = forms_login(jar, c.user, c.password);
        EXPECT_EQ(is_auth_session(session_cookie(jar)), c.auth_session)
            << session_cookie(jar) << login.heads;
        if (!c.auth_session) {
            EXPECT_EQ(login.title(), kLogin) << login.status << login.heads;
        }
        for (const std::string& set : login.header("set-cookie")) {
            EXPECT_EQ(set.find("ecure"), std::string::npos) << "Secure over HTTP: " << set;
        }
        Reply page = curl("-b '" + jar + "'", http("/private/"));
        if (c.forms_page == nullptr) {
            EXPECT_EQ(page.status, 403);
        } else {
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(page.title(), c.forms_page);
        }
    }
}

// A "kq-ssl-jct" header marks a request delegated by another server only when it comes from a
// peer of [server] trusted-delegating-peers: from anyone else it changes nothing (a Basic login
// with its session cookie). From the trusted peer the session is kept by the Authorization
// header, so no session cookie goes out, and alice, who may not delegate, gets no credential.
TEST_F(Road, KqSslJctCountsOnlyFromATrustedPeer) {
    const std::string delegated = "-H 'kq-ssl-jct: yes' -u alice:secret";
    start();
    Reply untrusted = curl(delegated, https("/private/"));
    EXPECT_EQ(untrusted.title(), kPrivate);
    ASSERT_EQ(untrusted.header("set-cookie").size(), 1u) << untrusted.heads;
    EXPECT_EQ(untrusted.header("set-cookie")[0].rfind("KS-SSL-SESSION-ID=", 0), 0u);

    stop();
    set_value(conf, "server", "trusted-delegating-peers", "127.0.0.1");
    start();
    Reply trusted = curl(delegated, https("/private/"));
    EXPECT_TRUE(trusted.header("set-cookie").empty()) << trusted.heads;
    EXPECT_NE(trusted.title(), kPrivate) << trusted.status;
    EXPECT_EQ(curl("-u alice:secret", https("/private/")).title(), kPrivate);
}

// The "kq-creds" value that the plug-in's identity-header module passes on ("Version=1, " and
// the PAC), sent by a peer that may delegate (bob, of "quorvd-servers"), makes the request
// alice's under the same PAC key file; with one byte changed it is nobody's.
TEST_F(Road, KqCredsFromADelegatingPeerIsItsUser) {
    // The settings of this test go with it: the later tests lay out roots of their own.
    struct Unset {
        ~Unset() {
            unsetenv("KS_KSAUTHZN_PAC_KEY_FILE");
            unsetenv("KS_KSIRA_REGISTRY_FILE");
            ksreg::reset_registry();
        }
    } unset;
    std::ofstream(root + "/etc/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'c') << "\n";
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", (root + "/etc/pac.keys").c_str(), 1);
    const std::string registry = root + "/etc/ks-registry.conf";
    ASSERT_EQ(system(("sed -i 's/^\\[user:bob\\]/&\\ngroup = quorvd-servers/' '" + registry +
                      "' && printf '\\n[group:quorvd-servers]\\ndn = cn=quorvd-servers\\n' >>'" +
                      registry + "'")
                         .c_str()),
              0);
    setenv("KS_KSIRA_REGISTRY_FILE", registry.c_str(), 1);
    ksreg::reset_registry();
    azn_authdefault2_t record{};
    record.user = "alice";
    azn_buffer_desc info{sizeof record, &record};
    azn_creds_h_t alice = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_id_get_creds2(nullptr, nullptr, &info, &alice), 0u);
    azn_buffer_t pac = nullptr;
    ASSERT_EQ(azn_creds_get_pac(alice, nullptr, &pac), 0u);
    const std::string text(static_cast<const char*>(pac->value), pac->length);
    azn_release_buffer(&pac);
    azn_creds_delete(&alice);

    set_value(conf, "server", "trusted-delegating-peers", "127.0.0.1");
    start();
    const std::string peer = "-H 'kq-ssl-jct: yes' -u bob:secret -H 'kq-creds: Version=1, ";
    EXPECT_NE(curl("-u bob:secret", https("/private/")).title(), kPrivate);
    EXPECT_EQ(curl(peer + text + "'", https("/private/")).title(), kPrivate);
    std::string changed = text;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_NE(curl(peer + changed + "'", https("/private/")).title(), kPrivate);
}

// With forms logins over HTTPS too, the session cookie of an HTTPS login is Secure.
TEST_F(Road, AFormsLoginOverHttpsGivesASecureSessionCookie) {
    set_value(conf, "forms", "forms-auth", "both");
    start();
    std::string jar = root + "/tls.jar";
    Reply login = forms_login(jar, "alice", "secret", true);
    ASSERT_TRUE(is_auth_session(session_cookie(jar))) << login.status << login.heads;
    bool secure = false;
    for (const std::string& set : login.header("set-cookie")) {
        if (set.rfind("KS-SSL-SESSION-ID=", 0) == 0 || set.rfind("KS-SESSION-ID=", 0) == 0) {
            secure = std::regex_search(set, std::regex(";\\s*[Ss]ecure"));
        }
    }
    EXPECT_TRUE(secure) << login.heads;
    EXPECT_EQ(curl("-b '" + jar + "'", https("/private/")).title(), kPrivate);
}

// A POP that asks for a higher authentication level sends alice the step-up page; a visitor
// gets the ordinary login page (the decision's step-up becomes a plain denial, 0x38cf0427, for
// the unauthenticated). A POP with "reauth" asks alice to log in again although she may read.
TEST_F(Road, StepUpAndReauthenticationObjects) {
    set_stanza(conf, "authentication-levels",
               "level = unauthenticated\nlevel = password\nlevel = token-card");
    set_value(conf, "token", "token-auth", "http");
    std::string docs = root + "/www-default/docs/private/";
    for (const char* dir : {"strong", "again", "one"}) {
        ASSERT_EQ(system(("mkdir -p '" + docs + dir + "' && cp '" + docs + "index.html' '" + docs +
                          dir + "/'")
                             .c_str()),
                  0);
    }
    add_policy(
        "\n[pop:level-two]\nauth-level = 2\n\n[pop:level-one]\nauth-level = 1\n\n"
        "[pop:again]\nattr.reauth = yes\n\n"
        "[object:/Vexgard/default-vexgardd/private/strong]\npop = level-two\n\n"
        "[object:/Vexgard/default-vexgardd/private/one]\npop = level-one\n\n"
        "[object:/Vexgard/default-vexgardd/private/again]\npop = again\n");
    start();

    // With token cards on, the visitor's prompt is the token page with its password form.
    Reply visitor = curl("", http("/private/strong/"));
    EXPECT_EQ(visitor.title(), "Token login");
    EXPECT_NE(visitor.body.find("value=\"pwd\""), std::string::npos);

    std::string jar = root + "/alice.jar";
    forms_login(jar, "alice", "secret");
    ASSERT_TRUE(is_auth_session(session_cookie(jar)));
    ASSERT_EQ(curl("-b '" + jar + "'", http("/private/")).title(), kPrivate);
    Reply stepup = curl("-b '" + jar + "'", http("/private/strong/"));
    EXPECT_EQ(stepup.status, 200);
    EXPECT_EQ(stepup.title(), "Step-up login");
    // The password level itself is alice's.
    EXPECT_EQ(curl("-b '" + jar + "'", http("/private/one/")).title(), kPrivate);

    Reply again = curl("-b '" + jar + "'", http("/private/again/"));
    EXPECT_EQ(again.title(), kLogin) << again.status;
}

// The RFC 6238 passcode (HMAC-SHA-1, 6 digits, 30 s) of the seed `steps` time steps from now,
// computed apart from the server's code.
std::string totp(const std::string& seed, int steps) {
    std::string out = shell(
        "python3 -c 'import hmac, hashlib, struct, sys, time\n"
        "seed = bytes.fromhex(sys.argv[1]); step = int(time.time()) // 30 + int(sys.argv[2])\n"
        "h = hmac.new(seed, struct.pack(\">Q\", step), hashlib.sha1).digest()\n"
        "o = h[-1] & 15\n"
        "print(\"%06d\" % ((struct.unpack(\">I\", h[o:o + 4])[0] & 0x7fffffff) % 1000000))' " +
        seed + " " + std::to_string(steps));
    return out.substr(0, 6);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Token cards (a seed sealed in the registry file) log alice in; a stale passcode does not. A
// token login reaches the level of a POP that a password login must step up to.
TEST_F(Road, TokenCardLogins) {
    const std::string seed = "12345678901234567890";
    std::ofstream(root + "/etc/rescred.key") << std::string(64, 'c') << "\n";
    setenv("KS_KSIRA_RESCRED_KEY_FILE", (root + "/etc/rescred.key").c_str(), 1);
    std::string sealed;
    ASSERT_TRUE(ksreg::encrypt_secret(seed, &sealed));
    set_value(root + "/etc/ks-registry.conf", "user:alice", "token-card", "totp sha1 6 30 " + sealed);
    set_stanza(conf, "authentication-levels",
               "level = unauthenticated\nlevel = password\nlevel = token-card");
    set_value(conf, "token", "token-auth", "http");
    std::ofstream(conf, std::ios::app) << "\n[token-card]\nstate-file = " << root
                                       << "/token.state\n";
    ASSERT_EQ(system(("mkdir -p '" + root + "/www-default/docs/private/strong' && cp '" + root +
                      "/www-default/docs/private/index.html' '" + root +
                      "/www-default/docs/private/strong/'")
                         .c_str()),
              0);
    add_policy("\n[pop:level-two]\nauth-level = 2\n\n"
               "[object:/Vexgard/default-vexgardd/private/strong]\npop = level-two\n");
    start();

    auto token_login = [&](const std::string& jar, const std::string& passcode) {
        return curl("-c '" + jar + "' -b '" + jar +
                        "' -d username=alice -d password=" + passcode + " -d login-form-type=token",
                    http("/qvmslogin.form"));
    };
    std::string stale = root + "/stale.jar";
    Reply refused = token_login(stale, totp(hex(seed), -40));
    EXPECT_FALSE(is_auth_session(session_cookie(stale)));
    EXPECT_EQ(refused.title(), "Token login") << refused.status << refused.body;

    std::string jar = root + "/token.jar";
    Reply taken = token_login(jar, totp(hex(seed), 0));
    ASSERT_TRUE(is_auth_session(session_cookie(jar))) << taken.status << taken.heads << taken.body;
    EXPECT_EQ(curl("-b '" + jar + "'", http("/private/strong/")).title(), kPrivate);
    // A password login of alice must step up for it.
    std::string pwd = root + "/pwd.jar";
    forms_login(pwd, "alice", "secret");
    EXPECT_EQ(curl("-b '" + pwd + "'", http("/private/strong/")).title(), "Step-up login");
    unsetenv("KS_KSIRA_RESCRED_KEY_FILE");
}

// Logins by client address ("http-request" rows): sessions are kept by the address, 127.0.0.2
// is alice without a prompt, 127.0.0.1 nobody.
TEST_F(Road, AClientAddressRowLogsAliceIn) {
    set_value(conf, "ipaddr", "ipaddr-auth", "http");
    std::ofstream(root + "/etc/http-request.table") << "address alice 127.0.0.2\n";
    std::ofstream(conf, std::ios::app) << "\n[http-request]\ntable-file = " << root
                                       << "/etc/http-request.table\n";
    start();
    Reply alice = curl("--interface 127.0.0.2", http("/private/"));
    EXPECT_EQ(alice.title(), kPrivate) << alice.status << alice.body;
    EXPECT_TRUE(alice.header("set-cookie").empty()) << alice.heads;
    EXPECT_EQ(curl("", http("/private/")).title(), kLogin);
}

// The management pages. A logout ends the session (its old cookie opens nothing any more) and
// clears the session and failover cookies; the logout page comes also for "-nomas" in
// capitals. A session of Basic authentication cannot log out: the help page.
TEST_F(Road, LogoutEndsTheSessionAndClearsItsCookies) {
    set_value(conf, "failover", "failover-auth", "both");
    start();
    for (const char* uri : {"/qvmslogout", "/QVMSLOGOUT-NOMAS"}) {
        SCOPED_TRACE(uri);
        std::string jar = root + "/logout.jar";
        unlink(jar.c_str());
        forms_login(jar, "alice", "secret");
        const std::string cookie = session_cookie(jar);
        ASSERT_TRUE(is_auth_session(cookie)) << cookie;
        ASSERT_EQ(curl("-b '" + jar + "'", http("/private/")).title(), kPrivate);
        Reply out = curl("-c '" + jar + "' -b '" + jar + "'", http(uri));
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.title(), "Logout") << out.body;
        bool session = false, failover = false;
        for (const std::string& set : out.header("set-cookie")) {
            if (std::regex_search(set, std::regex("^KS-SESSION-ID=;"))) session = true;
            if (std::regex_search(set, std::regex("^KS-ID=;.*Max-Age=0"))) failover = true;
        }
        EXPECT_TRUE(session) << out.heads;
        EXPECT_TRUE(failover) << out.heads;
        EXPECT_EQ(session_cookie(jar), "");
        EXPECT_EQ(curl("-b 'KS-SESSION-ID=" + cookie + "'", http("/private/")).title(), kLogin);
    }
    std::string jar = root + "/basic.jar";
    ASSERT_EQ(curl("-u alice:secret -c '" + jar + "' -b '" + jar + "'", https("/private/"))
                  .title(),
              kPrivate);
    for (const std::string& options : {"-u alice:secret -b '" + jar + "'", "-b '" + jar + "'"}) {
        Reply help = curl(options, https("/qvmslogout"));
        EXPECT_EQ(help.status, 200) << options;
        EXPECT_EQ(help.title(), "Help") << options << help.body;
    }
    EXPECT_EQ(curl("-b '" + jar + "'", https("/private/")).title(), kPrivate);

    // With e-community single sign-on the e-community cookie is cleared too; a logout of this
    // server only ("-nomas") gets the page (a plain one may go on to the master's logout).
    stop();
    set_value(conf, "e-community-sso", "e-community-sso-auth", "http");
    set_value(conf, "e-community-sso", "e-community-name", "demo-ec");
    set_value(conf, "e-community-sso", "is-master-authn-server", "yes");
    // (The e-community needs its domain key and protected cookies.)
    set_value(conf, "e-community-sso", "ec-cookie-domain", "demo.test");
    set_value(conf, "e-community-sso", "ec-cookie-token-integrity", "yes");
    const std::string key = root + "/demo.test.key";
    std::ofstream(key) << "MDEyMzQ1Njc4OWFiY2RlZkZFRENCQTk4\n";
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    set_value(conf, "e-community-domain-keys", "demo.test", key);
    start();
    for (const char* uri : {"/qvmslogout-nomas", "/qvmslogout"}) {
        SCOPED_TRACE(uri);
        std::string ec = root + "/ec.jar";
        unlink(ec.c_str());
        forms_login(ec, "alice", "secret");
        ASSERT_TRUE(is_auth_session(session_cookie(ec)));
        Reply out = curl("-c '" + ec + "' -b '" + ec + "'", http(uri));
        bool cleared = false;
        for (const std::string& set : out.header("set-cookie")) {
            if (std::regex_search(set, std::regex("^KS-ECC=;.*Max-Age=0"))) cleared = true;
        }
        EXPECT_TRUE(cleared) << out.heads;
        if (std::string(uri) == "/qvmslogout-nomas") {
            EXPECT_EQ(out.title(), "Logout") << out.status << out.body;
        }
        EXPECT_EQ(session_cookie(ec), "");
    }
}

// With [acnt-mgt] allowed-referers = %HOST%, a password change posted from a page of this host
// passes the check (and fails at the registry: a wrong old password); one without a Referer,
// or from another host, gets 403.
TEST_F(Road, PasswordChangeChecksTheReferer) {
    set_value(conf, "acnt-mgt", "allowed-referers", "%HOST%");
    start();
    std::string jar = root + "/alice.jar";
    forms_login(jar, "alice", "secret");
    const std::string form = "-b '" + jar + "' -d old=wrong-pw -d new1=next-pw-1 -d new2=next-pw-1";
    Reply same = curl(form + " -e '" + http("/qvmspasswd") + "'", http("/qvmspasswd.form"));
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.title(), "Password not changed") << same.body;
    for (const std::string& referer : {std::string(), std::string(" -e 'http://elsewhere/x'"),
                                       " -e 'http://" + std::string(600, 'a') + "/'"}) {
        Reply other = curl(form + referer, http("/qvmspasswd.form"));
        EXPECT_EQ(other.status, 403) << referer << other.body;
    }
    // The password page itself is not checked.
    Reply page = curl("-b '" + jar + "'", http("/qvmspasswd"));
    EXPECT_EQ(page.title(), "Change password") << page.status << page.body;
}

// Under secret-token validation a logout must carry the session's index as "token" (here shown
// by the password page); without it, or with another, the session lives on.
TEST_F(Road, SecretTokenGuardsTheLogout) {
    set_value(conf, "acnt-mgt", "enable-secret-token-validation", "yes");
    const std::string page = root + "/www-default/lib/html/C/passwd-change.html";
    ASSERT_EQ(system(("sed -i 's:</body>:<p id=\"token\">%CREDATTR{tagvalue_session_index}%</p>\\n"
                      "</body>:' '" + page + "'")
                         .c_str()),
              0);
    start();
    std::string jar = root + "/alice.jar";
    forms_login(jar, "alice", "secret");
    Reply shown = curl("-b '" + jar + "'", http("/qvmspasswd"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown.body, m, std::regex("<p id=\"token\">([^<]+)</p>")))
        << shown.body;
    const std::string token = m[1].str();
    for (const std::string& query : {std::string(), std::string("?token="),
                                     std::string("?token=x") + token}) {
        Reply refused = curl("-b '" + jar + "'", http("/qvmslogout" + query));
        EXPECT_NE(refused.title(), "Logout") << query;
        EXPECT_EQ(refused.status, 500) << query;
        EXPECT_EQ(curl("-b '" + jar + "'", http("/private/")).title(), kPrivate) << query;
    }
    Reply out = curl("-b '" + jar + "'", http("/qvmslogout?token=" + token));
    EXPECT_EQ(out.title(), "Logout") << out.status << out.body;
    EXPECT_EQ(curl("-b '" + jar + "'", http("/private/")).title(), kLogin);
}

// The temporary-session page gives the browser a temporary session cookie and follows "url="
// only to a path of this server.
TEST_F(Road, TemporarySessionRedirectsOnlyOnThisServer) {
    start();
    std::string jar = root + "/alice.jar";
    forms_login(jar, "alice", "secret");
    Reply here = curl("-b '" + jar + "'", http("/qvmstempsession?url=/private/"));
    EXPECT_EQ(here.status, 302) << here.body;
    ASSERT_EQ(here.header("location").size(), 1u) << here.heads;
    EXPECT_TRUE(std::regex_search(here.header("location")[0], std::regex("^http://[^/]+/private/$")))
        << here.heads;
    ASSERT_EQ(here.header("set-cookie").size(), 1u) << here.heads;
    EXPECT_TRUE(std::regex_search(here.header("set-cookie")[0],
                                  std::regex("^KS-TEMP-SESSION-ID=[^;]+;.*Max-Age=10;.*Path=/")))
        << here.heads;
    for (const char* url : {"http://elsewhere/", "//elsewhere/", "/\\elsewhere/"}) {
        Reply away = curl("-b '" + jar + "' -G --data-urlencode 'url=" + std::string(url) + "'",
                          http("/qvmstempsession"));
        EXPECT_EQ(away.status, 200) << url;
        EXPECT_EQ(away.title(), "Temporary session") << url << away.heads;
        EXPECT_TRUE(away.header("location").empty()) << url;
    }
}

// Logins against a directory with the password-policy overlay.
class RoadLdap : public Road {
  protected:
    static void SetUpTestSuite() {
        server = new kstest::Slapd;
        std::string why;
        ok = server->start(&why);
        if (ok) {
            std::string out;
            ok = server->add(std::string(kstest::kPolicyUsersLdif) +
                                 "dn: uid=bob,o=example\nobjectClass: inetOrgPerson\nuid: bob\n"
                                 "cn: Bob B\nsn: B\nuserPassword: secret\n\n",
                             &out);
            why = out;
        }
        reason = why;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!ok) {
            GTEST_SKIP() << "no test directory: " << reason;
        }
        server->use_as_registry();
        Road::SetUp();
    }
    void TearDown() override {
        if (ok) {
            Road::TearDown();
        }
        for (const char* name : {"KS_KSIRA_TYPE", "KS_KSIRA_LDAP_URI", "KS_KSIRA_LDAP_SUFFIX",
                                 "KS_KSIRA_LDAP_BIND_DN", "KS_KSIRA_LDAP_BIND_PWD_FILE"}) {
            unsetenv(name);
        }
    }
    static inline kstest::Slapd* server = nullptr;
    static inline bool ok = false;
    static inline std::string reason;
};

TEST_F(RoadLdap, FormsLoginsGetTheirPages) {
    start();
    struct Case {
        const char* user;
        const char* password;
        const char* page;   // the reply to the login's POST, or null for a redirect
        bool auth_session;  // the jar then holds an "auth" session
    };
    // The expired password keeps its credential (for a password change), but it opens nothing.
    const Case cases[] = {
        {"alice", "secret", nullptr, true},
        {"alice", "wrong", kLogin, false},
        {"old", "secret", "Password expired", true},
        {"held", "secret", "Account locked", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password);
        std::string jar = root + "/" + c.user + "-" + c.password + ".jar";
        curl("-c '" + jar + "' -b '" + jar + "'", http("/private/"));
        Reply login = forms_login(jar, c.user, c.password);
        EXPECT_EQ(is_auth_session(session_cookie(jar)), c.auth_session) << session_cookie(jar);
        if (c.page == nullptr) {
            EXPECT_EQ(login.status, 302) << login.heads;
            EXPECT_EQ(curl("-b '" + jar + "'", http("/private/")).title(), kPrivate);
        } else {
            EXPECT_EQ(login.title(), c.page) << login.status << login.heads << login.body;
            EXPECT_NE(curl("-b '" + jar + "'", http("/private/")).title(), kPrivate);
        }
    }
    // Bob's directory login is good, but the object is alice's.
    std::string jar = root + "/bob.jar";
    forms_login(jar, "bob", "secret");
    EXPECT_TRUE(is_auth_session(session_cookie(jar)));
    EXPECT_EQ(curl("-b '" + jar + "'", http("/private/")).status, 403);
}

// After passwd-expired, the form posted to /qvmspasswd.form changes the directory password
// (Password Modify): ldapwhoami binds with the new one. A new password under the directory's
// quality rules is refused with its reason. Every attempt that reached the directory is audited
// as event 102 with its reason, and no password appears in the audit records.
TEST_F(RoadLdap, PasswordChangeAfterExpiryAndUnderThePolicy) {
    std::string out;
    ASSERT_TRUE(server->add("dn: cn=strict,ou=policies,o=example\nobjectClass: device\n"
                            "objectClass: pwdPolicy\ncn: strict\npwdAttribute: userPassword\n"
                            "pwdMinLength: 8\npwdCheckQuality: 2\n\n"
                            "dn: uid=renew,o=example\nobjectClass: inetOrgPerson\nuid: renew\n"
                            "cn: renew\nsn: R\nuserPassword: secret12\n"
                            "pwdPolicySubentry: cn=short,ou=policies,o=example\n"
                            "pwdChangedTime: 20000101000000Z\n\n"
                            "dn: uid=carol,o=example\nobjectClass: inetOrgPerson\nuid: carol\n"
                            "cn: carol\nsn: C\nuserPassword: secret12\n"
                            "pwdPolicySubentry: cn=strict,ou=policies,o=example\n\n",
                            &out))
        << out;
    struct Unset {
        ~Unset() {
            unsetenv("KS_AUDIT_SINKS_AUTHN_SUCCESSFUL");
            unsetenv("KS_AUDIT_SINKS_AUTHN_UNSUCCESSFUL");
        }
    } unset;
    setenv("KS_AUDIT_SINKS_AUTHN_SUCCESSFUL", (root + "/authn-ok.log").c_str(), 1);
    setenv("KS_AUDIT_SINKS_AUTHN_UNSUCCESSFUL", (root + "/authn-failed.log").c_str(), 1);
    start();
    auto change = [&](const std::string& jar, const std::string& old, const std::string& fresh,
                      const std::string& repeated) {
        return curl("-b '" + jar + "' -c '" + jar + "' --data-urlencode 'old=" + old +
                        "' --data-urlencode 'new1=" + fresh + "' --data-urlencode 'new2=" +
                        repeated + "'",
                    http("/qvmspasswd.form"));
    };
    std::string jar = root + "/renew.jar";
    Reply login = forms_login(jar, "renew", "secret12");
    ASSERT_EQ(login.title(), "Password expired") << login.status << login.body;
    EXPECT_EQ(curl("-b '" + jar + "'", http("/private/")).title(), "Password expired");
    struct Case {
        const char* new_password;
        const char* repeated;
        const char* page;
        const char* code;  // the page's error code, or null
    } cases[] = {
        {"renewed-pw-1", "", "Password not changed", "0x38cf07eb"},
        {"renewed-pw-1", "renewed-pw-2", "Password not changed", "0x38cf07ec"},
        {"renewed-pw-1", "renewed-pw-1", "Password changed", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.new_password) + "/" + c.repeated);
        Reply r = change(jar, "secret12", c.new_password, c.repeated);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.title(), c.page) << r.body;
        if (c.code != nullptr) {
            EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
        }
    }
    const std::string whoami = "ldapwhoami -x -H '" + server->uri() + "' -D uid=renew,o=example -w ";
    EXPECT_NE(shell(whoami + "renewed-pw-1 2>&1").find("dn:uid=renew"), std::string::npos);
    EXPECT_EQ(shell(whoami + "secret12 2>&1").find("dn:uid=renew"), std::string::npos);
    // The session is usable now: renew is logged in (and is not alice).
    EXPECT_EQ(curl("-b '" + jar + "'", http("/private/")).status, 403);

    std::string carol = root + "/carol.jar";
    forms_login(carol, "carol", "secret12");
    ASSERT_TRUE(is_auth_session(session_cookie(carol)));
    Reply weak = change(carol, "secret12", "short1", "short1");
    EXPECT_EQ(weak.title(), "Password not changed") << weak.body;
    const std::string audit = slurp(root + "/authn-ok.log") + slurp(root + "/authn-failed.log");
    EXPECT_TRUE(std::regex_search(audit, std::regex("\"type\":102,[^\\n]*passwordNumCharViolation[^\\n]*carol")))
        << audit;
    EXPECT_TRUE(std::regex_search(audit, std::regex("\"type\":102,\"outcome\":0,[^\\n]*renew")))
        << audit;
    for (const char* secret : {"secret12", "renewed-pw", "short1"}) {
        EXPECT_EQ(audit.find(secret), std::string::npos) << secret << "\n" << audit;
    }
}
}  // namespace
