// The hidden commands that read and replace the dynamic-URL map ([server] dynurl-map), the
// junction mapping file ([junction] jmt-map) and a junction's forms single-sign-on file
// through attribute lists: a read answers the first two as "file_contents" and the third as
// one attribute per stanza ("key=value" per value); a write takes the same form (the fsso
// commands also "junction", the junction's point), keeps the old file as "<file>.ORIG",
// replaces the file by renaming a new file beside it over it and reloads the table or the
// junction; when the write or the reload fails, the old file is put back and reloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reverseproxy/daemon/admin/admin_cmd.h"

// Registers "file dynurl read", "file dynurl write", "file jmt read", "file jmt write",
// "file fsso read" and "file fsso write"; 0.
uint32_t registerConfFileCmds(CommandHandler* handler);

// What a write does with its file: the messages of its failures and its table's reload
// (filePresent: whether a file is there to load).
struct ConfFileUpdate {
    uint32_t writeFailure;
    uint32_t reloadFailure;
    std::function<uint32_t(bool filePresent)> reload;
    std::string reloadArgument;  // of the reload failure's message, when it has one
};
// Backs up, writes and reloads, restoring on failure; the command's status.
uint32_t conf_file_update(const ConfFileUpdate& update, const std::string& path,
                          const std::string& data, const char* locale, expbuf* out);

// The stanza file of the stanza form's attributes (name, value) in order: each value
// "key=value" sets the key in the stanza of the attribute's name (a later value of a key
// replaces the earlier; one without "=" is dropped). false for an attribute that would not
// stay one stanza entry: a line break anywhere, a bracket in the stanza's name, an empty key.
bool fsso_stanza_file(const std::vector<std::pair<std::string, std::string>>& attributes,
                      std::string* text);
