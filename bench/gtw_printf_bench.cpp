// gtw_snprintf against glibc snprintf on a mixed table of formats, in one run.
// Prints the time of each and the ratio (ours / glibc; below 1 is faster).
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "serviceability/base/gtw_printf.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Takes in every returned length; volatile accesses must be performed, so no call's result goes
// unused.
volatile int g_sink = 0;
// Formats pass through this pointer so that the compiler cannot replace a
// call with a constant format by a string copy: both engines really run.
const char* volatile g_format = nullptr;

// Applies F to each row, giving both engines identical formats and arguments. F must end its own
// statements, as nothing separates the rows, and each row needs at least one argument after the
// format. The "15 formats" in the printed text is written by hand and must follow the row count.
// Row three yields "[  -42][42   ][00007]"; 0777ULL is octal, so %llo prints 777.
#define TABLE(F)                                                                            \
    F("%s", "a plain string argument")                                                      \
    F("%d", 12345)                                                                          \
    F("[%5d][%-5d][%05d]", -42, 42, 7)                                                      \
    F("status 0x%08x: %s", 0x35F0200Cu, "Memory could not be allocated.")                   \
    F("%s:%d: %s", "webplugin/core/session/session.cpp", 1234, "session not found")         \
    F("%lld bytes in %u blocks, %ld free", 123456789012LL, 4096u, 77L)                      \
    F("%2$s %1$s (%3$d)", "world", "hello", 3)                                              \
    F("[%10.4s][%-12s]", "truncate", "left")                                                \
    F("%c%c%c %%", 'a', 'b', 'c')                                                           \
    F("%.3f ms", 12.3456)                                                                   \
    F("%#llx %llo %llu", 0xdeadbeefcafeULL, 0777ULL, ULLONG_MAX)                            \
    F("%-20s|%20s|", "GET /index.html", "HTTP/1.1")                                         \
    F("user=%s ip=%s port=%d method=%s uri=%s", "alice", "10.0.0.5", 443, "POST", "/login") \
    F("%u.%u.%u.%u", 192u, 168u, 1u, 200u)                                                  \
    F("%e", 6.02214076e23)

// Returns nanoseconds per call of fn, from the fastest of seven passes, which drops passes slowed
// by other load: a best pass of 60 ms over 20,000 rounds gives 3,000 ns.
template <typename Fn>
double time_ns(Fn&& fn, int rounds) {
    // Starts above any real duration, so the first pass always replaces it.
    double best = 1e300;
    for (int r = 0; r < 7; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            fn();
        }
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best / rounds;
}

}  // namespace

int main() {
    // Shared by both engines; every row's output fits, so truncation is not part of the
    // measurement.
    char buf[256];
    const int rounds = 20000;
    const double ours = time_ns(
        [&] {
// Storing and reloading the volatile g_format costs the same in OURS and THEIRS, leaving the
// engine as the only difference.
#define OURS(f, ...) \
    g_format = f;    \
    g_sink = g_sink + gtw_snprintf(buf, sizeof buf, g_format, __VA_ARGS__);
            // Expands to all the rows in sequence, so one call of the lambda is one whole table.
            TABLE(OURS)
        },
        rounds);
    const double theirs = time_ns(
        [&] {
#define THEIRS(f, ...) \
    g_format = f;      \
    g_sink = g_sink + std::snprintf(buf, sizeof buf, g_format, __VA_ARGS__);
            TABLE(THEIRS)
        },
        rounds);
    std::printf("gtw_snprintf: %.1f ns per table of 15 formats\n", ours);
    std::printf("glibc snprintf: %.1f ns per table of 15 formats\n", theirs);
    std::printf("ratio gtw_snprintf / snprintf: %.3f (goal: at most 1)\n", ours / theirs);
    return 0;
}
