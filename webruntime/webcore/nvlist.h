// Small slot arrays of name/value text pairs with first-free-slot insertion and exact-name
// lookup. The list owns every name and value stored in it (heap texts released with free).
#pragma once

#include <cstdint>

extern "C" {

struct nvlist_item {
    char* name;  // null: free slot
    char* value;
};

struct nvlist {
    int32_t count;
    nvlist_item* items;
};

nvlist* nvlist_malloc(int32_t count);
void nvlist_free(nvlist* list);
int nvlist_set(nvlist* list, char* name, char* value);
int nvlist_get(nvlist* list, const char* name, char** value);
int nvlist_lookup(nvlist* list, const char* name, char** value);
nvlist_item* nvlist_items_dup(const nvlist* list);
nvlist* nvlist_dup(const nvlist* list);
}
