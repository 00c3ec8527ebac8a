/*
 * Takes over sockets that the server is done with, reads and discards what their peers still send,
 * and closes each one when the peer ends, an error occurs, its deadline passes or the table gets
 * too full. shutsock_add puts a socket into a fixed table and one detached thread, started on
 * first use, does the draining. The table, its list and the counters are shared under one mutex,
 * which the thread gives up while it polls or receives.
 */
#include "reverseproxy/daemon/http/server/shutsock.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr int kSlots = 2047;
// Above 2037 sockets the thread trims to 2027, which leaves 20 slots free for new arrivals before
// the table is full.
constexpr uint32_t kHighWater = 2037;
constexpr uint32_t kTrimTo = 2027;
constexpr int64_t kDrainSeconds = 4;
constexpr uint32_t kThreadFailed = 0x38AD51C2;  // NTXKQ0450E

// A slot is free when sock is -1. Used slots form a ring in order of arrival, so the head is the
// oldest and head->prev the newest.
struct drain_slot {
    int64_t sock;
    uint32_t bytes;
    int64_t deadline;
    drain_slot* next;
    drain_slot* prev;
};

struct drain_state {
    drain_slot slots[kSlots];
    uint32_t count = 0;
    drain_slot* head = nullptr;
    std::mutex mutex;
    std::condition_variable condition;
    int64_t now = 0;
    shutsock_drain_stats stats{};
    // watch[i] and watched[i] describe the same socket. Only the draining thread touches these
    // arrays, so poll can use them without the mutex.
    pollfd watch[kSlots];
    drain_slot* watched[kSlots];
};

std::atomic<drain_state*> g_drain{nullptr};
std::once_flag g_once;

void close_counted(drain_state* d, int64_t sock) {
    if (::close(static_cast<int>(sock)) != 0) {
        ++d->stats.close_failed;
    }
}

// Closes the slot's socket, folds its bytes into the average and frees the slot.
void release(drain_state* d, drain_slot* slot) {
    close_counted(d, slot->sock);
    if (slot->bytes != 0) {
        d->stats.average_bytes = shutsock_fold_average(d->stats.average_bytes, slot->bytes);
    }
    // A slot that is its own neighbour is the last one in the ring, so the list becomes empty.
    if (slot->next == slot) {
        d->head = nullptr;
    } else {
        slot->prev->next = slot->next;
        slot->next->prev = slot->prev;
        if (d->head == slot) {
            d->head = slot->next;
        }
    }
    slot->sock = -1;
    slot->bytes = 0;
    slot->deadline = 0;
    slot->next = slot->prev = nullptr;
    --d->count;
}

void insert(drain_state* d, int64_t sock) {
    drain_slot* slot = nullptr;
    // The caller has checked under the same mutex that count is below kSlots, so a free slot is
    // found.
    for (auto& s : d->slots) {
        if (s.sock == -1) {
            slot = &s;
            break;
        }
    }
    if (d->count == 0) {
        // With an empty table the thread sleeps and its clock reading is old; a deadline based on
        // it could already have passed.
        d->now = time(nullptr);
    }
    slot->sock = sock;
    slot->bytes = 0;
    slot->deadline = d->now + kDrainSeconds;
    if (d->head == nullptr) {
        slot->next = slot->prev = slot;
        d->head = slot;
    } else {
        drain_slot* tail = d->head->prev;
        slot->prev = tail;
        slot->next = d->head;
        tail->next = slot;
        d->head->prev = slot;
    }
    ++d->count;
    if (d->count > d->stats.peak) {
        d->stats.peak = d->count;
    }
}

void shutsock_thread(drain_state* d) {
    static char discard[16384];
    std::unique_lock<std::mutex> lock(d->mutex);
    for (;;) {
        if (d->count > kHighWater) {
            while (d->count > kTrimTo) {
                // The head is the socket that has waited longest, so trimming drops the oldest
                // first.
                release(d, d->head);
                ++d->stats.high_water_closed;
            }
        }
        d->now = time(nullptr);
        int watching = 0;
        drain_slot* slot = d->head;
        for (uint32_t left = d->count; left > 0 && slot != nullptr; --left) {
            // The successor is read first, because release clears the slot's links.
            drain_slot* next = slot->next;
            // The deadline is not extended by incoming data. A socket added when now is 100 gets
            // 104 and is closed by the first pass that sees 105.
            if (slot->deadline < d->now) {
                release(d, slot);
                ++d->stats.deadline_closed;
            } else {
                d->watch[watching] = pollfd{static_cast<int>(slot->sock), POLLIN, 0};
                d->watched[watching] = slot;
                ++watching;
            }
            slot = d->count > 0 ? next : nullptr;
        }
        if (watching == 0) {
            // Nothing to watch means that every slot has been released. The predicate covers a
            // socket added before the wait begins.
            d->condition.wait(lock, [d] { return d->count > 0; });
            continue;
        }
        lock.unlock();
        // The one-second limit brings the thread back to check deadlines and to pick up sockets
        // added during the poll.
        int ready = poll(d->watch, static_cast<nfds_t>(watching), 1000);
        lock.lock();
        if (ready < 0) {
            ++d->stats.select_failed;
            continue;
        }
        for (int i = 0; i < watching && ready > 0; ++i) {
            if (d->watch[i].revents == 0) {
                continue;
            }
            --ready;
            drain_slot* s = d->watched[i];
            // Only this thread frees slots, so s still holds the socket polled.
            lock.unlock();
            ssize_t got = recv(static_cast<int>(s->sock), discard, sizeof discard, 0);
            lock.lock();
            if (got > 0) {
                if (s->bytes == 0) {
                    ++d->stats.drained_sockets;
                }
                s->bytes += static_cast<uint32_t>(got);
                d->stats.bytes_total += static_cast<uint32_t>(got);
            } else {
                release(d, s);
            }
        }
    }
}

void shutsock_setup() {
    auto* d = new drain_state;
    for (auto& s : d->slots) {
        // Slots must be marked free before the thread starts, as a zeroed sock would count as in
        // use.
        s = drain_slot{-1, 0, 0, nullptr, nullptr};
    }
    try {
        std::thread(shutsock_thread, d).detach();
    } catch (const std::system_error& e) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                kThreadFailed, "%d", e.code().value());
        exit(1);
    }
    g_drain = d;
    vx_stats_drains_register_stat_acquirer([](uint32_t values[10]) {
        shutsock_drain_stats stats;
        shutsock_get_drain_stats(&stats);
        // The record is copied out as ten plain 32-bit values, so a field added to it must fail
        // the build here.
        static_assert(sizeof stats == 10 * sizeof(uint32_t));
        memcpy(values, &stats, sizeof stats);
    });
}

}  // namespace

uint32_t shutsock_fold_average(uint32_t average, uint32_t bytes) {
    // A zero average means no sample yet. After that a new sample weighs one quarter: average 1000
    // and 2000 bytes give (2000 + 3000) / 4 = 1250.
    return average == 0 ? bytes : (bytes + 3 * average) / 4;
}

void shutsock_init() {
    std::call_once(g_once, shutsock_setup);
}

void shutsock_add(int64_t sock) {
    shutsock_init();
    drain_state* d = g_drain.load();
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->count < kSlots) {
        insert(d, sock);
        // The thread waits on the condition only when the table is empty, so only the first socket
        // needs to wake it.
        if (d->count == 1) {
            ++d->stats.wakeups;
            d->condition.notify_one();
        }
    } else {
        // With no slot left the socket is closed at once, undrained.
        close_counted(d, sock);
        ++d->stats.table_full_closed;
    }
}

void shutsock_get_drain_stats(shutsock_drain_stats* stats) {
    drain_state* d = g_drain.load();
    if (d == nullptr) {
        *stats = shutsock_drain_stats{};
        return;
    }
    // Under the mutex, so a report never sees a half-updated record.
    std::lock_guard<std::mutex> lock(d->mutex);
    *stats = d->stats;
}

uint32_t shutsock_count() {
    drain_state* d = g_drain.load();
    if (d == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->count;
}
