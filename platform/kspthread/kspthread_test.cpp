/*
 * Checks the thread wrappers by running small start routines in real threads and looking at what
 * they leave behind. Each routine gets a pointer to a struct or variable of the test, writes its
 * findings there, and the test reads them after the join, which orders the plain fields without a
 * lock. Atomic flags carry progress while both threads still run. In tests that use the Thread
 * guard, the shared data is declared before the guard, so an early exit joins the thread before
 * that data goes away.
 */
#include "platform/kspthread/kspthread.h"
#include "platform/kspthread/thread_sanitizer.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

// Splits milliseconds into a timespec and turns it into an absolute CLOCK_REALTIME time, which the
// timed waits expect: 60000 becomes {60, 0} and 30 becomes {0, 30000000} before the current time
// is added.
timespec after_ms(long ms) {
    timespec delta = {ms / 1000, (ms % 1000) * 1000000L};
    timespec abs;
    EXPECT_EQ(0, _pthread_get_expiration_np(&delta, &abs));
    return abs;
}

// A started thread that the test joins in every case.
struct Thread {
    // The id is meaningful only while started is true, that is, between a successful create and
    // the join.
    pthread_t id{};
    bool started = false;
    template <typename Arg>
    void start(void* (*fn)(void*), Arg* arg) {
        // A fatal assertion only returns from this function, not from the test. It leaves started
        // false, so the destructor does not touch an id that was never filled in.
        ASSERT_EQ(0, _pthread_create(&id, nullptr, fn, arg));
        started = true;
    }
    void* join() {
        void* result = nullptr;
        EXPECT_EQ(0, _pthread_join(id, &result));
        // Cleared even if the join reported an error, so that the destructor does not join the
        // same id a second time.
        started = false;
        return result;
    }
    // Reached with started set when a test leaves early. The cancel comes first because a routine
    // may be in a long sleep or an endless wait, which a bare join would sit out.
    ~Thread() {
        if (started) {
            _pthread_cancel(id);
            _pthread_join(id, nullptr);
        }
    }
};

TEST(KsPthreadCond, ExpiredTimedWaitReturns11) {
    pthread_mutex_t m;
    pthread_cond_t c;
    ASSERT_EQ(0, _pthread_mutex_init(&m, nullptr));
    ASSERT_EQ(0, _pthread_cond_init(&c, nullptr));
    ASSERT_EQ(0, _pthread_mutex_lock(&m));
    // Computed once, outside the loop: a repeat after a spurious wake-up waits for the same moment
    // instead of starting a new 30 ms.
    timespec until = after_ms(30);
    int rc;
    do {  // a spurious wake-up before the time is a 0
        rc = _pthread_cond_timedwait(&c, &m, &until);
    } while (rc == 0);
    EXPECT_EQ(11, rc);
    // Together with the literal 11 above, this pins the value of the constant as well as the
    // result of the wait. The unlock that follows would give EPERM if the wait had not taken the
    // error-checking mutex back.
    EXPECT_EQ(KS_PTHREAD_TIMEDOUT, rc);
    // The wait returned with the mutex held again.
    EXPECT_EQ(0, _pthread_mutex_unlock(&m));

    // An absolute time already past expires at once.
    ASSERT_EQ(0, _pthread_mutex_lock(&m));
    // One second after the epoch, so the time has passed on any machine with a sensible clock.
    timespec past = {1, 0};
    EXPECT_EQ(11, _pthread_cond_timedwait(&c, &m, &past));
    EXPECT_EQ(0, _pthread_mutex_unlock(&m));
    EXPECT_EQ(0, _pthread_cond_destroy(&c));
    EXPECT_EQ(0, _pthread_mutex_destroy(&m));
}

// Condition variable with its predicate; flag is a plain bool because it is read and written with
// m held, until the thread is done with it.
struct Signal {
    pthread_mutex_t m = KS_PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    bool flag = false;
};

// Changes the flag under the mutex, so the change cannot fall between the waiter's look at the
// flag and its going to sleep, where the broadcast would be lost.
void* set_flag(void* p) {
    auto* s = static_cast<Signal*>(p);
    _pthread_mutex_lock(&s->m);
    s->flag = true;
    _pthread_cond_broadcast(&s->c);
    _pthread_mutex_unlock(&s->m);
    return nullptr;
}

TEST(KsPthreadCond, SignalledTimedWaitReturns0) {
    Signal s;
    // Locked before the thread starts: set_flag cannot get past its own lock until the wait below
    // releases the mutex, so the test really enters the wait.
    ASSERT_EQ(0, _pthread_mutex_lock(&s.m));
    Thread t;
    t.start(set_flag, &s);
    // The minute is only an upper bound: a lost wake-up ends the loop with 11 and fails the test
    // instead of hanging it.
    timespec until = after_ms(60000);
    int rc = 0;
    while (!s.flag && rc == 0) {
        rc = _pthread_cond_timedwait(&s.c, &s.m, &until);
    }
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(0, _pthread_mutex_unlock(&s.m));
    t.join();
}

TEST(KsPthreadCond, NullArgumentsAreInvalid) {
    pthread_mutex_t m = KS_PTHREAD_MUTEX_INITIALIZER;
    timespec t = after_ms(1);
    // The mutex need not be locked here, since the null check returns before either object is
    // used.
    EXPECT_EQ(EINVAL, _pthread_cond_timedwait(nullptr, &m, &t));
    EXPECT_EQ(EINVAL, _pthread_cond_wait(nullptr, &m));
    EXPECT_EQ(EINVAL, _pthread_mutex_lock(nullptr));
    EXPECT_EQ(EINVAL, _pthread_delay_np(nullptr));
    timespec negative = {-1, 0};
    EXPECT_EQ(EINVAL, _pthread_delay_np(&negative));
}

// --- cancellation, clean-up clauses and key destructors ---

pthread_key_t g_key;
// Written by the destructor in the ending thread and read by the test after the join.
std::atomic<int> g_key_destructor_calls{0};
std::atomic<void*> g_key_destructor_value{nullptr};

void key_destructor(void* value) {
    g_key_destructor_calls++;
    g_key_destructor_value = value;
}

// Progress of the thread to be cancelled. The address of marker serves as its key value, so the
// destructor's argument can be compared with it.
struct CancelProbe {
    std::atomic<bool> ready{false};
    std::atomic<int> cleanups{0};
    std::atomic<bool> after_delay{false};
    int marker = 42;
};

void* sleep_in_cleanup_clauses(void* p) {
    auto* probe = static_cast<CancelProbe*>(p);
    // A non-null value is needed, as the key destructor is not called for null.
    _pthread_setspecific(g_key, &probe->marker);
    exc_cleanup outer([&] { probe->cleanups++; });
    {
        exc_cleanup inner([&] { probe->cleanups++; });
        // Set only when both guards exist, so a cancel cannot arrive before there is something to
        // unwind. If it comes before the sleep has begun, it stays pending until the sleep acts on
        // it.
        probe->ready = true;
        _pthread_delay_np(600);  // cancelled here
        probe->after_delay = true;
    }
    return nullptr;
}

// Polls once a millisecond with no time limit. The delay is a cancellation point, so a thread that
// must not end here has to disable cancellation first.
void wait_ready(const std::atomic<bool>& ready) {
    while (!ready) {
        timespec d = {0, 1000000};
        _pthread_delay_np(&d);
    }
}

TEST(KsPthreadCancel, CancelledThreadRunsCleanupClausesAndKeyDestructors) {
    ASSERT_EQ(0, _pthread_key_create(&g_key, key_destructor));
    g_key_destructor_calls = 0;
    CancelProbe probe;
    Thread t;
    t.start(sleep_in_cleanup_clauses, &probe);
    wait_ready(probe.ready);
    // The thread is not in an interruptible wait, so the call goes on to the real pthread_cancel.
    ASSERT_EQ(0, _pthread_cancel(t.id));
    EXPECT_EQ(PTHREAD_CANCELED, t.join());
    // Unwinding leaves the inner and then the outer scope, one count each; after_delay stays false
    // because the sleep never returned.
    EXPECT_EQ(2, probe.cleanups.load());
    EXPECT_FALSE(probe.after_delay.load());
    EXPECT_EQ(1, g_key_destructor_calls.load());
    EXPECT_EQ(&probe.marker, g_key_destructor_value.load());
    EXPECT_EQ(0, _pthread_key_delete(g_key));
}

struct CondCancel {
    pthread_mutex_t m = KS_PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    std::atomic<bool> ready{false};
    std::atomic<bool> held_in_cleanup{false};
};

void* wait_forever(void* p) {
    auto* s = static_cast<CondCancel*>(p);
    _pthread_mutex_lock(&s->m);
    // The clean-up clause of the wait: the mutex is held again when it runs.
    exc_cleanup unlock([&] {
        // Trylock on an error-checking mutex gives busy even to its owner, so nonzero means held.
        // Were it free, trylock would take it and return 0; either way the unlock below has a lock
        // to release.
        s->held_in_cleanup = _pthread_mutex_trylock(&s->m) != 0;
        _pthread_mutex_unlock(&s->m);
    });
    // Set while the mutex is held. The test's own lock after wait_ready can therefore succeed only
    // once the condition wait has released the mutex, which proves that the cancel hits a thread
    // inside the wait.
    s->ready = true;
    for (;;) {
        _pthread_cond_wait(&s->c, &s->m);
    }
    return nullptr;
}

TEST(KsPthreadCancel, CancelledConditionWaitRunsCleanupWithMutexHeld) {
    CondCancel s;
    Thread t;
    t.start(wait_forever, &s);
    wait_ready(s.ready);
    // The waiter released the mutex while it waits.
    ASSERT_EQ(0, _pthread_mutex_lock(&s.m));
    ASSERT_EQ(0, _pthread_mutex_unlock(&s.m));
    ASSERT_EQ(0, _pthread_cancel(t.id));
    EXPECT_EQ(PTHREAD_CANCELED, t.join());
    EXPECT_TRUE(s.held_in_cleanup.load());
    // The clean-up unlocked it, so this thread can take it.
    EXPECT_EQ(0, _pthread_mutex_trylock(&s.m));
    EXPECT_EQ(0, _pthread_mutex_unlock(&s.m));
}

struct CancelState {
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    // Starts at -1, which is neither cancel state, so a value that was never stored shows up in
    // the checks.
    int first_old = -1;
    int second_old = -1;
    std::atomic<bool> finished_delay{false};
};

void* sleep_with_cancel_off(void* p) {
    auto* s = static_cast<CancelState*>(p);
    // Must come before ready is set: the cancel is sent after that, and the delays in wait_ready
    // and below would otherwise act on it.
    _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &s->first_old);
    s->ready = true;
    wait_ready(s->go);
    timespec d = {0, 20000000};
    _pthread_delay_np(&d);  // the pending cancel is held back
    s->finished_delay = true;
    // With the default deferred type, enabling cancellation does not itself act on the pending
    // request, so second_old is still stored before the thread ends.
    _pthread_setcancelstate(s->first_old, &s->second_old);
    _pthread_testcancel();  // acts now
    return nullptr;
}

TEST(KsPthreadCancel, SetCancelStateReturnsOldStateAndHoldsCancelBack) {
    CancelState s;
    Thread t;
    t.start(sleep_with_cancel_off, &s);
    wait_ready(s.ready);
    ASSERT_EQ(0, _pthread_cancel(t.id));
    s.go = true;
    // The routine would return null if it ran to its end, so PTHREAD_CANCELED shows that the
    // held-back request took effect at the test point.
    EXPECT_EQ(PTHREAD_CANCELED, t.join());
    EXPECT_TRUE(s.finished_delay.load());
    EXPECT_EQ(PTHREAD_CANCEL_ENABLE, s.first_old);
    EXPECT_EQ(PTHREAD_CANCEL_DISABLE, s.second_old);
}

// --- mutexes ---

struct MutexPair {
    pthread_mutex_t m;
    // Results are 0 or a positive error number, so -1 means that the thread never stored one.
    int result = -1;
};

void* trylock_from_other(void* p) {
    auto* mp = static_cast<MutexPair*>(p);
    mp->result = _pthread_mutex_trylock(&mp->m);
    return nullptr;
}
void* unlock_from_other(void* p) {
    auto* mp = static_cast<MutexPair*>(p);
    mp->result = _pthread_mutex_unlock(&mp->m);
    return nullptr;
}

TEST(KsPthreadMutex, TrylockReportsBusyApartFromFailure) {
    MutexPair mp;
    ASSERT_EQ(0, _pthread_mutex_init(&mp.m, nullptr));
    ASSERT_EQ(0, _pthread_mutex_lock(&mp.m));
    Thread t;
    t.start(trylock_from_other, &mp);
    t.join();
    EXPECT_EQ(KS_PTHREAD_BUSY, mp.result);
    EXPECT_EQ(0, _pthread_mutex_unlock(&mp.m));
    EXPECT_EQ(0, _pthread_mutex_trylock(&mp.m));
    EXPECT_EQ(0, _pthread_mutex_unlock(&mp.m));
    // A null mutex gives EINVAL, so a caller can tell a wrong call from a lock that is merely
    // held.
    EXPECT_EQ(EINVAL, _pthread_mutex_trylock(nullptr));
    EXPECT_EQ(0, _pthread_mutex_destroy(&mp.m));
}

// Misuse of a default mutex (dynamic or static) reports instead of hanging.
class KsPthreadMutexMisuse : public ::testing::TestWithParam<bool> {};

TEST_P(KsPthreadMutexMisuse, WrongUseReportsAnError) {
    // The sanitizer would report these deliberate errors itself and fail the run.
    if (KS_THREAD_SANITIZER) {
        GTEST_SKIP() << "misuses a mutex on purpose";
    }
    MutexPair mp;
    // True takes the static initialiser, false the run-time one; both must behave alike.
    if (GetParam()) {
        mp.m = KS_PTHREAD_MUTEX_INITIALIZER;
    } else {
        ASSERT_EQ(0, _pthread_mutex_init(&mp.m, nullptr));
    }
    EXPECT_EQ(EPERM, _pthread_mutex_unlock(&mp.m));  // not locked
    ASSERT_EQ(0, _pthread_mutex_lock(&mp.m));
    // The refused relock adds no second hold, so the single unlock further down frees the mutex.
    EXPECT_EQ(EDEADLK, _pthread_mutex_lock(&mp.m));  // relock by the owner
    Thread t;
    t.start(unlock_from_other, &mp);
    t.join();
    EXPECT_EQ(EPERM, mp.result);  // unlock by a non-owner
    // Succeeds only if the other thread's refused unlock left this thread as the owner.
    EXPECT_EQ(0, _pthread_mutex_unlock(&mp.m));
    EXPECT_EQ(0, _pthread_mutex_destroy(&mp.m));
}

INSTANTIATE_TEST_SUITE_P(DynamicAndStatic, KsPthreadMutexMisuse, ::testing::Bool());

TEST(KsPthreadMutex, RecursiveTypeByAttributes) {
    pthread_mutexattr_t a;
    ASSERT_EQ(0, _pthread_mutexattr_init(&a));
    int type = -1;
    ASSERT_EQ(0, _pthread_mutexattr_gettype(&a, &type));
    EXPECT_EQ(PTHREAD_MUTEX_ERRORCHECK, type);
    // Replaces the error-checking default; without it the second lock below would return EDEADLK.
    // Two locks then need two unlocks.
    ASSERT_EQ(0, _pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE));
    pthread_mutex_t m;
    ASSERT_EQ(0, _pthread_mutex_init(&m, &a));
    EXPECT_EQ(0, _pthread_mutex_lock(&m));
    EXPECT_EQ(0, _pthread_mutex_lock(&m));
    EXPECT_EQ(0, _pthread_mutex_unlock(&m));
    EXPECT_EQ(0, _pthread_mutex_unlock(&m));
    EXPECT_EQ(0, _pthread_mutex_destroy(&m));
    EXPECT_EQ(0, _pthread_mutexattr_destroy(&a));
}

// --- read-write locks ---

struct RwPair {
    pthread_rwlock_t l;
    int rd = -1;
    int wr = -1;
};

// Tries the lock for reading, then for writing. The read hold is released in between, or it would
// itself make the write attempt report busy and hide the effect of the test's own lock.
void* try_both(void* p) {
    auto* rp = static_cast<RwPair*>(p);
    rp->rd = _pthread_rwlock_tryrdlock(&rp->l);
    if (rp->rd == 0) {
        _pthread_rwlock_unlock(&rp->l);
    }
    rp->wr = _pthread_rwlock_trywrlock(&rp->l);
    if (rp->wr == 0) {
        _pthread_rwlock_unlock(&rp->l);
    }
    return nullptr;
}

TEST(KsPthreadRwlock, TryOperationsReportBusy) {
    RwPair rp;
    ASSERT_EQ(0, _pthread_rwlock_init(&rp.l, nullptr));
    ASSERT_EQ(0, _pthread_rwlock_rdlock(&rp.l));
    {
        Thread t;
        t.start(try_both, &rp);
        t.join();
    }
    EXPECT_EQ(0, rp.rd);                // readers share
    EXPECT_EQ(KS_PTHREAD_BUSY, rp.wr);  // a writer does not
    ASSERT_EQ(0, _pthread_rwlock_unlock(&rp.l));
    ASSERT_EQ(0, _pthread_rwlock_wrlock(&rp.l));
    {
        Thread t;
        t.start(try_both, &rp);
        t.join();
    }
    EXPECT_EQ(KS_PTHREAD_BUSY, rp.rd);
    EXPECT_EQ(KS_PTHREAD_BUSY, rp.wr);
    ASSERT_EQ(0, _pthread_rwlock_unlock(&rp.l));
    EXPECT_EQ(0, _pthread_rwlock_destroy(&rp.l));
}

// --- once, keys, attributes, delay ---

pthread_once_t g_once = PTHREAD_ONCE_INIT;
std::atomic<int> g_once_runs{0};
std::atomic<bool> g_once_done{false};

void once_routine() {
    g_once_runs++;
    // Keeps the routine running for 20 ms while other callers arrive. A caller that did not wait
    // for it would then read g_once_done as false.
    timespec d = {0, 20000000};
    _pthread_delay_np(&d);
    g_once_done = true;
}

void* call_once(void* p) {
    _pthread_once(&g_once, once_routine);
    // Every caller returns only after the routine has finished.
    *static_cast<bool*>(p) = g_once_done.load();
    return nullptr;
}

TEST(KsPthreadOnce, RunsOnceAndLaterCallersWait) {
    constexpr int n = 8;
    bool saw_done[n] = {};
    // Built at full size: growing the vector would copy running Thread objects, and the
    // destructors of the old ones would cancel and join them.
    std::vector<Thread> threads(n);
    for (int i = 0; i < n; ++i) {
        threads[i].start(call_once, &saw_done[i]);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, g_once_runs.load());
    for (bool done : saw_done) {
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(EINVAL, _pthread_once(nullptr, once_routine));
}

struct KeyProbe {
    pthread_key_t key;
    // Starts non-null, so reading null afterwards proves that the thread stored what it read.
    void* first_read = reinterpret_cast<void*>(1);
};

std::atomic<int> g_null_destructor_calls{0};
void count_destructor(void*) {
    g_null_destructor_calls++;
}

void* read_key(void* p) {
    auto* kp = static_cast<KeyProbe*>(p);
    kp->first_read = _pthread_getspecific(kp->key);
    return nullptr;  // leaves the value null: no destructor call
}

TEST(KsPthreadKey, NewThreadReadsNullAndNullValueGetsNoDestructor) {
    KeyProbe kp;
    ASSERT_EQ(0, _pthread_key_create(&kp.key, count_destructor));
    static int mine = 7;
    // Sets a value in this thread only. The new thread must still read null, and this value must
    // survive that thread's end.
    ASSERT_EQ(0, _pthread_setspecific(kp.key, &mine));
    g_null_destructor_calls = 0;
    Thread t;
    t.start(read_key, &kp);
    t.join();
    EXPECT_EQ(nullptr, kp.first_read);
    EXPECT_EQ(0, g_null_destructor_calls.load());
    EXPECT_EQ(&mine, _pthread_getspecific(kp.key));
    EXPECT_EQ(0, _pthread_key_delete(kp.key));
}

void* return_arg(void* p) {
    return p;
}

TEST(KsPthreadThread, AttributesWithScopeAndDetachStateZero) {
    pthread_attr_t a;
    ASSERT_EQ(0, _pthread_attr_init(&a));
    EXPECT_EQ(0, _pthread_attr_setscope(&a, 0));
    EXPECT_EQ(0, _pthread_attr_setdetachstate(&a, 0));
    int state = -1;
    EXPECT_EQ(0, _pthread_attr_getdetachstate(&a, &state));
    EXPECT_EQ(PTHREAD_CREATE_JOINABLE, state);
    int value = 5;
    // A bare id, because Thread::start passes null attributes; this test joins it directly.
    pthread_t id;
    ASSERT_EQ(0, _pthread_create(&id, &a, return_arg, &value));
    void* result = nullptr;
    EXPECT_EQ(0, _pthread_join(id, &result));
    EXPECT_EQ(&value, result);
    EXPECT_EQ(0, _pthread_attr_destroy(&a));
    EXPECT_EQ(EINVAL, _pthread_create(&id, nullptr, nullptr, nullptr));
    // The wrapper turns any nonzero answer into exactly 1, and ids from the wrapper and from POSIX
    // are the same thing.
    EXPECT_EQ(1, _pthread_equal(_pthread_self(), pthread_self()));
}

TEST(KsPthreadDelay, SleepsAtLeastTheInterval) {
    auto start = std::chrono::steady_clock::now();
    timespec d = {0, 50000000};
    EXPECT_EQ(0, _pthread_delay_np(&d));
    // Only a lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // The literal 0 picks the whole-second overload as an exact int match, giving an interval of
    // {0, 0} and result 0. Taken as a null pointer it would give EINVAL.
    EXPECT_EQ(0, _pthread_delay_np(0));
}

}  // namespace
