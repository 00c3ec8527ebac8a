/*
 * Tests message lookup, formatting, start-up and trace output against the real serviceability
 * library. The suite set-up builds a French catalogue holding one message and starts the runtime
 * once, and the fixture's tests share that process state. French can therefore be told apart from
 * the built-in English, and any other language shows the fallback path. Tests that depend on a
 * fresh cache or a fresh trace address run their work in a thread of their own. The death test
 * does its start-up in child processes, apart from the fixture.
 */
#include "webruntime/webmsg/webmsg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "webruntime/webcore/rte_log.h"

namespace {

// The one message that the French catalogue translates, so its text shows which source answered.
constexpr uint32_t kInvalidArgument = 0x38CFC19C;  // "Invalid argument" of "wwm"
// Has no French text and contains a %s, which the formatting test fills in. The low digits 0x132
// are the 306 of its name.
constexpr uint32_t kConfigError = 0x38CF0132;      // NTXWA0306E

// One catalogue directory with a French catalogue only, and the runtime started on it.
class WebMsg : public ::testing::Test {
  protected:
    // Runs once for the suite, which suits kswrte_msg_init: a second call in the same process
    // returns at once, so its environment has to be complete before the first.
    static void SetUpTestSuite() {
        // mkdtemp overwrites the X characters, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/webmsg_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string fr = dir_ + "/nls/msg/fr";
        ASSERT_EQ(system(("mkdir -p '" + fr + "'").c_str()), 0);
        char name[32];
        char alt[32];
        uint32_t mask = 0;
        // The library supplies both the catalogue's file name and the mask that cuts the full id
        // down to the number used inside the catalogue.
        ks_svc_cat_file_name(kInvalidArgument, name, alt, &mask);
        std::string src = dir_ + "/fr.msg";
        std::ofstream(src) << "$set 1\n" << (kInvalidArgument & mask) << " Argument non valide\n";
        const char* source_dir = getenv("KS_SOURCE_DIR");
        ASSERT_NE(source_dir, nullptr);
        // Compiles the message source into the "fr" directory under the name the library will
        // search for. This needs python3 and KS_SOURCE_DIR.
        std::string cmd = std::string("python3 '") + source_dir +
                          "/serviceability/nqs/tools/nqs_catc.py' '" + src + "' '" + fr + "/" +
                          name + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        // Must come before kswrte_msg_init, which puts this directory's message paths on NLSPATH;
        // the search path test expects to find them there.
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_WEB_SECURITY_RUNTIME_7_0_0_PATH",
               (dir_ + "/rte").c_str(), 1);
        unsetenv("NLSPATH");
        kswrte_msg_init("webmsg_test", nullptr);
        // Added after start-up, so the test catalogue comes ahead of the runtime's own paths.
        ASSERT_EQ(webmsg_add_nlspath_dir(dir_.c_str()), 0);
    }
    static void TearDownTestSuite() { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    static std::string dir_;
};

std::string WebMsg::dir_;

// Turns null into a visible text, because building a std::string from a null pointer is undefined
// and a failed check should still print.
std::string str(const char* s) {
    return s != nullptr ? s : "<null>";
}

}  // namespace

TEST_F(WebMsg, PreferredLanguageSkipsMissingCatalogues) {
    char* chosen = nullptr;
    // An item without a weight counts as 1, so "fr" is tried before "de-DE" at 0.8 although it
    // stands second.
    const char* text = webmsg_get_msg_full("de-DE;q=0.8, fr", kInvalidArgument, &chosen);
    EXPECT_EQ(str(text), "Argument non valide");
    EXPECT_EQ(str(chosen), "fr");
    free(chosen);
    // The catalogue search takes the language when the locale has none; the chosen name is
    // the canonical one asked for.
    text = webmsg_get_msg_full("fr-CA", kInvalidArgument, &chosen);
    EXPECT_EQ(str(text), "Argument non valide");
    EXPECT_EQ(str(chosen), "fr_CA");
    // Each call sets chosen to null before searching, so the freed pointer is not carried into the
    // next check.
    free(chosen);
    EXPECT_EQ(str(webmsg_get_msg_oslocale("fr_FR", kInvalidArgument)), "Argument non valide");
    // By the weights: a refused language is none, a higher weight comes first.
    text = webmsg_get_msg_full("fr;q=0, de", kInvalidArgument, &chosen);
    EXPECT_EQ(str(text), "Invalid argument");
    EXPECT_EQ(chosen, nullptr);
    // French wins at weight 1 over English at 0.5; with English first, its built-in text would
    // have ended the search.
    text = webmsg_get_msg_full("en;q=0.5, fr", kInvalidArgument, &chosen);
    EXPECT_EQ(str(chosen), "fr");
    free(chosen);
}

TEST_F(WebMsg, EnglishAndProcessLocale) {
    char* chosen = nullptr;
    // There is no en_GB catalogue, yet French is not reached: built-in English answers for any
    // English item.
    const char* text = webmsg_get_msg_full("en-GB, fr", kInvalidArgument, &chosen);
    EXPECT_EQ(str(text), "Invalid argument");
    EXPECT_EQ(str(chosen), "en");
    free(chosen);
    // A list with separators and a weight but no language name leaves nothing to try, so the
    // process locale answers and chosen stays null.
    text = webmsg_get_msg_full(" , ;q=1,", kInvalidArgument, &chosen);
    EXPECT_EQ(str(text), "Invalid argument");
    EXPECT_EQ(chosen, nullptr);
    // Blanks alone are not an empty string to the early check in webmsg_get_msg_full, so this goes
    // through the list parsing.
    text = webmsg_get_msg_full("   ", kInvalidArgument, &chosen);
    EXPECT_EQ(str(text), "Invalid argument");
    EXPECT_EQ(chosen, nullptr);
    text = webmsg_get_msg_full("de, it", kConfigError, &chosen);
    EXPECT_EQ(str(text), "NTXWA0306E   Error in configuration file: %s");
    EXPECT_EQ(chosen, nullptr);
    EXPECT_EQ(str(ksw_i18n_msg(kConfigError)), "NTXWA0306E   Error in configuration file: %s");
    EXPECT_EQ(str(webmsg_get_msg_oslocale("  ", kInvalidArgument)), "Invalid argument");
    // An id that no table defines still yields a printable text carrying the number, not null.
    EXPECT_NE(str(ksw_i18n_msg(0x38CFFFF0)).find("Unknown message number"), std::string::npos);
}

// Every thread message that the session engine logs prints its text, not "Unknown message".
TEST_F(WebMsg, ThreadMessagesPrintTheirTexts) {
    struct Case {
        uint32_t id;
        const char* text;
    } cases[] = {
        {0x38AD51C2, "NTXKQ0450E   Could not create new thread (11)"},
        {0x38AD51C5, "NTXKQ0453E   Could not join thread (11)"},
        {0x38AD51C6, "NTXKQ0454E   Could not create mutex (11)"},
        {0x38AD51C7, "NTXKQ0455E   Could not destroy mutex (11)"},
        {0x38AD51C8, "NTXKQ0456E   Could not lock mutex (11)"},
        {0x38AD51C9, "NTXKQ0457E   Could not unlock mutex (11)"},
        {0x38AD51CA, "NTXKQ0458E   Could not create condition variable (11)"},
        {0x38AD51CB, "NTXKQ0459E   Could not destroy condition variable (11)"},
        {0x38AD51CD, "NTXKQ0461E   Could not broadcast on condition variable (11)"},
        {0x38AD51CE, "NTXKQ0462E   Could not signal on condition variable (11)"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // The 11 fills the message's one placeholder, so the check covers both the text and its
        // argument type.
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, c.id, "%d", 11);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(c.text), std::string::npos) << std::hex << c.id << ": " << out;
    }
}

// The statuses of requests (dynamic-URL and rule-data authorization, attribute retrieval, the
// junctions' tokens and object names, the HTTP statuses of the pages) print their texts, not
// "Unknown message": each is logged or reaches an error page.
TEST_F(WebMsg, RequestStatusMessagesPrintTheirTexts) {
    struct Case {
        uint32_t id;
        const char* text;
    } cases[] = {
        {0x38CF044C,
         "NTXWA1100W   POST request larger than request-body-max-read, cannot apply dynurl "
         "matching."},
        {0x38CF0454, "NTXWA1108I   Failure due to insufficient rule data"},
        {0x38CF0455, "NTXWA1109I   Boolean Rule Failure with reason provided to backend"},
        {0x38CF044B, "NTXWA1099I   Cardella ZORB Cookie Generation Failed (0x%8x)"},
        {0x38CF0452, "NTXWA1106I   Redirect to ADI Provider"},
        {0x38CF0453, "NTXWA1107I   Request for ADI from Vexgard"},
        {0x38CF0456, "NTXWA1110E   Unable to build original URL for Attribute Retrieval Service"},
        {0x38CF0459, "NTXWA1113E   URL specifies an invalid Win32 object name"},
        {0x38CF0420, "Moved Permanently"},
        {0x38CF0421, "Moved Temporarily"},
        {0x38CF0425, "Unauthorized"},
        {0x38CF0432, "Service Unavailable"},
        {0x38CF0467, "Request Entity Too Large"},
        {0x38CF044D, "BACK"},
        {0x38CF0451, "none"},
    };
    for (const Case& c : cases) {
        // The two calls take different paths through fetch, the process locale and the "en" key,
        // and both must give the same text.
        EXPECT_EQ(str(ksw_i18n_msg(c.id)), c.text) << std::hex << c.id;
        EXPECT_EQ(str(webmsg_get_msg("en", c.id)), c.text) << std::hex << c.id;
    }
}

TEST_F(WebMsg, RepeatedLookupsShareTheCachedText) {
    const char* a = webmsg_get_msg("fr", kInvalidArgument);
    const char* b = webmsg_get_msg("fr", kInvalidArgument);
    // Compares addresses, not contents: the second call must return the same cache entry.
    EXPECT_EQ(a, b);
    const char* other_thread = nullptr;
    std::thread([&] { other_thread = webmsg_get_msg("fr", kInvalidArgument); }).join();
    // Only the pointer value is compared, since the other thread's cache, and the text with it, is
    // gone after join. Entry a was still allocated while that thread ran, so the two addresses
    // cannot coincide.
    EXPECT_NE(other_thread, a);
}

TEST_F(WebMsg, InventedLanguagesDoNotGrowTheCache) {
    // A new thread starts with an empty cache, so entries from other tests do not count towards
    // the limit.
    std::thread([] {
        // Writes i in base 26 with the lowest digit first, so all 20000 names differ: 19999 has
        // the digits 5, 15, 3, 1 and becomes "fp_DB".
        for (int i = 0; i < 20000; ++i) {
            std::string lang;
            lang += static_cast<char>('a' + i % 26);
            lang += static_cast<char>('a' + (i / 26) % 26);
            lang += '_';
            lang += static_cast<char>('A' + (i / 676) % 26);
            lang += static_cast<char>('A' + (i / 17576) % 26);
            webmsg_get_msg(lang.c_str(), kInvalidArgument);
        }
        // The extra 8 leaves room for the process-locale and built-in English entries, which are
        // stored without counting against the 4096.
        EXPECT_LE(webmsg_cache_entries(), 4096u + 8u);
        // Texts handed out before the cache filled stay; the process-locale text still comes.
        EXPECT_EQ(str(webmsg_get_msg("xx_YY", kInvalidArgument)), "Invalid argument");
    }).join();
}

TEST_F(WebMsg, FormattingInALocale) {
    // A null locale selects the process locale; the result is a new string that the test frees.
    char* s = webmsg_oslocale_sprintf(nullptr, kConfigError, "[s] k = v");
    EXPECT_EQ(str(s), "NTXWA0306E   Error in configuration file: [s] k = v");
    free(s);
}

TEST_F(WebMsg, SearchPathStartsWithTheRuntimeDirectory) {
    // kswrte_msg_init put the runtime directory first; this suite added its own in front.
    std::string path = getenv("NLSPATH");
    // For each directory the ".cat" form comes first, because every path is put in front of those
    // already there.
    std::string mine = dir_ + "/nls/msg/%L/%N.cat;" + dir_ + "/nls/msg/%L/%N;";
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(path.rfind(mine, 0), 0u) << path;
    std::string rte = dir_ + "/rte/nls/msg/%L/%N.cat;" + dir_ + "/rte/nls/msg/%L/%N;";
    EXPECT_EQ(path.substr(mine.size(), rte.size()), rte) << path;
}

#include "webruntime/webcore/vrwtrace.h"

TEST_F(WebMsg, TraceLinesCarryTheThreadsClientAddress) {
    error_status_t st = 0;
    // Sets the "zorb" subcomponent of "wwa" to level 8 on stderr; the names are known because the
    // fixture has registered the components.
    ks_svc_debug_routing("wwa:zorb.8:STDERR:-", &st);
    ASSERT_EQ(st, 0u);
    vrwtrace_setup();
    vrwtrace_s_t* zorb = g_vrwrte_trace_components[1];
    ASSERT_NE(zorb, nullptr);
    EXPECT_EQ(vrwtrace_level(zorb), 8u);
    // The other component was not named in the routing, so it must stay at level 0.
    EXPECT_EQ(vrwtrace_level(g_vrwrte_trace_components[0]), 0u);
    std::string out;
    // The address belongs to a thread, so a new one starts without any, and the first line must
    // show empty brackets.
    std::thread([&] {
        testing::internal::CaptureStderr();
        VRWTRACE(zorb, 8, "before %s", "any");
        // Passes 70 characters, of which the checks below expect the first 65.
        vrwtrace_set_thread_ip(std::string(70, '7').c_str());
        VRWTRACE(zorb, 8, "kept %s", "100%");
        // Null leaves the address as it was: the next line must still carry the sevens.
        vrwtrace_set_thread_ip(nullptr);
        VRWTRACE(zorb, 8, "again");
        // Later settings replace the whole text, shorter or longer.
        vrwtrace_set_thread_ip("10.0.0.1");
        VRWTRACE(zorb, 8, "short");
        vrwtrace_set_thread_ip(std::string(80, '8').c_str());
        VRWTRACE(zorb, 8, "long");
        // Level 9 lies above the routed level 8, so this line must not appear.
        VRWTRACE(zorb, 9, "too detailed");
        vrwtrace_set_thread_ip("");  // a request's end
        VRWTRACE(zorb, 8, "between requests");
        out = testing::internal::GetCapturedStderr();
    }).join();
    EXPECT_NE(out.find("[] before any"), std::string::npos) << out;
    std::string ip(65, '7');
    EXPECT_NE(out.find("[" + ip + "] kept 100%"), std::string::npos) << out;
    EXPECT_NE(out.find("[" + ip + "] again"), std::string::npos) << out;
    EXPECT_NE(out.find("[10.0.0.1] short"), std::string::npos) << out;
    EXPECT_NE(out.find("[" + std::string(65, '8') + "] long"), std::string::npos) << out;
    EXPECT_EQ(out.find("too detailed"), std::string::npos) << out;
    EXPECT_NE(out.find("[] between requests"), std::string::npos) << out;
}

#include <unistd.h>

#include "webruntime/webcore/config_item.h"

// With the components registered, an unusable configuration value still ends the process
// with status 1 and its message, whatever the routing. The start-up runs in the child only.
TEST(WebMsgDeathTest, UnusableValueEndsTheProcessThroughTheServiceabilityLibrary) {
    // googletest runs suites whose names end in "DeathTest" before the others, so the parent has
    // not yet started the runtime when the children are made.
    char tmpl[] = "/tmp/webmsg_cfgXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const char text[] = "[server]\nport = eighty\n";
    // The array's size includes the terminating null byte, which must not end up in the file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    int32_t port = 0;
    config_item item{CONFIG_ITEM_INT32, "server", "port", &port, 0, 0};
    // The pattern is a regular expression matched against the child's stderr, hence the escaped
    // brackets.
    EXPECT_EXIT(
        {
            kswrte_msg_init("webmsg_test", nullptr);
            config_item_load(tmpl, &item, 1);
        },
        testing::ExitedWithCode(1),
        "NTXWA0306E   Error in configuration file: \\[server\\] port = eighty");
    // Here FATAL records are routed to DISCARD, so the exit status is what shows that the process
    // still ended.
    EXPECT_EXIT(
        {
            kswrte_msg_init("webmsg_test", nullptr);
            error_status_t st = 0;
            ks_svc_routing("FATAL:DISCARD:-", &st);
            config_item_load(tmpl, &item, 1);
        },
        testing::ExitedWithCode(1), "");
    // Both children read the file, so it can go only after the second has exited.
    unlink(tmpl);
}
