// Environment helpers for variables that hold ';'-separated search paths, and the
// directory in which the web security runtime is installed.
#pragma once

extern "C" {
int envtools_putenv(const char* name, const char* value);
const char* envtools_getenv(const char* name);
int envtools_prepend_path(const char* name, const char* entry);
int envtools_append_path(const char* name, const char* entry);

// The runtime's installation directory, read once per process; the text belongs to the
// runtime. Ends the process when the directory is unknown.
const char* get_zozurovu_install_dir();
}
