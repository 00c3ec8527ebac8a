/*
 * Checks the reader/writer lock, thread start-up and the cached clock through their public calls.
 * The lock tests share a fixture that sets up a fresh lock each time and can run a call on a
 * second thread, because the answer of a lock call depends on which thread makes it. The clock
 * tests use both a real update thread and a subclass whose thread start fails. Where another
 * thread produces a result, the tests join it or poll before they judge that result.
 */
#include "webruntime/webcore/vrwthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/kspthread/kspthread.h"
#include "platform/vraudutl/trace.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace {

using vrwtest::eventually;

class RwLock : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(vrwthread_rwlock_init(&lock_, nullptr), 0); }
    void TearDown() override { vrwthread_rwlock_destroy(&lock_); }
    // Runs f on a new thread and joins it before reading rc, so there is no race on the result.
    // The starting value -1 is none of the lock's error numbers.
    template <typename F>
    static int other(F f) {
        int rc = -1;
        std::thread([&] { rc = f(); }).join();
        return rc;
    }
    vrwthread_rwlock lock_;
};

}  // namespace

TEST(RwLockInit, AttributesAreRefused) {
    // Value-initialised, so state is 0 and the valid bit is clear. The refused init must leave it
    // so, which the EINVAL from rdlock shows.
    vrwthread_rwlock l{};
    int attr = 0;
    EXPECT_EQ(vrwthread_rwlock_init(&l, &attr), EINVAL);
    EXPECT_EQ(vrwthread_rwlock_rdlock(&l), EINVAL);
    EXPECT_EQ(vrwthread_rwlock_rdlock(nullptr), EINVAL);
    EXPECT_EQ(vrwthread_rwlock_unlock(nullptr), EINVAL);
}

TEST(RwLockInit, StaticInitialiserWorksOnFirstUse) {
    vrwthread_rwlock l = VRWTHREAD_RWLOCK_INITIALIZER;
    EXPECT_EQ(vrwthread_rwlock_wrlock(&l), 0);
    // The first use has turned the static state 2 into 1, the valid bit alone.
    EXPECT_EQ(l.state, 1u);
    EXPECT_EQ(vrwthread_rwlock_unlock(&l), 0);
    EXPECT_EQ(vrwthread_rwlock_destroy(&l), 0);
}

TEST_F(RwLock, NestedWriteHoldsKeepReadersOutUntilTheLast) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(vrwthread_rwlock_wrlock(&lock_), 0);
    }
    // Write holds count downwards: three by the same thread give -3.
    EXPECT_EQ(lock_.count, -3);
    EXPECT_EQ(vrwthread_rwlock_trywrlock(&lock_), EBUSY);  // also for the owner
    EXPECT_EQ(vrwthread_rwlock_rdlock(&lock_), EDEADLK);
    EXPECT_EQ(vrwthread_rwlock_tryrdlock(&lock_), EDEADLK);
    // Two of the three holds are released here, leaving the count at -2 and then -1. The probe
    // runs on another thread because the owner would get EDEADLK instead of EBUSY.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(vrwthread_rwlock_unlock(&lock_), 0);
        EXPECT_EQ(other([&] { return vrwthread_rwlock_tryrdlock(&lock_); }), EBUSY);
    }
    ASSERT_EQ(vrwthread_rwlock_unlock(&lock_), 0);
    EXPECT_EQ(other([&] { return vrwthread_rwlock_tryrdlock(&lock_); }), 0);
    // Releases the read hold taken by the thread that has already ended; owner records writers
    // only, so a reader's hold is not tied to its thread.
    EXPECT_EQ(vrwthread_rwlock_unlock(&lock_), 0);
    EXPECT_EQ(vrwthread_rwlock_unlock(&lock_), EPERM);  // a free lock
}

TEST_F(RwLock, DestroyRefusesAHeldLock) {
    ASSERT_EQ(vrwthread_rwlock_rdlock(&lock_), 0);
    EXPECT_EQ(vrwthread_rwlock_destroy(&lock_), EBUSY);
    ASSERT_EQ(vrwthread_rwlock_unlock(&lock_), 0);
    EXPECT_EQ(vrwthread_rwlock_destroy(&lock_), 0);
    // Once destroyed, the lock answers EINVAL, even to a second destroy, until it is initialised
    // again.
    EXPECT_EQ(vrwthread_rwlock_rdlock(&lock_), EINVAL);
    EXPECT_EQ(vrwthread_rwlock_wrlock(&lock_), EINVAL);
    EXPECT_EQ(vrwthread_rwlock_destroy(&lock_), EINVAL);
    ASSERT_EQ(vrwthread_rwlock_init(&lock_, nullptr), 0);  // for TearDown
}

TEST_F(RwLock, ReadersDoNotWaitForWaitingWriters) {
    ASSERT_EQ(vrwthread_rwlock_rdlock(&lock_), 0);
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        ASSERT_EQ(vrwthread_rwlock_wrlock(&lock_), 0);
        wrote = true;
        vrwthread_rwlock_unlock(&lock_);
    });
    // Waits until the writer is counted as waiting, reading the field under the lock's own mutex.
    // Without this the new reader could arrive before the writer, and the test would prove
    // nothing.
    ASSERT_TRUE(eventually([&] {
        _pthread_mutex_lock(&lock_.mutex);
        bool waiting = lock_.waiting_writers == 1;
        _pthread_mutex_unlock(&lock_.mutex);
        return waiting;
    }));
    // A new reader gets the lock at once.
    EXPECT_EQ(other([&] {
                  int rc = vrwthread_rwlock_rdlock(&lock_);
                  vrwthread_rwlock_unlock(&lock_);
                  return rc;
              }),
              0);
    // The first read hold is still in place, so the writer cannot have got in yet.
    EXPECT_FALSE(wrote);
    vrwthread_rwlock_unlock(&lock_);
    writer.join();
    EXPECT_TRUE(wrote);
}

TEST(VrwThread, CreateRunsAndJoins) {
    pthread_t t;
    std::atomic<int> ran{0};
    // Returns its own argument, so the join result shows that the argument reached the thread and
    // the return value came back.
    auto body = [](void* p) -> void* {
        static_cast<std::atomic<int>*>(p)->fetch_add(1);
        return p;
    };
    ASSERT_EQ(vrwthread_create(&t, nullptr, body, &ran), 0);
    void* result = nullptr;
    ASSERT_EQ(_pthread_join(t, &result), 0);
    EXPECT_EQ(result, &ran);
    EXPECT_EQ(ran, 1);
    pthread_attr_t attr;
    ASSERT_EQ(vrwthread_attr_init(&attr), 0);
    ASSERT_EQ(vrwthread_create(&t, &attr, body, &ran), 0);
    _pthread_join(t, nullptr);
    _pthread_attr_destroy(&attr);
    EXPECT_EQ(ran, 2);
}

TEST(VrwThread, StartAndEndAreTracedUnderTheCreatorsPosition) {
    ks_trace_component_public* comp = nullptr;
    ASSERT_EQ(ks_trace_register_component("ksweb.thread", &comp), 0u);
    ks_trace_set_level(comp, 8);
    testing::internal::CaptureStderr();
    pthread_t t;
    ASSERT_EQ(vrwthread_create(
                  &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    // The join must come before the captured text is read, or the end line could still be missing.
    _pthread_join(t, nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    ks_trace_set_level(comp, 0);
    EXPECT_NE(out.find("Thread start: 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("Thread end: 0x"), std::string::npos) << out;
    // The vrwthread_create macro passes __FILE__ from where it is expanded, so the position names
    // this test.
    EXPECT_NE(out.find("vrwthread_test.cpp"), std::string::npos) << out;
}

TEST(VrwTimeClock, CachedTimeIsFreshAndStable) {
    VRWTime clock(5);
    EXPECT_FALSE(clock.started());
    int64_t first = clock.time();
    EXPECT_TRUE(clock.started());
    int64_t now = VRWTime::now();
    // The cached value may lag by the interval of 5, with 1 more allowed for a tick between the
    // two calls.
    EXPECT_LE(now - first, 6);
    EXPECT_GE(now, first);
    EXPECT_EQ(clock.time(), clock.time() >= first ? clock.time() : -1);
    // A copy takes over the interval but not the running update thread.
    VRWTime copy(clock);
    EXPECT_FALSE(copy.started());
    EXPECT_EQ(copy.interval(), 5);
}

TEST(VrwTimeClock, UpdateThreadRefreshes) {
    VRWTime clock(1);
    int64_t first = clock.time();
    ASSERT_TRUE(eventually([&] { return clock.time() > first; }));
}

namespace {

// Stands in for a system that cannot start threads: each try is counted and answered with EAGAIN.
class FailingClock : public VRWClockCore {
  public:
    FailingClock() : VRWClockCore(60) {}
    int attempts = 0;

  protected:
    int startThread(pthread_t*) override {
        ++attempts;
        return EAGAIN;
    }
};

}  // namespace

TEST(VrwTimeClock, ClockWithoutThreadAnswersTheCurrentTime) {
    FailingClock clock;
    // The two arguments are evaluated in no fixed order, so a tick between them may put the clock
    // 1 behind.
    EXPECT_GE(clock.time(), VRWClockCore::now() - 1);
    clock.time();
    EXPECT_EQ(clock.attempts, 2);  // retried, not frozen
    EXPECT_FALSE(clock.started());
}
