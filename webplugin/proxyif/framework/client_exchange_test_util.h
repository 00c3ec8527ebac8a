// Test helpers of the proxy interface: the test servers' handler, the reader of its answers,
// and a stand-in for the plug-in side of the exchange (the in-server plug-in's client pool is
// built with that plug-in): it opens the channel's objects, takes a free worker buffer under
// the pool lock, writes a question, posts the request semaphore, waits on the result
// semaphore and releases the buffer, as the server relies on.
#pragma once

#include <unistd.h>

#include <ctime>
#include <functional>

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/proxy_if_message.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/framework/worker_pool.h"

// The test servers' handler: answers a configuration question of kind k with one typed item
// holding k * 10; kind kSlow after 3 seconds; kind kFail fails (an error answer).
class GTWTestEchoHandler : public GTWProxyIFRequestHandler {
  public:
    static constexpr int kSlow = 99;
    static constexpr int kFail = 98;
    GTWTestEchoHandler() { initialize(new GTWConfigQuestionFactory); }
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        int kind = static_cast<GTWConfigQuestion&>(question).getKind();
        if (kind == kFail)
            return GTW_S_SYS_INVALID;
        if (kind == kSlow)
            sleep(3);
        auto* a = gtw_class_new<GTWConfigAnswerMarshaller>(&allocator);
        if (a == nullptr)
            return GTW_S_NO_MEMORY;
        GTWProxyIFMsgInt value(kind * 10);
        if (uint32_t st = a->addConfigData(kind, &value)) {
            a->deleteMe();
            return st;
        }
        *answer = a;
        return 0;
    }
};

// Reads the test handlers' configuration answer: a count, then one element with a kind and an
// integer value.
inline uint32_t gtw_test_read_config_value(GTWSharedMemIterator& it, int32_t* value) {
    GTWProxyIFMsgInt count, kind, v;
    uint32_t st = gtw_msg_read_item(it, count);
    int32_t len = 0;
    void* p = nullptr;
    if (st == 0)
        st = gtw_msg_next_element(it, &len, &p);
    int32_t cursor = 0;
    if (st == 0)
        st = gtw_msg_read_from(static_cast<char*>(p), len, &cursor, kind);
    if (st == 0)
        st = gtw_msg_read_from(static_cast<char*>(p), len, &cursor, v);
    *value = v.get();
    return st;
}

class GTWTestClient {
  public:
    GTWTestClient() : pool(&sems) {}

    uint32_t open(const char* name) {
        uint32_t st = sems.open(name, GTW_CHANNEL_SEM_SETS);
        if (st == 0)
            st = pool.configure(name, 1, 0);
        if (st == 0)
            st = pool.setupPoolSemaphores(false, false);
        if (st == 0)
            st = pool.setupManagerSegment(false, false, nullptr);
        if (st == 0)
            st = pool.setupWorkerSemaphores(false, false);
        if (st == 0)
            st = pool.setupWorkerSegment(false, false, nullptr);
        return st;
    }

    uint32_t lockPool() {
        uint32_t st = pool.lock();
        return st == GTW_S_IPC_ABANDONED ? GTW_S_OK : st;
    }

    uint32_t acquire(int* index) {
        for (int rounds = 1;; ++rounds) {
            if (uint32_t st = sems.wait(pool.getPoolSetId(), 0, 1))
                return st;
            if (uint32_t st = lockPool())
                return st;
            uint32_t now = static_cast<uint32_t>(::time(nullptr));
            for (int i = 0; i < pool.getNumWorkers(); ++i) {
                GTWWorkerInfo* r = pool.getWorkerInfo(i);
                if (pool.getState(i) != GTW_WORKER_FREE)
                    continue;
                uint32_t use = gtw_shared_load(&r->use);
                if (use != 0 && now - gtw_shared_load(&r->time) <= GTW_STALE_FREE_SECONDS)
                    continue;
                if (use != 0) {
                    gtw_shared_store(&r->use, 0);
                    gtw_shared_store(&r->cleaned, 0);
                    gtw_shared_store(&r->time, 0);
                    pool.postPool();
                }
                pool.setState(i, GTW_WORKER_TAKEN);
                gtw_shared_store(&r->use, GTW_USE_TAKEN);
                gtw_shared_store(&r->cleaned, 0);
                gtw_shared_store(&r->time, now);
                pool.unlock();
                *index = i;
                return GTW_S_OK;
            }
            pool.postPool();
            pool.unlock();
            if (rounds % 500 == 0)
                sleep(1);
        }
    }

    void release(int index) {
        lockPool();
        GTWWorkerInfo* r = pool.getWorkerInfo(index);
        if (pool.getState(index) == GTW_WORKER_TAKEN)
            pool.setState(index, GTW_WORKER_FREE);
        else if (pool.getState(index) == GTW_WORKER_FREE && gtw_shared_load(&r->cleaned))
            gtw_shared_store(&r->cleaned, 0);
        gtw_shared_store(&r->time, 0);
        gtw_shared_store(&r->use, 0);
        pool.unlock();
        pool.postPool();
    }

    // Writes the question into a taken buffer, posts it and waits for the answer, which read
    // gets (type, iterator over it).
    uint32_t ask(int index, GTWProxyIFMessage& question,
                 const std::function<uint32_t(int, GTWSharedMemIterator&)>& read) {
        GTWWorkerInfo* r = pool.getWorkerInfo(index);
        GTWWinSharedMem* seg = pool.getWorkerSegment();
        auto* h = reinterpret_cast<GTWWorkerBufferHeader*>(static_cast<char*>(seg->getRef()) +
                                                           r->startOffset);
        uint32_t q = gtw_question_offset(r->startOffset);
        GTWSharedMemAllocator writer;
        uint32_t st = writer.initialize(seg, static_cast<int32_t>(q),
                                        static_cast<int32_t>(r->startOffset + r->size - q));
        if (st == 0)
            st = question.marshal(writer);
        if (st != 0)
            return st;
        h->questionOffset = q;
        h->questionType = static_cast<uint32_t>(question.getType());
        h->questionLength = static_cast<uint32_t>(writer.getLength());
        h->answerType = 0;
        h->answerLength = 0;
        h->answerOffset = q + ((h->questionLength + 3u) & ~3u);
        if ((st = sems.post(static_cast<int>(r->semId), static_cast<int>(r->reqSemNum), 1)))
            return st;
        if ((st = sems.wait(static_cast<int>(r->semId), static_cast<int>(r->resSemNum), 1)))
            return st;
        if (gtw_shared_load(&r->cleaned))
            return GTW_S_WORKER_RESET;
        if (h->owner != r->index)
            return GTW_S_IF_BAD_BUFFER;
        GTWSharedMemIterator it;
        if ((st = it.initialize(seg, static_cast<int32_t>(h->answerOffset),
                                static_cast<int32_t>(h->answerLength))))
            return st;
        return read(static_cast<int>(h->answerType), it);
    }

    // acquire, ask, release.
    uint32_t exchange(GTWProxyIFMessage& question,
                      const std::function<uint32_t(int, GTWSharedMemIterator&)>& read) {
        int index = -1;
        if (uint32_t st = acquire(&index))
            return st;
        uint32_t st = ask(index, question, read);
        release(index);
        return st;
    }

    GTWWinSemSetManager sems;
    GTWWorkerPool pool;
};
