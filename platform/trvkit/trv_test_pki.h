// Fixtures of the SSL tests and benchmark: a test PKI made with the openssl program in a
// private temporary directory (a CA, servers signed by it, an untrusted server, a client, a
// PKCS#12 key database with labels) and openssl s_server processes on free loopback ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/trvkit/trv_test_util.h"

namespace ssltest {

inline int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string output(const std::string& command) {
    return trvtest::run(command);
}

// The PKI: ca, server (subject kServerSubject), other (another DN), rogue (self-signed), client;
// keydb.p12 holds the client's key as "client" and the CA as "ca", password "secret".
class Pki {
  public:
    static constexpr const char* kServerSubject = "/C=US/O=Test Org/OU=Web/CN=server.example";
    static constexpr const char* kPassword = "secret";

    Pki() : dir(tmp_.path("")) {
        dir.pop_back();  // the trailing "/"
        ok = dir.size() > 1 && make();
    }
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The key file (owner-only, 64 hexadecimal digits) that the tests' stashes are sealed under.
    std::string stash_key() const { return path("stash.key"); }
    // The subject as `openssl x509 -subject -nameopt RFC2253` prints it.
    std::string rfc2253(const std::string& cert) const {
        std::string s = output("openssl x509 -noout -subject -nameopt RFC2253 -in " + path(cert));
        if (s.rfind("subject=", 0) == 0) {
            s = s.substr(8);
        }
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }
    // Makes the key database of a key and certificate, with the CA as "ca".
    bool keydb(const std::string& out, const std::string& name, const std::string& label) const {
        return sh("cd " + dir + " && openssl pkcs12 -export -name " + label + " -inkey " + name +
                  ".key -in " + name + ".pem -certfile ca.pem -caname ca -passout pass:" +
                  kPassword + " -out " + out) == 0;
    }

  private:
    trvtest::TempDir tmp_;

  public:
    std::string dir;
    bool ok = false;

  private:
    bool sign(const std::string& name, const std::string& subject) {
        return sh("cd " + dir + " && openssl req -newkey rsa:2048 -nodes -keyout " + name +
                  ".key -subj '" + subject + "' -out " + name + ".csr") == 0 &&
               sh("cd " + dir + " && openssl x509 -req -in " + name +
                  ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out " +
                  name + ".pem") == 0;
    }
    bool make() {
        FILE* f = std::fopen(path("ext.cnf").c_str(), "w");
        if (f == nullptr) {
            return false;
        }
        std::fputs("basicConstraints=CA:FALSE\nsubjectAltName=DNS:server.example,IP:127.0.0.1\n",
                   f);
        std::fclose(f);
        return sh("cd " + dir +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                  "-subj '/O=Test Org/CN=Test CA' -days 2") == 0 &&
               sign("server", kServerSubject) &&
               sign("other", "/C=US/O=Other Org/CN=other.example") &&
               sign("client", "/O=Test Org/CN=client") &&
               sh("cd " + dir +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem "
                  "-subj '/CN=rogue.example' -days 2") == 0 &&
               keydb("keydb.p12", "client", "client") &&
               sh("cd " + dir + " && (umask 077 && openssl rand -hex 32 > stash.key)") == 0;
    }
};

// An openssl s_server (or another openssl server command) on a free loopback port, stopped
// when the object goes. Its standard input stays open and silent; its output goes to a file.
class Server {
  public:
    // args follow "openssl"; "-accept 127.0.0.1:0" is added.
    Server(const std::string& dir, const std::vector<std::string>& args) {
        log = dir + "/server." + std::to_string(counter()++) + ".log";
        int in[2];
        if (pipe(in) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            close(in[1]);
            if (chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            std::vector<std::string> all = {"openssl"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back("-accept");
            all.push_back("127.0.0.1:0");
            std::vector<char*> argv;
            for (std::string& a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::string text = readLog();
            size_t at = text.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos) {
                port = std::atoi(text.c_str() + at + 17);
            } else {
                usleep(20000);
            }
        }
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (stdin_ >= 0) {
            close(stdin_);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string readLog() const { return output("cat " + log); }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    pid_t pid = -1;
    int port = 0;
    std::string log;

  private:
    static int& counter() {
        static int c = 0;
        return c;
    }
    int stdin_ = -1;
};

}  // namespace ssltest
