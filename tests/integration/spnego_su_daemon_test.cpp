// SPNEGO and switch user end to end: vexgardd laid out by scripts/vexgard_layout.sh, a test
// Kerberos realm (krb5kdc on loopback), kinit and curl as the browser. "curl --negotiate -u :"
// logs alice in with the service key of the keytab the configuration names (KRB5_KTNAME
// unset); a raw NTLM message gets the NTLM page; an administrator switches to bob through
// /qvmssu.form and logs out back to herself.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/fixtures/krb5_kdc_fixture.h"
#include "tests/fixtures/process_util.h"

namespace {

using kstest::slurp;

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is dropped, and a failed popen gives an empty string, which curl() then turns into status 0.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        // Appending by count rather than as a C string keeps zero bytes and a last partial block
        // intact.
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Sets "key = value" in the stanza of the file (replacing a commented or earlier entry), or
// adds the stanza.
void set_value(const std::string& file, const std::string& stanza, const std::string& key,
               const std::string& value) {
    // The quoted 'PY' delimiter stops the shell from expanding anything in the script; the four
    // values travel as single-quoted arguments, so none may contain a single quote. In [spnego],
    // "#spnego-auth = x" becomes "spnego-auth = http" and further entries of that key there are
    // dropped. A key absent from the stanza goes in just before the next header; if no header
    // follows, or the stanza is absent, a [spnego] header and the entry are appended at the end.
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
    // A fatal assertion returns only from this helper: the caller runs on, with the test already
    // marked as failed.
    ASSERT_EQ(system(cmd.c_str()), 0);
}

struct Reply {
    int status = 0;
    std::string heads;
    std::string body;
    std::string title() const {
        std::smatch m;
        // Compiled once and shared by all replies. "<title>Private</title>" gives "Private"; a
        // body without a title gives an empty string.
        static const std::regex re("<title>([^<]*)</title>");
        return std::regex_search(body, m, re) ? m[1].str() : "";
    }
};

// SetUp() prepares the realm, the layout and the configuration but starts no daemon: each test
// calls start() itself, after the last configuration edit, and TearDown() stops it.
class MechanismsDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(kdc.start(&why)) << why;
        // With the variable gone, the environment cannot name a keytab, so a successful login
        // shows that the configured one was used.
        unsetenv("KRB5_KTNAME");
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/vexgardd_mech_XXXXXX";
        root = mkdtemp(tmpl);
        http_port = kstest::free_port();
        // The demonstration users, whom the test logs in.
        // Its fixtures (keys, directory and Kerberos files of the test's own) are written as root
        // for a daemon that stays root: the layout's account is named root.
        std::string cmd = std::string("KS_DEMO_USERS=yes KS_UNIX_USER=root ") + KS_SOURCE_DIR +
                          "/scripts/vexgard_layout.sh '" + root +
                          "' " + std::to_string(http_port) + " 0 '" + KS_BUILD_DIR +
                          "' >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
        conf = root + "/etc/vexgardd-default.conf";
        registry = root + "/etc/ks-registry.conf";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
        // alice administers switch user; carol may not be switched to.
        set_value(registry, "user:alice", "group", "su-admins");
        // The temporary stream is flushed and closed at the end of this statement, so the stanzas
        // are on disk before a daemon is started.
        std::ofstream(registry, std::ios::app)
            << "\n[user:carol]\ndn = cn=carol,o=example\ngroup = su-excluded\n"
               "[group:su-admins]\ndn = cn=su-admins,o=example\n"
               "[group:su-excluded]\ndn = cn=su-excluded,o=example\n";
        set_value(conf, "spnego", "spnego-auth", "http");
        set_value(conf, "spnego", "spnego-krb-keytab-file", kdc.keytab());
        set_value(conf, "spnego", "spnego-krb-service-name", "HTTP@localhost");
        set_value(conf, "authentication-mechanisms", "su-password", "built-in");
    }
    void TearDown() override {
        stop();
        // The log lies under root, so it has to be printed before the directory is removed, and
        // after stop() so that it includes the shutdown.
        if (HasFailure()) {
            std::cerr << "vexgardd output:\n" << slurp(root + "/vexgardd.out");
        }
        kstest::remove_dir(root);
    }
    // Does nothing when no daemon runs, so TearDown() may call it even if SetUp() failed or
    // start() was not reached.
    void stop() {
        if (daemon <= 0) {
            return;
        }
        kill(daemon, SIGTERM);
        int status = 0;
        // Polls up to 200 times at 50 ms, so a clean shutdown has about ten seconds.
        for (int i = 0; i < 200 && waitpid(daemon, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Zero means the child is still running. If the loop has already reaped it, waitpid
        // returns -1 here and the kill is skipped, so no signal goes to a stale process id.
        if (waitpid(daemon, &status, WNOHANG) == 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, &status, 0);
        }
        daemon = -1;
    }
    void start() {
        // stop() signals and reaps this very process id, so the daemon has to stay in the
        // foreground as the spawned child.
        daemon = kstest::spawn({VEXGARDD_PATH, "-config", conf, "-foreground"},
                               root + "/vexgardd.out");
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(kstest::wait_listening(&daemon, http_port)) << slurp(root + "/vexgardd.out");
    }
    // The host name must match the service name HTTP@localhost, since curl asks for a ticket for
    // the host in the URL.
    std::string url(const std::string& path) const {
        return "http://localhost:" + std::to_string(http_port) + path;
    }
    Reply curl(const std::string& options, const std::string& path) const {
        std::string heads = root + "/heads", body = root + "/body";
        // Body and headers go to files, so standard output holds just the status code. Redirects
        // are not followed, which lets tests see a 302 itself. The options are pasted in unquoted,
        // so callers quote their own values.
        std::string code = shell("curl -sS --max-time 10 -o '" + body + "' -D '" + heads +
                                 "' -w '%{http_code}' " + options + " '" + url(path) + "'");
        Reply r;
        r.status = atoi(code.c_str());
        r.heads = slurp(heads);
        r.body = slurp(body);
        return r;
    }

    kstest::Krb5Kdc kdc;
    std::string root, conf, registry;
    int http_port = 0;
    pid_t daemon = -1;
};

TEST_F(MechanismsDaemon, NegotiateAfterKinitLogsAliceIn) {
    start();
    Reply ask = curl("", "/private/");
    EXPECT_EQ(ask.status, 401);
    std::string heads;
    for (char c : ask.heads) {
        // Header names are case-insensitive, so the search runs on a lower-case copy; the cast
        // avoids passing a negative char to tolower.
        heads += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_NE(heads.find("www-authenticate: negotiate"), std::string::npos) << ask.heads;

    const std::string principal =
        std::string(kstest::Krb5Kdc::kUser) + "@" + kstest::Krb5Kdc::kRealm;
    // kinit reads the password from the pipe and stores the ticket that curl's --negotiate uses
    // next.
    ASSERT_EQ(system(("echo '" + kdc.user_password() + "' | kinit '" + principal +
                      "' >/dev/null 2>&1")
                         .c_str()),
              0);
    Reply in = curl("--negotiate -u :", "/private/");
    EXPECT_EQ(in.status, 200) << in.heads;
    EXPECT_EQ(in.title(), "Private") << in.body;

    // A raw NTLM message is refused with the NTLM page, a malformed token as such.
    Reply ntlm = curl("-H 'Authorization: Negotiate "
                      "TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAKAF1YAAAADw=='",
                      "/private/");
    EXPECT_NE(ntlm.status, 200);
    EXPECT_NE(ntlm.body.find("NTLM"), std::string::npos) << ntlm.body;
    Reply bad = curl("-H 'Authorization: Negotiate YWJjZGVmZ2g='", "/private/");
    EXPECT_NE(bad.status, 200);
    EXPECT_NE(bad.body.find("Invalid challenge header"), std::string::npos) << bad.body;
}

TEST_F(MechanismsDaemon, AnAdministratorSwitchesToBobAndBack) {
    start();
    const std::string jar = root + "/jar";
    // Reading and writing the same jar carries the session cookies from one request to the next.
    const std::string session = "-c '" + jar + "' -b '" + jar + "' ";
    Reply login = curl(session + "--data-urlencode username=alice --data-urlencode "
                                 "password=secret -d login-form-type=pwd",
                       "/qvmslogin.form");
    ASSERT_LT(login.status, 400) << login.heads;
    Reply page = curl(session, "/switch-user.html");
    EXPECT_EQ(page.title(), "Switch User") << page.body;

    Reply excluded = curl(session + "-d username=carol -d dest_url=/private/ "
                                    "-d auth_method=su-forms",
                          "/qvmssu.form");
    EXPECT_NE(excluded.status, 302);
    // The refused switch must also leave the session's identity untouched.
    EXPECT_EQ(curl(session, "/private/").title(), "Private");  // still alice

    Reply sw = curl(session + "-d username=bob -d dest_url=/ -d auth_method=su-forms",
                    "/qvmssu.form");
    EXPECT_EQ(sw.status, 302) << sw.heads;
    Reply asBob = curl(session, "/private/");
    EXPECT_NE(asBob.title(), "Private");  // only alice reads it
    // While switched, logout ends only bob's part: the same cookies read alice's page again
    // without a new login.
    Reply back = curl(session, "/qvmslogout");
    EXPECT_EQ(back.status, 302) << back.heads;
    EXPECT_EQ(curl(session, "/private/").title(), "Private");  // alice again
}

}  // namespace
