/*
 * Reads an ICAP answer and rewrites the request or the response in place with the HTTP message it
 * carries. The ICAP status line and headers go into a temporary response, whose Encapsulated list
 * then selects the target and tells whether a body follows. The target's hop-by-hop values are
 * copied aside before it is cleared and put back before the new head is parsed. After a success
 * the stream belongs to that message or is deleted.
 */
#include "reverseproxy/daemon/http/icap/icap_parser.h"

#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/protocol/http_io_trace.h"

namespace {

// Accepts the letters of "HTTP" and "ICAP" in any order; readHTTPVersion checks the prefix
// afterwards.
bool is_version_char(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || c == 'A' || c == 'C' || c == 'H' ||
           c == 'I' || c == 'P' || c == 'T';
}

// The hop-by-hop values a replaced message keeps; its framing (transfer-encoding) is the
// answer's own.
constexpr uint32_t kKept[] = {HTTP_HDR_CONNECTION, HTTP_HDR_KEEP_ALIVE, HTTP_HDR_PUBLIC,
                              HTTP_HDR_PROXY_AUTHENTICATE, HTTP_HDR_UPGRADE};
constexpr size_t kKeptCount = sizeof kKept / sizeof kKept[0];

// Holds copies, because the message is cleared between take and restore. An empty value counts as
// absent and is not put back.
struct KeptValues {
    std::string values[kKeptCount];
    bool present[kKeptCount] = {};

    void take(HTTPMessage* message) {
        for (size_t i = 0; i < kKeptCount; ++i) {
            const char* v = message->getHeaders().get(kKept[i]);
            present[i] = v != nullptr && *v != '\0';
            if (present[i]) {
                values[i] = v;
            }
        }
    }
    void restore(HTTPMessage* message) const {
        for (size_t i = 0; i < kKeptCount; ++i) {
            if (present[i]) {
                message->getHeaders().put(kKept[i], values[i].c_str());
            }
        }
    }
};

}  // namespace

// Collects version characters and puts the first other one back: "ICAP/1.0 200" leaves the blank
// unread, while "SMTP/1.0" stops at once and fails. A zero from nextChar with atEnd unset is a
// failure, not the end of the text.
uint8_t ICAPParser::readHTTPVersion() {
    text.clear();
    for (;;) {
        if (nextChar() == 0) {
            if (atEnd == 0) {
                return 0;
            }
            break;
        }
        char c = *cur;
        if (!is_version_char(c)) {
            putBackChar();
            break;
        }
        text.append(&c, 1);
    }
    const char* t = text.c_str();
    if (strncmp(t, "HTTP/", 5) == 0 || strncmp(t, "ICAP/", 5) == 0) {
        return 1;
    }
    http_trace_detail("CII EXIT: %s\n", "ICAPParser::readHTTPVersion");
    return 0;
}

uint32_t ICAPParser::parseICAPResponse(InByteStream* in, HTTPRequest* request,
                                       HTTPResponse* response, bool* responded) {
    uint32_t st = 0;
    http_trace_scope trace("ICAPParser::parseICAPResponse", &st);
    *responded = false;
    HTTPResponse answer;
    st = parseStatusLine(in, &answer);
    if (st == 0) {
        st = parseHeaderSet(in, &answer, 0);
    }
    if (st != 0) {
        return st;
    }
    const char* list = answer.getHeaders().get("encapsulated");
    if (list == nullptr) {
        http_trace_detail("The ICAP answer has no Encapsulated header.");
        st = ICAP_S_BAD_RESPONSE;
        return st;
    }
    // Only the names count, not the offsets: "req-hdr=0, null-body=231" means a request without a
    // body, "res-hdr=0, res-body=213" a response with one.
    const bool hasBody = strstr(list, "null-body") == nullptr;
    const bool isResponse = strstr(list, "res-") != nullptr;

    if (!isResponse) {
        KeptValues kept;
        kept.take(request);
        const HTTPRequest::http_protocol_e protocol = request->getProtocol();
        const uint8_t streaming = request->isStreaming();
        request->clear();
        kept.restore(request);
        request->setProtocol(protocol);
        // The head is read without taking the stream; the framing is set from the answer.
        st = parseRequest(in, request, 0);
        if (st != 0) {
            return st;
        }
        HTTPHeaderSet& headers = request->getHeaders();
        // The answer's length counts plain bytes (45 for the chunk size 2d), while the stream
        // passed on still carries the chunk framing.
        headers.remove(HTTP_HDR_CONTENT_LENGTH);
        headers.remove(HTTP_HDR_TRANSFER_ENCODING);
        if (hasBody) {
            // The chunks go on with their framing, as a browser's chunked body does.
            headers.put(HTTP_HDR_TRANSFER_ENCODING, "chunked");
            request->setMessageBody(in, 1);
        } else {
            request->clearMessageBody();
            delete in;
        }
        request->setStreaming(streaming);
        return st;
    }

    KeptValues kept;
    kept.take(response);
    response->clear();
    kept.restore(response);
    if (hasBody) {
        // Must precede the parse, in which the response takes the stream and needs to know its
        // framing.
        response->getHeaders().put(HTTP_HDR_TRANSFER_ENCODING, "chunked");
    }
    st = parseResponse(in, response, hasBody ? 1 : 0);
    if (st != 0) {
        return st;
    }
    // Has to wait until after the parse, since the encapsulated head can bring its own length.
    response->getHeaders().remove(HTTP_HDR_CONTENT_LENGTH);
    if (!hasBody) {
        response->clearMessageBody();
        delete in;
    }
    *responded = true;
    return st;
}
