// The response pipe: a chain of filter elements built for one response, from the
// ClientOutputStream at its head to the client element that writes onto the client connection.
// An element is a record with a context and three callbacks (header, data, close), filled in
// place by whoever builds the pipe (normally the response writer's stack frame); the pipe, its
// elements and their states belong to the one worker thread that writes the response. Most
// filters wrap themselves with common_filter_add, which decides once per response (from the
// header) whether to filter the body or pass it on untouched.
//
// Statuses are 32-bit message codes, 0 for success. A zero-length write is a flush request.
#pragma once

#include <cstdint>

struct h_s_t;
struct filter_pipe;
class HTTPMessage;
class HTTPResponse;

extern "C" {

// Runs once before the head is written; may change the headers. A non-zero *status aborts
// the response. The result is the element's decision (common filters: 0 filter, 1 pass).
typedef int (*filter_header_cb)(void* ctx, HTTPResponse* response, uint32_t* status);
// Takes up to length bytes (*consumed says how many) and sends its output on to next with
// filter_pipe_write. A non-zero *status aborts the write. Returns the element's mode word.
typedef uint32_t (*filter_data_cb)(void* ctx, filter_pipe* next, const char* data,
                                   uint64_t length, uint64_t* consumed, uint32_t* status);
// Runs once at the end of the response: without abort it writes its pending output and
// trailers to next; either way it releases its state. Only the client element writes
// *closeStatus.
typedef void (*filter_close_cb)(void* ctx, uint8_t abort, uint32_t* closeStatus);

// Common filters. Mode 0: the data function sees the body; 1: data passes to next untouched.
enum : uint32_t { FILTER_MODE_FILTER = 0, FILTER_MODE_PASS = 1 };

struct common_filter;
// (filter context, the response, status out) -> 0 filter this body, 1 pass it, else the mode
// stays.
typedef int (*common_header_fn)(void* filterCtx, HTTPMessage* response, uint32_t* status);
// (filter context, next, data, length, consumed out, status out) -> 0 go on filtering, 1 pass
// the rest, else the mode stays.
typedef int (*common_data_fn)(void* filterCtx, filter_pipe* next, const char* data,
                              uint64_t length, uint64_t* consumed, uint32_t* status);
// (the record, abort, close status out): writes the filter's trailers to record->next when not
// aborting and frees the filter's own state (record->filter_ctx).
typedef void (*common_close_fn)(common_filter* record, uint8_t abort, uint32_t* closeStatus);

struct common_filter {
    filter_pipe* next;
    uint32_t mode;
    common_header_fn header_fn;
    common_data_fn data_fn;
    common_close_fn close_fn;  // may be null
    void* filter_ctx;
};

struct filter_pipe {
    void* ctx;
    filter_header_cb header_cb;
    filter_data_cb data_cb;
    filter_close_cb close_cb;
    filter_pipe* next;  // towards the client; null for the client element
    // A common filter's record (common_filter_add), kept with its element: an element lives
    // as long as its pipe, and no record is allocated per response.
    common_filter common;
};

void filter_pipe_init(filter_pipe* element, filter_pipe* next, void* ctx,
                      filter_header_cb header, filter_data_cb data, filter_close_cb close);
// Pushes the data into the first element from head on that has a data callback (none: the
// write is swallowed), calling it again with the rest until all is taken or it fails. With
// length 0, one call (a flush). *status is 0 or the failure; returns the last callback result.
uint32_t filter_pipe_write(filter_pipe* head, const char* data, uint64_t length,
                           uint32_t* status);
// Calls every element's close callback, head first, also after a failure.
void filter_pipe_close(filter_pipe* head, uint8_t abort, uint32_t* closeStatus);

// Fills element with its common_filter record (mode 0) as its context and the common
// callbacks.
void common_filter_add(filter_pipe* element, filter_pipe* next, common_header_fn header,
                       common_data_fn data, common_close_fn close, void* filterCtx);
int common_filter_header(void* ctx, HTTPResponse* response, uint32_t* status);
uint32_t common_filter_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
                            uint64_t* consumed, uint32_t* status);
void common_filter_close(void* ctx, uint8_t abort, uint32_t* closeStatus);
// The filter_ctx of a common-filter element; null for an element of another kind.
void* filter_pipe_get_context(filter_pipe* element);
// Sets a common-filter element to pass.
void filter_pipe_set_pass(filter_pipe* element);

// The client element, last in every pipe: writes the head (HTTPWriter::writeResponseHead) and
// the body onto the request context's client stream (to nothing when it has none); its close
// flushes that stream when not aborting. *status 0.
void client_pipe_init(filter_pipe* element, h_s_t* context, uint32_t* status);
int client_pipe_header(void* ctx, HTTPResponse* response, uint32_t* status);
uint32_t client_pipe_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
                          uint64_t* consumed, uint32_t* status);
void client_pipe_close(void* ctx, uint8_t abort, uint32_t* closeStatus);
}

// The header pass: each element's header callback from head on, stopping at the first that
// leaves a non-zero status (which is returned). *failed (when given) becomes the element that
// failed, or null. The client element's callback writes the head, so a filter that fails
// keeps the head from being written. Inline, so that the HTTP writer reaches the pass without
// linking the pipe.
inline uint32_t filter_pipe_header(filter_pipe* head, HTTPResponse* response,
                                   filter_pipe** failed) {
    uint32_t status = 0;
    if (failed != nullptr) {
        *failed = nullptr;
    }
    for (filter_pipe* e = head; e != nullptr; e = e->next) {
        if (e->header_cb == nullptr) {
            continue;
        }
        e->header_cb(e->ctx, response, &status);
        if (status != 0) {
            if (failed != nullptr) {
                *failed = e;
            }
            break;
        }
    }
    return status;
}
