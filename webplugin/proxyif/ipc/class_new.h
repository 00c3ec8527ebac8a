// Creation of objects whose class takes its memory from a class memory manager
// (GTWClassMemMgr): none, instead of a failed assertion or an exception, when the manager does
// not exist or has no block left.
#pragma once

#include <cstdint>
#include <new>

template <class T, class... A>
T* gtw_class_new(A&&... args) {
    if (T::m_allocator == nullptr)
        return nullptr;
    void* block = T::operator new(sizeof(T));
    return block != nullptr ? ::new (block) T(static_cast<A&&>(args)...) : nullptr;
}

// A message factory's createMsg for a class of its own memory manager: 0x35F0200C when none
// can be made.
template <class T, class M>
uint32_t gtw_class_create(M** message) {
    *message = gtw_class_new<T>();
    return *message != nullptr ? 0u : 0x35F0200Cu;
}
