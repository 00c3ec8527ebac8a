// Thread wrappers and per-thread data: clean-ups at thread end, the slot-index assertion,
// detached threads, cancellation of a condition wait.
#include "reverseproxy/utils/threads/ksthread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_cleaned{0};
std::atomic<void*> g_cleaned_with{nullptr};

void count_cleanup(void* data) {
    g_cleaned.fetch_add(1);
    g_cleaned_with.store(data);
}

void* worker_with_slots(void* arg) {
    EXPECT_EQ(thread_data_setup_me(), 0);
    EXPECT_EQ(thread_data_get_mydata(0), nullptr);
    thread_data_set_mydata(0, arg, nullptr);  // no clean-up: skipped at thread end
    thread_data_set_mydata(1, arg, count_cleanup);
    EXPECT_EQ(thread_data_get_mydata(1), arg);
    return nullptr;
}

}  // namespace

TEST(KsThread, SlotCleanupRunsOnceAtThreadEnd) {
    thread_data_setup();
    thread_data_setup();  // the key is made once
    const int before = g_cleaned.load();
    int token = 7;
    pthread_t t;
    ASSERT_EQ(ksthread_create(worker_with_slots, &token, &t), 0);
    ASSERT_EQ(ksthread_join(t), 0);
    EXPECT_EQ(g_cleaned.load(), before + 1);
    EXPECT_EQ(g_cleaned_with.load(), &token);
}

// A thread that never got a table reads empty slots; a slot it sets gives it one, cleaned up
// at its end like any other.
TEST(KsThread, ThreadWithoutATable) {
    thread_data_setup();
    const int before = g_cleaned.load();
    int token = 9;
    std::thread other([&token] {
        EXPECT_EQ(thread_data_get_mydata(0), nullptr);
        EXPECT_EQ(thread_data_get_mydata(1), nullptr);
        thread_data_set_mydata(1, &token, count_cleanup);
        EXPECT_EQ(thread_data_get_mydata(1), &token);
        EXPECT_EQ(thread_data_get_mydata(0), nullptr);
    });
    other.join();
    EXPECT_EQ(g_cleaned.load(), before + 1);
    EXPECT_EQ(g_cleaned_with.load(), &token);
}

TEST(KsThreadDeathTest, SlotIndexOutsideTableFailsTheAssertion) {
    thread_data_setup();
    EXPECT_DEATH(
        {
            thread_data_setup_me();
            thread_data_get_mydata(2);
        },
        "index >= 0 && index < WTD_MAX_SIZE");
    EXPECT_DEATH(thread_data_set_mydata(-1, nullptr, nullptr), "index >= 0");
}

TEST(KsThread, EqualAndThreadId) {
    pthread_t self = pthread_self();
    EXPECT_EQ(ksthread_equal(self, self), 1);
    pthread_t other;
    ASSERT_EQ(ksthread_create([](void*) -> void* { return nullptr; }, nullptr, &other), 0);
    EXPECT_EQ(ksthread_equal(self, other), 0);
    EXPECT_EQ(ksthread_join(other), 0);
    EXPECT_EQ(dceweb_thread_self(), static_cast<uint32_t>(getpid()));  // the main thread
}

namespace {

struct Waiter {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::atomic<bool> waiting{false};
};

void* wait_forever(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    ksthread_mutex_lock(&w->mutex);
    w->waiting = true;
    for (;;) {
        ksthread_cond_wait(&w->cond, &w->mutex);
    }
    return nullptr;
}

}  // namespace

TEST(KsThread, CancelledWaitReleasesTheMutex) {
    Waiter w;
    ASSERT_EQ(ksthread_mutex_init(&w.mutex), 0);
    ASSERT_EQ(ksthread_cond_init(&w.cond), 0);
    pthread_t t;
    ASSERT_EQ(ksthread_create(wait_forever, &w, &t), 0);
    while (!w.waiting) {
        ksthread_sleep(0);
        sched_yield();
    }
    ASSERT_EQ(ksthread_mutex_lock(&w.mutex), 0);  // the waiter is inside the wait
    ASSERT_EQ(ksthread_mutex_unlock(&w.mutex), 0);
    ASSERT_EQ(ksthread_cancel(t), 0);
    ASSERT_EQ(ksthread_join(t), 0);
    EXPECT_EQ(ksthread_mutex_lock(&w.mutex), 0);  // free again, not left to the dead thread
    EXPECT_EQ(ksthread_mutex_unlock(&w.mutex), 0);
}

namespace {
std::atomic<bool> g_detached_ran{false};
}  // namespace

TEST(KsThread, DetachedThreadRuns) {
    pthread_t t;
    ASSERT_EQ(ksthread_create_detached(
                  [](void*) -> void* {
                      g_detached_ran = true;
                      return nullptr;
                  },
                  nullptr, &t),
              0);
    while (!g_detached_ran) {
        sched_yield();
    }
    EXPECT_EQ(ksthread_sleep(0), 0);
    EXPECT_EQ(ksthread_cancel_off(), 0);
    EXPECT_EQ(ksthread_cancel_on(), 0);
    EXPECT_EQ(ksthread_cancel_check(), 0);
}
