// The hidden commands that read and replace the dynamic-URL map ([server] dynurl-map) and the
// junction mapping file ([junction] jmt-map) through attribute lists: a read answers the file
// as "file_contents", a write takes "file_contents", keeps the old file as "<file>.ORIG",
// replaces the file by renaming a new file beside it over it and reloads the table; when the
// write or the reload fails, the old file is put back and reloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "reverseproxy/daemon/admin/admin_cmd.h"

// Registers "file dynurl read", "file dynurl write", "file jmt read" and "file jmt write";
// 0.
uint32_t registerConfFileCmds(CommandHandler* handler);

// What a write does with its file: the messages of its failures and its table's reload
// (filePresent: whether a file is there to load).
struct ConfFileUpdate {
    uint32_t writeFailure;
    uint32_t reloadFailure;
    std::function<uint32_t(bool filePresent)> reload;
};
// Backs up, writes and reloads, restoring on failure; the command's status.
uint32_t conf_file_update(const ConfFileUpdate& update, const std::string& path,
                          const std::string& data, const char* locale, expbuf* out);
