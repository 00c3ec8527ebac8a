// Transaction log: a process collects, per thread, the numbered events and data items of one
// transaction (one request) for a named component, and writes them as one line to the
// component's file when the transaction is finalised. Components are registered by name; a
// name registered again answers the same component. The on/off switch and the directory come
// from the settings file (platform/ksutil): [kstranslog] enabled (a switch word, default off)
// and [kstranslog] directory (default <install root>/log); the file is
// <directory>/<component name>.translog, one line per transaction:
//   <seconds.microseconds> tid=<thread> events=<n>@<us>,... items=<i>:<value>,...
// where <us> is the microseconds since the transaction's first event, a number item is
// written in decimal and a text item in double quotes with '"', '\\' and bytes outside
// 0x20-0x7E written as \xHH. Records belong to the thread that made them; the component
// handle may be shared by every thread.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

struct ks_trans_component_t;
typedef ks_trans_component_t* ks_trans_handle_t;

// The component of that name (made on first use); null when name is null or empty.
ks_trans_handle_t ks_trans_register_component(const char* name);
// Drops one registration; the file closes with the last one. *handle becomes null.
void ks_trans_deregister_component(ks_trans_handle_t* handle);
// 1 when transactions of the component are collected.
int ks_trans_component_is_enabled(ks_trans_handle_t handle);
// Adds an event to the calling thread's transaction of the component.
void ks_trans_record_event(ks_trans_handle_t handle, uint32_t event);
// Adds a text item; length -1 means up to the terminating NUL.
void ks_trans_record_data_string(ks_trans_handle_t handle, uint32_t index, const char* text,
                                 int32_t length);
void ks_trans_record_data_number(ks_trans_handle_t handle, uint32_t index, uint64_t number);
// Writes the calling thread's transaction of the component and starts a new one.
void ks_trans_finalize_transaction(ks_trans_handle_t handle);
}

// A set of transactions in collection of the caller's. A thread that runs several requests in
// turn (each on a fiber of its own, switched while one waits) gives each its set, so that the
// events and items of one request never go into another's line. While a set is in use the
// calling thread's record calls and finalisations go to it; null: the thread's own set again.
struct ks_trans_records;
ks_trans_records* ks_trans_records_new();
// Also stops its use by the calling thread.
void ks_trans_records_delete(ks_trans_records* records);
void ks_trans_use_records(ks_trans_records* records);

// Re-reads the switch and directory (tests change the settings between cases).
void ks_trans_reload_settings();

// The switch as last read: 1 on, 0 off, -1 not read yet.
extern std::atomic<int> ks_trans_switch;

// False only when the switch was read and is off: then every record call does nothing, so a
// caller on a hot path may skip them.
inline bool ks_trans_maybe_on() {
    return ks_trans_switch.load(std::memory_order_acquire) != 0;
}

// Most events and items one transaction keeps; further ones are counted as dropped.
inline constexpr uint32_t KS_TRANS_MAX_ENTRIES = 256;
