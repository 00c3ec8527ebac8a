// The settings derived from the loaded configuration items, and the checks that run on them
// together, in their fixed order (later steps read what earlier ones set). Errors end the
// process with status 1; warnings and notices let the start-up go on.
#pragma once

#include <set>
#include <string>

// Runs every derivation and check on the loaded settings (path: the configuration file).
void config_derive_settings(const char* path);

// Makes the five path items absolute against [server] server-root.
void config_make_paths_absolute();
// Splits a comma-separated method list into the set (a repeated piece replaces the earlier one).
void config_parse_method_list(const char* value, std::set<std::string>& methods);
