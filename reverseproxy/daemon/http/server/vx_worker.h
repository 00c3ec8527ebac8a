// VxWorker: one work list. A bounded queue of connections waiting to be served (entries
// preallocated for the life of the list), a fixed set of worker threads that serve one entry
// at a time, and one persistent-connection pool thread that watches every kept-alive
// connection (an epoll set: a worker arms a kept connection itself, one-shot, so the pool
// thread wakes only when a request arrives) and queues it again when its next request
// arrives or closes it when it has been idle too long. A worker whose connection already has
// its next request waiting serves it at once. The worker also sets each connection's
// time-outs, shortened as the list gets busy. Locks: the pool mutex (free list, ready FIFO,
// counts), the process-wide counts mutex and the persistent mutex; never two at once; the
// active counts are atomic. Threads end by the shut-down flag, condition broadcasts and the
// wake-up socket pair.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/ras/vx_arm.h"

struct vx_queue_entry {
    vx_queue_entry* next;
    vx_queue_entry* prev;
    int32_t request_count;
    VxConnector* connector;
    arm_arrival_time_t arm_arrival;
    uint8_t arm_has_arrival;
    vx_entry_handler_t handler;
};

// A kept connection in the pool: in the doubly linked watched list, newest first.
struct vx_persistent_entry {
    VxConnector* connector;
    int32_t request_count;
    int32_t index;
    int64_t queued;
    vx_persistent_entry* next;
    vx_persistent_entry* prev;
};

struct vx_work_pool {
    std::condition_variable work_available;
    std::condition_variable entry_free;
    std::mutex mutex;
    int32_t waiting = 0;
    int32_t idle = 0;      // workers waiting for work
    int32_t signaled = 0;  // of those, woken and not yet running
    int32_t size = 0;
    int32_t queued = 0;
    int32_t free_count = 0;
    vx_queue_entry* head = nullptr;
    vx_queue_entry* tail = nullptr;
    vx_queue_entry* free_list = nullptr;
    std::vector<vx_queue_entry> entries;
};

struct vx_thread_record {
    int32_t threads = 0;
    std::atomic<int32_t> active{0};
    std::vector<std::thread> ids;
};

// Result of wait_time_calculation's arithmetic: the time-outs in seconds and whether the
// connection may be kept after this request.
struct vx_wait_times {
    int32_t first_read;
    int32_t intra;
    bool keep;
};
// n: the request's number on its connection (1 for the first); threads and active: the list's
// thread count and active threads (this one included).
vx_wait_times vx_wait_time_values(int32_t n, int32_t threads, int32_t active);

class VxWorker : public ZObject {
  public:
    VxWorker(const char* name, int32_t threads);
    ~VxWorker() override;
    VxWorker(const VxWorker&) = delete;
    VxWorker& operator=(const VxWorker&) = delete;

    void start();
    void stop();
    void shutdown();
    // 0 queued, -1 refused (stopped and not forced; or full for a returning connection).
    int addEntry(VxConnector* connector, int32_t requestCount, vx_entry_handler_t handler,
                 int force);

    const char* getName() const { return m_name.c_str(); }
    int32_t getNumWorkers() const { return m_threadCount; }
    int32_t getNumActiveWorkers() const;
    int32_t getQueueSize() const { return m_pool != nullptr ? m_pool->size : 0; }
    int32_t getPersistentCount() const;
    static void setUseSelect(int) {}

    void work();
    void waitOnConnections();

  protected:
    int addPersistentEntry(VxConnector* connector, int32_t requestCount);

  private:
    void wait_time_calculation(vx_queue_entry* entry, int32_t threads, int32_t active,
                               bool* keep);
    void wake_pool();
    void close_queued();
    vx_persistent_entry* new_persistent_entry();
    void free_persistent_entry(vx_persistent_entry* entry);
    void unlink_persistent_entry(vx_persistent_entry* entry);
    bool enqueue_locked(VxConnector* connector, int32_t requestCount, vx_entry_handler_t handler,
                        bool has_arrival, const arm_arrival_time_t& arrival);
    void queue_kept(const std::vector<vx_persistent_entry*>& taken);
    bool serve(vx_queue_entry* entry, h_s_t* context, VxArm* arm);

    std::atomic<uint8_t> m_stopped{1};
    std::atomic<uint8_t> m_shutdown{0};
    int32_t m_threadCount;
    vx_work_pool* m_pool = nullptr;
    vx_thread_record* m_threads = nullptr;
    int32_t m_wakeThreshold = 0;
    ZUTF8String m_name;
    int32_t m_persistentCount = 0;
    vx_persistent_entry* m_persistentList = nullptr;  // watched, newest first
    vx_persistent_entry* m_persistentFree = nullptr;  // recycled entries
    mutable std::mutex m_persistentMutex;
    int m_wakeup[2] = {-1, -1};
    int m_epoll = -1;  // the pool's watch set: the wake-up socket and the kept connections
    std::thread m_poolThread;
};

// The worker thread's request context (null on other threads).
h_s_t* vx_current_context();
// The worker thread's unauthenticated credential (owned by the thread), or invalid.
azn_creds_h_t vx_thread_unauth_cred();
