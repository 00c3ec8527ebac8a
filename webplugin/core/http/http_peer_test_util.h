// Test helpers for real HTTP peers: whether a program is installed, running a command for its
// output, a temporary directory, a free port and a peer server run for the test, and a loopback listener on a port of its own that records
// each request it receives (head and Content-Length body) and answers it: a path it was given a
// page for with that page, the path "/" with a redirect that sets two cookies, everything else
// with a small page.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace gtw_peer_test {

inline bool haveProgram(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}
inline std::string tempDir(const char* tag) {
    std::string pattern = ::testing::TempDir() + "/gtw_" + tag + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// A free loopback port (bound and released; the caller binds it next).
inline int probePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A peer program run as this test's own process group, stopped with the object; the
// constructor waits until the port accepts connections.
class Server {
  public:
    Server(std::vector<std::string> argv, int port) {
        std::vector<char*> args;
        for (auto& s : argv) {
            args.push_back(s.data());
        }
        args.push_back(nullptr);
        // A process group of its own: apache2 signals its whole group when it stops.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&m_pid, args[0], nullptr, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            m_pid = -1;
            return;
        }
        for (int i = 0; i < 100 && !accepting(port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Server() {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    bool started() const { return m_pid > 0; }

  private:
    pid_t m_pid = -1;
};

class Listener {
  public:
    // pages: path -> HTML page in UTF-8, answered to a GET of that path (a page that is a whole
    // response, starting "HTTP/", is sent as it stands).
    explicit Listener(std::map<std::string, std::string> pages = {}) : m_pages(std::move(pages)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 16);
        m_thread = std::thread([this] { serve(); });
    }
    ~Listener() {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

  private:
    void serve() {
        while (!m_stop) {
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::string data;
            char buf[8192];
            while (data.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                data.append(buf, static_cast<size_t>(n));
            }
            size_t end = data.find("\r\n\r\n");
            size_t length = data.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end) {
                size_t want = end + 4 + std::stoul(data.substr(length + 16));
                while (data.size() < want) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) {
                        break;
                    }
                    data.append(buf, static_cast<size_t>(n));
                }
            }
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_requests.push_back(data);
            }
            std::string answer;
            for (const auto& [path, page] : m_pages) {
                if (data.rfind("GET " + path + " ", 0) == 0)
                    answer = page.rfind("HTTP/", 0) == 0
                                 ? page
                                 : "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                   "Content-Length: " + std::to_string(page.size()) +
                                       "\r\nConnection: close\r\n\r\n" + page;
            }
            if (answer.empty())
                answer =
                data.rfind("GET / ", 0) == 0
                    ? "HTTP/1.1 302 Found\r\nLocation: /next?x=1&y=a+b\r\n"
                      "Set-Cookie: sid=abc123; Path=/; HttpOnly\r\n"
                      "Set-Cookie: pref=\"dark\"; Path=/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 11\r\n"
                      "Connection: close\r\n\r\n<p>done</p>";
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::map<std::string, std::string> m_pages;
    std::thread m_thread;
};

}  // namespace gtw_peer_test
