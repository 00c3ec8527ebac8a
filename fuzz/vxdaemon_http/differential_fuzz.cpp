// Requests that both this parser and libhttp-parser accept have the same head length and the
// same body boundary (Content-Length, chunked, or none).
#include <http_parser.h>

#include <climits>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

struct Seen {
    bool complete = false;
    size_t headLength = 0;
};

// Stops the reference at the end of the head; it then has counted all of it but the final LF.
int onHeadersComplete(http_parser* p) {
    static_cast<Seen*>(p->data)->complete = true;
    http_parser_pause(p, 1);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_headers_complete = onHeadersComplete;
    http_parser reference;
    http_parser_init(&reference, HTTP_REQUEST);
    Seen seen;
    reference.data = &seen;
    size_t n = http_parser_execute(&reference, &settings, text, size);
    if (!seen.complete || HTTP_PARSER_ERRNO(&reference) != HPE_PAUSED || reference.upgrade != 0) {
        return 0;
    }
    BufferInStream in(text, size, false);
    HTTPRequest request;
    HTTPParser parser(1 << 20);
    if (parser.parseRequest(&in, &request, 0) != 0) {
        return 0;
    }
    // Both end the head at the same byte.
    uint64_t left = 0;
    const char* rest = nullptr;
    in.doRead(&rest, &left);
    uint64_t ours = size - left;
    if (ours != n + 1) {
        __builtin_trap();
    }
    bool chunked = (reference.flags & F_CHUNKED) != 0;
    if (chunked != request.isChunked()) {
        __builtin_trap();
    }
    if (!chunked) {
        uint8_t known = 0;
        uint64_t length = request.getContentLength(known);
        uint64_t theirs = reference.content_length == ULLONG_MAX ? 0 : reference.content_length;
        if (length != theirs) {
            __builtin_trap();
        }
    }
    return 0;
}
