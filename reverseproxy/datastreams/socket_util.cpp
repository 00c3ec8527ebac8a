/*
 * Opens, connects, binds, accepts, reads, writes and closes TCP sockets, and moves bytes through
 * plain descriptors with time-outs. Reads and writes try the system call first or wait first,
 * depending on the mode, then go round a loop until bytes move, the peer ends the stream, the wait
 * runs out or an error comes. One call moves at most one piece, so callers must look at *count and
 * call again for the rest. Opening methods set *sock to KSW_NO_SOCKET before anything can fail,
 * and hand out a descriptor after ksw_fd_raise has moved it above the configured minimum. Failures
 * come back as kswstatus values, while most socket paths also keep the error number as the
 * thread's last socket error.
 */
#include "reverseproxy/datastreams/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/snoop.h"
#include "webruntime/webcore/sock_error.h"
#include "webruntime/webcore/timed_io.h"

namespace {

constexpr int kMinSendBuffer = 8192;
constexpr int32_t kDefaultBacklog = 1024;

// Lowest number that ksw_fd_raise leaves alone. With 0 no descriptor is moved, because every valid
// one is already at or above it.
std::atomic<int> g_min_fd{0};

int fdOf(uint64_t sock) {
    return static_cast<int>(sock);
}

// The socket error number of errno, remembered as the thread's last socket error.
int sockError() {
    // Must run before another call can overwrite errno. The remembered code then outlives the
    // logging, tracing and closing that follow a failure.
    int code = ksw_sock_error_from_errno(errno);
    ksw_sock_set_error(code);
    return code;
}

// Here id is the status the caller is about to return, and code the socket error number that
// explains it.
void logSocket(uint32_t id, int code) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_ERROR, id, "%d", code);
}

// The text goes through "%s", so a percent sign in it is not taken as a format.
void note(ks_trace_component_public* snoop, uint64_t sock, const char* text) {
    if (kswSnoopNotes(snoop)) {
        vrw_snoop_real_note(snoop, fdOf(sock), "%s", text);
    }
}

// Turns seconds into a poll time-out, where -1 means no limit. Above 2147483 seconds the product
// would overflow an int, so the wait is capped: 2147483 gives 2147483000 ms, 2147484 gives
// INT_MAX.
int waitMs(uint32_t seconds) {
    return seconds == 0               ? -1
           : seconds > INT_MAX / 1000 ? INT_MAX
                                      : static_cast<int>(seconds) * 1000;
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Waits for fd; 0 ready, kSocketTimeout or kSelectFailed. seconds 0 waits without limit.
uint32_t waitFd(int fd, bool write, uint32_t seconds) {
    short revents = 0;
    int n = ksw_wait_fd(fd, write ? POLLOUT : POLLIN, waitMs(seconds), &revents);
    if (n == 0) {
        return kswstatus::kSocketTimeout;
    }
    // An error or hang-up counts as ready, so that the caller's next system call meets the
    // condition and reports its real cause. An answer with just POLLNVAL, a descriptor that is not
    // open, matches nothing here and fails.
    short ready = write ? (POLLOUT | POLLERR | POLLHUP) : (POLLIN | POLLERR | POLLHUP);
    if (n < 0 || (revents & ready) == 0) {
        if (n < 0) {
            sockError();
        }
        return kswstatus::kSelectFailed;
    }
    return kswstatus::kOk;
}

bool isNonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// One receive, or one wait and receive when it would block. With armed set the socket's own
// receive time-out bounds the wait: what is there is taken without blocking first, and only a
// receive that has to wait blocks, counted as a wait on a peer (the worker pool runs another
// thread meanwhile); a blocking socket that still reports would-block has timed out. With
// waitFirst (armed only: the first read of an answer to what was just sent, which is seldom
// there yet) the receive blocks at once, without the receive that would find nothing.
uint32_t receive(ks_trace_component_public* snoop, uint64_t sock, char* buffer, uint64_t size,
                 uint64_t* count, uint32_t seconds, bool armed, bool waitFirst = false) {
    *count = 0;
    // A trace with armed set, waitFirst false and nothing there yet: the first recv uses
    // MSG_DONTWAIT and would block, blocked turns true and flags 0, and the second round parks or
    // blocks. With waitFirst the first round is already that second one. Unarmed with seconds 5,
    // recv would block, waitFd waits up to 5 seconds and recv runs again.
    int fd = fdOf(sock);
    bool blocked = armed && waitFirst;
    // Unarmed with seconds 0 the flags stay 0, so a blocking socket waits inside recv without
    // limit. With a time-out, the receive must not block by itself, or waitFd would not get to
    // bound the wait.
    int flags = !blocked && (seconds > 0 || armed) ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t r;
        if (armed && flags == 0) {
            // On a fiber the request parks until the answer comes or the socket's time-out
            // passes, and the thread serves others meanwhile.
            int parked = ksw_park_fd(fd, POLLIN, waitMs(seconds));
            if (parked == 0) {
                // Parking ran out without a system call having failed, so errno is set by hand.
                // The thread's last socket error then reads as would-block, the same as when the
                // socket's own time-out ends a receive.
                errno = EAGAIN;
                sockError();
                return kswstatus::kSocketTimeout;
            }
            if (parked > 0) {
                do {
                    // The descriptor was reported readable, yet another reader may have taken the
                    // bytes. MSG_DONTWAIT keeps such a case from blocking the thread; the loop
                    // parks again instead.
                    r = recv(fd, buffer, size, MSG_DONTWAIT);
                } while (r < 0 && errno == EINTR);
                if (r < 0 && wouldBlock(errno)) {
                    continue;  // woken with nothing there: park again
                }
            } else {
                // A negative result from ksw_park_fd means the request was not parked, so the
                // thread itself blocks. Begin and end must stay paired around recv, and errno is
                // carried over the end call because the code below decides by it.
                ksw_peer_wait_begin();
                r = recv(fd, buffer, size, 0);
                int err = errno;
                ksw_peer_wait_end();
                errno = err;
            }
        } else {
            r = recv(fd, buffer, size, flags);
        }
        // A result of 0 is the peer's orderly end of the stream and is also answered kOk, with
        // *count 0. Callers tell the end by the count, not by the status.
        if (r >= 0) {
            *count = static_cast<uint64_t>(r);
            if (r > 0 && kswSnoopData(snoop)) {
                vrw_snoop_real_recv(snoop, fd, buffer, static_cast<uint32_t>(r));
            }
            return kswstatus::kOk;
        }
        int err = errno;
        sockError();
        // An interrupted receive starts over with the same flags. The time already waited is not
        // deducted, so signals can stretch the total beyond seconds.
        if (err == EINTR) {
            continue;
        }
        if (!wouldBlock(err)) {
            return kswstatus::kReadSocket;
        }
        if (armed && !blocked) {
            // Nothing there yet: wait in the receive itself, up to the socket's time-out.
            blocked = true;
            flags = 0;
            continue;
        }
        // On a blocking socket, would-block after a blocking receive means that SO_RCVTIMEO has
        // passed. On a non-blocking one it says nothing about time, so the wait is done with
        // waitFd below.
        if (armed && !isNonblocking(fd)) {
            return kswstatus::kSocketTimeout;
        }
        uint32_t st = waitFd(fd, false, seconds);
        if (st != kswstatus::kOk) {
            return st;
        }
    }
}

// Runs a descriptor write with SIGPIPE held back for the calling thread, so that a pipe
// whose reader is gone gives EPIPE instead of ending the process.
ssize_t writeNoSignal(int fd, const char* data, uint64_t length) {
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // Blocking affects the calling thread alone, so SIGPIPE handling elsewhere in the process is
    // untouched. A SIGPIPE raised by this write then stays pending.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t r = write(fd, data, length);
    int err = errno;
    // The pending signal must be taken out before the old mask returns, or it would be delivered
    // at that moment. If the caller already had SIGPIPE blocked, it is left pending, since it may
    // have been there before this write. The zero time-out keeps sigtimedwait from waiting.
    if (r < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
        timespec zero{};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

// The fixed options of connected, bound and listening sockets. 0, or the failing status with
// *code set to the socket error number.
uint32_t fixedOptions(int fd, bool reuse, int* code) {
    int one = 1;
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        *code = sockError();
        return kswstatus::kSetSockOpt;
    }
    // Cleared first because a failure that leaves errno at 0 is tolerated below; a stale value
    // from an earlier call would turn it into an error.
    errno = 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 && errno != 0) {
        *code = sockError();
        return kswstatus::kSetSockOpt;
    }
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) {
        *code = sockError();
        return kswstatus::kGetSockOpt;
    }
    // The buffer is raised but not lowered: a size of 4096 leads to a request for 8192, while
    // 16384 is kept as it is.
    if (size < kMinSendBuffer &&
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kMinSendBuffer, sizeof kMinSendBuffer) != 0) {
        *code = sockError();
        return kswstatus::kSetSockOpt;
    }
    return kswstatus::kOk;
}

// Connects fd to addr. With seconds above 0 the connect is made non-blocking and its end
// awaited at most that long (a back end that never answers fails with ETIMEDOUT); with 0 the
// system's own limit holds. A connect that an interrupting signal did not undo goes on, and its
// end is awaited. The descriptor's blocking mode is as before.
bool connectFd(int fd, const sockaddr* addr, uint32_t length, uint32_t seconds) {
    int flags = seconds > 0 ? fcntl(fd, F_GETFL) : -1;
    // Remembers whether this call changed the mode, so that a descriptor that was already
    // non-blocking stays so. With seconds 0 flags is -1 and the mode is not touched.
    bool madeNonblocking = flags >= 0 && (flags & O_NONBLOCK) == 0 &&
                           fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    bool ok = ::connect(fd, addr, length) == 0;
    // After EINTR the connect goes on in the background, and a second connect call would fail with
    // EALREADY. Both cases therefore wait until the descriptor becomes writable.
    if (!ok && (errno == EINTR || errno == EINPROGRESS)) {
        uint32_t st = waitFd(fd, true, seconds);
        if (st == kswstatus::kOk) {
            int soerr = 0;
            socklen_t len = sizeof soerr;
            // Writable means finished, not successful: SO_ERROR holds the outcome, 0 for a made
            // connection. It is put into errno so that callers read the cause in the same way as
            // after a direct failure.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            errno = soerr;
            ok = soerr == 0;
        } else if (st == kswstatus::kSocketTimeout) {
            errno = ETIMEDOUT;
        }
    }
    if (madeNonblocking) {
        // Restoring the mode may overwrite errno, which the callers still need for sockError.
        int err = errno;
        fcntl(fd, F_SETFL, flags);
        errno = err;
    }
    return ok;
}

// Compares IPv4 with the single address 127.0.0.1. Any other family is read as IPv6, so the caller
// must have sorted out the remaining families first, as bind does.
bool isLoopback(const addrinfo* ai) {
    if (ai->ai_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

}  // namespace

extern "C" void ksw_fd_set_min_sock(int value) {
    g_min_fd = value;
}

// Moves a descriptor to a number at or above the minimum and returns the one to use from then on;
// the old number is closed. With a minimum of 1024, descriptor 7 becomes the lowest free number
// from 1024 up, while 1030 and negative values come back unchanged.
extern "C" int ksw_fd_raise(int fd) {
    int min = g_min_fd;
    if (fd < 0 || fd >= min) {
        return fd;
    }
    // The duplicate gets close-on-exec whether or not the original had it. If none can be made,
    // the original stays open and is returned, so raising does not lose a connection.
    int raised = fcntl(fd, F_DUPFD_CLOEXEC, min);
    if (raised < 0) {
        return fd;
    }
    ::close(fd);
    return raised;
}

extern "C" void ksw_fd_close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

extern "C" void ksw_fd_use_select() {}

// Direction 0 waits for reading and 1 for writing. Unlike the waits inside the reads and writes,
// seconds 0 passes a limit of 0 ms here, not an endless one.
uint32_t KSWSocketUtil::waitForSocket(int direction, uint64_t sock, uint32_t seconds) {
    if (direction != 0 && direction != 1) {
        return kswstatus::kSelectFailed;
    }
    short revents = 0;
    int ms = seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds) * 1000;
    int n = ksw_wait_fd(fdOf(sock), direction == 0 ? POLLIN : POLLOUT, ms, &revents);
    if (n == 0) {
        return kswstatus::kSocketTimeout;
    }
    // An error or hang-up event counts as ready and is left to the next read or write; POLLNVAL
    // fails, as the descriptor is not open.
    return n < 0 || revents == 0 || (revents & POLLNVAL) != 0 ? kswstatus::kSelectFailed
                                                              : kswstatus::kOk;
}

uint32_t KSWSocketUtil::readSocketTimeout(ks_trace_component_public* snoop, uint64_t sock,
                                          char* buffer, uint64_t size, uint64_t* count,
                                          uint32_t seconds) {
    return receive(snoop, sock, buffer, size, count, seconds, false);
}

// Relies on armReceiveTimeout having been called on the socket: the blocking receive is bounded by
// the socket's own limit, while seconds bounds the parked wait. The two values should agree, or
// the limit depends on which way the wait goes.
uint32_t KSWSocketUtil::receiveArmed(ks_trace_component_public* snoop, uint64_t sock, char* buffer,
                                     uint64_t size, uint64_t* count, uint32_t seconds,
                                     bool waitFirst) {
    return receive(snoop, sock, buffer, size, count, seconds, true, waitFirst);
}

bool KSWSocketUtil::armReceiveTimeout(uint64_t sock, uint32_t seconds) {
    // The setting stays on the socket for later blocking receives. A zero timeval means no limit,
    // so seconds 0 takes an earlier time-out off again.
    timeval tv{static_cast<time_t>(seconds), 0};
    return setsockopt(fdOf(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Sends once and reports how much was taken, which may be less than length. The data trace is
// written before the send and shows the whole length, while the note afterwards gives the count
// that really went out.
uint32_t KSWSocketUtil::writeSocketTimeout(ks_trace_component_public* snoop, uint64_t sock,
                                           const char* data, uint64_t length, uint64_t* count,
                                           uint32_t seconds) {
    *count = 0;
    int fd = fdOf(sock);
    if (kswSnoopData(snoop)) {
        vrw_snoop_real_send(snoop, fd, data, static_cast<uint32_t>(length));
    }
    // MSG_NOSIGNAL makes a closed peer show as EPIPE instead of a signal. MSG_DONTWAIT is added
    // with a time-out, so that a full send buffer leads to waitFd rather than to an unbounded
    // block.
    int flags = MSG_NOSIGNAL | (seconds > 0 ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t r = send(fd, data, length, flags);
        if (r > 0) {
            *count = static_cast<uint64_t>(r);
            if (kswSnoopNotes(snoop)) {
                vrw_snoop_real_note(snoop, fd, "Wrote %d bytes", static_cast<int>(r));
            }
            return kswstatus::kOk;
        }
        // No progress is answered as a failure, which keeps a caller that loops until everything
        // is written from spinning. A length of 0 ends here too.
        if (r == 0) {
            return kswstatus::kWriteSocket;
        }
        int err = errno;
        sockError();
        if (err == EINTR) {
            continue;
        }
        if (!wouldBlock(err)) {
            return kswstatus::kWriteSocket;
        }
        uint32_t st = waitFd(fd, true, seconds);
        if (st != kswstatus::kOk) {
            note(snoop, sock, "Writing to Socket Failed.");
            return st;
        }
    }
}

// One read or write on a file or pipe descriptor, waiting first when a time-out is given
// (the descriptor may be blocking) and whenever a non-blocking one would block.
static uint32_t transferFd(bool write, int fd, char* buffer, uint64_t size, uint64_t* count,
                           uint32_t seconds) {
    *count = 0;
    uint32_t failed = write ? kswstatus::kWriteSocket : kswstatus::kReadSocket;
    bool wait = seconds > 0;
    for (;;) {
        if (wait) {
            uint32_t st = waitFd(fd, write, seconds);
            if (st != kswstatus::kOk) {
                // A time-out keeps its own status; other wait failures are folded into the read or
                // write status of this transfer.
                return st == kswstatus::kSocketTimeout ? st : failed;
            }
        }
        ssize_t r = write ? writeNoSignal(fd, buffer, size) : read(fd, buffer, size);
        // For a read, 0 is the end of the input and succeeds with *count 0; for a write, 0 is a
        // failure.
        if (r > 0 || (r == 0 && !write)) {
            *count = static_cast<uint64_t>(r);
            return kswstatus::kOk;
        }
        if (r == 0 || (errno != EINTR && !wouldBlock(errno))) {
            return failed;
        }
        // With seconds 0, an interrupted call is retried at once, whereas one that would block
        // goes through waitFd, there without a limit. With a time-out, both wait again for the
        // full time.
        wait = errno != EINTR || seconds > 0;
    }
}

uint32_t KSWSocketUtil::readTimeout(ks_trace_component_public* snoop, int fd, char* buffer,
                                    uint64_t size, uint64_t* count, uint32_t seconds) {
    uint32_t st = transferFd(false, fd, buffer, size, count, seconds);
    if (*count > 0 && kswSnoopData(snoop)) {
        vrw_snoop_real_recv(snoop, fd, buffer, static_cast<uint32_t>(*count));
    }
    return st;
}

uint32_t KSWSocketUtil::writeTimeout(ks_trace_component_public* snoop, int fd, const char* data,
                                     uint64_t length, uint64_t* count, uint32_t seconds) {
    if (kswSnoopData(snoop)) {
        vrw_snoop_real_send(snoop, fd, data, static_cast<uint32_t>(length));
    }
    // The cast is sound because transferFd only reads from the buffer when write is true.
    return transferFd(true, fd, const_cast<char*>(data), length, count, seconds);
}

uint32_t KSWSocketUtil::keepalive(uint64_t sock) {
    int one = 1;
    if (setsockopt(fdOf(sock), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        logSocket(kswstatus::kSetSockOpt, sockError());
        return kswstatus::kSetSockOpt;
    }
    return kswstatus::kOk;
}

static uint32_t setNonblocking(uint64_t sock, bool on) {
    int fd = static_cast<int>(sock);
    int flags = fcntl(fd, F_GETFL);
    // Changes O_NONBLOCK alone and writes the other status flags back as they were read.
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        logSocket(kswstatus::kSetSockOpt, sockError());
        return kswstatus::kSetSockOpt;
    }
    return kswstatus::kOk;
}

uint32_t KSWSocketUtil::nonblocking(uint64_t sock) {
    return setNonblocking(sock, true);
}

uint32_t KSWSocketUtil::blocking(uint64_t sock) {
    return setNonblocking(sock, false);
}

// The flag is TCP_NODELAY itself: true turns Nagle's algorithm off, so small writes go out at
// once. The result is 0 or a plain errno value, not a kswstatus.
int KSWSocketUtil::setNagle(uint64_t sock, bool nodelay) {
    int value = nodelay ? 1 : 0;
    if (setsockopt(fdOf(sock), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        return errno;
    }
    return 0;
}

uint32_t KSWSocketUtil::connect(ks_trace_component_public* snoop, const sockaddr* addr,
                                uint32_t addrLength, uint64_t* sock, uint32_t seconds) {
    *sock = KSW_NO_SOCKET;
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logSocket(kswstatus::kCreateSocket, sockError());
        return kswstatus::kCreateSocket;
    }
    int code = 0;
    uint32_t st = fixedOptions(fd, false, &code);
    if (st != kswstatus::kOk) {
        logSocket(st, code);
    } else if (!connectFd(fd, addr, addrLength, seconds)) {
        // Taken before tracing and closing, either of which may change errno; callers can still
        // ask for the thread's last socket error. A failed connect is traced but not logged,
        // unlike a failed socket or option call.
        int err = sockError();
        if (kswSnoopData(snoop)) {
            vrw_snoop_real_connect(snoop, fd, addr, err);
        }
        st = kswstatus::kConnectFailed;
    }
    if (st != kswstatus::kOk) {
        close(snoop, static_cast<uint64_t>(fd));
        return st;
    }
    *sock = static_cast<uint64_t>(ksw_fd_raise(fd));
    note(snoop, *sock, "Socket opened.");
    return kswstatus::kOk;
}

uint32_t KSWSocketUtil::connect(ks_trace_component_public* snoop, const char* local,
                                const sockaddr* addr, uint32_t addrLength, uint64_t* sock,
                                uint32_t seconds) {
    if (local == nullptr) {
        return connect(snoop, addr, addrLength, sock, seconds);
    }
    // The socket takes the family of the local address, so addr has to be of that family. From
    // here on the socket belongs to this method until it succeeds, and a failed connect closes it
    // and resets *sock.
    uint32_t st = bind(local, sock);
    if (st != kswstatus::kOk) {
        return st;
    }
    if (!connectFd(fdOf(*sock), addr, addrLength, seconds)) {
        int err = sockError();
        if (kswSnoopData(snoop)) {
            vrw_snoop_real_connect(snoop, fdOf(*sock), addr, err);
        }
        close(snoop, *sock);
        *sock = KSW_NO_SOCKET;
        return kswstatus::kConnectFailed;
    }
    note(snoop, *sock, "Socket opened.");
    return kswstatus::kOk;
}

uint32_t KSWSocketUtil::bind(const char* local, uint64_t* sock) {
    *sock = KSW_NO_SOCKET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* results = nullptr;
    if (local == nullptr || getaddrinfo(local, "0", &hints, &results) != 0) {
        return kswstatus::kNoLocalAddress;
    }
    for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || isLoopback(ai)) {
            continue;
        }
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        int code = 0;
        if (fixedOptions(fd, true, &code) == kswstatus::kOk &&
            ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            *sock = static_cast<uint64_t>(ksw_fd_raise(fd));
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(results);
    // *sock doubles as the success mark of the loop: it still holds KSW_NO_SOCKET when no
    // candidate could be opened, set up and bound.
    return *sock == KSW_NO_SOCKET ? kswstatus::kNoLocalAddress : kswstatus::kOk;
}

uint32_t KSWSocketUtil::listen(uint16_t port, uint64_t* sock) {
    return listen(port, sock, kDefaultBacklog);
}

uint32_t KSWSocketUtil::listen(uint16_t port, uint64_t* sock, int32_t backlog) {
    *sock = KSW_NO_SOCKET;
    char service[8];
    snprintf(service, sizeof service, "%u", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE with a null host asks for the wildcard address, so the socket accepts on all
    // interfaces.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* results = nullptr;
    int rc = getaddrinfo(nullptr, service, &hints, &results);
    if (rc != 0) {
        // Resolver failures have their own numbers; just EAI_SYSTEM points to errno. The logged
        // code is thus a socket error or a getaddrinfo result.
        logSocket(kswstatus::kCreateSocket, rc == EAI_SYSTEM ? sockError() : rc);
        return kswstatus::kCreateSocket;
    }
    // Start value for a list without a usable address. In the loop each failure overwrites st and
    // code, so the last candidate's failure is reported, and the first one that binds ends the
    // search.
    uint32_t st = kswstatus::kCreateSocket;
    int code = 0;
    for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
            continue;
        }
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            code = sockError();
            st = kswstatus::kCreateSocket;
            continue;
        }
        st = fixedOptions(fd, true, &code);
        if (st == kswstatus::kOk && ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            code = sockError();
            st = kswstatus::kBindSocket;
        }
        if (st == kswstatus::kOk) {
            *sock = static_cast<uint64_t>(ksw_fd_raise(fd));
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(results);
    if (*sock == KSW_NO_SOCKET) {
        if (st == kswstatus::kBindSocket) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_ERROR, st, "%d%d", static_cast<int>(port),
                    code);
        } else {
            logSocket(st, code);
        }
        return st;
    }
    if (::listen(fdOf(*sock), backlog) != 0) {
        logSocket(kswstatus::kCreateSocket, sockError());
        ::close(fdOf(*sock));
        *sock = KSW_NO_SOCKET;
        return kswstatus::kCreateSocket;
    }
    return kswstatus::kOk;
}

// Blocks until a connection arrives, even on a non-blocking listener, where it waits without limit
// and tries again. An interruption, or a client that gave up before being accepted, does not end
// the wait.
uint32_t KSWSocketUtil::accept(ks_trace_component_public* snoop, uint64_t listening,
                               uint64_t* sock) {
    *sock = KSW_NO_SOCKET;
    for (;;) {
        int fd = accept4(fdOf(listening), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            *sock = static_cast<uint64_t>(ksw_fd_raise(fd));
            note(snoop, *sock, "Socket opened.");
            return kswstatus::kOk;
        }
        int err = errno;
        // Kept before waitFd runs, so a failed wait logs the error that accept gave.
        int code = sockError();
        if (err == EINTR || err == ECONNABORTED) {
            continue;
        }
        if (wouldBlock(err) && waitFd(fdOf(listening), false, 0) == kswstatus::kOk) {
            continue;
        }
        logSocket(kswstatus::kCreateSocket, code);
        return kswstatus::kCreateSocket;
    }
}

// Builds two connected TCP sockets over loopback through a short-lived listener: socks[0] is the
// connecting end, socks[1] the accepted one. On failure both stay KSW_NO_SOCKET and nothing is
// left open.
uint32_t KSWSocketUtil::socketPair(uint64_t socks[2]) {
    socks[0] = socks[1] = KSW_NO_SOCKET;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        logSocket(kswstatus::kCreateSocket, sockError());
        return kswstatus::kCreateSocket;
    }
    uint32_t st = kswstatus::kOk;
    int code = 0;
    int one = 1;
    int first = -1;
    int second = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        st = kswstatus::kSetSockOpt;
    } else if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // The address was bound with port 0, so the system chose the port; getsockname writes it
        // into addr, which the connect below needs.
        st = kswstatus::kBindSocket;
    } else if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        st = kswstatus::kSocketDetails;
    } else if (::listen(listener, 1) != 0) {
        st = kswstatus::kCreateSocket;
    } else if ((first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
        // One thread can do both ends, because the kernel completes the connection into the
        // listener's queue before accept is called.
        st = kswstatus::kCreateSocket;
    } else if (!connectFd(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr, 0)) {
        st = kswstatus::kConnectFailed;
    } else {
        do {
            second = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        } while (second < 0 && errno == EINTR);
        if (second < 0) {
            st = kswstatus::kCreateSocket;
        }
    }
    if (st != kswstatus::kOk) {
        // Must come before the listener is closed, as close may change errno.
        code = sockError();
    }
    ::close(listener);
    if (st != kswstatus::kOk) {
        if (st == kswstatus::kBindSocket) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_ERROR, st, "%d%d", 0, code);
        } else if (st == kswstatus::kConnectFailed) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_ERROR, st, "");
        } else {
            logSocket(st, code);
        }
        // The accepted end needs no closing here: once it exists, no later step can fail.
        if (first >= 0) {
            ::close(first);
        }
        return st;
    }
    socks[0] = static_cast<uint64_t>(ksw_fd_raise(first));
    socks[1] = static_cast<uint64_t>(ksw_fd_raise(second));
    return kswstatus::kOk;
}

uint32_t KSWSocketUtil::shutdownRead(ks_trace_component_public* snoop, uint64_t sock) {
    note(snoop, sock, "Shutting down read.");
    return shutdown(fdOf(sock), SHUT_RD) == 0 ? kswstatus::kOk : kswstatus::kCloseSocket;
}

uint32_t KSWSocketUtil::shutdownWrite(ks_trace_component_public* snoop, uint64_t sock) {
    note(snoop, sock, "Shutting down write.");
    return shutdown(fdOf(sock), SHUT_WR) == 0 ? kswstatus::kOk : kswstatus::kCloseSocket;
}

uint32_t KSWSocketUtil::close(ks_trace_component_public* snoop, uint64_t sock) {
    // Noted while the number still belongs to this socket; after the close another thread may be
    // given the same one.
    note(snoop, sock, "Closing socket.");
    return ::close(fdOf(sock)) == 0 ? kswstatus::kOk : kswstatus::kCloseSocket;
}

uint32_t KSWSocketUtil::_close(ks_trace_component_public* snoop, uint64_t sock) {
    return close(snoop, sock);
}
