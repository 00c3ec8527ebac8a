#include <gtest/gtest.h>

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
