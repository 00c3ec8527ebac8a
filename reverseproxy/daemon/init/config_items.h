// The reverse proxy's configuration load: the main item table (every "[stanza] key" of the
// instance configuration file), the table of the five path items, the single-item loads that
// run before the main load, and the queries the configuration upgrade asks of the tables.
// The tables and the settings they fill belong to this module.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/init/config_settings.h"

// Creates the content tables' guard locks, loads both tables, derives the working settings and
// loads the ICAP servers and decision-information attributes; any failure ends the process.
void config_load(const char* path);
// Checks the file's stanza and entry names (config_check.h), loads both tables (exit status 1
// when the check finds an error or either load reports failure), then derives the settings.
void config_read_items(const char* path);
// Frees what config_load loaded beside the settings.
void config_unload();
// [logging] server-log, [server] unix-pid-file and [vexgard-config] instance-name (required)
// and [server] request-module-library (optional, may be null); a failing load ends the
// process with status 1, after the file's check when the required entry cannot be found. The
// three paths come back taken against [server] server-root when relative (config_root_path),
// as every path of the file.
char* config_get_server_log(const char* path);
char* config_get_pid_file(const char* path);
char* config_get_instance_name(const char* path);
char* config_get_request_module_library(const char* path);

// A relative path of the instance file taken against its server root (root, when not null and
// not empty); an absolute or empty path as it is. A malloc'ed copy (null for null).
char* config_root_path(const char* root, const char* value);

// True when the first main-table row of the stanza reads the stanza as a whole.
bool config_stanza_is_whole(const char* stanza);
// The optional flag of the stanza's first row when that row reads the whole stanza, else 0.
int config_stanza_is_optional(const char* stanza);
// The optional flag of the row (stanza, key), compared exactly; 0 when there is none.
int config_item_is_optional(const char* stanza, const char* key);

// Logs NTXWA0306E with the text "[stanza]key", then the line naming the file and the entry's
// line (vx_config_log_place); the process ends with status 1.
[[noreturn]] void config_report_bad_item(const char* stanza, const char* key);
// Logs NTXWA0306E with "[stanza] key = value" and the entry's line; the process ends with
// status 1.
[[noreturn]] void config_report_bad_value(const char* stanza, const char* key, const char* value);
// Logs NTXWA0306E with the given text, then the line of the entry it is about (the first entry
// of the key, of that value when one is given; the stanza when the key is null; nothing when
// the stanza is null); the process ends with status 1.
[[noreturn]] void config_report_error(const char* text, const char* stanza = nullptr,
                                      const char* key = nullptr, const char* value = nullptr);

// The tables themselves.
config_item* config_main_items();
uint32_t config_main_item_count();
config_item* config_path_items();
uint32_t config_path_item_count();
