// Message routing of the configuration code. Every message of the stanza API, the item
// loader, the schemas and the configuration manager passes through gtwcfg_log. An installed
// sink receives the formatted text. Otherwise the message goes through the plug-in's message
// front end (gtwmsg_log) to the serviceability routing once the message start-up has
// registered the catalogue of its code; before that it is written to standard error.
#pragma once

#include <cstdarg>
#include <cstdint>

// Which catalogue a message belongs to.
enum gtwcfg_log_handle {
    GTWCFG_LOG_PLUGIN = 0,  // the plug-in catalogue, codes 0x35F02nnn
    GTWCFG_LOG_CONFIG = 1,  // the configuration programs' catalogue, codes 0x35E1Ennn
};

// Severities as the serviceability attributes carry them.
enum { GTWCFG_SEV_ERROR = 0x20, GTWCFG_SEV_WARNING = 0x30 };

// Sub-components used here.
enum { GTWCFG_SUB_COMMON = 0, GTWCFG_SUB_CONFIG = 3 };

using gtwcfg_log_sink = void (*)(int handle, int subcomp, int severity, uint32_t msgid,
                                 const char* text);

// Installs a sink (null restores the default routing); returns the previous one, null for
// the default.
gtwcfg_log_sink gtwcfg_set_log_sink(gtwcfg_log_sink sink);

// Logs message msgid; fmt is its text with the arguments as the caller passes them (narrow
// texts for "%s"). Where the catalogue text takes a wide text ("%S") at a place where fmt
// has "%s", the routed message gets the argument converted.
void gtwcfg_log_withfile(const char* file, int line, int handle, int subcomp, int severity,
                         uint32_t msgid, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));

#define gtwcfg_log(...) gtwcfg_log_withfile(__FILE__, __LINE__, __VA_ARGS__)

// As gtwcfg_log_withfile, for a caller that takes the message's arguments itself.
void gtwcfg_vlog_withfile(const char* file, int line, int handle, int subcomp, int severity,
                          uint32_t msgid, const char* fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));

// True when a key names a secret whose value must never be printed: the name contains
// "password" or "pwd" (any case), or it is the audit key "audit-session-id-key".
bool gtwcfg_is_secret_key(const char* key);

// The text to print for a key's value: "********" for a secret key with a value.
const char* gtwcfg_printable_value(const char* key, const char* value);
