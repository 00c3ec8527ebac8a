// Whether the build runs under ThreadSanitizer. Tests that misuse a mutex on purpose (to see
// the misuse reported as an error) skip that part there: the sanitizer stops the program at
// the misuse itself.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KS_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_THREAD_SANITIZER 1
#endif
#endif
#ifndef KS_THREAD_SANITIZER
#define KS_THREAD_SANITIZER 0
#endif
