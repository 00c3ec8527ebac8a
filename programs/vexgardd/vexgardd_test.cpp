// vexgardd end to end: a private install root laid out from the embedded defaults, the
// daemon on loopback ports chosen at run time, curl as the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "webruntime/ksadminapi/ksadminapi.h"
#include "platform/ksira/registry.h"
#include "tests/fixtures/process_util.h"
#include "tests/fixtures/http_peer_test_util.h"
#include <vector>

namespace {

using gtw_peer_test::run;
using kstest::slurp;

uint16_t free_port() { return static_cast<uint16_t>(kstest::free_port()); }
bool port_open(uint16_t port) { return kstest::accepts(port); }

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
                      "    elif cur == st and '=' in t and t.split('=')[0].strip() == k:\n"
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

class Vexgardd : public ::testing::Test {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/vexgardd_test_XXXXXX";
        root = mkdtemp(tmpl);
        http_port = free_port();
        // The demonstration users (a test gives alice a password of its own).
        std::string cmd = std::string("KS_DEMO_USERS=yes ") + KS_SOURCE_DIR +
                          "/scripts/vexgard_layout.sh '" + root +
                          "' " + std::to_string(http_port) + " 0 '" + KS_BUILD_DIR + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        conf = root + "/etc/vexgardd-default.conf";
        pid_file = root + "/log/vexgardd-default.pid";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        for (pid_t p : started) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        kstest::remove_dir(root);
    }

    // Starts vexgardd in the foreground; its output goes to <root>/<name>.out.
    pid_t start(const std::string& name, const std::string& config,
                std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {VEXGARDD_PATH, "-config", config, "-foreground"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid = kstest::spawn(args, root + "/" + name + ".out");
        started.push_back(pid);
        return pid;
    }
    // Starts on a copy of the instance file that `edit` changes; the start must end with the
    // status (1, a refused file; 3, another failure) and the message.
    void expect_start_fails(void (*edit)(const std::string& conf, const std::string& root),
                            const char* message, int status = 1) {
        std::string file = root + "/etc/case.conf";
        ASSERT_EQ(system(("cp -p '" + conf + "' '" + file + "'").c_str()), 0);
        edit(file, root);
        pid_t p = start("case", file);
        EXPECT_EQ(wait_exit(p, 30), status);
        std::string out = slurp(root + "/case.out");
        EXPECT_NE(out.find(message), std::string::npos) << out;
    }
    // Waits for the process to end (at most the seconds); its exit status, or -1.
    int wait_exit(pid_t pid, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(started, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    bool wait_listening(uint16_t port) {
        for (int i = 0; i < 200; ++i) {
            if (port_open(port)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string curl(const std::string& path) {
        return run("curl -sS --max-time 10 -w '\\n%{http_code}' http://127.0.0.1:" +
                   std::to_string(http_port) + path);
    }

    std::string root, conf, pid_file;
    uint16_t http_port = 0;
    std::vector<pid_t> started;
};

TEST_F(Vexgardd, ServesTheDefaultInstanceAndStopsCleanly) {
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/first.out");

    std::string index = curl("/index.html");
    EXPECT_NE(index.find("vexgardd is running"), std::string::npos) << index;
    EXPECT_EQ(index.substr(index.size() - 3), "200");
    std::string page = curl("/page-1k.html");
    EXPECT_EQ(page.size(), 1024u + 4u);
    std::string missing = curl("/no-such-page.html");
    EXPECT_EQ(missing.substr(missing.size() - 3), "404");
    // Nothing outside the document root, however the path is spelled.
    for (const char* escape : {"/../etc/vexgardd-default.conf", "/%2e%2e/etc/vexgardd-default.conf",
                               "/docs/../../etc/vexgardd-default.conf"}) {
        std::string out = run("curl -sS --path-as-is -w '\\n%{http_code}' http://127.0.0.1:" +
                              std::to_string(http_port) + escape);
        EXPECT_EQ(out.find("[server]"), std::string::npos) << escape;
    }


    // A second daemon on the same PID file is refused at once, naming the running one, before
    // it binds: on the same instance file (the same ports) and on a copy with another port,
    // in the foreground and in the background.
    std::string pid = slurp(pid_file);
    ASSERT_EQ(pid, std::to_string(daemon) + "\n");
    std::string second_conf = root + "/etc/second.conf";
    ASSERT_EQ(system(("cp -p '" + conf + "' '" + second_conf + "'").c_str()), 0);
    uint16_t second_port = free_port();
    set_value(second_conf, "server", "http-port", std::to_string(second_port));
    for (const std::string& file : {conf, second_conf}) {
        for (bool background : {false, true}) {
            SCOPED_TRACE(file + (background ? " in the background" : " in the foreground"));
            size_t logged = slurp(root + "/log/msg__vexgardd-default.log").size();
            pid_t second = background ? kstest::spawn({VEXGARDD_PATH, "-config", file},
                                                      root + "/second.out")
                                      : start("second", file);
            if (background) {
                started.push_back(second);
            }
            EXPECT_EQ(wait_exit(second, 30), 3);  // not the file's fault
            std::string out = slurp(root + "/second.out");
            EXPECT_NE(out.find("NTXKQ0161E   Server is already running (PID " +
                               std::to_string(daemon) + ")"),
                      std::string::npos)
                << out;
            // Nothing before the check: no bind, no module, no line in the server log.
            EXPECT_EQ(out.find("NTXKQ1052E"), std::string::npos) << out;
            EXPECT_EQ(slurp(root + "/log/msg__vexgardd-default.log").size(), logged);
            EXPECT_EQ(slurp(pid_file), pid);
            EXPECT_FALSE(port_open(second_port));
        }
    }

    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/first.out");
    struct stat st{};
    EXPECT_NE(stat(pid_file.c_str(), &st), 0);
    EXPECT_FALSE(port_open(http_port));
    // One request-log line per request, written out by the clean-up at the latest.
    std::string log = slurp(root + "/www-default/log/request.log");
    // The three requests the road served and the three it refused (log-invalid-requests).
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
    size_t refused = 0;
    for (size_t at = log.find("\" 400 "); at != std::string::npos; at = log.find("\" 400 ", at + 1)) {
        ++refused;
    }
    EXPECT_EQ(refused, 3u) << log;
    EXPECT_NE(log.find("\"GET /page-1k.html HTTP/1.1\" 200 1024"), std::string::npos) << log;
}

// The embedded default as the layout gives it: curl's two requests go over one kept
// connection, and the start logs no error and names no setting in a warning (only
// NTXWA0342W, the notice that the configuration data was logged, which every start gives).
// The server sync command, which the layout does not set up, is mentioned in a notice.
TEST_F(Vexgardd, TheDefaultKeepsConnectionsAndStartsWithoutErrorsOrWarnings) {
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/first.out");
    std::string base = "http://127.0.0.1:" + std::to_string(http_port);
    std::string out = run("curl -sSv --max-time 10 " + base + "/index.html " + base +
                          "/page-1k.html -o /dev/null -o /dev/null 2>&1");
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_EQ(out.find("Closing connection"), std::string::npos) << out;
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
    std::string log = slurp(root + "/first.out") + slurp(root + "/log/msg__vexgardd-default.log");
    std::string warnings;
    static const std::regex kWarning("NTX[A-Z]{2}[0-9]{4}W[^\n]*");
    for (std::sregex_iterator it(log.begin(), log.end(), kWarning), end; it != end; ++it) {
        if (it->str().rfind("NTXWA0342W", 0) != 0) {
            warnings += it->str() + "\n";
        }
    }
    EXPECT_EQ(warnings, "") << log;
    EXPECT_NE(log.find("NTXWA0342W"), std::string::npos) << log;
    // The message headers too: the one warning is the notice's (0x38CF0156), and no message
    // is an error.
    std::istringstream lines(log);
    bool sync_notice = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" WARNING ") != std::string::npos) {
            EXPECT_NE(line.find(" 0x38CF0156 "), std::string::npos) << line;
        }
        EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
        EXPECT_EQ(line.find(" FATAL "), std::string::npos) << line;
        sync_notice = sync_notice || (line.find(" 0x38983194 ") != std::string::npos &&
                                      line.find(" NOTICE ") != std::string::npos);
    }
    EXPECT_TRUE(sync_notice) << log;
}

// The value of "key = value" in the file's stanza as it is written there ("" when unset).
std::string raw_value(const std::string& file, const std::string& stanza, const std::string& key) {
    std::istringstream in(slurp(file));
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[")) {
            current = line.substr(1, line.find(']') - 1);
        } else if (current == stanza && line.starts_with(key + " = ")) {
            return line.substr(key.size() + 3);
        }
    }
    return "";
}

// The value as the runtime reads a protected value (its obfuscated form opened), with the key
// file; "failed" when it cannot be read.
std::string protected_value(const std::string& file, const std::string& stanza,
                            const std::string& key, const std::string& key_file) {
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key_file.c_str(), 1);
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    std::string out = "failed";
    if (kqadmin_context_createlocal("", "", "", "local", &ctx, &resp) == KQADMIN_SUCCESS) {
        kqadmin_free(resp);
        resp = nullptr;
        uint32_t n = 0;
        char** values = nullptr;
        if (kqadmin_cfg_getvalue(ctx, file.c_str(), stanza.c_str(), key.c_str(), &n, &values,
                                 &resp) == KQADMIN_SUCCESS) {
            out = n == 1 ? values[0] : "";
        }
        for (uint32_t i = 0; i < n; ++i) {
            kqadmin_free(values[i]);
        }
        kqadmin_free(values);
        kqadmin_context_delete(ctx, nullptr);
    }
    kqadmin_free(resp);
    kqadmin_free(ctx);
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    return out;
}

// The embedded default ships no server password and no shared-domain cookie key: each
// layout draws its own and stores them obfuscated under its root's key (owner-only, named in
// the root's settings file), which opens them and no other root's key does; the daemon starts
// on them.
TEST_F(Vexgardd, EachLayoutDrawsItsOwnServerPasswordAndStoresItObfuscated) {
    const std::pair<const char*, const char*> secrets[] = {
        {"aznapi-configuration", "ks-user-pwd"},
        {"session", "shared-domain-cookie-key"},
    };
    for (const char* shipped : {"/data/vexgardd/vexgardd.conf", "/data/vexgardd/vexgardd.conf.template"}) {
        std::string file = std::string(KS_SOURCE_DIR) + shipped;
        for (const auto& [stanza, key] : secrets) {
            EXPECT_EQ(raw_value(file, stanza, key), "") << shipped << " " << key;
        }
    }
    std::string other = root + "/other";
    ASSERT_EQ(system((std::string(KS_SOURCE_DIR) + "/scripts/vexgard_layout.sh '" + other + "' " +
                      std::to_string(free_port()) + " 0 '" + KS_BUILD_DIR + "' >/dev/null")
                         .c_str()),
              0);
    struct Root {
        std::string conf, key;
    };
    std::vector<Root> roots;
    for (const std::string& r : {root, other}) {
        std::string settings = slurp(r + "/etc/ks-settings.conf");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(settings, m, std::regex("obfuscation-key-file = (\\S+)")))
            << settings;
        roots.push_back({r + "/etc/vexgardd-default.conf", m[1]});
        struct stat st{};
        ASSERT_EQ(stat(roots.back().key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    for (const auto& [stanza, key] : secrets) {
        SCOPED_TRACE(key);
        std::vector<std::string> clear;
        for (const Root& r : roots) {
            std::string stored = raw_value(r.conf, stanza, key);
            EXPECT_EQ(stored.rfind("{ksobf}", 0), 0u) << stored;
            clear.push_back(protected_value(r.conf, stanza, key, r.key));
            EXPECT_NE(clear.back(), "failed");
            EXPECT_GE(clear.back().size(), 16u) << clear.back();
            EXPECT_EQ(stored.find(clear.back()), std::string::npos);
        }
        EXPECT_NE(clear[0], clear[1]);
        EXPECT_EQ(protected_value(roots[0].conf, stanza, key, roots[1].key), "failed");
    }
    pid_t daemon = start("sealed", conf);
    EXPECT_TRUE(wait_listening(http_port)) << slurp(root + "/sealed.out");
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
}

// True while the process exists and is not a zombie (a detached daemon is not our child).
bool alive(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(Vexgardd, WithoutForegroundDetachesOnceStarted) {
    pid_t command = kstest::spawn({VEXGARDD_PATH, "-config", conf}, root + "/bg.out");
    started.push_back(command);
    // The command returns once the daemon in the background runs.
    EXPECT_EQ(wait_exit(command, 60), 0) << slurp(root + "/bg.out");
    EXPECT_TRUE(port_open(http_port));
    pid_t daemon = static_cast<pid_t>(atol(slurp(pid_file).c_str()));
    ASSERT_GT(daemon, 0);
    EXPECT_NE(daemon, command);
    EXPECT_EQ(getsid(daemon), daemon);
    std::string index = curl("/index.html");
    EXPECT_EQ(index.substr(index.size() - 3), "200") << index;
    // Its output goes to the server log, not to the command's.
    EXPECT_NE(slurp(root + "/log/msg__vexgardd-default.log").find("NTX"), std::string::npos);
    EXPECT_EQ(slurp(root + "/bg.out"), "");

    kill(daemon, SIGTERM);
    for (int i = 0; i < 600 && alive(daemon); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (alive(daemon)) {
        kill(daemon, SIGKILL);
        FAIL() << "the detached daemon did not stop";
    }
    struct stat st{};
    EXPECT_NE(stat(pid_file.c_str(), &st), 0);
    EXPECT_FALSE(port_open(http_port));

    // A start-up that fails after the fork fails the command, and its errors reach the
    // command's standard error as well as the server log; notices stay in the log.
    struct Failure {
        const char* name;
        std::string file;     // the instance file it starts on
        bool port_taken;      // another socket listens on the HTTP port meanwhile
        std::string message;  // its error
    };
    std::string bad_root = root + "/etc/bad-root.conf";
    ASSERT_EQ(system(("cp -p '" + conf + "' '" + bad_root + "'").c_str()), 0);
    set_value(bad_root, "content", "doc-root", root + "/no-such-dir");
    const Failure failures[] = {
        {"doc-root missing", bad_root, false, "NTXNS0150E   Process can't access directory '"},
        {"port in use", conf, true,
         "NTXKQ1052E   Could not bind socket to port " + std::to_string(http_port)},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        int holder = -1;
        if (f.port_taken) {
            holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(http_port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        size_t logged = slurp(root + "/log/msg__vexgardd-default.log").size();
        command = kstest::spawn({VEXGARDD_PATH, "-config", f.file}, root + "/bad.out");
        started.push_back(command);
        EXPECT_EQ(wait_exit(command, 60), 3);  // neither is the file's text
        std::string said = slurp(root + "/bad.out");
        EXPECT_NE(said.find(f.message), std::string::npos) << said;
        EXPECT_EQ(said.find(" NOTICE "), std::string::npos) << said;
        EXPECT_NE(slurp(root + "/log/msg__vexgardd-default.log").substr(logged).find(f.message),
                  std::string::npos);
        if (holder >= 0) {
            close(holder);
        }
        EXPECT_FALSE(port_open(http_port));
    }
}

bool ipv6_loopback() {
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) {
        close(s);
    }
    return ok;
}

TEST_F(Vexgardd, AnInterfacesEntryOnIpv6ServesWithItsOwnPool) {
    if (!ipv6_loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    uint16_t v6_port = free_port();
    set_stanza(conf, "interfaces",
               "v6 = network-interface=::1;http-port=" + std::to_string(v6_port) +
                   ";worker-threads=2");
    pid_t daemon = start("v6", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/v6.out");
    for (const std::string& base : {"http://127.0.0.1:" + std::to_string(http_port),
                                    "http://[::1]:" + std::to_string(v6_port)}) {
        SCOPED_TRACE(base);
        // A management page and a document-root file, over one connection.
        std::string out = run("curl -sSv --max-time 10 " + base + "/qvmslogout " + base +
                              "/page-1k.html 2>&1");
        EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
        EXPECT_EQ(out.find("HTTP/1.1 404"), std::string::npos) << out;
        EXPECT_NE(out.find("<title>Logout</title>"), std::string::npos) << out;
        EXPECT_NE(out.find(slurp(root + "/www-default/docs/page-1k.html")), std::string::npos);
        EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    }
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/v6.out");
    // The request log names the IPv6 client.
    EXPECT_NE(slurp(root + "/www-default/log/request.log").find("::1 "), std::string::npos);
}

TEST_F(Vexgardd, RestartTakesOverFromTheRunningDaemon) {
    start("first", conf);
    ASSERT_TRUE(wait_listening(http_port));
    pid_t second = start("second", conf, {"-restart", "default"});
    EXPECT_EQ(wait_exit(started.front(), 30), 0);
    // The new daemon binds once the old one let go of the port and the PID file.
    for (int i = 0; i < 100 && slurp(pid_file) != std::to_string(second) + "\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(slurp(pid_file), std::to_string(second) + "\n") << slurp(root + "/second.out");
    std::string index = curl("/index.html");
    EXPECT_EQ(index.substr(index.size() - 3), "200") << index;
    kill(second, SIGTERM);
    EXPECT_EQ(wait_exit(second, 30), 0);
}

TEST_F(Vexgardd, StartUpFailuresEndWithTheirMessage) {
    struct Case {
        const char* name;
        void (*edit)(const std::string& conf, const std::string& root);
        const char* message;
        int status = 1;  // 1: the file is refused; 3: what it names cannot be used
    };
    const Case cases[] = {
        {"doc-root missing",
         [](const std::string& c, const std::string&) {
             set_value(c, "content", "doc-root", "no-such-dir");
         },
         "NTXNS0150E   Process can't access directory '", 3},
        {"one authentication level",
         [](const std::string& c, const std::string&) {
             set_stanza(c, "authentication-levels", "level = unauthenticated");
         },
         "NTXWM1451W   Too few authentication methods configured."},
        {"unknown level method",
         [](const std::string& c, const std::string&) {
             set_stanza(c, "authentication-levels", "level = unauthenticated\nlevel = Password");
         },
         "NTXWM1453E   Invalid authentication method."},
        {"request module without entry point",
         [](const std::string& c, const std::string&) {
             set_value(c, "server", "request-module-library", "/lib/x86_64-linux-gnu/libc.so.6");
         },
         "NTXWA2086E   The symbol 'vxmodule_initialize' could not be resolved", 3},
        {"session management server that cannot be joined",
         [](const std::string& c, const std::string&) {
             set_value(c, "session", "dsess-enabled", "yes");
         },
         "NTXNS1058E   Unable to join the replica set 'default'"},  // no server: refused
        {"a session cache that cannot be made",
         [](const std::string& c, const std::string&) {
             set_value(c, "session", "auth-timeout", "on");
         },
         "The 'VXLocalCache::makeLocalCache' routine failed for 'authn_cache_init_local'"},
        {"no server password",
         [](const std::string& c, const std::string&) {
             set_value(c, "aznapi-configuration", "ks-user-pwd", "");
         },
         "NTXKQ0156E   Configuration item missing (aznapi-configuration, ks-user-pwd)"},
        {"shared-domain cookies without their key",
         [](const std::string& c, const std::string&) {
             set_value(c, "session", "shared-domain-cookie", "yes");
             set_value(c, "session", "shared-domain-cookie-key", "");
         },
         "NTXKQ0156E   Configuration item missing (session, shared-domain-cookie-key)"},
        {"a server password that the key does not open",
         [](const std::string& c, const std::string&) {
             set_value(c, "aznapi-configuration", "ks-user-pwd",
                       "{ksobf}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
         },
         "The value of [aznapi-configuration] ks-user-pwd cannot be de-obfuscated with the "
         "configured key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_start_fails(c.edit, c.message, c.status);
        struct stat st{};
        EXPECT_NE(stat(pid_file.c_str(), &st), 0);
    }
}

// The line (from 1) of the first line of the file that is exactly `line`; 0 when none is.
int line_of(const std::string& file, const std::string& line) {
    std::istringstream in(slurp(file));
    std::string l;
    for (int n = 1; std::getline(in, l); ++n) {
        if (l == line) {
            return n;
        }
    }
    return 0;
}

// Replaces the first line that is exactly `from` with `to`.
void replace_line(const std::string& file, const std::string& from, const std::string& to) {
    std::istringstream in(slurp(file));
    std::string out, l;
    bool done = false;
    while (std::getline(in, l)) {
        out += !done && l == from ? to : l;
        out += "\n";
        done = done || l == from;
    }
    ASSERT_TRUE(done) << from;
    std::ofstream(file) << out;
}

// How many times the text holds the piece.
size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// A mistake in the instance file stops the start with one message that names the file, the
// line and the stanza or entry as written (a misspelt name also the one it stands for, a bad
// value the value), and no flood of missing items for the name it stands for; a line the
// reader refuses is the last word, whether it comes before the stanza read first ([logging]) or
// after it. Every check of a value keeps its message and follows it with a line naming the file
// and the line of the entry it refuses; a value that is only warned about, or an entry left out,
// is named the same way and the daemon serves.
TEST_F(Vexgardd, ConfigurationMistakesNameTheFileTheLineAndTheName) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;  // lines replaced, in order
        std::vector<std::string> said;  // "@" stands for "on line <n> of the configuration file
                                        // <file>", <n> being the first edit's line
        const char* code;               // the message's code, said once
        std::string place = "";  // the line right after it, "@" standing for where `at` is
        std::string at = "";     // the line the place names; the first edit's first new line
        bool serves = false;     // the daemon starts all the same
        bool last = true;        // a stopped start says nothing after the place
    };
    // The line after a refusal, naming the entry (E: refused, W: warned) or the stanza.
    auto entry = [](char kind, const std::string& key, const std::string& stanza) {
        return std::string(kind == 'E' ? "NTXWA0350E" : "NTXWA0351W") + "   The entry '" + key +
               "' of the stanza [" + stanza + "] is @.";
    };
    const std::string port = "http-port = " + std::to_string(http_port);
    const std::string other = std::to_string(free_port());
    const Case cases[] = {
        {"misspelt stanza", {{"[server]", "[sever]"}},
         {"The stanza [sever] @ is not one that Vexgard reads, and the required stanza [server] "
          "is missing."},
         "NTXWA0348E"},
        {"misspelt stanza read first", {{"[logging]", "[Logging]"}},
         {"The stanza [Logging] @ is not one that Vexgard reads, and the required stanza "
          "[logging] is missing."},
         "NTXWA0348E"},
        {"misspelt required entry", {{"http-timeout = 120", "htp-timeout = 120"}},
         {"The entry 'htp-timeout' @ is not one that Vexgard reads in the stanza [junction], and "
          "its required entry 'http-timeout' is missing."},
         "NTXWA0349E"},
        {"broken header before the stanza read first", {{"[server]", "[server"}},
         {"Error in stanza file <file> on line <n>: [server (No terminating bracket on stanza "
          "name)"},
         "NTXKQ0197E"},
        {"a value that is not a number", {{"http-timeout = 120", "http-timeout = 12O"}},
         {"Error in configuration file: [junction] http-timeout = 12O (line <n> of <file>)"},
         "NTXWA0306E"},
        {"entry without a separator", {{"http-timeout = 120", "http-timeout 120"}},
         {"Error in stanza file <file> on line <n>: http-timeout 120 (No separator between entry "
          "name and value)"},
         "NTXKQ0197E"},
        // Each check of a value, with its own message and the line that names the entry.
        {"a port that is not a number", {{port, "http-port = abc"}},
         {"NTXNS1502E   The option 'http-port' defined in the [server] stanza contains an invalid "
          "port value."},
         "NTXNS1502E", entry('E', "http-port", "server")},
        {"a negative worker count", {{"worker-threads = 16", "worker-threads = -5"}},
         {"NTXWA0329E   The interface 'default' defined in the [server] stanza contains an "
          "illegal value for 'worker-threads'."},
         "NTXWA0329E", entry('E', "worker-threads", "server")},
        {"a compression level out of range",
         {{"[compress-mime-types]", "[compress-mime-types]\ntext/html = lots:99"}},
         {"Error in configuration file: [compress-mime-types] text/html = lots:99"}, "NTXWA0306E",
         entry('E', "text/html", "compress-mime-types"), "text/html = lots:99"},
        {"an unknown address level",
         {{"ip-support-level = displaced-and-generic", "ip-support-level = ipv5"}}, {},
         "NTXAD0455E", entry('E', "ip-support-level", "server")},
        {"displaced addresses with IPv6",
         {{"ip-support-level = displaced-and-generic", "ip-support-level = displaced-only"}}, {},
         "NTXAD0456E", entry('E', "ipv6-support", "server"), "ipv6-support = yes"},
        {"a UTF-8 mode", {{"utf8-url-support-enabled = auto", "utf8-url-support-enabled = maybe"}},
         {}, "NTXWA0306E", entry('E', "utf8-url-support-enabled", "server")},
        {"a worker limit", {{"worker-thread-hard-limit = 100", "worker-thread-hard-limit = 101"}},
         {}, "NTXWA2024E", entry('E', "worker-thread-hard-limit", "junction")},
        {"a part of the PKCS#11 settings",
         {{"#pkcs11-driver-path = ", "pkcs11-driver-path = /no/such.so"}}, {}, "NTXWA2034E",
         entry('E', "pkcs11-driver-path", "ssl")},
        {"a crypto library", {{"base-crypto-library = Default", "base-crypto-library = Nope"}}, {},
         "NTXWA0306E", entry('E', "base-crypto-library", "ssl")},
        {"a root request mode",
         {{"process-root-requests = always", "process-root-requests = sometimes"}}, {},
         "NTXWA0306E", entry('E', "process-root-requests", "server")},
        {"a root filter without entries",
         {{"process-root-requests = always", "process-root-requests = filter"}}, {}, "NTXWA0306E",
         entry('E', "process-root-requests", "server")},
        {"a lifetime reset without a lifetime",
         {{"reauth-reset-lifetime = no", "reauth-reset-lifetime = yes"},
          {"timeout = 3600", "timeout = 0"}},
         {}, "NTXWA0306E", entry('E', "reauth-reset-lifetime", "reauthentication")},
        {"a request log directive",
         {{"request-log-format = %h %l %u %t \"%r\" %s %b", "request-log-format = %h %k"}}, {},
         "NTXCF0523E", entry('E', "request-log-format", "logging")},
        {"an OCSP signature algorithm",
         {{"#ocsp-request-sigalg = ", "ocsp-request-sigalg = MD4"}}, {}, "NTXWA0306E",
         entry('E', "ocsp-request-sigalg", "ssl")},
        {"a session header protocol",
         {{"[session-http-headers]", "[session-http-headers]\nX-Session = ftp"}}, {},
         "NTXWA0306E", entry('E', "X-Session", "session-http-headers"), "X-Session = ftp"},
        {"an authentication protocol", {{"token-auth = none", "token-auth = sometimes"}}, {},
         "NTXWA0306E", entry('E', "token-auth", "token")},
        {"an external authentication without its mechanism",
         {{"eai-auth = none", "eai-auth = https"}}, {}, "NTXWA0306E",
         entry('E', "eai-auth", "eai")},
        {"a dynamic URL map without decoded queries", {{"decode-query = yes", "decode-query = no"}},
         {}, "NTXWA0306E", entry('E', "dynurl-map", "server"), "dynurl-map = lib/dynurl.conf"},
        {"a ping interval", {{"ping-time = 300", "ping-time = -1"}}, {}, "NTXWA0306E",
         entry('E', "recovery-ping-time", "junction"), "recovery-ping-time = 0"},
        {"an illegal-substring entry", {{"substring = <script", "substrings = <script"}}, {},
         "NTXWA0306E", entry('E', "substrings", "illegal-url-substrings")},
        {"a local response redirect without its URI",
         {{"enable-local-response-redirect = no", "enable-local-response-redirect = yes"}}, {},
         "NTXWA0306E", entry('E', "enable-local-response-redirect", "acnt-mgt")},
        {"a login redirect with HTML redirects",
         {{"enable-html-redirect = no", "enable-html-redirect = yes"},
          {"#login-redirect-page = ", "login-redirect-page = /x"}},
         {}, "NTXCF0530E", entry('E', "login-redirect-page", "acnt-mgt"),
         "login-redirect-page = /x"},
        {"a sign-off URI", {{"#single-signoff-uri = ", "single-signoff-uri = x/y"}}, {},
         "NTXCF0531E", entry('E', "single-signoff-uri", "acnt-mgt")},
        {"user agents without a match-all", {{"default = *", "default = Mozilla*"}}, {},
         "NTXCF0532E", "NTXWA0355E   The stanza [user-agents] is @.", "[user-agents]"},
        {"a server name indication entry",
         {{"#vexgard-cert-keyfile-sni = ", "vexgard-cert-keyfile-sni = nocolon"}}, {},
         "NTXAD0412E", entry('E', "vexgard-cert-keyfile-sni", "ssl")},
        {"a response header", {{"#http-rsp-header = ", "http-rsp-header = X-User"}}, {},
         "NTXWA2023E", entry('E', "http-rsp-header", "acnt-mgt")},
        {"a shared domain cookie with distributed sessions",
         {{"shared-domain-cookie = no", "shared-domain-cookie = yes"},
          {"dsess-enabled = no", "dsess-enabled = yes"}},
         {}, "NTXCF0529E", entry('E', "shared-domain-cookie", "session")},
        {"the quality of protection without a default", {{"ssl-qop-mgmt = no", "ssl-qop-mgmt = yes"}},
         {}, "NTXWA0306E",
         "NTXWA0352E   The stanza [ssl-qop-mgmt-default] @ has no entry 'default'.",
         "[ssl-qop-mgmt-default]"},
        {"an interface's port",
         {{"[interfaces]", "[interfaces]\nif1 = http-port=" + other + "x"}}, {}, "NTXWA0330E",
         entry('E', "if1", "interfaces"), "if1 = http-port=" + other + "x"},
        {"an interface's protocol",
         {{"[interfaces]", "[interfaces]\nif2 = http-port=" + other + ";web-http-protocol=ftp"}},
         {}, "NTXNS1500E", entry('E', "if2", "interfaces"),
         "if2 = http-port=" + other + ";web-http-protocol=ftp"},
        {"an interface without a port",
         {{"[interfaces]", "[interfaces]\nif3 = network-interface=127.0.0.1"}}, {}, "NTXWA0336E",
         entry('E', "if3", "interfaces"), "if3 = network-interface=127.0.0.1"},
        {"an interface's unknown setting",
         {{"[interfaces]", "[interfaces]\nif4 = http-port=" + other + ";colour=red"}}, {},
         "NTXWA0341E", entry('E', "if4", "interfaces"),
         "if4 = http-port=" + other + ";colour=red"},
        {"a failover cookie lifetime",
         {{"failover-auth = none", "failover-auth = http\nfailover-cookie-lifetime = soon"}}, {},
         "NTXWA2023E", entry('E', "failover-cookie-lifetime", "failover"),
         "failover-cookie-lifetime = soon"},
        {"an authentication challenge type",
         {{"#auth-challenge-type = ", "auth-challenge-type = nonsense"}}, {}, "NTXAD0457E",
         entry('E', "auth-challenge-type", "server"), "", false, false},
        {"a decision-information entry", {{"[azn-decision-info]", "[azn-decision-info]\nfoo = bar"}},
         {}, "NTXAD0412E", entry('E', "foo", "azn-decision-info"), "foo = bar", false, false},
        // Required entries left out or empty: NTXKQ0156E, then the line that names the entry
        // or the stanza that lacks it.
        {"a replica set left empty",
         {{"standard-junction-replica-set = default", "standard-junction-replica-set = "}},
         {"NTXKQ0156E   Configuration item missing (session, standard-junction-replica-set)"},
         "NTXKQ0156E", entry('E', "standard-junction-replica-set", "session")},
        {"a replica set left out",
         {{"standard-junction-replica-set = default", "#standard-junction-replica-set = default"}},
         {}, "NTXKQ0156E",
         "NTXWA0352E   The stanza [session] @ has no entry 'standard-junction-replica-set'.",
         "[session]"},
        {"a session cluster without a server", {{"dsess-enabled = no", "dsess-enabled = yes"}},
         {"NTXKQ0156E   Configuration item missing (dsess-cluster:dsess, server)"},
         "NTXKQ0156E", "NTXWA0352E   The stanza [dsess-cluster:dsess] @ has no entry 'server'.",
         "[dsess-cluster:dsess]", false, false},
        // Values that are warned about or left out: the daemon serves.
        {"a content cache entry", {{"[content-cache]", "[content-cache]\ntext/html = disk:1000"}},
         {}, "NTXWA0309E", entry('E', "text/html", "content-cache"), "text/html = disk:1000",
         true},
        {"a header name", {{"[header-names]", "[header-names]\nbogus = X-Bogus"}}, {},
         "NTXWA2008E", entry('E', "bogus", "header-names"), "bogus = X-Bogus", true},
        {"a filtered scheme", {{"scheme = file", "schema = file"}}, {}, "NTXWA0306E",
         entry('E', "schema", "filter-schemes"), "", true},
        {"a local response macro",
         {{"[local-response-macros]", "[local-response-macros]\nmacro = NOSUCH"}}, {},
         "NTXWA0306E", entry('E', "macro", "local-response-macros"), "macro = NOSUCH", true},
        {"a ping method", {{"ping-method = HEAD", "ping-method = BR EW"}}, {}, "NTXCF0525W",
         entry('W', "ping-method", "junction"), "", true},
        {"a read size below its floor", {{"max-client-read = 32768", "max-client-read = 100"}}, {},
         "NTXWA0316W", entry('W', "max-client-read", "server"), "", true},
        {"a key given twice",
         {{"worker-threads = 16", "worker-threads = 16\nworker-threads = 4"}},
         {"NTXWA0354W   The entry 'worker-threads' of the stanza [server] is given again on line "
          "<n+1> of the configuration file <file>; the value on line <n> is used."},
         "NTXWA0354W", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = root + "/etc/case.conf";
        ASSERT_EQ(system(("cp -p '" + conf + "' '" + file + "'").c_str()), 0);
        const int line = line_of(file, c.edits.front().first);
        ASSERT_GT(line, 0);
        for (const auto& [from, to] : c.edits) {
            replace_line(file, from, to);
        }
        const std::string at = !c.at.empty() ? c.at : c.edits.front().second.substr(
                                                           0, c.edits.front().second.find('\n'));
        const int at_line = line_of(file, at);
        ASSERT_GT(at_line, 0) << at;
        pid_t p = start("case", file);
        if (c.serves) {
            ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/case.out");
            kill(p, SIGTERM);
            EXPECT_EQ(wait_exit(p, 30), 0);
        } else {
            EXPECT_EQ(wait_exit(p, 30), 1);  // every refusal of the file, one status
        }
        const std::string out = slurp(root + "/case.out");
        auto where = [&](std::string said, int n) {
            const std::string on =
                "on line " + std::to_string(n) + " of the configuration file " + file;
            for (const auto& [mark, text] : {std::pair<std::string, std::string>{"@", on},
                                             {"<file>", file},
                                             {"<n+1>", std::to_string(n + 1)},
                                             {"<n>", std::to_string(n)}}) {
                if (size_t found = said.find(mark); found != std::string::npos) {
                    said.replace(found, mark.size(), text);
                }
            }
            return said;
        };
        for (const std::string& said : c.said) {
            EXPECT_NE(out.find(where(said, line)), std::string::npos) << said << " in\n" << out;
        }
        EXPECT_EQ(occurrences(out, c.code), 1u) << out;
        // The code's message is followed by the line that names the entry and, when the start
        // stops, by nothing else.
        const size_t next = out.find("NTX", out.rfind(c.code) + 1);
        if (c.place.empty()) {
            EXPECT_TRUE(c.serves || next == std::string::npos) << "not the last message:\n" << out;
        } else {
            const std::string place = where(c.place, at_line);
            EXPECT_EQ(out.compare(next, place.size(), place), 0) << place << " next in\n" << out;
            EXPECT_TRUE(c.serves || !c.last || out.find("NTX", next + 1) == std::string::npos)
                << "not the last message:\n" << out;
        }
        EXPECT_TRUE(std::string(c.code) == "NTXKQ0156E" ||
                    out.find("NTXKQ0156E") == std::string::npos)
            << out;
        EXPECT_EQ(out.find("NTXAD0602E"), std::string::npos) << out;
    }

    // Names the daemon does not read are named in warnings, and the daemon starts.
    const int logging = line_of(conf, "[logging]");
    replace_line(conf, "[logging]", "[logging]\nno-such-entry = 1");
    std::ofstream(conf, std::ios::app) << "[no-such-stanza]\nx = 1\n[junction:/app]\nhttp-timeout = 5\n";
    const int stanza = line_of(conf, "[no-such-stanza]");
    pid_t daemon = start("warned", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/warned.out");
    const std::string out = slurp(root + "/warned.out");
    EXPECT_NE(out.find("NTXWA0346W   The stanza [no-such-stanza] on line " + std::to_string(stanza) +
                       " of the configuration file " + conf + " is not one that Vexgard reads"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("NTXWA0347W   The entry 'no-such-entry' on line " +
                       std::to_string(logging + 1) + " of the configuration file " + conf +
                       " is not one that Vexgard reads in the stanza [logging]"),
              std::string::npos)
        << out;
    EXPECT_EQ(occurrences(out, "NTXWA0346W"), 1u) << out;  // [junction:/app] is known by its form
    EXPECT_EQ(occurrences(out, "NTXWA0347W"), 1u) << out;
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
}

// With [arm] on and the recording library, a request's web transaction is started and stopped
// under the registered application, which the clean-up stops and unregisters. A library that
// cannot be loaded, or lacks a function, is named in a warning; the daemon serves without ARM.
TEST_F(Vexgardd, ArmRecordsTheTransactionsOfARequestAndABadLibraryOnlySwitchesItOff) {
    struct Case {
        const char* name;
        std::string library;
        const char* message;
    };
    const Case cases[] = {
        {"recording library", ARM4_PATH, nullptr},
        {"no such library", root + "/lib/no-such-arm.so",
         "NTXNS1367W   Failed to load ARM library '"},
        {"library without a function", ARM4_PARTIAL_PATH,
         "NTXNS1351W   ARM library is missing function 'arm_get_correlator_length'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string record = root + "/log/arm-record.jsonl";  // the daemon's account writes it
        unlink(record.c_str());
        setenv("KS_ARM4_RECORD", record.c_str(), 1);
        set_value(conf, "arm", "enable-arm", "yes");
        set_value(conf, "arm", "report-transactions", "yes");
        set_value(conf, "arm", "library", c.library);
        pid_t daemon = start("arm", conf);
        unsetenv("KS_ARM4_RECORD");
        ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/arm.out");
        std::string index = curl("/index.html");
        EXPECT_EQ(index.substr(index.size() - 3), "200") << index;
        kill(daemon, SIGTERM);
        EXPECT_EQ(wait_exit(daemon, 30), 0);
        std::string said = slurp(root + "/arm.out") + slurp(root + "/log/msg__vexgardd-default.log");
        if (c.message != nullptr) {
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
        }
        std::string calls = slurp(record);
        if (c.library != ARM4_PATH) {
            EXPECT_EQ(calls.find("start_transaction"), std::string::npos) << calls;
            continue;
        }
        std::string web = "{\"call\":\"start_transaction\",\"kind\":\"WebRequest\",\"handle\":";
        size_t started_at = calls.find(web);
        ASSERT_NE(started_at, std::string::npos) << calls;
        std::string handle = calls.substr(started_at + web.size());
        handle = handle.substr(0, handle.find_first_not_of("0123456789"));
        EXPECT_NE(calls.find("\"uri\":\"HTTP://127.0.0.1:" + std::to_string(http_port) +
                             "/index.html\""),
                  std::string::npos)
            << calls;
        size_t stopped_at =
            calls.find("{\"call\":\"stop_transaction\",\"handle\":" + handle + ",\"status\":0}");
        EXPECT_NE(stopped_at, std::string::npos) << calls;
        // The application ends after its transactions, at the clean-up.
        size_t app_stop = calls.find("{\"call\":\"stop_application\"}");
        EXPECT_NE(app_stop, std::string::npos) << calls;
        EXPECT_GT(app_stop, stopped_at);
        EXPECT_NE(calls.find("{\"call\":\"destroy_application\"}", app_stop), std::string::npos);
    }
}

// The audit sinks that the settings name get the HTTP audit record of each request, on the
// sink of its outcome.
TEST_F(Vexgardd, AnAuditedRequestWritesItsRecordIntoTheSinkFile) {
    std::string ok = root + "/log/audit-http-ok.log";
    std::string failed = root + "/log/audit-http-failed.log";
    std::ofstream(root + "/etc/ks-settings.conf", std::ios::app)
        << "[audit-sinks]\nhttp.successful = " << ok << "\nhttp.unsuccessful = " << failed << "\n";
    pid_t daemon = start("audit", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/audit.out");
    std::string index = curl("/index.html");
    EXPECT_EQ(index.substr(index.size() - 3), "200") << index;
    std::string missing = curl("/no-such-page.html");
    EXPECT_EQ(missing.substr(missing.size() - 3), "404") << missing;
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/audit.out");
    std::string good = slurp(ok);
    std::string bad = slurp(failed);
    EXPECT_EQ(std::count(good.begin(), good.end(), '\n'), 1) << good;
    EXPECT_NE(good.find("/index.html"), std::string::npos) << good;
    EXPECT_EQ(good.find("/no-such-page.html"), std::string::npos) << good;
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 1) << bad;
    EXPECT_NE(bad.find("/no-such-page.html"), std::string::npos) << bad;
    EXPECT_NE(bad.find("404"), std::string::npos) << bad;
}

// The output lines of a server task run as the user (the administrator by default), or
// "failed: <message>" followed by them.
std::vector<std::string> server_task(const char* server, const char* command,
                                     const char* user = "sec_master",
                                     const char* password = "adm-pw") {
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    std::vector<std::string> out;
    if (kqadmin_context_createdefault2(user, password, "Default", &ctx, &resp) != 1) {
        out.push_back(std::string("failed: ") + kqadmin_response_getmessage(resp, 0));
        kqadmin_free(resp);
        return out;
    }
    kqadmin_free(resp);
    uint32_t n = 0;
    char** lines = nullptr;
    if (kqadmin_server_performtask(ctx, server, command, nullptr, nullptr, &n, &lines, &resp) != 1) {
        const char* message = kqadmin_response_getmessage(resp, 0);
        out.push_back(std::string("failed: ") + (message != nullptr ? message : ""));
    }
    for (uint32_t i = 0; i < n; ++i) {
        out.emplace_back(lines[i]);
        kqadmin_free(lines[i]);
    }
    kqadmin_free(lines);
    kqadmin_free(resp);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    return out;
}

// The process id in the PID file once it names another process than old and that process
// accepts on the port; 0 when that does not happen within the seconds.
pid_t successor(const std::string& pid_file, pid_t old, uint16_t port, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        pid_t pid = static_cast<pid_t>(atol(slurp(pid_file).c_str()));
        if (pid > 0 && pid != old && port_open(port)) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

// Stops a daemon that is not this process's child; true once it is gone.
bool stop_daemon(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 600 && alive(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !alive(pid);
}

// Two daemons of one cluster. The member, started while its master is down, still serves and
// says why it could not sync. The master, once up, restarts the cluster: the member takes the
// master's version and is replaced by a successor process, which reports back; then the master
// replaces itself the same way. A registry user without the "s" right on the server gets no
// task run.
TEST_F(Vexgardd, ClusterMemberStartsWithoutItsMasterAndARestartReplacesBothDaemons) {
    set_value(root + "/etc/ks-registry.conf", "user:sec_master", "password",
              ksreg::hash_password("adm-pw", 1000));
    // The layout's alice, with a password of this test.
    set_value(root + "/etc/ks-registry.conf", "user:alice", "password",
              ksreg::hash_password("alice-pw", 1000));
    set_value(conf, "aznapi-configuration", "ks-user-name", "sec_master");
    std::string master_conf = root + "/etc/master.conf";
    std::string master_pid_file = root + "/log/master.pid";
    ASSERT_EQ(system(("cp -p '" + conf + "' '" + master_conf + "'").c_str()), 0);
    uint16_t master_port = free_port();
    set_value(master_conf, "server", "http-port", std::to_string(master_port));
    set_value(master_conf, "server", "unix-pid-file", master_pid_file);
    set_value(master_conf, "aznapi-configuration", "azn-server-name", "default-vexgardd-master");
    // The master's junctions apart from the member's: the member's sync writes its own.
    std::string master_jct = root + "/master-jct";
    ASSERT_EQ(system(("cp -rp '" + root + "/www-default/jct' '" + master_jct + "'").c_str()), 0);
    set_value(master_conf, "junction", "junction-db", master_jct);
    std::ofstream(master_conf, std::ios::app)
        << "[ldap]\nbind-pwd = adm-pw\n[cluster]\nis-master = yes\nmax-wait-time = 60\n";
    std::ofstream(conf, std::ios::app)
        << "[ldap]\nbind-pwd = adm-pw\n[cluster]\nis-master = no\n"
           "master-name = default-vexgardd-master\nmax-wait-time = 60\n";

    pid_t member = start("member", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/member.out");
    // The cluster thread tries its master beside the start-up: its messages may come after
    // the port opens.
    std::string said;
    for (int i = 0; i < 100; ++i) {
        said = slurp(root + "/member.out") + slurp(root + "/log/msg__vexgardd-default.log");
        if (said.find("NTXAD0432E") != std::string::npos &&
            said.find("NTXAD0438E") != std::string::npos) {
            break;
        }
        usleep(100000);
    }
    for (const char* id : {"NTXAD0432E", "NTXAD0438E"}) {
        EXPECT_NE(said.find(id), std::string::npos) << id << "\n" << said;
    }
    // The cluster's restart is the master's alone: a member does not offer it.
    EXPECT_EQ(server_task("default-vexgardd-host", "cluster restart -status").at(0).substr(0, 8),
              "failed: ");
    std::vector<std::string> denied =
        server_task("default-vexgardd-host", "server restart", "alice", "alice-pw");
    ASSERT_EQ(denied.size(), 2u);
    EXPECT_EQ(denied[0].substr(0, 8), "failed: ");
    EXPECT_EQ(denied[1], "NTXWA1203E   Permission denied");

    pid_t master = start("master", master_conf);
    ASSERT_TRUE(wait_listening(master_port)) << slurp(root + "/master.out");
    std::vector<std::string> version = server_task("default-vexgardd-master", "cluster last-modified");
    ASSERT_EQ(version.size(), 1u);
    ASSERT_EQ(version[0].substr(0, 2), "0x") << version[0];
    EXPECT_EQ(server_task("default-vexgardd-master", "cluster restart").at(0).substr(0, 10),
              "NTXAD0428I");
    // Each old daemon ends cleanly once its successor asks it to.
    EXPECT_EQ(wait_exit(member, 60), 0) << slurp(root + "/member.out");
    pid_t next_member = successor(pid_file, member, http_port, 60);
    ASSERT_GT(next_member, 0) << slurp(root + "/member.out");
    started.push_back(next_member);
    EXPECT_EQ(wait_exit(master, 90), 0) << slurp(root + "/master.out");
    pid_t next_master = successor(master_pid_file, master, master_port, 60);
    ASSERT_GT(next_master, 0) << slurp(root + "/master.out");
    started.push_back(next_master);

    std::string member_conf = slurp(conf);
    std::string recorded = "config-version = " +
                           std::to_string(std::stoul(version[0], nullptr, 16)) + "\n";
    EXPECT_NE(member_conf.find(recorded), std::string::npos) << member_conf;
    // The member's successor found the master's version and reported back in time.
    said = slurp(root + "/master.out") + slurp(root + "/member.out") +
           slurp(root + "/log/msg__vexgardd-default.log");
    EXPECT_EQ(said.find("failed to restart"), std::string::npos) << said;
    EXPECT_EQ(slurp(pid_file), std::to_string(next_member) + "\n");
    std::string index = curl("/index.html");
    EXPECT_EQ(index.substr(index.size() - 3), "200") << index;
    EXPECT_EQ(
        server_task("default-vexgardd-master", "cluster restart -status").at(0).substr(0, 10),
        "NTXAD0444I");

    EXPECT_TRUE(stop_daemon(next_master));
    EXPECT_TRUE(stop_daemon(next_member));
    struct stat st{};
    EXPECT_NE(stat(pid_file.c_str(), &st), 0);
    EXPECT_NE(stat(master_pid_file.c_str(), &st), 0);
    EXPECT_EQ(
        server_task("default-vexgardd-master", "cluster restart -status").at(0).substr(0, 8),
        "failed: ");
}

// Sends the start of a request on a new connection and resets it (a zero linger) while the
// daemon waits for the rest: its read fails with ECONNRESET, which it logs.
void reset_mid_request(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char start[] = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(s, start, sizeof start - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof start - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s);
}

// Waits (up to ten seconds) until the file holds the text.
bool wait_for_text(const std::string& file, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        if (slurp(file).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}


// Log rotation as logrotate does it for a web server: the request log and the server log of
// a daemon in the background are renamed, then SIGUSR1 makes it open them afresh. Every
// request-log line is in one of the two files, those of the requests after the signal in the
// new one, and the server log's later messages go to the new server log; the daemon serves
// on with its PID file. SIGUSR2 and SIGHUP, which a stray script may send too, do not end it.
TEST_F(Vexgardd, SigUsr1ReopensTheRequestAndServerLogsForRotation) {
    std::string requests = root + "/www-default/log/request.log";
    std::string server_log = root + "/log/msg__vexgardd-default.log";
    pid_t command = kstest::spawn({VEXGARDD_PATH, "-config", conf}, root + "/bg.out");
    started.push_back(command);
    ASSERT_EQ(wait_exit(command, 60), 0) << slurp(root + "/bg.out");
    pid_t daemon = static_cast<pid_t>(atol(slurp(pid_file).c_str()));
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 3; ++i) {
        std::string page = curl("/index.html?before=" + std::to_string(i));
        EXPECT_EQ(page.substr(page.size() - 3), "200") << page;
    }
    ASSERT_EQ(rename(requests.c_str(), (requests + ".1").c_str()), 0);
    ASSERT_EQ(rename(server_log.c_str(), (server_log + ".1").c_str()), 0);
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    struct stat st{};
    for (int i = 0; i < 200 && (stat(requests.c_str(), &st) != 0 || stat(server_log.c_str(), &st) != 0);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(stat(requests.c_str(), &st), 0) << "no new request log";
    EXPECT_EQ(stat(server_log.c_str(), &st), 0) << "no new server log";
    for (int sig : {SIGUSR2, SIGHUP}) {
        ASSERT_EQ(kill(daemon, sig), 0);
    }
    for (int i = 0; i < 3; ++i) {
        std::string page = curl("/index.html?after=" + std::to_string(i));
        EXPECT_EQ(page.substr(page.size() - 3), "200") << page;
    }
    reset_mid_request(http_port);
    EXPECT_TRUE(wait_for_text(server_log, "VxTcpConnector::read', errno = 104"))
        << slurp(server_log);
    EXPECT_TRUE(alive(daemon));
    EXPECT_EQ(slurp(pid_file), std::to_string(daemon) + "\n");
    EXPECT_TRUE(stop_daemon(daemon));
    std::string before = slurp(requests + ".1");
    std::string after = slurp(requests);
    EXPECT_EQ(occurrences(before, "?before="), 3u) << before;
    EXPECT_EQ(occurrences(before, "?after="), 0u) << before;
    EXPECT_EQ(occurrences(after, "?after="), 3u) << after;
    EXPECT_EQ(occurrences(after, "?before="), 0u) << after;
    EXPECT_NE(slurp(server_log + ".1").find("Server ready"), std::string::npos);
    EXPECT_EQ(slurp(server_log + ".1").find("errno = 104"), std::string::npos);
}

// Every file a daemon in the background writes, and the logs it opens afresh for a rotation,
// is readable by its owner and group only, whatever the umask (0 here, so that only the
// daemon's own modes count): the server log, the configuration data log, the PID file and the
// request, referer and agent logs.
TEST_F(Vexgardd, EveryFileTheDaemonWritesIsOwnerAndGroupOnly) {
    set_value(conf, "logging", "agents", "yes");
    set_value(conf, "logging", "referers", "yes");
    const std::string logs = root + "/www-default/log/";
    const std::vector<std::string> files = {root + "/log/msg__vexgardd-default.log",
                                            root + "/log/config_data__default-vexgardd-host.log",
                                            pid_file,
                                            logs + "request.log",
                                            logs + "referer.log",
                                            logs + "agent.log"};
    const mode_t umask_before = umask(0);
    pid_t command = kstest::spawn({VEXGARDD_PATH, "-config", conf}, root + "/bg.out");
    umask(umask_before);
    started.push_back(command);
    ASSERT_EQ(wait_exit(command, 60), 0) << slurp(root + "/bg.out");
    pid_t daemon = static_cast<pid_t>(atol(slurp(pid_file).c_str()));
    ASSERT_GT(daemon, 0);
    auto modes_are_tight = [&](const char* when) {
        std::string page = run("curl -s -o /dev/null -w '%{http_code}' -e http://referer.example/ "
                               "-A mode-test http://127.0.0.1:" +
                               std::to_string(http_port) + "/index.html");
        EXPECT_EQ(page, "200") << when;
        for (const std::string& f : files) {
            struct stat st{};
            for (int i = 0; i < 100 && stat(f.c_str(), &st) != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_EQ(stat(f.c_str(), &st), 0) << when << ": " << f;
            EXPECT_EQ(st.st_mode & 0137, 0u)
                << when << ": " << f << " has mode " << std::oct << (st.st_mode & 07777);
        }
    };
    modes_are_tight("at start");
    for (size_t i : {size_t{0}, size_t{3}, size_t{4}, size_t{5}}) {
        ASSERT_EQ(rename(files[i].c_str(), (files[i] + ".1").c_str()), 0);
    }
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    modes_are_tight("after a rotation");
    EXPECT_TRUE(stop_daemon(daemon));
}

// The configuration data log holds the snapshot of the last start that succeeded only, the one
// before it moving to "<file>.1"; a start that fails (a second one on the running daemon's file,
// or one on a file with a bad value) leaves both as they were. A relative entry names a file
// under the server root.
TEST_F(Vexgardd, TheConfigurationDataLogHoldsTheLastStartOnly) {
    set_value(conf, "logging", "config-data-log", "log/config_data.log");
    std::string data_log = root + "/www-default/log/config_data__default-vexgardd-host.log";
    std::string bad = root + "/etc/bad.conf";
    ASSERT_EQ(system(("cp -p '" + conf + "' '" + bad + "'").c_str()), 0);
    set_value(bad, "content", "doc-root", root + "/no-such-dir");
    const std::string rule(44, '=');
    pid_t running = start("run", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/run.out");
    const std::string first = slurp(data_log);
    // One snapshot opens and closes with its rule line.
    EXPECT_EQ(occurrences(first, rule), 2u) << first;
    EXPECT_EQ(first.find("doc-root = " + root + "/no-such-dir"), std::string::npos) << first;
    struct stat st{};
    EXPECT_NE(stat((data_log + ".1").c_str(), &st), 0);
    for (const std::string& file : {conf, bad}) {
        SCOPED_TRACE(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a snapshot's own second
        // Refused while the first runs, whatever the file: not the file's fault (3).
        EXPECT_EQ(wait_exit(start("failed", file), 30), 3) << slurp(root + "/failed.out");
        EXPECT_EQ(slurp(data_log), first);
        EXPECT_NE(stat((data_log + ".1").c_str(), &st), 0);
    }
    kill(running, SIGTERM);
    EXPECT_EQ(wait_exit(running, 30), 0);
    running = start("run", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/run.out");
    kill(running, SIGTERM);
    EXPECT_EQ(wait_exit(running, 30), 0);
    EXPECT_EQ(slurp(data_log + ".1"), first);
    const std::string last = slurp(data_log);
    EXPECT_EQ(occurrences(last, rule), 2u) << last;
    EXPECT_NE(last, first);
}

// The negotiated protocol and cipher of one HTTPS GET, as curl reports them ("" when the
// handshake fails), and the body.
std::string https_cipher(uint16_t port, const std::string& from, const std::string& tls) {
    std::string out = run("curl -skv --max-time 10 " + tls + " --interface " + from +
                          " https://127.0.0.1:" + std::to_string(port) + "/index.html -o /dev/null 2>&1");
    size_t at = out.find("SSL connection using ");
    return at == std::string::npos ? "" : out.substr(at + 21, out.find('\n', at) - at - 21);
}

bool s_client_accepts(uint16_t port, const char* options) {
    std::string out = run(std::string("echo | openssl s_client -connect 127.0.0.1:") +
                          std::to_string(port) + " " + options + " 2>&1");
    return out.find("Cipher is (NONE)") == std::string::npos &&
           out.find("New, ") != std::string::npos;
}

class VexgarddHttps : public Vexgardd {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexgardd_test_XXXXXX";
        root = mkdtemp(tmpl);
        http_port = free_port();
        https_port = free_port();
        std::string cmd = std::string(KS_SOURCE_DIR) + "/scripts/vexgard_layout.sh '" + root +
                          "' " + std::to_string(http_port) + " " + std::to_string(https_port) +
                          " '" + KS_BUILD_DIR + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        conf = root + "/etc/vexgardd-default.conf";
        pid_file = root + "/log/vexgardd-default.pid";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
    }
    uint16_t https_port = 0;
};

}  // namespace

TEST_F(VexgarddHttps, ServesOverTlsAndKeepsOldProtocolsOffUnlessAsked) {
    set_value(conf, "ssl-qop", "ssl-qop-mgmt", "yes");
    set_stanza(conf, "ssl-qop-mgmt-hosts", "127.0.0.1 = AES-128\n127.0.0.2 = AES-256");
    set_stanza(conf, "ssl-qop-mgmt-default", "default = ALL");
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/first.out");

    std::string index = run("curl -s --max-time 10 --cacert '" + root +
                            "/www-default/certs/ca.pem' https://localhost:" +
                            std::to_string(https_port) + "/index.html");
    EXPECT_NE(index.find("vexgardd is running"), std::string::npos) << index;
    // Each client address gets the ciphers of its own entry.
    EXPECT_NE(https_cipher(https_port, "127.0.0.1", "--tls-max 1.2").find("AES128"),
              std::string::npos);
    EXPECT_NE(https_cipher(https_port, "127.0.0.2", "--tls-max 1.2").find("AES256"),
              std::string::npos);
    EXPECT_FALSE(s_client_accepts(https_port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0"));
    EXPECT_FALSE(s_client_accepts(https_port, "-tls1 -cipher DEFAULT@SECLEVEL=0"));
    EXPECT_TRUE(s_client_accepts(https_port, "-tls1_2"));
    kill(daemon, SIGTERM);
    ASSERT_EQ(wait_exit(daemon, 30), 0);

    set_value(conf, "ssl", "disable-tls-v11", "no");
    set_value(conf, "ssl-qop", "ssl-qop-mgmt", "no");
    daemon = start("second", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/second.out");
    EXPECT_TRUE(s_client_accepts(https_port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0"));
    EXPECT_FALSE(s_client_accepts(https_port, "-tls1 -cipher DEFAULT@SECLEVEL=0"));
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
}

// A key database that cannot serve stops the start with an error that names the file and what
// is wrong with it; a certificate label that the database lacks stops it too, no other
// certificate is served in its place.
TEST_F(VexgarddHttps, KeyDatabaseFaultsStopTheStartNamingTheFileAndTheCause) {
    const std::string certs = root + "/www-default/certs";
    const std::string stash_tool = std::string(KS_BUILD_DIR) + "/platform/trvkit/trvstash";
    ASSERT_EQ(system(("echo wrong-password | '" + stash_tool + "' '" + certs + "/wrong.sth' '" +
                      root + "/etc/obfuscation.key'").c_str()),
              0);
    std::ofstream(certs + "/garbage.sth") << "not a stash\n";
    std::ofstream(certs + "/garbage.kdb") << "not a key database\n";
    struct Case {
        const char* name;
        const char* key;
        std::string value;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"no key database", "vexgard-cert-keyfile", certs + "/nosuch.kdb",
         {"NTXKQ1219E", certs + "/nosuch.kdb", "No such file or directory"}},
        {"not a key database", "vexgard-cert-keyfile", certs + "/garbage.kdb",
         {"NTXKQ1219E", certs + "/garbage.kdb", "not a PKCS#12"}},
        {"a stash of another password", "vexgard-cert-keyfile-stash", certs + "/wrong.sth",
         {"NTXKQ1219E", certs + "/wrong.sth", certs + "/kssrv.kdb", "does not open"}},
        {"no stash", "vexgard-cert-keyfile-stash", certs + "/nosuch.sth",
         {"NTXKQ1219E", certs + "/nosuch.sth", "No such file or directory"}},
        {"not a stash", "vexgard-cert-keyfile-stash", certs + "/garbage.sth",
         {"NTXKQ1219E", certs + "/garbage.sth", "not a stash file"}},
        {"a label the database lacks", "vexgard-cert-keyfile-label", "no-such-label",
         {"NTXWA1518E", "\"no-such-label\"", certs + "/kssrv.kdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = root + "/etc/case.conf";
        ASSERT_EQ(system(("cp -p '" + conf + "' '" + file + "'").c_str()), 0);
        set_value(file, "ssl", c.key, c.value);
        pid_t p = start("case", file);
        EXPECT_EQ(wait_exit(p, 30), 3);  // the key database, not the file's text
        std::string out = slurp(root + "/case.out");
        for (const std::string& word : c.said) {
            EXPECT_NE(out.find(word), std::string::npos) << word << " in\n" << out;
        }
        // A fatal stop carries an error, never a warning code.
        EXPECT_EQ(out.find("NTXKQ1210W"), std::string::npos) << out;
        EXPECT_EQ(out.find("NTXWA1518W"), std::string::npos) << out;
        EXPECT_FALSE(port_open(https_port));
    }
}

// TLS clients that end their connection normally, with the closing alert (curl, openssl
// s_client) or without it, leave no message; one that resets its connection in the middle of
// a request is logged with the socket's error.
TEST_F(VexgarddHttps, ANormalCloseIsNoErrorAndAResetIsLoggedWithItsCause) {
    pid_t daemon = start("tls", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/tls.out");
    std::string port = std::to_string(https_port);
    std::string index = run("curl -s --max-time 10 --cacert '" + root +
                            "/www-default/certs/ca.pem' https://127.0.0.1:" + port + "/index.html");
    EXPECT_NE(index.find("vexgardd is running"), std::string::npos) << index;
    EXPECT_TRUE(s_client_accepts(https_port, "-tls1_2"));
    std::string script =
        "import socket, ssl, struct, sys, time\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.check_hostname = False\n"
        "ctx.verify_mode = ssl.CERT_NONE\n"
        "def connect():\n"
        "    return ctx.wrap_socket(socket.create_connection(('127.0.0.1', " + port + ")))\n"
        "s = connect()\n"
        "s.sendall(b'GET /index.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "print(s.recv(100)[:15])\n"
        "s.close()  # no closing alert\n"
        "time.sleep(0.5)\n"
        "print('closed', flush=True)\n"
        "s = connect()\n"
        "s.sendall(b'GET /index.html HTTP/1.1\\r\\n')\n"
        "time.sleep(0.3)\n"
        "raw = socket.socket(fileno=s.detach())\n"
        "raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
        "raw.close()\n";
    std::ofstream(root + "/tls_close.py") << script;
    std::string out = run("python3 '" + root + "/tls_close.py' 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_TRUE(wait_for_text(root + "/tls.out", "errno = 104")) << slurp(root + "/tls.out");
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
    std::string log = slurp(root + "/tls.out");
    EXPECT_EQ(log.find("errno = 420"), std::string::npos) << log;
    EXPECT_EQ(log.find("NTXKQ1060E"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "'trv_secure_soc_read' routine failed"), 1u) << log;
    EXPECT_NE(log.find("NTXWA0305E   The 'trv_secure_soc_read' routine failed for "
                       "'VxSslConnector::read', errno = 104"),
              std::string::npos)
        << log;
}

// A TLS scan of the default HTTPS interface (testssl.sh, trusting the test CA) finds nothing
// rated HIGH or CRITICAL.
TEST_F(VexgarddHttps, TlsScanFindsNothingSerious) {
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/first.out");
    std::string json = root + "/testssl.json";
    run("testssl --quiet --color 0 --warnings off --add-ca '" + root +
        "/www-default/certs/ca.pem' --jsonfile '" + json + "' 127.0.0.1:" +
        std::to_string(https_port) + " >/dev/null 2>&1");
    std::string serious = run("python3 -c \"import json; print(''.join(f['severity'] + ' ' + "
                              "f['id'] + ': ' + f['finding'] + '\\n' for f in json.load(open('" +
                              json + "')) if f.get('severity') in ('HIGH', 'CRITICAL')))\"");
    EXPECT_EQ(serious, "\n");
    EXPECT_NE(slurp(json).find("\"TLS1_2\""), std::string::npos);
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
}

namespace {

// A client certificate from the test CA: "<root>/client.pem" and "<root>/client-key.pem".
void make_client_cert(const std::string& root) {
    std::string certs = root + "/www-default/certs";
    std::string cmd =
        "cd '" + root + "' && openssl req -newkey rsa:2048 -nodes -subj '/CN=test client' "
        "-keyout client-key.pem -out client.csr 2>/dev/null && "
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext && "
        "openssl x509 -req -in client.csr -CA '" + certs + "/ca.pem' -CAkey '" + certs +
        "/ca-key.pem' -CAcreateserial -CAserial client.srl -days 2 -extfile client.ext "
        "-out client.pem 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// The lines tls_requests.py prints for the items.
std::vector<std::string> tls_requests(uint16_t port, const std::string& root, bool with_cert,
                                      const std::string& items, bool tls13 = false) {
    std::string cert = with_cert ? "'" + root + "/client.pem' '" + root + "/client-key.pem'" : "- -";
    std::string out = run("python3 '" + std::string(KS_SOURCE_DIR) +
                          "/programs/vexgardd/tls_requests.py' " + (tls13 ? "--tls13 " : "") +
                          std::to_string(port) + " " + cert + " " + items + " 2>&1");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

// A pattern for a management page as the daemon sends it: the template's text as it is, each
// %MACRO% filled with some text without markup.
std::string filled_page(const std::string& page) {
    if (page.empty()) {
        return page;
    }
    std::string pattern;
    for (size_t i = 0; i < page.size(); ++i) {
        size_t end = page[i] == '%' ? page.find('%', i + 1) : std::string::npos;
        if (end != std::string::npos && end > i + 1 &&
            page.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_{}-", i + 1) == end) {
            pattern += "[^<>\"]*";
            i = end;
            continue;
        }
        if (strchr("\\^$.|?*+()[]{}", page[i]) != nullptr) {
            pattern += '\\';
        }
        pattern += page[i];
    }
    return pattern;
}

}  // namespace

// The directory index and the logout page, over HTTP and HTTPS (trusted or not).
TEST_F(VexgarddHttps, ServesTheDirectoryIndexAndTheLogoutPage) {
    std::string docs = root + "/www-default/docs";
    ASSERT_EQ(system(("mkdir -p '" + docs + "/sub/empty' && echo 'sub index' > '" + docs +
                      "/sub/index.html'")
                         .c_str()),
              0);
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/first.out");
    std::string index = slurp(docs + "/index.html");
    std::string logout = filled_page(slurp(root + "/www-default/lib/html/C/logout.html"));
    ASSERT_NE(logout, "");
    const std::string bases[] = {
        "curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(http_port),
        "curl -sSk --max-time 10 https://127.0.0.1:" + std::to_string(https_port),
        "curl -sS --max-time 10 --cacert '" + root + "/www-default/certs/ca.pem' https://localhost:" +
            std::to_string(https_port),
    };
    struct Case {
        const char* path;
        const char* status;
        const std::string* body;  // null: not compared
    };
    const Case cases[] = {
        {"/", "200", &index},
        {"/qvmslogout", "200", &logout},
        {"/QVMSlogout-nomas", "200", &logout},
        {"/qvmslogout?filename=x", "200", &logout},
        {"/sub/", "200", nullptr},
        // A directory without its index file is listed only for "l", which visitors lack:
        // they are asked to log in (null: no status compared).
        {"/sub/empty/", nullptr, nullptr},
    };
    int requests = 0;
    for (const std::string& base : bases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(base + " " + c.path);
            std::string out = run(base + "'" + c.path + "' -w '\\n%{http_code}'");
            ++requests;
            ASSERT_GE(out.size(), 3u);
            if (c.status == nullptr) {
                EXPECT_EQ(out.find("Index of directory"), std::string::npos) << out;
                EXPECT_NE(out.substr(out.size() - 3), "404") << out;
                continue;
            }
            EXPECT_EQ(out.substr(out.size() - 3), c.status) << out;
            if (c.body == &logout) {
                EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - 4), std::regex(logout)))
                    << out;
            } else if (c.body != nullptr) {
                EXPECT_EQ(out.substr(0, out.size() - 4), *c.body);
            }
        }
        // A directory without its "/" is redirected to the one with it, query and all.
        std::string out = run(base + "'/sub?a=1' -D - -o /dev/null");
        ++requests;
        EXPECT_NE(out.find("HTTP/1.1 301"), std::string::npos) << out;
        EXPECT_NE(out.find(":" + std::to_string(base.find("https") != std::string::npos ? https_port
                                                                                        : http_port) +
                           "/sub/?a=1\r\n"),
                  std::string::npos)
            << out;
        out = run(base + "/sub -L");
        requests += 2;
        EXPECT_EQ(out, "sub index\n");
    }
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/first.out");
    std::string log = slurp(root + "/www-default/log/request.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), requests) << log;
    EXPECT_NE(log.find("\"GET /qvmslogout HTTP/1.1\" 200"), std::string::npos) << log;
}

// Without [acnt-mgt] allow-unauthenticated-logout nobody can log out yet: the request goes on
// to the document root, which has no such file.
TEST_F(Vexgardd, LogoutWithoutASessionNeedsTheUnauthenticatedLogoutSwitch) {
    set_value(conf, "acnt-mgt", "allow-unauthenticated-logout", "no");
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(http_port)) << slurp(root + "/first.out");
    std::string out = curl("/qvmslogout");
    EXPECT_EQ(out.substr(out.size() - 3), "404") << out;
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0);
}

// With accept-client-certs = required, a client without a certificate gets the certificate
// failure page and the connection ends; one with a certificate of the trusted CA is served.
TEST_F(VexgarddHttps, ARequiredClientCertificateThatIsMissingGetsTheFailurePage) {
    make_client_cert(root);
    set_value(conf, "certificate", "accept-client-certs", "Required");
    // Certificates need something that turns them into credentials: an EAI URI will do.
    set_value(conf, "certificate", "eai-uri", "/cert-eai");
    set_value(conf, "certificate", "eai-data", "SubjectDN:cert-subject");
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/first.out");
    std::string base = "https://127.0.0.1:" + std::to_string(https_port);
    std::string failure = filled_page(slurp(root + "/www-default/lib/html/C/cert-failure.html"));
    ASSERT_NE(failure, "");

    std::string out = run("curl -skv --max-time 10 " + base + "/index.html " + base +
                          "/page-1k.html 2>&1");
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(failure))) << out;
    EXPECT_EQ(out.find("vexgardd is running"), std::string::npos) << out;
    EXPECT_EQ(out.find("Re-using existing connection"), std::string::npos) << out;

    out = run("curl -sk --max-time 10 --cert '" + root + "/client.pem' --key '" + root +
              "/client-key.pem' " + base + "/index.html");
    EXPECT_NE(out.find("vexgardd is running"), std::string::npos) << out;
    // Plain HTTP knows no client certificates.
    out = curl("/index.html");
    EXPECT_NE(out.find("vexgardd is running"), std::string::npos) << out;
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/first.out");
}

// With accept-client-certs = prompt_as_needed no handshake asks for a certificate until the
// session's id is in the call-back cache and the session is reset; then the next handshake
// asks, once: a renegotiation on the same connection, or a new connection that resumes the
// session.
TEST_F(VexgarddHttps, PromptAsNeededAsksForTheCertificateOnceAfterAReset) {
    make_client_cert(root);
    set_value(conf, "certificate", "accept-client-certs", "prompt_as_needed");
    // Certificates need something that turns them into credentials: an EAI URI will do.
    set_value(conf, "certificate", "eai-uri", "/cert-eai");
    set_value(conf, "certificate", "eai-data", "SubjectDN:cert-subject");
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/first.out");

    // On one connection: the prompt renegotiates asking for the certificate; the logout's
    // reset renegotiates without asking.
    std::vector<std::string> lines =
        tls_requests(https_port, root, true,
                     "/index.html /qvmscertpromptinit /index.html /qvmslogout /index.html /index.html");
    const std::vector<std::string> renegotiated = {
        "handshake new", "/index.html 200", "/qvmscertpromptinit 302", "cert-request",
        "/index.html 200", "/qvmslogout 200", "/index.html 200", "/index.html 200"};
    EXPECT_EQ(lines, renegotiated) << joined(lines);

    // Over two connections: the connection of the prompt closes before it renegotiates; the
    // next one offers the session, which is not resumed but asks for the certificate; the
    // session after that resumes without asking.
    // A client without a certificate may go on without one.
    lines = tls_requests(https_port, root, false,
                         "/index.html + /index.html + !/qvmscertpromptinit + /index.html + /index.html");
    const std::vector<std::string> reconnected = {
        "handshake new",     "/index.html 200",         "handshake resumed",
        "/index.html 200",   "handshake resumed",       "/qvmscertpromptinit 302",
        "cert-request",      "handshake new",           "/index.html 200",
        "handshake resumed", "/index.html 200"};
    EXPECT_EQ(lines, reconnected) << joined(lines);

    // TLS 1.3 has no renegotiation: the prompt asks for the certificate after the handshake,
    // with the prompt's answer; the logout's reset asks nothing.
    lines = tls_requests(https_port, root, true,
                         "/index.html /qvmscertpromptinit /index.html /qvmslogout /index.html", true);
    const std::vector<std::string> post_handshake = {
        "handshake new", "/index.html 200", "cert-request", "/qvmscertpromptinit 302",
        "/index.html 200", "/qvmslogout 200", "/index.html 200"};
    EXPECT_EQ(lines, post_handshake) << joined(lines);
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/first.out");
}

// Quality of protection by client address holds for TLS 1.3 too: each address gets the AES
// strength of its entry whatever the protocol, and an address whose entry allows no cipher
// gets no connection at all.
TEST_F(VexgarddHttps, QualityOfProtectionHoldsForEveryProtocol) {
    set_value(conf, "ssl-qop", "ssl-qop-mgmt", "yes");
    set_stanza(conf, "ssl-qop-mgmt-hosts",
               "127.0.0.1 = AES-128\n127.0.0.2 = AES-256\n127.0.0.3 = NONE");
    set_stanza(conf, "ssl-qop-mgmt-default", "default = ALL");
    pid_t daemon = start("first", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/first.out");
    struct Case {
        const char* from;
        const char* tls;
        const char* cipher;  // "" for a refused handshake
    };
    const Case cases[] = {
        {"127.0.0.1", "--tlsv1.3", "TLS_AES_128_GCM_SHA256"},
        {"127.0.0.2", "--tlsv1.3", "TLS_AES_256_GCM_SHA384"},
        {"127.0.0.1", "--tls-max 1.2", "AES128"},
        {"127.0.0.2", "--tls-max 1.2", "AES256"},
        {"127.0.0.3", "--tlsv1.3", ""},
        {"127.0.0.3", "--tls-max 1.2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.tls);
        std::string cipher = https_cipher(https_port, c.from, c.tls);
        if (*c.cipher == '\0') {
            EXPECT_EQ(cipher, "");
        } else {
            EXPECT_NE(cipher.find(c.cipher), std::string::npos) << cipher;
        }
    }
    // A client on 127.0.0.1 that offers only the stronger TLS 1.3 suite is refused.
    EXPECT_FALSE(s_client_accepts(https_port, "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384"));
    EXPECT_TRUE(s_client_accepts(https_port, "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256"));
    kill(daemon, SIGTERM);
    ASSERT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/first.out");

    // With TLS 1.0 turned on, its ciphers follow the entries as well.
    set_value(conf, "ssl", "disable-tls-v1", "no");
    daemon = start("second", conf);
    ASSERT_TRUE(wait_listening(https_port)) << slurp(root + "/second.out");
    EXPECT_TRUE(s_client_accepts(https_port, "-tls1 -cipher AES128-SHA@SECLEVEL=0"));
    EXPECT_FALSE(s_client_accepts(https_port, "-tls1 -cipher AES256-SHA@SECLEVEL=0"));
    EXPECT_NE(https_cipher(https_port, "127.0.0.2", "--tlsv1.3").find("TLS_AES_256_GCM_SHA384"),
              std::string::npos);
    kill(daemon, SIGTERM);
    EXPECT_EQ(wait_exit(daemon, 30), 0) << slurp(root + "/second.out");
}

// Client certificate settings that cannot work end the start-up with their message.
TEST_F(VexgarddHttps, ClientCertificateSettingsThatCannotWorkStopTheStartUp) {
    struct Case {
        const char* name;
        void (*edit)(const std::string& conf, const std::string& root);
        const char* message;
    };
    const Case cases[] = {
        {"unknown client certificate mode",
         [](const std::string& c, const std::string&) {
             set_value(c, "certificate", "accept-client-certs", "sometimes");
         },
         "NTXWA0334E   Error in configuration file, invalid accept-client-certs value: sometimes "
         "for interface 'default'"},
        {"client certificates without a library",
         [](const std::string& c, const std::string&) {
             set_value(c, "certificate", "accept-client-certs", "optional");
         },
         "NTXWA0335E   Error in configuration file relating to interface 'default'"},
        {"prompting with sessions by SSL id",
         [](const std::string& c, const std::string&) {
             set_value(c, "certificate", "accept-client-certs", "prompt_as_needed");
             set_value(c, "certificate", "eai-uri", "/cert-eai");
             set_value(c, "certificate", "eai-data", "SubjectDN:cert-subject");
             set_value(c, "session", "ssl-id-sessions", "yes");
         },
         "NTXWA0332E   Invalid certificate authentication configuration for interface 'default'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_start_fails(c.edit, c.message);
    }
}
