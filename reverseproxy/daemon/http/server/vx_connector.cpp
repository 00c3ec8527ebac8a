#include "reverseproxy/daemon/http/server/vx_connector.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "reverseproxy/daemon/http/server/port_holder.h"
#include "reverseproxy/daemon/http/server/server_trace.h"
#include "reverseproxy/daemon/http/server/shutsock.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/rte_log.h"

using namespace vxserver;

namespace {

constexpr uint32_t kCreateSocket = 0x38AD541A;   // NTXKQ1050E
constexpr uint32_t kBind = 0x38AD541C;           // NTXKQ1052E
constexpr uint32_t kSetOpt = 0x38AD5428;         // NTXKQ1064E
constexpr uint32_t kGetOpt = 0x38AD5429;         // NTXKQ1065E
constexpr uint32_t kThread = 0x38AD51C2;         // NTXKQ0450E
constexpr uint32_t kRoutine = 0x38CF0151;        // NTXWA0337W
constexpr uint32_t kListen = 0x38CF0154;         // NTXWA0340E
constexpr uint32_t kNoMemory = 0x38CF0096;       // NTXWA0150E

std::set<uint64_t>* g_taken_over = nullptr;

[[noreturn]] void fatal_errno(uint32_t msgid, int error) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, msgid, "%d",
            error);
    exit(1);
}

void routine_warning(const char* routine, const char* where, const VxInterface* interface,
                     int error) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kRoutine, "%s%s%s%d%d", routine, where,
            interface->getAddrString(), static_cast<int>(interface->getPhysicalPort()), error);
}

void disable_nagle(int sock, const VxInterface* interface) {
    int error = KSWSocketUtil::setNagle(static_cast<uint64_t>(sock), true);
    if (error != 0) {
        routine_warning("setsockopt", "VxListener::sock_disbale_nagle", interface, error);
    }
}

}  // namespace

vx_entry_handler_t vx_connection_handler = nullptr;

// ---- VxConnector ----

VxConnector::VxConnector(VxListener* listener, int64_t sock, const sockaddr* peer,
                         uint32_t length)
    : m_qop("None"), m_peer(peer, length, true), m_sock(sock), m_listener(listener) {
    server_trace(9, "VxConnector::VxConnector() fd = %d, addr=%s, port=%d",
                 static_cast<int>(sock), m_peer.getAddrString(), m_peer.getPort());
}

VxConnector::~VxConnector() {
    if (m_sock >= 0) {
        int fd = static_cast<int>(m_sock);
        KSWSocketUtil::blocking(static_cast<uint64_t>(m_sock));
        if (vx_cfg.server_intra_connection_timeout > 0 && hasIoError()) {
            server_trace(9, "VxConnector::~VxConnector() reset of fd=%d", fd);
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            client_snoop_note(fd, "Reseting socket.");
            clearNeedsDraining();
        } else {
            server_trace(9, "VxConnector::~VxConnector() clean shutdown of fd=%d", fd);
            ::shutdown(fd, SHUT_WR);
        }
        client_snoop_note(fd, "Closing socket.");
        if (needsDraining()) {
            shutsock_add(m_sock);
        } else {
            ::close(fd);
        }
        m_sock = -1;
    }
    delete m_local;
}

int VxConnector::getPhysicalType() const {
    return getInterface()->getPhysicalType();
}

int VxConnector::getWebType() const {
    return getInterface()->getWebType();
}

VxWorker* VxConnector::getWorker() const {
    return m_listener->getWorker();
}

VxInterface* VxConnector::getInterface() const {
    return m_listener->getInterface();
}

const VxSockInfo* VxConnector::getLocalSockInfo() {
    if (m_local == nullptr && m_sock >= 0) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(static_cast<int>(m_sock), reinterpret_cast<sockaddr*>(&address),
                        &length) == 0) {
            m_local = new VxSockInfo(reinterpret_cast<sockaddr*>(&address), length, true);
        }
    }
    return m_local;
}

void VxCleanupConnector(VxConnector* connector) {
    delete connector;
}

// ---- VxListener ----

VxListener::VxListener(VxWorker* worker, VxInterface* interface)
    : m_worker(worker), m_interface(interface) {}

VxListener::~VxListener() {
    quit();
    if (m_sock >= 0) {
        ::close(static_cast<int>(m_sock));
    }
}

void VxListener::asRootSetup() {
    int sock = socket(m_interface->getAddrFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fatal_errno(kCreateSocket, errno);
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        int error = errno;
        ::close(sock);
        fatal_errno(kSetOpt, error);
    }
    if (m_interface->getAddrFamily() == AF_INET6) {
        // The IPv4 addresses have an interface of their own.
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    disable_nagle(sock, m_interface);
    int size = 0;
    socklen_t size_length = sizeof size;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &size_length) != 0) {
        int error = errno;
        ::close(sock);
        fatal_errno(kGetOpt, error);
    }
    if (size < 8192) {
        size = 8192;
        if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
            int error = errno;
            ::close(sock);
            fatal_errno(kSetOpt, error);
        }
    }
    if (bind(sock, m_interface->getAddrSock(), m_interface->getAddrLen()) != 0) {
        int error = errno;
        if (error == EADDRINUSE && g_taken_over != nullptr &&
            vx_port_held_only_by(m_interface->getAddrSock(), *g_taken_over)) {
            m_sock = sock;
            m_deferred = true;
            return;
        }
        ::close(sock);
        bindFailed(error);
    }
    m_sock = sock;
}

void VxListener::bindDeferred() {
    if (!m_deferred) {
        return;
    }
    // The daemon being replaced has ended, and its sockets with it: a bind that still fails
    // is tried again for a few seconds before the start ends.
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (bind(static_cast<int>(m_sock), m_interface->getAddrSock(),
                 m_interface->getAddrLen()) == 0) {
            m_deferred = false;
            return;
        }
        error = errno;
        if (error != EADDRINUSE) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bindFailed(error);
}

void VxListener::bindFailed(int error) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_FATAL, kBind, "%d%s%d",
            static_cast<int>(m_interface->getPhysicalPort()), m_interface->getAddrString(), error);
    // Not a refusal of the file (a port held may be let go): the process's failure status.
    m_interface->logEntryPlace(VRW_SVC_ERROR | VRW_SVC_ACTION_EXIT_ERROR);
    exit(ks_svc_exit_status());
}

void VxListener::start() {
    int fd = ksw_fd_raise(static_cast<int>(m_sock));
    m_sock = fd;
    ksw_fd_close_on_exec(fd);
    if (::listen(fd, 1024) != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kListen,
                "%s%d%d", m_interface->getAddrString(),
                static_cast<int>(m_interface->getPhysicalPort()), errno);
        exit(1);
    }
    m_handoffEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_handoffEvent < 0) {
        fatal_errno(kThread, errno);
    }
    KSWSocketUtil::nonblocking(static_cast<uint64_t>(fd));
    m_workersAccept = m_worker->watchListener(this);
    try {
        m_thread = std::thread([this] { listenForConnections(); });
    } catch (const std::system_error& e) {
        fatal_errno(kThread, e.code().value());
    }
}

void VxListener::wakeAcceptThread() {
    uint64_t one = 1;
    ssize_t ignored = ::write(m_handoffEvent, &one, sizeof one);
    (void)ignored;
}

void VxListener::stop() {
    m_stopping = 1;
    // Wakes the accept loop and the workers' accepts at once; no connection is accepted
    // after this.
    if (m_sock >= 0) {
        ::shutdown(static_cast<int>(m_sock), SHUT_RD);
    }
    if (m_handoffEvent >= 0) {
        wakeAcceptThread();
    }
}

// Ends the accepts: the accept thread joined, the socket out of the workers' watch set.
void VxListener::quit() {
    stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_workersAccept) {
        m_worker->unwatchListener(this);
        m_workersAccept = false;
    }
    if (m_handoffEvent >= 0) {
        ::close(m_handoffEvent);
        m_handoffEvent = -1;
    }
}

void VxListener::shutdown() {
    if (m_sock >= 0) {
        quit();
        ::close(static_cast<int>(m_sock));
        m_sock = -1;
    }
}

uint16_t VxListener::getBoundPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (m_sock < 0 ||
        getsockname(static_cast<int>(m_sock), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return VxSockInfo(reinterpret_cast<sockaddr*>(&address), length, false).getPort();
}

void vx_listener_take_over(std::set<uint64_t> inodes) {
    delete g_taken_over;
    g_taken_over = inodes.empty() ? nullptr : new std::set<uint64_t>(std::move(inodes));
}

uint32_t vx_listener_retry_pause(uint32_t runs) {
    uint32_t pause = 1;
    for (uint32_t i = 1; i < runs && pause < 60; ++i) {
        pause *= 2;
    }
    return pause < 60 ? pause : 60;
}

VxConnector* VxListener::adopt(int sock, const sockaddr_storage& peer, socklen_t length) {
    sock = ksw_fd_raise(sock);
    client_snoop_note(sock, "Socket opened.");
    ksw_fd_close_on_exec(sock);
    disable_nagle(sock, m_interface);
    KSWSocketUtil::keepalive(static_cast<uint64_t>(sock));
    VxConnector* connector =
        createConnector(sock, reinterpret_cast<const sockaddr*>(&peer), length);
    if (connector == nullptr) {
        ::close(sock);
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kNoMemory,
                "");
        exit(1);
    }
    return connector;
}

VxConnector* VxListener::acceptForWorker(bool* rearm) {
    *rearm = false;
    if (m_stopping != 0) {
        return nullptr;
    }
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int sock = accept4(static_cast<int>(m_sock), reinterpret_cast<sockaddr*>(&peer),
                       &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock < 0) {
        int error = errno;
        if (m_stopping != 0) {
            return nullptr;
        }
        if (error == EAGAIN || error == EINTR) {
            *rearm = true;
            return nullptr;
        }
        routine_warning("accept", "VxListener::listenForConnections", m_interface, error);
        bool delay = false;
        if (!check_socket_error_is_permanent(error, &delay) && !delay) {
            *rearm = true;
            return nullptr;
        }
        // Out of descriptors or a permanent error: the accept thread pauses and retries.
        m_handoff.store(error, std::memory_order_release);
        wakeAcceptThread();
        return nullptr;
    }
    if (m_stopping != 0) {
        ::close(sock);
        return nullptr;
    }
    *rearm = true;
    return adopt(sock, peer, peer_length);
}

void VxListener::listenForConnections() {
    int permanent = 0;
    int last_error = 0;
    uint32_t quiet_runs = 0;
    int fd = static_cast<int>(m_sock);
    // While the workers accept, this thread waits for an error they hand over and then accepts
    // itself until a connection is accepted again or none is waiting.
    bool accepting = !m_workersAccept;
    auto give_back = [this, &accepting] {
        if (m_workersAccept) {
            accepting = false;
            m_worker->rearmListener(this);
        }
    };
    while (m_stopping == 0) {
        int handed = 0;
        if (!accepting) {
            pollfd h{m_handoffEvent, POLLIN, 0};
            poll(&h, 1, 3000);
            if (m_stopping != 0) {
                return;
            }
            uint64_t count = 0;
            ssize_t ignored = ::read(m_handoffEvent, &count, sizeof count);
            (void)ignored;
            handed = m_handoff.exchange(0, std::memory_order_acquire);
            if (handed == 0) {
                continue;
            }
            accepting = true;
            permanent = 0;
        }
        if (permanent >= 10) {
            // Ten permanent errors in a row: say so and try again after a growing pause
            // rather than leave the interface deaf until restart.
            ++quiet_runs;
            uint32_t pause = vx_listener_retry_pause(quiet_runs);
            server_trace(1, "ten permanent accept errors on %s:%d; next try in %u seconds",
                         m_interface->getAddrString(),
                         static_cast<int>(m_interface->getPhysicalPort()), pause);
            routine_warning("accept", "VxListener::listenForConnections", m_interface,
                            last_error);
            for (uint32_t i = 0; i < pause * 10 && m_stopping == 0; ++i) {
                usleep(100000);
            }
            permanent = 0;
            continue;
        }
        int error = handed;
        int sock = -1;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        if (handed == 0) {
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, 3000);
            if (m_stopping != 0) {
                return;
            }
            if (ready == 0) {
                give_back();  // nothing waits: the workers take the next connection
                continue;
            }
            if (ready < 0 || (p.revents & POLLIN) == 0) {
                error = ready < 0 ? errno : EBADF;
                if (error == EINTR) {
                    continue;
                }
                routine_warning("select", "VxListener::listenForConnections", m_interface,
                                error);
            } else {
                sock = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (sock < 0) {
                    error = errno;
                    if (m_stopping != 0) {
                        return;
                    }
                    if (error != EAGAIN && error != EINTR) {
                        routine_warning("accept", "VxListener::listenForConnections",
                                        m_interface, error);
                    }
                }
            }
        }
        if (sock < 0) {
            if (error == EAGAIN && m_workersAccept) {
                give_back();
                continue;
            }
            bool delay = false;
            if (check_socket_error_is_permanent(error, &delay)) {
                ++permanent;
                last_error = error;
            } else if (delay) {
                sleep(1);
            }
            continue;
        }
        permanent = 0;
        quiet_runs = 0;
        VxConnector* connector = adopt(sock, peer, peer_length);
        try {
            if (m_stopping != 0 ||
                m_worker->addEntry(connector, 0, vx_connection_handler, 0) != 0) {
                server_trace(9, "Unable to put connector on worker list, deleting.");
                delete connector;
            }
        } catch (...) {
            VxCleanupConnector(connector);
            throw;
        }
        give_back();
    }
}

bool check_socket_error_is_permanent(int error, bool* delay) {
    bool permanent = false;
    *delay = false;
    switch (error) {
        // The client or the network went away, or the call was interrupted.
        case EINTR:
        case EAGAIN:
        case ECONNRESET:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case EPIPE:
        case 10054:  // the internal connection-reset code
            break;
        // Out of descriptors, buffers or memory: wait for some to be freed.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EBUSY:
            *delay = true;
            break;
        default:
            permanent = true;
            break;
    }
    server_trace(9, "error=%d", error);
    server_trace(9, permanent ? "delay_required=%d permanent=TRUE"
                              : "delay_required=%d permanent=FALSE",
                 *delay ? 1 : 0);
    return permanent;
}
