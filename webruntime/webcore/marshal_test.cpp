/*
 * Fixes the exact texts, reported sizes and statuses of the marshal functions. A table of small
 * wrappers sends the boolean and number writers through the same three steps: size query, buffer
 * one byte short, ample buffer. The readers are checked for what they store as well as what they
 * return, because some store a value even when they fail. Base64 has its own test, as its sizes
 * before and after the call differ.
 */
#include "webruntime/webcore/marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The marshal functions take different value types, so each wrapper fixes one value and offers a
// common signature that a single loop can call.
struct WriteCase {
    const char* name;
    uint32_t (*write)(uint32_t* size, char* buf);
    const char* text;
};

uint32_t w_true(uint32_t* s, char* b) {
    return vrw_util_marshal_bool(1, s, b);
}
uint32_t w_false(uint32_t* s, char* b) {
    return vrw_util_marshal_bool(0, s, b);
}
uint32_t w_ulong255(uint32_t* s, char* b) {
    return vrw_util_marshal_ulong(255, s, b);
}
uint32_t w_ulong0(uint32_t* s, char* b) {
    return vrw_util_marshal_ulong(0, s, b);
}
uint32_t w_ulongmax(uint32_t* s, char* b) {
    return vrw_util_marshal_ulong(0xFFFFFFFFu, s, b);
}
uint32_t w_long_m1(uint32_t* s, char* b) {
    return vrw_util_marshal_long(-1, s, b);
}
// The negative limit is the one value whose magnitude has no int32_t form, so it tests the
// unsigned negation.
uint32_t w_long_min(uint32_t* s, char* b) {
    return vrw_util_marshal_long(INT32_MIN, s, b);
}
uint32_t w_long_max(uint32_t* s, char* b) {
    return vrw_util_marshal_long(INT32_MAX, s, b);
}

// The expected text also yields the expected size, so a new row needs no separate length.
const WriteCase kWrites[] = {
    {"true", w_true, "true"},
    {"false", w_false, "false"},
    {"ulong 255", w_ulong255, "0xff"},
    {"ulong 0", w_ulong0, "0x0"},
    {"ulong max", w_ulongmax, "0xffffffff"},
    {"long -1", w_long_m1, "-0x1"},
    {"long min", w_long_min, "-0x80000000"},
    {"long max", w_long_max, "0x7fffffff"},
};

}  // namespace

TEST(Marshal, WritersFollowTheBufferProtocol) {
    for (const WriteCase& c : kWrites) {
        // The terminator counts: "0xff" needs 5 bytes.
        const uint32_t needed = strlen(c.text) + 1;
        uint32_t size = 0;
        EXPECT_EQ(c.write(&size, nullptr), 0u) << c.name;
        EXPECT_EQ(size, needed) << c.name;
        char buf[32];
        // The filler makes a write into a refused buffer visible.
        memset(buf, '#', sizeof buf);
        // One byte less than needed has room for the characters but not for the terminator, the
        // closest case that must fail.
        size = needed - 1;
        EXPECT_EQ(c.write(&size, buf), VRW_UTIL_SHORT_BUFFER) << c.name;
        EXPECT_EQ(size, needed) << c.name;
        EXPECT_EQ(buf[0], '#') << c.name;  // untouched
        size = sizeof buf;
        EXPECT_EQ(c.write(&size, buf), 0u) << c.name;
        EXPECT_STREQ(buf, c.text) << c.name;
        // The capacity of 32 passed in has been replaced by the bytes actually used.
        EXPECT_EQ(size, needed) << c.name;
    }
    uint32_t size = 32;
    char buf[32];
    EXPECT_EQ(vrw_util_marshal_bool(2, &size, buf), VRW_UTIL_INVALID_ARG);
}

TEST(Marshal, NumberReaders) {
    // The value column applies to failing rows too: the reader stores the number it parsed before
    // it notices trailing characters, as with 12 for "12ab".
    struct {
        const char* text;
        uint32_t value;
        uint32_t status;
    } cases[] = {{"10", 10, 0},
                 {"010", 8, 0},
                 {"0x10", 16, 0},
                 {"12ab", 12, VRW_UTIL_INVALID_ARG},
                 {"", 0, 0},
                 {"0xffffffff", 0xffffffffu, 0},
                 {"7 ", 7, VRW_UTIL_INVALID_ARG}};
    for (auto& c : cases) {
        // 99 appears in no row, so a reader that stored nothing would be noticed.
        uint32_t v = 99;
        EXPECT_EQ(vrw_util_unmarshal_ulong(c.text, &v), c.status) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int32_t l = 0;
    EXPECT_EQ(vrw_util_unmarshal_long("-0x80000000", &l), 0u);
    EXPECT_EQ(l, INT32_MIN);
    EXPECT_EQ(vrw_util_unmarshal_long("-12", &l), 0u);
    EXPECT_EQ(l, -12);
    EXPECT_EQ(vrw_util_unmarshal_long("-1x", &l), VRW_UTIL_INVALID_ARG);
    // The signed reader also keeps the parsed part of a rejected text.
    EXPECT_EQ(l, -1);
}

TEST(Marshal, NullTextIsInvalid) {
    int b = 0;
    uint32_t u = 0;
    int32_t l = 0;
    EXPECT_EQ(vrw_util_unmarshal_bool(nullptr, &b), VRW_UTIL_INVALID_ARG);
    EXPECT_EQ(vrw_util_unmarshal_ulong(nullptr, &u), VRW_UTIL_INVALID_ARG);
    EXPECT_EQ(vrw_util_unmarshal_long(nullptr, &l), VRW_UTIL_INVALID_ARG);
}

TEST(Marshal, BoolReaderIsCaseSensitive) {
    // 7 is no boolean result, so finding it afterwards proves that the refused text stored
    // nothing, unlike in the number readers.
    int v = 7;
    EXPECT_EQ(vrw_util_unmarshal_bool("TRUE", &v), VRW_UTIL_INVALID_ARG);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(vrw_util_unmarshal_bool("true", &v), 0u);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(vrw_util_unmarshal_bool("false", &v), 0u);
    EXPECT_EQ(v, 0);
}

TEST(Marshal, Base64WriterAndReader) {
    const unsigned char bytes[] = {1, 2, 3, 4};
    uint32_t size = 0;
    EXPECT_EQ(vrw_util_marshal_base64(bytes, 4, &size, nullptr), 0u);
    // Four bytes fill two groups, so 8 characters and the terminator.
    EXPECT_EQ(size, 9u);
    char text[16];
    size = 8;
    EXPECT_EQ(vrw_util_marshal_base64(bytes, 4, &size, text), VRW_UTIL_SHORT_BUFFER);
    EXPECT_EQ(size, 9u);
    // No new size is set here: the refused call left 9 in it, which is just the capacity this
    // retry needs.
    EXPECT_EQ(vrw_util_marshal_base64(bytes, 4, &size, text), 0u);
    // After encoding, the size is the text length without the terminator, so it drops from 9 to 8.
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(text, "AQIDBA==");

    unsigned char out[8];
    size = 0;
    EXPECT_EQ(vrw_util_unmarshal_base64(text, &size, nullptr), 0u);
    // This is the length of the text, not the 4 bytes that come out; the exact count is known only
    // after decoding.
    EXPECT_EQ(size, 8u);
    size = 7;
    EXPECT_EQ(vrw_util_unmarshal_base64(text, &size, out), VRW_UTIL_SHORT_BUFFER);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(vrw_util_unmarshal_base64(text, &size, out), 0u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(memcmp(out, bytes, 4), 0);
}
