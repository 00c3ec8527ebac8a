/*
 * Checks how options are sorted into first occurrences, duplicates and unrecognised ones, from
 * argument vectors and from response files. The argument tests compare whole tables through two
 * small helpers that turn views and option tables into standard strings and maps. The file tests
 * write a temporary file, load one stanza of it and check the status as well as the options. The
 * refusal test also captures stderr, because the message naming the bad line is part of what is
 * expected.
 */
#include "sessionserver/core/vrs_cmd_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sessionserver/core/svcutl/vrs_svc.h"

namespace {

namespace fs = std::filesystem;

// Goes by the length, as a view may cover part of a longer text and have no terminator at its end.
std::string text(const VRSStringRef& r) {
    return std::string(r.getData(), r.getLen());
}

// The map sorts by name, so the comparison does not depend on the order in which the table is
// walked. A name listed twice would leave one entry, and the cases therefore have at most one
// duplicate per name.
std::map<std::string, std::string> values(const VRSCmdLine::OptionTable& t) {
    std::map<std::string, std::string> out;
    VRSCmdLine::OptionTable::Iterator it(t);
    VRSString* k;
    VRSCmdLine::Option* o;
    while (it.next(k, o))
        out[k->getData()] = o->value.getData();
    return out;
}

using Values = std::map<std::string, std::string>;

// The argument vector cases: options with their values, the duplicates and the command name.
TEST(VRSCmdLine, ArgumentVectors) {
    struct Case {
        std::vector<const char*> argv;
        const char* command;  // null: none
        Values options;
        Values duplicates;
    } cases[] = {
        // A value may not begin with "-": "-1" is an option of its own.
        {{"ksvadmin", "-port", "-1"}, "ksvadmin", Values{{"port", ""}, {"1", ""}}, Values{}},
        // A bare word after an option's value is skipped.
        {{"ksvadmin", "-host", "h1", "stray"}, "ksvadmin", Values{{"host", "h1"}}, Values{}},
        // The first occurrence wins; the later one is a duplicate.
        {{"p", "-realm", "one", "-realm", "two"},
         "p",
         Values{{"realm", "one"}},
         Values{{"realm", "two"}}},
        // No command name: the first element is an option.
        {{"-verbose", "yes", "-"}, nullptr, Values{{"verbose", "yes"}, {"", ""}}, Values{}},
        {{"p", "--long", "v"}, "p", Values{{"-long", "v"}}, Values{}},
        {{}, nullptr, Values{}, Values{}},
    };
    // A fresh object per case keeps the options of one case from turning up as duplicates in the
    // next.
    for (const Case& c : cases) {
        VRSCmdLine cl;
        // For the empty case argc is 0, and initialize() returns before it looks at the pointer,
        // which may be null for an empty vector.
        ASSERT_EQ(0, cl.initialize(static_cast<int>(c.argv.size()), c.argv.data()));
        VRSStringRef name;
        if (c.command) {
            ASSERT_EQ(0, cl.getCmdName(name));
            EXPECT_EQ(c.command, text(name));
        } else {
            EXPECT_EQ(0x38C52099, cl.getCmdName(name));
        }
        // Nothing has been marked as validated, so the invalid list holds every option and serves
        // to read them all back.
        EXPECT_EQ(c.options, values(const_cast<VRSCmdLine&>(cl).invalidOptions()));
        EXPECT_EQ(static_cast<int>(c.options.size()), cl.getNumOptions());
        EXPECT_EQ(c.duplicates, values(cl.duplicateOptions()));
    }
}

TEST(VRSCmdLine, YesNoAndMissing) {
    // "-c" is followed by "-d" and so has no value, while "maybe" becomes the value of "d".
    const char* argv[] = {"p", "-a", "YES", "-b", "No", "-c", "-d", "maybe"};
    VRSCmdLine cl;
    ASSERT_EQ(0, cl.initialize(8, argv));
    struct Case {
        const char* name;
        int status;
        bool value;
    } cases[] = {{"a", 0, true},
                 {"b", 0, false},
                 {"c", 0x38C53137, true},
                 {"d", 0x38C53137, true},
                 {"e", 0x38C52099, true}};
    for (const Case& c : cases) {
        // Starting from true shows that a failed look-up leaves the variable alone: c, d and e
        // must still read true, and only b turns it to false.
        bool v = true;
        EXPECT_EQ(c.status, cl.findOption(VRSString(c.name), v)) << c.name;
        EXPECT_EQ(c.value, v) << c.name;
    }
    VRSStringRef v;
    ASSERT_EQ(0, cl.findOption(VRSString("b"), v));
    EXPECT_EQ("No", text(v));
}

TEST(VRSCmdLine, InvalidListBuiltOnce) {
    const char* argv[] = {"p", "-known", "1", "-unknown", "2"};
    VRSCmdLine cl;
    ASSERT_EQ(0, cl.initialize(5, argv));
    cl.validated(VRSStringRef("known"));
    // Marking a name that was not given must not bring it into the list.
    cl.validated(VRSStringRef("never-given"));
    EXPECT_EQ((Values{{"unknown", "2"}}), values(cl.invalidOptions()));
    // The list was fixed by the call above, so this late mark does not take "unknown" out of it.
    cl.validated(VRSStringRef("unknown"));
    EXPECT_EQ((Values{{"unknown", "2"}}), values(cl.invalidOptions()));
}

class RspFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes from sharing a
        // file.
        file_ = fs::temp_directory_path() /
                ("vrs_rsp_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".rsp");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test loads it. "realm" stands in two stanzas with different values, which shows which
        // stanza an option was taken from.
        std::ofstream(file_) << "# options of the admin program\n"
                                "[other]\nrealm = elsewhere\n"
                                "[ksvadmin]\n"
                                "realm = from-file   # a comment ends the value\n"
                                "host = h2\n"
                                "flag =\n"
                                "\n[empty]\n";
    }
    void TearDown() override { fs::remove(file_); }
    fs::path file_;
};

TEST_F(RspFile, CommandLineWinsAndTheFileEntryIsADuplicateNamingItsOrigin) {
    const char* argv[] = {"ksvadmin", "-realm", "cli"};
    VRSCmdLine cl;
    // The arguments go in first, so "realm" is already taken when the file is loaded.
    ASSERT_EQ(0, cl.initialize(3, argv));
    std::string path = file_.string();
    ASSERT_EQ(0, cl.loadRspFile(VRSStringRef(path.c_str()), VRSStringRef("ksvadmin")));
    VRSStringRef v;
    ASSERT_EQ(0, cl.findOption(VRSString("realm"), v));
    EXPECT_EQ("cli", text(v));
    ASSERT_EQ(0, cl.findOption(VRSString("host"), v));
    EXPECT_EQ("h2", text(v));
    ASSERT_EQ(0, cl.findOption(VRSString("flag"), v));
    EXPECT_EQ("", text(v));
    // These are realm, host and flag; the duplicate realm is not counted.
    EXPECT_EQ(3, cl.getNumOptions());
    const VRSCmdLine::Option* dup = cl.duplicateOptions().find(VRSString("realm"));
    ASSERT_NE(nullptr, dup);
    EXPECT_STREQ("from-file", dup->value.getData());
    EXPECT_STREQ(path.c_str(), dup->file.getData());
    EXPECT_STREQ("ksvadmin", dup->stanza.getData());
}

TEST_F(RspFile, MissingStanzaOrFile) {
    VRSCmdLine cl;
    std::string path = file_.string();
    EXPECT_EQ(0, cl.loadRspFile(VRSStringRef(path.c_str()), VRSStringRef("absent")));
    EXPECT_EQ(0, cl.loadRspFile(VRSStringRef(path.c_str()), VRSStringRef("empty")));
    EXPECT_EQ(0, cl.getNumOptions());
    // Here the open itself fails, and its status comes back through loadRspFile().
    EXPECT_EQ(0x38C520A8, cl.loadRspFile(VRSStringRef("/nonexistent/x.rsp"), VRSStringRef("s")));
    // A view of part of a longer text names the file.
    std::string longer = path + "trailing";
    // The explicit length leaves out "trailing". The path has to be cut there before the open, or
    // a file of another name would be looked for.
    ASSERT_EQ(0, cl.loadRspFile(VRSStringRef(longer.c_str(), static_cast<uint32_t>(path.size())),
                                VRSStringRef("other")));
    VRSStringRef v;
    ASSERT_EQ(0, cl.findOption(VRSString("realm"), v));
    EXPECT_EQ("elsewhere", text(v));
}

// A line of the file the editor cannot read refuses the whole file, naming the line (and its
// stanza), rather than ending the stanza there and losing the options after it: no option of
// the file is taken, whichever stanza holds the line.
TEST(VRSCmdLineRsp, MalformedLinesRefuseTheFile) {
    // The catalogue has to be set up first, because the expected messages come from it.
    ASSERT_EQ(1, vrsmsg_init("vrs_cmd_line_test", 1));
    struct Case {
        const char* name;
        const char* text;
        int status;
        const char* logged;  // the message
    } cases[] = {
        {"an entry without a separator", "[ksvadmin]\nrealm = r1\nverbose\nhost = h2\n",
         0x38C520A6, {"HVJSC0166E   A configuration entry is invalid. There is no separator between the entry "
          "name and value on the line 'verbose' in stanza [ksvadmin]."}},
        {"a header without its bracket", "[ksvadmin\nrealm = r1\n", 0x38C520A4,
         {"HVJSC0164E   There is no terminating bracket on the stanza name: [ksvadmin."}},
        {"a malformed line in another stanza", "[other]\na = 1\nverbose\n[ksvadmin]\nhost = h2\n",
         0x38C520A6, {"HVJSC0166E   A configuration entry is invalid. There is no separator between the entry "
          "name and value on the line 'verbose' in stanza [other]."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One file name serves the cases in turn: each writes it anew and removes it after the
        // load.
        fs::path file = fs::temp_directory_path() / ("vrs_rsp_bad_" + std::to_string(getpid()));
        std::ofstream(file) << c.text;
        VRSCmdLine cl;
        std::string path = file.string();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, cl.loadRspFile(VRSStringRef(path.c_str()), VRSStringRef("ksvadmin")));
        std::string logged = testing::internal::GetCapturedStderr();
        fs::remove(file);
        // Searched for inside the output, as a log line may carry more than the message.
        EXPECT_NE(std::string::npos, logged.find(c.logged)) << logged;
        // In the first case "realm" stands before the bad line, so a count of 0 shows that the
        // file is checked before entries are stored.
        EXPECT_EQ(0, cl.getNumOptions());
    }
}

}  // namespace
