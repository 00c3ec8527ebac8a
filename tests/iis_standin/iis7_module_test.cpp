// The IIS module (ksgtw-iis7.so) in the stand-in web server, against the scripted
// authorization server, with curl as the client: decisions, redirect pages, cookies, cooked
// paths, unprotected hosts, sites added to kswebgtw.conf and a server that comes late.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plugin_peer_process.h"
#include "webplugin/plugin/core/gtw_core.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

const char kScript[] =
    "vhost www.example /WebSEAL/www 0x0F r\n"
    "req /private/ cmd 24 int 403 cmd 25 buf denied code 3\n"
    "req /moved cmd 24 int 302 cmd 22 nv Location http://h/a?b=1&c=\"q\" code 3\n"
    "req /cookies cmd 21 nv Set-Cookie a=1 cmd 21 nv Set-Cookie b=2 code 1\n"
    "req /post cmd 9 int 10 code 1\n"
    "req /slow.html delay 1500 code 1\n"
    "req * code 1\n";

struct Reply {
    int status = 0;
    std::string head, body;
};

class IISModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gtw_iis7_XXXXXX";
        root = mkdtemp(tmpl);
        // Each site its own directory: the unprotected site does not serve the protected one's.
        for (const char* d : {"/etc", "/log", "/www", "/www/private", "/open", "/new"})
            mkdir((root + d).c_str(), 0700);
        std::ofstream(root + "/www/index.html") << "hello page";
        std::ofstream(root + "/www/private/index.html") << "secret";
        std::ofstream(root + "/open/index.html") << "open page";
        std::ofstream(root + "/new/index.html") << "new page";
        writeConfig("");
        std::ofstream out(root + "/sites.xml");
        out << "<metabase><node class=\"IIsComputer\" name=\"LocalHost\">"
            << "<node class=\"IIsGlobalModules\" name=\"GlobalModules\"><node class=\"IIsGlobalModule\" "
            << "name=\"KSX_IIS\"><property name=\"Image\" type=\"string\" value=\"" KSGTW_IIS7 "\"/>"
            << "</node></node><node class=\"IIsWebService\" name=\"W3SVC\">";
        const char* const sites[][4] = {{"1", "WWW.Example", "", "www"},
                                        {"2", "open.example", "open", "open"},
                                        {"3", "new.example", "new", "new"}};
        for (const auto& s : sites)
            out << "<node class=\"IIsWebServer\" name=\"" << s[0] << "\"><property name=\"ServerComment\" "
                << "type=\"string\" value=\"" << s[1] << "\"/><property name=\"ServerBindings\" type=\"list\">"
                << "<item value=\":80:" << s[2] << "\"/></property><node class=\"IIsWebVirtualDir\" name=\"Root\">"
                << "<property name=\"Path\" type=\"string\" value=\"" << root << "/" << s[3]
                << "\"/></node></node>";
        out << "</node></node></metabase>";
    }
    void TearDown() override {
        stopHost();
        peer.stop();
        gtw_test_remove_channel(channel);
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void writeConfig(const std::string& extra) {
        std::ofstream(root + "/etc/kswebgtw.conf")
            << "[ksweb-plugins]\nvirtual-host = www.example\n"
            << "unprotected-virtual-host = Open.Example, other.example\n"
            << extra << "[proxy-if]\nid = " << channel << "\nwait-timeout = 2\n";
    }
    bool startHost(const std::vector<std::string>& extra = {}) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string env = "KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH=" + root;
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e)
            envp.push_back(*e);
        envp.push_back(env.data());
        envp.push_back(nullptr);
        std::string sites = root + "/sites.xml";
        std::vector<std::string> words = extra;
        std::vector<char*> argv = {const_cast<char*>(IIS_STANDIN), sites.data()};
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&host, IIS_STANDIN, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        char line[64] = {};
        ssize_t n = rc == 0 ? read(out[0], line, sizeof line - 1) : -1;
        close(out[0]);
        return n > 5 && sscanf(line, "PORT %d TLSPORT %d", &port, &tlsPort) >= 1;
    }
    void stopHost() {
        if (host > 0) {
            kill(host, SIGTERM);
            // The listener wakes at the next connection.
            curl("/");
            waitpid(host, nullptr, 0);
            host = -1;
        }
    }
    Reply curl(const std::string& path, const std::string& options = "",
               const std::string& base = "http://127.0.0.1:", int port = 0) {
        if (port == 0)
            port = this->port;
        std::string cmd = "curl -s -i --max-time 10 " + options + " '" + base + std::to_string(port) + path + "'";
        Reply r;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return r;
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            all.append(buf, n);
        pclose(p);
        size_t end = all.find("\r\n\r\n");
        r.head = all.substr(0, end);
        r.body = end == std::string::npos ? "" : all.substr(end + 4);
        sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
        return r;
    }
    // Sends the pieces over one connection, a pause between them; the reply's text.
    std::string pieces(const std::vector<std::string>& parts) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return "";
        }
        for (const auto& p : parts) {
            EXPECT_EQ(send(fd, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
            usleep(200 * 1000);
        }
        shutdown(fd, SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }
    std::string log() {
        std::ifstream f(root + "/log/msg__kswebgtw-iis.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    size_t said(const std::string& line) {
        auto q = peer.questions();
        return static_cast<size_t>(std::count(q.begin(), q.end(), line));
    }
    size_t asked(const std::string& uri) {
        auto q = peer.questions();
        return static_cast<size_t>(std::count(q.begin(), q.end(), "req " + uri));
    }

    std::string root;
    std::string channel = gtw_test_channel_name("iis7");
    GTWPluginPeerProcess peer;
    pid_t host = -1;
    int port = 0;
    int tlsPort = 0;
};

TEST_F(IISModuleTest, DecisionsPagesCookiesAndPaths) {
    ASSERT_TRUE(peer.start(channel, 2, kScript));
    ASSERT_TRUE(startHost());

    Reply page = curl("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "hello page");
    EXPECT_EQ(asked("/"), 1u);

    Reply denied = curl("/private/");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, "denied");

    // A 302 without body gets a page whose link target and text are both escaped.
    Reply moved = curl("/moved");
    EXPECT_EQ(moved.status, 302);
    EXPECT_NE(moved.head.find("Location: http://h/a?b=1&c=\"q\""), std::string::npos);
    EXPECT_NE(moved.body.find("<a href=\"http://h/a?b=1&amp;c=&quot;q&quot;\">"
                              "http://h/a?b=1&amp;c=&quot;q&quot;</a>"),
              std::string::npos)
        << moved.body;

    // Both cookies survive beside the page.
    Reply cookies = curl("/cookies");
    EXPECT_EQ(cookies.status, 404);
    EXPECT_NE(cookies.head.find("Set-Cookie: a=1"), std::string::npos) << cookies.head;
    EXPECT_NE(cookies.head.find("Set-Cookie: b=2"), std::string::npos) << cookies.head;

    // The path is decoded and resolved once: the question names the cooked path.
    EXPECT_EQ(curl("/x/%2e%2e/private/", "--path-as-is").status, 403);
    EXPECT_EQ(asked("/private/"), 2u);
    EXPECT_EQ(curl("/x/%2e%2e/%2e%2e/private/", "--path-as-is").status, 400);

    // Unprotected hosts (any letter case, two in one entry) pass without a question, and serve
    // their own directory only.
    Reply open = curl("/", "-H 'Host: open'");
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, "open page");
    EXPECT_EQ(curl("/private/", "-H 'Host: OPEN'").status, 404);
    EXPECT_EQ(asked("/private/"), 2u);
    EXPECT_EQ(asked("/"), 1u);

    // A site named in kswebgtw.conf only later is usable at its next request.
    EXPECT_EQ(curl("/", "-H 'Host: new'").status, 503);
    sleep(1);
    writeConfig("virtual-host = new.example\n");
    EXPECT_EQ(curl("/", "-H 'Host: new'").status, 200);
}

// A body the server asks for arrives in two pieces: the module waits (PENDING) and asks again
// once the read has completed; a body that ends early is taken as it is. (The scripted server
// asks for the body in every answer, so the core gives up after its passes with 503.)
TEST_F(IISModuleTest, RequestBodyInPiecesAndCutShort) {
    ASSERT_TRUE(peer.start(channel, 2, kScript));
    ASSERT_TRUE(startHost());
    const std::string head = "POST /post HTTP/1.1\r\nHost: www.example\r\nContent-Length: 10\r\n"
                             "Connection: close\r\n\r\n";
    std::string whole = pieces({head, "user=", "alice"});
    EXPECT_EQ(whole.compare(0, 12, "HTTP/1.1 503"), 0) << whole.substr(0, 300);
    EXPECT_EQ(asked("/post"), 1u + GTWCore::kMaxPasses);
    EXPECT_GE(said("body user=alice"), 1u);  // both pieces reached the server
    std::string cut = pieces({head, "user="});
    EXPECT_EQ(cut.compare(0, 12, "HTTP/1.1 503"), 0) << cut.substr(0, 300);
    EXPECT_EQ(asked("/post"), 2u * (1u + GTWCore::kMaxPasses));
    EXPECT_GE(said("body user="), 1u);  // what arrived before the end
}

// HTTPS with a client CA: requests without a certificate and with one the CA signed are
// served (as secure requests); a certificate of another CA is refused at the handshake.
TEST_F(IISModuleTest, HttpsWithClientCertificates) {
    const std::string d = root;
    auto make = [&](const std::string& name, const std::string& subject, const std::string& ca) {
        std::string cmd = "cd '" + d + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                          name + ".key -subj '" + subject + "' -out " + name + ".csr 2>/dev/null && ";
        if (ca.empty())
            cmd += "openssl x509 -req -in " + name + ".csr -signkey " + name + ".key -days 2 -out " + name + ".pem 2>/dev/null";
        else
            cmd += "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -days 2 -out " + name + ".pem 2>/dev/null";
        return system(cmd.c_str());
    };
    ASSERT_EQ(make("ca", "/CN=Test CA", ""), 0);
    ASSERT_EQ(make("other", "/CN=Other CA", ""), 0);
    ASSERT_EQ(make("server", "/CN=127.0.0.1", "ca"), 0);
    ASSERT_EQ(make("alice", "/O=Example/CN=alice", "ca"), 0);
    ASSERT_EQ(make("mallory", "/CN=mallory", "other"), 0);
    ASSERT_TRUE(peer.start(channel, 2, kScript));
    ASSERT_TRUE(startHost({"--tls", d + "/server.pem", d + "/server.key", d + "/ca.pem"}));
    ASSERT_NE(tlsPort, 0);
    const std::string https = "https://127.0.0.1:";
    Reply none = curl("/", "-k", https, tlsPort);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "hello page");
    Reply alice = curl("/", "-k --cert " + d + "/alice.pem --key " + d + "/alice.key", https, tlsPort);
    EXPECT_EQ(alice.status, 200);
    EXPECT_EQ(curl("/", "-k --cert " + d + "/mallory.pem --key " + d + "/mallory.key", https, tlsPort).status, 0);
    EXPECT_EQ(curl("/").status, 200);
}

TEST_F(IISModuleTest, ErrorModuleWhileTheServerIsAwayThenService) {
    ASSERT_TRUE(startHost());
    Reply away = curl("/");
    EXPECT_EQ(away.status, 503);
    EXPECT_NE(away.body.find("503"), std::string::npos);

    ASSERT_TRUE(peer.start(channel, 2, kScript));
    Reply back = curl("/");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, "hello page");

    // Stopped again: 503 from the core at once; served again after a restart.
    peer.stop();
    EXPECT_EQ(curl("/").status, 503);
    ASSERT_TRUE(peer.start(channel, 2, kScript));
    EXPECT_EQ(curl("/").status, 200);
}

// Stopped while a request waits for its answer: the host terminates the module only after the
// request is done, so the answer still reaches the client and the host exits cleanly.
TEST_F(IISModuleTest, StopWhileARequestWaitsForItsAnswer) {
    std::ofstream(root + "/www/slow.html") << "slow page";
    ASSERT_TRUE(peer.start(channel, 2, kScript));
    ASSERT_TRUE(startHost());
    Reply slow;
    std::thread client([&] { slow = curl("/slow.html"); });
    for (int i = 0; i < 1000 && asked("/slow.html") == 0; ++i)
        usleep(10 * 1000);
    EXPECT_EQ(asked("/slow.html"), 1u);
    kill(host, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(host, &status, 0), host);
    host = -1;
    client.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "slow page");
}

}  // namespace
