/*
 * Keeps values under text keys in chained buckets, and builds on that a lookup of media types. A
 * key's hash picks its bucket, and lookup and removal share one search that yields the link to a
 * node, so a node can be cut out without tracking its predecessor. The media-type part holds one
 * table for full types and one for families, both keyed by lower-cased text because the tables
 * themselves compare case. A lookup tries the full type, then the family, then the default.
 * Nothing here locks, so callers that share a table must serialize their changes.
 */
#include "reverseproxy/utils/datastructures/hash_table.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Each failure has two numbers: one is returned in *status, the other identifies the log message.
constexpr unsigned long kBadPattern = 0x38B9A1C3;
constexpr uint32_t kBadPatternLog = 0x38B9A1C2;
constexpr unsigned long kBadType = 0x38B9A1C5;
constexpr uint32_t kBadTypeLog = 0x38B9A1C4;

// Media types compare without case: the table keeps and looks up ASCII-lower-cased texts.
std::string lower_ascii(const char* text, size_t n) {
    // Folding by hand keeps the result independent of the locale and leaves bytes beyond ASCII as
    // they are.
    std::string out(text, n);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The modulo needs at least one bucket, which hash_table_create ensures.
hash_node** bucket_of(hash_table* t, uint32_t hash) {
    return &t->table[hash % t->buckets];
}

// The link that points at the first node with the key, or null.
hash_node** find_link(hash_table* t, const char* key) {
    // Comparing the stored hash first spares most text comparisons. New nodes go in at the front,
    // so the first match is the newest.
    uint32_t h = t->hash(key);
    for (hash_node** link = bucket_of(t, h); *link != nullptr; link = &(*link)->next) {
        if ((*link)->hash == h && std::strcmp((*link)->key, key) == 0) {
            return link;
        }
    }
    return nullptr;
}

// Frees the node and its key but not the value. Afterwards *link is the node's successor, or null.
void unlink_node(hash_node** link) {
    hash_node* node = *link;
    *link = node->next;
    std::free(node->key);
    std::free(node);
}

}  // namespace

extern "C" int hash_table_create(hash_table** table, uint32_t size, hash_func_t hash) {
    // In 64 bits: size × 3 would wrap in 32.
    uint64_t buckets = static_cast<uint64_t>(size == 0 ? 1 : size) * 3 / 2;
    if (buckets == 0) {
        buckets = 1;
    }
    // A plain cast would keep just the low 32 bits and could turn a huge request into a tiny
    // table.
    if (buckets > UINT32_MAX) {
        buckets = UINT32_MAX;
    }
    auto* t = static_cast<hash_table*>(xmalloc(sizeof(hash_table)));
    t->buckets = static_cast<uint32_t>(buckets);
    // The zeroed array makes each bucket an empty chain, which the walks rely on to stop.
    t->table = static_cast<hash_node**>(xcalloc(buckets, sizeof(hash_node*)));
    t->hash = hash;
    *table = t;
    return 0;
}

extern "C" void hash_table_destroy(hash_table** table, void (*free_value)(void*)) {
    hash_table* t = *table;
    *table = nullptr;
    if (t == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < t->buckets; ++i) {
        hash_node* node = t->table[i];
        while (node != nullptr) {
            // Read before the node is freed, since the link lives inside it.
            hash_node* next = node->next;
            if (free_value != nullptr) {
                free_value(node->value);
            }
            std::free(node->key);
            std::free(node);
            node = next;
        }
    }
    std::free(t->table);
    std::free(t);
}

// No search for an equal key is made. After adding "a" twice, one removal uncovers the older value
// again.
extern "C" void hash_table_add(hash_table* table, const char* key, void* value) {
    auto* node = static_cast<hash_node*>(xmalloc(sizeof(hash_node)));
    node->key = xstrdup(key);
    node->hash = table->hash(key);
    node->value = value;
    hash_node** bucket = bucket_of(table, node->hash);
    node->next = *bucket;
    *bucket = node;
}

// Null can mean an absent key or a stored null value.
extern "C" void* hash_table_locate(hash_table* table, const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    hash_node** link = find_link(table, key);
    return link != nullptr ? (*link)->value : nullptr;
}

extern "C" void hash_table_remove(hash_table* table, const char* key) {
    if (key == nullptr) {
        return;
    }
    if (hash_node** link = find_link(table, key)) {
        unlink_node(link);
    }
}

extern "C" void hash_table_remove_obj(hash_table* table, void* value) {
    for (uint32_t i = 0; i < table->buckets; ++i) {
        for (hash_node** link = &table->table[i]; *link != nullptr; link = &(*link)->next) {
            if ((*link)->value == value) {
                unlink_node(link);
                // The walk must end here: the node is gone and *link may now be null, which the
                // loop's step would dereference.
                return;
            }
        }
    }
}

extern "C" uint32_t path_hash_func(const char* text) {
    uint32_t h = 0;
    if (text == nullptr) {
        return 0;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        // The casts sign-extend the byte, so the result is the same whether plain char is signed
        // or not. "ab" gives 97 × 33 + 98 = 3299, and byte 0xE9 adds -23 modulo 2^32.
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

extern "C" mimetable* mimetable_new(uint32_t size) {
    auto* t = static_cast<mimetable*>(xmalloc(sizeof(mimetable)));
    hash_table_create(&t->exact, size, path_hash_func);
    hash_table_create(&t->wildcard, size, path_hash_func);
    t->default_value = nullptr;
    return t;
}

// A value stored under two patterns is handed to free_value twice, so a freeing routine needs
// distinct values.
extern "C" void mimetable_delete(mimetable* table, void (*free_value)(void*)) {
    if (table == nullptr) {
        return;
    }
    hash_table_destroy(&table->exact, free_value);
    hash_table_destroy(&table->wildcard, free_value);
    std::free(table);
}

extern "C" void mimetable_put(mimetable* table, const char* pattern, void* value,
                              unsigned long* status) {
    *status = 0;
    const char* slash = pattern != nullptr ? std::strchr(pattern, '/') : nullptr;
    if (slash != nullptr) {
        std::string type = lower_ascii(pattern, static_cast<size_t>(slash - pattern));
        std::string lowered = lower_ascii(pattern, std::strlen(pattern));
        const char* subtype = slash + 1;
        bool star_type = type == "*";
        bool star_subtype = std::strcmp(subtype, "*") == 0;
        if (star_type && star_subtype) {
            table->default_value = value;
            return;
        }
        if (!star_type && !type.empty() && *subtype != '\0') {
            if (star_subtype) {
                hash_table_add(table->wildcard, type.c_str(), value);
            } else {
                hash_table_add(table->exact, lowered.c_str(), value);
            }
            return;
        }
    }
    VRWEB_LOG(nsupper_svc_handle, WNS_S_MIMETYPE, VRW_SVC_ERROR, kBadPatternLog, "%s",
              pattern != nullptr ? pattern : "");
    *status = kBadPattern;
}

// "Image/PNG" is looked up as "image/png", then as "image", then falls to the default. Null with a
// zero status means that nothing matched and no default is set.
extern "C" void* mimetable_get(mimetable* table, const char* type, unsigned long* status) {
    *status = 0;
    if (type == nullptr) {
        VRWEB_LOG(nsupper_svc_handle, WNS_S_MIMETYPE, VRW_SVC_ERROR, kBadTypeLog, "%s", "");
        *status = kBadType;
        return nullptr;
    }
    // The type lower-cased; short ones (nearly all) on the stack.
    size_t len = std::strlen(type);
    char small[128];
    std::string large;
    char* lowered = small;
    // The terminator needs a byte too: 127 characters still fit on the stack, 128 do not.
    if (len >= sizeof small) {
        large.resize(len);
        lowered = large.data();
    }
    for (size_t i = 0; i < len; ++i) {
        char c = type[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lowered[len] = '\0';
    // An entry whose value is null counts as a miss, and the search goes on to the family.
    if (void* v = hash_table_locate(table->exact, lowered)) {
        return v;
    }
    char* slash = std::strchr(lowered, '/');
    if (slash == nullptr) {
        *status = kBadType;
        return nullptr;
    }
    // The family: the lowered text cut at its slash.
    *slash = '\0';
    const char* family = lowered;
    if (void* v = hash_table_locate(table->wildcard, family)) {
        return v;
    }
    return table->default_value;
}
