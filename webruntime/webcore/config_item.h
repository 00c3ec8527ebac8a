// Typed configuration items: a caller describes the values it needs as a table of items
// (stanza, entry, target type, destination) and config_item_load fills the destinations
// from a stanza file in one pass.
#pragma once

#include <cstdint>

extern "C" {

enum : uint32_t {
    CONFIG_ITEM_STRING = 0,          // char*: new copy
    CONFIG_ITEM_STRING_OR_NULL = 1,  // char*: new copy, an empty value gives null
    CONFIG_ITEM_INT16 = 2,           // int16_t: decimal
    CONFIG_ITEM_INT32 = 3,           // int32_t: decimal
    CONFIG_ITEM_INT32_ALT = 4,       // int32_t: decimal (as 3)
    CONFIG_ITEM_BOOL = 5,            // bool: yes/no word
    CONFIG_ITEM_MULTI = 6,         // char**: null-terminated array of the run of same-name entries
    CONFIG_ITEM_STANZA = 7,        // config_stanza_entries: every entry of the stanza
    CONFIG_ITEM_ZUTF8 = 8,         // class-library UTF-8 string object
    CONFIG_ITEM_ADMIN_STRING = 9,  // char*: first value read through the administration API
    CONFIG_ITEM_BOOL_INT = 10,     // int32_t: yes/no word as 1 or 0
    CONFIG_ITEM_INT64 = 11,        // int64_t: decimal
};

struct config_item {
    uint32_t type;
    const char* stanza;
    const char* key;
    void* destination;
    unsigned char optional;  // a missing item is not an error
    unsigned char keep;      // a missing optional item leaves the destination untouched
};

struct config_stanza_entry {
    char* name;
    char* value;  // an empty text when the entry has no value
    uint32_t name_length;
    uint32_t value_length;
};

struct config_stanza_entries {
    void* reserved;  // left untouched by the loader
    uint32_t count;
    config_stanza_entry* entries;  // null when the stanza has no entries
    config_stanza_entry* end;      // just past the last filled entry
};

// A file that cannot be opened (missing, unreadable, a directory) gives NTXKQ0154E with the
// path and the system's error number, and false.
bool config_item_load(const char* path, config_item* items, uint32_t count);
// As config_item_load, but '#' does not start a comment inside values.
bool config_item_load_literal(const char* path, config_item* items, uint32_t count);
// True for "yes", "y", "true", "t", "enable", "1" (any case); false for everything else.
bool config_item_parse_bool(const char* text);

// Where the cursor reads an entry of a stanza file: the line (from 1) of the first entry of
// that name (and of that value, when value is not null) under the stanza's first header; with
// a null key, the line of that header. 0 when the file has none.
uint32_t config_item_line(const char* path, const char* stanza, const char* key,
                          const char* value);

// Says that the configuration file's text is refused: from here on the exit action of the
// serviceability library, and a program that ends its start-up with ks_svc_exit_status, end the
// process with 1, the status of a refused file, also where the program ends its other failures
// otherwise (ks_svc_set_exit_status).
void config_mark_refused(void);

// The line that follows a message about an entry of a configuration file, naming the file and
// the entry's line (NTXWA0350E; NTXWA0351W when attr is a warning or milder), or for an entry
// the file lacks the line of its stanza (NTXWA0352E) or the file alone (NTXWA0353E). It is
// logged with attr's severity and actions, so a message that ends the process is logged without
// its action and this line with it. A null path logs nothing but still takes the actions. A
// fatal severity says the file is refused (config_mark_refused).
void config_log_item_place(const char* path, const char* stanza, const char* key,
                           const char* value, uint32_t attr);
}
