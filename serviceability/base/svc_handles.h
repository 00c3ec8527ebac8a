// Per-thread code-set and locale handles of the plug-in side. Each thread gets its own handle
// for the local code set and its own locale handle on first use; both are freed when the
// thread ends.
#pragma once

#include <cstdint>

#include "serviceability/nqs/nqs.h"

// The calling thread's handle for the operating system's local code set (null when it could not
// be made; conversions then use the text library's default code set).
nqs_cs_t gtwsvc_get_local_code_page();
// The calling thread's locale handle, made from the process language name; may be null.
nqs_loc_t gtwsvc_get_locale();
// The process language name (empty when the system gives none).
const char* gtwsvc_get_locale_name();
// The process-wide UTF-8 handle.
nqs_cs_t gtwsvc_get_utf8_code_page();
// Deletes the per-thread keys; no per-thread lookup may follow. Returns the threads status.
uint32_t gtwmsg_shutdown();

// Eager set-up used by the message start-up, in this order; each is skipped once done.
void gtwsvc_init_local_code_set();
void gtwsvc_init_process_language();
void gtwsvc_init_utf8_code_set();

// Failures of the set-up are reported through this hook, installed by the message start-up so
// that this library does not depend on the serviceability library: the status
// (GTW_STATUS_TEXT_LIBRARY_FAILED, "The %s system routine failed: system error code: %d"), the
// routine text and the library's code. Without a hook the message goes to standard error.
using gtwsvc_error_reporter_t = void (*)(uint32_t status, const char* routine, int code);
void gtwsvc_set_error_reporter(gtwsvc_error_reporter_t reporter);

inline constexpr uint32_t GTW_STATUS_TEXT_LIBRARY_FAILED = 0x35F02038;

// True once the local code-set set-up has run in this process.
bool gtwsvc_local_code_set_ready();
