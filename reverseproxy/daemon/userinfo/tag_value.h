// Tag-value headers: the extended attribute "HTTP-Tag-Value" of a junction's protected object
// lists credential attributes (attribute "=" header) that go to the back end as request
// headers (or to a CGI program as its variables). The headers an entry names belong to this
// step: a client's copy is replaced or removed, never passed on. Runs on the request's worker
// thread; the settings it reads are read-only.
#pragma once

#include <cstddef>
#include <cstdint>

struct h_s_t;
class HTTPHeaderSet;
class Junction;

// The working buffer of one entry, prefix and terminator included.
inline constexpr size_t TAGVALUE_BUFFER_SIZE = 300;

enum tagvalue_parse_result : int {
    TAGVALUE_OK = 0,
    TAGVALUE_NO_EQUALS = 1,  // the entry names no header
    TAGVALUE_TOO_LONG = 2,   // the entry does not fit the buffer
};

// Forms one entry in buffer (TAGVALUE_BUFFER_SIZE bytes): "tagvalue_" in front with
// force_prefix, split at the first "="; attribute and header point into the buffer. Nothing is
// written past the buffer.
int tagvalue_parse_entry(const char* entry, int force_prefix, char* buffer,
                         const char** attribute, const char** header);

// Puts the tag-value headers of the junction's object into headers. Status 0, or 0x38AD50CA
// when an authorization call failed (after logging 0x38AD50C9); when that happens once the
// entries are known, the headers of every entry are removed.
void tagvalue_add_headers(h_s_t* context, Junction* junction, HTTPHeaderSet* headers,
                          uint32_t* status);

inline constexpr uint32_t VX_TAGVALUE_TOO_LONG = 0x38CF0B1E;  // NTXWA2846W (size, entry)
