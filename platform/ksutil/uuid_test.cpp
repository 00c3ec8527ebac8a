/*
 * Exercises the UUID functions through their public interface: creation, text in both directions,
 * order, hash and null arguments. Most statuses start at 1, so a function that forgot to write
 * KS_UUID_S_OK would fail the check. One test hands the texts to Python's uuid module as an
 * independent reader.
 */
#include "platform/ksutil/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Goes through the real formatter and its free function, so each use also checks that both report
// success and that the pointer is cleared.
std::string text_of(const ks_uuid_t& u) {
    char* t = nullptr;
    uint32_t st = 1;
    ks_uuid_to_string(&u, &t, &st);
    EXPECT_EQ(0u, st);
    std::string s = t != nullptr ? t : "";
    ks_uuid_string_free(&t, &st);
    EXPECT_EQ(nullptr, t);
    return s;
}

TEST(KsUuid, CreatedUuidsAreVersion4WithVariant10AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        ks_uuid_t u;
        uint32_t st = 1;
        ks_uuid_create(&u, &st);
        ASSERT_EQ(0u, st);
        EXPECT_EQ(0x4000, u.time_hi_and_version & 0xF000);
        EXPECT_EQ(0x80, u.clock_seq_hi_and_reserved & 0xC0);
        std::string t = text_of(u);
        EXPECT_EQ(36u, t.size());
        // The third group starts at 8 + 1 + 4 + 1 = 14 and the fourth at 19. Variant 10 leaves the
        // values 8 to b for the digit there.
        EXPECT_EQ('4', t[14]);
        EXPECT_NE(std::string::npos, std::string("89ab").find(t[19]));
        seen.insert(t);
    }
    // The set drops duplicates, so a repeated UUID would make it smaller than 200.
    EXPECT_EQ(200u, seen.size());
}

TEST(KsUuid, TextsAreReadAsVersion4ByPython) {
    std::string texts;
    for (int i = 0; i < 20; ++i) {
        ks_uuid_t u;
        ks_uuid_create(&u, nullptr);
        texts += text_of(u) + " ";
    }
    // The texts hold only hexadecimal digits and hyphens, so the shell needs no quotes around
    // them. Comparing str() with the text also checks the lower case and the places of the
    // hyphens.
    std::string cmd =
        "python3 -c \"import sys,uuid; "
        "ok=all(uuid.UUID(t).version==4 and uuid.UUID(t).variant==uuid.RFC_4122 and "
        "str(uuid.UUID(t))==t for t in sys.argv[1:]); print('ok' if ok else 'bad')\" " +
        texts;
    FILE* p = popen(cmd.c_str(), "r");
    // popen succeeds once the shell has started. A machine without python3 fails at the fgets
    // check, as no line comes back.
    ASSERT_NE(nullptr, p);
    char buf[16] = {};
    ASSERT_NE(nullptr, fgets(buf, sizeof buf, p));
    pclose(p);
    EXPECT_STREQ("ok\n", buf);
}

TEST(KsUuid, RoundTripThroughText) {
    const char* lower = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    ks_uuid_t u;
    uint32_t st = 1;
    ks_uuid_from_string(lower, &u, &st);
    ASSERT_EQ(0u, st);
    // Each field is checked by number, so a mix-up of fields or a wrong byte order shows here even
    // if formatting undid it.
    EXPECT_EQ(0x6ba7b810u, u.time_low);
    EXPECT_EQ(0x9dad, u.time_mid);
    EXPECT_EQ(0x41d1, u.time_hi_and_version);
    EXPECT_EQ(0x80, u.clock_seq_hi_and_reserved);
    EXPECT_EQ(0xb4, u.clock_seq_low);
    EXPECT_EQ(0xc8, u.node[5]);
    EXPECT_EQ(lower, text_of(u));

    // Upper case is read; the text comes back lower case.
    ks_uuid_t v;
    ks_uuid_from_string("6BA7B810-9DAD-41D1-80B4-00C04FD430C8", &v, &st);
    ASSERT_EQ(0u, st);
    EXPECT_EQ(1, ks_uuid_equal(&u, &v, &st));

    ks_uuid_t nil;
    ks_uuid_create_nil(&nil, &st);
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", text_of(nil));
    EXPECT_EQ(1, ks_uuid_is_nil(&nil, &st));
    EXPECT_EQ(0, ks_uuid_is_nil(&u, &st));
}

// A text, which may be null, and the status that parsing it must give.
struct ParseCase {
    const char* text;
    uint32_t status;
};

class KsUuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KsUuidParse, ErrorsLeaveTheUuidUnchanged) {
    const ParseCase& c = GetParam();
    ks_uuid_t u;
    // The pattern makes a partly written UUID visible: a parser that stored fields before it met
    // the error would change some of these bytes.
    std::memset(&u, 0x5A, sizeof u);
    ks_uuid_t before = u;
    uint32_t st = 0;
    ks_uuid_from_string(c.text, &u, &st);
    EXPECT_EQ(c.status, st) << (c.text ? c.text : "(null)");
    // A successful parse is meant to overwrite the pattern, so the bytes are compared only after
    // an error.
    if (st != 0) {
        EXPECT_EQ(0, std::memcmp(&u, &before, sizeof u));
    }
}

// The first two texts have 35 and 37 characters; the other nonempty ones have 36 and so reach the
// parsers. They try a letter beyond f, a sign and a blank in place of a digit, a wrong separator
// in each form, and the variant limit: e0 is refused, c0 passes.
INSTANTIATE_TEST_SUITE_P(
    Table, KsUuidParse,
    ::testing::Values(ParseCase{"6ba7b810-9dad-41d1-80b4-00c04fd430c", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b810-9dad-41d1-80b4-00c04fd430c8a", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b810-9dad-41d1-80b4-00c04fd430cg", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b810-+dad-41d1-80b4-00c04fd430c8", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b810- dad-41d1-80b4-00c04fd430c8", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b810-9dad-41d1_80b4-00c04fd430c8", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b8109dad.41.d1.80.b4.00.c0.4f:d4", KS_UUID_S_INVALID_STRING},
                      ParseCase{"6ba7b810-9dad-41d1-e0b4-00c04fd430c8", KS_UUID_S_BAD_VARIANT},
                      ParseCase{"6ba7b810-9dad-41d1-c0b4-00c04fd430c8", 0u}, ParseCase{"", 0u},
                      ParseCase{nullptr, 0u}));

TEST(KsUuid, EmptyTextGivesNil) {
    ks_uuid_t u;
    // Starts from a random UUID, so the zeros found below must come from the parser.
    ks_uuid_create(&u, nullptr);
    uint32_t st = 1;
    ks_uuid_from_string("", &u, &st);
    EXPECT_EQ(0u, st);
    EXPECT_EQ(1, ks_uuid_is_nil(&u, &st));
}

TEST(KsUuid, OlderDottedFormLayout) {
    ks_uuid_t u;
    uint32_t st = 1;
    ks_uuid_from_string("01020304abcd.0d.11.12.13.14.15.16.17", &u, &st);
    ASSERT_EQ(0u, st);
    uint8_t b[16];
    // Reads the layout as raw bytes. The two numbers are copied back into integers, so the
    // expected values hold in either byte order.
    std::memcpy(b, &u, 16);
    uint32_t high;
    uint16_t low;
    std::memcpy(&high, b, 4);
    std::memcpy(&low, b + 4, 2);
    EXPECT_EQ(0x01020304u, high);
    EXPECT_EQ(0xabcd, low);
    EXPECT_EQ(0, b[6]);
    EXPECT_EQ(0, b[7]);
    EXPECT_EQ(0x0d, b[8]);
    EXPECT_EQ(0x11, b[9]);
    EXPECT_EQ(0x17, b[15]);
}

TEST(KsUuid, CompareOrdersFieldsAsUnsignedAndTreatsNullAsNil) {
    ks_uuid_t a{};
    ks_uuid_t b{};
    a.time_low = 1;
    b.time_low = 0x80000000u;  // negative if read as signed
    uint32_t st = 1;
    EXPECT_EQ(-1, ks_uuid_compare(&a, &b, &st));
    EXPECT_EQ(1, ks_uuid_compare(&b, &a, &st));
    EXPECT_EQ(0, ks_uuid_compare(&a, &a, &st));
    // Only the last byte of the node differs, so all fields before it must compare equal for the
    // result to come out as -1.
    b = a;
    b.node[5] = 1;
    EXPECT_EQ(-1, ks_uuid_compare(&a, &b, &st));
    EXPECT_EQ(0u, st);

    ks_uuid_t nil{};
    EXPECT_EQ(0, ks_uuid_compare(nullptr, nullptr, &st));
    EXPECT_EQ(0, ks_uuid_compare(nullptr, &nil, &st));
    EXPECT_EQ(-1, ks_uuid_compare(nullptr, &a, &st));
    EXPECT_EQ(1, ks_uuid_compare(&a, nullptr, &st));

    ks_uuid_t bad{};
    bad.clock_seq_hi_and_reserved = 0xE0;
    // The -1 alone looks like "less", so the status is checked with it.
    EXPECT_EQ(-1, ks_uuid_compare(&bad, &a, &st));
    EXPECT_EQ(KS_UUID_S_BAD_VARIANT, st);
    EXPECT_EQ(0, ks_uuid_equal(&bad, &bad, &st));
    EXPECT_EQ(KS_UUID_S_BAD_VARIANT, st);
    char* t = nullptr;
    ks_uuid_to_string(&bad, &t, &st);
    EXPECT_EQ(KS_UUID_S_BAD_VARIANT, st);
    // t was null before the call and must still be: a refused UUID allocates no text.
    EXPECT_EQ(nullptr, t);
}

TEST(KsUuid, HashOfKnownValues) {
    uint32_t st = 1;
    ks_uuid_t nil{};
    // Both sums stay 0, so neither remainder needs the added 255 and the hash is 0.
    EXPECT_EQ(0, ks_uuid_hash(&nil, &st));
    EXPECT_EQ(0u, st);
    // Byte 0 = 1: c0 = 1 and c1 = 16 after the 16 bytes; x = 255 - 16, y = 15.
    uint8_t bytes[16] = {1};
    ks_uuid_t one;
    std::memcpy(&one, bytes, 16);
    EXPECT_EQ(15 * 256 + 239, ks_uuid_hash(&one, &st));
    ks_uuid_t bad{};
    bad.clock_seq_hi_and_reserved = 0xF0;
    // The result is not looked at; what counts here is the status.
    ks_uuid_hash(&bad, &st);
    EXPECT_EQ(KS_UUID_S_BAD_VARIANT, st);
}

TEST(KsUuid, NullArgumentsAreHarmless) {
    uint32_t st = 1;
    ks_uuid_t u{};
    ks_uuid_to_string(&u, nullptr, &st);
    EXPECT_EQ(0u, st);
    ks_uuid_string_free(nullptr, &st);
    EXPECT_EQ(0u, st);
    ks_uuid_create(&u, nullptr);  // no status wanted
}

// Passes on machines with and without a usable adapter: either the address is not all zeros, or
// the status says that there is none.
TEST(KsUuid, AdapterAddressIsFoundOrReported) {
    uint8_t addr[6] = {};
    uint32_t st = 1;
    ks_get_802_addr(addr, &st);
    if (st == 0) {
        static const uint8_t zero[6] = {};
        EXPECT_NE(0, std::memcmp(addr, zero, 6));
    } else {
        EXPECT_EQ(KS_UUID_S_NO_ADDRESS, st);
    }
}

}  // namespace
