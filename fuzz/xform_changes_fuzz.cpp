// Arbitrary change documents applied to a request and to a response that carry headers,
// cookies and a body, as a rule's output would be. Input: one selector byte (bit 0: the
// response form first, bit 1: the response already has a body), then the document. Checked:
// the messages stay usable (their documents can be written again, the body reads to its
// end), and a header line never gets a line break from a change.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/transformation/xml_http_message.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

void check_headers(const HTTPMessage& m) {
    HTTPHeaderSetIterator it(&m.getHeaders());
    while (it.moveNext() != 0) {
        const ZUTF8String& v = it.getHeaderValue();
        if (memchr(v.c_str(), '\n', v.length()) != nullptr ||
            memchr(v.c_str(), '\r', v.length()) != nullptr) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = http_header_tables_init() == 0;
    if (!ready || size < 1) {
        return 0;
    }
    const uint8_t selector = data[0];
    const char* doc = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    HTTPRequest request;
    request.setMethod("GET");
    request.getUrl().set("/app/page?a=1");
    request.setHTTPVersion("HTTP/1.1");
    request.getHeaders().put("Host", "front.example");
    addCookieToSet(request, ZUTF8String("a=1; b=2"));
    XMLHTTPRequest requestDoc(nullptr);
    requestDoc.import(&request);

    HTTPResponse response;
    response.setHTTPVersion("HTTP/1.1");
    response.setStatusCode(200);
    response.getHeaders().put("Content-Encoding", "gzip");
    addSetCookieToSet(response, ZUTF8String("sid=1; Path=/"));
    if ((selector & 2) != 0) {
        auto* body = new BufferStream();
        body->doWrite("body", 4);
        response.getHeaders().put("Content-Length", "4");
        response.setMessageBody(body, 1);
    }
    XMLHTTPResponse responseDoc(nullptr);
    responseDoc.import(&response);

    if ((selector & 1) != 0) {
        responseDoc.applyChanges(doc, length);
        requestDoc.applyChanges(doc, length);
    } else {
        requestDoc.applyChanges(doc, length);
        responseDoc.applyChanges(doc, length);
    }
    check_headers(request);
    check_headers(response);
    XMLHTTPRequest again(nullptr);
    again.import(&request);
    XMLHTTPResponse againResponse(nullptr);
    againResponse.import(&response);
    char buffer[256];
    uint64_t n = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &n) == 0 && n > 0) {
    }
    return 0;
}
