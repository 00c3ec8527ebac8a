// ICAPParser reads an ICAP/1.0 server's answer: the ICAP status line and headers, then the
// encapsulated HTTP request or response, which replaces the exchange's request or response.
// The encapsulation list alone decides what comes back ("res-" anywhere: a response; no
// "null-body": a body follows in chunked form); the ICAP status code is not examined. A
// replaced message keeps its hop-by-hop values (connection, keep-alive, public,
// proxy-authenticate, upgrade); its framing is the answer's: a body is read dechunked from
// the ICAP connection up to its last chunk (a request keeps the framing and is marked chunked,
// as a browser's chunked body is), and without a body the message has none.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/protocol/http_parser.h"

// NTXAD0417E: the answer has no Encapsulated header.
inline constexpr uint32_t ICAP_S_BAD_RESPONSE = 0x389831a1;

class ICAPParser : public HTTPParser {
  public:
    // At most this many bytes of each message head.
    static constexpr uint64_t kHeadLimit = 65536;

    ICAPParser() : HTTPParser(kHeadLimit) {}

    // Accepts "HTTP/" and "ICAP/" versions: the ICAP status line and the encapsulated heads.
    uint8_t readHTTPVersion() override;
    // Reads the answer from in. On success the request (or, when *responded, the response)
    // holds the message the server sent back and in belongs to it: its body stream reads from
    // and owns in, or, when no body follows, in is deleted. On failure in is still the
    // caller's.
    virtual uint32_t parseICAPResponse(InByteStream* in, HTTPRequest* request,
                                       HTTPResponse* response, bool* responded);
};
