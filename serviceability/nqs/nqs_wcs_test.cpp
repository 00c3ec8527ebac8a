// UCS-2 strings, case tables and the class table, checked against the Unicode
// character database where it gives the answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs.h"

namespace {

// Checks the case mappings, the class table and the wide string functions, partly with hand-picked
// values and partly by sweeping whole ranges. The case tables are compared with the system's
// UnicodeData.txt, and the white space, blank and digit classes with rules spelled out for all
// 65536 units. W only reinterprets the characters of a std::u16string, so its pointer lives as
// long as that string; a temporary made in a call's argument lasts until the full expression ends.
const nqs_wchar* W(const std::u16string& s) {
    return reinterpret_cast<const nqs_wchar*>(s.c_str());
}

TEST(CaseTables, TellingRows) {
    // Each pair is checked in both directions. The distances have both signs: 0x0041 to 0x0061 is
    // +32, but 0x1F08 to 0x1F00 is -8.
    struct {
        nqs_wchar upper, lower;
    } pairs[] = {{0x0041, 0x0061}, {0x005A, 0x007A}, {0x00C0, 0x00E0}, {0x00DE, 0x00FE},
                 {0x0178, 0x00FF}, {0x0100, 0x0101}, {0x017D, 0x017E}, {0x01D3, 0x01D4},
                 {0x0391, 0x03B1}, {0x0410, 0x0430}, {0x042F, 0x044F}, {0x0401, 0x0451},
                 {0x040F, 0x045F}, {0x1E00, 0x1E01}, {0x1F08, 0x1F00}, {0xFF21, 0xFF41},
                 {0xFF3A, 0xFF5A}};
    for (const auto& p : pairs) {
        EXPECT_EQ(nqs_towlower(nullptr, p.upper), p.lower) << std::hex << p.upper;
        EXPECT_EQ(nqs_towupper(nullptr, p.lower), p.upper) << std::hex << p.lower;
    }
    // Units that must map to themselves. Some have a Unicode upper case too far away for a signed
    // 8-bit distance: 0x0131 to 0x0049 would need -232.
    for (nqs_wchar c : {0x00D7, 0x00F7, 0x00B5, 0x0131, 0x017F, 0x0030, 0x4E00}) {
        EXPECT_EQ(nqs_towupper(nullptr, c), c) << std::hex << c;
        EXPECT_EQ(nqs_towlower(nullptr, c), c) << std::hex << c;
    }
    // Each table maps only towards its own case.
    EXPECT_EQ(nqs_towlower(nullptr, 0x0061), 0x0061);
    EXPECT_EQ(nqs_towupper(nullptr, 0x0041), 0x0041);
}

// Every simple case mapping of UnicodeData.txt inside the table ranges.
TEST(CaseTables, AgreeWithUnicodeDataInTheirRanges) {
    FILE* f = fopen("/usr/share/unicode/UnicodeData.txt", "r");
    // The test fails, and is not skipped, on a system without this data file.
    ASSERT_NE(f, nullptr);
    char line[512];
    int checked = 0;
    // Lower-case mappings are compared only inside these ranges; mappings elsewhere in the data
    // file are passed over.
    auto in_lower = [](unsigned c) {
        return c < 0x200 || (c >= 0x386 && c <= 0x3AB) || (c >= 0x401 && c <= 0x42F) ||
               (c >= 0x490 && c <= 0x4CB) || (c >= 0x1E00 && c <= 0x1FFC) ||
               (c >= 0xFF21 && c <= 0xFF3A);
    };
    while (fgets(line, sizeof line, f) != nullptr) {
        unsigned cp = 0, up = 0, lo = 0;
        std::string l = line;
        std::vector<std::string> field;
        size_t a = 0;
        // Splits at semicolons and keeps empty fields, so that the positions hold: field 0 is the
        // code point, 12 its upper case and 13 its lower case.
        for (size_t b; (b = l.find(';', a)) != std::string::npos; a = b + 1) {
            field.push_back(l.substr(a, b - a));
        }
        field.push_back(l.substr(a));
        // Code points above 0xFFFF do not fit in one nqs_wchar.
        if (field.size() < 14 || sscanf(field[0].c_str(), "%x", &cp) != 1 || cp > 0xFFFF) {
            continue;
        }
        if (!field[13].empty() && sscanf(field[13].c_str(), "%x", &lo) == 1 && in_lower(cp)) {
            int d = static_cast<int>(lo) - static_cast<int>(cp);
            // The direct tables store distances as int8_t, so mappings further away are left out
            // of the comparison.
            if (d >= -128 && d <= 127) {
                EXPECT_EQ(nqs_towlower(nullptr, static_cast<nqs_wchar>(cp)), lo) << std::hex << cp;
                ++checked;
            }
        }
        // Upper-case mappings are compared only for the directly indexed units.
        if (!field[12].empty() && sscanf(field[12].c_str(), "%x", &up) == 1 && cp < 0x200) {
            int d = static_cast<int>(up) - static_cast<int>(cp);
            if (d >= -128 && d <= 127) {
                EXPECT_EQ(nqs_towupper(nullptr, static_cast<nqs_wchar>(cp)), up) << std::hex << cp;
                ++checked;
            }
        }
    }
    fclose(f);
    // Guards against a pass in which an empty or differently laid out file led to hardly any
    // comparison.
    EXPECT_GT(checked, 500);
}

TEST(ClassTable, WhiteSpaceDigitsAndLetters) {
    // Sweeps every 16-bit unit; ASSERT stops at the first wrong one instead of printing thousands.
    for (unsigned c = 0; c < 0x10000; ++c) {
        // The exact set expected of this table: 0x200B counts as white space, while 0x0085 and
        // 0x2029 do not.
        bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
                     (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x202F || c == 0x3000;
        ASSERT_EQ(nqs_iswspace(static_cast<nqs_wchar>(c)), space) << std::hex << c;
        ASSERT_EQ(nqs_iswblank(static_cast<nqs_wchar>(c)), c == 0x09 || c == 0x20);
        ASSERT_EQ(nqs_iswdigit(static_cast<nqs_wchar>(c)), c >= '0' && c <= '9');
        ASSERT_EQ(nqs_iswctype(static_cast<nqs_wchar>(c), NQS_CT_LATIN), c < 0xA0);
    }
    EXPECT_FALSE(nqs_iswspace(0x0085));
    // 0x0660 is a decimal digit outside ASCII: it counts as alphanumeric and decimal, but the
    // digit class holds only 0 to 9.
    EXPECT_FALSE(nqs_iswdigit(0x0660));
    EXPECT_TRUE(nqs_iswalnum(0x0660));
    EXPECT_TRUE(nqs_iswctype(0x0660, NQS_CT_DECIMAL));
    EXPECT_TRUE(nqs_iswalpha(0x4E00));
    EXPECT_TRUE(nqs_iswalpha(0x05D0));
    EXPECT_TRUE(nqs_iswupper(0x0391));
    EXPECT_TRUE(nqs_iswlower(0x03B1));
    EXPECT_TRUE(nqs_iswxdigit('f'));
    EXPECT_FALSE(nqs_iswxdigit('g'));
    EXPECT_TRUE(nqs_iswpunct('!'));
    EXPECT_TRUE(nqs_iswcntrl(0x07));
    EXPECT_TRUE(nqs_iswprint(' '));
    EXPECT_FALSE(nqs_iswgraph(' '));
    EXPECT_TRUE(nqs_iswgraph(0x20AC));
    EXPECT_TRUE(nqs_iswctype('A', NQS_CT_UPPER | NQS_CT_ALPHA | NQS_CT_XDIGIT));
    // G is an upper-case letter but no hexadecimal digit, and a combined mask needs all its
    // classes.
    EXPECT_FALSE(nqs_iswctype('G', NQS_CT_UPPER | NQS_CT_XDIGIT));
    // Property codes: the first is the general category (Lu = 1).
    EXPECT_TRUE(nqs_iswctype('A', 0x80010001u));
    EXPECT_FALSE(nqs_iswctype('a', 0x80010001u));
}

TEST(WideStrings, CopiesSearchesAndComparisons) {
    nqs_wchar buf[16];
    std::u16string abc = u"abc", xyz = u"xyz";
    nqs_wcscpy(buf, W(abc));
    nqs_wcscat(buf, W(xyz));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"abcxyz");
    EXPECT_EQ(nqs_wcslen(buf), 6u);
    EXPECT_EQ(nqs_wcsnlen(buf, 4), 4u);
    // The nines show which units are written: with n = 5, three letters and two zeros go in and
    // index 5 stays 9.
    nqs_wchar pad[6] = {9, 9, 9, 9, 9, 9};
    nqs_wcsncpy(pad, W(abc), 5);
    EXPECT_EQ(pad[3], 0);
    EXPECT_EQ(pad[4], 0);
    EXPECT_EQ(pad[5], 9);
    nqs_wcsncat(buf, W(abc), 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"abcxyzab");
    // buf now holds abcxyzab, with z at index 5, the second a at 6 and the terminator at 8.
    EXPECT_EQ(nqs_wcschr(buf, 'z'), buf + 5);
    EXPECT_EQ(nqs_wcsrchr(buf, 'a'), buf + 6);
    EXPECT_EQ(nqs_wcschr(buf, 0), buf + 8);
    EXPECT_EQ(nqs_wcsspn(buf, W(u"cba")), 3u);
    EXPECT_EQ(nqs_wcscspn(buf, W(u"zy")), 4u);
    EXPECT_EQ(nqs_wcspbrk(buf, W(u"yq")), buf + 4);
    EXPECT_EQ(nqs_wcsstr(buf, W(u"xyz")), buf + 3);
    EXPECT_EQ(nqs_wcsstr(buf, W(u"")), buf);
    EXPECT_EQ(nqs_wcsstr(buf, W(u"zz")), nullptr);
    EXPECT_EQ(nqs_wcsicmp(nullptr, W(u"\u00C9T\u00C9"), W(u"\u00E9t\u00E9")), 0);
    EXPECT_LT(nqs_wcsicmp(nullptr, W(u"abc"), W(u"ABD")), 0);
    // The shorter string ends at index 2, so the result is 0 - 'c', which is -99.
    EXPECT_EQ(nqs_wcsicmp(nullptr, W(u"ab"), W(u"abc")), -'c');
    EXPECT_EQ(nqs_wcsnicmp(nullptr, W(u"abX"), W(u"ABY"), 2), 0);
    // Differences are taken on whole 16-bit units, so 0x4E00 sorts after 0x0041 although its low
    // byte is 0.
    EXPECT_GT(nqs_wcsncmp(W(u"ab\u4E00"), W(u"ab\u0041"), 3), 0);
    EXPECT_EQ(nqs_wcsncmp(W(u"abX"), W(u"abY"), 2), 0);
    std::u16string mixed = u"\u0391\u0392c";
    // Exactly three units and the terminator; case mapping never changes the length.
    nqs_wchar m[4];
    nqs_wcscpy(m, W(mixed));
    nqs_wcslower(nullptr, m);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(m)), u"\u03B1\u03B2c");
    nqs_wcsupper(nullptr, m);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(m)), u"\u0391\u0392C");
    std::u16string toks = u" a,b,,c ";
    nqs_wchar t[16];
    // The tokenizer writes into its text, so it gets a copy in a writable array.
    nqs_wcscpy(t, W(toks));
    nqs_wchar* save = nullptr;
    std::vector<std::u16string> got;
    // Only the first call passes the text; the later ones pass null and go on from save.
    for (nqs_wchar* p = nqs_wcstok(t, W(u" ,"), &save); p;
         p = nqs_wcstok(nullptr, W(u" ,"), &save)) {
        got.emplace_back(reinterpret_cast<char16_t*>(p));
    }
    EXPECT_EQ(got, (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

}  // namespace
