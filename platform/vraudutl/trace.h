// Trace components of the trace, statistics and audit library.
//
// A component is a dotted name ("kswebgtw.session") with a level, 0 = off.
// Registration hands out one record per name for the life of the process; the
// record's first field is the component's live level, which callers test before
// they call ks_trace. Levels can be changed from outside a running program
// through the trace settings file (read at start and again on SIGHUP) and the
// environment; see README.md.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

// Status codes of the trace operations.
inline constexpr uint32_t KS_TRACE_S_OK = 0;
// The registration did not happen yet (the library is shut down until the next
// ks_trace_init); try again at the next use.
inline constexpr uint32_t KS_TRACE_S_PENDING = 0x308FA001;
// The name is not a usable component name (empty, over 1024 characters, or
// holding blanks or other than printable ASCII).
inline constexpr uint32_t KS_TRACE_S_BAD_NAME = 0x308FA002;
// ks_trace_get_handle: no component of that name is registered.
inline constexpr uint32_t KS_TRACE_S_NOT_FOUND = 0x308FA003;
// The name is registered already. Never returned: a repeated registration
// gives 0 and the same record. Callers may still test for it.
inline constexpr uint32_t KS_TRACE_S_EXISTS = 0x308FA004;
// The record is null or was not handed out by this library.
inline constexpr uint32_t KS_TRACE_S_BAD_HANDLE = 0x308FA005;
// A null out-argument.
inline constexpr uint32_t KS_TRACE_S_BAD_ARGUMENT = 0x308FA006;

struct ks_trace_component_public {
    std::atomic<uint32_t> level;  // current level, kept up to date by the library
    const char* name;             // the component's name, owned by the library
};

// Prepares the library for the process under the program name (which trace
// lines carry) and reads the trace settings. Calls nest: each one needs a
// ks_trace_shutdown. A registration before the first call starts the library
// by itself with the process's own name.
uint32_t ks_trace_init(const char* program_name);
// Ends one ks_trace_init; the last one stops the SIGHUP watcher, closes the
// trace file and silences ks_trace until the next ks_trace_init. Records stay
// valid.
uint32_t ks_trace_shutdown();

// The record of the name: 0 and the same record for the same name, also after
// ks_trace_unregister_component. A new component starts at the level the
// settings give its name, else 0.
uint32_t ks_trace_register_component(const char* name, ks_trace_component_public** record);
// The record of a registered name; KS_TRACE_S_NOT_FOUND otherwise.
uint32_t ks_trace_get_handle(const char* name, ks_trace_component_public** record);
// Takes the name out of ks_trace_get_handle's reach; the record stays valid.
uint32_t ks_trace_unregister_component(ks_trace_component_public* record);

uint32_t ks_trace_set_level(ks_trace_component_public* record, uint32_t level);
// The same; the agent argument is accepted and not used.
uint32_t ks_trace_set_level_with_agent(ks_trace_component_public* record, uint32_t level,
                                       uint32_t agent);

// Writes one trace line for the component when level is at most the
// component's level. The line: UTC time, program, process and thread id,
// component, level, file:line and the text; trailing line feeds of the text
// are dropped and other control characters (except tab) are written as
// escapes, so every call gives exactly one line.
void ks_trace(ks_trace_component_public* record, const char* file, int line, uint32_t level,
              const char* format, ...) __attribute__((format(printf, 5, 6)));
void ks_vtrace(ks_trace_component_public* record, const char* file, int line, uint32_t level,
               const char* format, va_list args) __attribute__((format(printf, 5, 0)));

// Reads the trace settings again and reopens the output, as SIGHUP does. For
// programs that handle SIGHUP themselves (see KS_TRACE_NO_SIGHUP).
uint32_t ks_trace_reload();
