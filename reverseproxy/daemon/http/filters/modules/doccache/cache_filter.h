// The document-cache filter of the response pipe: decides from the response head whether the
// response may be stored and, when it may, copies the body into a new cache object while it
// passes on to the client. It sits after the compression filter, so it stores what the client
// receives: one variant per URL key and content encoding. A state belongs to the worker
// thread that writes its response.
#pragma once

#include <cstdint>

struct filter_pipe;

enum : uint32_t {
    CACHE_FLAG_AUTHENTICATED = 0x10000,  // the response was made for one user
    CACHE_S_BAD_HEADER = 0x38cf07a0,      // NTXWA1952E
    CACHE_S_BAD_LENGTH = 0x38cf07ac,      // NTXWA1964E
};

// Adds the filter as element (before next); *compressed is the compression filter's flag.
// *status 0.
void cache_filter_init(filter_pipe* element, filter_pipe* next, bool servedFromCache,
                       int* compressed, uint32_t* status);
// Gives the filter's state (filter_pipe_get_context of its element) the URL key and the
// connection's cache flags; without a key nothing is stored.
void cache_filter_set_key(void* state, const char* key, uint32_t flags);
