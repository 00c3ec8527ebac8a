// The page-capture filter: cuts an HTML stream into tags, hands each tag that its tag table
// knows to the owner's callbacks and forwards every byte unchanged to the next element.
// Comments are skipped; a tag longer than 4096 bytes is forwarded unparsed. A body that is not
// HTML (by [filter-content-types]) or that is content-encoded passes untouched.
#pragma once

#include <cstddef>
#include <cstdint>

struct filter_pipe;
struct url_filter_table;

struct genhtml_callbacks {
    // (user data, attribute name, tag buffer, value offset, value length, status out)
    void (*attribute)(void* user, const char* name, const char* buffer, size_t offset,
                      size_t length, uint32_t* status);
    void (*start_tag)(void* user, const char* name, size_t length);
    void (*start_tag_end)(void* user);
    void (*end_tag)(void* user, const char* name, size_t length);  // name without the "/"
    void (*end_tag_end)(void* user);
    void (*finish)(void* user, uint8_t abort);  // once, when the pipe is closed
    void* user;
};

// Makes element the capture filter in front of next; *status 0.
void genhtml_filter_init(filter_pipe* element, filter_pipe* next, const url_filter_table* table,
                         const genhtml_callbacks* callbacks, uint32_t* status);
// The owner's user data of a capture element (null for another element).
void* genhtml_filter_user_data(filter_pipe* element);
