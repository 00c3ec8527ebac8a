// The worker pool of the proxy interface: W worker buffers in the worker segment, their
// records and states in the manager segment, the pool lock that guards those across processes,
// the pool semaphore that counts the FREE buffers and a request and a result semaphore per
// buffer. GTWWorkerPool holds what both ends share; GTWSvrWorkerPool is the server's (it
// creates, lays out, cleans and removes the objects) and GTWSvrWorkerBuffer its worker's view
// of one buffer. The plug-in side opens the same objects with the setup operations.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/proxyif/ipc/class_new.h"
#include "webplugin/proxyif/ipc/proxy_if_layout.h"
#include "webplugin/proxyif/ipc/win_sem_set.h"
#include "webplugin/proxyif/ipc/win_shared_mem.h"

class GTWSvrWorkerBuffer;

class GTWWorkerPool {
  public:
    explicit GTWWorkerPool(GTWWinSemSetManager* semSetManager);
    virtual ~GTWWorkerPool();
    GTWWorkerPool(const GTWWorkerPool&) = delete;
    GTWWorkerPool& operator=(const GTWWorkerPool&) = delete;

    // The pool lock; 0x35F02213 when the previous holder ended while holding it (the caller
    // holds it then).
    uint32_t lock();
    uint32_t unlock();
    // This process's lock of one worker's record (state, use, time, cleaned) between the
    // worker's serving thread and the cleaner: one per stripe of workers, each on a cache line
    // of its own, so that the serving threads do not all write one line twice a request.
    void lockLocal(int index);
    void unlockLocal(int index);

    GTWWorkerInfo* getWorkerInfo(int index) const;
    uint32_t getState(int index) const;
    void setState(int index, uint32_t state);
    uint32_t postPool();

    uint32_t setupPoolSemaphores(bool create, bool reuse);
    uint32_t setupManagerSegment(bool create, bool again, bool* created);
    uint32_t setupWorkerSemaphores(bool create, bool reuse);
    uint32_t setupWorkerSegment(bool create, bool again, bool* created);
    uint32_t removePoolSemaphores();
    uint32_t removeWorkerSemaphores();
    uint32_t removeWorkerSegment();
    uint32_t removeManagerSegment();

    // A new buffer object bound to the worker, or none.
    GTWSvrWorkerBuffer* getWorkerBuffer(int index);

    int getNumWorkers() const { return m_numWorkers; }
    int getBufSize() const { return m_bufSize; }
    int getPoolSetId() const { return m_poolSetId; }
    int getWorkerSetId() const { return m_workerSetId; }
    GTWPoolManagerInfo* getInfo() const { return m_info; }
    GTWWinSharedMem* getWorkerSegment() const { return m_workerSeg; }
    GTWWinSemSetManager* getSemSetManager() const { return m_semSetMgr; }
    // Keeps the channel name and the sizes (the plug-in side before opening).
    uint32_t configure(const char* name, int workers, int bufferSize);

  protected:
    void forgetManagerAddresses();

    GTWWinSemSetManager* m_semSetMgr;
    GTWWinSharedMem* m_managerSeg = nullptr;
    GTWPoolManagerInfo* m_info = nullptr;
    uint32_t* m_stateList = nullptr;
    GTWWorkerInfo* m_workerInfo = nullptr;
    GTWWinSharedMem* m_workerSeg = nullptr;
    int m_numWorkers = 0;
    GTWString m_name;
    int m_mgrSegSize = 0;
    int m_workerSegSize = 0;
    int m_bufSize = 0;
    bool m_poolSetOpen = false;
    bool m_workerSetOpen = false;
    int m_poolSetId = -1;
    int m_workerSetId = -1;
    GTWString m_lockName;
    GTWIPCHandle m_lock = nullptr;
    pid_t m_pid = 0;
    static constexpr int kLocalStripes = 64;
    struct alignas(64) LocalLock {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    };
    LocalLock m_localLocks[kLocalStripes];
};

class GTWSvrWorkerPool : public GTWWorkerPool {
  public:
    using GTWWorkerPool::GTWWorkerPool;
    uint32_t initialize(const char* name, int workers, int bufferSize);
    uint32_t shutdown();
    // Frees or gives up every exchange older than maximumAge seconds.
    uint32_t clean(long long maximumAge);
    // Takes a worker whose thread ended out of service (see worker_pool.cpp).
    void retireWorker(int index, int64_t now);
};

// The trace lines of a worker record taken for an exchange (both ends write them).
void gtw_trace_worker_record(const GTWWorkerInfo* record);

class GTWWorkerBuffer {
  public:
    GTWWorkerBuffer(GTWWinSharedMem* segment, GTWWorkerInfo* info, GTWWinSemSetManager* sems)
        : m_segment(segment), m_info(info), m_semSetMgr(sems) {}
    virtual ~GTWWorkerBuffer() = default;
    GTWWorkerInfo* info() const { return m_info; }
    // The buffer's header, or none when the record does not lie inside the segment.
    GTWWorkerBufferHeader* header() const;

  protected:
    GTWWinSharedMem* m_segment;
    GTWWorkerInfo* m_info;
    GTWWinSemSetManager* m_semSetMgr;
};

class GTWSvrWorkerBuffer : public GTWWorkerBuffer, public GTWClassMemMgr<GTWSvrWorkerBuffer> {
  public:
    using GTWWorkerBuffer::GTWWorkerBuffer;
    using GTWClassMemMgr<GTWSvrWorkerBuffer>::operator new;
    using GTWClassMemMgr<GTWSvrWorkerBuffer>::operator delete;

    uint32_t waitRequest();
    // The question's type and an iterator over it; 0x35F02202 when the header is not this
    // worker's or its question does not lie inside the buffer.
    uint32_t getRequest(int* type, GTWSharedMemIterator** question);
    // A new allocator over the answer area, or none when out of memory. An answer offset
    // outside the buffer is replaced by the start of the question area (the question is then
    // refused by getRequest), so an error answer can still be written.
    GTWSharedMemAllocator* getResultAllocator();
    // The same range for an allocator the caller owns.
    uint32_t initializeResultAllocator(GTWSharedMemAllocator& allocator);
    uint32_t setResult(int type, GTWSharedMemAllocator& answer);
    uint32_t postResult();

  private:
    bool m_badAnswerOffset = false;
};
