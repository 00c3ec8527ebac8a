// A text-keyed chained hash table, and the MIME-type table built on two of them. Each node
// owns a copy of its key; values belong to the caller (destroy can hand them to a routine).
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t (*hash_func_t)(const char* key);

struct hash_node {
    char* key;
    uint32_t hash;
    void* value;
    hash_node* next;
};

struct hash_table {
    uint32_t buckets;
    hash_node** table;
    hash_func_t hash;
};

// size × 3 / 2 buckets (at least 1, at most 2^32 - 1); returns 0.
int hash_table_create(hash_table** table, uint32_t size, hash_func_t hash);
// Sets *table to null, then frees every node (handing its value to free_value when given),
// the buckets and the table.
void hash_table_destroy(hash_table** table, void (*free_value)(void*));
// Adds at the front of its bucket: a newer node shadows an older one with the same key.
void hash_table_add(hash_table* table, const char* key, void* value);
// The value of the newest node with the key (case matters), or null.
void* hash_table_locate(hash_table* table, const char* key);
void hash_table_remove(hash_table* table, const char* key);
// Removes the first node (in bucket order) whose value is the pointer.
void hash_table_remove_obj(hash_table* table, void* value);
// 0 for null or ""; else h = h × 33 + byte (a signed 8-bit value), wrapping at 32 bits.
uint32_t path_hash_func(const char* text);

// MIME types: exact "type/subtype" entries, "type/*" wildcards and the "*/*" default.
struct mimetable {
    hash_table* exact;
    hash_table* wildcard;
    void* default_value;
};

mimetable* mimetable_new(uint32_t size);
void mimetable_delete(mimetable* table, void (*free_value)(void*));
// Stores the value under the pattern; a malformed pattern is logged and rejected with
// 0x38B9A1C3 in *status.
void mimetable_put(mimetable* table, const char* pattern, void* value, unsigned long* status);
// The value for a type (exact, then its family's wildcard, then the default); 0x38B9A1C5 for a
// null type or one without '/'. Types and patterns compare without case (ASCII); parameters
// must be stripped by the caller.
void* mimetable_get(mimetable* table, const char* type, unsigned long* status);
}
