// Reads and writes on a connected socket that wait for readiness when a transfer would block, with
// an optional time-out per wait, and outgoing connections that try every address of a host.
// Waits use poll, so descriptors of any value work.
#pragma once

#include <cstdint>

extern "C" {

struct ksw_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

enum : uint32_t {
    KSW_RESOLVE_FAILED = 0x38ad5427,  // "NTXKQ1063E   Unable to resolve IP address for hostname."
    KSW_CONNECT_FAILED = 0x38ad541e,  // "NTXKQ1054E   Could not connect"
};

// The one readiness wait of the runtime's socket and descriptor I/O: waits up to timeout_ms
// (-1: without limit) for events (POLLIN or POLLOUT) on fd, repeating an interrupted wait
// with the whole time. poll's answer: above 0 ready (*revents set), 0 time-out, -1 failure
// (errno set).
int ksw_wait_fd(int fd, short events, int timeout_ms, short* revents);
// A counter of the calling thread (null: none) that ksw_wait_fd raises by one for the time
// of each wait: a thread pool learns how many of its threads are waiting on a peer.
void ksw_set_wait_counter(int* counter);
// A function of the calling thread (null: none) called with arg as each counted wait begins,
// before the thread blocks: a thread pool wakes another thread to use the processor meanwhile.
void ksw_set_wait_hook(void (*hook)(void*), void* arg);
// Counts a blocking wait that is not ksw_wait_fd's (a receive on a blocking socket with its
// own time-out) as ksw_wait_fd counts its waits: begin before it, end after it.
void ksw_peer_wait_begin();
void ksw_peer_wait_end();
// A function of the calling thread (null: none) that waits for events on fd up to timeout_ms
// (-1: without limit) by giving the thread back to its pool meanwhile (a request on a fiber
// parks): 1 ready, 0 timed out, -1 cannot park here (the caller blocks as without it).
void ksw_set_park_hook(int (*park)(void*, int fd, short events, int timeout_ms), void* arg);
// The thread's park hook for fd (-1: a sleep of timeout_ms), or -1 when it has none.
int ksw_park_fd(int fd, short events, int timeout_ms);

// Kept for callers that ask for select-based waits; the waits stay poll-based.
void ksw_timed_io_use_select();
// A flag of ksw_timed_read and ksw_timed_write: a wait parks the calling fiber through the
// thread's park hook (the thread serves other requests meanwhile), and blocks the thread only
// where there is none. For a caller that holds no thread lock across the transfer.
enum : int { KSW_IO_PARK = 0x40000000 };
// Bytes read (one receive), 0 at end of stream or on time-out, -1 on error. A null time-out
// waits without limit; a time-out of 0 s 0 us fails at once with socket error 10054. flags: 0
// or KSW_IO_PARK.
int ksw_timed_read(int sock, char* buffer, int length, int flags, const ksw_timeval* timeout,
                   int* timed_out);
// Bytes written (all unless the peer closed), 0 on time-out, -1 on error.
int ksw_timed_write(int sock, const char* data, int length, int flags, const ksw_timeval* timeout,
                    int* timed_out);
// 0 and a connected socket (TCP no-delay on); KSW_RESOLVE_FAILED or KSW_CONNECT_FAILED, the
// socket -1 and the socket error of the last attempt (ksw_sock_get_error) otherwise.
uint32_t ksw_socket_connect(const char* host, int port, int* sock);
}
