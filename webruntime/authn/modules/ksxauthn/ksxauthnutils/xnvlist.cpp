// The name/value list and the attribute list of the external-authentication interface. A list
// made with room for n has n empty entries; a set fills the first empty one and only then
// grows the array by one.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"
#include "webruntime/webcore/utf8.h"

namespace {

// The first matching entry wins, and entries with a null name are skipped because they are only
// spare room. The result points into the list's own array, so it holds only until a set grows the
// array. A null list or a null name finds nothing.
const xnvlist_item* find_item(const xnvlist* list, const char* name, bool ignore_case) {
    if (list == nullptr || name == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        const xnvlist_item& it = list->items[i];
        if (it.name == nullptr) {
            continue;
        }
        if (ignore_case ? vrw_utf8_stricmp(it.name, name) == 0 : strcmp(it.name, name) == 0) {
            return &it;
        }
    }
    return nullptr;
}

char* dup_text(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

}  // namespace

extern "C" {

// With n of 0 or less the list is still valid: count is 0 and items is null, which the realloc in
// xnvlist_set accepts. The count is set only after the array exists, so a reader can't walk past a
// null array. Zeroed memory is what marks the n entries as empty.
xnvlist* xnvlist_malloc(int32_t n) {
    auto* list = static_cast<xnvlist*>(calloc(1, sizeof(xnvlist)));
    if (list == nullptr) {
        return nullptr;
    }
    if (n > 0) {
        list->items = static_cast<xnvlist_item*>(calloc(static_cast<size_t>(n), sizeof(xnvlist_item)));
        if (list->items == nullptr) {
            free(list);
            return nullptr;
        }
        list->count = n;
    }
    return list;
}

// Each name and value is freed on its own, so whatever xnvlist_set stored must be a separate
// malloc or strdup block that nobody else frees. Spare entries hold nulls, which free ignores.
void xnvlist_free(xnvlist* list) {
    if (list == nullptr) {
        return;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        free(list->items[i].name);
        free(list->items[i].value);
    }
    free(list->items);
    free(list);
}

int xnvlist_set(xnvlist* list, char* name, void* value, int32_t size) {
    // A null value is refused only with size 0, since that size means the length has to be
    // measured with strlen.
    if (list == nullptr || (value == nullptr && size == 0)) {
        return 1;
    }
    // The terminator counts towards the size, so "abc" is stored with size 4.
    if (size == 0) {
        size = static_cast<int32_t>(strlen(static_cast<const char*>(value)) + 1);
    }
    // Spare entries are already in the count, so filling one leaves it unchanged: room for 4 and
    // three sets still gives 4, and a fifth set grows it to 5.
    for (int32_t i = 0; i < list->count; ++i) {
        xnvlist_item& it = list->items[i];
        if (it.name == nullptr) {
            it = {name, value, size};
            return 0;
        }
    }
    // The result goes into a separate pointer because a failed realloc leaves the old array alive,
    // and the list must keep it. Growth may move the array of entries but not the name and value
    // blocks, so a value handed out by xnvlist_lookup survives it.
    auto* grown = static_cast<xnvlist_item*>(
        realloc(list->items, (static_cast<size_t>(list->count) + 1) * sizeof(xnvlist_item)));
    if (grown == nullptr) {
        return 1;
    }
    list->items = grown;
    list->items[list->count++] = {name, value, size};
    return 0;
}

// Both outputs are cleared before the search, so after a failure the caller reads null and 0. The
// lookup functions below leave their outputs alone when they fail. On success the caller frees the
// copy.
int xnvlist_get(const xnvlist* list, const char* name, void** value, int32_t* size) {
    *value = nullptr;
    *size = 0;
    const xnvlist_item* it = find_item(list, name, false);
    if (it == nullptr) {
        return 1;
    }
    // A size of 0 or less still gets a one-byte block, so success hands out a block even when
    // there is nothing to copy.
    void* copy = malloc(it->size > 0 ? static_cast<size_t>(it->size) : 1);
    if (copy == nullptr) {
        return 1;
    }
    if (it->size > 0 && it->value != nullptr) {
        memcpy(copy, it->value, static_cast<size_t>(it->size));
    }
    *value = copy;
    *size = it->size;
    return 0;
}

// The caller must not free what it gets here: the value still belongs to the list and lasts until
// the list is freed.
int xnvlist_lookup(const xnvlist* list, const char* name, void** value, int32_t* size) {
    const xnvlist_item* it = find_item(list, name, false);
    if (it == nullptr) {
        return 1;
    }
    *value = it->value;
    *size = it->size;
    return 0;
}

// Unlike xnvlist_get this treats the value as text and stops at its first zero byte. A stored
// "abc" of size 4 gives n = 3 and a block of 4 bytes, while *size still reports the stored 4.
int xnvlist_caselookup(const xnvlist* list, const char* name, void** value, int32_t* size) {
    const xnvlist_item* it = find_item(list, name, true);
    if (it == nullptr || it->value == nullptr) {
        return 1;
    }
    // A text copy: at most size bytes of the value, always terminated.
    size_t n = it->size > 0 ? strnlen(static_cast<const char*>(it->value), static_cast<size_t>(it->size)) : 0;
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        return 1;
    }
    memcpy(copy, it->value, n);
    copy[n] = '\0';
    *value = copy;
    // For a stored size of 0 or less the copy is an empty text and the caller's *size keeps its
    // earlier content.
    if (it->size > 0) {
        *size = it->size;
    }
    return 0;
}

// Only the array is returned, so the caller must take the count from the source list. Null stands
// both for an empty list and for a failed array allocation, which is why xnvlist_dup tests the
// count before calling.
xnvlist_item* xnvlist_items_dup(const xnvlist* list) {
    if (list == nullptr || list->count <= 0) {
        return nullptr;
    }
    auto* items = static_cast<xnvlist_item*>(calloc(static_cast<size_t>(list->count), sizeof(xnvlist_item)));
    if (items == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        const xnvlist_item& from = list->items[i];
        // An empty entry stays empty at the same position, so the copy has the same count and the
        // same spare room.
        items[i].name = dup_text(from.name);
        items[i].size = from.size;
        if (from.value != nullptr && from.size > 0) {
            items[i].value = malloc(static_cast<size_t>(from.size));
            // A failed value allocation ends the process, whereas a failed array allocation above
            // is reported as null.
            if (items[i].value == nullptr) {
                fputs("Not enough system memory.\n", stderr);
                abort();
            }
            memcpy(items[i].value, from.value, static_cast<size_t>(from.size));
        }
    }
    return items;
}

xnvlist* xnvlist_dup(const xnvlist* list) {
    if (list == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<xnvlist*>(calloc(1, sizeof(xnvlist)));
    if (copy == nullptr) {
        return nullptr;
    }
    if (list->count > 0) {
        copy->items = xnvlist_items_dup(list);
        if (copy->items == nullptr) {
            free(copy);
            return nullptr;
        }
        copy->count = list->count;
    }
    return copy;
}

// A negative n becomes an empty list, so the cast to the unsigned count is reached only with a
// positive number.
xattr* xattr_malloc(int32_t n) {
    auto* list = static_cast<xattr*>(calloc(1, sizeof(xattr)));
    if (list == nullptr) {
        return nullptr;
    }
    if (n > 0) {
        list->items = static_cast<xattr_item*>(calloc(static_cast<size_t>(n), sizeof(xattr_item)));
        if (list->items == nullptr) {
            free(list);
            return nullptr;
        }
        list->count = static_cast<uint32_t>(n);
    }
    return list;
}

void xattr_free(xattr* list) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        free(list->items[i].name);
        free(list->items[i].value);
    }
    free(list->items);
    free(list);
}

// On 0 the list owns name and value and later frees them; on 1 they remain the caller's. A null
// value is accepted here, because no length has to be measured.
int xattr_set(xattr* list, char* name, char* value) {
    if (list == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->items[i].name == nullptr) {
            list->items[i] = {name, value};
            return 0;
        }
    }
    auto* grown = static_cast<xattr_item*>(
        realloc(list->items, (static_cast<size_t>(list->count) + 1) * sizeof(xattr_item)));
    if (grown == nullptr) {
        return 1;
    }
    list->items = grown;
    list->items[list->count++] = {name, value};
    return 0;
}

// Since 0 does not tell whether the name was found, a caller has to preset *value and look at it
// afterwards. A null name ends the loop at once and also answers 0 with *value untouched.
int xattr_get(const xattr* list, const char* name, char** value) {
    if (list == nullptr) {
        return 1;
    }
    for (uint32_t i = 0; name != nullptr && i < list->count; ++i) {
        if (list->items[i].name != nullptr && strcmp(list->items[i].name, name) == 0) {
            *value = list->items[i].value;
            break;
        }
    }
    return 0;
}

xattr_item* xattr_items_dup(const xattr* list) {
    if (list == nullptr || list->count == 0) {
        return nullptr;
    }
    auto* items = static_cast<xattr_item*>(calloc(list->count, sizeof(xattr_item)));
    if (items == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        const xattr_item& from = list->items[i];
        items[i].name = dup_text(from.name);
        items[i].value = dup_text(from.value);
        // A null copy is an error only where the source had a text. The unwinding runs up to and
        // including i, since that item may be half filled; its missing part is null and harmless
        // to free.
        if ((from.name != nullptr && items[i].name == nullptr) ||
            (from.value != nullptr && items[i].value == nullptr)) {
            for (uint32_t j = 0; j <= i; ++j) {
                free(items[j].name);
                free(items[j].value);
            }
            free(items);
            return nullptr;
        }
    }
    return items;
}

xattr* xattr_dup(const xattr* list) {
    if (list == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<xattr*>(calloc(1, sizeof(xattr)));
    if (copy == nullptr) {
        return nullptr;
    }
    // An empty list must not reach xattr_items_dup, whose null answer would look like a failed
    // allocation.
    if (list->count > 0) {
        copy->items = xattr_items_dup(list);
        if (copy->items == nullptr) {
            free(copy);
            return nullptr;
        }
        copy->count = list->count;
    }
    return copy;
}

// Base 16 takes the digits with or without "0x" and stops at the first other character, so "0x1fz"
// gives 0x1f. Text without digits gives 0, the same as a null text or "0x0". Values beyond 64 bits
// become the largest uint64_t.
uint64_t xauthn_util_entry_to_creds(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    return strtoull(text, nullptr, 16);
}

void* xauthn_util_entry_to_pointer(const char* text) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(xauthn_util_entry_to_creds(text)));
}

}  // extern "C"
