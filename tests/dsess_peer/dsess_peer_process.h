// The Python test peer of the session server (dsess_peer.py) as a child process of a test,
// steered through its /control commands, and a session-client configuration file naming it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace dsess_peer {

class Process {
  public:
    explicit Process(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(SIGTERM); }

    // Starts the peer (port 0: a free one); true once it listens.
    bool start(int port = 0) {
        std::filesystem::path portFile = dir_ / "port";
        std::filesystem::remove(portFile);
        std::string script =
            std::string(std::getenv("KS_SOURCE_DIR")) + "/tests/dsess_peer/dsess_peer.py";
        std::string portText = std::to_string(port);
        std::string pf = portFile.string();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
            std::vector<std::string> args = {"python3", script, "--port", portText,
                                             "--port-file", pf};
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        if (!vrwtest::eventually([&] { return std::filesystem::exists(portFile); })) {
            return false;
        }
        std::ifstream in(portFile);
        in >> port_;
        return port_ != 0;
    }
    void stop(int sig = SIGTERM) {
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }

    // The JSON answer of a /control command ("" when the peer did not answer).
    std::string control(const std::string& json) const {
        VRWSOAPUrl u;
        vrwsoap_parse_url("http://127.0.0.1:" + std::to_string(port_) + "/control", &u);
        VRWSOAPConnection c;
        VRWSOAPHttpResponse r;
        std::string err;
        bool received = false;
        if (!c.post(u, {{"Content-Type", "application/json"}}, json, 10, &r, &err, &received)) {
            return "";
        }
        return r.body;
    }
    // How many calls of the operation the peer has answered.
    int calls(const std::string& op) const {
        std::string s = control(R"({"cmd":"stats"})");
        size_t p = s.find("\"" + op + "\": ");
        return p == std::string::npos ? 0 : std::atoi(s.c_str() + p + op.size() + 4);
    }
    // The next `times` calls of op answer as steered (mode "result" with the code, "fault",
    // "silent", ...; any other mode answers normally) after `delay` seconds.
    void behave(const std::string& op, const std::string& mode, uint32_t code = 0,
                int times = 1, int delay = 0) const {
        control(R"({"cmd":"behave","op":")" + op + R"(","mode":")" + mode + R"(","code":)" +
                std::to_string(code) + R"(,"times":)" + std::to_string(times) +
                R"(,"delay":)" + std::to_string(delay) + "}");
    }

    // A configuration file with the session client's stanzas naming the peer as cluster c1.
    std::string writeConfig(const std::string& name) const {
        std::filesystem::path file = dir_ / (name + ".conf");
        std::ofstream out(file);
        out << "[dsess]\ndsess-sess-id-pool-size = 4\ndsess-cluster-name = c1\n"
            << "[dsess-cluster]\ntimeout = 5\n"
            << "[dsess-cluster:c1]\nserver = 9,http://127.0.0.1:" << port_
            << "/DSess/services/DSess\nresponse-by = 2\n"
            << "[aznapi-configuration]\nazn-server-name = test-server\n";
        return file.string();
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace dsess_peer
