/*
 * Stores name/value pairs in a flat array in which a null name marks a free slot. Insertion takes
 * over the caller's pointers and uses the first free slot or grows the array; lookup scans from
 * the front, so the earliest of equal names wins. Lookup lends the stored value, while get and the
 * two dup functions hand out copies that the caller must free.
 */
#include "webruntime/webcore/nvlist.h"

#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/xmalloc.h"

namespace {

// Stops at the first equal name even if its value is null, so callers cannot tell a null value
// from a missing name.
char* find(nvlist* list, const char* name) {
    if (list == nullptr || list->items == nullptr || name == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        if (list->items[i].name != nullptr && strcmp(list->items[i].name, name) == 0) {
            return list->items[i].value;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" nvlist* nvlist_malloc(int32_t count) {
    if (count <= 0) {
        return nullptr;
    }
    auto* list = static_cast<nvlist*>(xmalloc(sizeof(nvlist)));
    list->count = count;
    // Zeroed memory gives each slot a null name, so the whole list starts out free.
    list->items = static_cast<nvlist_item*>(xcalloc(count, sizeof(nvlist_item)));
    return list;
}

extern "C" void nvlist_free(nvlist* list) {
    if (list == nullptr) {
        return;
    }
    for (int32_t i = 0; list->items != nullptr && i < list->count; ++i) {
        // A slot without a name counts as empty and its value is not released, so code that clears
        // a name must free the value itself.
        if (list->items[i].name != nullptr) {
            free(list->items[i].name);
            free(list->items[i].value);
        }
    }
    free(list->items);
    free(list);
}

// Keeps the given pointers without copying them and does not look for an equal name, so duplicates
// are added. It returns 1 only for a null list, and the texts then still belong to the caller.
extern "C" int nvlist_set(nvlist* list, char* name, char* value) {
    if (list == nullptr) {
        return 1;
    }
    for (int32_t i = 0; list->items != nullptr && i < list->count; ++i) {
        if (list->items[i].name == nullptr) {
            list->items[i].name = name;
            list->items[i].value = value;
            return 0;
        }
    }
    // No free slot: make room for four more and append the pair as one new slot.
    int32_t n = list->count < 0 ? 0 : list->count;
    // The count is widened to 64 bits before 4 is added, so the sum cannot overflow. A full list
    // of 2 gets memory for 6 slots but a count of 3; the other three lie beyond the count, out of
    // reach of the scans.
    list->items = static_cast<nvlist_item*>(
        xrealloc(list->items, (static_cast<uint64_t>(n) + 4) * sizeof(nvlist_item)));
    memset(list->items + n, 0, 4 * sizeof(nvlist_item));
    list->items[n].name = name;
    list->items[n].value = value;
    list->count = n + 1;
    return 0;
}

// On failure *value is set to null. On success it points into the list and must not be freed by
// the caller.
extern "C" int nvlist_lookup(nvlist* list, const char* name, char** value) {
    if (value == nullptr) {
        return 1;
    }
    *value = find(list, name);
    return *value == nullptr ? 1 : 0;
}

extern "C" int nvlist_get(nvlist* list, const char* name, char** value) {
    // Lookup also fails for a null value, so the copy below is made only from a real text.
    if (nvlist_lookup(list, name, value) != 0) {
        return 1;
    }
    *value = xstrdup(*value);
    return 0;
}

extern "C" nvlist_item* nvlist_items_dup(const nvlist* list) {
    if (list == nullptr || list->count <= 0) {
        return nullptr;
    }
    // Pairs are copied to the same index, and free slots stay zeroed and therefore free in the
    // copy.
    auto* items = static_cast<nvlist_item*>(xcalloc(list->count, sizeof(nvlist_item)));
    for (int32_t i = 0; list->items != nullptr && i < list->count; ++i) {
        if (list->items[i].name != nullptr) {
            items[i].name = xstrdup(list->items[i].name);
            items[i].value =
                list->items[i].value != nullptr ? xstrdup(list->items[i].value) : nullptr;
        }
    }
    return items;
}

extern "C" nvlist* nvlist_dup(const nvlist* list) {
    if (list == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<nvlist*>(xmalloc(sizeof(nvlist)));
    copy->count = list->count;
    copy->items = list->count >= 1 ? nvlist_items_dup(list) : nullptr;
    return copy;
}
