// The address of a thread's own (thread_local) object, to keep once found. In a shared
// library the compiler finds the thread's storage through a library call, and makes that call
// again at each use of the object after any other call rather than keep the address: passing
// the address through here makes it a plain value the compiler keeps.
#pragma once

// For a thread_local of a library the program loads when it starts (never by dlopen), such as
// libvxdaemon.so and libvrweb.so: initial-exec storage lies at a fixed offset from the thread
// pointer, reached without the dynamic loader's look-up (__tls_get_addr) at each function's
// first use of it and of its guard.
#define KS_STARTUP_TLS __attribute__((tls_model("initial-exec")))

template <typename T>
inline T* thread_object(T* object) {
    asm("" : "+r"(object));
    return object;
}

// A thread's spare object, kept for reuse by its next request and deleted when the thread
// ends. Each user declares its own thread_local of it.
template <typename T>
struct spare_object {
    T* object = nullptr;
    ~spare_object() { delete object; }
};
