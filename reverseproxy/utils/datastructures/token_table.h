// A case-insensitive token table: tokens map to values, ASCII letters match in either case and,
// with the table's flag, '-' and '_' are the same character. Tokens are kept folded in a small
// open-addressed array keyed on the length and three folded bytes, so a look-up is one probe
// (rarely two) and one folded comparison, touching a few cache lines; it never allocates.
// Tables are filled once and read by any number of threads; token_table_free releases one that
// no thread reads any more.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct token_slot {
    const char* key;  // folded token (not NUL-terminated); null: free slot
    uint32_t length;
    uint32_t hash;
    uint64_t value;  // 0: none
};

struct token_table {
    uint32_t flag;  // nonzero: '-' and '_' are the same character
    uint32_t count;
    uint32_t mask;  // slot count - 1 (a power of two)
    token_slot* slots;
    uint64_t empty_value;    // the empty token's value
    unsigned char fold[256];  // byte -> the byte it matches as
};

token_table* token_table_create(void);
token_table* token_table_create2(uint32_t flag);
// Sets the token's value (an empty token: the root's); a later add replaces it.
void token_table_add_entry(token_table* table, const char* token, uint64_t value);
// The value of the node the bytes lead to, or 0.
uint64_t token_table_locate2(const token_table* table, const char* bytes, size_t length);
// Frees the table and its keys (not what the values point to); null is ignored.
void token_table_free(token_table* table);
}
