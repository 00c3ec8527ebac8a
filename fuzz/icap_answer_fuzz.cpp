// Arbitrary ICAP answers through ICAPParser::parseICAPResponse, as an ICAP server's
// connection delivers them: the ICAP status line and headers, the encapsulation list, the
// encapsulated request or response head that replaces the exchange's message, and the body,
// read dechunked (a response) or with its framing (a request) to its end. The replaced
// message is then written as the back end or the browser would get it. Input: one byte for
// the stream's block size, one selector byte (bit 0: the exchange carries a response), then
// the answer.
#include <cstdint>
#include <string>

#include "reverseproxy/daemon/http/icap/icap_parser.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

BufferedDuplexStream* stream_over(std::string text, uint64_t step) {
    return new BufferedDuplexStream(new ScriptStream(std::move(text), step), true);
}

void drain(InByteStream& body) {
    char buffer[4096];
    for (int i = 0; i < 4096; ++i) {
        uint64_t n = 0;
        if (body.doRead(buffer, sizeof buffer, &n) != 0 || n == 0) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint64_t step = 1 + data[0] % 64;
    const bool withResponse = (data[1] & 1) != 0;
    HTTPRequest request;
    HTTPResponse response;
    HTTPParser http(65536);
    if (http.parseRequest(stream_over("POST /app/x HTTP/1.1\r\nHost: www\r\nConnection: close\r\n"
                                      "Content-Length: 3\r\n\r\nabc",
                                      ~0ULL),
                          &request, 1) != 0) {
        return 0;
    }
    if (withResponse &&
        http.parseResponse(stream_over("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody", ~0ULL),
                           &response, 1) != 0) {
        return 0;
    }
    BufferedDuplexStream* in =
        stream_over(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), step);
    ICAPParser parser;
    bool responded = false;
    if (parser.parseICAPResponse(in, &request, &response, &responded) != 0) {
        delete in;
        return 0;
    }
    HTTPWriter writer;
    EmptyStream out;
    if (responded) {
        writer.writeResponseHead(&response, &out);
        drain(response.getMessageBody());
    } else {
        writer.writeRequest(&request, &out);
    }
    return 0;
}
