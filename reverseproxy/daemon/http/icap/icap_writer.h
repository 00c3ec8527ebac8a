// ICAPWriter writes one ICAP/1.0 request (REQMOD or RESPMOD) to an ICAP server's connection:
// the ICAP head with its encapsulation list, then the encapsulated HTTP heads and the body in
// chunked form. The heads are those of HTTPWriter without the hop-by-hop headers
// (connection, keep-alive, transfer-encoding, public, proxy-authenticate, upgrade). No Allow
// or Preview header is sent, so the server always answers with the whole message.
//
// The body, when one follows: a message marked chunked is copied as its body stream delivers
// it (with its framing); a known length n > 0 is one chunk of n bytes; a known length 0 (also
// a response that has no body, to HEAD or a 304, whatever its content-length says) is the last
// chunk alone; a body of unknown length (a response ended by the close of its
// connection) goes as one chunk per block read, so every byte reaches the server.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_writer.h"

class ICAPWriter : public HTTPWriter {
  public:
    // url goes into the request line, host into the Host header.
    ICAPWriter(const char* url, const char* host) : m_url(url), m_host(host) {}

    uint32_t writeHeaders(HTTPMessage* message, OutByteStream* out) override;

    uint32_t writeReqmod(HTTPRequest* request, OutByteStream* out) {
        return writeICAPRequest(request, nullptr, out);
    }
    uint32_t writeRespmod(HTTPRequest* request, HTTPResponse* response, OutByteStream* out) {
        return writeICAPRequest(request, response, out);
    }
    // RESPMOD when a response is given, else REQMOD; 0 or the first failing write's status
    // (or the body stream's), and the output flushed.
    uint32_t writeICAPRequest(HTTPRequest* request, HTTPResponse* response, OutByteStream* out);

  private:
    uint32_t writeBody(HTTPMessage* message, OutByteStream* out);

    std::string m_url;
    std::string m_host;
};
