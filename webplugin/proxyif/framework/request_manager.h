// The authorization server's end of the proxy interface. GTWProxyIFRequestManager creates the
// channel and the worker pool, keeps one handler per question type and runs one worker thread
// per worker buffer: each waits for a question, reads it through its handler's factory, lets
// the handler answer it and wakes the waiting plug-in thread. Under load a thread that has
// answered goes on to the questions waiting in the other buffers, and idle ones park (see
// request_manager.cpp). A question that cannot be handled gets an error answer
// (GTWErrorMessage, type 0). GTWPoolCleaner's thread frees buffers whose exchange ran longer
// than the maximum age. The manager owns its handlers, pool and cleaner.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "webplugin/core/threads/clock.h"
#include "webplugin/msg/core/proxy_if_message.h"
#include "webplugin/proxyif/framework/worker_pool.h"

class GTWStatsMgr;

class GTWErrorMessage : public GTWProxyIFMessage, public GTWClassMemMgr<GTWErrorMessage> {
  public:
    using GTWClassMemMgr<GTWErrorMessage>::operator new;
    using GTWClassMemMgr<GTWErrorMessage>::operator delete;
    GTWErrorMessage() = default;
    explicit GTWErrorMessage(uint32_t status) : m_status(status) {}
    // 0x35F02205 when there is no element, 0x35F02205 too when it is shorter than 4 bytes.
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    int getType() const override { return GTW_MSG_ERROR; }
    uint32_t getStatus() const { return m_status; }

  private:
    uint32_t m_status = 0;
};

class GTWProxyIFRequestHandler {
  public:
    virtual ~GTWProxyIFRequestHandler() { delete m_factory; }
    virtual GTWProxyIFMsgFactory* getProxyMsgFactory() { return m_factory; }
    // On success *answer is a message that writes into allocator.
    virtual uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                                   GTWSharedMemAllocator& allocator) = 0;
    uint32_t initialize(GTWProxyIFMsgFactory* factory) {
        m_factory = factory;
        return 0;
    }

  private:
    GTWProxyIFMsgFactory* m_factory = nullptr;
};

class GTWPoolCleaner {
  public:
    virtual ~GTWPoolCleaner();
    uint32_t initialize(GTWSvrWorkerPool* pool, long long interval, long long maximumAge);
    uint32_t stop();

  private:
    static void* run(void* self);
    GTWSvrWorkerPool* m_pool = nullptr;
    long long m_interval = 0;
    long long m_maximumAge = 0;
    bool m_started = false;
    pthread_t m_thread{};
};

class GTWProxyIFRequestManager {
  public:
    GTWProxyIFRequestManager();
    virtual ~GTWProxyIFRequestManager();
    GTWProxyIFRequestManager(const GTWProxyIFRequestManager&) = delete;
    GTWProxyIFRequestManager& operator=(const GTWProxyIFRequestManager&) = delete;

    void setSecurityDescriptor(void* descriptor);
    uint32_t initialize(char* name, int workers, int bufferSize, long long cleanerInterval,
                        long long cleanerMaximumAge);
    uint32_t registerMsgHandler(int type, GTWProxyIFRequestHandler* handler);
    uint32_t startWorkers();
    uint32_t shutdown();
    static void* workerThread(void* argument);

    int getNumWorkers() const { return m_numWorkers; }
    GTWSvrWorkerPool* getPool() const { return m_pool; }
    int getHandlerCapacity() const { return m_capacity; }
    // Worker threads parked now (their buffers looked after by roaming ones); for tests.
    int getParkedWorkers() const { return m_parking.parked.load(); }

  protected:
    GTWProxyIFRequestHandler* lookupHandler(int type);
    uint32_t handleRequest(GTWProxyIFRequestHandler* handler, GTWSharedMemIterator* iterator,
                           GTWProxyIFMessage** answer, GTWSharedMemAllocator& allocator);
    uint32_t sendErrorReply(GTWSvrWorkerBuffer& buffer, uint32_t status,
                            GTWSharedMemAllocator& allocator);

  private:
    struct HandlerEntry {
        int type;
        GTWProxyIFRequestHandler* handler;
    };
    void serve(int index);
    // One question of worker index whose request unit the caller took: read, answered, the
    // answer posted (*post: the post's status). The status of the round.
    uint32_t answer(int index, GTWSvrWorkerBuffer* buffer, uint32_t* post);
    // After an answer: questions waiting in any worker's buffer are answered by this thread,
    // one after another, while it is on its processor (see request_manager.cpp). buffers:
    // the thread's objects of the other workers, made when first needed.
    void roam(int own, GTWSvrWorkerBuffer** buffers);
    // A worker with a waiting question not taken yet, from start on (-1: none); *waiting
    // counts those seen.
    int findQuestion(int start, int* waiting);
    // Sleeps until the last roaming thread stops, roamers want help or (the one sentinel)
    // a question waits; true: the thread roams again, false: it waits on its own buffer.
    bool park(int own);
    void stopRoaming();
    // Sends every parked thread back to its own buffer's wait.
    void releaseParked();

    HandlerEntry* m_handlers = nullptr;
    int m_count = 0;
    int m_capacity = 0;
    int m_numWorkers = 0;
    GTWSvrWorkerPool* m_pool = nullptr;
    GTWPoolCleaner* m_cleaner = nullptr;
    pthread_t* m_threads = nullptr;
    bool* m_threadStarted = nullptr;
    std::atomic<bool> m_initialized{false};
    GTWTime m_clock;
    void* m_securityDescriptor = nullptr;
    GTWWinSemSetManager m_semSetMgr;
    GTWStatsMgr* m_statsMgrRef = nullptr;
    // The roaming threads: those answering or looking at every worker's buffer now. A parked
    // thread sleeps on wake (a word of this process) while roamers look after its buffer;
    // the last roamer to stop raises wake and wakes them all, back to their own buffers.
    struct alignas(64) Roamers {
        std::atomic<int> active{0};
    };
    struct alignas(64) Parking {
        std::atomic<uint32_t> wake{0};
        std::atomic<int> parked{0};
        std::atomic<bool> helpWanted{false};
        std::atomic<bool> sentinel{false};  // a parked thread looks now and then (park())
    };
    Roamers m_roamers;
    Parking m_parking;
    int m_mostRoamers = 1;
    struct SemRef {
        int set;
        int number;  // the question's (request) semaphore
        int answer;  // the answer's (result) semaphore
    };
    SemRef m_requestSems[GTW_MAX_WORKERS] = {};
    std::atomic<int> m_errors[GTW_MAX_WORKERS] = {};
    // Workers whose thread ended (retired): nobody else answers their buffers.
    std::atomic<bool>* m_ended = nullptr;
};
