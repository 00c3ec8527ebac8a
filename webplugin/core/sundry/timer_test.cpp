#include "webplugin/core/sundry/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "webplugin/core/msg/status.h"

namespace {

std::string str(const GTWString& s) {
    return std::string(s.getData(), s.getLen());
}

TEST(HighPrecisionTimer, MisuseIsReported) {
    GTWHighPrecisionTimer t;
    uint64_t ms = 99;
    EXPECT_EQ(t.stop(), GTW_S_HPT_NOT_STARTED);
    EXPECT_EQ(t.getElapsedTime(ms), GTW_S_HPT_NOT_STARTED);
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(t.start(), 0u);
    EXPECT_EQ(t.start(), GTW_S_HPT_STARTED);
    ms = 99;
    EXPECT_EQ(t.getElapsedTime(ms), GTW_S_HPT_NOT_STOPPED);
    EXPECT_EQ(ms, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(t.stop(), 0u);
    EXPECT_EQ(t.stop(), GTW_S_HPT_STOPPED);
    ASSERT_EQ(t.getElapsedTime(ms), 0u);
    EXPECT_GE(ms, 25u);
    EXPECT_LT(ms, 10000u);
    GTWString text;
    EXPECT_EQ(t.getFormattedTime(text), 0u);
    EXPECT_EQ(text.getLen(), 6);  // "00.0nn"
}

TEST(HighPrecisionTimer, Formatting) {
    struct {
        uint64_t ms;
        const char* text;
    } rows[] = {{0, "00.000"},
                {65123, "01:05.123"},
                {3725004, "1:02:05.004"},
                {36000000, "10:00:00.000"},
                {59999, "59.999"},
                {3600000, "1:00:00.000"},
                {2147483648ull, "596:31:23.648"}};
    for (auto& r : rows) {
        GTWString s("x=");
        EXPECT_EQ(GTWHighPrecisionTimer::getFormattedTime(r.ms, s), 0u);
        EXPECT_EQ(str(s), std::string("x=") + r.text);
    }
}

TEST(EpochVersion, StampsAndText) {
    GTWEpochVersion nil;
    GTWString text;
    ASSERT_EQ(nil.get(text), 0u);
    EXPECT_EQ(str(text), "00000000-0000-0000-0000-000000000000:00000000");
    GTWEpochVersion a;
    ASSERT_EQ(a.newEpoch(), 0u);
    for (int i = 0; i < 10; ++i)
        ++a;
    EXPECT_EQ(a.counter(), 10);
    GTWEpochVersion old = a++;
    EXPECT_EQ(old.counter(), 10);
    EXPECT_NE(old, a);
    unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
    a.get(bytes);
    GTWEpochVersion b;
    b.set(bytes);
    EXPECT_EQ(a, b);
    GTWEpochVersion c = a;
    ASSERT_EQ(c.newEpoch(), 0u);
    EXPECT_EQ(c.counter(), 0);
    EXPECT_NE(c, a);
    a.get(text);
    EXPECT_EQ(text.getLen(), 45);
    EXPECT_EQ(str(text).substr(36), ":00000011");
    EXPECT_EQ(text.getData()[14], '4');  // a random (version 4) UUID
}

TEST(ObjectParent, CutsBackToTheParent) {
    struct {
        const char* in;
        bool ok;
        const char* out;
    } rows[] = {{"/a/b", true, "/a"}, {"/a/b/", true, "/a"}, {"/a", true, "/"},
                {"/a/", true, "/"},   {"//", true, "/"},     {"/", false, "/"},
                {"", false, ""},      {"a/b", false, "a/b"}, {"/x/yy/zzz", true, "/x/yy"}};
    for (auto& r : rows) {
        GTWString s(r.in);
        EXPECT_EQ(gtw_obj_get_parent(s), r.ok) << r.in;
        EXPECT_EQ(str(s), r.out) << r.in;
    }
}

}  // namespace
