// Helpers of the runtime's tests.
#pragma once

#include <chrono>
#include <thread>

namespace vrwtest {

// Waits until cond() holds (for at most 20 s, so a loaded machine does not fail the test).
template <typename F>
bool eventually(F cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vrwtest
