#include "webplugin/core/buffers/converter.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/memory/counting_allocator_test_util.h"
#include "serviceability/base/svc_handles.h"

namespace {

TEST(GTWConverterTest, AsciiLower) {
    GTWString out("keep:");
    EXPECT_EQ(gtw_us_ascii_to_lower_conv.append(out, "MiXeD-42\xC3\x89", -1), 0);
    EXPECT_STREQ(out.getData(), "keep:mixed-42\xC3\x89");
    EXPECT_EQ(gtw_us_ascii_to_lower_conv.convert(out, "", -1), 0);
    EXPECT_EQ(out.getLen(), 0);
    EXPECT_STREQ(out.getData(), "");
    EXPECT_EQ(GTWUSAsciiToLowerConverter::m_lower[static_cast<unsigned char>('Q')], 'q');
    EXPECT_EQ(GTWUSAsciiToLowerConverter::m_lower[0xC9], 0xC9);
}

TEST(GTWConverterTest, Utf8Lower) {
    GTWString out;
    EXPECT_EQ(gtw_utf8_to_lower_conv.convert(out, "HeLLo \xC3\x89T\xC3\x89", -1), 0);
    EXPECT_STREQ(out.getData(), "hello \xC3\xA9t\xC3\xA9");
    // A badly formed text is refused whole: never half lowered and reported as done.
    for (const char* bad : {"\xFF\xFE",
                            "ABC\xFF"
                            "DEF",
                            "AB\xC3", "\xC0\xC1"}) {
        EXPECT_EQ(gtw_utf8_to_lower_conv.append(out, bad, -1),
                  static_cast<int>(GTW_STATUS_BAD_UTF8))
            << bad;
        EXPECT_STREQ(out.getData(), "hello \xC3\xA9t\xC3\xA9");
    }
}

TEST(GTWConverterTest, Ucs2RoundTrip) {
    GTWWString wide;
    EXPECT_EQ(gtw_utf8_mb_to_unichar_t_conv.convert(wide, "caf\xC3\xA9 \xE2\x82\xAC", -1), 0);
    EXPECT_EQ(std::u16string(wide.getData()), u"caf\u00E9 \u20AC");
    GTWString back("x=");
    EXPECT_EQ(gtw_utf8_unichar_t_to_mb_conv.append(back, wide), 0);
    EXPECT_STREQ(back.getData(), "x=caf\xC3\xA9 \xE2\x82\xAC");
    GTWWString w2;
    EXPECT_EQ(gtw_lc_mb_to_unichar_t_conv.convert(w2, "abc", -1), 0);
    EXPECT_EQ(w2.getLen(), 3);
}

TEST(GTWConverterTest, Ucs2ToMbReservesFourBytesPerUnit) {
    CountingAllocator a;
    GTWString target(&a);
    std::u16string source(100, u'a');
    target.append("start", -1);
    EXPECT_EQ(gtw_lc_unichar_t_to_mb_conv.append(target, source.c_str(), 100), 0);
    // 5 bytes of text + 400 reserved + terminator.
    EXPECT_EQ(target.getCapacity(), 406u);
    EXPECT_EQ(target.getLen(), 105);
}

TEST(GTWConverterTest, SystemWideUtf8IsStrict) {
    GTWSysWString w(u"old");
    EXPECT_EQ(gtw_utf8_mb_to_wchar_t_conv.append(w, "-\xF0\x9F\x98\x80\xC3\xA9", -1), 0);
    EXPECT_EQ(std::u16string(w.getData()), u"old-\U0001F600\u00E9");
    // Invalid input: an overlong form, a surrogate, a truncated sequence.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "ab\xE2\x82"}) {
        EXPECT_EQ(gtw_utf8_mb_to_wchar_t_conv.append(w, bad, -1),
                  static_cast<int>(GTW_STATUS_MB_TO_WIDE_FAILED))
            << bad;
        EXPECT_EQ(std::u16string(w.getData()), u"old-\U0001F600\u00E9");
    }
    int32_t before = w.getLen();
    EXPECT_EQ(gtw_utf8_mb_to_wchar_t_conv.append(w, "xyz", 0), 0);
    EXPECT_EQ(w.getLen(), before);
    GTWString n;
    EXPECT_EQ(gtw_utf8_wchar_t_to_mb_conv.convert(n, w), 0);
    EXPECT_STREQ(n.getData(), "old-\xF0\x9F\x98\x80\xC3\xA9");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(gtw_utf8_wchar_t_to_mb_conv.convert(n, lone, -1), 0);
    EXPECT_STREQ(n.getData(),
                 "a\xEF\xBF\xBD"
                 "b");
}

TEST(GTWConverterTest, CLibraryWideStepsInTheCurrentLocale) {
    // The process starts in the C locale: ASCII converts, other bytes fail.
    GTWSysWString w(u"keep");
    EXPECT_EQ(gtw_lc_mb_to_wchar_t_conv.append(w, "ab", -1), 0);
    EXPECT_EQ(std::u16string(w.getData()), u"keepab");
    EXPECT_EQ(gtw_lc_mb_to_wchar_t_conv.append(w, "x\xFF", 2),
              static_cast<int>(GTW_STATUS_MB_TO_WIDE_FAILED));
    EXPECT_EQ(std::u16string(w.getData()), u"keepab");
    GTWString n;
    EXPECT_EQ(gtw_lc_wchar_t_to_mb_conv.convert(n, u"hi", -1), 0);
    EXPECT_STREQ(n.getData(), "hi");
}

TEST(GTWConverterTest, CodeSetToUtf8GrowsOnce) {
    CountingAllocator a;
    GTWString target(&a);
    std::string source(200, 'z');
    GTWCPToUTF8Converter conv(gtwsvc_get_utf8_code_page());
    EXPECT_EQ(conv.append(target, source.c_str(), 200), 0);
    EXPECT_EQ(a.allocations, 1);
    EXPECT_EQ(target.getCapacity(), 601u);
    EXPECT_EQ(target.getLen(), 200);
    GTWUTF8ToCPConverter back;
    GTWLCPString lcp;
    EXPECT_EQ(back.convert(lcp, target), 0);
    EXPECT_EQ(std::string(lcp.getData()), source);
}

TEST(GTWConverterTest, StringConversionMembers) {
    GTWLCPString lcp("path/file.txt");
    GTWString utf8(lcp, nullptr);
    EXPECT_STREQ(utf8.getData(), "path/file.txt");
    GTWLCPString again;
    EXPECT_TRUE(again.assignConvertedUTF8ToCP(utf8));
    EXPECT_TRUE(again.appendConvertedUTF8ToCP(GTWStringRef("-2")));
    EXPECT_STREQ(again.getData(), "path/file.txt-2");
    EXPECT_TRUE(utf8.assignConvertedCPToUTF8(GTWLCPStringRef("x")));
    EXPECT_STREQ(utf8.getData(), "x");
}

TEST(GTWConverterTest, OutOfMemoryLeavesTarget) {
    CountingAllocator a;
    GTWString target("before", -1, &a);
    std::string big(500, 'B');
    a.failAfter = 0;
    EXPECT_EQ(gtw_us_ascii_to_lower_conv.append(target, big.c_str(), -1),
              static_cast<int>(GTW_STATUS_NO_MEMORY));
    EXPECT_STREQ(target.getData(), "before");
}

}  // namespace
