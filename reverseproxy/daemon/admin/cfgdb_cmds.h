// "cfgdb export file path=<file>" and "cfgdb import file path=<file>" move a server's
// configuration between servers as one stanza-format archive: the entries of the daemon's
// configuration file that [cfg-db-cmd:entries] selects ("stanza::entry = include|exclude",
// wildcard patterns, the first matching rule decides, [meta-info] always exported and never
// imported) and, as base64 chunks of 1024 bytes, the files [cfg-db-cmd:files] names ("file =
// <path>" or "file = cfg(<stanza>::<entry>)").
//
// Obfuscated values travel as "obfuscated_value::" and the base64 of the value encrypted with
// the archive value key, the text of the owner-only file [server] cfgdb-value-key-file; an
// import seals them under this server's own obfuscation key.
//
// An import checks the archive's version and server type and opens every value and chunk
// before it writes anything; it keeps each file it replaces as "<file>.bak", replaces files by
// rename from a new owner-only file beside them, and puts the old ones back when a later
// replacement fails. With [server] cfgdb-archive on it first saves the current configuration
// as etc/archive/<instance>/config_<time>.db, never over an existing archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CommandHandler;

// Registers export, then import; both read their rules from the configuration file here,
// once. 0.
uint32_t registerCfgdbCmds(CommandHandler* handler);

// A new archive's path in dir: <prefix><%y-%m-%d_%H-%M-%S>.db, with "-1" to "-99" before
// ".db" when archives of that second exist already (an archive is never overwritten); the
// missing parent directories are made. 0, 0x38cf0097 when the time cannot be formatted, or
// 0x38ad52f8 (logged with the path).
uint32_t cfgdb_archive_path(const std::string& dir, const char* prefix, std::string* path);

// The automatic archives' directory: <instance dir>etc/archive/<instance name>.
std::string cfgdb_archive_dir();

// Checks an archive's text as the import would, without writing anything: 0 when it parses
// and every chunk is base64 of at most 1025 bytes, else the import's status.
uint32_t cfgdb_check_archive(const std::string& text);
