// The client of negotiate_logins.sh: makes N fresh Kerberos tokens of the cached ticket per
// server beforehand (a replay cache refuses a token it has seen, so each server gets its own
// set), then sends each server its logins, one "Authorization: Negotiate" request per token,
// over C kept-alive connections, and prints the logins per second of each and the ratio.
//   negotiate_client SERVICE N C NAME:PORT:PATH NAME:PORT:PATH
// KS_BENCH_CPU_PIDS="PID,PID;PID" (the first server's processes; the second's): also prints
// the CPU time per login of each server's processes and all their descendants.
#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

std::string b64(const unsigned char* p, size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += t[v >> 18 & 63];
        out += t[v >> 12 & 63];
        out += i + 1 < n ? t[v >> 6 & 63] : '=';
        out += i + 2 < n ? t[v & 63] : '=';
    }
    return out;
}

// A browser's first Negotiate token for the host-based service, from the credential cache.
bool token(const std::string& service, std::string* out) {
    OM_uint32 minor = 0;
    gss_buffer_desc nb{service.size(), const_cast<char*>(service.data())};
    gss_name_t target = GSS_C_NO_NAME;
    gss_import_name(&minor, &nb, GSS_C_NT_HOSTBASED_SERVICE, &target);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc b{0, nullptr};
    OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ctx, target, &kSpnego,
                                           0, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                           nullptr, &b, nullptr, nullptr);
    bool ok = !GSS_ERROR(major) && b.length != 0;
    if (ok)
        *out = b64(static_cast<unsigned char*>(b.value), b.length);
    gss_release_buffer(&minor, &b);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    return ok;
}

struct Server {
    std::string name;
    int port = 0;
    std::string path;
};

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request and its response; the status (0: the connection failed), and whether the
// server keeps the connection.
int exchange(int fd, const std::string& request, bool* keep) {
    for (size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return 0;
        sent += static_cast<size_t>(n);
    }
    std::string in;
    char buf[16384];
    size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return 0;
        in.append(buf, static_cast<size_t>(n));
    }
    const int status = std::atoi(in.c_str() + 9);
    std::string head = in.substr(0, headEnd);
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t p = head.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
    *keep = head.find("\r\nconnection: close") == std::string::npos;
    while (in.size() < headEnd + 4 + length) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return 0;
        in.append(buf, static_cast<size_t>(n));
    }
    return status;
}

double run(const Server& s, const std::vector<std::string>& tokens, int connections,
           int* accepted) {
    std::atomic<size_t> next{0};
    std::atomic<int> ok{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            int fd = -1;
            for (size_t i; (i = next++) < tokens.size();) {
                if (fd < 0)
                    fd = connectTo(s.port);
                if (fd < 0)
                    break;
                bool keep = false;
                const std::string request = "GET " + s.path +
                                            " HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                                            "Negotiate " +
                                            tokens[i] + "\r\n\r\n";
                if (exchange(fd, request, &keep) == 200)
                    ++ok;
                if (!keep) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0)
                close(fd);
        });
    }
    for (auto& t : threads)
        t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *accepted = ok.load();
    return static_cast<double>(tokens.size()) / seconds;
}

// User plus system CPU seconds of a process and its descendants.
double treeCpu(const std::string& pid) {
    double total = 0;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15)
            total += std::strtod(f.c_str(), nullptr);
    total /= static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream tasks("/proc/" + pid + "/task/" + pid + "/children");
    for (std::string child; tasks >> child;)
        total += treeCpu(child);
    return total;
}

double cpuOf(const std::string& pids) {
    double total = 0;
    std::istringstream list(pids);
    for (std::string pid; std::getline(list, pid, ',');)
        total += treeCpu(pid);
    return total;
}

Server parse(const char* text) {
    Server s;
    std::string t = text;
    size_t a = t.find(':');
    size_t b = t.find(':', a + 1);
    s.name = t.substr(0, a);
    s.port = std::atoi(t.substr(a + 1, b - a - 1).c_str());
    s.path = t.substr(b + 1);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SERVICE N C NAME:PORT:PATH NAME:PORT:PATH\n", argv[0]);
        return 2;
    }
    const std::string service = argv[1];
    const size_t n = std::strtoul(argv[2], nullptr, 10);
    const int connections = std::atoi(argv[3]);
    const Server servers[2] = {parse(argv[4]), parse(argv[5])};
    std::vector<std::string> sets[2];
    for (auto& set : sets) {
        set.resize(n);
        for (auto& t : set)
            if (!token(service, &t)) {
                std::fprintf(stderr, "no token for %s (kinit first)\n", service.c_str());
                return 1;
            }
    }
    std::string cpuPids[2];
    if (const char* e = std::getenv("KS_BENCH_CPU_PIDS"); e != nullptr) {
        const std::string list = e;
        const size_t semi = list.find(';');
        cpuPids[0] = list.substr(0, semi);
        cpuPids[1] = semi == std::string::npos ? std::string() : list.substr(semi + 1);
    }
    double rates[2];
    for (int i = 0; i < 2; ++i) {
        int accepted = 0;
        const double cpuBefore = cpuPids[i].empty() ? 0 : cpuOf(cpuPids[i]);
        rates[i] = run(servers[i], sets[i], connections, &accepted);
        std::printf("%-10s %8.0f logins/s (%d of %zu accepted)", servers[i].name.c_str(),
                    rates[i], accepted, n);
        if (!cpuPids[i].empty())
            std::printf(", CPU %.0f us per login",
                        (cpuOf(cpuPids[i]) - cpuBefore) * 1e6 / static_cast<double>(n));
        std::printf("\n");
        if (accepted != static_cast<int>(n)) {
            std::fprintf(stderr, "%s refused logins\n", servers[i].name.c_str());
            return 1;
        }
    }
    std::printf("ratio %s/%s: %.2f (goal: at least 1.0)\n", servers[0].name.c_str(),
                servers[1].name.c_str(), rates[0] / rates[1]);
    return 0;
}
