// The growable buffer: growth amounts, lines, moves, searches, replacements and numbers.
#include "reverseproxy/utils/datastructures/expbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns one expbuf for the length of a test. The text constructor appends the bytes without a
// terminator, so write_offset equals the text's length, and data() starts at byte 0 whatever
// read_offset says, so bytes already read still show.
struct Buf {
    expbuf b{};
    explicit Buf(uint64_t capacity = 0) { expbuf_new(&b, capacity); }
    explicit Buf(const std::string& data) {
        expbuf_new(&b, 0);
        expbuf_append(&b, data.data(), data.size());
    }
    ~Buf() { expbuf_free(&b); }
    std::string data() const { return std::string(b.data, b.write_offset); }
};

}  // namespace

TEST(Expbuf, GrowthAddsTheRoundedAmount) {
    Buf a;
    expbuf_append(&a.b, "x", 1);
    EXPECT_EQ(a.b.size, 1024u);
    Buf full(1024);
    std::string k(1024, 'k');
    expbuf_append(&full.b, k.data(), k.size());
    EXPECT_EQ(full.b.size, 1024u);
    // One byte over 1024, so the amount added rounds up to 2048.
    std::string more(1025, 'm');
    expbuf_append(&full.b, more.data(), more.size());
    EXPECT_EQ(full.b.size, 3072u);  // 1024 + 2048, not the rounded total
    EXPECT_EQ(full.data(), k + more);
    // An empty append leaves the offset at 1024 + 1025 = 2049.
    expbuf_append(&full.b, "", 0);
    EXPECT_EQ(full.b.write_offset, 2049u);
}

TEST(Expbuf, SetClearAndPrepend) {
    Buf a;
    expbuf_setstring(&a.b, "abc");
    // setstring counts the terminator, so "abc" takes 4 bytes and a null text, stored as an empty
    // one, takes 1.
    EXPECT_EQ(a.b.write_offset, 4u);
    EXPECT_EQ(a.data(), std::string("abc", 4));
    expbuf_setstring(&a.b, nullptr);
    EXPECT_EQ(a.b.write_offset, 1u);
    expbuf_clear(&a.b, 5000);
    EXPECT_EQ(a.b.size, 5120u);
    EXPECT_EQ(a.b.write_offset, 0u);

    Buf p("world");
    // The read offset keeps its number when data is put in front: 2 meant the 'r' of "world" and
    // afterwards means the first 'l' of "hello".
    p.b.read_offset = 2;
    expbuf_prepend(&p.b, "hello ", 6);  // grows: the old data lands behind the gap
    EXPECT_EQ(p.data(), "hello world");
    EXPECT_EQ(p.b.read_offset, 2u);
    expbuf_prepend(&p.b, ">", 1);  // fits: shifted in place
    EXPECT_EQ(p.data(), ">hello world");
}

TEST(Expbuf, ReadLine) {
    struct Case {
        std::string data;
        uint64_t size;
        std::vector<std::pair<int64_t, std::string>> lines;  // length and text
        std::vector<int> complete;
    };
    // A return of -1 marks the end of the data. A size of 3 leaves room for two characters and the
    // terminator, so "abcd" arrives in two pieces and just the second is complete. "\r\n" and
    // "\n\r" each end one line, while "\r\r" ends two and yields an empty line between them.
    const Case cases[] = {
        {"ab\r\ncd", 16, {{2, "ab"}, {2, "cd"}, {-1, ""}}, {1, 1, 0}},
        {"abcd\n", 3, {{2, "ab"}, {2, "cd"}, {-1, ""}}, {0, 1, 0}},
        {"a\n\rb\r\rc", 16, {{1, "a"}, {1, "b"}, {0, ""}, {1, "c"}}, {1, 1, 1, 1}},
        {"ab\r", 16, {{2, "ab"}, {-1, ""}}, {1, 0}},
        {"", 16, {{-1, ""}}, {0}},
    };
    for (const Case& c : cases) {
        Buf b(c.data);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // The filler shows that the -1 call also writes an empty text.
            char line[16] = "junk";
            int complete = -1;
            EXPECT_EQ(expbuf_readline(&b.b, line, c.size, &complete), c.lines[i].first)
                << c.data << " #" << i;
            EXPECT_EQ(std::string(line), c.lines[i].second) << c.data << " #" << i;
            EXPECT_EQ(complete, c.complete[i]) << c.data << " #" << i;
        }
    }
    Buf skip("first line\nsecond");
    // Without an output buffer the line is skipped: 10 characters are reported and the offset also
    // passes the newline.
    EXPECT_EQ(expbuf_readline(&skip.b, nullptr, 0, nullptr), 10);
    EXPECT_EQ(skip.b.read_offset, 11u);
}

TEST(Expbuf, MoveData) {
    Buf b("0123456789");
    b.b.read_offset = 5;
    // "6789" moves down by 4, and the read offset drops by the same 4, from 5 to 1.
    expbuf_move_data(&b.b, b.b.data + 2, b.b.data + 6);  // drop "2345"
    EXPECT_EQ(b.data(), "016789");
    EXPECT_EQ(b.b.read_offset, 1u);
    expbuf_move_data(&b.b, b.b.data + 3, b.b.data + 1);  // upward: nothing happens
    EXPECT_EQ(b.data(), "016789");
    // Here the read offset would fall below zero (1 - 6), so it stops at 0.
    expbuf_move_data(&b.b, b.b.data, b.b.data + b.b.write_offset);  // from the end: empty
    EXPECT_EQ(b.b.write_offset, 0u);
    EXPECT_EQ(b.b.read_offset, 0u);
}

TEST(ExpbufDeathTest, PointerErrorsFailTheAssertion) {
    Buf b("abc");
    EXPECT_DEATH(expbuf_move_data(&b.b, b.b.data, b.b.data + 4), "src");
    EXPECT_DEATH(expbuf_find(&b.b, "a", 1, 4), "window");
    EXPECT_DEATH(expbuf_replace(&b.b, b.b.data + 2, 5, "x", 1), "old_length");
    // The huge counters make the sum with 100 wrap, which tests the check without allocating such
    // a buffer.
    expbuf big{UINT64_MAX - 10, UINT64_MAX - 10, 0, nullptr};
    EXPECT_DEATH(expbuf_grow(&big, 100), "overflow");
}

TEST(Expbuf, FindReplaceAndNumbers) {
    Buf b("abc");
    EXPECT_EQ(expbuf_find(&b.b, "bc", 2, 0), b.b.data + 1);  // ends at the window's end
    EXPECT_EQ(expbuf_find(&b.b, "bc", 2, 2), nullptr);
    EXPECT_EQ(expbuf_find(&b.b, "abcd", 4, 0), nullptr);
    EXPECT_EQ(expbuf_find(&b.b, "", 0, 0), nullptr);
    // Bytes before the read offset are outside the search, so 'a' is no longer found.
    b.b.read_offset = 1;
    EXPECT_EQ(expbuf_find(&b.b, "a", 1, 0), nullptr);

    Buf r("hello world");
    expbuf_replace(&r.b, r.b.data + 6, 5, "there, everyone", 15);
    EXPECT_EQ(r.data(), "hello there, everyone");
    expbuf_replace(&r.b, r.b.data, 6, "", 0);
    EXPECT_EQ(r.data(), "there, everyone");

    // A number counts once another byte follows it: " 42" ending with the data is not found, and
    // the read offset stays at 0. On success the offset stops on the byte after the digits, 3 for
    // " 42 ".
    struct Num {
        std::string data;
        int found;
        long value;
        uint64_t read_after;
    };
    const Num nums[] = {
        {" 42 ", 1, 42, 3}, {" 42", 0, 0, 0}, {"   ", 0, 0, 0},
        {"-7\t", 1, -7, 2}, {"x1 ", 0, 0, 0},
    };
    for (const Num& n : nums) {
        Buf nb(n.data);
        // The 99s prove that both outputs are written even when nothing is found.
        long value = 99;
        int found = 99;
        expbuf_extract_longint(&nb.b, &value, &found);
        EXPECT_EQ(found, n.found) << n.data;
        EXPECT_EQ(value, n.value) << n.data;
        EXPECT_EQ(nb.b.read_offset, n.read_after) << n.data;
    }
    Buf rd("abcdef");
    char out[4];
    EXPECT_EQ(expbuf_read(&rd.b, out, 4), 4u);
    EXPECT_EQ(expbuf_read(&rd.b, out, 4), 2u);
    EXPECT_EQ(std::string(out, 2), "ef");
}
