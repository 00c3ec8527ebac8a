// The compression rules of the configuration: [compress-user-agents] (an ordered list of
// wildmat patterns, each allowing or refusing gzip for the user agents it matches) and
// [compress-mime-types] (a MIME table of minimum sizes and deflate levels). Read once at start,
// before the worker threads run, and only read afterwards; the document cache asks the same
// user-agent rules before it serves a gzip copy.
#pragma once

#include <cstdint>
#include <string>

#include "webruntime/webcore/config_item.h"

enum : uint32_t {
    COMPRESS_S_CONFIG_ERROR = 0x38cf0132,  // NTXWA0306E Error in configuration file: %s
};

struct compress_mime_entry {
    int32_t min_size;  // -1: never compressed
    int32_t level;     // 1 to 9
};

// Builds both tables, replacing earlier ones. A bad [compress-mime-types] entry is logged
// (0x38cf0132, "[compress-mime-types] name = value", then its line of the configuration file
// at path) and ends the process with code 1.
void compresscheck_init(const char* path, config_stanza_entries* user_agents,
                        config_stanza_entries* mime_types);
// As compresscheck_init, but a bad entry leaves the tables as they were and answers false
// with the reason ("Invalid minimum size", ...) and the logged argument in *reason / *entry.
bool compresscheck_load(config_stanza_entries* user_agents, config_stanza_entries* mime_types,
                        std::string* reason, std::string* entry);

// The [compress-user-agents] rules: the first pattern (wildmat) matching the user agent (an
// empty text for null) decides; no match (or no rules loaded): allowed. url is for traces.
bool compress_user_agent_allowed(const char* url, const char* userAgent);

// Whether any [compress-mime-types] entry compresses: false for the embedded default
// ("* = -1:0"), so that a response is not examined at all.
bool compress_anything();

// The entry for a media type without parameters (exact, family, default; without case):
// false when none applies, the entry says never, or the type has no '/'.
bool compress_mime_entry_for(const char* type, compress_mime_entry* entry);
