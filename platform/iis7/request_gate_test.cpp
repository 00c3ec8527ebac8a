// The host's request gate: closing refuses new requests and returns only after every request
// inside has left, so module factories are never terminated under a request.
#include "platform/iis7/request_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(IISRequestGate, CloseWaitsForTheRequestsInsideAndRefusesNewOnes) {
    IISRequestGate gate;
    ASSERT_TRUE(gate.enter());
    ASSERT_TRUE(gate.enter());
    std::atomic<int> left{0};  // set before the last request leaves
    std::atomic<int> leftWhenClosed{-1};
    std::thread closer([&] {
        gate.close();
        leftWhenClosed = left.load();
    });
    // Once closing, no request gets in; the two inside still finish.
    while (!gate.closing())
        std::this_thread::yield();
    EXPECT_FALSE(gate.enter());
    gate.leave();
    left = 1;  // one still inside: close() has not returned
    gate.leave();
    closer.join();
    EXPECT_EQ(leftWhenClosed.load(), 1);
    EXPECT_FALSE(gate.enter());
}

TEST(IISRequestGate, CloseWithNobodyInsideReturnsAtOnce) {
    IISRequestGate gate;
    ASSERT_TRUE(gate.enter());
    gate.leave();
    gate.close();
    EXPECT_FALSE(gate.enter());
}

}  // namespace
