// A doubly linked ring list with an anchor: the list record's (first, last) pair stands for
// the ring's anchor element, so the first element's previous link and the last element's
// next link point at it, and an empty list's links point at it too. Elements and lists belong
// to the caller; the list never owns an element's data.
#pragma once

#include <cstdint>

extern "C" {

struct dll_elem {
    dll_elem* next;
    dll_elem* prev;
    void* data;
};

struct dll_list {
    int32_t count;
    dll_elem* first;
    dll_elem* last;
};

dll_list* dll_list_new(void);
dll_elem* dll_list_init(dll_list* list);  // returns the anchor
int dll_list_isempty(const dll_list* list);
int32_t dll_list_count(const dll_list* list);
int dll_elem_init(dll_elem* elem, void* data);
int dll_elem_unlisted(const dll_elem* elem);
// Frees an unlinked element (0); a linked one is left alone (-1).
int dll_elem_free(dll_elem* elem);
dll_elem* dll_elem_insert_head(dll_list* list, dll_elem* elem);
dll_elem* dll_elem_insert_tail(dll_list* list, dll_elem* elem);
dll_elem* dll_elem_insert(dll_list* list, dll_elem* elem);  // at the tail
dll_elem* dll_elem_new(dll_list* list, void* data);         // a new element at the tail
// Unlinks the element; null (and no change) for the anchor.
dll_elem* dll_elem_remove(dll_list* list, dll_elem* elem);
void* dll_elem_get_data(const dll_elem* elem);
dll_elem* dll_list_first(dll_list* list);
dll_elem* dll_list_last(dll_list* list);
dll_elem* dll_list_next(dll_list* list, dll_elem* elem);
dll_elem* dll_list_prev(dll_list* list, dll_elem* elem);
int dll_list_at_end(dll_list* list, dll_elem* elem);
}
