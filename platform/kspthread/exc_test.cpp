/*
 * Checks that raised exceptions keep their dynamic type, that clean-up routines run however a
 * scope is left, and that a thread cancellation gets past catch-all handlers. Apart from the
 * cancellation test, everything runs on the calling thread. That test starts a thread which shares
 * a probe of flags with it: the thread reports that it is inside its try block, the test cancels
 * and joins it, and the flags then show whether a handler got to its end.
 */
#include "platform/kspthread/exc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/kspthread/kspthread.h"

namespace {

struct config_error : exc_exception {
    config_error() : exc_exception(0x35F02010, "config_error") {}
};
// Passes no name, so what() is built from the status in eight hex digits, as 7 gives 0x00000007.
struct io_error : exc_exception {
    explicit io_error(uint32_t st) : exc_exception(st) {}
};

TEST(Exc, RaiseIsCaughtByExceptionType) {
    bool io = false;
    bool config = false;
    try {
        exc_raise(config_error());
    } catch (const io_error&) {
        io = true;
    } catch (const config_error& e) {
        config = true;
        EXPECT_EQ(0x35F02010u, e.status());
        EXPECT_STREQ("config_error", e.what());
    }
    EXPECT_FALSE(io);
    EXPECT_TRUE(config);

    // The base type catches every kind.
    try {
        exc_raise(io_error(7));
        FAIL() << "not raised";
    } catch (const exc_exception& e) {
        EXPECT_EQ(7u, e.status());
        EXPECT_STREQ("exc_exception 0x00000007", e.what());
    }
    EXPECT_THROW(exc_raise_status(0x1234), exc_exception);
}

TEST(Exc, ReraiseKeepsTheType) {
    bool config = false;
    try {
        try {
            exc_raise(config_error());
        } catch (const exc_exception&) {
            // The outer handler matches only if the config_error object itself travels on, though
            // this handler sees just its base type.
            exc_reraise();
        }
    } catch (const config_error&) {
        config = true;
    }
    EXPECT_TRUE(config);
}

TEST(Exc, CleanupRunsAndTheExceptionContinues) {
    std::string order;
    try {
        exc_cleanup outer([&] { order += "outer;"; });
        // Destroyed before outer, since locals go in reverse order of declaration; both routines
        // finish before the handler's body runs.
        exc_cleanup inner([&] { order += "inner;"; });
        exc_raise(io_error(1));
    } catch (const io_error&) {
        order += "caught;";
    }
    EXPECT_EQ("inner;outer;caught;", order);

    order.clear();
    {
        exc_cleanup normal([&] { order += "normal;"; });
        exc_cleanup skipped([&] { order += "skipped;"; });
        skipped.dismiss();
    }
    EXPECT_EQ("normal;", order);
}

TEST(Exc, TryFinallyReturnsTheBodyResultAndCleansUpOnRaise) {
    int cleanups = 0;
    int v = exc_try_finally([] { return 5; }, [&] { cleanups++; });
    EXPECT_EQ(5, v);
    EXPECT_EQ(1, cleanups);
    EXPECT_THROW(exc_try_finally([]() -> int { exc_raise(config_error()); }, [&] { cleanups++; }),
                 config_error);
    // The count went from 1 to 2 although the second body left by an exception.
    EXPECT_EQ(2, cleanups);
}

TEST(Exc, FilterClassifiesTheHandledException) {
    // Neither filter result is -1, so a handler that did not run would show.
    int kind = -1;
    try {
        exc_raise(io_error(3));
    } catch (...) {
        kind = DCELiteExceptionFilter();
    }
    EXPECT_EQ(EXC_EXECUTE_HANDLER, kind);
    try {
        throw std::runtime_error("other");
    } catch (...) {
        kind = DCELiteExceptionFilter();
    }
    EXPECT_EQ(EXC_CONTINUE_SEARCH, kind);
}

struct CatchAllProbe {
    std::atomic<bool> ready{false};
    std::atomic<bool> handler_ran{false};
    std::atomic<bool> filter_ran{false};
};

void* catch_all_around_delay(void* p) {
    auto* probe = static_cast<CatchAllProbe*>(p);
    try {
        // Set inside the try block, so the cancellation is sent only once the handlers below are
        // in force.
        probe->ready = true;
        _pthread_delay_np(600);
    }
    EXC_CATCH_ALL {
        probe->handler_ran = true;
    }
    return nullptr;
}

void* filter_around_delay(void* p) {
    auto* probe = static_cast<CatchAllProbe*>(p);
    try {
        probe->ready = true;
        _pthread_delay_np(600);
    } catch (...) {
        DCELiteExceptionFilter();  // rethrows the cancellation
        probe->filter_ran = true;
    }
    return nullptr;
}

class ExcCancel : public ::testing::TestWithParam<void* (*)(void*)> {};

TEST_P(ExcCancel, CancellationPassesCatchAllAndFilter) {
    CatchAllProbe probe;
    pthread_t t;
    ASSERT_EQ(0, _pthread_create(&t, nullptr, GetParam(), &probe));
    while (!probe.ready) {
        // Polls once a millisecond (1000000 ns) until the thread is ready.
        timespec d = {0, 1000000};
        _pthread_delay_np(&d);
    }
    ASSERT_EQ(0, _pthread_cancel(t));
    void* result = nullptr;
    ASSERT_EQ(0, _pthread_join(t, &result));
    // Both routines return null if they reach their end, so this value shows that the unwinding
    // was not stopped.
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_FALSE(probe.handler_ran.load());
    EXPECT_FALSE(probe.filter_ran.load());
}

INSTANTIATE_TEST_SUITE_P(Handlers, ExcCancel,
                         ::testing::Values(&catch_all_around_delay, &filter_around_delay));

TEST(Exc, CatchAllStillCatchesOrdinaryExceptions) {
    bool caught = false;
    try {
        exc_raise(io_error(9));
    }
    // The macro gives two handlers; an io_error is no forced unwind, so it falls to the second,
    // whose body this is.
    EXC_CATCH_ALL {
        caught = true;
    }
    EXPECT_TRUE(caught);
}

}  // namespace
