// The instance configuration file the daemon runs on: its path, set once by the daemon's
// configuration load on the start-up thread and read without locks afterwards by the rooms
// that read further stanzas of the file themselves (quality of protection, toolkit attribute
// overrides).
#pragma once

#include <cstdint>

// The path, or null before the configuration is loaded.
const char* vx_config_file_path();
void vx_set_config_file_path(const char* path);

// The line that follows a message about an entry of that file: the file and the entry's line
// (config_log_item_place of webruntime/webcore/config_item.h), logged with attr's severity and
// actions. An entry of a whole stanza is found by its value too.
void vx_config_log_place(const char* stanza, const char* key, const char* value, uint32_t attr);
