// The synchronisation's reading of a remote "file cat -encode" answer: which answers carry a
// segment, which end the fetch and which stop it.
#include "reverseproxy/daemon/admin/server_cmds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ServerSyncSegment, SegmentsEndsAndUnusableAnswers) {
    struct Case {
        std::vector<std::string> lines;
        bool ok;
        bool end;
        std::string bytes;
    } cases[] = {
        {{"d::aGVsbG8="}, true, false, "hello"},
        {{"d::AAEC"}, true, false, std::string("\0\1\2", 3)},
        {{"d::"}, true, true, ""},
        {{"Unexpected end of file /x/y.sync"}, true, true, ""},
        {{}, false, false, ""},
        {{"d::aGVsbG8=", "d::aGVsbG8="}, false, false, ""},
        {{"NTXAD1050E   The filename must not contain any path information."}, false, false, ""},
        {{"d::aGVsbG8"}, false, false, ""},
        {{"d::aGV*bG8="}, false, false, ""},
        {{"d::a==="}, false, false, ""},
        {{"d::=aGVsbG8"}, false, false, ""},
    };
    for (const Case& c : cases) {
        std::string bytes = "stale";
        bool end = true;
        std::string what = c.lines.empty() ? "(none)" : c.lines[0];
        EXPECT_EQ(server_sync_segment(c.lines, &bytes, &end), c.ok) << what;
        if (c.ok) {
            EXPECT_EQ(end, c.end) << what;
            EXPECT_EQ(bytes, c.bytes) << what;
        }
    }
}

}  // namespace
