/*
 * Checks the built-in message tables against fixed counts, selected rows, the sub-component tables
 * and the binary catalogue file, then checks how logging uses them. The table tests read the
 * arrays directly or through gtwmsg_builtin_text. The logging tests install a GTWMsgCapture first,
 * so the formatted text can be compared without any start-up of the serviceability library.
 */
#include "webplugin/core/msg/msg_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/status.h"

namespace {

struct Count {
    int withId = 0, e = 0, w = 0, i = 0;
};

// The prefix must have five characters, which puts the severity letter at index 9: in "QLBIC0012E"
// the digits fill 5 to 8. Rows that are plain labels are not counted.
Count countRows(const ks_msg_table_entry* t, uint32_t n, const char* prefix) {
    Count c;
    for (uint32_t k = 0; k < n; ++k) {
        if (strncmp(t[k].text, prefix, 5) == 0) {
            ++c.withId;
            char letter = t[k].text[9];
            c.e += letter == 'E';
            c.w += letter == 'W';
            c.i += letter == 'I';
        }
    }
    return c;
}

TEST(MsgTables, RowCountsAndOrderMatchTheCatalogues) {
    ASSERT_EQ(gtw_pic_msg_table_size, 828u);
    ASSERT_EQ(gtw_pco_msg_table_size, 274u);
    EXPECT_EQ(gtw_pic_msg_table[0].message, 0x35F02001u);
    EXPECT_EQ(gtw_pic_msg_table[827].message, 0x35F02FD2u);
    EXPECT_EQ(gtw_pco_msg_table[0].message, 0x35E1E001u);
    EXPECT_EQ(gtw_pco_msg_table[273].message, 0x35E1EFC5u);
    // The severities add up to the total, 539 + 120 + 31 = 690, so each identifier ends in E, W or
    // I; the other 138 of the 828 rows are plain labels.
    Count pic = countRows(gtw_pic_msg_table, gtw_pic_msg_table_size, "QLBIC");
    EXPECT_EQ(pic.withId, 690);
    EXPECT_EQ(pic.e, 539);
    EXPECT_EQ(pic.w, 120);
    EXPECT_EQ(pic.i, 31);
    Count pco = countRows(gtw_pco_msg_table, gtw_pco_msg_table_size, "QLBCO");
    EXPECT_EQ(pco.withId, 138);
    EXPECT_EQ(pco.e, 107);
    EXPECT_EQ(pco.w, 9);
    EXPECT_EQ(pco.i, 22);
    // Strictly ascending, which also rules out duplicate ids.
    for (uint32_t k = 1; k < gtw_pic_msg_table_size; ++k) {
        ASSERT_LT(gtw_pic_msg_table[k - 1].message, gtw_pic_msg_table[k].message);
    }
    // Identifier digits are the low 12 bits of the code, followed by three blanks.
    for (uint32_t k = 0; k < gtw_pic_msg_table_size; ++k) {
        const char* t = gtw_pic_msg_table[k].text;
        if (strncmp(t, "QLBIC", 5) != 0)
            continue;
        char digits[5];
        // For example 0x35F0200C & 0xFFF is 12, printed as "0012". The largest 12-bit value, 4095,
        // still fits four digits and the terminator.
        snprintf(digits, sizeof digits, "%04u",
                 static_cast<unsigned>(gtw_pic_msg_table[k].message & 0xFFF));
        ASSERT_EQ(std::string(t + 5, 4), digits) << t;
        ASSERT_EQ(std::string(t + 10, 3), "   ") << t;
        ASSERT_NE(t[13], ' ') << t;
    }
}

TEST(MsgTables, RowsTheRuntimeReliesOn) {
    // A null text asks only that the row exists; any other text must match exactly.
    struct {
        uint32_t code;
        const char* text;
    } rows[] = {
        {0x35F02001, "QLBIC0001E   The requested functionality is not currently supported."},
        {0x35F0200C, "QLBIC0012E   Memory could not be allocated."},
        {0x35F0201B, "Usage:\n    kswebgtw [-foreground] [-upgrade] [-status] [-version]\n"},
        {0x35F0201C, "Usage:\n    kswebgtwmgrd [-foreground] [-status] [-version]\n"},
        {0x35F02037,
         "QLBIC0055E   The %s system routine failed: system error: %s (system error code: %d)."},
        {0x35F0203E, "The end of the file has been reached."},
        {0x35F023D8, "Internal status code - never logged"},
        {0x35F0254B, "QLBIC1355E   Could not initialize the module library %s: %s"},
        {0x35F021D8,
         "QLBIC0472W   The %s process is restarting too rapidly. The process manager is now "
         "waiting for %ld seconds before attempting start it again."},
        {0x35F02F80, "proxy.request"},
        {0x35F02FC0, "kswebgtw.general"},
        {0x35F02FCE, "kswebgtw.untranslated"},
        {0x35F02349, ""},
        {0x35F0234C, ""},
        {0x35E1E001, nullptr},
    };
    for (auto& r : rows) {
        const char* t = gtwmsg_builtin_text(r.code);
        ASSERT_NE(t, nullptr) << std::hex << r.code;
        if (r.text != nullptr) {
            EXPECT_STREQ(t, r.text);
        }
    }
    EXPECT_EQ(strncmp(gtwmsg_builtin_text(0x35F02FA4), "QLBIC4004E", 10), 0);
    EXPECT_EQ(strncmp(gtwmsg_builtin_text(0x35F021D8), "QLBIC0472W", 10), 0);
    EXPECT_EQ(strncmp(gtwmsg_builtin_text(0x35E1E001), "QLBCO0001I", 10), 0);
    EXPECT_NE(gtwmsg_builtin_text(0x35F02003), nullptr);
    // This code lies within the plug-in range but has no row, and the next one belongs to neither
    // table's range; both must give null.
    EXPECT_EQ(gtwmsg_builtin_text(0x35F02009), nullptr);
    EXPECT_EQ(gtwmsg_builtin_text(0x10652203), nullptr);
}

TEST(MsgTables, SubcomponentDescriptionsAreTheirMessageTexts) {
    uint32_t n = 0;
    // The walk stops at the null row that ends the table, so the count below also proves that this
    // row sits right after the last real one.
    for (auto* r = gtw_pic_svc_table; r->sc_name != nullptr; ++r, ++n) {
        EXPECT_STREQ(gtwmsg_builtin_text(r->sc_descr_msgid), r->sc_descr);
    }
    EXPECT_EQ(n, GTW_PIC_SVC_ROWS);
    // The enumerators serve as row indexes, so a row inserted or moved without renumbering them
    // would break this.
    EXPECT_STREQ(gtw_pic_svc_table[GTW_SVC_PROCESS_MGR].sc_descr, "kswebgtw.processmgr");
    EXPECT_EQ(gtw_pic_svc_table[16].sc_descr_msgid, 0x35F02FD2u);
    n = 0;
    for (auto* r = gtw_pco_svc_table; r->sc_name != nullptr; ++r, ++n) {
        EXPECT_STREQ(gtwmsg_builtin_text(r->sc_descr_msgid), r->sc_descr);
    }
    EXPECT_EQ(n, GTW_PCO_SVC_ROWS);
}

// The binary catalogue built from the same source holds the same texts, in set 1 under the
// low 12 bits of the code.
TEST(MsgTables, CatalogueFileMatchesTable) {
    const char* bin = getenv("KS_BINARY_DIR");
    // The catalogue is a build product, found through the environment that the test run sets.
    if (bin == nullptr)
        GTEST_SKIP() << "run through ctest";
    std::ifstream f(std::string(bin) + "/root/nls/msg/C/kspic.cat", std::ios::binary);
    ASSERT_TRUE(f.good());
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), {});
    // Reads four bytes, most significant first: 00 00 01 02 gives 258. The casts come before the
    // shifts so that a high first byte is not shifted into the sign bit of an int.
    auto u32 = [&](size_t o) {
        return uint32_t(d[o]) << 24 | uint32_t(d[o + 1]) << 16 | uint32_t(d[o + 2]) << 8 | d[o + 3];
    };
    ASSERT_EQ(std::string(d.begin(), d.begin() + 8), "*nazgul*");
    EXPECT_EQ(u32(8), 1u);
    EXPECT_EQ(u32(20), 1u);
    // The word at 24 is the offset of the set's record. That record's words at 8 and 12 locate the
    // index and the text area, and the one at 20 holds the number of messages.
    size_t set = u32(24);
    EXPECT_EQ(u32(set), 1u);
    size_t index = u32(set + 8), texts = u32(set + 12);
    uint32_t count = u32(set + 20);
    // Must stop the test on a mismatch, because the loop uses count to index the built-in table.
    ASSERT_EQ(count, gtw_pic_msg_table_size);
    for (uint32_t k = 0; k < count; ++k) {
        // Index entries are 12 bytes apart: the message number comes first, then the text's offset
        // from the start of the text area. Entry 2 thus starts at index + 24. Entries must follow
        // the table's order, since row k is compared with entry k.
        uint32_t number = u32(index + 12 * k);
        const char* text = reinterpret_cast<const char*>(&d[texts + u32(index + 12 * k + 4)]);
        ASSERT_EQ(number, gtw_pic_msg_table[k].message & 0xFFF);
        ASSERT_STREQ(text, gtw_pic_msg_table[k].text);
    }
}

TEST(MsgLog, FormatsTheTableTextWithItsArguments) {
    GTWMsgCapture capture;
    // The text expects %ld for the seconds, hence 60L and not 60.
    GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_WARNING, GTW_S_PM_TOO_RAPID, "child", 60L);
    // No table holds this code, so the message carries the number itself, in lower-case
    // hexadecimal, instead of a text.
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F02009u);
    auto m = capture.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].subcomponent, GTW_SVC_PROCESS_MGR);
    EXPECT_EQ(m[0].attributes, GTW_SEV_WARNING);
    EXPECT_EQ(m[0].text,
              "QLBIC0472W   The child process is restarting too rapidly. The process manager is "
              "now waiting for 60 seconds before attempting start it again.");
    EXPECT_NE(m[1].text.find("0x35f02009"), std::string::npos);
}

// Wide texts of the tables ("%S") are 16-bit units, as in the serviceability library.
TEST(MsgLog, WideTextArgumentsAreSixteenBitUnits) {
    GTWMsgCapture capture;
    // The u prefix makes char16_t units; an L literal would have 32-bit units on Linux and would
    // not match what "%S" reads here.
    GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, 0x35F020C8u, u"broken");
    auto m = capture.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text,
              "QLBIC0200E   There is no terminating bracket on the stanza name: broken.");
}

TEST(MsgLog, ArgumentTypesComeFromTheText) {
    EXPECT_EQ(gtwmsg_argtypes(gtwmsg_builtin_text(GTW_S_SYS_ROUTINE)), "%s%s%d");
    EXPECT_EQ(gtwmsg_argtypes(gtwmsg_builtin_text(GTW_S_PM_TOO_RAPID)), "%s%ld");
    // "%%" yields nothing, "#" and "-5" are dropped, and the capital S is kept, since it marks a
    // wide argument.
    EXPECT_EQ(gtwmsg_argtypes("100%% %#x %-5s %S"), "%x%s%S");
    EXPECT_EQ(gtwmsg_argtypes("none"), "");
}

}  // namespace
