// KSWSocketUtil: the reverse proxy's socket operations, all static: listening, bound and
// connected TCP sockets with the system's fixed options (TCP_NODELAY, a send buffer of at least
// 8192 bytes, SO_REUSEADDR where bound), reads and writes with a time-out in whole seconds (0 =
// none), shutting down and closing, and the snoop trace of the traffic. Every descriptor made
// here is close-on-exec; sends never raise SIGPIPE. A timed transfer costs one system call when
// the socket is ready: the wait (one poll, shared with the runtime's timed I/O) comes only when
// the transfer would block. The caller owns every socket handed out.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/vraudutl/trace.h"

inline constexpr uint64_t KSW_NO_SOCKET = ~0ULL;

class KSWSocketUtil {
  public:
    // direction 0 read, 1 write. 0 ready, kSocketTimeout, or kSelectFailed.
    static uint32_t waitForSocket(int direction, uint64_t sock, uint32_t seconds);
    // One receive; 0 bytes with status 0 when the peer closed. kSocketTimeout when nothing came
    // within the time-out, kReadSocket on other failures.
    static uint32_t readSocketTimeout(ks_trace_component_public* snoop, uint64_t sock, char* buffer,
                                      uint64_t size, uint64_t* count, uint32_t seconds);
    // One send, possibly partial; kSocketTimeout, or kWriteSocket on failure or 0 bytes sent.
    static uint32_t writeSocketTimeout(ks_trace_component_public* snoop, uint64_t sock,
                                       const char* data, uint64_t length, uint64_t* count,
                                       uint32_t seconds);
    // The same on a file or pipe descriptor.
    static uint32_t readTimeout(ks_trace_component_public* snoop, int fd, char* buffer,
                                uint64_t size, uint64_t* count, uint32_t seconds);
    static uint32_t writeTimeout(ks_trace_component_public* snoop, int fd, const char* data,
                                 uint64_t length, uint64_t* count, uint32_t seconds);

    static uint32_t keepalive(uint64_t sock);
    static uint32_t nonblocking(uint64_t sock);
    static uint32_t blocking(uint64_t sock);
    // Sets TCP_NODELAY to nodelay; the system error number on failure, else 0.
    static int setNagle(uint64_t sock, bool nodelay);

    // A connect to addr with the fixed options, given up after seconds (0: the system's own
    // limit); kConnectFailed when it is refused or times out. The socket is left blocking.
    static uint32_t connect(ks_trace_component_public* snoop, const sockaddr* addr,
                            uint32_t addrLength, uint64_t* sock, uint32_t seconds = 0);
    // The same from a numeric local address (see bind), when one is given.
    static uint32_t connect(ks_trace_component_public* snoop, const char* local,
                            const sockaddr* addr, uint32_t addrLength, uint64_t* sock,
                            uint32_t seconds = 0);
    // A socket bound to a numeric local address (any port) for an outgoing connection;
    // loopback addresses are skipped. kNoLocalAddress when none could be bound.
    static uint32_t bind(const char* local, uint64_t* sock);
    // A listening socket on port for any local address (backlog 1024 by default).
    static uint32_t listen(uint16_t port, uint64_t* sock, int32_t backlog);
    static uint32_t listen(uint16_t port, uint64_t* sock);
    static uint32_t accept(ks_trace_component_public* snoop, uint64_t listening, uint64_t* sock);
    // A connected pair over the IPv4 loopback interface.
    static uint32_t socketPair(uint64_t socks[2]);
    static uint32_t shutdownRead(ks_trace_component_public* snoop, uint64_t sock);
    static uint32_t shutdownWrite(ks_trace_component_public* snoop, uint64_t sock);
    static uint32_t close(ks_trace_component_public* snoop, uint64_t sock);
    static uint32_t _close(ks_trace_component_public* snoop, uint64_t sock);

    // readSocketTimeout for a socket whose receive time-out (SO_RCVTIMEO) is already set to
    // seconds: the blocking receive itself is the wait. waitFirst: block at once (an answer
    // to what was just sent), without first taking what is there.
    static uint32_t receiveArmed(ks_trace_component_public* snoop, uint64_t sock, char* buffer,
                                 uint64_t size, uint64_t* count, uint32_t seconds,
                                 bool waitFirst = false);
    // Sets the socket's receive time-out (0: none); false when the system refuses.
    static bool armReceiveTimeout(uint64_t sock, uint32_t seconds);
};

// Snoop levels: data dumps from 2, text records from 9.
inline bool kswSnoopData(const ks_trace_component_public* snoop) {
    return snoop != nullptr && snoop->level >= 2;
}
inline bool kswSnoopNotes(const ks_trace_component_public* snoop) {
    return snoop != nullptr && snoop->level >= 9;
}

// Descriptor helpers. ksw_fd_raise moves a descriptor below the stored minimum up to it
// (keeping close-on-exec); ksw_fd_close_on_exec sets FD_CLOEXEC; waits are poll-based, so
// ksw_fd_use_select changes nothing.
extern "C" {
void ksw_fd_set_min_sock(int value);
int ksw_fd_raise(int fd);
void ksw_fd_close_on_exec(int fd);
void ksw_fd_use_select();
}
