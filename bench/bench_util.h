// Timing helper of the plain-main benchmarks.
#pragma once

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace ksbench {

inline constexpr int kRounds = 15;

// The shortest of `rounds` runs of f, in milliseconds.
template <class F>
double bestOf(F f, int rounds = kRounds) {
    double best = 1e99;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// The shortest time of `threads` threads each calling f `per` times, in milliseconds.
template <class F>
double threadsBestOf(int threads, int per, F f, int rounds = 3) {
    return bestOf([&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < per; ++i)
                    f(i);
            });
        for (auto& t : ts)
            t.join();
    }, rounds);
}

// One round trip of a bare POSIX-semaphore ping-pong between this process and a child, in
// microseconds (best of 5 runs of n round trips): the floor of any exchange between processes.
inline double semaphorePingPongMicros(int n) {
    auto* s = static_cast<sem_t*>(
        mmap(nullptr, 2 * sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    sem_init(&s[0], 1, 0);
    sem_init(&s[1], 1, 0);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            sem_wait(&s[0]);
            sem_post(&s[1]);
        }
    }
    double ms = bestOf([&] {
        for (int i = 0; i < n; ++i) {
            sem_post(&s[0]);
            sem_wait(&s[1]);
        }
    }, 5);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    munmap(s, 2 * sizeof(sem_t));
    return ms * 1000.0 / n;
}

}  // namespace ksbench
