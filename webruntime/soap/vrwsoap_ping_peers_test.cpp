// The member ping against real servers: nginx over HTTP and HTTPS (a certificate made with
// openssl req, trusted through the key database), Python's http.server (HTTP/1.0) and nginx
// behind Basic authentication.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "tests/fixtures/http_peer_test_util.h"
#include "webruntime/soap/vrwsoap_ping.h"

namespace {

bool have(const char* program) { return gtw_peer_test::haveProgram(program); }

// A child process stopped when the object goes.
struct Child {
    // Stays -1 when fork fails. The destructor tests for that because kill(-1, ...) would signal
    // every process the user may signal.
    pid_t pid = -1;
    explicit Child(std::vector<std::string> args) {
        pid = fork();
        if (pid == 0) {
            // The pointers refer to the strings in args, which stay alive until execvp replaces
            // the process. execvp needs the closing null pointer to find the end.
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            // Reached when the program could not be started. _exit skips the exit handlers and
            // stream buffers copied from the test process, which would otherwise run or be written
            // twice.
            _exit(127);
        }
    }
    ~Child() {
        if (pid > 0) {
            // The wait after the signal collects the child, so no zombie is left and the server
            // has ended before the test goes on.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Polls up to 200 times with 25 ms between tries, about 5 seconds of sleeping, since a server
// needs a moment after its start before it listens.
bool wait_port(int port) {
    for (int i = 0; i < 200; ++i) {
        if (gtw_peer_test::accepting(port)) {
            return true;
        }
        usleep(25000);
    }
    return false;
}

// nginx on the port, plain or with the certificate; basic: an htpasswd file or "".
std::unique_ptr<Child> nginx(const std::string& dir, int port, const std::string& cert,
                             const std::string& key, const std::string& htpasswd) {
    // "daemon off" keeps nginx in the process that Child started; a server that put itself in the
    // background would escape the SIGTERM in the destructor.
    std::ofstream c(dir + "/nginx.conf");
    c << "daemon off; pid " << dir << "/nginx.pid; error_log " << dir << "/error.log;\n"
      << "events {}\nhttp { access_log off; client_body_temp_path " << dir << ";\n"
      << " server { listen 127.0.0.1:" << port << (cert.empty() ? "" : " ssl") << ";\n"
      << (cert.empty() ? "" : "  ssl_certificate " + cert + "; ssl_certificate_key " + key + ";\n")
      << (htpasswd.empty() ? "" : "  auth_basic \"pdp\"; auth_basic_user_file " + htpasswd + ";\n")
      << "  location / { root " << dir << "/www; } } }\n";
    // Closing writes the buffered text out; nginx must find the whole configuration when it
    // starts.
    c.close();
    // A static page: "return" would answer before the access phase checks the credentials.
    std::filesystem::create_directories(dir + "/www/sts");
    std::ofstream(dir + "/www/sts/ping") << "pong\n";
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
    // When the port never opens, the caller gets null and the child, still owned here, is stopped
    // on return.
    return wait_port(port) ? std::move(child) : nullptr;
}

// Runs three servers in turn: plain HTTP, HTTPS, and HTTPS with a password. They share one set of
// test keys, and the expected statuses are written as numbers, so a changed constant in the header
// shows up here.
TEST(VRWSOAPPingPeers, NginxAnswersOverHttpAndHttps) {
    if (!have("nginx") || !have("openssl")) {
        GTEST_SKIP() << "nginx or openssl missing";
    }
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    std::string stash = pki.path("keydb.sth");
    // The stash file has to exist before the environment is made from the settings that name it.
    ASSERT_EQ(
        0, trv_stash_write_file(stash.c_str(), ssltest::Pki::kPassword, pki.stash_key().c_str()));
    VRWSOAPTlsSettings settings;
    settings.keyFile = pki.path("keydb.p12");
    settings.stashFile = stash;
    std::string why;
    auto env = VRWSOAPTlsEnvironment::get(settings, &why);
    ASSERT_NE(nullptr, env) << why;

    int plain = gtw_peer_test::probePort();
    auto http = nginx(pki.dir, plain, "", "", "");
    ASSERT_NE(nullptr, http);
    VRWSOAPHandleConfig config(false, "", "", 5, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(plain) + "/sts/ping";
    EXPECT_EQ(0u, vrwsoap_ping(config, url.c_str(), nullptr, "test"));

    // A directory of its own keeps this server's configuration, pid file and pages apart from
    // those of the first one, which is still running.
    std::string tlsDir = pki.dir + "/tls";
    std::filesystem::create_directory(tlsDir);
    int secure = gtw_peer_test::probePort();
    auto https = nginx(tlsDir, secure, pki.path("server.pem"), pki.path("server.key"), "");
    ASSERT_NE(nullptr, https);
    VRWSOAPHandleConfig tls(true, "", "", 5, env);
    url = "https://127.0.0.1:" + std::to_string(secure) + "/sts/ping";
    EXPECT_EQ(0u, vrwsoap_ping(tls, url.c_str(), nullptr, "test"));
    // The certificate names 127.0.0.1 and server.example, not localhost.
    url = "https://localhost:" + std::to_string(secure) + "/sts/ping";
    // The server is the same as in the ping before; just the host name differs, so the failure
    // comes from the name check.
    EXPECT_EQ(0x38ad54c1u, vrwsoap_ping(tls, url.c_str(), nullptr, "test"));

    // Basic credentials travel with the ping (over HTTPS only).
    std::string basicDir = pki.dir + "/basic";
    std::filesystem::create_directory(basicDir);
    // The single quotes keep "?" and ">" from being read by a shell. The password also tests the
    // encoding: in "eas:s3cr?t>" the group "cr?" becomes "Y3I/", with a slash that the URL-safe
    // alphabet would replace.
    std::string hash = gtw_peer_test::run("openssl passwd -apr1 's3cr?t>'");
    // A line break left in the hash would add an empty line to the password file.
    while (!hash.empty() && hash.back() == '\n') {
        hash.pop_back();
    }
    std::ofstream(basicDir + "/htpasswd") << "eas:" << hash << "\n";
    int guarded = gtw_peer_test::probePort();
    auto basic = nginx(basicDir, guarded, pki.path("server.pem"), pki.path("server.key"),
                       basicDir + "/htpasswd");
    ASSERT_NE(nullptr, basic);
    url = "https://127.0.0.1:" + std::to_string(guarded) + "/sts/ping";
    // 401 without credentials.
    EXPECT_EQ(0x38cf043au, vrwsoap_ping(tls, url.c_str(), nullptr, "test"));
    VRWSOAPHandleConfig withUser(true, "eas", "s3cr?t>", 5, env);
    // The URL is the one just refused, so the credentials make the difference.
    EXPECT_EQ(0u, vrwsoap_ping(withUser, url.c_str(), nullptr, "test"));
}

TEST(VRWSOAPPingPeers, AnHttp10AnswerIsNoGoodPing) {
    int port = gtw_peer_test::probePort();
    // The server is stopped when the test function returns, also when the assertion below ends it
    // early.
    Child server({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(wait_port(port));
    VRWSOAPHandleConfig config(false, "", "", 5, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The page is served, but the status line begins with "HTTP/1.0", so the ping reports a bad
    // answer instead of a connection failure.
    EXPECT_EQ(0x38cf043au, vrwsoap_ping(config, url.c_str(), nullptr, "test"));
}

}  // namespace
