// A case-insensitive token trie: one node per byte with 256 child links. Both case forms of a
// letter (and, with the table's flag, '-' and '_') link to the same node, so a look-up is one
// step a byte with no folding and no allocation. Tables are never freed.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct token_node {
    token_node* child[256];
    uint64_t value;  // 0: none
};

struct token_table {
    token_node root;
    uint32_t flag;  // nonzero: '-' and '_' are the same character
};

token_table* token_table_create(void);
token_table* token_table_create2(uint32_t flag);
// Sets the token's value (an empty token: the root's); a later add replaces it.
void token_table_add_entry(token_table* table, const char* token, uint64_t value);
// The value of the node the bytes lead to, or 0.
uint64_t token_table_locate2(const token_table* table, const char* bytes, size_t length);
}
