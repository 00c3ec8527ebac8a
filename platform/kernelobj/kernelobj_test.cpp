/*
 * Runs the named kernel objects through their public calls, against real shared memory, a forked
 * child and threads. The tests that create an object give it a name of its own, work through one
 * or two views of it, then close the views and unlink the name, since closing alone would leave
 * the name on the host. The last tests use plain unnamed semaphores and check how
 * pthread_interruptable_wait_np reacts to _pthread_cancel, before the wait, during it and after a
 * long idle time.
 */
#include "platform/kernelobj/kernelobj.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "platform/kspthread/kspthread.h"

namespace {

// The process id keeps two runs on one host from meeting on the same name. Within a run the name
// depends on the word alone, so each test that creates an object passes a different one. The
// backslash, space and colon also send every such name through the encoder's escaping.
std::string unique(const char* what) {
    return std::string("Global\\kotest ") + what + ":" + std::to_string(getpid());
}

TEST(KernelObj, NamesAreEncodedIntoOnePosixName) {
    std::string posix;
    ASSERT_EQ(ko_encode_name("Global\\KS GTW Plugins 3.9:MEM:proxy.sm:0112", &posix), 0);
    // The backslash turns into %5c and each space into %20, while dots and colons stay as they
    // are.
    EXPECT_EQ(posix, "/ksgtw.Global%5cKS%20GTW%20Plugins%203.9:MEM:proxy.sm:0112");
    // The search starts at 1 to step over the leading slash, the only one a POSIX shared-memory
    // name may hold on Linux.
    EXPECT_EQ(posix.find('/', 1), std::string::npos);
    // 300 plain characters are already past the 255 that Linux allows in a file name, before the
    // prefix is added.
    EXPECT_EQ(ko_encode_name(std::string(300, 'x').c_str(), &posix), ENAMETOOLONG);
}

TEST(KernelObj, MappingIsOwnerOnlyAndExclusive) {
    std::string name = unique("map");
    ko_object* a = nullptr;
    ASSERT_EQ(ko_mapping_create(name.c_str(), 4096, nullptr, &a), 0);
    ko_object* b = nullptr;
    EXPECT_EQ(ko_mapping_create(name.c_str(), 4096, nullptr, &b), EEXIST);
    std::string posix;
    ko_encode_name(name.c_str(), &posix);
    struct stat st;
    // Linux shows POSIX shared memory as files under /dev/shm; the encoded name brings its own
    // slash, so the two are joined directly.
    ASSERT_EQ(stat(("/dev/shm" + posix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(ko_mapping_open(name.c_str(), &b), 0);
    // A byte written through one view and read through the other shows that both map the same
    // memory, not copies.
    static_cast<char*>(ko_mapping_view(a))[10] = 'z';
    EXPECT_EQ(static_cast<char*>(ko_mapping_view(b))[10], 'z');
    EXPECT_EQ(ko_mapping_size(b), 4096u);
    ko_close(b);
    ko_close(a);
    EXPECT_EQ(ko_unlink(name.c_str()), 0);
    EXPECT_EQ(ko_mapping_open(name.c_str(), &b), ENOENT);
}

// A holder killed while holding the mutex leaves it abandoned, and the next locker owns it.
TEST(KernelObj, MutexOfADeadHolderIsAbandonedAndUsable) {
    std::string name = unique("mutex");
    ko_object* m = nullptr;
    // Starts as true, so that the check below proves the call wrote it.
    bool existed = true;
    ASSERT_EQ(ko_mutex_create(name.c_str(), false, nullptr, &existed, &m), 0);
    EXPECT_FALSE(existed);
    // The pipe orders the two processes: the child sends its byte only once it holds the mutex, so
    // the kill cannot come before the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        ko_object* c = nullptr;
        // The child leaves with _exit, which skips the exit handlers and buffered output it
        // inherited from the test process.
        if (ko_mutex_open(name.c_str(), &c) != 0 || ko_mutex_lock(c) != 0)
            _exit(1);
        char x = 1;
        (void)!write(ready[1], &x, 1);
        pause();
        _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    kill(child, SIGKILL);
    // Once the child is reaped it has surely ended, so the lock below meets a dead holder and not
    // one still dying.
    waitpid(child, nullptr, 0);
    // EOWNERDEAD still means the lock was taken, hence the unlock after it. The second lock giving
    // a plain 0 shows the mutex was made consistent; a robust mutex unlocked without that would
    // give ENOTRECOVERABLE.
    EXPECT_EQ(ko_mutex_lock(m), EOWNERDEAD);
    EXPECT_EQ(ko_mutex_unlock(m), 0);
    EXPECT_EQ(ko_mutex_lock(m), 0);
    EXPECT_EQ(ko_mutex_unlock(m), 0);
    close(ready[0]);
    close(ready[1]);
    ko_close(m);
    ko_unlink(name.c_str());
}

TEST(KernelObj, SemaphoreKeepsItsMaximum) {
    std::string name = unique("sem");
    ko_object* s = nullptr;
    ASSERT_EQ(ko_sem_create(name.c_str(), 1, 2, nullptr, &s), 0);
    // The count is 1 of at most 2, so adding 2 would make 3: the post is refused whole and the
    // count stays 1, not raised part of the way.
    EXPECT_EQ(ko_sem_post(s, 2), EOVERFLOW);
    EXPECT_EQ(ko_sem_value(s), 1);
    EXPECT_EQ(ko_sem_post(s, 1), 0);
    sem_t* h = ko_sem_handle(s);
    int which = -1;
    // The two units are taken one after the other with a zero timeout, and the third wait, which
    // finds none, times out. The index starts at -1, so reading 0 shows the wait reported the
    // first handle.
    EXPECT_EQ(pthread_interruptable_wait_np(&h, 1, 0, &which), 0);
    EXPECT_EQ(which, 0);
    EXPECT_EQ(pthread_interruptable_wait_np(&h, 1, 0, nullptr), 0);
    EXPECT_EQ(pthread_interruptable_wait_np(&h, 1, 20, nullptr), KS_PTHREAD_TIMEDOUT);
    ko_close(s);
    ko_unlink(name.c_str());
}

// The away mark of a semaphore's waiters lives in the shared object: every view of it, in
// any process, counts the same waiters.
TEST(KernelObj, WaitersAwayAreCountedInTheSharedObject) {
    std::string name = unique("away");
    ko_object* a = nullptr;
    ko_object* b = nullptr;
    ASSERT_EQ(ko_sem_create(name.c_str(), 0, 1, nullptr, &a), 0);
    ASSERT_EQ(ko_sem_open(name.c_str(), &b), 0);
    // The steps alternate between the two views, and after each one both must show the same count:
    // 1, 2, 1, then 0.
    struct Step {
        ko_object* view;
        bool away;
        uint32_t want;
    } steps[] = {{a, true, 1}, {b, true, 2}, {a, false, 1}, {b, false, 0}};
    EXPECT_EQ(ko_sem_waiters_away(b), 0u);
    for (const Step& s : steps) {
        ko_sem_waiter_away(s.view, s.away);
        EXPECT_EQ(ko_sem_waiters_away(a), s.want);
        EXPECT_EQ(ko_sem_waiters_away(b), s.want);
    }
    EXPECT_EQ(ko_sem_value(b), 0);  // the mark is no unit
    ko_close(a);
    ko_close(b);
    ko_unlink(name.c_str());
}

// Cancelling a thread blocked in the interruptible wait ends the wait with a result.
TEST(KernelObj, CancelEndsAnInterruptibleWait) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    struct Arg {
        sem_t* sem;
        int rc = -1;
    } arg{&sem};
    pthread_t t;
    ASSERT_EQ(_pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      // The semaphore starts at 0 and nobody posts it, and -1 sets no time limit,
                      // so only the cancellation can end this wait.
                      a->rc = pthread_interruptable_wait_np(&a->sem, 1, -1, nullptr);
                      return nullptr;
                  },
                  &arg),
              0);
    // Gives the thread time to block, so that the cancellation meets a wait in progress; the next
    // test covers the early one.
    usleep(100000);
    EXPECT_EQ(_pthread_cancel(t), 0);
    void* result = nullptr;
    EXPECT_EQ(_pthread_join(t, &result), 0);
    EXPECT_EQ(arg.rc, ECANCELED);
    // A thread ended by cancellation itself would join with PTHREAD_CANCELED; null shows that the
    // wait returned and the thread function ran to its end.
    EXPECT_EQ(result, nullptr);
    sem_destroy(&sem);
}

// A cancellation that comes before the thread's first wait (cancellation disabled, as the
// channel's worker threads run) still ends that wait.
TEST(KernelObj, CancelBeforeTheFirstWaitEndsIt) {
    sem_t sem, go;
    sem_init(&sem, 0, 0);
    sem_init(&go, 0, 0);
    struct Arg {
        sem_t* sem;
        sem_t* go;
        int rc = -1;
    } arg{&sem, &go};
    pthread_t t;
    ASSERT_EQ(_pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      // sem_wait is a cancellation point; with cancellation disabled it does not
                      // end the thread, and the request stays pending for the interruptible wait.
                      _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
                      sem_wait(a->go);
                      a->rc = pthread_interruptable_wait_np(&a->sem, 1, -1, nullptr);
                      return nullptr;
                  },
                  &arg),
              0);
    // Sent before go is posted, so the request is already there when the interruptible wait
    // begins.
    EXPECT_EQ(_pthread_cancel(t), 0);
    sem_post(&go);
    EXPECT_EQ(_pthread_join(t, nullptr), 0);
    EXPECT_EQ(arg.rc, ECANCELED);
    sem_destroy(&sem);
    sem_destroy(&go);
}

// The voluntary context switches of a thread of this process.
long voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matching at position 0 only keeps out the nonvoluntary_ctxt_switches line, which
        // contains the same text. The label is 24 characters long, and stol skips the blank space
        // before the number.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(24));
    }
    return -1;
}

// A long idle wait wakes about once a second (not every 50 ms), and a cancellation that comes
// after seconds of waiting still ends it within one step.
TEST(KernelObj, IdleInterruptibleWaitWakesRarelyAndStaysCancellable) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    struct Arg {
        sem_t* sem;
        // The thread publishes its kernel id here, as /proc lists threads by that and not by
        // pthread_t; 0 means it has not started yet.
        std::atomic<pid_t> tid{0};
        int rc = -1;
    } arg{&sem};
    pthread_t t;
    ASSERT_EQ(_pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      a->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
                      a->rc = pthread_interruptable_wait_np(&a->sem, 1, -1, nullptr);
                      return nullptr;
                  },
                  &arg),
              0);
    while (arg.tid.load() == 0)
        usleep(1000);
    // Lets the thread settle into its wait, so that its start-up switches are not counted.
    usleep(200000);
    long before = voluntary_switches(arg.tid.load());
    sleep(3);
    long woke = voluntary_switches(arg.tid.load()) - before;
    EXPECT_GE(before, 0);
    // One wake a second gives about 3 in the 3 seconds; 12 leaves room for a busy machine and
    // still rules out short steps.
    EXPECT_LT(woke, 12);  // 50 ms steps would be 60
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_pthread_cancel(t), 0);
    EXPECT_EQ(_pthread_join(t, nullptr), 0);
    // One step of about a second, with half a second to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(arg.rc, ECANCELED);
    sem_destroy(&sem);
}

}  // namespace
