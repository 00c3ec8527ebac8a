// parseResponse and parseHeaderSet on outside bytes (back-end responses, CGI output); an
// accepted response is written and its body read.
#include "fuzz/vxdaemon_http/fuzz_stream.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/memory_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        FuzzStream in(data, size);
        HTTPResponse response;
        HTTPParser parser(4096);
        if (parser.parseResponse(&in.stream, &response, 0) == 0) {
            BufferStream out;
            HTTPWriter writer;
            writer.writeResponseHead(&response, &out);
            readAll(&response.getMessageBody());
        }
    }
    FuzzStream cgi(data, size);
    HTTPResponse headers;
    HTTPParser parser(4096);
    parser.parseHeaderSet(&cgi.stream, &headers, 0);
    return 0;
}
