// The plug-in's end of the worker pool. GTWClntWorkerPool opens, never creates, the objects
// that the authorization server made (pool lock, pool semaphore, manager segment, worker
// semaphores, worker memory), checks that they are the server's, and hands one FREE worker at a
// time to a request thread; GTWClntWorkerBuffer writes a question into that worker's buffer,
// wakes the worker and waits for its answer. The pool owns its opened objects; the semaphore-set
// manager belongs to the dispatcher. Every wait is bounded by the wait time-out, so a stopped or
// killed server ends an exchange with 0x35F02212 instead of a hang.
//
// Where the server keeps the record of its process (server_record.h), the pool attaches only to
// a server that has marked itself serving and watches that process: a wait looks at it every
// kEndLookMs, so that a server that ended is told from a slow or stopped one at once. A
// question that the ended server never took (its request unit is still there) is taken back
// and may go to the next server; one it took ends with 0x35F02213, and nothing of that server
// is read for it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/proxyif/framework/worker_pool.h"
#include "webplugin/proxyif/ipc/server_record.h"

class GTWProxyIFMessage;
class GTWProxyIFMsgFactory;
class GTWClntWorkerPool;

// The pool keeps one per worker (see makeBuffers); a thread uses it between acquire and release.
class GTWClntWorkerBuffer : public GTWWorkerBuffer {
  public:
    GTWClntWorkerBuffer(GTWWinSharedMem* segment, GTWWorkerInfo* info, GTWWinSemSetManager* sems,
                        GTWClntWorkerPool* pool);

    // Writes the question into the question area and posts the request semaphore. A post left
    // on the result semaphore by an exchange given up earlier is taken off first.
    uint32_t send(GTWProxyIFMessage& question);
    // Waits up to timeout milliseconds for the answer; then the answer's type, and the
    // caller's iterator set over it. 0x35F0221F when the server reset the worker, 0x35F02202
    // when the header is not this worker's or the answer lies outside the buffer. When the
    // watched server has ended: 0x35F0220A when it never took the question (taken back now),
    // 0x35F02213 when it did.
    uint32_t receive(int timeout, int* type, GTWSharedMemIterator& answer);

  private:
    // The outcome of an exchange whose server has ended (see receive): 0 when its answer had
    // come.
    uint32_t settle();

    GTWClntWorkerPool* m_pool;
    uint32_t m_questionOffset = 0;
    uint32_t m_end = 0;  // end of the buffer in the worker memory
};

class GTWClntWorkerPool : public GTWWorkerPool {
  public:
    explicit GTWClntWorkerPool(GTWWinSemSetManager* semSetManager);
    ~GTWClntWorkerPool() override;

    // Opens the server's objects of the channel id; they must belong to serverUser and must
    // not be writable by others (0x35F02214 otherwise). 0x35F02140 when the local mutex or
    // condition cannot be made.
    uint32_t initialize(const char* id, uid_t serverUser, int waitTimeout);
    // A FREE worker's buffer for this thread (released with releaseWorker); waits at most the
    // wait time-out for one (0x35F02212).
    uint32_t acquireWorker(GTWClntWorkerBuffer** buffer);
    // Gives the worker back. An exchange that timed out leaves its worker TAKEN instead
    // (abandonWorker), and gives only its unit of the pool semaphore back: the server's cleaner
    // or restart frees the worker, or a client reclaims it once it has been FREE and in use
    // for more than 30 seconds.
    void releaseWorker(GTWClntWorkerBuffer* buffer);
    void abandonWorker(GTWClntWorkerBuffer* buffer);

    // Marks this thread as the one that re-attaches; false when another thread does already.
    bool beginReattach();
    // The re-attaching thread's work; its result is kept for the threads that waited on it.
    uint32_t reattach();
    // Waits until a re-attach under way has ended; its result.
    uint32_t awaitReattach();

    uint32_t detach();

    int waitTimeout() const { return m_waitTimeout; }

    // How often a wait looks whether the watched server has ended, and how long after its end
    // a question it never took waits for the next server to serve.
    static constexpr int kEndLookMs = 100;
    static constexpr int kRestartWaitMs = 600;
    // Whether the watched server has ended; once it has, the pool is re-attached before it
    // hands out another worker.
    bool serverEnded();
    bool serverGone() const { return m_gone.load(std::memory_order_acquire); }
    bool watching() const { return m_watch.watching(); }
    // For a question the ended server never took, called outside acquire and release: waits
    // until a server serves the channel again, at most kRestartWaitMs after the end; whether
    // one does.
    bool awaitServing();
    // The clock of the worker records (seconds); tests set their own.
    void setClock(int64_t (*clock)()) { m_clock = clock; }

  private:
    uint32_t openPoolSemaphores();
    uint32_t checkTrusted();
    // Reads the server's record before the objects are opened: 0x35F0220B when it tells that
    // no server serves (a dead owner, or one still setting the channel up).
    uint32_t watchServer();
    // After the objects are opened: 0x35F0220A when the record has changed meanwhile.
    uint32_t checkWatchedServer();
    uint32_t lockPool();
    // Counts the calling thread in among those between acquire and release, after waiting
    // out a re-attach under way; countOut counts it out again.
    void countIn();
    void countOut();
    void logPool();
    // One buffer object per worker of the opened segment, made when the pool is opened or
    // re-attached (no thread holds a buffer then) and handed out by acquireWorker.
    void makeBuffers();

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t m_cond = PTHREAD_COND_INITIALIZER;
    bool m_syncMade = false;
    // The threads between acquire and release, counted per stripe (a thread keeps to one,
    // each on a cache line of its own: the serving threads do not all change one word twice
    // an exchange), and the re-attach flag are read and changed without the mutex; the mutex
    // and condition serve only the waits for a re-attach and for the threads to leave before it.
    static constexpr int kCountStripes = 16;
    struct alignas(64) ThreadCount {
        std::atomic<int> threads{0};
    };
    int threadsIn() const;
    ThreadCount m_threads[kCountStripes];
    std::atomic<bool> m_reattaching{false};
    std::vector<GTWClntWorkerBuffer> m_buffers;
    uint32_t m_reattachResult = 0;
    uint64_t m_abandoned = 0;  // workers given up by this process (under the pool lock)
    uid_t m_serverUser = 0;
    // The server process the pool attached to, and whether (since when) it has ended; the
    // watch is replaced only while no thread is between acquire and release.
    GTWServerWatch m_watch;
    std::atomic<bool> m_gone{false};
    std::atomic<int64_t> m_goneAtMs{0};
    int m_waitTimeout = 60;
    int64_t (*m_clock)() = nullptr;
};
