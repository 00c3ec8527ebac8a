// One request's strings: 50 texts of 20 to 200 bytes copied with halloc_strdup and released
// with halloc_free_all, against the same copies made with glibc's malloc (strdup) and released
// one by one with free. Prints both times and the ratio (malloc / arena; the goal is at least 3).
// The two take turns in many short rounds and each keeps its best round, so that a change in
// the machine's load falls on both and a round rarely spans a preemption.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/server/request_context.h"

namespace {

constexpr int kStrings = 50;
constexpr int kRequests = 2000;  // per round
constexpr int kRounds = 301;
volatile uintptr_t g_sink;

template <class F>
double round_ms(F f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

}  // namespace

int main() {
    // Lengths 20-200 from a fixed linear congruential sequence, so every run copies the same.
    std::vector<std::string> texts;
    uint32_t seed = 12345;
    for (int i = 0; i < kStrings; ++i) {
        seed = seed * 1103515245u + 12345u;
        texts.emplace_back(20 + (seed >> 16) % 181, static_cast<char>('a' + i % 26));
    }
    h_s_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    char* copies[kStrings];

    auto arena = [&] {
        uintptr_t sum = 0;
        for (int r = 0; r < kRequests; ++r) {
            for (int i = 0; i < kStrings; ++i) {
                copies[i] = halloc_strdup(&ctx, texts[i].c_str());
            }
            sum += reinterpret_cast<uintptr_t>(copies[r % kStrings]);
            halloc_free_all(&ctx);
        }
        g_sink = sum;
    };
    auto glibc = [&] {
        uintptr_t sum = 0;
        for (int r = 0; r < kRequests; ++r) {
            for (int i = 0; i < kStrings; ++i) {
                copies[i] = strdup(texts[i].c_str());
            }
            sum += reinterpret_cast<uintptr_t>(copies[r % kStrings]);
            for (int i = 0; i < kStrings; ++i) {
                std::free(copies[i]);
            }
        }
        g_sink = sum;
    };
    // The copies must be right before their speed counts.
    for (int i = 0; i < kStrings; ++i) {
        if (std::strcmp(halloc_strdup(&ctx, texts[i].c_str()), texts[i].c_str()) != 0) {
            std::printf("halloc_strdup copied text %d wrongly\n", i);
            return 1;
        }
    }
    halloc_free_all(&ctx);
    double arena_ms = 1e99;
    double malloc_ms = 1e99;
    for (int r = 0; r < kRounds; ++r) {
        malloc_ms = std::min(malloc_ms, round_ms(glibc));
        arena_ms = std::min(arena_ms, round_ms(arena));
    }
    std::printf("halloc_strdup x%d + halloc_free_all: %.1f ns per request\n", kStrings,
                arena_ms * 1e6 / kRequests);
    std::printf("strdup x%d + free x%d (glibc): %.1f ns per request\n", kStrings, kStrings,
                malloc_ms * 1e6 / kRequests);
    std::printf("ratio malloc/arena: %.2f (goal: at least 3)\n", malloc_ms / arena_ms);
    return 0;
}
