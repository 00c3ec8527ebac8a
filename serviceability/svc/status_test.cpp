#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

namespace {

// Catalogue use is switched off for this program: texts come from the
// built-in tables only, whatever catalogues the machine has.
const bool kNoCatalogues = [] { return setenv("SVC_NOXPGCAT", "1", 1) == 0; }();

std::string text_of(error_status_t code, int* status = nullptr, bool utf8 = false) {
    char buf[1024];
    int st;
    if (utf8)
        ks_error_inq_text_utf8(code, buf, &st);
    else
        ks_error_inq_text(code, buf, &st);
    if (status)
        *status = st;
    return buf;
}

TEST(StatusCodes, FacilityAndComponent) {
    struct {
        error_status_t code;
        const char* facility;
        const char* component;
        unsigned number;
    } cases[] = {
        {0x35F0200C, "ks", "pic", 12},     {0x35E1E04B, "ks", "pco", 75},
        {0x10652203, "dce", "bas", 0x203}, {0x2065220A, "dfs", "bas", 0x20A},
        {0x7065220A, "???", "bas", 0x20A}, {0x00000001, "???", "aaa", 1},
    };
    for (const auto& c : cases) {
        char comp[4];
        ks_svc_component_name(c.code, comp);
        EXPECT_STREQ(ks_svc_facility_name(c.code), c.facility);
        EXPECT_STREQ(comp, c.component);
        EXPECT_EQ(c.code & 0xFFF, c.number);
    }
    char comp[4] = "xyz";
    ks_svc_component_name(0x3FA00000, comp);  // 64000: empty name
    EXPECT_STREQ(comp, "");
}

TEST(StatusCodes, CatalogueFileNames) {
    char name[32], alt[32];
    uint32_t mask;
    ks_svc_cat_file_name(0x35F02001, name, alt, &mask);
    EXPECT_STREQ(name, "kspic.cat");
    EXPECT_EQ(mask, 0xFFFu);
    ks_svc_cat_file_name(0x10652203, name, alt, &mask);
    EXPECT_STREQ(name, "ksbbas.cat");
    EXPECT_STREQ(alt, "dcebas.cat");
    ks_svc_cat_file_name(0x40004005, name, alt, &mask);
    EXPECT_STREQ(name, "dce010001.cat");
    EXPECT_EQ(mask, 0x3FFFu);
}

TEST(StatusCodes, ErrorTextsOfTheExamples) {
    svc_test::register_table();
    int st = 5;
    EXPECT_EQ(text_of(0x35F0200C, &st), "QLBIC0012E   Memory could not be allocated. (ks / pic)");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(text_of(0x35F0200C, &st, true),
              "QLBIC0012E   Memory could not be allocated. (ks / pic)");
    EXPECT_EQ(st, 0);
    // Code 0 stands for 0x10652209; its catalogue is not in use here.
    EXPECT_EQ(text_of(0, &st), "status 0x10652209 (dce / bas)");
    EXPECT_EQ(st, -1);
    EXPECT_EQ(text_of(0, &st, true), "status 0x10652209 (ks / bas)");
    EXPECT_EQ(text_of(0x7065220A, &st), "status 0x7065220a (??? / bas)");
    EXPECT_EQ(st, -1);
    // Facility 4: the second layout; no catalogue gives the bare code.
    EXPECT_EQ(text_of(0x40004005, &st), "status 0x40004005");
    EXPECT_EQ(st, -1);
}

TEST(StatusCodes, BoundedFormsNeverWritePastTheBuffer) {
    svc_test::register_table();
    for (size_t size : {1u, 2u, 10u, 16u, 54u, 55u, 56u}) {
        char buf[80];
        memset(buf, '#', sizeof buf);
        int st;
        ks_error_inq_text_n(0x35F0200C, buf, size, &st);
        std::string full = "QLBIC0012E   Memory could not be allocated. (ks / pic)";
        EXPECT_EQ(std::string(buf), full.substr(0, size - 1)) << size;
        EXPECT_EQ(buf[size], '#') << size;
        ks_error_inq_text_utf8_n(0x10652203, buf, size, &st);
        EXPECT_EQ(buf[size], '#') << size;
    }
    char untouched = 'u';
    ks_error_inq_text_n(0x35F0200C, &untouched, 0, nullptr);
    EXPECT_EQ(untouched, 'u');
}

TEST(MessageTables, BuiltInLookup) {
    svc_test::register_table();
    error_status_t st;
    const char* t = ks_msg_get_default_msg(0x35F0200C, &st);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "QLBIC0012E   Memory could not be allocated.");
    EXPECT_EQ(st, 0u);

    // Two more tables with a gap between their ranges.
    static const ks_msg_table_entry low[] = {{0x11110001, "AAAXX0001I   low one"},
                                             {0x11110010, "AAAXX0016I   low two"}};
    static const ks_msg_table_entry high[] = {{0x11120001, "AAAXX0001I   high one"}};
    static const ks_msg_table_entry stray[] = {{0x11115000, "AAAXX0000I   stray"}};
    ks_msg_define_msg_table(low, 2, &st);
    ks_msg_define_msg_table(high, 1, &st);
    EXPECT_STREQ(ks_msg_get_default_msg(0x11110010, &st), "AAAXX0016I   low two");
    EXPECT_EQ(ks_msg_get_default_msg(0x11115000, &st), nullptr);
    EXPECT_EQ(st, 0x10652204u);
    // A later table whose range covers the id finds it; the first match wins.
    ks_msg_define_msg_table(stray, 1, &st);
    EXPECT_STREQ(ks_msg_get_default_msg(0x11115000, &st), "AAAXX0000I   stray");
    ks_msg_define_msg_table(low, 2, &st);  // twice is allowed
    EXPECT_STREQ(ks_msg_get_default_msg(0x11110001, &st), "AAAXX0001I   low one");
}

// Tables registered while other threads look texts up: every look-up finds
// its text throughout, every table stays found, and registering leaves no
// unreachable memory behind.
TEST(MessageTables, RegistrationsDuringLookups) {
    svc_test::register_table();
    constexpr int kTables = 64;
    static ks_msg_table_entry tables[kTables][2];
    static char texts[kTables][32];
    for (int i = 0; i < kTables; ++i) {
        snprintf(texts[i], sizeof texts[i], "AAAXX%04dI   table %d", i, i);
        tables[i][0] = {0x22220000u + 16u * i, texts[i]};
        tables[i][1] = {0x22220000u + 16u * i + 1, texts[i]};
    }
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                error_status_t st;
                const char* txt = ks_msg_get_default_msg(0x35F0200C, &st);
                if (!txt || strcmp(txt, "QLBIC0012E   Memory could not be allocated.") != 0)
                    ++misses;
            }
        });
    size_t before = svc_test::heap_in_use();
    for (int i = 0; i < kTables; ++i) {
        error_status_t st = 1;
        ks_msg_define_msg_table(tables[i], 2, &st);
        EXPECT_EQ(st, 0u);
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(misses.load(), 0);
    for (int i = 0; i < kTables; ++i) {
        error_status_t st = 1;
        EXPECT_STREQ(ks_msg_get_default_msg(0x22220000u + 16u * i + 1, &st), texts[i]);
        EXPECT_EQ(st, 0u);
    }
    // One small record per table, not a copy of the whole registry each time.
    EXPECT_LT(svc_test::heap_in_use(), before + kTables * 256u);
    EXPECT_TRUE(svc_test::no_leaks());
}

TEST(MessageTables, HeapLookupsAndUnknownIds) {
    svc_test::register_table();
    error_status_t st;
    char* t = ks_msg_get_msg(0x35F0200C, &st);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "QLBIC0012E   Memory could not be allocated.");
    EXPECT_EQ(st, 0u);
    free(t);
    t = ks_msg_get_msg(0x35F02FFE, &st);
    EXPECT_STREQ(t, "Unknown message number 0x35f02ffe");
    EXPECT_EQ(st, 0x10652204u);
    free(t);
    t = ks_msg_get_msg_utf8(0x35F02FFE, &st);
    EXPECT_STREQ(t, "Unknown message number 0x35f02ffe");
    free(t);
    // Catalogue use is off: the catalogue lookup reports the text absent.
    EXPECT_EQ(ks_msg_get_cat_msg(0x35F0200C, &st), nullptr);
    EXPECT_EQ(st, 0x10652205u);
    EXPECT_EQ(ks_msg_get_locale_cat_msg(0x35F0200C, nullptr, nullptr, 5, &st), nullptr);
    EXPECT_EQ(st, 0x106521FAu);
    EXPECT_EQ(ks_msg_get_locale_cat_msg(0, nullptr, nullptr, 0, &st), nullptr);
    EXPECT_EQ(st, 0u);
}

}  // namespace
