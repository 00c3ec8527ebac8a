/*
 * Links caller-supplied elements into a ring that closes through the list record itself. Small
 * helpers choose between the record's fields and an element's own links, so inserting and removing
 * need no special case for an empty list or for either end. Removal nulls the element's links, and
 * that mark is what dll_elem_unlisted and dll_elem_free test later. Nothing here locks, so callers
 * sharing a list must serialise their calls.
 */
#include "reverseproxy/utils/datastructures/dll_list.h"

#include <cstdlib>

#include "webruntime/webcore/xmalloc.h"

namespace {

// The anchor's address is that of the (first, last) pair; its links are read and written
// through the list record's own fields.
dll_elem* anchor(dll_list* list) {
    // The record ends after last, so the anchor has no data field behind it and must not be given
    // to dll_elem_get_data.
    return reinterpret_cast<dll_elem*>(&list->first);
}

dll_elem* next_of(dll_list* list, dll_elem* e) {
    return e == anchor(list) ? list->first : e->next;
}

dll_elem* prev_of(dll_list* list, dll_elem* e) {
    return e == anchor(list) ? list->last : e->prev;
}

void set_next(dll_list* list, dll_elem* e, dll_elem* to) {
    (e == anchor(list) ? list->first : e->next) = to;
}

void set_prev(dll_list* list, dll_elem* e, dll_elem* to) {
    (e == anchor(list) ? list->last : e->prev) = to;
}

}  // namespace

extern "C" dll_list* dll_list_new(void) {
    auto* list = static_cast<dll_list*>(xmalloc(sizeof(dll_list)));
    dll_list_init(list);
    return list;
}

// Does not look at elements already linked: on a filled list they are dropped, neither unlinked
// nor freed.
extern "C" dll_elem* dll_list_init(dll_list* list) {
    list->count = 0;
    list->first = anchor(list);
    list->last = anchor(list);
    return anchor(list);
}

extern "C" int dll_list_isempty(const dll_list* list) {
    return list->count == 0 ? 1 : 0;
}

extern "C" int32_t dll_list_count(const dll_list* list) {
    return list->count;
}

// Two null links mean "in no list", so this must not be used on a linked element, whose neighbours
// would still point at it.
extern "C" int dll_elem_init(dll_elem* elem, void* data) {
    elem->data = data;
    elem->next = nullptr;
    elem->prev = nullptr;
    return 0;
}

// Even a sole element has both links set, to the anchor, so null links cannot occur inside a list.
extern "C" int dll_elem_unlisted(const dll_elem* elem) {
    return elem->next == nullptr && elem->prev == nullptr ? 1 : 0;
}

extern "C" int dll_elem_free(dll_elem* elem) {
    if (!dll_elem_unlisted(elem)) {
        return -1;
    }
    std::free(elem);
    return 0;
}

extern "C" dll_elem* dll_elem_insert_head(dll_list* list, dll_elem* elem) {
    dll_elem* first = list->first;
    elem->prev = anchor(list);
    elem->next = first;
    // In an empty list first is the anchor, so this sets list->last and the new element becomes
    // both ends.
    set_prev(list, first, elem);
    list->first = elem;
    ++list->count;
    return elem;
}

extern "C" dll_elem* dll_elem_insert_tail(dll_list* list, dll_elem* elem) {
    dll_elem* last = list->last;
    elem->next = anchor(list);
    elem->prev = last;
    set_next(list, last, elem);
    list->last = elem;
    ++list->count;
    return elem;
}

extern "C" dll_elem* dll_elem_insert(dll_list* list, dll_elem* elem) {
    return dll_elem_insert_tail(list, elem);
}

extern "C" dll_elem* dll_elem_new(dll_list* list, void* data) {
    auto* elem = static_cast<dll_elem*>(xmalloc(sizeof(dll_elem)));
    dll_elem_init(elem, data);
    return dll_elem_insert_tail(list, elem);
}

// The element must be linked in this very list, because the count lowered is that of the list
// passed.
extern "C" dll_elem* dll_elem_remove(dll_list* list, dll_elem* elem) {
    if (elem == anchor(list)) {
        return nullptr;
    }
    // For a sole element both neighbours are the anchor, so these two calls point first and last
    // back at it.
    set_next(list, elem->prev, elem->next);
    set_prev(list, elem->next, elem->prev);
    elem->next = nullptr;
    elem->prev = nullptr;
    --list->count;
    return elem;
}

extern "C" void* dll_elem_get_data(const dll_elem* elem) {
    return elem != nullptr ? elem->data : nullptr;
}

extern "C" dll_elem* dll_list_first(dll_list* list) {
    return list->count == 0 ? nullptr : list->first;
}

extern "C" dll_elem* dll_list_last(dll_list* list) {
    return list->count == 0 ? nullptr : list->last;
}

// Gives null after the last element instead of exposing the anchor. Given the anchor of a filled
// list, it returns the first element.
extern "C" dll_elem* dll_list_next(dll_list* list, dll_elem* elem) {
    if (list->count > 0 && elem == list->last) {
        return nullptr;
    }
    return next_of(list, elem);
}

extern "C" dll_elem* dll_list_prev(dll_list* list, dll_elem* elem) {
    if (list->count > 0 && elem == list->first) {
        return nullptr;
    }
    return prev_of(list, elem);
}

// True on the last element itself, not only once a walk has passed it.
extern "C" int dll_list_at_end(dll_list* list, dll_elem* elem) {
    return elem == nullptr || next_of(list, elem) == anchor(list) ? 1 : 0;
}
