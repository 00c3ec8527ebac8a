/*
 * Tests the base64 coders with fixed vectors, damaged text and round trips. The helpers dec and
 * enc wrap the C functions in strings and pick the alphabet by a flag. The lenient decoder is
 * expected to give the same bytes whatever noise is inserted and to stop at a pad, while the exact
 * decoder must refuse such text and report length 0.
 */
#include "webruntime/webcore/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string dec(bool mime, const std::string& in) {
    unsigned char buf[256];
    // Starts at a value that none of the decodes here yields, so a length that was never set shows
    // up.
    uint32_t n = 999;
    if (mime) {
        mime64_decode2(in.data(), in.size(), buf, &n);
    } else {
        base64_std_decode2(in.data(), in.size(), buf, &n);
    }
    return std::string(reinterpret_cast<char*>(buf), n);
}

std::string enc(bool mime, const std::string& in) {
    char* s = mime
                  ? mime64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size())
                  : base64_std_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    // The text ends with a zero byte and has none inside, so it can be copied as a C string before
    // it is freed.
    std::string r = s;
    free(s);
    return r;
}

}  // namespace

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"},
                                {"abc", "YWJj"}};
    // None of these texts uses value 63, so both alphabets must give the same result.
    for (auto& v : vectors) {
        EXPECT_EQ(enc(false, v[0]), v[1]) << v[0];
        EXPECT_EQ(enc(true, v[0]), v[1]) << v[0];
        EXPECT_EQ(dec(false, v[1]), v[0]) << v[1];
        EXPECT_EQ(dec(true, v[1]), v[0]) << v[1];
    }
}

TEST(Base64, AlphabetsDifferOnlyInValue63) {
    // 0xff splits into 63 (six ones) and 48 (two ones and four zero bits), so the first character
    // is the one that differs.
    EXPECT_EQ(enc(false, "\xff"), "/w==");
    EXPECT_EQ(enc(true, "\xff"), "-w==");
    EXPECT_EQ(dec(false, "/w=="), "\xff");
    EXPECT_EQ(dec(true, "-w=="), "\xff");
    // Each decoder skips the other's character.
    EXPECT_EQ(dec(false, "-w==").size(), 0u);
    // With the first character skipped, only 'w' is left: six bits, which yield no byte.
    EXPECT_EQ(dec(true, "/w==").size(), 0u);
}

TEST(Base64, DecoderSkipsNoiseAndStopsAtFirstPad) {
    // The blank breaks the first group of four, so this text is decoded one character at a time.
    EXPECT_EQ(dec(false, "YW Jj\n"), "abc");
    EXPECT_EQ(dec(false, "YQ"), "a");
    EXPECT_EQ(dec(false, "YQ=="), "a");
    // The text after the pad is valid base64, yet it must not be read.
    EXPECT_EQ(dec(false, "YQ==YWJj"), "a");
    EXPECT_EQ(dec(false, "Y"), "");
    EXPECT_EQ(dec(false, "\x80\xffYWJj"), "abc");
}

TEST(Base64, BufferFormsReportLengths) {
    char out[16];
    uint32_t n = 99;
    base64_std_encode2(reinterpret_cast<const unsigned char*>("abcd"), 4, out, &n);
    EXPECT_STREQ(out, "YWJjZA==");
    EXPECT_EQ(n, 8u);
    // With length 0 the null input is not touched, but the terminator is still written.
    base64_std_encode2(nullptr, 0, out, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(out, "");
    unsigned char* buf = nullptr;
    base64_std_decode("YWJjZA==", 8, &buf, &n);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "abcd");
    free(buf);
    // Even for null input a buffer comes back, which has to be freed.
    mime64_decode(nullptr, 0, &buf, &n);
    EXPECT_EQ(n, 0u);
    free(buf);
}

TEST(Base64, LongTextWithNoiseAnywhereDecodesTheSame) {
    std::string bytes;
    // 37 is odd, so the 200 byte values all differ and a lost or moved group cannot go unnoticed.
    for (int i = 0; i < 200; ++i)
        bytes += static_cast<char>(i * 37 + 11);
    const std::string text = enc(false, bytes);
    ASSERT_EQ(dec(false, text), bytes);
    unsigned char buf[400];
    // Blank, line break, a byte above 127, the other alphabet's character, and a pair of control
    // and high bytes: none is in the standard alphabet.
    for (const char* noise : {" ", "\r\n", "\x80", "-", "\x01\xff"}) {
        // Steps of 3 put the noise at all four offsets within a group, as at % 4 runs through 0,
        // 3, 2, 1.
        for (size_t at = 0; at <= text.size(); at += 3) {
            std::string noisy = text;
            noisy.insert(at, noise);
            uint32_t n = 0;
            base64_std_decode2(noisy.data(), noisy.size(), buf, &n);
            ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), n), bytes)
                << "noise " << static_cast<int>(static_cast<unsigned char>(*noise)) << " at "
                << at;
        }
    }
    // A pad ends the text wherever it stands: the whole groups before it, and n - 1 bytes of a
    // group of n >= 2 values.
    for (size_t at : {0u, 4u, 5u, 6u, 7u, 100u, 101u, 102u}) {
        std::string cut = text;
        cut.insert(at, "=");
        const size_t whole = at / 4 * 3;
        // For at = 6 there is one whole group (3 bytes) and two values (1 byte), so 4 bytes; for
        // at = 5 the single value adds nothing, so 3.
        const size_t partial = at % 4 >= 2 ? at % 4 - 1 : 0;
        EXPECT_EQ(dec(false, cut), bytes.substr(0, whole + partial)) << at;
    }
}

TEST(Base64, ExactDecoderTakesOnlyWholePaddedGroups) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"", true, ""},
        {"Zm9vYmFy", true, "foobar"},
        {"Zm9vYg==", true, "foob"},
        {"Zm9vYmE=", true, "fooba"},
        {"/w==", true, "\xff"},
        {"Zm9vYg", false, ""},     // not whole groups
        {"Zm9v Yg==", false, ""},  // a blank
        {"Zm9v\nYmFy", false, ""},
        {"Zm=vYmFy", false, ""},   // a pad inside
        {"Zg==Zm9v", false, ""},
        {"Z===", false, ""},       // three pads
        {"====", false, ""},
        {"-w==", false, ""},       // the other alphabet
        {"Zm9\x80", false, ""},
    };
    for (const Case& c : cases) {
        unsigned char buf[16];
        // Preset to a wrong length, so the refused cases prove that the decoder sets it to 0.
        size_t n = 99;
        const std::string text = c.text;
        EXPECT_EQ(base64_std_decode_exact(text.data(), text.size(), buf, &n), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.bytes) << c.text;
        } else {
            EXPECT_EQ(n, 0u) << c.text;
        }
    }
    // Every length and every byte value round-trips, as the lenient decoder reads it too.
    std::string bytes;
    // 600 steps of an odd factor reach every byte value; the i / 256 term keeps each run of 256
    // from repeating the one before it.
    for (int i = 0; i < 600; ++i) {
        bytes += static_cast<char>(i * 37 + i / 256);
    }
    // 7 leaves remainder 1 when divided by 3, so the sizes go through all three endings: no pad,
    // two pads and one pad.
    for (size_t size = 0; size <= bytes.size(); size += 7) {
        const std::string text = enc(false, bytes.substr(0, size));
        // Sized to the least the exact decoder asks for; padded text fills less of it, so only the
        // first n bytes are compared.
        std::string out(text.size() / 4 * 3, '\0');
        size_t n = 0;
        ASSERT_TRUE(base64_std_decode_exact(text.data(), text.size(),
                                            reinterpret_cast<unsigned char*>(out.data()), &n))
            << size;
        EXPECT_EQ(out.substr(0, n), bytes.substr(0, size)) << size;
        uint32_t lenient = 0;
        base64_std_decode2(text.data(), static_cast<uint32_t>(text.size()),
                           reinterpret_cast<unsigned char*>(out.data()), &lenient);
        EXPECT_EQ(out.substr(0, lenient), bytes.substr(0, size)) << size;
    }
}
