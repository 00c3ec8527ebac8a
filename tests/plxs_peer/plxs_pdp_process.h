// The test policy decision point (plxs_pdp.py) as a child process of a test, steered through
// its /control commands and read through /stats.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace plxs_peer {

class Process {
  public:
    explicit Process(std::filesystem::path dir) : dir_(std::move(dir)) {}
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    // Starts the peer on a free port with the extra arguments; true once it listens.
    bool start(const std::vector<std::string>& extra = {}) {
        std::filesystem::path portFile = dir_ / "pdp.port";
        std::filesystem::remove(portFile);
        std::string script =
            std::string(std::getenv("KS_SOURCE_DIR")) + "/tests/plxs_peer/plxs_pdp.py";
        std::vector<std::string> args = {"python3", script, "--port-file", portFile.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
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
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    std::string url(const char* scheme = "http", const char* host = "127.0.0.1") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port_) +
               "/plxs/authz/services/AuthzService";
    }

    // The answer body of a request to the peer ("" when it did not answer).
    std::string call(const std::string& path, const std::string& json = "") const {
        VRWSOAPUrl u;
        vrwsoap_parse_url("http://127.0.0.1:" + std::to_string(port_) + path, &u);
        VRWSOAPConnection c;
        VRWSOAPHttpResponse r;
        std::string err;
        bool received = false;
        if (!c.post(u, {{"Content-Type", "application/json"}}, json, 10, &r, &err, &received)) {
            return "";
        }
        return r.body;
    }
    void control(const std::string& json) const { call("/control", json); }
    // The last request the peer decided on, as /last gives it (JSON).
    std::string last() const { return call("/last"); }
    // A counter of /stats ("requests"); -1 when the peer did not answer.
    int stat(const std::string& name) const {
        std::string s = call("/stats");
        size_t p = s.find("\"" + name + "\": ");
        return p == std::string::npos ? -1 : std::atoi(s.c_str() + p + name.size() + 4);
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace plxs_peer
