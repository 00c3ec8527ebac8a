/*
 * Checks the reader against real files in a temporary directory. readAll drains a reader into a
 * list of strings, so one comparison covers the order of the lines, the file each came from and
 * its number. The table tests build a small tree, point a main file at it and compare the whole
 * list. End positions are looked at after that, because m_endLine is set only when the main file
 * has been read to its end. The loop and depth tests also count the messages that report a dropped
 * include.
 */
#include "webplugin/core/apacheconfig/config_raw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"

using gtwtest::TempDir;

namespace {

// The same value as kFileOpenSystemError in config_raw.cpp; the two have to change together, or
// the counts below miss the message.
constexpr uint32_t kLoopMessage = 0x35F02005u;

// Every line as "file:line:text", the file relative to the directory, the text without its
// line feed; the reader's final status goes to status.
std::vector<std::string> readAll(GTWApacheConfigFileRaw& raw, const std::string& dir,
                                 uint32_t* status = nullptr, int size = 256) {
    std::vector<std::string> out;
    std::vector<char> buf(static_cast<size_t>(size));
    uint32_t st;
    while ((st = raw.getLine(buf.data(), size)) == 0) {
        // The position is asked for before the next getLine, which may already move on to another
        // file.
        GTWLCPString file;
        int32_t line = 0;
        EXPECT_EQ(raw.getCurrentPosition(&file, &line, false), 0u);
        std::string f(file.getData(), static_cast<size_t>(file.getLen()));
        // Only one slash goes with the directory, so a doubled slash further on stays visible, as
        // in "conf.d//Z.conf".
        if (f.compare(0, dir.size() + 1, dir + "/") == 0) {
            f = f.substr(dir.size() + 1);
        }
        std::string text = buf.data();
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        out.push_back(f + ":" + std::to_string(line) + ":" + text);
        // Ends the test if the reader never does. The status is then still 0, so a check for
        // GTW_S_EOF fails.
        if (out.size() > 10000) {
            break;
        }
    }
    if (status) {
        *status = st;
    }
    return out;
}

TEST(ApacheConfigRaw, IncludeAndPatternTests) {
    struct Case {
        const char* text;
        bool include;
        bool pattern;
    };
    // Each text goes through both functions. The near misses matter: "IncludeOptional x" goes on
    // after the word, "Include" has no blank behind it, "[x" is never closed, and the backslash
    // makes the star an ordinary character.
    const Case cases[] = {
        {"Include x", true, false},      {"  \tInclude\tx", true, false},
        {"IncludeOptional x", false, false}, {"include x", false, false},
        {"#Include x", false, false},    {"Include", false, false},
        {"*.conf", false, true},         {"a?", false, true},
        {"[ab]", false, true},           {"a]b", false, false},
        {"\\*x", false, false},          {"[x", false, false},
        {"", false, false},              {"plain/name.conf", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GTWApacheConfigFileRaw::isIncludeDirective(c.text), c.include) << c.text;
        EXPECT_EQ(GTWApacheConfigFileRaw::isPattern(c.text), c.pattern) << c.text;
    }
    EXPECT_FALSE(GTWApacheConfigFileRaw::isPattern(nullptr));
}

TEST(ApacheConfigRaw, IncludesOfTheTable) {
    struct Case {
        const char* name;
        const char* includeLine;
        std::vector<std::string> lines;  // what comes back after "main:1:first"
    };
    // Each list is what stands between the first and the last line of main.conf. Byte order puts
    // "Z" before "a", and "a.conf.x" before "a.conf2" because "." is less than "2". Listing
    // "conf.d/" puts a further "/" before each entry, hence "conf.d//a.conf"; the subdirectory
    // adds its own pair, hence "conf.d//m.conf//inner".
    const Case cases[] = {
        {"pattern in byte order, matching directories skipped",
         "Include conf.d/*.conf",
         {"conf.d/Z.conf:1:Z", "conf.d/a.conf:1:a", "conf.d/ab.conf:1:ab", "conf.d/b.conf:1:b"}},
        {"shorter name first", "Include conf.d/a.co[n]*",
         {"conf.d/a.conf:1:a", "conf.d/a.conf.x:1:ax", "conf.d/a.conf2:1:a2"}},
        {"directory: every entry, subdirectories where they sort",
         "Include conf.d/",
         {"conf.d//Z.conf:1:Z", "conf.d//a.conf:1:a", "conf.d//a.conf.x:1:ax",
          "conf.d//a.conf2:1:a2", "conf.d//ab.conf:1:ab", "conf.d//b.conf:1:b",
          "conf.d//m.conf//inner:1:inner", "conf.d//m.conf//inner2:1:inner2", "conf.d//z:1:z"}},
        {"absolute file", "Include /ABS/conf.d/b.conf", {"conf.d/b.conf:1:b"}},
        {"quoted location is not found", "Include \"conf.d/b.conf\"", {}},
        {"drive letter counts as relative", "Include C:/conf.d/b.conf", {}},
        {"missing file", "Include conf.d/none.conf", {}},
        {"wildcard in the directory part", "Include c*/b.conf",
         {"main.conf:2:Include c*/b.conf"}},
        {"lower-case include", "include conf.d/b.conf", {"main.conf:2:include conf.d/b.conf"}},
        {"comment after the location", "Include conf.d/b.conf # the b file",
         {"conf.d/b.conf:1:b"}},
    };
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
    // A directory whose name fits "*.conf": the pattern has to leave it out, the listing of
    // "conf.d/" has to go into it.
    ASSERT_EQ(mkdir(dir.file("conf.d/m.conf").c_str(), 0755), 0);
    for (const char* f : {"Z", "a", "ab", "b", "z"}) {
        dir.write(std::string("conf.d/") + f + (std::string(f) == "z" ? "" : ".conf"),
                  std::string(f) + "\n");
    }
    dir.write("conf.d/a.conf2", "a2\n");
    dir.write("conf.d/a.conf.x", "ax\n");
    dir.write("conf.d/m.conf/inner", "inner\n");
    dir.write("conf.d/m.conf/inner2", "inner2\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string include = c.includeLine;
        // The temporary path is not known when the table is built, so "/ABS" holds its place.
        size_t abs = include.find("/ABS");
        if (abs != std::string::npos) {
            include.replace(abs, 4, dir.path);
        }
        std::string main = dir.write("main.conf", "first\n" + include + "\nlast\n");
        GTWApacheConfigFileRaw raw(GTWLCPStringRef(main.c_str()));
        // Given without a final "/", which setServerRoot adds; otherwise "conf.d/" would be joined
        // straight to the directory's name.
        ASSERT_EQ(raw.setServerRoot(GTWLCPStringRef(dir.path.c_str())), 0u);
        std::vector<std::string> want = {"main.conf:1:first"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("main.conf:3:last");
        uint32_t st = 0;
        EXPECT_EQ(readAll(raw, dir.path, &st), want);
        EXPECT_EQ(st, GTW_S_EOF);
        GTWLCPString file;
        int32_t end = 0;
        raw.getEOFPosition(&file, &end);
        // The three lines of main.conf plus one; the lines of included files do not count.
        EXPECT_EQ(end, 4);
    }
}

TEST(ApacheConfigRaw, PositionsEndAndRestart) {
    TempDir dir;
    dir.write("inc.conf", "i1\ni2\n");
    std::string text;
    for (int i = 1; i <= 10; ++i) {
        text += i == 3 ? "Include inc.conf\n" : "m" + std::to_string(i) + "\n";
    }
    std::string main = dir.write("main.conf", text);
    GTWApacheConfigFileRaw raw(GTWLCPStringRef(main.c_str()),
                               GTWLCPStringRef((dir.path + "/").c_str()));
    std::vector<std::string> want = {"main.conf:1:m1", "main.conf:2:m2", "inc.conf:1:i1",
                                     "inc.conf:2:i2"};
    for (int i = 4; i <= 10; ++i) {
        want.push_back("main.conf:" + std::to_string(i) + ":m" + std::to_string(i));
    }
    EXPECT_EQ(readAll(raw, dir.path), want);
    GTWLCPString file;
    int32_t end = 0;
    ASSERT_EQ(raw.getEOFPosition(&file, &end), 0u);
    EXPECT_EQ(std::string(file.getData()), main);
    EXPECT_EQ(end, 11);
    int32_t line = 0;
    // The stack is empty after the last line, so there is no current position. The reader still
    // counts as opened, which locks the name until closeFile.
    EXPECT_EQ(raw.getCurrentPosition(&file, &line, true), GTW_S_SYS_INVALID);
    EXPECT_EQ(raw.setConfigFilename(GTWLCPStringRef("other")), GTW_S_ALREADY_INIT);

    raw.closeFile();
    EXPECT_EQ(readAll(raw, dir.path), want);

    // A 300-character line comes back as 255 and 45 characters, each with its own number.
    std::string longMain = dir.write("long.conf", std::string(300, 'x') + "\n");
    GTWApacheConfigFileRaw longRaw(GTWLCPStringRef(longMain.c_str()));
    std::vector<std::string> pieces = readAll(longRaw, dir.path);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "long.conf:1:" + std::string(255, 'x'));
    EXPECT_EQ(pieces[1], "long.conf:2:" + std::string(45, 'x'));

    std::string empty = dir.write("empty.conf", "");
    GTWApacheConfigFileRaw emptyRaw(GTWLCPStringRef(empty.c_str()));
    char buf[16];
    // The first fgets already finds the end with no line counted, which gives 0 + 1 as the end
    // line.
    EXPECT_EQ(emptyRaw.getLine(buf, sizeof buf), GTW_S_EOF);
    emptyRaw.getEOFPosition(&file, &end);
    EXPECT_EQ(end, 1);

    GTWApacheConfigFileRaw missing(GTWLCPStringRef((dir.path + "/none").c_str()));
    // A file that cannot be opened ends the reading just like an empty one, but its record is
    // popped before m_endLine is set, so 0 remains.
    EXPECT_EQ(missing.getLine(buf, sizeof buf), GTW_S_EOF);
    missing.getEOFPosition(&file, &end);
    EXPECT_EQ(end, 0);

    GTWApacheConfigFileRaw unnamed;
    EXPECT_EQ(unnamed.getLine(buf, sizeof buf), GTW_S_NOT_INITIALIZED);
    EXPECT_EQ(unnamed.setServerRoot(GTWLCPStringRef("")), GTW_S_NO_MEMORY);
    // "/" stays one character long and is refused; "r" becomes "r/", which has the two characters
    // needed.
    EXPECT_EQ(unnamed.setServerRoot(GTWLCPStringRef("/")), GTW_S_NO_MEMORY);
    EXPECT_EQ(unnamed.setServerRoot(GTWLCPStringRef("r")), 0u);
}

// Includes that lead back to a file being read, through a pattern that matches its includer
// or a symbolic link, and a directory that holds a link to itself: each ends with a message.
TEST(ApacheConfigRaw, LoopsEndWithAMessage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name, text ("@x": link to x)
        std::vector<std::string> lines;
    };
    // In the second case main.conf's pattern leaves d/a.conf on top of d/b.conf. a.conf then
    // pushes both again: its own second record is dropped because the first is started, the new
    // b.conf is read, a.conf ends, and the first b.conf record follows. Hence "b" twice.
    const Case cases[] = {
        {"file includes itself", {{"main.conf", "a\nInclude main.conf\nb\n"}},
         {"main.conf:1:a", "main.conf:3:b"}},
        {"pattern matches its includer",
         {{"main.conf", "Include d/*.conf\n"},
          {"d/a.conf", "a\nInclude d/*.conf\n"},
          {"d/b.conf", "b\n"}},
         {"d/a.conf:1:a", "d/b.conf:1:b", "d/b.conf:1:b"}},
        {"link back to the main file",
         {{"main.conf", "m\nInclude l.conf\n"}, {"l.conf", "@main.conf"}},
         {"main.conf:1:m"}},
        {"directory link loop",
         {{"main.conf", "Include d/\n"}, {"d/x", "x\n"}, {"d/loop", "@."}},
         {"d//x:1:x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir(dir.file("d").c_str(), 0755);
        for (const auto& [name, text] : c.files) {
            if (text[0] == '@') {
                // A link's target is relative to the directory that holds the link, so "." in
                // d/loop means d itself.
                ASSERT_EQ(symlink(text.substr(1).c_str(), dir.file(name).c_str()), 0);
            } else {
                dir.write(name, text);
            }
        }
        GTWMsgCapture capture;
        GTWApacheConfigFileRaw raw(GTWLCPStringRef(dir.file("main.conf").c_str()),
                                   GTWLCPStringRef((dir.path + "/").c_str()));
        uint32_t st = 0;
        EXPECT_EQ(readAll(raw, dir.path, &st), c.lines);
        EXPECT_EQ(st, GTW_S_EOF);
        EXPECT_GE(capture.count(kLoopMessage), 1u);
    }
}

// Every file holds only an Include, so no line comes back. f0 has no includer and f64 has 64,
// which is still allowed; f65 has 65 and is dropped with the one message. The ten extra files make
// the limit end the chain, not a missing file.
TEST(ApacheConfigRaw, DepthLimit) {
    TempDir dir;
    const int files = static_cast<int>(GTWApacheConfigFileRaw::kMaxIncludeDepth) + 10;
    for (int i = 0; i < files; ++i) {
        dir.write("f" + std::to_string(i), "Include f" + std::to_string(i + 1) + "\n");
    }
    GTWMsgCapture capture;
    GTWApacheConfigFileRaw raw(GTWLCPStringRef(dir.file("f0").c_str()),
                               GTWLCPStringRef((dir.path + "/").c_str()));
    uint32_t st = 0;
    EXPECT_TRUE(readAll(raw, dir.path, &st).empty());
    EXPECT_EQ(st, GTW_S_EOF);
    EXPECT_EQ(capture.count(kLoopMessage), 1u);
}

}  // namespace
