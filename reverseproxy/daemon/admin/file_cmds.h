// "file cat" hands a segment of a file to the client, as ASCII text or base64 (the server
// synchronisation fetches remote files with it), and "file delete" removes a file. cat reads
// a name of the file-name mapping ("[jdb]", "[cfgdb]" or the transfer directory) or an
// absolute path inside the instance's log or configuration directory, a base or the transfer
// directory, never a key database or stash file; delete acts only on mapped names.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/daemon/admin/admin_cmd.h"

// Registers "file cat" with the segment limit of [server] max-file-cat-command-length: 1024
// when it is not set, or after a message when it is no positive number; 0.
uint32_t registerFileCatCmd(CommandHandler* handler);
// Registers the hidden "file delete"; 0.
uint32_t registerFileDeleteCmd(CommandHandler* handler);

// The file cat may read for the name: 0, or 0x3898341a (and an empty path) for one outside
// its places, with a "." or ".." component, or a key database or stash file.
uint32_t file_cat_path(const char* name, std::string* path);

// The offset word of file cat: "<decimal>" or "<decimal>:<prefix>"; false for anything else.
bool file_cat_offset(const std::string& word, int32_t* offset, std::string* prefix);
