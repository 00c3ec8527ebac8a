/*
 * Drives dynamic routes end to end: a test registers callbacks under a name, directs a severity to
 * that name, logs through the LOG macro and then checks what the callbacks stored in a Sink. The
 * Sink is the context given at registration and also the open context that sink_open hands back,
 * so one object gathers targets, texts and counts. Routing belongs to the library rather than to a
 * test, so the tests remove the names they add, and several also point the severity elsewhere at
 * the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using namespace svc_test;
using ::testing::HasSubstr;

namespace {

// Runs during static initialization, so the variable is in the environment before main starts the
// first test; the last argument replaces an inherited value.
const bool kEnv = [] { return setenv("SVC_NOXPGCAT", "1", 1) == 0; }();

// The mutex guards the vectors and flags. The counters are atomic because sink_close increments
// without taking it.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    std::vector<std::string> targets;
    std::atomic<int> opens{0}, closes{0};
    // Copied to the library by sink_open; 0 makes the open a refusal.
    uint32_t accept = 1;
    // When set, print blocks until released.
    bool block = false;
    // True only while a blocking print waits, which tells a test that the writer is inside the
    // callback.
    bool in_print = false;
    // Wait predicate for the blocked print; it stays set, so a release that comes before the wait
    // is not lost.
    bool release = false;
};

Sink g_sink;
Sink g_other;

void sink_open(const char*, const char* target, void* ctx, void** open_ctx, uint32_t* accept) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> l(s->m);
    s->opens++;
    s->targets.push_back(target);
    *open_ctx = s;
    *accept = s->accept;
}

// Expands the record's template with its arguments, cut to 511 characters, and stores the result.
// Working on a va_copy leaves the caller's args unread.
void sink_print(void* ctx, void* open_ctx, ks_svc_record* rec, va_list args) {
    auto* s = static_cast<Sink*>(ctx);
    EXPECT_EQ(open_ctx == nullptr || open_ctx == s, true);
    char buf[512];
    va_list cp;
    va_copy(cp, args);
    vsnprintf(buf, sizeof buf, rec->format, cp);
    va_end(cp);
    std::unique_lock<std::mutex> l(s->m);
    s->texts.push_back(buf);
    if (s->block) {
        s->in_print = true;
        s->cv.notify_all();
        // Waiting gives up the mutex, so the test thread can take it to set release.
        s->cv.wait(l, [&] { return s->release; });
        s->in_print = false;
    }
}

void sink_close(const char*, void* ctx, void*, error_status_t* st) {
    static_cast<Sink*>(ctx)->closes++;
    *st = 0;
}

class DynRoute : public PicTest<DynRoute> {};

// Needs the fixture's h_ in scope. The ## drops the comma before an empty argument list, as in
// LOG(0x30, 0x35F0200C).
#define LOG(attr, id, ...) ks_svc_printf_withfile(h_, "d.c", 7, "", 0, (attr), (id), ##__VA_ARGS__)

TEST_F(DynRoute, RouteOpensWhenRegisteredAndFallsBackWhenRemoved) {
    routing("ERROR:AUDITLOG:x");
    testing::internal::CaptureStderr();
    LOG(0x20, 0x35F02022, "before");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Text: before"));

    error_status_t st;
    // The ERROR routing already names AUDITLOG, so registration itself opens the route: opens is 1
    // before another record is logged.
    ks_svc_add_route("AUDITLOG", &g_sink, sink_open, sink_print, sink_close, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(g_sink.opens.load(), 1);
    EXPECT_EQ(g_sink.targets.back(), "x");
    testing::internal::CaptureStderr();
    LOG(0x20, 0x35F02022, "after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(g_sink.texts.empty());
    // Local messages reach the route formatted, as "%s" and one argument.
    EXPECT_EQ(g_sink.texts.back(), "QLBIC0034E   Text: after");

    // The same name again keeps the first callbacks.
    ks_svc_add_route("AUDITLOG", &g_other, sink_open, sink_print, sink_close, &st);
    EXPECT_EQ(st, 0u);
    LOG(0x20, 0x35F02022, "still first");
    EXPECT_EQ(g_sink.texts.back(), "QLBIC0034E   Text: still first");
    EXPECT_TRUE(g_other.texts.empty());

    ks_svc_remove_route("AUDITLOG", &st);
    EXPECT_EQ(st, 0u);
    EXPECT_GE(g_sink.closes.load(), 1);
    testing::internal::CaptureStderr();
    LOG(0x20, 0x35F02022, "gone");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Text: gone"));
    // The name is gone after the first removal, so a second one reports ks_s_svc_bad_routespec.
    ks_svc_remove_route("AUDITLOG", &st);
    EXPECT_EQ(st, 0x106521F7u);
}

TEST_F(DynRoute, RefusedOpen) {
    static Sink refuse;
    refuse.accept = 0;
    error_status_t st;
    ks_svc_add_route("REFUSER", &refuse, sink_open, sink_print, sink_close, &st);
    ks_svc_dyn_route* slot = nullptr;
    void* ctx = nullptr;
    // A refusal by the callback gives ks_s_svc_route_refused and leaves slot null, while an
    // unregistered name gives ks_s_svc_bad_routespec.
    ks__svc_dyn_route_open("REFUSER", "t", &slot, &ctx, &st);
    EXPECT_EQ(st, 0x106521F8u);
    EXPECT_EQ(slot, nullptr);
    ks__svc_dyn_route_open("NOSUCH", "t", &slot, &ctx, &st);
    EXPECT_EQ(st, 0x106521F7u);
    routing("WARNING:REFUSER:t");
    testing::internal::CaptureStderr();
    LOG(0x30, 0x35F0200C);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("QLBIC0012E"));
    EXPECT_TRUE(refuse.texts.empty());
    ks_svc_remove_route("REFUSER", &st);
    routing("WARNING:STDERR:-");
}

TEST_F(DynRoute, RemovalWaitsForARunningPrint) {
    static Sink slow;
    slow.block = true;
    error_status_t st;
    ks_svc_add_route("SLOW", &slow, sink_open, sink_print, sink_close, &st);
    routing("NOTICE:SLOW:t");
    std::thread writer([&] { LOG(0x40, 0x35F02022, "slow one"); });
    {
        std::unique_lock<std::mutex> l(slow.m);
        // Removal must start while the print is running; otherwise it would have nothing to wait
        // for.
        slow.cv.wait(l, [&] { return slow.in_print; });
    }
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        error_status_t s2;
        ks_svc_remove_route("SLOW", &s2);
        EXPECT_EQ(s2, 0u);
        removed = true;
    });
    // Other logging goes on meanwhile: the writer holds no library lock.
    testing::internal::CaptureStderr();
    // Severity 0x20 is not the one routed to SLOW, so this record does not enter the blocked
    // callback.
    LOG(0x20, 0x35F02022, "unblocked");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("unblocked"));
    // Gives a removal that fails to wait time to finish and set the flag; a slow machine cannot
    // make the check fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(removed.load());
    {
        std::lock_guard<std::mutex> l(slow.m);
        slow.release = true;
        slow.cv.notify_all();
    }
    // Both threads use locals by reference and the writer fills slow, so they are joined before
    // the unlocked reads below.
    remover.join();
    writer.join();
    EXPECT_TRUE(removed.load());
    EXPECT_GE(slow.closes.load(), 1);
    // The NOTICE route writes to standard error again.
    testing::internal::CaptureStderr();
    LOG(0x40, 0x35F02022, "after removal");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("after removal"));
    EXPECT_EQ(slow.texts.size(), 1u);
    routing("NOTICE:DISCARD:-");
}

TEST_F(DynRoute, Utf8MessagesArriveAsTemplateAndArguments) {
    static Sink u;
    error_status_t st;
    ks_svc_add_route("U8", &u, sink_open, sink_print, sink_close, &st);
    routing("NOTICE_VERBOSE:U8:-");
    ks_svc_printf_cs_withfile(h_, ks_svc_utf8_cs, "d.c", 1, "%s", 0, 0x50, 0x35F02022,
                              "gr\xc3\xbc\xc3\x9f");
    // The sink formats the template itself, so the full text appears only if the argument arrives
    // along with it.
    ASSERT_EQ(u.texts.size(), 1u);
    EXPECT_EQ(u.texts[0], "QLBIC0034E   Text: gr\xc3\xbc\xc3\x9f");
    ks_svc_remove_route("U8", &st);
}

void throwing_print(void*, void*, ks_svc_record*, va_list) {
    throw std::runtime_error("print");
}

TEST_F(DynRoute, ThrowingPrintDoesNotBlockRemoval) {
    static Sink t;
    error_status_t st;
    ks_svc_add_route("THROWS", &t, sink_open, throwing_print, sink_close, &st);
    routing("NOTICE:THROWS:-");
    // The exception passes through the library to the logging caller. If the route still counted
    // as printing afterwards, the removal below would not return.
    EXPECT_THROW(LOG(0x40, 0x35F0200C), std::runtime_error);
    // The library is usable and the route can be removed.
    ks_svc_remove_route("THROWS", &st);
    EXPECT_EQ(st, 0u);
    routing("NOTICE:DISCARD:-");
    LOG(0x40, 0x35F0200C);
}

}  // namespace
