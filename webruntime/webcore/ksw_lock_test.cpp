/*
 * Checks how read, intent and write holds combine on one ksw_lock, and how VRWLock acquires and
 * releases a plain mutex. The lock tests start from a fresh lock and often take a hold on a helper
 * thread that ends at once; the hold outlives that thread and the test's own thread gives it back.
 * Where threads must overlap, atomic flags and polling with eventually fix the order of events
 * instead of fixed delays.
 */
#include "webruntime/webcore/ksw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kspthread/kspthread.h"
#include "platform/kspthread/thread_sanitizer.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace {

// Takes the lock's own mutex because another thread may be changing the state meanwhile. The tests
// read lock_->state directly only at points where no helper thread is running.
uint32_t state_of(ksw_lock* l) {
    _pthread_mutex_lock(&l->mutex);
    uint32_t s = l->state;
    _pthread_mutex_unlock(&l->mutex);
    return s;
}

using vrwtest::eventually;

class KswLock : public ::testing::Test {
  protected:
    // Creation reports success as 0, while the taking functions report success as 1.
    void SetUp() override { ASSERT_EQ(ksw_lock__create(&lock_, __FILE__, __LINE__), 0); }
    void TearDown() override { ksw_lock__delete(lock_); }
    // Runs f on another thread and waits for it.
    template <typename F>
    static void other(F f) {
        // The join orders everything f did before the caller's next step, so the caller may then
        // read the lock's fields without its mutex.
        std::thread(f).join();
    }
    ksw_lock* lock_ = nullptr;
};

}  // namespace

TEST_F(KswLock, ReadersShareWithTheIntentHolder) {
    EXPECT_EQ(lock_->state, KSW_LOCK_FREE);
    other([&] { EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 1); });
    other([&] { EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 1); });
    EXPECT_EQ(ksw_lock__riw(lock_, __FILE__, __LINE__, 0), 1);
    EXPECT_EQ(lock_->state, KSW_LOCK_INTENT);
    other([&] { EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 1); });
    // A second intent hold is refused even though readers are still let in: two intent holders
    // could each wait for the other when promoting.
    other([&] { EXPECT_EQ(ksw_lock__riw(lock_, __FILE__, __LINE__, 0), 0); });
    // Two readers came before the intent hold and one after it; the intent hold itself is not
    // counted.
    EXPECT_EQ(lock_->readers, 3u);
    // A promotion that finds readers and may not wait stays an intent hold.
    EXPECT_EQ(ksw_lock__write(lock_, __FILE__, __LINE__, 0), 0);
    EXPECT_EQ(lock_->state, KSW_LOCK_INTENT);
    // The intent holder leaves while readers stay: READ.
    EXPECT_EQ(ksw_lock__unlock(lock_), 0);
    EXPECT_EQ(lock_->state, KSW_LOCK_READ);
    // The threads that took these three read holds have ended, so a read hold may be released by
    // another thread. Each call lowers the count, 3 to 0, and the last one frees the lock.
    for (int i = 0; i < 3; ++i) {
        ksw_lock__unlock(lock_);
    }
    EXPECT_EQ(lock_->state, KSW_LOCK_FREE);
    EXPECT_EQ(lock_->readers, 0u);
    // Without readers, releasing the intent hold leads straight to FREE instead of READ.
    EXPECT_EQ(ksw_lock__riw(lock_, __FILE__, __LINE__, 0), 1);
    ksw_lock__unlock(lock_);
    EXPECT_EQ(lock_->state, KSW_LOCK_FREE);
}

TEST_F(KswLock, PendingWriteKeepsNewReadersOut) {
    other([&] { ASSERT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 1), 1); });
    std::atomic<bool> got_write{false};
    std::atomic<bool> release{false};
    std::thread writer([&] {
        // The intent hold is granted beside the existing reader; only the promotion on the next
        // step has to wait for that reader to leave.
        ASSERT_EQ(ksw_lock__riw(lock_, __FILE__, __LINE__, 1), 1);
        ASSERT_EQ(ksw_lock__write(lock_, __FILE__, __LINE__, 1), 1);
        got_write = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ksw_lock__unlock(lock_);
    });
    // A waiting promotion already shows as WRITE before the hold is granted, which is why
    // got_write is still false below. Without this wait the read attempt could run too early and
    // be let in beside the intent holder.
    ASSERT_TRUE(eventually([&] { return state_of(lock_) == KSW_LOCK_WRITE; }));
    EXPECT_FALSE(got_write);
    EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 0);  // kept out
    std::atomic<bool> late_reader{false};
    std::thread reader([&] {
        // Asks for the same read hold as the refused call above, but with waiting allowed, so it
        // blocks until the writer has finished.
        ASSERT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 1), 1);
        late_reader = true;
        ksw_lock__unlock(lock_);
    });
    ksw_lock__unlock(lock_);  // the first reader leaves; the writer gets its hold
    ASSERT_TRUE(eventually([&] { return got_write.load(); }));
    // Holds whether the reader is already blocked or has not started yet, because the writer keeps
    // its hold until release is set.
    EXPECT_FALSE(late_reader);
    // Has to come before the joins: the writer loops until it sees this flag, and the reader waits
    // for the writer.
    release = true;
    writer.join();
    reader.join();
    EXPECT_TRUE(late_reader);
    EXPECT_EQ(state_of(lock_), KSW_LOCK_FREE);
}

TEST_F(KswLock, DirectWriteWithoutWaitingBacksOffToRead) {
    other([&] { ksw_lock__read(lock_, __FILE__, __LINE__, 1); });
    // With a reader present and no waiting, the attempt must put the state back to READ. A
    // leftover WRITE would keep new readers out for a writer that has given up.
    EXPECT_EQ(ksw_lock__justwrite(lock_, __FILE__, __LINE__, 0), 0);
    EXPECT_EQ(lock_->state, KSW_LOCK_READ);
    ksw_lock__unlock(lock_);
    EXPECT_EQ(ksw_lock__justwrite(lock_, __FILE__, __LINE__, 0), 1);
    EXPECT_EQ(lock_->state, KSW_LOCK_WRITE);
    other([&] { EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 0); });
    ksw_lock__unlock(lock_);
    EXPECT_EQ(lock_->state, KSW_LOCK_FREE);
    ksw_lock__unlock(lock_);  // on a free lock nothing changes
    EXPECT_EQ(lock_->state, KSW_LOCK_FREE);
}

TEST_F(KswLock, NonWaitingCallGivesUpWhenTheMutexIsBusy) {
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        // Occupies only the internal mutex and takes no hold, so the lock stays FREE and the
        // refusal below can come only from the busy mutex.
        _pthread_mutex_lock(&lock_->mutex);
        held = true;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _pthread_mutex_unlock(&lock_->mutex);
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 0);
    done = true;
    holder.join();
    // The same call succeeds once the mutex is available, so the refused attempt left no trace.
    EXPECT_EQ(ksw_lock__read(lock_, __FILE__, __LINE__, 0), 1);
    ksw_lock__unlock(lock_);
}

TEST(VRWLockGuard, LocksOnceAndReleasesInDestructor) {
    pthread_mutex_t m;
    _pthread_mutex_init(&m, nullptr);
    {
        VRWLock idle(&m, false);
        EXPECT_FALSE(idle.locked());
        EXPECT_EQ(idle.unlock(), 0u);  // does not touch the mutex
    }
    {
        VRWLock g(&m, true);
        EXPECT_TRUE(g.locked());
        EXPECT_EQ(g.lock(), 0u);  // already held: no second lock
        // Asks the mutex itself, so the check does not depend on the guard's own flag.
        EXPECT_EQ(_pthread_mutex_trylock(&m), KS_PTHREAD_BUSY);
    }
    // A successful trylock takes the mutex, so it has to be unlocked again before the next guard
    // can lock it.
    EXPECT_EQ(_pthread_mutex_trylock(&m), 0);  // released by the destructor
    _pthread_mutex_unlock(&m);
    {
        VRWLock g(&m, false);
        EXPECT_EQ(g.lock(), 0u);
        EXPECT_EQ(g.unlock(), 0u);
        EXPECT_FALSE(g.locked());
    }
    EXPECT_EQ(_pthread_mutex_trylock(&m), 0);
    _pthread_mutex_unlock(&m);
    // A failing unlock (not the owner) is reported as a status.
    if (!KS_THREAD_SANITIZER) {  // misuses the mutex on purpose
        // Locked by this thread and allocated on the heap, so that the helper thread can call
        // unlock as a non-owner and the guard's end is set by the explicit delete.
        VRWLock* g = new VRWLock(&m, true);
        std::thread([&] {
            // The failing unlock also writes a message to stderr, which is captured to check its
            // text.
            testing::internal::CaptureStderr();
            EXPECT_EQ(g->unlock(), VRW_LOCK_UNLOCK_FAILED);
            EXPECT_NE(
                testing::internal::GetCapturedStderr().find("NTXKQ0457E   Could not unlock mutex"),
                std::string::npos);
        }).join();
        delete g;
        _pthread_mutex_unlock(&m);
    }
    _pthread_mutex_destroy(&m);
}
