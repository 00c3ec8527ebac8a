#include "sessionserver/core/svcutl/vrs_svc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "sessionserver/core/vrs_util.h"

extern "C" const vrs_msg_table_entry vrksv_if_svc_g_table[];
extern "C" const uint32_t vrksv_if_svc_g_table_size;
extern "C" vrs_svc_handle_t vrksv_if_svc_handle;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Table {
    const char* component;
    const vrs_msg_table_entry* rows;
    uint32_t size;
    uint32_t expected;
};

// Every row's number belongs to its component and gives the identifier its text starts with.
TEST(VrsSvc, EveryNumberGivesItsIdentifier) {
    const Table tables[] = {
        {"SC", vrksv_client_svc_g_table, vrksv_client_svc_g_table_size, 129},
        {"SD", vrksv_deploy_svc_g_table, vrksv_deploy_svc_g_table_size, 8},
        {"SI", vrksv_if_svc_g_table, vrksv_if_svc_g_table_size, 100},
    };
    for (const Table& t : tables) {
        EXPECT_EQ(t.expected, t.size) << t.component;
        int with_identifier = 0;
        for (uint32_t i = 0; i < t.size; ++i) {
            char id[16];
            ASSERT_EQ(1, vrsmsg_identifier(t.rows[i].message, id, sizeof id))
                << std::hex << t.rows[i].message;
            EXPECT_EQ(std::string("HVJ") + t.component, std::string(id, 5));
            if (strncmp(t.rows[i].text, "HVJ", 3) == 0) {
                ++with_identifier;
                EXPECT_EQ(std::string(id), std::string(t.rows[i].text, 9)) << t.rows[i].text;
                EXPECT_EQ(std::string("   "), std::string(t.rows[i].text + 10, 3));
            }
        }
        EXPECT_GT(with_identifier, 0) << t.component;
    }
    char id[16];
    ASSERT_EQ(1, vrsmsg_identifier(0x38C520AA, id, sizeof id));
    EXPECT_STREQ("HVJSC0170", id);
    ASSERT_EQ(1, vrsmsg_identifier(0x38C5812C, id, sizeof id));
    EXPECT_STREQ("HVJSI0300", id);
    // Another product's or component's number has no identifier here.
    EXPECT_EQ(0, vrsmsg_identifier(0x35F0200C, id, sizeof id));
    EXPECT_EQ(0, vrsmsg_identifier(0x38C5F0AA, id, sizeof id));
}

// The start-up registers the three components and puts the catalogue directory first on the
// search path, once.
TEST(VrsSvc, InitRegistersComponentsAndSearchPath) {
    setenv("NLSPATH", "/old/%L/%N", 1);
    ASSERT_EQ(1, vrsmsg_init("vrwebksv-admin-svc", 1));
    EXPECT_NE(nullptr, vrksv_client_svc_handle);
    EXPECT_NE(nullptr, vrksv_deploy_svc_handle);
    EXPECT_NE(nullptr, vrksv_if_svc_handle);
    std::string dir = vrs_get_path(6);
    ASSERT_FALSE(dir.empty());
    dir.pop_back();
    std::string expected = dir + "/%L/%N;" + dir + "/%L/%N.cat;/old/%L/%N";
    EXPECT_EQ(expected, getenv("NLSPATH"));
    vrs_svc_handle_t client = vrksv_client_svc_handle;
    EXPECT_EQ(1, vrsmsg_init("vrwebksv-admin-svc", 1));
    EXPECT_EQ(client, vrksv_client_svc_handle);
    EXPECT_EQ(expected, getenv("NLSPATH"));

    uint32_t st = 1;
    const char* text = vrs_msg_get_default_msg(0x38C520AA, &st);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0u, st);
    EXPECT_STREQ("HVJSC0170E   The configuration file is not open.", text);
    text = vrs_msg_get_default_msg(0x38C53137, &st);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("HVJSD0311E   A command line option was not of the correct format.", text);
    text = vrs_msg_get_default_msg(0x38C580B4, &st);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("Joined", text);
    char* unknown = vrs_msg_get_msg(0x38C52FFF, &st);
    ASSERT_NE(nullptr, unknown);
    EXPECT_STREQ("Unknown message number 0x38c52fff", unknown);
    free(unknown);
}

// One start of a process with a rotating route: the route is set up, then messages 0x38C520AA
// onwards are logged at notice severity, one a file.
void run_start(const fs::path& log, int messages) {
    if (vrsmsg_init("vrs_svc_test", 1) != 1)
        _exit(2);
    uint32_t st = 0;
    std::string spec = "NOTICE:TEXTFILE.3.1:" + log.string();
    vrs_svc_routing(spec.c_str(), &st);
    if (st != 0)
        _exit(3);
    for (int i = 0; i < messages; ++i)
        vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", 0,
                                VRS_SVC_SEV_NOTICE, 0x38C520AAu + static_cast<uint32_t>(i));
    _exit(0);
}

class Rotation : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vrs_rotation_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "m.log";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const fs::path& p, const std::string& text, int age) {
        std::ofstream(p) << text;
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= age;
        times[1] = times[0];
        utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    fs::path gen(int n) { return fs::path(log_.string() + "." + std::to_string(n)); }
    fs::path dir_, log_;
};

TEST_F(Rotation, FirstMissingGenerationThenRoundTheGenerations) {
    write(log_, "previous run\n", 30);
    write(gen(1), "one\n", 50);
    write(gen(2), "two\n", 40);
    EXPECT_EXIT(run_start(log_, 4), ::testing::ExitedWithCode(0), "");
    // The start moved the previous run's file into generation 3; each later message moved the
    // full file on into 1, 2 and 3.
    EXPECT_NE(std::string::npos, read_file(gen(1)).find("HVJSC0170E")) << read_file(gen(1));
    EXPECT_NE(std::string::npos, read_file(gen(2)).find("HVJSC0171E")) << read_file(gen(2));
    EXPECT_NE(std::string::npos, read_file(gen(3)).find("HVJSC0172E")) << read_file(gen(3));
    EXPECT_NE(std::string::npos, read_file(log_).find("HVJSC0173E")) << read_file(log_);
    EXPECT_EQ(std::string::npos, read_file(log_).find("HVJSC0172E"));
}

TEST_F(Rotation, EveryStartRotatesIntoTheOldestWhenAllExist) {
    write(log_, "previous run\n", 10);
    write(gen(1), "one\n", 20);
    write(gen(2), "two\n", 40);
    write(gen(3), "three\n", 30);
    EXPECT_EXIT(run_start(log_, 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("previous run\n", read_file(gen(2)));
    EXPECT_EQ("one\n", read_file(gen(1)));
    EXPECT_EQ("three\n", read_file(gen(3)));
    EXPECT_NE(std::string::npos, read_file(log_).find("HVJSC0170E"));
    // The next start moves that run's file first, before its own message.
    write(gen(1), "one\n", 50);
    EXPECT_EXIT(run_start(log_, 0), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(std::string::npos, read_file(gen(1)).find("HVJSC0170E"));
}

TEST_F(Rotation, NoMessageCountNoRotation) {
    write(log_, "previous run\n", 10);
    std::string spec_log = log_.string();
    EXPECT_EXIT(
        {
            vrsmsg_init("vrs_svc_test", 1);
            uint32_t st = 0;
            vrs_svc_routing(("NOTICE:TEXTFILE.3.0:" + spec_log).c_str(), &st);
            vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", 0,
                                    VRS_SVC_SEV_NOTICE, 0x38C520AAu);
            _exit(st == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(gen(1)));
    std::string text = read_file(log_);
    EXPECT_EQ(0u, text.find("previous run\n"));
    EXPECT_NE(std::string::npos, text.find("HVJSC0170E"));
}

// The shared serviceability library and this build are separate: a three-field table
// registers under its own name and logs through this build only.
TEST(VrsSvc, RegisterThreeFieldTable) {
    vrs_svc_subcomponent table[] = {{"one", "test.one", 0}, {"two", "test.two", 0}, {0, 0, 0}};
    uint32_t st = 1;
    vrs_svc_handle_t h = vrs_svc_register(table, "vrt", &st);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0u, st);
    EXPECT_EQ(0u, vrs_svc__debug_fillin2(h, 1));
    vrs_svc_debug_set_levels("vrt:two.4", &st);
    EXPECT_EQ(0u, st);
    EXPECT_EQ(4u, vrs_svc__debug_fillin2(h, 1));
    EXPECT_EQ(0u, vrs_svc__debug_fillin2(h, 0));
}

// The catalogue diagnostics give the status as eight plain hexadecimal digits.
TEST(VrsSvc, CatalogueDiagnosticsLine) {
    setenv("KSSVC_DEBUG_MSG", "1", 1);
    ::testing::internal::CaptureStderr();
    uint32_t st = 0;
    char* text = vrs_msg_get_msg(0x38C52097, &st);
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("KSSVC_DEBUG_MSG");
    free(text);
    EXPECT_NE(std::string::npos, err.find("NLSPATH=")) << err;
    EXPECT_NE(std::string::npos, err.find("VRNQSDIR=")) << err;
    size_t at = err.find(") status = ");
    ASSERT_NE(std::string::npos, at) << err;
    std::string digits = err.substr(at + 11, 9);
    EXPECT_EQ('\n', digits[8]) << err;
    EXPECT_EQ(std::string::npos, digits.substr(0, 8).find_first_not_of("0123456789abcdef")) << err;
}

// This build and the shared serviceability library keep their own routes: a severity routed in
// one does not change the other.
void log_through_both(const std::string& ks_file, const std::string& vrs_file) {
    if (vrsmsg_init("vrs_svc_test", 1) != 1)
        _exit(2);
    error_status_t st = 0;
    ks_svc_routing(("NOTICE:TEXTFILE:" + ks_file).c_str(), &st);
    uint32_t vst = 0;
    vrs_svc_routing(("NOTICE:TEXTFILE:" + vrs_file).c_str(), &vst);
    ks_svc_subcomponent table[] = {{"one", "one", 0, 0}, {nullptr, nullptr, 0, 0}};
    static const ks_msg_table_entry texts[] = {{0x10652F01, "KSTST0001I   Shared library."}};
    ks_msg_define_msg_table(texts, 1, &st);
    dce_svc_handle_t ks = ks_svc_register(table, "kst", &st);
    ks_svc_printf_withfile(ks, __FILE__, __LINE__, "", 0, svc_c_sev_notice, 0x10652F01);
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", 0, VRS_SVC_SEV_NOTICE,
                            0x38C520AAu);
    _exit(st == 0 && vst == 0 ? 0 : 3);
}

TEST(VrsSvc, SeparateFromTheSharedLibrary) {
    fs::path dir = fs::temp_directory_path() / ("vrs_separate_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string a = (dir / "ks.log").string(), b = (dir / "vrs.log").string();
    EXPECT_EXIT(log_through_both(a, b), ::testing::ExitedWithCode(0), "");
    std::string ks = read_file(a), vrs = read_file(b);
    EXPECT_NE(std::string::npos, ks.find("KSTST0001I")) << ks;
    EXPECT_EQ(std::string::npos, ks.find("HVJSC0170E")) << ks;
    EXPECT_NE(std::string::npos, vrs.find("HVJSC0170E")) << vrs;
    EXPECT_EQ(std::string::npos, vrs.find("KSTST0001I")) << vrs;
    fs::remove_all(dir);
}

// A caller that holds the library lock registers the components without taking it.
void register_nolock() {
    vrksv_client_svc_handle = vrksv_deploy_svc_handle = vrksv_if_svc_handle = nullptr;
    uint32_t st = 1;
    vrsmsg_register_components(VRSMSG_REGISTER_NOLOCK, &st);
    bool all = vrksv_client_svc_handle && vrksv_deploy_svc_handle && vrksv_if_svc_handle;
    vrs_svc_handle_t before = vrksv_client_svc_handle;
    vrsmsg_register_components(0, &st);
    _exit(st == 0 && all && before == vrksv_client_svc_handle ? 0 : 1);
}

TEST(VrsSvc, RegisterComponentsWithoutTheLock) {
    EXPECT_EXIT(register_nolock(), ::testing::ExitedWithCode(0), "");
}

// The zone of the record times: a daylight name without transition rules is not taken, the
// zone is then UTC; a full rule gives its offset.
void log_in_zone(const char* tz, const std::string& file) {
    setenv("TZ", tz, 1);
    if (vrsmsg_init("vrs_svc_test", 1) != 1)
        _exit(2);
    uint32_t st = 0;
    vrs_svc_routing(("NOTICE:TEXTFILE:" + file).c_str(), &st);
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", 0, VRS_SVC_SEV_NOTICE,
                            0x38C520AAu);
    _exit(st == 0 ? 0 : 3);
}

TEST(VrsSvc, TimeZoneRules) {
    fs::path dir = fs::temp_directory_path() / ("vrs_tz_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        const char* tz;
        const char* offsets;  // the offsets the record time may show
    } cases[] = {{"EST5EDT", "+00:00"},
                 {":America/New_York", "+00:00"},
                 {"JST-9", "+09:00"},
                 {"CET-1CEST,M3.5.0,M10.5.0/3", "+01:00 +02:00"}};
    int n = 0;
    for (const Case& c : cases) {
        std::string file = (dir / ("z" + std::to_string(n++) + ".log")).string();
        EXPECT_EXIT(log_in_zone(c.tz, file), ::testing::ExitedWithCode(0), "") << c.tz;
        std::string text = read_file(file);
        // "YYYY-MM-DD-hh:mm:ss.mmm+hh:mm" at the start of the record.
        ASSERT_GT(text.size(), 29u) << c.tz;
        std::string offset = text.substr(23, 6);
        EXPECT_NE(std::string::npos, std::string(c.offsets).find(offset)) << c.tz << ": " << text;
    }
    fs::remove_all(dir);
}

// Before the start-up the handles are none, and a message through none is dropped.
TEST(VrsSvc, MessageThroughNoHandleIsDropped) {
    ::testing::internal::CaptureStderr();
    vrs_svc_printf_withfile(nullptr, __FILE__, __LINE__, "", 0, VRS_SVC_SEV_ERROR, 0x38C52097u);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// Texts in UTF-8 for a locale: the "C" locale and a locale without a catalogue take the
// built-in text, which the caller does not free; an unknown number gives none and a status.
TEST(VrsSvc, Utf8LocaleMessages) {
    ASSERT_EQ(1, vrsmsg_init("vrs_svc_test", 1));
    for (const char* locale : {"C", "xx_YY"}) {
        int must_free = 1;
        uint32_t st = 1;
        char* text = vrsmsg_get_utf8_locale_msg(0x38C520B0, locale, &must_free, &st);
        ASSERT_NE(nullptr, text) << locale;
        EXPECT_STREQ("HVJSC0176E   An invalid number was supplied.", text);
        EXPECT_EQ(0, must_free) << locale;
        EXPECT_EQ(0u, st);
        if (must_free)
            vrsmsg_free(text);
    }
    int must_free = 1;
    uint32_t st = 0;
    EXPECT_EQ(nullptr, vrsmsg_get_utf8_locale_msg(0x38C52FFE, "C", &must_free, &st));
    EXPECT_EQ(VRS_S_MSG_NOT_IN_TABLE, st);
}

// The routing file gives the severities their routes and the components their levels: the
// line of a name first, a "*" line only where its first field fits the kind of name, and a
// component's name only in its own case.
void route_by_file(const std::string& routing, const std::string& err) {
    setenv("KS_SVC_ROUTING_FILE", routing.c_str(), 1);
    if (!freopen(err.c_str(), "w", stderr))
        _exit(2);
    if (vrsmsg_init("vrs_svc_test", 1) != 1)
        _exit(3);
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", 0, VRS_SVC_SEV_WARNING,
                            0x38C52098u);
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "", 0, VRS_SVC_SEV_ERROR,
                            0x38C52099u);
    uint32_t client = vrs_svc__debug_fillin2(vrksv_client_svc_handle, 0);
    uint32_t deploy = vrs_svc__debug_fillin2(vrksv_deploy_svc_handle, 2);
    fflush(stderr);
    _exit(client == 0 && deploy == 6 ? 0 : 10 + static_cast<int>(client));
}

TEST(VrsSvc, RoutingFile) {
    // A fresh process: routes and levels are set up once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again in a process of its own: both name the parent's directory.
    pid_t owner = ::testing::internal::InDeathTestChild() ? getppid() : getpid();
    fs::path dir = fs::temp_directory_path() / ("vrs_routing_" + std::to_string(owner));
    fs::create_directories(dir);
    std::string routing = (dir / "routing").string(), err = (dir / "stderr").string();
    std::ofstream(routing) << "# routes of the test\n"
                              "WARNING:DISCARD:-\n"
                              "*:STDERR:-\n"
                              "WSC:*.7:DISCARD:-\n"
                              "  wsd:usage.6:DISCARD:-\n";
    EXPECT_EXIT(route_by_file(routing, err), ::testing::ExitedWithCode(0), "");
    std::string text = read_file(err);
    EXPECT_NE(std::string::npos, text.find("HVJSC0153E")) << text;
    EXPECT_EQ(std::string::npos, text.find("HVJSC0152E")) << text;
    fs::remove_all(dir);
}

}  // namespace
