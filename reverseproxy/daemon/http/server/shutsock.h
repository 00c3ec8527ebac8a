// The process's drain thread: sockets of connections that must close while the client may
// still be sending are handed over (their sending side already shut down); the thread reads
// and discards what arrives and closes each socket at end of data, after 4 seconds, or when
// too many are waiting, so the client sees the response rather than a reset. A fixed table of
// 2047 slots guarded by one mutex; the thread lives as long as the process.
#pragma once

#include <cstdint>

struct shutsock_drain_stats {
    uint32_t peak;
    uint32_t close_failed;
    uint32_t select_failed;
    uint32_t high_water_closed;
    uint32_t table_full_closed;
    uint32_t deadline_closed;
    uint32_t wakeups;
    uint32_t bytes_total;
    uint32_t drained_sockets;
    uint32_t average_bytes;
};

// Starts the drain thread once per process.
void shutsock_init();
// Takes the socket over (the caller has shut its sending side and no longer owns it).
void shutsock_add(int64_t sock);
void shutsock_get_drain_stats(shutsock_drain_stats* stats);
// The running average after a socket closed with bytes discarded (b non-zero).
uint32_t shutsock_fold_average(uint32_t average, uint32_t bytes);
// Sockets currently draining.
uint32_t shutsock_count();
