// The synchronisation's reading of a remote "file cat -encode" answer: which answers carry a
// segment, which end the fetch and which stop it; the fetch of a whole file by several
// requests at a time, over a stand-in for the other server's file cat.
#include "reverseproxy/daemon/admin/server_cmds.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/webcore/base64.h"

namespace {

// Each case is one answer and what server_sync_segment must make of it. A lone "d::" and the
// end-of-file text both count as the end, while no line at all or two good lines are refused.
TEST(ServerSyncSegment, SegmentsEndsAndUnusableAnswers) {
    // The undecodable texts fail for different reasons: aGVsbG8 lacks its padding, aGV*bG8= has a
    // character outside the alphabet, a=== holds too few bits for one byte, and =aGVsbG8 has a
    // valid length but its padding in front.
    struct Case {
        std::vector<std::string> lines;
        bool ok;
        bool end;
        // The AAEC case gives its string an explicit length of 3, because its first byte is NUL
        // and a plain literal would come out empty.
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
        // Both outputs start with values that are wrong for a data segment, so a parser that
        // returns true without setting them fails the comparison below.
        std::string bytes = "stale";
        bool end = true;
        std::string what = c.lines.empty() ? "(none)" : c.lines[0];
        EXPECT_EQ(server_sync_segment(c.lines, &bytes, &end), c.ok) << what;
        // After a refusal the outputs are not compared, so this test promises callers nothing
        // about them.
        if (c.ok) {
            EXPECT_EQ(end, c.end) << what;
            EXPECT_EQ(bytes, c.bytes) << what;
        }
    }
}

// Answers as the other server's "file cat <file> <offset>:d:: -encode" gives them for a file of
// that content and segment length; `shortAt`, when set, is an offset whose answer lacks its last
// byte (a file that changed under the fetch).
struct RemoteFile {
    std::string content;
    size_t segment;
    // Requests use offsets from 0 up, so -1 matches none of them and leaves the answers whole.
    long long shortAt = -1;

    void answer(long long offset, std::vector<std::string>* lines) const {
        // An offset equal to the size is already the end: a 16-byte file answers offset 0 with 16
        // bytes and offset 16 with this text.
        if (offset >= static_cast<long long>(content.size())) {
            lines->push_back("Unexpected end of file /x/b.sync");
            return;
        }
        size_t n = std::min(segment, content.size() - static_cast<size_t>(offset));
        // With 16-byte segments and shortAt 80 this answer carries 15 bytes while offset 96 still
        // gets 16, so the answers disagree about where the file ends.
        if (offset == shortAt) {
            --n;
        }
        char* text = base64_std_encode(
            reinterpret_cast<const unsigned char*>(content.data() + offset),
            static_cast<uint32_t>(n));
        lines->push_back(std::string("d::") + text);
        free(text);
    }
};

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0 but byte 256 is 1792 + 1,
// which is 1 in eight bits. A segment stored 256 bytes off therefore shows up in the comparison.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(i * 7 + i / 251);
    }
    return s;
}

TEST(ServerSyncFetch, WholeFilesWithOneAndSeveralRequestsAtATime) {
    struct Case {
        const char* what;
        size_t size;
        size_t segment;
    } cases[] = {
        {"empty", 0, 16},
        {"one byte", 1, 16},
        {"shorter than a segment", 15, 16},
        {"exactly one segment", 16, 16},
        {"exactly seven segments", 7 * 16, 16},
        {"seven segments and a byte", 7 * 16 + 1, 16},
        {"many segments", 1000 * 16 + 5, 16},
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 4u}) {
            RemoteFile remote{pattern(c.size), c.segment};
            std::mutex lock;
            std::string local;
            auto ask = [&](long long offset, std::vector<std::string>* lines) {
                remote.answer(offset, lines);
            };
            auto store = [&](long long offset, const std::string& bytes) {
                // The fetch calls store from several threads, and they all write the one string.
                std::lock_guard<std::mutex> g(lock);
                // Segments may arrive out of order, so the string grows but never shrinks. If
                // offset 32 is stored before 16, it grows to 48 bytes and bytes 16 to 31 stay zero
                // until their own segment replaces them.
                if (local.size() < offset + bytes.size()) {
                    local.resize(offset + bytes.size());
                }
                local.replace(static_cast<size_t>(offset), bytes.size(), bytes);
                return true;
            };
            SyncFetchResult got = server_sync_fetch(ask, store, workers);
            EXPECT_EQ(got.kind, SyncFetchResult::kDone) << c.what << ", " << workers;
            EXPECT_TRUE(local == remote.content) << c.what << ", " << workers;
        }
    }
}

TEST(ServerSyncFetch, ContradictingAndUnusableAnswersAndFailedStoresStopIt) {
    const std::string content = pattern(40 * 16);
    // The content is 640 bytes in 40 segments. A short answer at 624 puts the end at 639, where
    // the remote still has one byte, so the fetch must look past a short last segment to notice. A
    // 15-byte first answer sets the length to 15, and the 16 bytes at offset 15 are then too long.
    struct Case {
        const char* what;
        long long shortAt;      // a segment one byte short there
        long long badAt;        // an error line instead of the segment there
        long long failStoreAt;  // the store of that offset fails
        SyncFetchResult::Kind kind;
    } cases[] = {
        {"a short segment in the middle", 5 * 16, -1, -1, SyncFetchResult::kInconsistent},
        {"the last segment short, its byte after it", 39 * 16, -1, -1,
         SyncFetchResult::kInconsistent},
        {"a short first segment, then more", 0, -1, -1, SyncFetchResult::kInconsistent},
        {"an error answer", -1, 3 * 16, -1, SyncFetchResult::kBadAnswer},
        {"an error answer first", -1, 0, -1, SyncFetchResult::kBadAnswer},
        {"a failed store", -1, -1, 12 * 16, SyncFetchResult::kStoreFailed},
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 4u}) {
            RemoteFile remote{content, 16, c.shortAt};
            auto ask = [&](long long offset, std::vector<std::string>* lines) {
                if (offset == c.badAt) {
                    lines->push_back("NTXAD1050E   The filename must not contain any path "
                                     "information.");
                } else {
                    remote.answer(offset, lines);
                }
            };
            auto store = [&](long long offset, const std::string&) {
                if (offset == c.failStoreAt) {
                    // errno belongs to the thread that called store, so the fetch has to pick it
                    // up there and carry it to the caller in error.
                    errno = ENOSPC;
                    return false;
                }
                return true;
            };
            SyncFetchResult got = server_sync_fetch(ask, store, workers);
            EXPECT_EQ(got.kind, c.kind) << c.what << ", " << workers;
            if (c.kind == SyncFetchResult::kBadAnswer) {
                // ASSERT leaves the test here when the count is wrong, so that lines[0] is not
                // read from an empty vector.
                ASSERT_EQ(got.lines.size(), 1u) << c.what;
                EXPECT_EQ(got.lines[0].compare(0, 10, "NTXAD1050E"), 0) << c.what;
            }
            if (c.kind == SyncFetchResult::kStoreFailed) {
                EXPECT_EQ(got.error, ENOSPC) << c.what;
            }
        }
    }
}

}  // namespace
