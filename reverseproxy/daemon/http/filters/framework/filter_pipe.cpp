#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"

#include <cstdlib>

#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"

void filter_pipe_init(filter_pipe* element, filter_pipe* next, void* ctx,
                      filter_header_cb header, filter_data_cb data, filter_close_cb close) {
    element->ctx = ctx;
    element->header_cb = header;
    element->data_cb = data;
    element->close_cb = close;
    element->next = next;
}

namespace {

// The rest of a write that the element took in part, called again until all is taken or it
// fails.
[[gnu::noinline]] uint32_t write_rest(filter_pipe* e, const char* data, uint64_t length,
                                      uint32_t* status) {
    uint32_t result = 0;
    while (length > 0) {
        uint64_t consumed = 0;
        result = e->data_cb(e->ctx, e->next, data, length, &consumed, status);
        if (*status != 0) {
            break;
        }
        if (consumed == 0 || consumed > length) {
            consumed = length;
        }
        data += consumed;
        length -= consumed;
    }
    return result;
}

}  // namespace

uint32_t filter_pipe_write(filter_pipe* head, const char* data, uint64_t length,
                           uint32_t* status) {
    *status = 0;
    filter_pipe* e = head;
    while (e != nullptr && e->data_cb == nullptr) {
        e = e->next;
    }
    if (e == nullptr) {
        return 0;
    }
    uint64_t consumed = 0;
    uint32_t result = e->data_cb(e->ctx, e->next, data, length, &consumed, status);
    // Most elements take the whole write; a flush (length 0) is the one call. An element that
    // took nothing and reported nothing counts as having taken it all: it would be called for
    // ever.
    if (*status != 0 || consumed == 0 || consumed >= length) {
        return result;
    }
    return write_rest(e, data + consumed, length - consumed, status);
}

void filter_pipe_close(filter_pipe* head, uint8_t abort, uint32_t* closeStatus) {
    for (filter_pipe* e = head; e != nullptr; e = e->next) {
        if (e->close_cb != nullptr) {
            e->close_cb(e->ctx, abort, closeStatus);
        }
    }
}

void common_filter_add(filter_pipe* element, filter_pipe* next, common_header_fn header,
                       common_data_fn data, common_close_fn close, void* filterCtx) {
    common_filter* record = &element->common;
    record->next = next;
    record->mode = FILTER_MODE_FILTER;
    record->header_fn = header;
    record->data_fn = data;
    record->close_fn = close;
    record->filter_ctx = filterCtx;
    filter_pipe_init(element, next, record, common_filter_header, common_filter_data,
                     common_filter_close);
}

int common_filter_header(void* ctx, HTTPResponse* response, uint32_t* status) {
    auto* record = static_cast<common_filter*>(ctx);
    *status = 0;
    int result = record->header_fn(record->filter_ctx, response, status);
    if (result == 0 || result == 1) {
        record->mode = static_cast<uint32_t>(result);
    }
    return result;
}

uint32_t common_filter_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
                            uint64_t* consumed, uint32_t* status) {
    auto* record = static_cast<common_filter*>(ctx);
    *status = 0;
    if (record->mode == FILTER_MODE_PASS) {
        *consumed = length;
        return filter_pipe_write(next, data, length, status);
    }
    int result = record->data_fn(record->filter_ctx, next, data, length, consumed, status);
    if (result == 0 || result == 1) {
        record->mode = static_cast<uint32_t>(result);
    }
    return static_cast<uint32_t>(result);
}

void common_filter_close(void* ctx, uint8_t abort, uint32_t* closeStatus) {
    auto* record = static_cast<common_filter*>(ctx);
    if (record->close_fn != nullptr) {
        record->close_fn(record, abort, closeStatus);
    }
}

void* filter_pipe_get_context(filter_pipe* element) {
    if (element == nullptr || element->header_cb != common_filter_header) {
        return nullptr;
    }
    return static_cast<common_filter*>(element->ctx)->filter_ctx;
}

void filter_pipe_set_pass(filter_pipe* element) {
    if (element != nullptr && element->header_cb == common_filter_header) {
        static_cast<common_filter*>(element->ctx)->mode = FILTER_MODE_PASS;
    }
}

void client_pipe_init(filter_pipe* element, h_s_t* context, uint32_t* status) {
    filter_pipe_init(element, nullptr, context, client_pipe_header, client_pipe_data,
                     client_pipe_close);
    *status = 0;
}

namespace {

OutByteStream* client_out(void* ctx) {
    auto* context = static_cast<h_s_t*>(ctx);
    return context != nullptr ? context->client_stream : nullptr;
}

}  // namespace

int client_pipe_header(void* ctx, HTTPResponse* response, uint32_t* status) {
    OutByteStream* out = client_out(ctx);
    HTTPWriter writer;
    *status = out != nullptr ? writer.writeResponseHead(response, out) : 0;
    return 0;
}

uint32_t client_pipe_data(void* ctx, filter_pipe*, const char* data, uint64_t length,
                          uint64_t* consumed, uint32_t* status) {
    OutByteStream* out = client_out(ctx);
    *status = out != nullptr ? out->doWrite(data, length) : 0;
    *consumed = length;
    return 0;
}

void client_pipe_close(void* ctx, uint8_t abort, uint32_t* closeStatus) {
    if (abort != 0) {
        return;
    }
    OutByteStream* out = client_out(ctx);
    *closeStatus = out != nullptr ? out->flushOutput() : 0;
}
