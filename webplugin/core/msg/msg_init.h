// Message start-up of a plug-in program: registers the plug-in's message tables and
// sub-component tables with the serviceability library, adds the plug-in's catalogue directory
// to the catalogue search path and sets up the text handles; companions that fetch and format
// catalogue messages in a given locale as UTF-8, and the runtime's shutdown.
#pragma once

#include <cstdint>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/base/gtw_printf.h"

// 1 on success (at once when already done), 0 on failure. programPath: the program's path
// (its base name is the program name); utf8Default: make UTF-8 the text library's default.
int gtwmsg_init(const char* programPath, int utf8Default);
// Registers one more message table and its sub-component table; requires gtwmsg_init.
uint32_t gtwmsg_init_catalog(const char* component, ks_svc_subcomponent* table,
                             const ks_msg_table_entry* messages, uint32_t count,
                             dce_svc_handle_t* handle, uint32_t* status);
// Adds the plug-in's catalogue directory to NLSPATH unless it is there: 0, or 1 on failure.
int init_nlspath();
// The message text in UTF-8: from the catalogue of the locale (the caller frees it with
// ks_free, *callerFrees 1) or from the built-in tables (*callerFrees 0); null when neither.
// The locale "C" never consults a catalogue.
char* gtwmsg_get_utf8_locale_msg(uint32_t id, const char* locale, int* callerFrees,
                                 uint32_t* status);
// The message formatted with the arguments, in UTF-8; freed with gtwmsg_free (the printf
// family's release, declared with it).
char* gtwmsg_utf8_locale_sprintf(uint32_t id, const char* locale, ...);
// Ends the runtime's per-thread state; no per-thread lookup may follow.
void gtw_shutdown();
