// The address of a thread's own (thread_local) object, to keep once found. In a shared
// library the compiler finds the thread's storage through a library call, and makes that call
// again at each use of the object after any other call rather than keep the address: passing
// the address through here makes it a plain value the compiler keeps.
#pragma once

template <typename T>
inline T* thread_object(T* object) {
    asm("" : "+r"(object));
    return object;
}
