// Set-Cookie lines of real servers, run as this test's own processes on loopback ports: nginx
// (add_header and the userid module) and apache2 (mod_headers and mod_usertrack). curl fetches
// each response; every Set-Cookie value goes through the response cookie parser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "tests/fixtures/process_util.h"

namespace {

// Creates a fresh directory and returns its path, or an empty string on failure. mkdtemp
// overwrites the six X characters in place, so it needs the string's own writable buffer.
std::string tempDir(const char* tag) {
    std::string t = std::string("/tmp/vx_cookie_") + tag + "_XXXXXX";
    char* d = mkdtemp(t.data());
    return d != nullptr ? d : "";
}

// Fetches path with curl and returns the Set-Cookie values in the order the server sent them. "-D
// -" sends the headers to stdout while the body goes to /dev/null, so only header lines reach the
// pipe. If nothing can be fetched the result is empty, and the tests then stop at their numEntries
// check.
std::vector<std::string> setCookieValues(int port, const std::string& path) {
    std::string cmd = "curl -s -D - -o /dev/null 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    std::vector<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        // Header lines end in CR LF; left in place, these bytes would become part of the last
        // attribute.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        // 12 is the length of "set-cookie: ". Case is ignored because header names are
        // case-insensitive, and a line with nothing after the prefix is passed over.
        if (l.size() > 12 && strncasecmp(l.c_str(), "set-cookie: ", 12) == 0) {
            out.push_back(l.substr(12));
        }
    }
    pclose(p);
    return out;
}

// Feeds all values into one set, as the lines of a single response would be. The set owns the
// cookies, so pointers from getByName last only as long as the returned set.
CookieSet parse(const std::vector<std::string>& values) {
    CookieSet set;
    for (const std::string& v : values) {
        addSetCookieToSet(set, v.data(), v.size());
    }
    return set;
}

class CookiePeers : public testing::Test {
  protected:
    void SetUp() override {
        // Saved before the curl check because TearDown also runs after a skip and writes saved_
        // back.
        saved_ = vx_cfg.junction_pass_http_only_cookie_attr;
        vx_cfg.junction_pass_http_only_cookie_attr = 1;
        if (access("/usr/bin/curl", X_OK) != 0) {
            GTEST_SKIP() << "curl is not installed";
        }
    }
    void TearDown() override {
        // The server goes first, since its files and logs lie in the directory removed next.
        kstest::stop_process(&pid_);
        kstest::remove_dir(dir_);
        vx_cfg.junction_pass_http_only_cookie_attr = saved_;
    }
    // Needs dir_ and port_ filled in by the test: the server's output goes into dir_, and the wait
    // is for port_.
    bool start(const std::vector<std::string>& args) {
        pid_ = kstest::spawn(args, dir_ + "/server.out");
        return kstest::wait_listening(&pid_, port_);
    }
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    int32_t saved_ = 0;
};

TEST_F(CookiePeers, Nginx) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    dir_ = tempDir("nginx");
    port_ = kstest::free_port();
    ASSERT_GT(port_, 0);
    mkdir((dir_ + "/tmp").c_str(), 0700);
    // With daemon and master_process off, nginx stays in the one process whose pid is kept, so
    // stopping that pid ends it. The temporary stream closes at the end of this statement, so the
    // file is complete before nginx starts.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir_ << "/error.log;\n"
        << "pid " << dir_ << "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_ << "/tmp;\n"
        << "  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_ << "/tmp;\n"
        << "  scgi_temp_path " << dir_ << "/tmp;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    location / {\n"
        << "      add_header Set-Cookie \"sid=abc123; Path=/; HttpOnly; SameSite=Strict\";\n"
        << "      add_header Set-Cookie \"pref=dark; Expires=Sat, 01 Sep 2040 10:18:14 GMT; Path=/app; Secure\";\n"
        << "      add_header Set-Cookie \"q=\\\"a;b\\\"; Domain=.example.test; Max-Age=0\";\n"
        << "      userid on;\n      userid_name uid;\n      userid_path /;\n      userid_expires 365d;\n"
        << "      return 200 \"ok\";\n    }\n  }\n}\n";
    ASSERT_TRUE(start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}));
    CookieSet set = parse(setCookieValues(port_, "/"));
    // Three cookies from add_header and one from the userid module.
    ASSERT_EQ(set.numEntries(), 4u);
    Cookie* sid = set.getByName("sid");
    ASSERT_NE(sid, nullptr);
    EXPECT_STREQ(sid->value.c_str(), "abc123");
    EXPECT_STREQ(sid->path.c_str(), "/");
    EXPECT_EQ(sid->httpOnly, 1);
    EXPECT_EQ(sid->secure, 0);
    Cookie* pref = set.getByName("pref");
    ASSERT_NE(pref, nullptr);
    EXPECT_EQ(pref->secure, 1);
    EXPECT_EQ(pref->hasExpired(), 0u);  // 2040: past the 32-bit limit, still a date
    ZUTF8String apple("/apple");
    ZUTF8String app("/app/x");
    // "/app" is a prefix of "/apple", but the next character is 'l', not '/', so the path does not
    // cover it; in "/app/x" the next character is '/'.
    EXPECT_EQ(pref->matchPath(&apple), 0u);
    EXPECT_EQ(pref->matchPath(&app), 1u);
    Cookie* q = set.getByName("q");
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->value.c_str(), "\"a;b\"");
    EXPECT_STREQ(q->domain.c_str(), ".example.test");
    EXPECT_EQ(q->maxAgeValid(), 0u);
    Cookie* uid = set.getByName("uid");
    ASSERT_NE(uid, nullptr);
    // nginx generates this value, so only its presence can be checked.
    EXPECT_FALSE(uid->value.isEmpty());
    EXPECT_STREQ(uid->path.c_str(), "/");
    EXPECT_EQ(uid->hasExpired(), 0u);
    EXPECT_FALSE(uid->expires.isEmpty());
}

TEST_F(CookiePeers, Apache) {
    if (access("/usr/sbin/apache2", X_OK) != 0 || access("/usr/bin/setsid", X_OK) != 0) {
        GTEST_SKIP() << "apache2 is not installed";
    }
    dir_ = tempDir("apache2");
    port_ = kstest::free_port();
    ASSERT_GT(port_, 0);
    kstest::write_apache_site(
        dir_, port_,
        "Header always add Set-Cookie \"sess=xyz; Path=/; HttpOnly; SameSite=Lax\"\n"
        "Header always add Set-Cookie \"theme=\\\"blue\\\"; Max-Age=600; Domain=.example.test; Path=/; Secure\"\n"
        "CookieTracking on\nCookieName trk\nCookieExpires \"20 years\"\nCookieStyle Netscape\n");
    // A session of its own: apache2 signals its whole process group when it stops.
    ASSERT_TRUE(start({"/usr/bin/setsid", "/usr/sbin/apache2", "-f", dir_ + "/httpd.conf", "-DFOREGROUND"}));
    CookieSet set = parse(setCookieValues(port_, "/index.html"));
    // Two cookies from the Header lines and one from CookieTracking.
    ASSERT_EQ(set.numEntries(), 3u);
    Cookie* sess = set.getByName("sess");
    ASSERT_NE(sess, nullptr);
    EXPECT_STREQ(sess->value.c_str(), "xyz");
    EXPECT_EQ(sess->httpOnly, 1);
    Cookie* theme = set.getByName("theme");
    ASSERT_NE(theme, nullptr);
    EXPECT_STREQ(theme->value.c_str(), "\"blue\"");
    EXPECT_STREQ(theme->maxAge.c_str(), "600");
    EXPECT_EQ(theme->secure, 1);
    // False means the domain fits. Passing 1 for keepSuffixDomain keeps the fitting
    // ".example.test" in the cookie, so the next call still has a domain to reject for the other
    // host.
    EXPECT_FALSE(theme->domainMatchesHost("www.example.test", static_cast<int32_t>(theme->domain.length()), 1));
    EXPECT_TRUE(theme->domainMatchesHost("www.example.org", static_cast<int32_t>(theme->domain.length()), 1));
    Cookie* trk = set.getByName("trk");
    ASSERT_NE(trk, nullptr);
    EXPECT_FALSE(trk->expires.isEmpty());
    EXPECT_EQ(trk->hasExpired(), 0u) << trk->expires.c_str();  // twenty years on: past 2038
    // Must follow hasExpired, which fills expiryTime; until then it is 0. 2147483647 is the
    // largest signed 32-bit time, 03:14:07 GMT on 19 January 2038.
    EXPECT_GT(trk->expiryTime, int64_t{2147483647});
}

}  // namespace
