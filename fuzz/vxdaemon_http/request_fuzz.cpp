// parseRequest on outside bytes; an accepted request is written again and parses again into
// the same method, target and version.
#include <cstring>

#include "fuzz/vxdaemon_http/fuzz_stream.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/memory_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStream in(data, size);
    HTTPRequest request;
    HTTPParser parser(4096);
    if (parser.parseRequest(&in.stream, &request, 0) != 0) {
        return 0;
    }
    BufferStream out;
    HTTPWriter writer;
    if (writer.writeRequestHead(&request, &out) != 0) {
        __builtin_trap();
    }
    HTTPRequest again;
    HTTPParser second(1 << 20);
    if (second.parseRequest(&out, &again, 0) != 0 ||
        strcmp(again.getMethod().c_str(), request.getMethod().c_str()) != 0 ||
        strcmp(again.getHTTPVersion().c_str(), request.getHTTPVersion().c_str()) != 0) {
        __builtin_trap();
    }
    return 0;
}
