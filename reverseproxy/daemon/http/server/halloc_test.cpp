#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/server/request_context.h"

namespace {

size_t blocks(const h_s_t& c) {
    size_t n = 0;
    for (halloc_block* b = c.arena; b != nullptr; b = b->next) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(RequestArenaTest, BlockRule) {
    h_s_t c;
    std::memset(&c, 0, sizeof c);
    // Nothing taken from an empty arena still makes the first block.
    char* p0 = static_cast<char*>(halloc(&c, 0));
    ASSERT_EQ(blocks(c), 1u);
    EXPECT_EQ(p0, c.arena->memory);
    EXPECT_EQ(c.arena->free, HALLOC_BLOCK_SIZE);
    EXPECT_EQ(halloc(&c, 0), p0);
    // Sizes round up to 8; the next allocation follows.
    char* p1 = static_cast<char*>(halloc(&c, 3));
    char* p2 = static_cast<char*>(halloc(&c, 9));
    EXPECT_EQ(p1, p0);
    EXPECT_EQ(p2, p0 + 8);
    EXPECT_EQ(c.arena->free, HALLOC_BLOCK_SIZE - 24);
    // A text takes strlen + 8 rounded down to 8.
    char* s = halloc_strdup(&c, "abcdefgh");
    EXPECT_STREQ(s, "abcdefgh");
    EXPECT_EQ(c.arena->free, HALLOC_BLOCK_SIZE - 40);
    EXPECT_STREQ(halloc_strdup(&c, nullptr), "");
    // Too little room in the newest block: a new block; the older one is not searched.
    halloc(&c, c.arena->free - 8);
    EXPECT_EQ(blocks(c), 1u);
    halloc(&c, 16);
    EXPECT_EQ(blocks(c), 2u);
    halloc(&c, 8);
    EXPECT_EQ(blocks(c), 2u);
    halloc_free_all(&c);
    EXPECT_EQ(c.arena, nullptr);

    // 10241 bytes on an empty arena: a block of exactly 10248 bytes, then full.
    halloc(&c, 10241);
    ASSERT_EQ(blocks(c), 1u);
    EXPECT_EQ(c.arena->free, 0u);
    EXPECT_EQ(c.arena->next_free - c.arena->memory, 10248);
    // A 10240-character text needs 10248 bytes and gets its own block.
    std::string big(10240, 'x');
    char* t = halloc_strdup(&c, big.c_str());
    EXPECT_EQ(blocks(c), 2u);
    EXPECT_EQ(t, c.arena->memory);
    EXPECT_EQ(c.arena->free, 0u);
    EXPECT_EQ(std::string(t), big);
    halloc_free_all(&c);
    EXPECT_EQ(c.arena, nullptr);
    halloc_free_all(&c);
    halloc(&c, 1);
    EXPECT_EQ(blocks(c), 1u);
    halloc_free_all(&c);
}

TEST(RequestArenaTest, TextsNearTheBlockEnd) {
    // Texts copied into the last bytes of a block: a text whose rounded size fits stays in the
    // block, right after the previous allocation, whose bytes stay intact; one byte more takes a
    // new block. Lengths and offsets cover every position of a text against the block end.
    for (size_t free_left : {8u, 16u, 24u, 32u, 40u, 64u, 72u, 200u}) {
        for (size_t len = 0; len + 1 <= free_left + 9; ++len) {
            for (size_t skew = 0; skew < 32; skew += 7) {
                h_s_t c;
                std::memset(&c, 0, sizeof c);
                char* before = static_cast<char*>(halloc(&c, HALLOC_BLOCK_SIZE - free_left));
                std::memset(before, 'b', HALLOC_BLOCK_SIZE - free_left);
                std::string source(skew, '-');
                source += std::string(len, 'x');
                char* t = halloc_strdup(&c, source.c_str() + skew);
                bool fits = ((len + 8) & ~size_t{7}) <= free_left;
                EXPECT_EQ(blocks(c), fits ? 1u : 2u) << free_left << " " << len;
                EXPECT_EQ(t, fits ? before + (HALLOC_BLOCK_SIZE - free_left) : c.arena->memory);
                EXPECT_EQ(std::string(t), std::string(len, 'x'));
                EXPECT_EQ(std::string(before, HALLOC_BLOCK_SIZE - free_left),
                          std::string(HALLOC_BLOCK_SIZE - free_left, 'b'));
                halloc_free_all(&c);
            }
        }
    }
}

TEST(RequestArenaTest, TextsEndingAtAnUnmappedPage) {
    // Texts whose NUL sits in the last bytes before a page that is not mapped: the copy must
    // neither read into that page nor lose a byte, whatever the length (short, around the
    // copy's 32-byte steps and 256-byte window, across a page boundary, longer than a block),
    // and whatever the room left in the block.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 4;
    auto* base = static_cast<char*>(mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    char* guard = base + pages * page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    for (size_t len : {0u, 1u, 7u, 15u, 16u, 31u, 32u, 33u, 63u, 64u, 200u, 223u, 224u, 255u,
                       256u, 257u, 1000u, 4095u, 4096u, 12000u}) {
        for (size_t gap : {0u, 1u, 8u, 31u, 40u}) {  // bytes between the NUL and the page end
            for (size_t room : {HALLOC_BLOCK_SIZE, size_t{256}, size_t{48}}) {
                char* text = guard - gap - len - 1;
                std::memset(text, 'a' + static_cast<int>(len % 26), len);
                text[len] = '\0';
                h_s_t c;
                std::memset(&c, 0, sizeof c);
                halloc(&c, HALLOC_BLOCK_SIZE - room);
                char* copy = halloc_strdup(&c, text);
                ASSERT_EQ(std::strlen(copy), len) << len << " " << gap << " " << room;
                EXPECT_EQ(std::memcmp(copy, text, len + 1), 0);
                halloc_free_all(&c);
            }
        }
    }
    munmap(base, (pages + 1) * page);
}
