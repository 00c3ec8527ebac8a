/*
 * Stores tokens by open addressing with linear probing. Adding and looking up both fold bytes
 * through the table's own map, hash them and step from the hash's slot until a match or a free
 * slot. Entries are not removed one by one, so a free slot proves a token absent. The empty token
 * bypasses the array and lives in its own field. Adding may replace the array, so it must not
 * overlap look-ups.
 */
#include "reverseproxy/utils/datastructures/token_table.h"

#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kInitialSlots = 64;

// Hash of a folded token from its length and its first, middle and last bytes.
inline uint32_t token_hash(const unsigned char* fold, const char* bytes, size_t length) {
    if (length == 0) {
        return 0;
    }
    auto at = [&](size_t i) { return static_cast<uint32_t>(fold[static_cast<unsigned char>(bytes[i])]); };
    uint32_t key = static_cast<uint32_t>(length) ^ (at(0) << 8) ^ (at(length / 2) << 16) ^
                   (at(length - 1) << 24);
    return key * 0x9E3779B1u;
}

// The hash's low 7 bits depend only on the length, so they are shifted out before masking.
inline size_t slot_of(uint32_t hash, uint32_t mask) { return (hash >> 7) & mask; }

bool matches(const token_table* t, const token_slot& s, uint32_t hash, const char* bytes,
             size_t length) {
    if (s.hash != hash || s.length != length) {
        return false;
    }
    // The stored key is already folded, so only the caller's bytes go through the map.
    for (size_t i = 0; i < length; ++i) {
        if (t->fold[static_cast<unsigned char>(bytes[i])] != static_cast<unsigned char>(s.key[i])) {
            return false;
        }
    }
    return true;
}

// Expects a free slot, or the loop would not end, and a key not yet present. The key pointer is
// copied, not the text.
void place(token_slot* slots, uint32_t mask, const token_slot& s) {
    size_t i = slot_of(s.hash, mask);
    while (slots[i].key != nullptr) {
        i = (i + 1) & mask;
    }
    slots[i] = s;
}

// Keeps the array at most a quarter full, so probes stay short.
void grow_if_needed(token_table* t) {
    // With 64 slots the 16th key still fits (16 * 4 = 64); the 17th gives 68 and doubles the array
    // to 128.
    if ((t->count + 1) * 4 <= t->mask + 1) {
        return;
    }
    uint32_t slots = (t->mask + 1) * 2;
    auto* fresh = static_cast<token_slot*>(xcalloc(slots, sizeof(token_slot)));
    for (uint32_t i = 0; i <= t->mask; ++i) {
        if (t->slots[i].key != nullptr) {
            place(fresh, slots - 1, t->slots[i]);
        }
    }
    std::free(t->slots);
    t->slots = fresh;
    t->mask = slots - 1;
}

}  // namespace

extern "C" token_table* token_table_create(void) {
    return token_table_create2(0);
}

extern "C" token_table* token_table_create2(uint32_t flag) {
    auto* t = static_cast<token_table*>(xcalloc(1, sizeof(token_table)));
    t->flag = flag;
    t->mask = kInitialSlots - 1;
    t->slots = static_cast<token_slot*>(xcalloc(kInitialSlots, sizeof(token_slot)));
    for (int c = 0; c < 256; ++c) {
        t->fold[c] = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a')
                                          : static_cast<unsigned char>(c);
    }
    if (flag != 0) {
        t->fold[static_cast<unsigned char>('_')] = '-';
    }
    return t;
}

extern "C" void token_table_add_entry(token_table* table, const char* token, uint64_t value) {
    size_t length = std::strlen(token);
    if (length == 0) {
        table->empty_value = value;
        return;
    }
    uint32_t hash = token_hash(table->fold, token, length);
    for (size_t i = slot_of(hash, table->mask); table->slots[i].key != nullptr;
         i = (i + 1) & table->mask) {
        if (matches(table, table->slots[i], hash, token, length)) {
            table->slots[i].value = value;
            return;
        }
    }
    // Runs only for a new token, and before place(), because growth changes the mask and the
    // slots.
    grow_if_needed(table);
    auto* key = static_cast<char*>(xmalloc(length));
    for (size_t i = 0; i < length; ++i) {
        key[i] = static_cast<char>(table->fold[static_cast<unsigned char>(token[i])]);
    }
    place(table->slots, table->mask, token_slot{key, static_cast<uint32_t>(length), hash, value});
    ++table->count;
}

extern "C" uint64_t token_table_locate2(const token_table* table, const char* bytes,
                                        size_t length) {
    if (length == 0) {
        return table->empty_value;
    }
    uint32_t hash = token_hash(table->fold, bytes, length);
    for (size_t i = slot_of(hash, table->mask); table->slots[i].key != nullptr;
         i = (i + 1) & table->mask) {
        if (matches(table, table->slots[i], hash, bytes, length)) {
            return table->slots[i].value;
        }
    }
    return 0;
}

extern "C" void token_table_free(token_table* table) {
    if (table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i <= table->mask; ++i) {
        // Free slots hold null, which free() ignores.
        std::free(const_cast<char*>(table->slots[i].key));
    }
    std::free(table->slots);
    std::free(table);
}
