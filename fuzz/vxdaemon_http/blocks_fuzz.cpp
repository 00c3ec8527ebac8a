// The parser gives one answer whatever the blocks the stream lends: the same bytes read as a
// request, a response and a header block (request and response rules) from one large block
// and from blocks of 1 to 64 bytes (the input's first byte) end with the same status, the same
// count of consumed characters, the same message written back and the same unread rest.
#include <string>

#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

enum class Kind { kRequest, kResponse, kRequestHeaders, kResponseHeaders };

struct Outcome {
    uint32_t status = 0;
    uint64_t consumed = 0;
    std::string written;
    std::string rest;
};

Outcome parse(const std::string& input, uint64_t step, Kind kind) {
    BufferedDuplexStream stream(new ScriptStream(input, step), true);
    HTTPParser parser(1 << 20);
    HTTPWriter writer;
    BufferStream out;
    Outcome o;
    if (kind == Kind::kRequest) {
        HTTPRequest request;
        o.status = parser.parseRequest(&stream, &request, 0);
        if (o.status == 0) {
            writer.writeRequestHead(&request, &out);
        }
    } else {
        HTTPResponse response;
        if (kind == Kind::kResponse) {
            o.status = parser.parseResponse(&stream, &response, 0);
        } else {
            o.status = parser.parseHeaderSet(&stream, &response, kind == Kind::kRequestHeaders);
        }
        if (o.status == 0) {
            writer.writeHeaders(&response, &out);
        }
    }
    o.consumed = parser.consumed;
    o.written = readAll(&out);
    o.rest = readAll(&stream);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    uint64_t step = 1 + data[0] % 64;
    for (Kind kind : {Kind::kRequest, Kind::kResponse, Kind::kRequestHeaders,
                      Kind::kResponseHeaders}) {
        Outcome whole = parse(input, ~0ULL, kind);
        Outcome pieces = parse(input, step, kind);
        if (whole.status != pieces.status || whole.consumed != pieces.consumed ||
            whole.written != pieces.written || whole.rest != pieces.rest) {
            __builtin_trap();
        }
    }
    return 0;
}
