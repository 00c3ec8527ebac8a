#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using namespace svc_test;
using ::testing::HasSubstr;

namespace {

// Environment read by the default routing of WARNING, before any record.
const bool kEnv = [] {
    setenv("SVC_NOXPGCAT", "1", 1);
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    return true;
}();

class Output : public PicTest<Output> {
  protected:
    TempDir dir_;
};

#define LOG(attr, id, ...) \
    ks_svc_printf_withfile(h_, "src/x/y.c", 42, "", 0, (attr), (id), ##__VA_ARGS__)

TEST_F(Output, RoutingSpecificationErrors) {
    routing("ERROR:STDERR", 0x106521F7);
    routing("BOGUS:STDERR:-", 0x106521F7);
    routing("ERROR:TEXTFILE.3:/tmp/x", 0x106521F7);  // one "." needs the second
    routing("ERROR:STDOUT", 0x106521F7);
    // The routes before a bad one stay applied.
    routing("NOTICE_VERBOSE:DISCARD:-;nocolon", 0x106521F7);
}

TEST_F(Output, TextRecordLayout) {
    std::string f = dir_.file("e.log");
    routing("ERROR:TEXTFILE:" + f + ":-");
    LOG(0x20, 0x35F0200C);
    auto ls = lines(read_file(f));
    ASSERT_EQ(ls.size(), 1u);
    std::regex re(
        R"(^\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\dI----- 0x35F0200C PID#\d+ ERROR pic Common y\.c 42 0x[0-9a-f]{8} QLBIC0012E   Memory could not be allocated\.$)");
    EXPECT_TRUE(std::regex_match(ls[0], re)) << ls[0];

    // On standard error the message is on the line after the header.
    routing("ERROR:STDERR:-");
    testing::internal::CaptureStderr();
    LOG(0x20, 0x35F0200C);
    auto err = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(err.size(), 2u);
    EXPECT_THAT(err[0], HasSubstr(" 0x35F0200C PID#"));
    EXPECT_EQ(err[1], "QLBIC0012E   Memory could not be allocated.");

    // Attribute 0x8000: the text and its newline only.
    routing("ERROR:TEXTFILE:" + f + ":-");
    LOG(0x8020, 0x35F02022, "brief");
    ls = lines(read_file(f));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[1], "QLBIC0034E   Text: brief");
}

// A record asked for at ERROR goes out at the severity its message's letter says; a caller's
// other levels stand.
TEST_F(Output, ErrorRecordsTakeTheSeverityOfTheirLetter) {
    struct Case {
        uint32_t attr;
        uint32_t id;
        const char* header;
    } cases[] = {
        {0x20, 0x35F0200C, " ERROR pic "},    // QLBIC0012E
        {0x20, 0x35F02020, " WARNING pic "},  // QLBIC0032W
        {0x20, 0x35F02023, " NOTICE pic "},   // QLBIC0035I
        {0x10, 0x35F02020, " FATAL pic "},    // a FATAL record of a W message stays FATAL
        {0x30, 0x35F0200C, " WARNING pic "},  // a caller's lower level of an E message stands
        {0x40, 0x35F02020, " NOTICE pic "},
    };
    // In a child, so that the routing of every severity to standard output stays there.
    EXPECT_EXIT(
        {
            routing("*:STDOUT:-");
            int wrong = 0;
            for (const Case& c : cases) {
                testing::internal::CaptureStdout();
                LOG(c.attr, c.id, 7, "limit");
                std::string out = testing::internal::GetCapturedStdout();
                if (out.find(c.header) == std::string::npos) {
                    std::fprintf(stderr, "%x %x: %s\n", c.attr, c.id, out.c_str());
                    ++wrong;
                }
            }
            std::exit(wrong);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// A string argument (a path or a header a client sent) is escaped as every log escapes it, so
// that it can neither start a record nor close a quoted field of the message.
TEST_F(Output, ArgumentsCannotSplitTextRecords) {
    std::string f = dir_.file("inj.log");
    routing("ERROR:FILE:" + f + ":-");
    struct Case {
        const char* given;
        const char* logged;
    };
    const Case cases[] = {
        {"a\n2024-01-01-00:00:00.000+00:00I----- 0x35F02001 forged\r\x01",
         "Text: a\\x0a2024-01-01-00:00:00.000+00:00I----- 0x35F02001 forged\\x0d\\x01"},
        {"/q\" 200 \\x22", "Text: /q\\x22 200 \\x5cx22"},
        {"caf\xc3\xa9 \xff\xc3", "Text: caf\xc3\xa9 \\xff\\xc3"},
        // A next line or a separator ends a line, an override reorders it, for a reader that
        // knows Unicode.
        {"a\xc2\x85z\xe2\x80\xa8\xe2\x80\xae", "Text: a\\xc2\\x85z\\xe2\\x80\\xa8\\xe2\\x80\\xae"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        LOG(0x20, 0x35F02022, c.given);
        auto ls = lines(read_file(f));
        ASSERT_EQ(ls.size(), ++n) << c.given;
        EXPECT_THAT(ls.back(), HasSubstr(c.logged));
    }
}

// A rotation renames the route's file: the record before stays in it, ks_svc_reopen_files
// sends the next to a new file of the path; with no rename the file goes on as it was.
TEST_F(Output, ReopenAfterARename) {
    std::string f = dir_.file("rot.log");
    routing("ERROR:FILE:" + f + ":-");
    LOG(0x20, 0x35F02022, "before");
    ASSERT_EQ(rename(f.c_str(), (f + ".1").c_str()), 0);
    ks_svc_reopen_files();
    LOG(0x20, 0x35F02022, "after");
    ks_svc_reopen_files();
    LOG(0x20, 0x35F02022, "again");
    auto old = lines(read_file(f + ".1")), fresh = lines(read_file(f));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_THAT(old[0], HasSubstr("Text: before"));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_THAT(fresh[0], HasSubstr("Text: after"));
    EXPECT_THAT(fresh[1], HasSubstr("Text: again"));
}

TEST_F(Output, StandardErrorCopyAndNoRoute) {
    std::string f = dir_.file("copy.log");
    routing("ERROR:TEXTFILE:" + f + ":-");
    testing::internal::CaptureStderr();
    LOG(0x10020, 0x35F0200C);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()).size(), 2u);
    EXPECT_EQ(lines(read_file(f)).size(), 1u);

    testing::internal::CaptureStderr();
    LOG(0x20020, 0x35F0200C);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    LOG(0x30020, 0x35F0200C);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()).size(), 2u);
    EXPECT_EQ(lines(read_file(f)).size(), 1u);

    // When the route is XML the standard-error copy is still a text record.
    std::string x = dir_.file("copy.xml");
    routing("ERROR:XMLFILE:" + x + ":-");
    testing::internal::CaptureStderr();
    LOG(0x10020, 0x35F0200C);
    std::string e = testing::internal::GetCapturedStderr();
    EXPECT_THAT(e, ::testing::Not(HasSubstr("<Message")));
    EXPECT_THAT(read_file(x), HasSubstr("<Message Id=\"QLBIC0012E\" Severity=\"ERROR\">"));
}

TEST_F(Output, DefaultRoutingAndEnvironment) {
    // NOTICE: nothing set, discarded. WARNING: SVC_WARNING is read when the
    // first WARNING record finds its list empty.
    std::string w = dir_.file("warn.log");
    setenv("SVC_WARNING", ("TEXTFILE:" + w + ":-").c_str(), 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    LOG(0x40, 0x35F0200C);
    LOG(0x30, 0x35F02020, 7, "limit");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(read_file(w), HasSubstr("Value 7 for limit is out of range."));

    ks_svc_stringarray r;
    error_status_t st;
    routing("NOTICE_VERBOSE:DISCARD:-");
    ks_svc_inq_routings(&r, 0, &st);
    ASSERT_EQ(r.count, 5u);
    EXPECT_STREQ(r.list[3], "NOTICE:DISCARD:");
    EXPECT_STREQ(r.list[4], "NOTICE_VERBOSE:DISCARD:-");
    EXPECT_EQ(std::string(r.list[2]), "WARNING:TEXTFILE:" + w + ":-");
    for (uint32_t i = 0; i < r.count; ++i)
        free(r.list[i]);
    free(r.list);
    unsetenv("SVC_WARNING");
}

TEST_F(Output, SeverityPrefixesAndStar) {
    testing::internal::CaptureStdout();
    routing("W:STDOUT:-");
    LOG(0x30, 0x35F0200C);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("WARNING pic Common"));
    // An empty severity is FATAL.
    std::string f = dir_.file("fatal.log");
    routing(":TEXTFILE:" + f + ":-");
    LOG(0x10, 0x35F0200C);
    EXPECT_EQ(lines(read_file(f)).size(), 1u);

    routing("*:STDERR:-");
    ks_svc_stringarray r;
    error_status_t st;
    ks_svc_inq_routings(&r, 0, &st);
    ASSERT_EQ(r.count, 5u);
    const char* expect[] = {"FATAL:STDERR:-", "ERROR:STDERR:-", "WARNING:STDERR:-",
                            "NOTICE:STDERR:-", "NOTICE_VERBOSE:STDERR:-"};
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(r.list[i], expect[i]);
    for (uint32_t i = 0; i < r.count; ++i)
        free(r.list[i]);
    free(r.list);
    testing::internal::CaptureStderr();
    LOG(0x50, 0x35F0200C);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()).size(), 2u);
}

TEST_F(Output, FileTargets) {
    // A drive letter stays part of the target; any other ":" ends it.
    std::string base = dir_.path();
    std::filesystem::create_directories(base + "/C:/logs");
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(base.c_str()), 0);
    routing("FATAL:TEXTFILE:C:/logs/a.log");
    LOG(0x10, 0x35F0200C);
    routing("FATAL:FILE:C:/logs/b.log:-");
    LOG(0x10, 0x35F0200C);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_TRUE(exists(base + "/C:/logs/a.log"));
    EXPECT_TRUE(exists(base + "/C:/logs/b.log"));
    routing("FATAL:FILE:" + base + "/x:y");
    LOG(0x10, 0x35F0200C);
    EXPECT_TRUE(exists(base + "/x"));
    EXPECT_FALSE(exists(base + "/x:y"));
    routing("FATAL:TEXTFILE:" + base + "/t:y");
    LOG(0x10, 0x35F0200C);
    EXPECT_TRUE(exists(base + "/t"));
    // "%ld" is the process id; no other conversion is interpreted.
    routing("FATAL:FILE:" + base + "/p%ld.log:-;STDOUT:-");
    testing::internal::CaptureStdout();
    LOG(0x10, 0x35F0200C);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("QLBIC0012E"));
    EXPECT_TRUE(exists(base + "/p" + std::to_string(getpid()) + ".log"));
    routing("FATAL:FILE:" + base + "/q%s%n%x%%.log:-");
    LOG(0x10, 0x35F0200C);
    EXPECT_TRUE(exists(base + "/q%s%n%x%.log"));
    // Backslashes become slashes.
    routing("FATAL:TEXTFILE:" + base + "\\bs.log:-");
    LOG(0x10, 0x35F0200C);
    EXPECT_TRUE(exists(base + "/bs.log"));
}

TEST_F(Output, RotationThroughNumberedFiles) {
    std::string f = dir_.file("m.log");
    { std::ofstream(f) << "old\n"; }
    routing("ERROR:TEXTFILE.3.2:" + f);
    // Applying renames the existing file to the first free numbered name.
    EXPECT_EQ(read_file(f + ".1"), "old\n");
    EXPECT_FALSE(exists(f));
    LOG(0x20, 0x35F02022, "r1");
    LOG(0x20, 0x35F02022, "r2");
    EXPECT_EQ(lines(read_file(f)).size(), 2u);
    // Before the third record the full file moves to m.log.2.
    LOG(0x20, 0x35F02022, "r3");
    EXPECT_THAT(read_file(f + ".2"), HasSubstr("Text: r2"));
    EXPECT_THAT(read_file(f), HasSubstr("Text: r3"));
    EXPECT_EQ(lines(read_file(f)).size(), 1u);
    LOG(0x20, 0x35F02022, "r4");
    // Both numbered names exist now: m.log.1 is deleted and takes the file.
    LOG(0x20, 0x35F02022, "r5");
    auto one = read_file(f + ".1");
    EXPECT_THAT(one, HasSubstr("Text: r3"));
    EXPECT_THAT(one, HasSubstr("Text: r4"));
    EXPECT_THAT(read_file(f + ".2"), HasSubstr("Text: r2"));
    EXPECT_EQ(lines(read_file(f)).size(), 1u);
    EXPECT_THAT(read_file(f), HasSubstr("Text: r5"));
    EXPECT_FALSE(exists(f + ".3"));
}

TEST_F(Output, GoestoFollowsAndStopsLoops) {
    std::string f = dir_.file("g.log");
    routing("FATAL:TEXTFILE:" + f + ":-");
    routing("ERROR:GOESTO:FATAL;STDOUT:-");
    testing::internal::CaptureStdout();
    LOG(0x20, 0x35F0200C);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(read_file(f), HasSubstr("ERROR pic"));
    // A chain back to itself ends.
    routing("FATAL:GOESTO:ERROR");
    LOG(0x20, 0x35F0200C);
    LOG(0x10, 0x35F0200C);
    routing("FATAL:STDERR:-");
    routing("ERROR:STDERR:-");
}

TEST_F(Output, XmlRecordsAreWellFormed) {
    std::string f = dir_.file("r.xml");
    routing("ERROR:XMLFILE:" + f + ":-");
    routing("NOTICE:XMLFILE:" + f + ":-");
    routing("WARNING:XMLFILE:" + f + ":-");
    LOG(0x20, 0x35F02022, "]]></LogText></Message><Message Id=\"x\">&<\x01\xff");
    LOG(0x30, 0x35F02020, -5, "name]]>");
    LOG(0x40, 0x35F02021, 12UL, -3L, 0xbeefu, 1.5);
    LOG(0x40, 0x35F02023, 9, "second");
    LOG(0x40, 0x35F02024, 0xABu, -7, "ab", 12345678901ULL);
    std::string body = read_file(f);
    std::string doc = dir_.file("doc.xml");
    { std::ofstream(doc) << "<Log>\n" << body << "</Log>\n"; }
    std::string cmd = "xmllint --noout " + doc + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string out;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out << body;
    // Exactly five records; the argument's markup did not make another.
    p = popen(("xmllint --xpath 'count(/Log/Message)' " + doc).c_str(), "r");
    ASSERT_NE(p, nullptr);
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out.substr(0, out.find_last_not_of("\n") + 1), "5");
    // Conversions beyond the common ones keep the arguments in step.
    EXPECT_THAT(body, HasSubstr("  <Param><![CDATA[0X00AB]]></Param>\n  <Param><![CDATA[-7]]>"
                                "</Param>\n  <Param><![CDATA[ab  ]]></Param>\n"
                                "  <Param><![CDATA[12345678901]]></Param>\n"));
    EXPECT_THAT(body, HasSubstr("Flags 0X00AB, index -7, width ab  |, % done, 12345678901 big."));
    EXPECT_THAT(body, HasSubstr("<Message Id=\"QLBIC0032W\" Severity=\"WARN\">"));
    EXPECT_THAT(body, HasSubstr("<Message Id=\"QLBIC0033I\" Severity=\"INFO\">"));
    EXPECT_THAT(body, HasSubstr("  <Param><![CDATA[-5]]></Param>\n  <Param><![CDATA[name]]]]>"
                                "<![CDATA[>]]></Param>\n"));
    EXPECT_THAT(body, HasSubstr("  <Param><![CDATA[12]]></Param>\n  <Param><![CDATA[-3]]>"
                                "</Param>\n  <Param><![CDATA[beef]]></Param>\n"
                                "  <Param><![CDATA[1.500000]]></Param>\n"));
    EXPECT_THAT(body, HasSubstr("<Param><![CDATA[second]]></Param>\n  <Param><![CDATA[9]]>"));
    EXPECT_THAT(body, HasSubstr("Reordered second before 9."));
    EXPECT_THAT(body, HasSubstr(" <TranslationInfo Type=\"XPG4\" Catalog=\"kspic.cat\" "
                                "SetId=\"1\" MsgKey=\"35f02020\">\n"));
    EXPECT_THAT(body, HasSubstr(" <Source FileName=\"y.c\" Method=\"unknown\" Line=\"42\">"
                                "</Source>\n"));
    EXPECT_THAT(body, HasSubstr(" <Component>pic/Common</Component>\n"));
    EXPECT_THAT(body, HasSubstr(" <LogAttribs><KeyName><![CDATA[Message Number]]></KeyName> "
                                "<Value><![CDATA[0x35F02020]]></Value></LogAttribs>\n"));
    std::regex t(R"( <Time Millis="\d+">\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3}</Time>)");
    EXPECT_TRUE(std::regex_search(body, t));
    EXPECT_THAT(body, HasSubstr(" ]]></LogText>\n</Message>\n\n"));
    routing("NOTICE:DISCARD:-");
    routing("WARNING:STDERR:-");
    routing("ERROR:STDERR:-");
}

TEST_F(Output, UnknownMessage) {
    std::string f = dir_.file("u.log");
    routing("ERROR:TEXTFILE:" + f + ":-");
    LOG(0x20, 0x35F02FEE);
    EXPECT_THAT(read_file(f), HasSubstr(" Unknown message 0x35f02fee\n"));
}

std::atomic<int> g_hook_code{-1};
void hook(int code) {
    g_hook_code = code;
}

unsigned char drop_all(ks_svc_record*, va_list) {
    return 0;
}

TEST_F(Output, FilterDropsRecordAndActions) {
    dce_svc_handle_t h = make_component("flt");
    std::string f = dir_.file("flt.log");
    routing("ERROR:TEXTFILE:" + f + ":-");
    error_status_t st;
    ks_svc_define_filter(h, drop_all, nullptr, &st);
    ks_svc_set_exit_hook(hook);
    g_hook_code = -1;
    ks_svc_printf_withfile(h, "f.c", 1, "", 0, 0x1020, 0x35F0200C);
    EXPECT_EQ(g_hook_code.load(), -1);
    EXPECT_FALSE(exists(f) && !read_file(f).empty());
    // The hook sees the exit actions of records that pass.
    LOG(0x2020, 0x35F0200C);
    EXPECT_EQ(g_hook_code.load(), 1);
    ks_svc_set_exit_hook(nullptr);
    ks_svc_filter("flt", 1, nullptr, &st);
    EXPECT_EQ(st, 0x106521F6u);
    ks_svc_filter("nosuch", 1, nullptr, &st);
    EXPECT_EQ(st, 0x106521F5u);
}

using OutputDeathTest = Output;

TEST_F(OutputDeathTest, ExitAndAbortActions) {
    std::string f = dir_.file("fatal_exit.log");
    EXPECT_EXIT(
        {
            routing("FATAL:TEXTFILE:" + f + ":-");
            LOG(0x2010, 0x35F0200C);
        },
        ::testing::ExitedWithCode(1), "");
    // The record was written before the process ended.
    EXPECT_THAT(read_file(f), HasSubstr("FATAL pic Common"));
    EXPECT_EXIT(LOG(0x4040, 0x35F0200C), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(LOG(0x1020, 0x35F0200C), ::testing::KilledBySignal(SIGABRT), "");
    // Abort comes first when several actions are set.
    EXPECT_EXIT(LOG(0x3020, 0x35F0200C), ::testing::KilledBySignal(SIGABRT), "");
    // Without a component the record still ends the process, on standard error.
    EXPECT_EXIT(ks_svc_printf_withfile(nullptr, "n.c", 1, "", 0, 0x2010, 0x35F0200C),
                ::testing::ExitedWithCode(1), "QLBIC0012E   Memory could not be allocated.");
    ks_svc_printf_withfile(nullptr, "n.c", 1, "", 0, 0x10, 0x35F0200C);  // nothing at all
}

// A file lock held by another process delays only the writer of that file:
// other threads keep logging meanwhile.
TEST_F(Output, ForeignFileLockDoesNotStallOtherLogging) {
    std::string f = dir_.file("locked.log");
    std::string g = dir_.file("free.log");
    routing("ERROR:TEXTFILE:" + f + ":-");
    routing("WARNING:TEXTFILE:" + g + ":-");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd, F_SETLKW, &fl);
        (void)!write(pipefd[1], "x", 1);
        sleep(2);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    std::atomic<bool> locked_done{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        LOG(0x20, 0x35F02022, "after lock");
        locked_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LOG(0x30, 0x35F02020, 1, "free");
    EXPECT_FALSE(locked_done.load());
    EXPECT_THAT(read_file(g), HasSubstr("Value 1 for free"));
    writer.join();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_THAT(read_file(f), HasSubstr("after lock"));
    waitpid(child, nullptr, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    routing("WARNING:STDERR:-");
}

TEST_F(Output, ManyThreadsOneFileWholeRecords) {
    std::string f = dir_.file("mt.log");
    routing("NOTICE_VERBOSE:TEXTFILE:" + f + ":-");
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 2000; ++i)
                ks_svc_printf_withfile(h_, "mt.c", t, "", 0, 0x50, 0x35F02020, i, "thread");
        });
    for (auto& t : ts)
        t.join();
    auto ls = lines(read_file(f));
    ASSERT_EQ(ls.size(), 16000u);
    std::regex re(R"(^\S+ 0x35F02020 PID#\d+ NOTICE_VERBOSE pic Common mt\.c [0-7] 0x[0-9a-f]{8} )"
                  R"(QLBIC0032W   Value \d+ for thread is out of range\.$)");
    for (const auto& l : ls)
        ASSERT_TRUE(std::regex_match(l, re)) << l;
    routing("NOTICE_VERBOSE:DISCARD:-");
}

// Re-routing while other threads write loses no record: each lands in one of
// the files, or on standard error when its file was closed under it.
TEST_F(Output, RoutingChangesWhileThreadsWrite) {
    std::string a = dir_.file("a.log"), b = dir_.file("b.log");
    routing("NOTICE:TEXTFILE:" + a + ":-");
    testing::internal::CaptureStderr();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            while (!stop) {
                ks_svc_printf_withfile(h_, "rc.c", 1, "", 0, 0x40, 0x35F02022, "moving");
                ++written;
            }
        });
    for (int i = 0; i < 40; ++i) {
        routing("NOTICE:TEXTFILE:" + (i % 2 ? a : b) + ":-");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : ts)
        t.join();
    routing("NOTICE:DISCARD:-");
    std::string err = testing::internal::GetCapturedStderr();
    size_t on_stderr = 0;
    for (const auto& l : lines(err))
        on_stderr += l.find("Text: moving") != std::string::npos;
    size_t in_files = lines(read_file(a)).size() + lines(read_file(b)).size();
    EXPECT_EQ(in_files + on_stderr, static_cast<size_t>(written.load()));
    EXPECT_GT(in_files, 0u);
}

std::atomic<int> g_counted{0};
void count_open(const char*, const char*, void*, void** open_ctx, uint32_t* accept) {
    *open_ctx = nullptr;
    *accept = 1;
}
void count_print(void*, void*, ks_svc_record*, va_list) {
    ++g_counted;
}
void count_close(const char*, void*, void*, error_status_t* st) {
    *st = 0;
}

// Re-routing frees the routes it replaces, of every kind and in severity and
// debug lists alike: writers running meanwhile never meet a freed one, many
// rounds leave the heap as one round left it, and nothing unreachable stays.
TEST_F(Output, ReroutingFreesReplacedRoutes) {
    error_status_t st;
    ks_svc_add_route("RRCOUNT", nullptr, count_open, count_print, count_close, &st);
    ASSERT_EQ(st, 0u);
    dce_svc_handle_t dbg = make_component("rrt");
    std::string a = dir_.file("rr1.log"), b = dir_.file("rr2.log");
    std::string bad = dir_.file("no/such/dir/rr.log");  // falls back to standard error
    testing::internal::CaptureStderr();
    auto round = [&](int i) {
        routing("NOTICE:TEXTFILE:" + (i % 2 ? a : b) + ":-;GOESTO:ERROR;RRCOUNT:t;RRWAITS:x");
        routing("ERROR:UTF8FILE.3.50:" + (i % 2 ? b : a) + ":-;RRCOUNT:u;DISCARD:-");
        routing("WARNING:TEXTFILE:" + bad + ":-;DISCARD:-");
        LOG(0x30, 0x35F02022, "fallback");
        std::string d = "rrt:*.1:XMLFILE:" + a + ":-;GOESTO:NOTICE;RRCOUNT:v";
        ks_svc_debug_routing(d.c_str(), &st);
        EXPECT_EQ(st, 0u);
    };
    round(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            while (!stop) {
                if (t % 2)
                    ks_svc_printf_withfile(h_, "rr.c", 1, "", 0, 0x40, 0x35F02022, "rerouted");
                else
                    ks_svc__debug(dbg, 0, 1, "debug %d", t);
            }
        });
    // Enough rounds that the writers meet many of them.
    for (int i = 1; i < 200 || g_counted.load() < 100; ++i)
        round(i);
    stop = true;
    for (auto& t : ts)
        t.join();
    EXPECT_GT(g_counted.load(), 0);

    for (int i = 0; i < 20; ++i)
        round(i);
    size_t before = heap_in_use();
    for (int i = 0; i < 500; ++i)
        round(i);
    size_t after = heap_in_use();
    EXPECT_LT(after, before + 64 * 1024) << "heap grew by " << after - before;
    routing("NOTICE:DISCARD:-");
    routing("ERROR:STDERR:-");
    routing("WARNING:STDERR:-");
    ks_svc_debug_routing("rrt:*.0:DISCARD:-", &st);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Text: fallback"));
    ks_svc_remove_route("RRCOUNT", &st);
    EXPECT_TRUE(no_leaks());
}

TEST_F(Output, UnopenableFileFallsBackToStandardError) {
    routing("ERROR:TEXTFILE:" + dir_.file("no/such/dir/x.log") + ":-");
    testing::internal::CaptureStderr();
    LOG(0x20, 0x35F0200C);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("QLBIC0012E"));
}

TEST_F(Output, ProcessDetachClosesAndReopens) {
    std::string f = dir_.file("detach.log");
    routing("ERROR:TEXTFILE:" + f + ":-");
    LOG(0x20, 0x35F02022, "one");
    ks_svc_process_detach();
    std::filesystem::rename(f, f + ".moved");
    LOG(0x20, 0x35F02022, "two");
    EXPECT_THAT(read_file(f), HasSubstr("Text: two"));
    EXPECT_THAT(read_file(f + ".moved"), ::testing::Not(HasSubstr("Text: two")));
}

}  // namespace
