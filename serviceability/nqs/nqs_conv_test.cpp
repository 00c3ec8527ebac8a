// Converters checked against the C library's iconv, plus the edge cases of
// the reentrant and buffer forms.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "serviceability/nqs/nqs.h"

namespace {

// iconv of a whole string; false when iconv refuses any of it.
bool sys_conv(const char* to, const char* from, const std::string& in, std::string* out) {
    // Each call opens its own descriptor, so a shift state left by one conversion cannot reach the
    // next.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // Eight output bytes per input byte plus 16 leaves room for expansion and for the closing
    // shift byte, even when the input is one or two bytes long.
    std::vector<char> buf(in.size() * 8 + 16);
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    // Success needs three things in order: no error, all input consumed, and a final call without
    // input that writes out any pending return to the initial shift state. Without that last call
    // a stateful code set such as IBM939 would lack its closing 0x0F.
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
              iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    // The output is assigned on failure too, holding whatever was written before iconv stopped, so
    // callers must test the result before using it.
    out->assign(buf.data(), buf.size() - ol);
    return ok;
}

// Encodes one code point by range, with six payload bits in each continuation byte. For 0x20AC the
// third branch gives 0xE0|2, 0x80|0x02 and 0x80|0x2C, that is E2 82 AC. Surrogates are not
// rejected here; the caller has to leave them out.
std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Passes an explicit length, so NUL bytes inside the input are converted like any others and no
// terminator is counted in the result. Four output bytes per input byte cover the longest UTF-8
// form.
std::string to_u8(nqs_cs_t cs, const std::string& in) {
    std::vector<char> buf(in.size() * 4 + 8);
    int n = nqs_to_utf8(cs, in.data(), static_cast<int>(in.size()), buf.data(),
                        static_cast<int>(buf.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string from_u8(nqs_cs_t cs, const std::string& in) {
    std::vector<char> buf(in.size() * 4 + 8);
    int n = nqs_from_utf8(cs, in.data(), static_cast<int>(in.size()), buf.data(),
                          static_cast<int>(buf.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Makes failure messages readable when the strings hold unprintable bytes. The loop variable is
// unsigned because a negative char would be widened and print as FFFFFFE9 instead of E9,
// overrunning the two digits and NUL that fit the buffer.
std::string hex(const std::string& s) {
    std::string r;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        r += b;
    }
    return r;
}

// One code set under test. The two libraries may spell it differently, as with CP037 and IBM037,
// and kind both checks the handle and selects which multi-byte sequences are generated.
struct Case {
    const char* nqs_name;
    const char* iconv_name;
    unsigned kind;
};

class ConvAgainstIconv : public ::testing::TestWithParam<Case> {};

// The byte sequences to try: every single byte, every pair with a high first
// byte, and the longer forms of the multi-byte code sets.
std::vector<std::string> sequences(const Case& c) {
    // The list is deliberately unfiltered: it contains invalid sequences and pairs that are really
    // two characters. The test drops those by asking iconv.
    std::vector<std::string> v;
    for (int b = 0; b < 256; ++b) {
        v.emplace_back(1, static_cast<char>(b));
    }
    if (c.kind == NQS_KIND_DBCS || c.kind == NQS_KIND_MBCS || c.kind == NQS_KIND_GB18030) {
        for (int b = 0x80; b < 256; ++b) {
            for (int t = 0x21; t < 256; ++t) {
                v.push_back(std::string{static_cast<char>(b), static_cast<char>(t)});
            }
        }
    }
    // Three-byte form: the prefix 0x8F followed by two bytes from 0xA1 to 0xFE, 94 * 94 = 8836
    // sequences.
    if (c.kind == NQS_KIND_MBCS) {
        for (int b = 0xA1; b < 0xFF; ++b) {
            for (int t = 0xA1; t < 0xFF; ++t) {
                v.push_back(std::string{'\x8F', static_cast<char>(b), static_cast<char>(t)});
            }
        }
    }
    if (c.kind == NQS_KIND_GB18030) {
        // Four-byte forms are numbered linearly and split into digits of base 126, 10, 126 and 10,
        // offset by 0x81 or 0x30. Number 0 is 81 30 81 30 and the last one here, 39419, is 84 31
        // A4 39, which stands for U+FFFF.
        for (uint32_t lin = 0; lin < 39420; ++lin) {
            v.push_back(std::string{
                static_cast<char>(lin / 12600 + 0x81), static_cast<char>((lin / 1260) % 10 + 0x30),
                static_cast<char>((lin / 10) % 126 + 0x81), static_cast<char>(lin % 10 + 0x30)});
        }
        // The supplementary planes start at 189000 = 15 * 12600, hence 90 30 81 30 for U+10000. A
        // stride of 997 samples the 0x100000 code points with 1052 sequences instead of trying
        // them all.
        for (uint32_t lin = 189000; lin < 189000 + 0x100000; lin += 997) {
            v.push_back(std::string{
                static_cast<char>(lin / 12600 + 0x81), static_cast<char>((lin / 1260) % 10 + 0x30),
                static_cast<char>((lin / 10) % 126 + 0x81), static_cast<char>(lin % 10 + 0x30)});
        }
    }
    return v;
}

// Uses iconv as the reference in both directions. Decoding compares only sequences that iconv
// accepts as a single character; encoding also checks the characters iconv refuses, which must
// come out as one substitute and be counted once.
TEST_P(ConvAgainstIconv, EveryMappableCharacterMatchesIconv) {
    const Case& c = GetParam();
    nqs_cs_t cs = nqs_cs_new(c.nqs_name);
    ASSERT_NE(cs, nullptr) << c.nqs_name;
    EXPECT_EQ(nqs_get_cs_kind(cs), c.kind);
    const bool ebcdic = c.kind == NQS_KIND_EBCDIC_SBCS;
    size_t decoded = 0, encoded = 0, unmappable = 0;

    // Code set to UTF-8.
    for (const std::string& seq : sequences(c)) {
        std::string want;
        // A refused sequence is skipped, not expected to fail, so this loop says nothing about how
        // malformed input is decoded.
        if (!sys_conv("UTF-8", c.iconv_name, seq, &want)) {
            continue;
        }
        // Only sequences that iconv reads as one character.
        size_t chars = 0;
        // Counts characters by counting bytes that are not UTF-8 continuation bytes (10xxxxxx). In
        // CP932 the pair B1 41 is a half-width katakana followed by A, so it counts 2 and is
        // skipped.
        for (unsigned char u : want) {
            chars += (u & 0xC0) != 0x80;
        }
        if (chars != 1) {
            continue;
        }
        if (ebcdic && seq == "\x15") {
            // EBCDIC new line: mapped to U+000A by design.
            EXPECT_EQ(to_u8(cs, seq), "\n");
            continue;
        }
        // Reading the substitution count also resets it, so this call discards anything left from
        // earlier and the check below sees this sequence alone.
        nqs_check_subs(cs);
        ASSERT_EQ(hex(to_u8(cs, seq)), hex(want)) << c.nqs_name << " bytes " << hex(seq);
        ASSERT_EQ(nqs_check_subs(cs), 0u) << hex(seq);
        ++decoded;
    }

    // UTF-8 to the code set, every BMP code point and some beyond.
    std::vector<uint32_t> cps;
    // Starts at 1, so U+0000 is not tried in this direction. Surrogates are left out because they
    // have no valid UTF-8 encoding.
    for (uint32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp < 0xD800 || cp > 0xDFFF) {
            cps.push_back(cp);
        }
    }
    // Steps of 4099 give 256 samples across the supplementary planes.
    for (uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 4099) {
        cps.push_back(cp);
    }
    // 0x6F is the question mark in EBCDIC; the ASCII byte 0x3F would mean something else there.
    const std::string subst = ebcdic ? "\x6F" : "?";
    for (uint32_t cp : cps) {
        std::string in = utf8(cp), want;
        nqs_check_subs(cs);
        std::string got = from_u8(cs, in);
        // The counterpart of the new line exception in the decoding loop: U+000A must go back to
        // 0x15, whatever iconv chooses.
        if (ebcdic && cp == 0x0A) {
            EXPECT_EQ(got, "\x15");
            continue;
        }
        if (sys_conv(c.iconv_name, "UTF-8", in, &want)) {
            ASSERT_EQ(hex(got), hex(want)) << c.nqs_name << " U+" << std::hex << cp;
            ASSERT_EQ(nqs_check_subs(cs), 0u) << std::hex << cp;
            ++encoded;
        } else {
            ASSERT_EQ(hex(got), hex(subst)) << c.nqs_name << " unmappable U+" << std::hex << cp;
            ASSERT_EQ(nqs_check_subs(cs), 1u) << std::hex << cp;
            // A second read gives zero, which proves that the first one reset the count.
            ASSERT_EQ(nqs_check_subs(cs), 0u);
            ++unmappable;
        }
    }
    // Guards against an empty pass: if iconv could not decode from this code set, the first loop
    // would skip every sequence without a failure.
    EXPECT_GT(decoded, 100u);
    EXPECT_GT(encoded, 100u);
    nqs_cs_free(cs);
}

INSTANTIATE_TEST_SUITE_P(CodeSets, ConvAgainstIconv,
                         ::testing::Values(Case{"CP1252", "CP1252", NQS_KIND_SBCS},
                                           Case{"ISO-8859-2", "ISO-8859-2", NQS_KIND_SBCS},
                                           Case{"CP037", "IBM037", NQS_KIND_EBCDIC_SBCS},
                                           Case{"CP932", "CP932", NQS_KIND_DBCS},
                                           Case{"EUC-JP", "EUC-JP", NQS_KIND_MBCS},
                                           Case{"GB18030", "GB18030", NQS_KIND_GB18030}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // GoogleTest does not accept punctuation such as a hyphen in a
                             // parameter name, so ISO-8859-2 becomes ISO_8859_2. The cast matters
                             // because isalnum is undefined for negative values other than EOF.
                             std::string n = i.param.iconv_name;
                             for (char& ch : n) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

// Case, hyphens and underscores in the name make no difference, and every spelling yields the same
// pointer. Freeing that handle reports success yet leaves it usable, so callers can pair new and
// free without a special case for UTF-8.
TEST(CodeSetNames, UtfEightSpellingsGiveTheBuiltInHandle) {
    nqs_cs_t a = nqs_cs_new("utf-8");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, nqs_cs_new("UTF8"));
    EXPECT_EQ(a, nqs_cs_new("Utf_8"));
    EXPECT_STREQ(nqs_get_cs_name(a), "UTF8");
    EXPECT_EQ(nqs_cs_free(a), 0);
    EXPECT_STREQ(nqs_get_cs_name(a), "UTF8");  // still alive
}

// Names with path separators or made only of dots must be refused with a null handle, even where
// the rest of the name is a real code set, as in codeset/CP1252. An overlong name and an unknown
// one end the same way.
TEST(CodeSetNames, NamesFromOutsideNeverLeaveTheTableDirectory) {
    for (const char* bad :
         {"../../../dev/zero", "..", "/etc/passwd", "codeset/CP1252", "..\\CP1252", "a/b", "."}) {
        EXPECT_EQ(nqs_cs_new(bad), nullptr) << bad;
    }
    EXPECT_EQ(nqs_cs_new(std::string(200, 'A').c_str()), nullptr);
    EXPECT_EQ(nqs_cs_new("NOSUCHCODESET"), nullptr);
}

// Canonical names are upper case without separators, and vendor prefixes are folded into CP, so
// different spellings reach one table.
TEST(CodeSetNames, AliasesAndCanonicalForm) {
    char buf[128];
    nqs_cs_canonical_name("iso-8859-2", buf, sizeof buf);
    EXPECT_STREQ(buf, "ISO88592");
    nqs_cs_canonical_name("windows-1252", buf, sizeof buf);
    EXPECT_STREQ(buf, "CP1252");
    nqs_cs_canonical_name("orvane-cp1252", buf, sizeof buf);
    EXPECT_STREQ(buf, "CP1252");
    nqs_cs_canonical_name("IBM-037", buf, sizeof buf);
    EXPECT_STREQ(buf, "CP037");
    // A short buffer truncates the name and still terminates it: size 4 holds three characters and
    // the NUL.
    nqs_cs_canonical_name("CP1252", buf, 4);
    EXPECT_STREQ(buf, "CP1");
    nqs_cs_t h = nqs_cs_new("Windows-1252");
    ASSERT_NE(h, nullptr);
    // The handle reports the canonical name, not the alias it was opened with.
    EXPECT_STREQ(nqs_get_cs_name(h), "CP1252");
    uint32_t size = 0;
    EXPECT_NE(nqs_get_cs_table(h, &size), nullptr);
    EXPECT_GE(size, 1760u);
    nqs_cs_free(h);
}

// A length of -1 means the source ends at its NUL, and the terminator is then part of the returned
// count. With room for 3, one unit is kept for it, so only "ab" is converted and the result is
// still 3. With no room at all nothing is written and the result is 0.
TEST(Converters, NulTerminatedSourceReservesOneUnit) {
    nqs_cs_t u = nqs_get_utf8_cs();
    char out[8];
    EXPECT_EQ(nqs_to_utf8(u, "abc", -1, out, 4), 4);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(nqs_to_utf8(u, "abc", -1, out, 3), 3);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(nqs_to_utf8(u, "abc", -1, out, 0), 0);
    EXPECT_EQ(nqs_to_utf8(u, "abc", 3, out, 8), 3);  // no terminator added
}

// 0x82 starts a double-byte character in CP932. The converter must deliver the "a" before it and
// stop with the pointer on the lead byte and one byte left, so a caller can append the rest and
// resume.
TEST(Converters, LoneLeadByteAtEndIsIncomplete) {
    nqs_cs_t cs = nqs_cs_new("CP932");
    ASSERT_NE(cs, nullptr);
    const char* src = "a\x82";
    const char* in = src;
    size_t il = 2;
    char buf[8];
    char* out = buf;
    size_t ol = sizeof buf;
    EXPECT_EQ(nqs_to_utf8_r(cs, &in, &il, &out, &ol), NQS_CONV_INCOMPLETE);
    EXPECT_EQ(il, 1u);
    EXPECT_EQ(in, src + 1);
    EXPECT_EQ(out - buf, 1);
    nqs_cs_free(cs);
}

// U+1F600 lies outside the BMP and takes two units: 0x1F600 - 0x10000 = 0xF600, whose upper ten
// bits 0x3D give D83D and lower ten bits 0x200 give DE00. With room for one unit the input pointer
// must not move, because half a pair could not be resumed; the second call therefore repeats with
// the same pointers.
TEST(Converters, SurrogatePairNeedsTwoUnitsOfRoom) {
    nqs_cs_t u = nqs_get_utf8_cs();
    const char* src = "\xF0\x9F\x98\x80";
    const char* in = src;
    size_t il = 4;
    nqs_wchar w[2];
    nqs_wchar* out = w;
    size_t ol = 1;
    EXPECT_EQ(nqs_to_ucs2_r(u, &in, &il, &out, &ol), NQS_CONV_FULL);
    EXPECT_EQ(in, src);
    ol = 2;
    EXPECT_EQ(nqs_to_ucs2_r(u, &in, &il, &out, &ol), NQS_CONV_DONE);
    EXPECT_EQ(w[0], 0xD83D);
    EXPECT_EQ(w[1], 0xDE00);
}

// Each byte that cannot be part of a valid sequence is replaced on its own, so C0 AF gives two
// substitutes and never a slash. In C3 28 only the lead byte is replaced and the parenthesis
// survives. A well-formed character missing from the code set is consumed whole and costs a single
// substitute.
TEST(Converters, MalformedUtf8IsNeverDecodedAsACharacter) {
    nqs_cs_t cs = nqs_cs_new("CP1252");
    ASSERT_NE(cs, nullptr);
    struct {
        const char* in;
        const char* want;
        unsigned subs;
    } cases[] = {
        {"\xC0\xAF", "??", 2},            // overlong "/"
        {"\xE0\x80\xAF", "???", 3},       // overlong, three bytes
        {"\xED\xA0\x80", "???", 3},       // surrogate
        {"\xF4\x90\x80\x80", "????", 4},  // above U+10FFFF
        {"\xC3\x28", "?(", 1},            // continuation missing
        {"\xFF", "?", 1},
        {"\xF0\x9F\x98\x80", "?", 1},  // valid, but not in the code set
        {"\xC3\xA9", "\xE9", 0},
    };
    for (const auto& c : cases) {
        nqs_check_subs(cs);
        EXPECT_EQ(hex(from_u8(cs, c.in)), hex(c.want)) << hex(c.in);
        EXPECT_EQ(nqs_check_subs(cs), c.subs) << hex(c.in);
    }
    nqs_cs_t u = nqs_get_utf8_cs();
    // Converting from UTF-8 to UTF-8 validates too; it is not a plain copy.
    EXPECT_EQ(to_u8(u, "\xC0\xAF"), "??");
    EXPECT_EQ(to_u8(u, "ok\xE2\x82\xAC"), "ok\xE2\x82\xAC");
    // Unlike cs, this handle is not freed here, so the substitutions just counted on it are
    // cleared.
    nqs_check_subs(u);
    nqs_cs_free(cs);
}

TEST(Converters, SingleByteSubstitution) {
    nqs_cs_t cs = nqs_cs_new("ISO-8859-2");
    ASSERT_NE(cs, nullptr);
    nqs_check_subs(cs);
    EXPECT_EQ(from_u8(cs, "\xE2\x82\xAC"), "?");  // euro sign
    EXPECT_EQ(nqs_check_subs(cs), 1u);
    EXPECT_EQ(nqs_check_subs(cs), 0u);
    // A real question mark gives the same output byte as a substitution, and only the count tells
    // them apart.
    EXPECT_EQ(from_u8(cs, "?"), "?");
    EXPECT_EQ(nqs_check_subs(cs), 0u);
    nqs_cs_free(cs);
}

TEST(Converters, EbcdicDoubleByteShifts) {
    nqs_cs_t cs = nqs_cs_new("CP939");
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(nqs_get_cs_kind(cs), NQS_KIND_EBCDIC_DBCS);
    std::string want;
    // The literal is split before B because B is a hexadecimal digit and would otherwise be read
    // as part of the \x82 escape.
    ASSERT_TRUE(sys_conv("IBM939", "UTF-8",
                         "A\xE3\x81\x82"
                         "B",
                         &want));  // A, hiragana a, B
    EXPECT_EQ(hex(from_u8(cs,
                          "A\xE3\x81\x82"
                          "B")),
              hex(want));
    std::string tail = from_u8(cs, "A\xE3\x81\x82");
    // Five bytes: A, shift-out 0x0E, two bytes for the hiragana, and shift-in 0x0F. The buffer
    // form has to add the last one itself, as no single-byte character follows to trigger it.
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail[1], '\x0E');
    EXPECT_EQ(tail[4], '\x0F');  // flushed
    EXPECT_EQ(to_u8(cs, want),
              "A\xE3\x81\x82"
              "B");
    // Reentrant flush needs one byte of room.
    const char* in = "\xE3\x81\x82";
    size_t il = 3;
    char buf[8];
    char* out = buf;
    // Three bytes fit exactly the shift-out and one double-byte character, so the conversion is
    // done while double-byte mode is still open.
    size_t ol = 3;
    EXPECT_EQ(nqs_from_utf8_r(cs, &in, &il, &out, &ol), NQS_CONV_DONE);
    EXPECT_EQ(ol, 0u);
    // A call without input asks only for the closing shift. When there is no room it must report
    // that and keep the mode open, so the same call succeeds once a byte is available; out has
    // advanced, so the shift lands in buf[3].
    EXPECT_EQ(nqs_from_utf8_r(cs, nullptr, nullptr, &out, &ol), NQS_CONV_FULL);
    ol = 1;
    EXPECT_EQ(nqs_from_utf8_r(cs, nullptr, nullptr, &out, &ol), NQS_CONV_DONE);
    EXPECT_EQ(buf[3], '\x0F');
    // A cut buffer still closes the shift state.
    char small[4];
    // Both characters would need 1 + 2 * 2 + 1 = 6 bytes. In four, the converter has to reserve
    // the last for the shift-in and drop the second character whole.
    int n = nqs_from_utf8(cs, "\xE3\x81\x82\xE3\x81\x84", 6, small, 4);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(small[3], '\x0F');
    nqs_cs_free(cs);
}

TEST(Converters, Gb18030LinearAndSupplementary) {
    nqs_cs_t cs = nqs_cs_new("GB18030");
    ASSERT_NE(cs, nullptr);
    std::string want;
    ASSERT_TRUE(sys_conv("UTF-8", "GB18030", "\x81\x30\x81\x30", &want));
    EXPECT_EQ(to_u8(cs, "\x81\x30\x81\x30"), want);  // d = 24067: U+0080
    // The first four-byte code of the supplementary range maps to U+10000, and the next check
    // takes it back.
    EXPECT_EQ(to_u8(cs, "\x90\x30\x81\x30"), "\xF0\x90\x80\x80");
    EXPECT_EQ(from_u8(cs, "\xF0\x90\x80\x80"), "\x90\x30\x81\x30");
    nqs_check_subs(cs);
    EXPECT_EQ(to_u8(cs, "\x81\x20"), "? ");  // bad second byte: the space survives
    EXPECT_EQ(nqs_check_subs(cs), 1u);
    nqs_cs_free(cs);
}

TEST(Converters, AllocatingAndCachedForms) {
    nqs_cs_t cs = nqs_cs_new("CP1252");
    ASSERT_NE(cs, nullptr);
    int len = 0;
    // With a length of -1 the reported length includes the terminator: five bytes of text plus
    // one.
    char* u = nqs_tou_alloc(cs, "caf\xE9", -1, &len);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, "caf\xC3\xA9");
    EXPECT_EQ(len, 6);
    // With an explicit length of 5 the terminator is not counted, hence 4, although the string
    // comparison shows the result is still terminated.
    char* back = nqs_fromu_alloc(cs, u, 5, &len);
    EXPECT_STREQ(back, "caf\xE9");
    EXPECT_EQ(len, 4);
    nqs_free(back);
    nqs_free(u);
    // A null pointer with size 0 makes the first call allocate. The second passes that buffer back
    // with size 4, which the three euro sign bytes and their NUL already needed.
    char* cached = nullptr;
    EXPECT_STREQ(nqs_to_utf8_cached(cs, "\x80", &cached, 0), "\xE2\x82\xAC");
    EXPECT_STREQ(nqs_from_utf8_cached(cs, "\xE2\x82\xAC", &cached, 4), "\x80");
    nqs_free(cached);
    nqs_cs_t gb = nqs_cs_new("GB18030");
    char* x = nullptr;
    EXPECT_STREQ(nqs_cs_to_cs(cs, gb, "\x80", &x, 0), "\xA2\xE3");
    nqs_free(x);
    nqs_cs_free(gb);
    nqs_cs_free(cs);
}

// A caller's buffer of the caching forms is never written past its size: the
// output is cut at a character boundary and terminated.
TEST(Converters, CachedFormsKeepToTheCallersBuffer) {
    nqs_cs_t cs = nqs_cs_new("CP1252");
    nqs_cs_t gb = nqs_cs_new("GB18030");
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(gb, nullptr);
    const std::string long_text(200, '\x80');  // euro signs: 3 bytes each in UTF-8
    const std::string long_u8 = to_u8(cs, long_text);
    char area[32];
    // This local Case hides the one at the top. The lambdas capture the handles and strings by
    // reference, so they are valid only within this test.
    struct Case {
        const char* what;
        std::function<char*(char**, size_t)> call;
        size_t unit;  // bytes of one output character
    } cases[] = {
        {"to UTF-8",
         [&](char** b, size_t n) { return nqs_to_utf8_cached(cs, long_text.c_str(), b, n); }, 3},
        {"from UTF-8",
         [&](char** b, size_t n) { return nqs_from_utf8_cached(cs, long_u8.c_str(), b, n); }, 1},
        {"code set to code set",
         [&](char** b, size_t n) { return nqs_cs_to_cs(cs, gb, long_text.c_str(), b, n); }, 2},
    };
    for (const Case& c : cases) {
        for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{7}, size_t{16}}) {
            // Fills the whole area with a marker so that a write beyond the size passed to the
            // converter shows up in the loop at the end.
            std::memset(area, 'Z', sizeof area);
            char* buf = area;
            ASSERT_EQ(c.call(&buf, size), area) << c.what << " " << size;
            EXPECT_EQ(buf, area);
            size_t len = std::strlen(area);
            EXPECT_LT(len, size) << c.what << " " << size;
            EXPECT_EQ(len % c.unit, 0u) << c.what << " " << size;  // whole characters only
            // One byte goes to the terminator and the rest is rounded down to whole characters.
            // Size 7 with 3-byte characters gives 6, size 4 with 2-byte ones gives 2, and size 3
            // with 3-byte ones gives an empty string.
            EXPECT_EQ(len, (size - 1) / c.unit * c.unit) << c.what << " " << size;
            for (size_t i = size; i < sizeof area; ++i) {
                ASSERT_EQ(area[i], 'Z') << c.what << " wrote past " << size;
            }
        }
        char* buf = area;
        // Size 0 means two things: with a buffer it is an error, and with a null pointer it
        // requests an allocation.
        EXPECT_EQ(c.call(&buf, 0), nullptr) << c.what;  // no room for the terminator
        // Without a buffer of the caller's, one of the full size is made.
        char* fresh = nullptr;
        char* r = c.call(&fresh, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r, fresh);
        EXPECT_EQ(std::strlen(r), long_text.size() * c.unit) << c.what;
        nqs_free(fresh);
    }
    nqs_check_subs(cs);
    nqs_cs_free(gb);
    nqs_cs_free(cs);
}

// A duplicate shares the table pointer but keeps its own substitution count, so the snowman
// converted through d must not appear on cs.
TEST(Handles, DupSharesTheTableAndFreeResetsTheDefault) {
    nqs_cs_t cs = nqs_cs_new("CP1252");
    ASSERT_NE(cs, nullptr);
    nqs_cs_t d = nqs_cs_dup(cs);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nqs_get_cs_table(d, nullptr), nqs_get_cs_table(cs, nullptr));
    from_u8(d, "\xE2\x98\x83");
    EXPECT_EQ(nqs_check_subs(d), 1u);
    EXPECT_EQ(nqs_check_subs(cs), 0u);
    nqs_cs_free(d);
    nqs_cs_t old = nqs_get_def_cs();
    nqs_set_def_cs(cs);
    EXPECT_EQ(nqs_get_def_cs(), cs);
    // The handle being freed is the current default. Freeing it has to reset the default, or later
    // calls with a null handle would use released memory.
    nqs_cs_free(cs);
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "OS");  // back on the fallback
    nqs_set_def_cs(old);
}

// Handles are shared by threads (the UTF-8 handle, a table's handle): eight
// threads converting through one handle get the results of a single thread,
// the shift state of one conversion never leaks into another, and every
// substitution is counted.
TEST(Handles, EightThreadsConvertThroughOneHandle) {
    // ASCII, two double-byte characters, a snowman, a malformed byte.
    const std::string text = "abc \xE6\x97\xA5\xE6\x9C\xAC x \xE2\x98\x83 \xFF end";
    for (const char* name : {"UTF-8", "CP1252", "CP939", "GB18030"}) {
        nqs_cs_t cs = nqs_cs_new(name);
        ASSERT_NE(cs, nullptr) << name;
        const bool shifts = nqs_get_cs_kind(cs) == NQS_KIND_EBCDIC_DBCS;
        nqs_check_subs(cs);
        // Single-threaded results serve as the reference for every thread below.
        const std::string local = from_u8(cs, text);
        const std::string back = to_u8(cs, local);
        std::vector<nqs_wchar> wide(64);
        const int units = nqs_to_ucs2(cs, local.data(), static_cast<int>(local.size()), wide.data(),
                                      static_cast<int>(wide.size()));
        const unsigned per_round = nqs_check_subs(cs);
        // The text must cause at least one substitution, or the count checked at the end would
        // prove nothing.
        ASSERT_GT(per_round, 0u) << name;
        ASSERT_GT(units, 0) << name;
        if (shifts) {
            ASSERT_NE(local.find('\x0E'), std::string::npos);  // opens double-byte mode
        }

        constexpr int kThreads = 8, kRounds = 300;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Captures by reference are valid here because all threads are joined before these
            // variables leave scope.
            threads.emplace_back([&] {
                std::vector<nqs_wchar> w(64);
                for (int i = 0; i < kRounds; ++i) {
                    bool ok = from_u8(cs, text) == local && to_u8(cs, local) == back;
                    int n = nqs_to_ucs2(cs, local.data(), static_cast<int>(local.size()), w.data(),
                                        static_cast<int>(w.size()));
                    // The length is compared first, so std::equal runs only over units that both
                    // buffers hold.
                    ok = ok && n == units && std::equal(w.begin(), w.begin() + n, wide.begin());
                    char out[64];
                    int m = nqs_from_ucs2(cs, w.data(), n, out, sizeof out);
                    ok = ok && std::string(out, static_cast<size_t>(m)) == local;
                    if (!shifts) {
                        // The reentrant form in pieces: no state to carry.
                        const char* in = text.data();
                        size_t il = text.size();
                        std::string piece;
                        while (il > 0) {
                            char part[5];  // room for any one character
                            char* o = part;
                            size_t ol = sizeof part;
                            int r = nqs_from_utf8_r(cs, &in, &il, &o, &ol);
                            piece.append(part, static_cast<size_t>(o - part));
                            // A full part is the normal reason to go round again, with in and il
                            // already advanced. Stopping when nothing was produced keeps a
                            // converter that makes no progress from looping forever.
                            if (r == NQS_CONV_INCOMPLETE || o == part) {
                                break;
                            }
                        }
                        ok = ok && piece == local;
                    }
                    if (!ok) {
                        ++wrong;
                    }
                }
            });
        }
        // Joining comes before reading either counter, as both totals are final only when all
        // threads have finished.
        for (std::thread& th : threads) {
            th.join();
        }
        EXPECT_EQ(wrong.load(), 0) << name;
        // Two substituting conversions a round (from UTF-8, and the piecewise one).
        const unsigned rounds_counting = shifts ? 1u : 2u;
        // For CP1252 two kanji, the snowman and the byte FF give 4 per conversion, so 8 * 300 * 4
        // * 2 = 19200 are expected. A lost update between threads would make the total smaller.
        EXPECT_EQ(nqs_check_subs(cs), kThreads * kRounds * per_round * rounds_counting) << name;
        nqs_cs_free(cs);
    }
}

TEST(Handles, FallbackCopiesUtf8Unchanged) {
    nqs_cs_t old = nqs_get_def_cs();
    nqs_set_def_cs(nullptr);
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "OS");
    // The stray FF passes through the fallback, whereas the UTF-8 handle replaces malformed bytes.
    EXPECT_EQ(to_u8(nullptr, "\xC3\xA9\xFF"), "\xC3\xA9\xFF");
    nqs_wchar w[4];
    // A lone E9 is not valid UTF-8; towards UCS-2 the fallback gives it the unit of the same
    // value.
    EXPECT_EQ(nqs_to_ucs2(nullptr, "\xE9", 1, w, 4), 1);
    EXPECT_EQ(w[0], 0xE9);
    nqs_set_def_cs(old);
}

}  // namespace
