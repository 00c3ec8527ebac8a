// The document cache's readers of header and configuration texts: list splitting (at ','
// with leading blanks and tabs removed), name=value splitting (blanks, tabs, CR and LF trimmed
// around both), and the request and response caching directives built on them. They read the
// caller's text in place and keep nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

class HTTPHeaderSet;

// Calls fn with each element of a ','-separated list, leading blanks and tabs removed (empty
// elements included).
void lnsplit_list(std::string_view text, const std::function<void(std::string_view)>& fn);
// Splits at the first '=' (none: the whole text is the name and *hasValue is false), trimming
// blanks, tabs, CR and LF around name and value.
void lnsplit_name_value(std::string_view item, std::string_view* name, std::string_view* value,
                        bool* hasValue);
// A decimal number of digits only (at least one), capped at INT32_MAX; false otherwise.
bool lnsplit_number(std::string_view text, int32_t* value);

// What a request asks of the cache (pragma, cache-control, range).
struct cache_request_directives {
    bool lookup = true;   // a cached copy may answer
    bool store = true;    // the response may be stored
    int32_t max_age = -1;    // -1: not given
    int32_t min_fresh = -1;  // -1: not given
};
void cache_read_request_directives(const HTTPHeaderSet& headers, cache_request_directives* out);

// What a response's cache-control and pragma say. give_up names the directive that forbids
// storing (null: none).
struct cache_response_directives {
    const char* give_up = nullptr;
    bool is_public = false;
    int32_t max_age = -1;   // -1: not given
    int32_t s_maxage = -1;  // -1: not given
};
// 0, or 0x38cf07a0 for a max-age or s-maxage without a decimal value.
uint32_t cache_read_response_directives(const HTTPHeaderSet& headers,
                                        cache_response_directives* out);
