/*
 * Runs the line editor on small files in temporary directories and compares the complete output
 * text. One test walks a table of inputs, changes and expected outputs; the other covers the calls
 * before setFiles, a missing input and editing in place.
 */
#include "webplugin/core/file/line_file_editor.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/file/test_util.h"

using gtwtest::readFile;
using gtwtest::TempDir;

namespace {

enum Kind { kInsert, kDelete, kReplace };

struct Change {
    Kind kind;
    int line;
    const char* text;
};

// The name identifies the failing row in the assertion messages.
struct Case {
    const char* name;
    std::string input;
    std::vector<Change> changes;
    std::string output;
};

TEST(LineFileEditor, ChangesOfTheTable) {
    std::string longLine = std::string(300, 'z') + "\n";
    const Case cases[] = {
        {"insert at line 1", "a\nb\n", {{kInsert, 1, "new"}}, "new\na\nb\n"},
        {"two insertions keep their order",
         "a\nb\n",
         {{kInsert, 2, "x"}, {kInsert, 2, "y\n"}},
         "a\nx\ny\nb\n"},
        {"insertion and deletion replace the line",
         "a\nb\nc\n",
         {{kDelete, 2, nullptr}, {kInsert, 2, "B"}},
         "a\nB\nc\n"},
        {"deletion beyond the end", "a\nb\n", {{kDelete, 3, nullptr}}, "a\nb\n"},
        {"insertion beyond the end", "a\nb\nc\n", {{kInsert, 10, "end"}}, "a\nb\nc\n\nend\n"},
        {"empty insertion", "a\n", {{kInsert, 1, ""}}, "a\n"},
        {"last replacement wins", "a\nb\n", {{kReplace, 1, "r1"}, {kReplace, 1, "r2"}}, "r2\nb\n"},
        {"changes out of order",
         "1\n2\n3\n4\n",
         {{kReplace, 4, "four"}, {kDelete, 1, nullptr}, {kInsert, 3, "2.5"}},
         "2\n2.5\n3\nfour\n"},
        {"a 300-byte line counts twice",
         "a\n" + longLine + "b\n",
         {{kDelete, 2, nullptr}},
         "a\n" + longLine.substr(255) + "b\n"},
    };
    // Changes are added in table order, which need not be line order, so the rows also exercise
    // the sorting in addChange.
    for (const auto& c : cases) {
        TempDir dir;
        std::string in = dir.write("in.conf", c.input);
        std::string out = dir.file("out.conf");
        GTWLineFileEditor ed;
        ASSERT_EQ(ed.setFiles(in.c_str(), out.c_str()), 0u);
        for (const auto& ch : c.changes) {
            auto& list = ch.kind == kInsert   ? ed.insertions()
                         : ch.kind == kDelete ? ed.deletions()
                                              : ed.replacements();
            ASSERT_EQ(ed.addChange(ch.line, ch.text, list), 0u);
        }
        ASSERT_EQ(ed.write(), 0u) << c.name;
        EXPECT_EQ(readFile(out), c.output) << c.name;
        // The output is a separate file here, so the input must come through unchanged; the second
        // write below depends on that too.
        EXPECT_EQ(readFile(in), c.input) << c.name;
        ASSERT_EQ(ed.write(), 0u);  // the changes stay recorded
        EXPECT_EQ(readFile(out), c.output) << c.name;
    }
}

TEST(LineFileEditor, StatesAndFiles) {
    TempDir dir;
    GTWLineFileEditor ed;
    GTWStringRef ref;
    EXPECT_EQ(ed.write(), GTWLFE_S_NOT_INIT);
    EXPECT_EQ(ed.getInputFile(&ref), GTWLFE_S_NOT_INIT);
    // The capture has to exist before the failing write for the open message to be found in it.
    gtwtest::CapturedLog log;
    ASSERT_EQ(ed.setFiles(dir.file("missing").c_str(), dir.file("out").c_str()), 0u);
    EXPECT_EQ(ed.getOutputFile(&ref), 0u);
    EXPECT_EQ(std::string(ref.getData(), ref.getLen()), dir.file("out"));
    EXPECT_EQ(ed.write(), GTWLFE_S_FILE_OPEN);
    EXPECT_TRUE(log.has(0x35E1E0E9));
    // write opens the input before it creates anything, so a missing input leaves no output
    // behind.
    EXPECT_NE(access(dir.file("out").c_str(), F_OK), 0);
    // Editing a file in place: the output replaces it only when complete.
    std::string p = dir.write("same.conf", "a\nb\n");
    // Input and output are the same path: the old content is read to its end and closed before the
    // new file is renamed over it.
    GTWLineFileEditor same;
    same.setFiles(p.c_str(), p.c_str());
    same.addChange(2, "B", same.replacements());
    ASSERT_EQ(same.write(), 0u);
    EXPECT_EQ(readFile(p), "a\nB\n");
}

}  // namespace
