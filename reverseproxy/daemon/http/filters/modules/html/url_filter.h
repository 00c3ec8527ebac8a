// The HTML filters' tables: which tags carry URLs in which attributes ([filter-url], kind 1),
// which attributes hold script code ([filter-events], kind 2), conditional rules
// ("<ATTR=VALUE>TARGET": TARGET is rewritten only when ATTR's value begins with VALUE), the
// other URL schemes ([filter-schemes]) and the filtered content types ([filter-content-types]).
// Also the walk that finds the URL values of the tags in a buffer, shared with the forms
// single sign-on page capture, which builds its own tag table with url_filter_create_table and
// url_filter_add_tag_attr.
//
// The process's tables are built once by url_filter_init on the start-up thread and only read
// afterwards, by any number of threads, without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reverseproxy/utils/datastructures/token_table.h"

struct config_stanza_entries;
struct expbuf;

enum : uint32_t {
    URL_FILTER_S_CONFIG_ERROR = 0x38cf0132,  // NTXWA0306E Error in configuration file: %s
};

// Attribute kinds.
enum : int {
    URL_ATTR_URL = 1,          // holds a URL
    URL_ATTR_EVENT = 2,        // holds script code that may name URLs
    URL_ATTR_CONDITION = 3,    // decides a conditional rule of another attribute
    URL_ATTR_CONDITIONAL = 4,  // rewritten only when one of its conditions holds
};

struct url_filter_condition {
    std::string attr;   // the deciding attribute's name
    std::string value;  // the prefix its value must begin with (case ignored)
    int kind;           // URL_ATTR_URL or URL_ATTR_EVENT when the condition holds
};

struct url_filter_attr_record {
    int kind;
    std::vector<url_filter_condition> conditions;
};

struct url_filter_tag_entry;

struct url_filter_table {
    url_filter_table();
    ~url_filter_table();
    url_filter_table(const url_filter_table&) = delete;
    url_filter_table& operator=(const url_filter_table&) = delete;

    token_table* tags;  // tag name -> url_filter_tag_entry*
    std::vector<std::unique_ptr<url_filter_tag_entry>> entries;
    // By a name's first byte (as the tag table folds it): bit n for each listed name of n
    // bytes (bit 31 for 31 or more), so that most names are told unlisted without a look-up.
    uint32_t name_lengths[256] = {};
};

// One URL value found in a tag.
struct url_find_result {
    const char* attr_name;   // as listed in the table; "content" for a META refresh URL
    uint64_t offset;         // of the value's first byte in the buffer's data
    uint64_t length;
    int quote;               // 0 none, 1 apostrophe, 2 double quote
    const url_filter_attr_record* record;  // null for a META refresh URL
};

// A new empty tag table (the caller owns it).
void url_filter_create_table(url_filter_table** table);
void url_filter_free_table(url_filter_table* table);
// Adds the tag (once) and, with an attribute name, the attribute under it with a copy of the
// record (once: an existing attribute entry stays). Returns the attribute's record (existing
// or new), or null without an attribute name.
url_filter_attr_record* url_filter_add_tag_attr(url_filter_table* table, const char* tag,
                                                const char* attr,
                                                const url_filter_attr_record* record);
const url_filter_attr_record* url_filter_lookup(const url_filter_table* table, const char* tag,
                                                size_t tagLength, const char* attr,
                                                size_t attrLength);
// Whether the tag is listed at all.
bool url_filter_has_tag(const url_filter_table* table, const char* tag, size_t length);
// False only when no tag of that name is listed (true for an empty name). Inline: the filter
// asks it for every tag with values.
inline bool url_filter_may_list(const url_filter_table* table, const char* tag, size_t length) {
    if (length == 0) {
        return true;
    }
    unsigned char first = table->tags->fold[static_cast<unsigned char>(tag[0])];
    return (table->name_lengths[first] & (1u << (length < 31 ? length : 31))) != 0;
}
// Loads the entries (key = tag, value = attribute or a conditional rule) with the kind.
void url_filter_load_stanza(url_filter_table* table, const config_stanza_entries* stanza,
                            int kind);

// Builds the process's tables from the loaded configuration; run once at start-up (a second
// call rebuilds them, for tests).
void url_filter_init();
// The process's tag table (null before url_filter_init).
const url_filter_table* url_filter_tags();
// The [filter-schemes] entries, each ending in ":".
const std::vector<std::string>& url_filter_schemes();
// True when some [filter-content-types] value is a prefix of the type, case ignored.
bool is_filter_content_type(const char* contentType);
// The same for a type of known length (its NUL at contentType[length]).
bool is_filter_content_type(const char* contentType, size_t length);

// The URL values of every complete tag ("<" up to the next ">") from the buffer's read
// position to its end, in order (the read position is kept). *results is an xmalloc'd array
// the caller frees (null when none). With stopAtClosingTag, a listed tag whose name begins with
// "/" ends the walk and sets *closingTagSeen.
void url_filter_find_urls(const url_filter_table* table, expbuf* buffer,
                          url_find_result** results, uint32_t* count, int stopAtClosingTag,
                          int* closingTagSeen);
// Whether the META tag at tag (length bytes, '<' through '>') may give url_filter_find_urls_in
// a refresh URL: the word "refresh" in any case after its name, or URL tracing on (traceOn: the
// caller's reading of vxurl::url_trace_entries_on(); the trace shows every META tag looked at).
// One that may not gives it nothing.
bool url_filter_meta_may_refresh(const char* tag, size_t length, bool traceOn);
// The same over bytes, appending to results (offsets from data); true when a listed closing
// tag stopped the walk.
bool url_filter_find_urls_in(const url_filter_table* table, const char* data, size_t length,
                             std::vector<url_find_result>* results, bool stopAtClosingTag);
