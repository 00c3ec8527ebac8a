/*
 * Checks message printing, the component registry, severity names, plug-in start-up and the
 * install-directory variables through the library's C calls. The program name, the registered
 * components and the callbacks live in the library and carry over from one test to the next in the
 * same process. Cases that need untouched state therefore run in EXPECT_EXIT children, which
 * report only through their exit code. The registration callbacks append to g_events, which the
 * registry test clears and compares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using namespace svc_test;
using ::testing::HasSubstr;

namespace {

// Set by a namespace-scope initializer, so the variable is in the environment before a test body
// makes its first library call.
const bool kEnv = [] { return setenv("SVC_NOXPGCAT", "1", 1) == 0; }();

// Registrations are recorded as "+name" and unregistrations as "-name", in call order.
std::vector<std::string> g_events;
void on_reg(const char* c, ks_svc_subcomponent*, void*) {
    g_events.push_back(std::string("+") + c);
}
void on_unreg(const char* c, ks_svc_subcomponent*, void*) {
    g_events.push_back(std::string("-") + c);
}
// Records nothing, but its address matters: unregistering has to name the same three callbacks
// that were registered.
void on_level(const char*, const char*, uint32_t, uint32_t) {}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::string capture_stdout(void (*f)()) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The program-name tests run first: the name can be set only once. The child
// of the death test has its own copy of the still empty name.
TEST(Printing, ProgramNameKeepsThirtyOneCharacters) {
    // Of the 40 digits set, the getter must return the first 31, and the second set must change
    // nothing. The comparison happens in the child, so its result travels back as exit code 0 or
    // 1.
    EXPECT_EXIT(
        {
            error_status_t st;
            ks_svc_set_progname("0123456789012345678901234567890123456789", &st);
            ks_svc_set_progname("second", &st);
            exit(strcmp(ks_svc_get_progname(), "0123456789012345678901234567890") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Printing, ProgramNamePrefix) {
    register_table();
    // With no name set yet, the prefix is just the colon and two spaces. The id's last hex digits,
    // 00C, appear in the text as decimal 0012.
    EXPECT_EQ(capture_stdout([] { ks_pgm_printf(0x35F0200C); }),
              ":  QLBIC0012E   Memory could not be allocated.\n");
    error_status_t st;
    ks_svc_set_progname("cfg", &st);
    EXPECT_EQ(st, 0u);
    ks_svc_set_progname("other", &st);
    EXPECT_STREQ(ks_svc_get_progname(), "cfg");
    EXPECT_EQ(capture_stdout([] { ks_pgm_printf(0x35F0200C); }),
              "cfg:  QLBIC0012E   Memory could not be allocated.\n");
    // The plain call adds neither the program name nor a newline; the ks_pgm_ printing calls add
    // both.
    EXPECT_EQ(capture_stdout([] { ks_printf(0x35F02020, 3, "x"); }),
              "QLBIC0032W   Value 3 for x is out of range.");
    EXPECT_EQ(capture_stdout([] { ks_pgm_printf_utf8(0x35F02022, "gruss"); }),
              "cfg:  QLBIC0034E   Text: gruss\n");

    // The same stream is written and then read, so it must be rewound in between. Reading one byte
    // less than the zeroed buffer holds keeps the text terminated.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    ks_pgm_fprintf(f, 0x35F02022, "to stream");
    rewind(f);
    char buf[256] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_STREQ(buf, "cfg:  QLBIC0034E   Text: to stream\n");

    // The string-returning forms carry the prefix but no newline, and the caller frees the result.
    char* s = ks_pgm_sprintf(0x35F02022, "s");
    EXPECT_STREQ(s, "cfg:  QLBIC0034E   Text: s");
    free(s);
    // The arguments go in as 5, "five" and come out in the opposite order, so the message text
    // picks them by position.
    s = ks_pgm_sprintf_utf8(0x35F02023, 5, "five");
    EXPECT_STREQ(s, "cfg:  QLBIC0035I   Reordered five before 5.");
    free(s);
}

// The variants differ for an unknown id: ks_sprintf returns a fallback text that must still be
// freed, ks_sprintf_utf8 returns null and ks_printf_utf8 returns -1.
TEST(Printing, UnknownIds) {
    register_table();
    char* s = ks_sprintf(0x35F02FAB);
    EXPECT_STREQ(s, "Unknown message number 0x35f02fab");
    free(s);
    EXPECT_EQ(ks_sprintf_utf8(0x35F02FAB), nullptr);
    EXPECT_EQ(ks_printf_utf8(0x35F02FAB), -1);
    // Long results are not cut at 4096 bytes.
    std::string big(6000, 'b');
    // The prefix and "Text: " take 19 characters, so the expected length is 6019.
    s = ks_sprintf(0x35F02022, big.c_str());
    EXPECT_EQ(strlen(s), strlen("QLBIC0034E   Text: ") + big.size());
    free(s);
}

TEST(Components, RegistryAndCallbacks) {
    error_status_t st;
    ks_svc_register_callbacks(on_reg, on_unreg, on_level, &st);
    EXPECT_EQ(st, 0u);
    // Drops anything recorded so far, so that the comparison below sees just the two registrations
    // that follow.
    g_events.clear();
    dce_svc_handle_t a = make_component("cpa");
    dce_svc_handle_t b = make_component("cpb");
    EXPECT_EQ(g_events, (std::vector<std::string>{"+cpa", "+cpb"}));

    ks_svc_subcomparray t;
    ks_svc_inq_table("cpb", &t, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(t.count, 3u);
    EXPECT_STREQ(t.table[1].sc_name, "HTTP Parser");

    ks_svc_stringarray comps;
    ks_svc_inq_components(&comps, &st);
    // The names are copied before the list is released; only the array is freed here, not the
    // strings. The superset match tolerates components that other tests left registered.
    std::vector<std::string> names(comps.list, comps.list + comps.count);
    free(comps.list);
    EXPECT_THAT(names, ::testing::IsSupersetOf({"cpa", "cpb"}));

    ks_svc_unregister(a, &st);
    EXPECT_EQ(g_events.back(), "-cpa");
    // The callback must run once per unregistration, and the table lookup must then fail for that
    // name.
    EXPECT_EQ(std::count(g_events.begin(), g_events.end(), "-cpa"), 1);
    ks_svc_inq_table("cpa", &t, &st);
    EXPECT_EQ(st, 0x106521F5u);

    // One differing pointer makes the call fail and leaves the registration in place, which is why
    // the full match after it still succeeds.
    ks_svc_unregister_callbacks(on_reg, on_unreg, nullptr, &st);
    EXPECT_EQ(st, 0x106521F9u);
    ks_svc_unregister_callbacks(on_reg, on_unreg, on_level, &st);
    EXPECT_EQ(st, 0u);
    g_events.clear();
    // The callbacks are gone by now, so removing the second component must leave no event.
    ks_svc_unregister(b, &st);
    EXPECT_TRUE(g_events.empty());
}

TEST(Components, SeverityNames) {
    // A non-zero low digit wins over the severity digit: 0x23 is DEBUG3, not ERROR. Bits above the
    // low byte are ignored, so 0x2010 is still FATAL.
    struct {
        uint32_t attr;
        const char* name;
    } cases[] = {{0x10, "FATAL"},          {0x20, "ERROR"},  {0x30, "WARNING"}, {0x40, "NOTICE"},
                 {0x50, "NOTICE_VERBOSE"}, {0x23, "DEBUG3"}, {0x2010, "FATAL"}, {0x9, "DEBUG9"}};
    for (const auto& c : cases)
        EXPECT_STREQ(ks_svc_inq_sev_name(c.attr), c.name);
}

TEST(Components, PluginStartUpRegistersBoth) {
    // Static because the library's global table pointers still refer to these arrays after the
    // test returns. The entry with a null name ends each table.
    static ks_svc_subcomponent pic[] = {{"Common", "", 0, 0}, {nullptr, nullptr, 0, 0}};
    static ks_svc_subcomponent pco[] = {{"Common", "", 0, 0}, {nullptr, nullptr, 0, 0}};
    ks_gtw_svc_table_ptr = pic;
    ks_gtw_config_svc_table_ptr = pco;
    error_status_t st;
    ks_svc_init(0, &st);
    EXPECT_EQ(st, 0u);
    ASSERT_NE(ks_gtw_svc_handle, nullptr);
    ASSERT_NE(ks_gtw_config_svc_handle, nullptr);
    dce_svc_handle_t before = ks_gtw_svc_handle;
    // A repeated start-up must keep the existing handle instead of registering the component
    // again.
    ks_svc_init(KS_SVC_INIT_NOLOCK, &st);
    EXPECT_EQ(ks_gtw_svc_handle, before);
    ks_svc_subcomparray t;
    ks_svc_inq_table("pco", &t, &st);
    EXPECT_EQ(st, 0u);
}

TEST(StartUp, InstallDirectoryFromTheSettings) {
    // Each start-up runs in a child of its own: the directory is read once.
    EXPECT_EXIT(
        {
            setenv("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH", "/srv/Sec//", 1);
            unsetenv("KSDIR");
            ks_svc_process_attach();
            const char* k = getenv("KSDIR");
            const char* n = getenv("VRNQSDIR");
            exit(k && n && std::string(k) == "/srv/Sec" && std::string(n) == "/srv/Sec/nls/NQS"
                     ? 0
                     : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Here KSDIR must stay unset while VRNQSDIR is still set, built from the directory that
    // ks_svc_install_dir returns.
    EXPECT_EXIT(
        {
            setenv("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH", "", 1);
            unsetenv("KSDIR");
            ks_svc_process_attach();
            const char* n = getenv("VRNQSDIR");
            exit(getenv("KSDIR") == nullptr && n &&
                         std::string(n) == std::string(ks_svc_install_dir()) + "/nls/NQS"
                     ? 0
                     : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
