#include "sessionserver/server/ksk_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/pid_file.h"
#include "platform/ksutil/secret_file.h"
#include "platform/trvkit/trv_ssl.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "sessionserver/core/vrs_cmd_line.h"
#include "sessionserver/core/vrs_util.h"
#include "sessionserver/server/ksk_admin.h"
#include "sessionserver/server/ksk_config.h"
#include "sessionserver/server/ksk_service.h"

namespace {

constexpr const char* kServicePath = "/DSess/services/DSess";
constexpr size_t kMaxHead = 16384;
constexpr int kIdleSeconds = 120;
// Exit statuses: the stanza file refused (a restart cannot mend it), a usage error, and every
// other failure of the start (a port or PID file another process holds, a file that cannot be
// written: a later start may succeed).
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

std::atomic<bool> g_stop{false};
int g_wakePipe[2] = {-1, -1};

void on_signal(int) {
    g_stop = true;
    if (g_wakePipe[1] >= 0) {
        char c = 1;
        ssize_t n = write(g_wakePipe[1], &c, 1);
        (void)n;
    }
}

// A thread that never takes the stop signals: they go to the main thread, and a connection's
// reads and writes (a long poll's answer among them) are never cut short by them.
template <typename F>
std::thread quiet_thread(F f) {
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    std::thread t(std::move(f));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

// The daemon's catalogue messages (component wsc, sub-component core).
constexpr uint32_t kMsgNoMemory = 0x38C52097;
constexpr uint32_t kMsgSystemCall = 0x38C5209C;  // routine, errno
constexpr uint32_t kMsgOpenFile = 0x38C520A2;    // file, errno
constexpr uint32_t kMsgConfigRefused = 0x38C52258;
constexpr uint32_t kMsgPlainHttp = 0x38C52259;
constexpr uint32_t kMsgAnyClient = 0x38C5225A;
constexpr uint32_t kMsgStore = 0x38C5225B;
constexpr uint32_t kMsgNotStarted = 0x38C5225C;
constexpr uint32_t kMsgNoPassword = 0x38C5225D;
constexpr uint32_t kMsgServing = 0x38C5225E;  // realm, port, store
constexpr uint32_t kMsgStopped = 0x38C5225F;
constexpr uint32_t kMsgStoreLost = 0x38C52260;     // address
constexpr uint32_t kMsgStoreBack = 0x38C52261;     // address
constexpr uint32_t kMsgBasicRefused = 0x38C52262;  // peer, stanza file
constexpr uint32_t kMsgSharedName = 0x38C52263;    // instance, replica set, name, other
constexpr uint32_t kMsgStoreOpen = 0x38C52264;     // address
constexpr uint32_t kMsgStoreRefused = 0x38C52265;  // address, Redis's answer

#define KSK_SAY(severity, id, types, ...)                                                       \
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, types, VRKSV_SVC_CORE, \
                            severity, id __VA_OPT__(, ) __VA_ARGS__)

// Routes every severity to the log file: after `messages` records it moves to the next of
// `generations` files beside it (log-file.1 ...), and each start begins a fresh file. A file
// the daemon cannot write is refused here, since the routes drop what they cannot write.
bool route_to_log_file(const std::string& file, int generations, int messages) {
    // Rotating renames the file, so its directory must be writable as well as the file.
    std::filesystem::path dir = std::filesystem::path(file).parent_path();
    if (access(dir.empty() ? "." : dir.c_str(), W_OK) != 0 ||
        (access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0)) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgOpenFile, "%s%d", file.c_str(), errno);
        return false;
    }
    std::string spec =
        "*:TEXTFILE." + std::to_string(generations) + "." + std::to_string(messages) + ":" + file;
    uint32_t st = 0;
    vrs_svc_routing(spec.c_str(), &st);
    if (st != 0) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgOpenFile, "%s%d", file.c_str(), EINVAL);
        return false;
    }
    return true;
}

// One connection's byte stream, plain or TLS.
class Stream {
  public:
    Stream(int fd, trv_handle conn) : fd_(fd), conn_(conn) {}
    ~Stream() {
        if (conn_ != nullptr) {
            trv_secure_soc_close(&conn_);
        }
    }
    int read(char* buf, int size) {
        if (conn_ == nullptr) {
            ssize_t n = ::recv(fd_, buf, static_cast<size_t>(size), 0);
            return n < 0 ? -1 : static_cast<int>(n);
        }
        int n = 0;
        return trv_secure_soc_read(conn_, buf, size, &n) == 0 ? n : -1;
    }
    bool write(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            int n = 0;
            if (conn_ == nullptr) {
                ssize_t w = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (w <= 0) {
                    return false;
                }
                n = static_cast<int>(w);
            } else if (trv_secure_soc_write(conn_, data.data() + done,
                                            static_cast<int>(data.size() - done), &n) != 0 ||
                       n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
    trv_handle conn_;
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::string soapAction;
    std::string authorization;
    std::string body;
    bool keepAlive = true;
};

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

enum class ReadResult { ok, closed, bad, tooLarge };

// Reads one request; `pending` carries bytes past it to the next one.
ReadResult read_request(Stream& s, std::string& pending, size_t maxBody, HttpRequest* r) {
    char buf[16384];
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead) {
            return ReadResult::tooLarge;
        }
        int n = s.read(buf, sizeof buf);
        if (n <= 0) {
            return pending.empty() ? ReadResult::closed : ReadResult::bad;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
        return ReadResult::bad;
    }
    r->method = first.substr(0, sp1);
    r->path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = first.substr(sp2 + 1);
    r->keepAlive = version == "HTTP/1.1";
    long long length = -1;
    bool expectContinue = false;
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? head.size() : e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return ReadResult::bad;
        }
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            char* end = nullptr;
            errno = 0;
            long long v = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || v < 0 || length >= 0) {
                return ReadResult::bad;
            }
            length = v;
        } else if (name == "transfer-encoding") {
            return ReadResult::bad;  // the client sends lengths; chunks are refused
        } else if (name == "authorization") {
            r->authorization = value;
        } else if (name == "expect") {
            expectContinue = lower(value) == "100-continue";
        } else if (name == "soapaction") {
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            r->soapAction = value;
        } else if (name == "connection") {
            std::string v = lower(value);
            if (v == "close") {
                r->keepAlive = false;
            } else if (v == "keep-alive") {
                r->keepAlive = true;
            }
        }
    }
    if (length < 0) {
        length = 0;
    }
    if (static_cast<unsigned long long>(length) > maxBody) {
        return ReadResult::tooLarge;
    }
    if (expectContinue && pending.size() < static_cast<size_t>(length) &&
        !s.write("HTTP/1.1 100 Continue\r\n\r\n")) {
        return ReadResult::bad;
    }
    while (pending.size() < static_cast<size_t>(length)) {
        int n = s.read(buf, sizeof buf);
        if (n <= 0) {
            return ReadResult::bad;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
    r->body = pending.substr(0, static_cast<size_t>(length));
    pending.erase(0, static_cast<size_t>(length));
    return ReadResult::ok;
}

std::string http_answer(int status, const std::string& body, bool close) {
    const char* reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                         : status == 405 ? "Method Not Allowed"
                         : status == 413 ? "Payload Too Large"
                         : status == 400 ? "Bad Request"
                         : status == 401 ? "Unauthorized"
                                         : "Internal Server Error";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (close) {
        out += "Connection: close\r\n";
    }
    if (status == 401) {
        out += "WWW-Authenticate: Basic realm=\"ksksvd\"\r\n";
    }
    out += "\r\n";
    return out + body;
}

// Compares in a time that depends on the lengths only.
bool same(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// HTTP Basic against the user and the salted hash of the stanza file. The hash is slow on
// purpose, so the few Authorization headers last verified are remembered (in this process's
// memory only) and a client's later requests are compared with them.
class BasicCheck {
  public:
    BasicCheck(std::string user, std::string hash)
        : user_(std::move(user)), hash_(std::move(hash)) {}
    bool enabled() const { return !user_.empty(); }

    bool accepts(const std::string& header) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& v : verified_) {
                if (same(v, header)) {
                    return true;
                }
            }
        }
        if (header.size() > 1024 || header.compare(0, 6, "Basic ") != 0) {
            return false;
        }
        std::string b64 = header.substr(6);
        std::string pair(b64.size() * 3 / 4 + 4, '\0');
        uint32_t len = 0;
        vrs_base64_std_decode(b64.data(), static_cast<uint32_t>(b64.size()),
                              reinterpret_cast<unsigned char*>(pair.data()), &len);
        pair.resize(len);
        size_t colon = pair.find(':');
        bool ok = colon != std::string::npos && pair.compare(0, colon, user_) == 0 &&
                  colon == user_.size() && ksreg::verify_password(pair.substr(colon + 1), hash_);
        std::fill(pair.begin(), pair.end(), '\0');
        if (ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (verified_.size() == kRemembered) {
                verified_.erase(verified_.begin());
            }
            verified_.push_back(header);
        }
        return ok;
    }

  private:
    static constexpr size_t kRemembered = 16;
    const std::string user_;
    const std::string hash_;
    std::mutex mutex_;
    std::vector<std::string> verified_;
};

KskAdminConfig admin_config(const KskConfig& c) {
    KskAdminConfig a;
    a.group = c.adminGroup;
    a.realm = c.service.realm;
    a.replicaSets = c.service.replicaSets;
    a.keyLifetime = c.keyLifetime;
    a.limits = c.service.limits;
    return a;
}

// The service's settings with its warnings routed to the daemon's messages.
KskServiceConfig service_config(const KskConfig& c) {
    KskServiceConfig s = c.service;
    s.sharedReplicaName = [](const std::string& set, const std::string& replica,
                             const std::string& instance, const std::string& other) {
        KSK_SAY(VRS_SVC_SEV_WARNING, kMsgSharedName, "%s%s%s%s", instance.c_str(), set.c_str(),
                replica.c_str(), other.c_str());
    };
    return s;
}

class Server {
  public:
    Server(KskConfig config, KskStore& store, std::string configFile)
        : configFile_(std::move(configFile)),
          config_(std::move(config)),
          service_(store, service_config(config_)),
          admin_(store, admin_config(config_)),
          basic_(config_.basicUser, config_.basicHash) {}
    ~Server() {
        if (env_ != nullptr) {
            trv_environment_close(&env_);
        }
        if (listen_ >= 0) {
            close(listen_);
        }
    }

    bool start(std::string* error) {
        if (!config_.allowPlainHttp && !openTls(error)) {
            return false;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* ai = nullptr;
        std::string port = std::to_string(config_.listenPort);
        int rc = getaddrinfo(config_.listenHost.c_str(), port.c_str(), &hints, &ai);
        if (rc != 0) {
            *error = "cannot resolve " + config_.listenHost + ": " + gai_strerror(rc);
            return false;
        }
        listen_ = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (listen_ >= 0) {
            setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        bool ok = listen_ >= 0 && bind(listen_, ai->ai_addr, ai->ai_addrlen) == 0 &&
                  ::listen(listen_, 128) == 0;
        freeaddrinfo(ai);
        if (!ok) {
            *error =
                "cannot listen on " + config_.listenHost + ":" + port + ": " + std::strerror(errno);
            return false;
        }
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        bound_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        return true;
    }
    int port() const { return bound_; }

    // Accepts until a stop signal; then answers the open long polls and ends the connections.
    void run() {
        while (!g_stop) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {g_wakePipe[0], POLLIN, 0}};
            if (poll(p, 2, 1000) <= 0 || (p[0].revents & POLLIN) == 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            reap();
            if (connections_.size() >= static_cast<size_t>(config_.maxConnections)) {
                close(fd);  // over the bound: the client retries or fails over
                continue;
            }
            auto& c = connections_.emplace_back();
            c.fd = fd;
            c.peer = peer_address(from);
            Connection* cp = &c;
            c.thread = quiet_thread([this, cp] { serve(cp); });
        }
        service_.stop();
        // Polls and requests in progress finish; idle connections are closed under them.
        for (int i = 0; i < 100; ++i) {
            bool busy = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (Connection& c : connections_) {
                    busy = busy || c.busy;
                }
            }
            if (!busy) {
                break;
            }
            usleep(50000);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Connection& c : connections_) {
                if (!c.done) {
                    shutdown(c.fd, SHUT_RDWR);
                }
            }
        }
        // No thread is made any more: the list is walked without the lock, which the
        // connections take to finish.
        for (Connection& c : connections_) {
            c.thread.join();
        }
        connections_.clear();
    }

  private:
    struct Connection {
        int fd = -1;
        std::string peer;  // the client's address, without its port
        std::atomic<bool> busy{false};
        std::atomic<bool> done{false};
        std::thread thread;
    };

    bool openTls(std::string* error) {
        int rc = trv_environment_open(&env_);
        auto set_buffer = [&](int id, const std::string& v) {
            if (rc == 0 && !v.empty()) {
                rc = trv_attribute_set_buffer(env_, id, v.c_str(), 0);
            }
        };
        auto set_enum = [&](int id, int v) {
            if (rc == 0) {
                rc = trv_attribute_set_enum(env_, id, v);
            }
        };
        // With ssl-client-cert, every client presents a certificate that the key database's
        // CAs vouch for.
        set_enum(TRV_SESSION_TYPE,
                 config_.clientCert ? TRV_SERVER_SESSION_WITH_CL_AUTH : TRV_SERVER_SESSION);
        set_enum(TRV_PROTOCOL_TLSV1, TRV_PROTOCOL_TLSV1_OFF);
        set_enum(TRV_PROTOCOL_TLSV11, TRV_PROTOCOL_TLSV11_OFF);
        set_buffer(TRV_KEYRING_FILE, config_.keyFile);
        set_buffer(TRV_KEYRING_STASH_FILE, config_.stashFile);
        set_buffer(TRV_KEYRING_LABEL, config_.keyLabel);
        if (rc == 0) {
            rc = trv_environment_init(env_);
        }
        if (rc != 0) {
            *error = "cannot open the key database " + config_.keyFile + ": " + trv_strerror(rc);
            return false;
        }
        return true;
    }

    // Joins the threads of connections that have ended (with the lock held).
    void reap() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                it->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void serve(Connection* c) {
        timeval tv{kIdleSeconds, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        trv_handle conn = nullptr;
        if (env_ != nullptr && !handshake(c->fd, &conn)) {
            if (conn != nullptr) {
                trv_secure_soc_close(&conn);
            }
            finish(c);
            return;
        }
        {
            Stream s(c->fd, conn);
            std::string pending;
            while (true) {
                HttpRequest r;
                ReadResult rr = read_request(s, pending, service_.limits().maxEnvelope, &r);
                if (rr == ReadResult::closed) {
                    break;
                }
                c->busy = true;
                if (rr != ReadResult::ok) {
                    s.write(http_answer(
                        rr == ReadResult::tooLarge ? 413 : 400,
                        ksk_fault_envelope(rr == ReadResult::tooLarge ? "the request is too large"
                                                                      : "malformed HTTP request"),
                        true));
                    break;
                }
                KskAnswer a;
                if (r.path != kServicePath && r.path != KSK_ADMIN_PATH) {
                    a.status = 404;
                    a.fault = true;
                    a.body = ksk_fault_envelope("no service at " + r.path.substr(0, 200));
                } else if (basic_.enabled() && !basic_.accepts(r.authorization)) {
                    loginRefused(c->peer);
                    a.status = 401;
                    a.fault = true;
                    a.body = ksk_fault_envelope("the client is not authenticated");
                } else if (r.method != "POST") {
                    a.status = 405;
                    a.fault = true;
                    a.body = ksk_fault_envelope("the service takes POST");
                } else if (r.path == KSK_ADMIN_PATH) {
                    // Over TLS with ssl-client-cert every connection came with a vouched
                    // certificate; plain HTTP vouches for no client.
                    a = admin_.handle(r.body, config_.clientCert && !config_.allowPlainHttp);
                } else {
                    a = service_.handle(r.body, r.soapAction);
                }
                bool close = a.fault || !r.keepAlive || g_stop;
                bool sent = s.write(http_answer(a.status, a.body, close));
                c->busy = false;
                if (!sent || close) {
                    break;
                }
            }
        }
        finish(c);
    }

    bool handshake(int fd, trv_handle* conn) {
        if (trv_secure_soc_open(env_, conn) != 0 ||
            trv_attribute_set_numeric_value(*conn, TRV_FD, fd) != 0 ||
            trv_secure_soc_init(*conn) != 0) {
            return false;
        }
        if (!config_.clientCert) {
            return true;
        }
        // The certificate request is optional in the handshake: one must have come.
        trv_cert_data_elem* elems = nullptr;
        int count = 0;
        if (trv_attribute_get_cert_info(*conn, TRV_PARTNER_CERT_INFO, &elems, &count) != 0 ||
            count == 0) {
            return false;
        }
        return true;
    }

    static std::string peer_address(const sockaddr_storage& a) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* raw =
            a.ss_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr);
        inet_ntop(a.ss_family == AF_INET6 ? AF_INET6 : AF_INET, raw, text, sizeof text);
        return text;
    }

    // A refused Basic login is logged with the client's address, at most once a minute for
    // each address: a member with the wrong password retries every second.
    void loginRefused(const std::string& peer) {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(refusedMutex_);
            auto it = refusedAt_.find(peer);
            if (it != refusedAt_.end() && now - it->second < std::chrono::minutes(1)) {
                return;
            }
            if (refusedAt_.size() >= kRefusedPeers) {
                refusedAt_.clear();  // a flood of addresses cannot grow the table
            }
            refusedAt_[peer] = now;
        }
        KSK_SAY(VRS_SVC_SEV_WARNING, kMsgBasicRefused, "%s%s", peer.c_str(), configFile_.c_str());
    }

    // Under the lock, so that the stop never shuts down a descriptor already closed here.
    void finish(Connection* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->busy = false;
        c->done = true;
    }

    static constexpr size_t kRefusedPeers = 1024;
    const std::string configFile_;
    KskConfig config_;
    KskService service_;
    KskAdminService admin_;
    BasicCheck basic_;
    trv_handle env_ = nullptr;
    int listen_ = -1;
    int bound_ = 0;
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::mutex refusedMutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> refusedAt_;
};

// Rolls the signing key whenever it has been current for its lifetime.
void roll_keys(KskStore& store, int lifetime) {
    while (!g_stop) {
        KskKeys k;
        if (store.keys(&k) == KskStoreStatus::ok && std::time(nullptr) - k.createdAt >= lifetime) {
            store.rollKey(k.current.id, &k);
        }
        for (int i = 0; i < 10 && !g_stop; ++i) {
            usleep(100000);
        }
    }
}

bool write_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    // Owner and group only, whatever the umask.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return false;
    }
    const std::string line = text + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (close(fd) != 0 || !written) {
        return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void say_pid_file_held(const std::string& pidFile, pid_t holder) {
    std::string why = "the PID file " + pidFile + " is held by the running daemon";
    if (holder > 0) {
        why += " (PID " + std::to_string(holder) + ")";
    }
    KSK_SAY(VRS_SVC_SEV_ERROR, kMsgNotStarted, "%s", why.c_str());
}

// False, with the message, while a daemon holds the PID file's lock.
bool pid_file_free(const std::string& pidFile) {
    pid_t holder = ks_pid_file_holder(pidFile.c_str());
    if (holder == 0) {
        return true;
    }
    say_pid_file_held(pidFile, holder);
    return false;
}

// Leaves the terminal in a child of a new session. The parent returns only when the child has
// written its PID and port files (it then writes a byte to *ready) or has ended, with the exit
// status 0 or the child's, so that the command that started the daemon finds the files at once
// and fails when the start failed. False when no child could be made.
bool detach(int* ready) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        setsid();
        *ready = fds[1];
        return true;
    }
    close(fds[1]);
    char byte = 0;
    ssize_t n;
    do {
        n = read(fds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : kExitFailed);
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: ksksvd -config FILE [-foreground]\n"
                 "       ksksvd -hash-password < PASSWORD\n"
                 "  -config FILE     the daemon's stanza file\n"
                 "  -foreground      stay attached to the terminal\n"
                 "  -hash-password   print the hash of the password on standard input, for\n"
                 "                   basic-auth-passwd-hash\n"
                 "  -help            this text\n");
}

}  // namespace

int ksk_daemon_main(int argc, char** argv) {
    vrsmsg_init("ksksvd", 1);
    VRSCmdLine cmd;
    if (cmd.initialize(argc, argv) != 0) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgNoMemory, "");
        return kExitFailed;
    }
    VRSStringRef value;
    if (cmd.findOption(VRSString("help"), value) == 0 ||
        cmd.findOption(VRSString("-help"), value) == 0 ||
        cmd.findOption(VRSString("?"), value) == 0) {
        usage(stdout);
        return 0;
    }
    // The hash of a password read from standard input, for basic-auth-passwd-hash.
    if (cmd.findOption(VRSString("hash-password"), value) == 0) {
        if (value.getLen() != 0 || cmd.getNumOptions() != 1 ||
            cmd.duplicateOptions().count() != 0) {
            usage(stderr);
            return kExitUsage;
        }
        std::string password;
        if (!std::getline(std::cin, password) || password.empty()) {
            KSK_SAY(VRS_SVC_SEV_ERROR, kMsgNoPassword, "");
            return 1;
        }
        std::printf("%s\n", ksreg::hash_password(password).c_str());
        std::fill(password.begin(), password.end(), '\0');
        return 0;
    }
    // -config takes a file, -foreground nothing; any other option, a repeated one or a value
    // where none belongs is a usage error.
    std::string configFile;
    if (cmd.findOption(VRSString("config"), value) == 0) {
        configFile.assign(value.getData(), value.getLen());
        cmd.validated(VRSStringRef("config"));
    }
    bool foreground = cmd.findOption(VRSString("foreground"), value) == 0;
    if (foreground && value.getLen() == 0) {
        cmd.validated(VRSStringRef("foreground"));
    }
    if (configFile.empty() || cmd.invalidOptions().count() != 0 ||
        cmd.duplicateOptions().count() != 0) {
        usage(stderr);
        return kExitUsage;
    }
    KskConfig config;
    std::string error;
    if (!ksk_read_config(configFile, &config, &error)) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgConfigRefused, "%s", error.c_str());
        return kExitRefused;
    }
    // A daemon that runs on this PID file (another port, the same stanza file) is said before
    // anything is touched: the log that each start rotates, the PID and port files.
    if (!config.pidFile.empty() && !pid_file_free(config.pidFile)) {
        return kExitFailed;
    }
    if (!config.logFile.empty() &&
        !route_to_log_file(config.logFile, config.logGenerations, config.logMessages)) {
        return kExitFailed;
    }
    if (config.allowPlainHttp) {
        KSK_SAY(VRS_SVC_SEV_WARNING, kMsgPlainHttp, "");
    } else if (!config.clientCert && config.basicUser.empty()) {
        KSK_SAY(VRS_SVC_SEV_WARNING, kMsgAnyClient, "");
    }
    std::unique_ptr<KskStore> store;
    if (config.storeType == "redis") {
        std::string warning;
        std::string address = config.storeAddress;
        // Any local account, or any host that reaches the port, may read and change the store.
        if (config.storePassword.empty() && address.rfind("unix:", 0) != 0) {
            KSK_SAY(VRS_SVC_SEV_WARNING, kMsgStoreOpen, "%s", address.c_str());
        }
        store = ksk_redis_store(
            config.storeAddress, {config.storeUser, config.storePassword}, config.service.realm,
            config.sessionLifetime, &warning, &error,
            [address](bool answers, const std::string& refusal) {
                if (answers) {
                    KSK_SAY(VRS_SVC_SEV_NOTICE, kMsgStoreBack, "%s", address.c_str());
                } else if (!refusal.empty()) {
                    KSK_SAY(VRS_SVC_SEV_ERROR, kMsgStoreRefused, "%s%s", address.c_str(),
                            refusal.c_str());
                } else {
                    KSK_SAY(VRS_SVC_SEV_WARNING, kMsgStoreLost, "%s", address.c_str());
                }
            });
        ks_wipe_secret(&config.storePassword);
        if (!store) {
            KSK_SAY(VRS_SVC_SEV_ERROR, kMsgNotStarted, "%s", error.c_str());
            return 1;
        }
        if (!warning.empty()) {
            KSK_SAY(VRS_SVC_SEV_WARNING, kMsgStore, "%s", warning.c_str());
        }
    } else {
        store = ksk_memory_store(config.sessionLifetime);
    }
    if (pipe2(g_wakePipe, O_CLOEXEC) != 0) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgSystemCall, "%s%d", "pipe2", errno);
        return kExitFailed;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The daemon rotates its own log and reads its files at start only: no other signal has
    // anything to do, and none may end it.
    for (int sig : {SIGPIPE, SIGHUP, SIGUSR1, SIGUSR2}) {
        signal(sig, SIG_IGN);
    }
    int keyLifetime = config.keyLifetime;
    std::string realm = config.service.realm;
    const std::string storeText = config.storeType == "redis"
                                      ? "redis at " + config.storeAddress
                                      : "memory (this daemon's own: its sessions end with it)";
    std::string pidFile = config.pidFile;
    std::string portFile = config.portFile;
    Server server(std::move(config), *store, configFile);
    if (!server.start(&error)) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgNotStarted, "%s", error.c_str());
        return kExitFailed;
    }
    int ready = -1;
    if (!foreground && !detach(&ready)) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgSystemCall, "%s%d", "fork", errno);
        return kExitFailed;
    }
    // Locked while the daemon runs (a lock does not pass to the detached child: taken here).
    int pidFd = -1;
    if (!pidFile.empty()) {
        pid_t holder = 0;
        pidFd = ks_pid_file_lock(pidFile.c_str(), &holder);
        if (pidFd < 0 && errno == EAGAIN) {
            say_pid_file_held(pidFile, holder);
            return kExitFailed;
        }
        if (pidFd < 0) {
            KSK_SAY(VRS_SVC_SEV_ERROR, kMsgOpenFile, "%s%d", pidFile.c_str(), errno);
            return kExitFailed;
        }
    }
    if (!portFile.empty() && !write_file(portFile, std::to_string(server.port()))) {
        KSK_SAY(VRS_SVC_SEV_ERROR, kMsgOpenFile, "%s%d", portFile.c_str(), errno);
        return kExitFailed;
    }
    if (ready >= 0) {
        // The command that started the daemon may return now.
        char ok = 0;
        ssize_t n = write(ready, &ok, 1);
        (void)n;
        close(ready);
    }
    KSK_SAY(VRS_SVC_SEV_NOTICE, kMsgServing, "%s%d%s", realm.c_str(), server.port(),
            storeText.c_str());
    std::thread roller;
    if (keyLifetime > 0) {
        roller = quiet_thread([&] { roll_keys(*store, keyLifetime); });
    }
    server.run();
    if (roller.joinable()) {
        roller.join();
    }
    if (pidFd >= 0) {
        // Only the file this daemon locked goes, never one that has taken its place.
        if (ks_pid_file_is(pidFd, pidFile.c_str())) {
            unlink(pidFile.c_str());
        }
        close(pidFd);
    }
    KSK_SAY(VRS_SVC_SEV_NOTICE, kMsgStopped, "");
    return 0;
}
