// The instance configuration file the daemon runs on: its path, set once by the daemon's
// configuration load on the start-up thread and read without locks afterwards by the rooms
// that read further stanzas of the file themselves (quality of protection, toolkit attribute
// overrides).
#pragma once

// The path, or null before the configuration is loaded.
const char* vx_config_file_path();
void vx_set_config_file_path(const char* path);
