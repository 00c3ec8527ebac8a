// The commands on junction data as a whole: "jmt load" and "jmt clear" reload or empty the
// junction mapping table; "jdb export file path=<file>" writes every junction of the running
// server into one archive, "jdb import file path=<file>" creates the archive's junctions after
// the value replacements of [jdb-cmd:replace] (junction name = old value|new value, read once
// when the handler is built).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "reverseproxy/daemon/admin/admin_cmd.h"

using JdbSubstitutions = std::map<std::string, std::map<std::string, std::string>>;

// Registers "jmt load" and "jmt clear"; 0.
uint32_t registerJmtCmds(CommandHandler* handler);
// Registers "jdb export" and "jdb import"; 0.
uint32_t registerJdbCmds(CommandHandler* handler);

// The replacements of the configuration file's [jdb-cmd:replace]; an entry without "|" is
// logged and skipped.
JdbSubstitutions jdb_read_substitutions(const char* configFile);
