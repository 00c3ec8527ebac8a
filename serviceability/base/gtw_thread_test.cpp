/*
 * Exercises the reader-writer lock, the mutex wrappers and thread creation with real threads,
 * checking result codes, lock fields and trace output. Lock and Thread are small helpers that
 * check their own set-up, and try_read_elsewhere probes a lock from a thread that does not own it.
 * Where order matters, tests poll a counter or a flag; a few sleeps merely make it likely that a
 * thread is already waiting. Misuse is run in death tests, since it ends the process. The trace
 * path is set in the environment during static initialisation and read back by the last test.
 */
#include "serviceability/base/gtw_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kspthread/thread_sanitizer.h"
#include "platform/vraudutl/trace.h"

namespace {

// Trace lines of this program go to a file of its own, set before the trace
// library starts (at the first thread creation).
std::string TracePath() {
    // The static makes the environment change happen once. With no TMPDIR and process id 4242 the
    // path is /tmp/gtw_thread_test.4242.trace, so parallel runs do not share a file.
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir != nullptr ? dir : "/tmp") + "/gtw_thread_test." +
                        std::to_string(getpid()) + ".trace";
        // Overwrites an inherited value: a death test's child runs this program anew and must not
        // write to its parent's file.
        setenv("KS_TRACE_OUTPUT", p.c_str(), 1);
        setenv("KS_TRACE_NO_SIGHUP", "1", 1);
        unsetenv("KS_TRACE_LEVELS");
        unsetenv("KS_TRACE_SETTINGS");
        return p;
    }();
    return path;
}
// Initialised before main, and so before a test can create the first thread.
const std::string g_trace_path = TracePath();

using namespace std::chrono_literals;

struct Lock {
    gtwthread_rwlock_t l;
    Lock() { EXPECT_EQ(gtwthread_rwlock_init(&l, nullptr), 0); }
};

// Runs fn on a thread of the threads layer and joins it.
struct Thread {
    pthread_t t{};
    std::function<void()> fn;
    explicit Thread(std::function<void()> f) : fn(std::move(f)) {
        // The new thread gets this object's address, so fn must be set before the creation and the
        // object must stay in place until join. There is no destructor that joins; the test has to
        // call join itself.
        EXPECT_EQ(gtwthread_create(&t, nullptr, &Thread::run, this), 0);
    }
    static void* run(void* self) {
        static_cast<Thread*>(self)->fn();
        return nullptr;
    }
    void join() { EXPECT_EQ(_pthread_join(t, nullptr), 0); }
};

int waiting_writers(gtwthread_rwlock_t* l) {
    // The field is guarded by the lock's own mutex, and writers change it while this thread polls.
    gtwthread_mutex_lock(&l->mutex);
    const int n = l->waiting_writers;
    gtwthread_mutex_unlock(&l->mutex);
    return n;
}

void wait_for_writers(gtwthread_rwlock_t* l, int n) {
    // Waits for exactly n, without a time limit: a writer that never queues up shows as a hanging
    // test.
    while (waiting_writers(l) != n) {
        std::this_thread::sleep_for(1ms);
    }
}

int try_read_elsewhere(gtwthread_rwlock_t* l) {
    int rc = -1;
    // A separate thread is needed, because the writer itself would get 36 instead of 16. A read
    // lock obtained here is given back at once, so count ends as it was.
    Thread t([&] {
        rc = gtwthread_rwlock_tryrdlock(l);
        if (rc == 0) {
            gtwthread_rwlock_unlock(l);
        }
    });
    t.join();
    return rc;
}

TEST(GtwRwlock, WriterTakenThreeTimesKeepsReadersOutUntilThirdUnlock) {
    Lock k;
    ASSERT_EQ(gtwthread_rwlock_wrlock(&k.l), 0);
    ASSERT_EQ(gtwthread_rwlock_wrlock(&k.l), 0);
    ASSERT_EQ(gtwthread_rwlock_wrlock(&k.l), 0);
    std::atomic<bool> entered{false};
    Thread reader([&] {
        gtwthread_rwlock_rdlock(&k.l);
        entered = true;
        gtwthread_rwlock_unlock(&k.l);
    });
    // The count is -3 in the first round and -2 in the second. Each round shows the reader still
    // outside, then gives back one hold.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(try_read_elsewhere(&k.l), GTWTHREAD_EBUSY);
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(entered);
        ASSERT_EQ(gtwthread_rwlock_unlock(&k.l), 0);
    }
    // One hold is left (count -1), which must keep readers out just as three did.
    EXPECT_EQ(try_read_elsewhere(&k.l), GTWTHREAD_EBUSY);
    EXPECT_FALSE(entered);
    ASSERT_EQ(gtwthread_rwlock_unlock(&k.l), 0);
    reader.join();
    EXPECT_TRUE(entered);
    // With the reader joined no other thread uses the lock, so its fields can be read without the
    // mutex.
    EXPECT_EQ(k.l.count, 0);
    EXPECT_EQ(k.l.owner, pthread_t{0});
}

TEST(GtwRwlock, TryOperationsAndTheirResults) {
    Lock k;
    ASSERT_EQ(gtwthread_rwlock_wrlock(&k.l), 0);
    EXPECT_EQ(gtwthread_rwlock_trywrlock(&k.l), GTWTHREAD_EBUSY);  // also for the owner
    EXPECT_EQ(gtwthread_rwlock_tryrdlock(&k.l), GTWTHREAD_EDEADLK);
    EXPECT_EQ(try_read_elsewhere(&k.l), GTWTHREAD_EBUSY);
    ASSERT_EQ(gtwthread_rwlock_unlock(&k.l), 0);

    // The same thread may hold several read locks; each adds one to count.
    ASSERT_EQ(gtwthread_rwlock_tryrdlock(&k.l), 0);
    ASSERT_EQ(gtwthread_rwlock_tryrdlock(&k.l), 0);
    EXPECT_EQ(k.l.count, 2);
    EXPECT_EQ(gtwthread_rwlock_trywrlock(&k.l), GTWTHREAD_EBUSY);
    // The third reader comes and goes: count runs from 2 to 3 and back to 2, so two unlocks
    // remain.
    EXPECT_EQ(try_read_elsewhere(&k.l), 0);
    gtwthread_rwlock_unlock(&k.l);
    gtwthread_rwlock_unlock(&k.l);
    EXPECT_EQ(gtwthread_rwlock_trywrlock(&k.l), 0);
    EXPECT_EQ(k.l.count, -1);
    gtwthread_rwlock_unlock(&k.l);
}

TEST(GtwRwlock, InitAndDestroy) {
    gtwthread_rwlock_t l;
    int attr = 0;
    EXPECT_EQ(gtwthread_rwlock_init(&l, &attr), GTWTHREAD_EINVAL);
    EXPECT_EQ(gtwthread_rwlock_init(nullptr, nullptr), GTWTHREAD_EINVAL);
    EXPECT_EQ(gtwthread_rwlock_destroy(nullptr), GTWTHREAD_EINVAL);
    ASSERT_EQ(gtwthread_rwlock_init(&l, nullptr), 0);
    EXPECT_EQ(l.state, 1u);

    // With count at 1 destroy must refuse and leave the state alone, which the next read lock
    // proves.
    ASSERT_EQ(gtwthread_rwlock_rdlock(&l), 0);
    EXPECT_EQ(gtwthread_rwlock_destroy(&l), GTWTHREAD_EBUSY);
    EXPECT_EQ(gtwthread_rwlock_tryrdlock(&l), 0);  // still usable
    gtwthread_rwlock_unlock(&l);
    gtwthread_rwlock_unlock(&l);

    EXPECT_EQ(gtwthread_rwlock_destroy(&l), 0);
    // The first destroy left state at 0, so from here on the operations that report errors answer
    // 22.
    EXPECT_EQ(gtwthread_rwlock_destroy(&l), GTWTHREAD_EINVAL);
    EXPECT_EQ(gtwthread_rwlock_tryrdlock(&l), GTWTHREAD_EINVAL);
    EXPECT_EQ(gtwthread_rwlock_trywrlock(&l), GTWTHREAD_EINVAL);
}

TEST(GtwRwlock, StaticInitialiser) {
    static gtwthread_rwlock_t l = GTWTHREAD_RWLOCK_INITIALIZER;
    EXPECT_EQ(l.state, 2u);
    // The first use turns state 2 into 1, the same value gtwthread_rwlock_init leaves.
    ASSERT_EQ(gtwthread_rwlock_wrlock(&l), 0);
    EXPECT_EQ(l.state, 1u);
    EXPECT_EQ(gtwthread_rwlock_unlock(&l), 0);
}

// Waiting writers do not hold new readers back.
TEST(GtwRwlock, ReadersEnterWhileAWriterWaits) {
    Lock k;
    ASSERT_EQ(gtwthread_rwlock_rdlock(&k.l), 0);
    std::atomic<bool> wrote{false};
    Thread writer([&] {
        gtwthread_rwlock_wrlock(&k.l);
        wrote = true;
        gtwthread_rwlock_unlock(&k.l);
    });
    // The writer must be queued before the probe; otherwise a reader getting in would prove
    // nothing.
    wait_for_writers(&k.l, 1);
    EXPECT_EQ(try_read_elsewhere(&k.l), 0);
    EXPECT_FALSE(wrote);
    // This was the last read hold, so count reaches 0 and the writer can go on.
    ASSERT_EQ(gtwthread_rwlock_unlock(&k.l), 0);
    writer.join();
    EXPECT_TRUE(wrote);
}

// When a writer's hold ends, a waiting writer goes before waiting readers.
TEST(GtwRwlock, WriterIsWokenBeforeReaders) {
    Lock k;
    ASSERT_EQ(gtwthread_rwlock_wrlock(&k.l), 0);
    std::atomic<int> order{0};
    std::atomic<int> writer_at{0}, reader_at{0};
    std::atomic<bool> release{false};
    Thread writer([&] {
        gtwthread_rwlock_wrlock(&k.l);
        writer_at = ++order;
        // The writer keeps the lock until told, so that the main thread can look while the reader
        // is still shut out.
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        gtwthread_rwlock_unlock(&k.l);
    });
    Thread reader([&] {
        gtwthread_rwlock_rdlock(&k.l);
        reader_at = ++order;
        gtwthread_rwlock_unlock(&k.l);
    });
    // Both must be waiting before the unlock. A reader arriving just after it could find no writer
    // inside and enter ahead of the woken one.
    wait_for_writers(&k.l, 1);
    std::this_thread::sleep_for(20ms);  // the reader is (very likely) waiting by now
    ASSERT_EQ(gtwthread_rwlock_unlock(&k.l), 0);
    // writer_at is set under the write lock, so a value other than 0 means the writer is inside.
    while (writer_at == 0) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(try_read_elsewhere(&k.l), GTWTHREAD_EBUSY);
    EXPECT_EQ(reader_at, 0);
    release = true;
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at, 1);
    EXPECT_EQ(reader_at, 2);
}

// A wait for the lock cannot be cancelled: the waiter gets the lock, and the
// cancellation acts at its next cancellation point, after it let go.
TEST(GtwRwlock, WaitsAreNotCancellationPoints) {
    // The start routine is a lambda without captures, as it must convert to a plain function
    // pointer; what it uses is therefore static.
    static Lock k;
    ASSERT_EQ(gtwthread_rwlock_wrlock(&k.l), 0);
    static std::atomic<int> got{0};
    pthread_t t;
    ASSERT_EQ(gtwthread_create(
                  &t, nullptr,
                  [](void*) -> void* {
                      gtwthread_rwlock_rdlock(&k.l);
                      got = 1;
                      gtwthread_rwlock_unlock(&k.l);
                      gtwthread_sleep_np(30);  // cancelled here
                      got = 2;
                      return nullptr;
                  },
                  nullptr),
              0);
    std::this_thread::sleep_for(20ms);  // (very likely) waiting by now
    ASSERT_EQ(_pthread_cancel(t), 0);
    std::this_thread::sleep_for(20ms);
    // The request has been made but the thread still waits for the lock: it neither got it nor
    // left.
    EXPECT_EQ(got, 0);
    ASSERT_EQ(gtwthread_rwlock_unlock(&k.l), 0);
    void* result = nullptr;
    ASSERT_EQ(_pthread_join(t, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // 1 and not 2: the thread got the lock and gave it back, then ended in its sleep.
    EXPECT_EQ(got, 1);
    EXPECT_EQ(gtwthread_rwlock_trywrlock(&k.l), 0);  // nothing left held
    gtwthread_rwlock_unlock(&k.l);
}

TEST(GtwRwlock, ConcurrentReadersAndWritersKeepTheInvariant) {
    Lock k;
    // Plain variables on purpose: the lock alone protects them. A reader let in between the two
    // increments would see them differ.
    long shared_a = 0, shared_b = 0;
    // Atomic, because several readers may set it at the same time.
    std::atomic<bool> broken{false};
    std::vector<std::unique_ptr<Thread>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::make_unique<Thread>([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread writes in one round of four, 500 of its 2000, whatever its t; eight
                // threads make 4000 writes.
                if ((i + t) % 4 == 0) {
                    // Taken twice, so that nested holds are also tested under contention; the
                    // first unlock must not let anyone in.
                    gtwthread_rwlock_wrlock(&k.l);
                    gtwthread_rwlock_wrlock(&k.l);
                    ++shared_a;
                    ++shared_b;
                    gtwthread_rwlock_unlock(&k.l);
                    gtwthread_rwlock_unlock(&k.l);
                } else {
                    gtwthread_rwlock_rdlock(&k.l);
                    if (shared_a != shared_b) {
                        broken = true;
                    }
                    gtwthread_rwlock_unlock(&k.l);
                }
            }
        }));
    }
    for (auto& t : threads) {
        t->join();
    }
    EXPECT_FALSE(broken);
    EXPECT_EQ(shared_a, 8 * 500);
    EXPECT_EQ(k.l.count, 0);
}

TEST(GtwRwlockDeathTest, MisuseIsAnAssertion) {
    // This style runs the child as a fresh start of the program, not as a bare fork of a process
    // that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Lock k;
            gtwthread_rwlock_unlock(&k.l);
        },
        "Assertion failed at .*");
    // Null is caught by the check before the mutex is touched.
    EXPECT_DEATH(gtwthread_rwlock_rdlock(nullptr), "Assertion failed at .*: 0");
    // The unlock comes from a second thread while the first is the writer, which leads to the
    // owner assertion.
    EXPECT_DEATH(
        {
            Lock k;
            gtwthread_rwlock_wrlock(&k.l);
            std::thread([&] { gtwthread_rwlock_unlock(&k.l); }).join();
        },
        "Assertion failed at .*owner");
    // Destroy leaves state 0, so the write lock fails in its first check and does not wait.
    EXPECT_DEATH(
        {
            Lock k;
            gtwthread_rwlock_destroy(&k.l);
            gtwthread_rwlock_wrlock(&k.l);
        },
        "Assertion failed at .*: 0");
}

// One mutex for each case. The statements run in the death test's child, so the parent's copies
// stay unlocked.
pthread_mutex_t g_free_mutex = KS_PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_held_mutex = KS_PTHREAD_MUTEX_INITIALIZER;

// The patterns are regular expressions inside C++ strings, so four backslashes stand for one in
// the message. 437 and 423 are the fixed numbers passed by the wrappers.
TEST(GtwMutexDeathTest, FailedLockOrUnlockIsAnAssertion) {
    if (KS_THREAD_SANITIZER) {
        GTEST_SKIP() << "misuses a mutex on purpose";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Not held: the error-checking mutex refuses the unlock.
    EXPECT_DEATH(gtwthread_mutex_unlock(&g_free_mutex),
                 "Assertion failed at core\\\\threads\\\\gtwthread:437: 0");
    // Relocked by its owner.
    EXPECT_DEATH(
        {
            gtwthread_mutex_lock(&g_held_mutex);
            gtwthread_mutex_lock(&g_held_mutex);
        },
        "Assertion failed at core\\\\threads\\\\gtwthread:423: 0");
}

TEST(GtwMutex, LockAndUnlock) {
    static pthread_mutex_t m = KS_PTHREAD_MUTEX_INITIALIZER;
    EXPECT_EQ(gtwthread_mutex_lock(&m), 0);
    // A try by the owner reports busy; it neither blocks nor counts as a second hold.
    EXPECT_EQ(_pthread_mutex_trylock(&m), KS_PTHREAD_BUSY);
    EXPECT_EQ(gtwthread_mutex_unlock(&m), 0);
}

// Virtual-host names kept per thread, standing in for the trace registry's.
thread_local std::string t_vh;
// The pointer leads into the calling thread's string and is valid until that string changes;
// gtwthread_create_ copies the name before it returns.
const char* get_vh() {
    return t_vh.empty() ? nullptr : t_vh.c_str();
}
// Makes a copy, since the name passed in goes away with the start record. Null needs its own case:
// a std::string must not be assigned a null pointer.
void set_vh(const char* vh) {
    t_vh = vh != nullptr ? vh : "";
}

TEST(GtwThread, NewThreadInheritsTheCreatorsVirtualHost) {
    gtwthread_set_vh_handlers(get_vh, set_vh);
    t_vh = "vh1";
    std::string seen;
    // Holds the thread back until its creator has changed names. Had the thread shared the
    // creator's string instead of a copy, it would see "vh2".
    std::atomic<bool> go{false};
    Thread t([&] {
        while (!go) {
            std::this_thread::sleep_for(1ms);
        }
        seen = t_vh;
    });
    t_vh = "vh2";  // the creator moves on to another request
    go = true;
    t.join();
    EXPECT_EQ(seen, "vh1");

    t_vh.clear();
    // With an empty name the handler receives null, and the new thread reports no name.
    Thread none([&] { seen = get_vh() == nullptr ? "(none)" : t_vh; });
    none.join();
    EXPECT_EQ(seen, "(none)");
    // Removes the handlers again, so that threads of later tests carry no name.
    gtwthread_set_vh_handlers(nullptr, nullptr);
}

TEST(GtwThread, AttributesAndResult) {
    pthread_attr_t attr;
    ASSERT_EQ(gtwthread_attr_init(&attr), 0);
    int state = -1;
    _pthread_attr_getdetachstate(&attr, &state);
    EXPECT_EQ(state, 0);
    pthread_t t;
    static int value = 5;
    // With attributes from the caller, gtwthread_create_ neither initialises nor destroys any; the
    // test does both.
    ASSERT_EQ(gtwthread_create(
                  &t, &attr, [](void* p) -> void* { return p; }, &value),
              0);
    _pthread_attr_destroy(&attr);
    void* result = nullptr;
    ASSERT_EQ(_pthread_join(t, &result), 0);
    // The start routine's return value reaches the joiner unchanged through thread_main.
    EXPECT_EQ(result, &value);
}

// A thread cancelled in its sleep ends through the clean-up clause (the start
// record is freed: the sanitizer build reports a leak otherwise).
TEST(GtwThread, CancelledThreadCleansUp) {
    pthread_t t;
    ASSERT_EQ(gtwthread_create(
                  &t, nullptr,
                  [](void*) -> void* {
                      // The loop has no exit of its own, so a successful join shows that the
                      // cancellation ended it.
                      for (;;) {
                          gtwthread_sleep_np(1);
                      }
                  },
                  nullptr),
              0);
    // May arrive before the start routine runs; the clean-up is already set up by then.
    ASSERT_EQ(_pthread_cancel(t), 0);
    void* result = nullptr;
    ASSERT_EQ(_pthread_join(t, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
}

std::string ReadTrace() {
    // A file that cannot be opened gives an empty string, and the counts then come out as 0.
    std::ifstream in(g_trace_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count as well: "aa"
    // occurs twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

std::string Hex(pthread_t t) {
    char buf[32];
    // Must keep the format of the thread's own trace lines, because the result is compared with
    // them as text.
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(t));
    return buf;
}

void* nothing(void*) {
    return nullptr;
}

void* sleeper(void* flag) {
    // Set from inside the start routine, so whoever sees the flag knows that the start line has
    // already been written.
    static_cast<std::atomic<bool>*>(flag)->store(true);
    for (;;) {
        gtwthread_sleep_np(1);
    }
}

// Start and end lines appear at level 8 only, with the creation's source
// location, also for a thread that is cancelled.
TEST(GtwThread, StartAndEndAreTracedAtLevel8) {
    // Makes sure the component is registered before its handle is asked for, also when this test
    // runs alone.
    pthread_t t;
    ASSERT_EQ(gtwthread_create(
                  &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    ASSERT_EQ(_pthread_join(t, nullptr), 0);
    ks_trace_component_public* rec = nullptr;
    ASSERT_EQ(ks_trace_get_handle("kswebgtw.thread", &rec), 0u);

    // Thread ids are reused, so each creation is told apart by its line.
    ks_trace_set_level(rec, 7);
    // The creation must stay on the very next line: a line put in between would make the expected
    // number wrong. The same holds for the two creations below.
    const int quiet = __LINE__ + 1;
    ASSERT_EQ(gtwthread_create(&t, nullptr, nothing, nullptr), 0);
    ASSERT_EQ(_pthread_join(t, nullptr), 0);

    ks_trace_set_level(rec, 8);
    const int loud = __LINE__ + 1;
    ASSERT_EQ(gtwthread_create(&t, nullptr, nothing, nullptr), 0);
    const std::string loud_id = Hex(t);
    ASSERT_EQ(_pthread_join(t, nullptr), 0);

    static std::atomic<bool> running{false};
    // Reset for the case that the test is repeated in one process, where the static keeps its
    // value.
    running = false;
    const int cancelled = __LINE__ + 1;
    ASSERT_EQ(gtwthread_create(&t, nullptr, sleeper, &running), 0);
    // Cancelling only once the routine runs makes the start line certain, so that both lines can
    // be expected.
    while (!running) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(_pthread_cancel(t), 0);
    ASSERT_EQ(_pthread_join(t, nullptr), 0);
    // Back to 0, so that threads created later add no lines.
    ks_trace_set_level(rec, 0);

    const std::string trace = ReadTrace();
    // Begins with the bare file name, so the directory part of __FILE__ does not matter.
    auto at = [](int line) { return "gtw_thread_test.cpp:" + std::to_string(line) + " Thread "; };
    EXPECT_EQ(Count(trace, at(quiet)), 0) << trace;
    EXPECT_EQ(Count(trace, at(loud) + "start: " + loud_id + "\n"), 1) << trace;
    EXPECT_EQ(Count(trace, at(loud) + "end: " + loud_id + "\n"), 1) << trace;
    EXPECT_EQ(Count(trace, at(cancelled) + "start: 0x"), 1) << trace;
    EXPECT_EQ(Count(trace, at(cancelled) + "end: 0x"), 1) << trace;
    // Two traced threads with a start and an end line each make 4; the thread created at level 7
    // adds none.
    EXPECT_EQ(Count(trace, "kswebgtw.thread 8 "), 4) << trace;
    std::remove(g_trace_path.c_str());
}

}  // namespace
