// Statistics components of the trace, statistics and audit library.
//
// A statistics component is published on a trace component's record with a
// descriptor of call-backs. The library (on command: ks_stats_on, _off, _reset,
// ks_stats_report) calls them with the descriptor's context: on/off switch the
// counting, reset zeroes the counters, get fills up to max_records records.
// Texts that a record hands over go back through free_text after printing.
// After ks_stats_unregister_component returns, no call-back is called again.
// A call-back must not call the statistics operations of its own component.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vraudutl/trace.h"

inline constexpr uint32_t KS_STATS_S_OK = 0;
inline constexpr uint32_t KS_STATS_S_BAD_HANDLE = 0x308FA005;  // as KS_TRACE_S_BAD_HANDLE
inline constexpr uint32_t KS_STATS_S_BAD_ARGUMENT = 0x308FA006;
inline constexpr uint32_t KS_STATS_S_EXISTS = 0x308FA007;          // a component is published on it
inline constexpr uint32_t KS_STATS_S_NOT_REGISTERED = 0x308FA008;  // nothing published on it
inline constexpr uint32_t KS_STATS_S_NO_MEMORY = 0x308FA009;

// Label kinds (field kind).
inline constexpr uint32_t KS_STATS_LABEL_MSGID = 0;  // label.message_id: a catalogue message
inline constexpr uint32_t KS_STATS_LABEL_GIVEBACK =
    1;                                                // label.format, handed to free_text after use
inline constexpr uint32_t KS_STATS_LABEL_FORMAT = 2;  // label.format, stays valid
// Value types (field value_type).
inline constexpr uint32_t KS_STATS_VALUE_INT = 0;   // value.integer
inline constexpr uint32_t KS_STATS_VALUE_TEXT = 2;  // value.text, handed to free_text after use

// One counter's record. The label is a printf format with one conversion for
// the value (%d/%i/%u/%x/%X/%o with an optional l or ll, or %s for a text).
struct ks_stats_record_t {
    uint32_t kind;
    union {
        const char* format;
        uint32_t message_id;
    } label;
    uint32_t value_type;
    union {
        int32_t integer;
        char* text;
    } value;
};
static_assert(sizeof(ks_stats_record_t) == 32);
static_assert(offsetof(ks_stats_record_t, label) == 8);
static_assert(offsetof(ks_stats_record_t, value_type) == 16);
static_assert(offsetof(ks_stats_record_t, value) == 24);

typedef void (*ks_stats_switch_fn)(void* context);
typedef void (*ks_stats_get_fn)(void* context, ks_stats_record_t* records, uint32_t* count);
typedef void (*ks_stats_free_fn)(void* context, void* text);

// The component descriptor; any call-back may be null.
struct ks_stats_component_t {
    void* context;
    ks_stats_switch_fn on;
    ks_stats_switch_fn off;
    ks_stats_switch_fn reset;
    ks_stats_get_fn get;
    uint32_t max_records;
    ks_stats_free_fn free_text;
};
static_assert(sizeof(ks_stats_component_t) == 56);
static_assert(offsetof(ks_stats_component_t, max_records) == 40);
static_assert(offsetof(ks_stats_component_t, free_text) == 48);

// Publishes a component on a trace record; the descriptor is copied.
uint32_t ks_stats_register_component(ks_trace_component_public* handle,
                                     const ks_stats_component_t* descriptor);

// The short form: a context, a reset call-back that returns a status, a read
// call-back and the number of counters; no on, off or free call-backs.
typedef uint32_t (*ks_stats_reset_status_fn)(void* context);
uint32_t ks_stats_register_component(ks_trace_component_public* handle, void* context,
                                     ks_stats_reset_status_fn reset, ks_stats_get_fn read,
                                     uint32_t counters);

// Withdraws the component; waits for a call-back that is running.
uint32_t ks_stats_unregister_component(ks_trace_component_public* handle);

uint32_t ks_stats_on(ks_trace_component_public* handle);
uint32_t ks_stats_off(ks_trace_component_public* handle);
uint32_t ks_stats_reset(ks_trace_component_public* handle);

// Asks the component for its records and prints them, one line each:
// "<component> <formatted label>". The text is a heap text that the caller
// frees with free().
uint32_t ks_stats_report(ks_trace_component_public* handle, char** text);

// Gives the format text of a message-id label (kind 0); null when unknown.
// Without a resolver, or when it gives null, the line shows "msg 0x%08x" and
// the value.
typedef const char* (*ks_stats_label_resolver_fn)(uint32_t message_id);
void ks_stats_set_label_resolver(ks_stats_label_resolver_fn resolver);
