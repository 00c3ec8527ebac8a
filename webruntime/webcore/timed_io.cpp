/*
 * Moves bytes over sockets with a limit on each wait, and opens TCP connections. Reads and writes
 * share one loop that tries the transfer first and waits only when the socket would block. A wait
 * either parks through a hook or blocks in poll, which can count the waiting thread and call
 * another hook. The hooks and the counter are kept per thread, so they have to be installed on the
 * thread that does the waiting.
 */
#include "webruntime/webcore/timed_io.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/sock_error.h"

namespace {

constexpr uint32_t kRoutineFailed = 0x38CF0131;  // NTXWA0305E

std::atomic<bool> g_use_select{false};

// Sets the socket error and errno together, so a caller sees a reset whichever of the two it
// checks.
void set_reset() {
    ksw_sock_set_error(KSW_SOCK_ECONNRESET);
    errno = ECONNRESET;
}

void warn(const char* routine, const char* op, int code) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kRoutineFailed, "%s%s%ld", routine, op,
            static_cast<long>(code));
}

// Converts to poll's milliseconds, with null as -1, which waits without limit. Microseconds round
// up: 1500 becomes (1500 + 999) / 1000 = 2, and 1 becomes 1 instead of a wait of 0. The sum is
// made in 64 bits and capped at INT32_MAX. A negative time becomes 0, since poll would take it as
// endless.
int timeout_ms(const ksw_timeval* t) {
    if (t == nullptr) {
        return -1;
    }
    int64_t ms = static_cast<int64_t>(t->tv_sec) * 1000 + (t->tv_usec + 999) / 1000;
    if (ms > INT32_MAX) {
        return INT32_MAX;
    }
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Returns the byte count, 0 on a timeout, at the end of the stream or for a zero length, and -1 on
// an error. Since a read gives 0 both for a timeout and for the end, the caller needs timed_out to
// tell them apart. The timeout applies to each wait and not to the whole transfer, and a write
// that times out midway returns 0, not the part already sent.
int transfer(bool reading, int sock, char* buffer, int length, int flags,
             const ksw_timeval* timeout, int* timed_out) {
    const char* op = reading ? "ksw_timed_read" : "ksw_timed_write";
    if (timed_out != nullptr) {
        *timed_out = 0;
    }
    if (length == 0) {
        return 0;
    }
    int done = 0;
    bool wait = false;
    for (;;) {
        // A timeout of exactly zero fails before any transfer is tried, even if data is there, and
        // leaves timed_out at 0.
        if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0) {
            set_reset();
            return -1;
        }
        // The transfer is tried first and the wait comes only when it would block: a read
        // whose data is there costs one call.
        if (wait) {
            short revents = 0;
            const short want = reading ? POLLIN : POLLOUT;
            // A request on a fiber parks, and its thread serves others meanwhile; the transfer
            // after the wake finds out what came (data, the end, an error).
            int n = (flags & KSW_IO_PARK) != 0 ? ksw_park_fd(sock, want, timeout_ms(timeout)) : -1;
            if (n > 0) {
                revents = want;
            } else if (n < 0) {
                n = ksw_wait_fd(sock, want, timeout_ms(timeout), &revents);
            }
            if (n < 0) {
                int code = ksw_sock_error_from_errno(errno);
                ksw_sock_set_error(code);
                warn("poll", op, code);
                // errno is set after the log call, which could otherwise overwrite it.
                errno = ksw_errno_from_sock_error(code);
                return -1;
            }
            if (n == 0) {
                if (timed_out != nullptr) {
                    *timed_out = 1;
                }
                set_reset();
                return 0;
            }
            // A hang-up is readable: the receive then reports the end of the stream.
            short ready = reading ? (POLLIN | POLLHUP) : POLLOUT;
            // Reached with an error condition alone, or with a hang-up while writing. The pending
            // socket error goes to the log; the caller gets a reset.
            if ((revents & ready) == 0) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len);
                warn("poll revents", op, ksw_sock_error_from_errno(soerr));
                set_reset();
                return -1;
            }
        }
        // MSG_DONTWAIT keeps the call from blocking even on a blocking socket, so waiting happens
        // only above, under the timeout. MSG_NOSIGNAL turns a write to a closed peer into an error
        // instead of SIGPIPE.
        ssize_t r = reading ? recv(sock, buffer + done, length - done, MSG_DONTWAIT)
                            : send(sock, buffer + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            int code = ksw_sock_error_from_errno(errno);
            ksw_sock_set_error(code);
            if (code == KSW_SOCK_EINTR) {
                continue;
            }
            if (code == KSW_SOCK_EWOULDBLOCK) {
                wait = true;
                continue;
            }
            return -1;
        }
        if (r == 0) {
            return done;
        }
        done += static_cast<int>(r);
        // A read returns what came first, even if short. A write goes on: if 60 of 100 bytes were
        // taken, it waits for room and sends the other 40 from offset 60.
        if (reading || done >= length) {
            return done;
        }
        wait = true;
    }
}

}  // namespace

namespace {
thread_local int* t_wait_counter = nullptr;
thread_local void (*t_wait_hook)(void*) = nullptr;
thread_local void* t_wait_hook_arg = nullptr;
thread_local int (*t_park_hook)(void*, int, short, int) = nullptr;
thread_local void* t_park_hook_arg = nullptr;
}  // namespace

extern "C" void ksw_set_park_hook(int (*park)(void*, int, short, int), void* arg) {
    t_park_hook = park;
    t_park_hook_arg = arg;
}

// -1 when no hook is installed, so the caller can fall back to a blocking wait.
extern "C" int ksw_park_fd(int fd, short events, int timeout_ms) {
    auto* park = t_park_hook;
    return park != nullptr ? park(t_park_hook_arg, fd, events, timeout_ms) : -1;
}

extern "C" void ksw_set_wait_counter(int* counter) {
    t_wait_counter = counter;
}

extern "C" void ksw_set_wait_hook(void (*hook)(void*), void* arg) {
    t_wait_hook = hook;
    t_wait_hook_arg = arg;
}

// Counts the thread before running the hook, so the hook sees it as waiting. Without a counter the
// hook is not called either. The counter must stay the same until ksw_peer_wait_end, or the sums
// no longer match.
extern "C" void ksw_peer_wait_begin() {
    if (int* counter = t_wait_counter) {
        __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
        if (t_wait_hook != nullptr) {
            t_wait_hook(t_wait_hook_arg);
        }
    }
}

extern "C" void ksw_peer_wait_end() {
    if (int* counter = t_wait_counter) {
        __atomic_sub_fetch(counter, 1, __ATOMIC_RELAXED);
    }
}

// Returns poll's result; revents is 0 after a timeout or failure. A signal restarts the wait with
// the full timeout.
extern "C" int ksw_wait_fd(int fd, short events, int timeout_ms, short* revents) {
    pollfd p{fd, events, 0};
    int n;
    // A zero timeout only looks and does not wait, so it is not counted.
    bool counted = timeout_ms != 0 && t_wait_counter != nullptr;
    if (counted) {
        ksw_peer_wait_begin();
    }
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (counted) {
        ksw_peer_wait_end();
    }
    *revents = n > 0 ? p.revents : 0;
    return n;
}

extern "C" void ksw_timed_io_use_select() {
    g_use_select = true;
}

extern "C" int ksw_timed_read(int sock, char* buffer, int length, int flags,
                              const ksw_timeval* timeout, int* timed_out) {
    return transfer(true, sock, buffer, length, flags, timeout, timed_out);
}

extern "C" int ksw_timed_write(int sock, const char* data, int length, int flags,
                               const ksw_timeval* timeout, int* timed_out) {
    // The cast is sound because the write path only reads from the buffer.
    return transfer(false, sock, const_cast<char*>(data), length, flags, timeout, timed_out);
}

// Tries the resolved addresses in order and hands the first connected socket to the caller, who
// must close it. On failure *sock stays -1, and the socket error is that of the last address
// tried. connect blocks here without a timeout of its own.
extern "C" uint32_t ksw_socket_connect(const char* host, int port, int* sock) {
    *sock = -1;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // getaddrinfo would take a null host as the loopback address, so null is refused first.
    if (host == nullptr || getaddrinfo(host, service, &hints, &results) != 0) {
        return KSW_RESOLVE_FAILED;
    }
    for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
            continue;
        }
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            ksw_sock_set_error(ksw_sock_error_from_errno(errno));
            continue;
        }
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            *sock = s;
            break;
        }
        // Saved before close, which may change errno.
        ksw_sock_set_error(ksw_sock_error_from_errno(errno));
        close(s);
    }
    freeaddrinfo(results);
    if (*sock < 0) {
        return KSW_CONNECT_FAILED;
    }
    int one = 1;
    // Sends small writes at once instead of gathering them. The result is not checked, so a
    // failure here does not undo the connection.
    setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}
