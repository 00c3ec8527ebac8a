/*
 * Sends an HTTP message to an ICAP server in two passes. The encapsulated heads are first written
 * to counting streams to learn their lengths, then the ICAP head with the offsets made from those
 * lengths goes out, followed by the same heads and the body. The writeHeaders override applies to
 * both passes, so the counted bytes and the sent bytes agree. Status 0 lets the next step run; the
 * first other status ends the request and is returned.
 */
#include "reverseproxy/daemon/http/icap/icap_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/stream_status.h"

namespace {

// Hop-by-hop headers that never go into an encapsulated head.
bool is_hop_by_hop(uint32_t index) {
    return index == HTTP_HDR_CONNECTION || index == HTTP_HDR_KEEP_ALIVE ||
           index == HTTP_HDR_TRANSFER_ENCODING || index == HTTP_HDR_PUBLIC ||
           index == HTTP_HDR_PROXY_AUTHENTICATE || index == HTTP_HDR_UPGRADE;
}

uint32_t write_text(OutByteStream* out, const char* text) { return out->doWrite(text, strlen(text)); }

// Writes one chunk: the length in hex, the data and a line end, so 300 bytes start with "12c". The
// length must not be 0, since a chunk of size 0 ends the body.
uint32_t write_chunk(OutByteStream* out, const char* data, uint64_t length) {
    // Room for 16 hex digits, the line end and the terminating NUL: 19 bytes at most.
    char size[24];
    int n = snprintf(size, sizeof size, "%" PRIx64 "\r\n", length);
    uint32_t st = out->doWrite(size, static_cast<uint64_t>(n));
    if (st == 0) {
        st = out->doWrite(data, length);
    }
    if (st == 0) {
        st = out->doWrite("\r\n", 2);
    }
    return st;
}

constexpr char kLastChunk[] = "0\r\n\r\n";

}  // namespace

uint32_t ICAPWriter::writeHeaders(HTTPMessage* message, OutByteStream* out) {
    HTTPHeaderSetIterator it(&message->getHeaders());
    while (it.moveNext() != 0) {
        if (is_hop_by_hop(it.getHeaderIndex())) {
            continue;
        }
        uint32_t st = writeHeader(&it, out);
        if (st != 0) {
            return st;
        }
    }
    return 0;
}

uint32_t ICAPWriter::writeBody(HTTPMessage* message, OutByteStream* out) {
    InByteStream& body = message->getMessageBody();
    const HTTPMsgBody& real = message->getRealMessageBody();
    // The body's own length: a response without a body (to HEAD, a 304) keeps the
    // content-length header of the body it would have had.
    uint8_t known = real.hasContentLength();
    uint64_t length = real.getContentLength();
    // The stream already carries chunk sizes here; sending it through the loops below would frame
    // it a second time.
    if (known == 0 && real.isChunked() != 0 && message->isChunked()) {
        // The body stream delivers the chunks with their framing.
        return out->doWrite(&body, false);
    }
    if (known == 0) {
        length = message->getContentLength(known);
    }
    // Length 0 must not reach the branch below: that would write "0" as the chunk size, which ends
    // the body, and then a second last chunk behind it.
    if (known != 0 && length == 0) {
        return write_text(out, kLastChunk);
    }
    if (known != 0) {
        char size[24];
        int n = snprintf(size, sizeof size, "%" PRIx64 "\r\n", length);
        uint32_t st = out->doWrite(size, static_cast<uint64_t>(n));
        uint64_t copied = 0;
        while (st == 0 && copied < length) {
            const char* data = nullptr;
            uint64_t count = 0;
            st = body.doRead(&data, &count);
            if (st == 0 && count == 0) {
                // The body stream ends before its length: the chunk would be short.
                st = kswstatus::kEndOfByteStream;
                break;
            }
            // The stream may lend more than is left. With 10 bytes announced, 8 copied and a block
            // of 5, only 2 are written; more would be read as chunk framing.
            if (st == 0 && count > length - copied) {
                count = length - copied;
            }
            if (st == 0) {
                st = out->doWrite(data, count);
                copied += count;
            }
        }
        if (st == 0) {
            // The first line end closes the data chunk, the rest is the last chunk.
            st = write_text(out, "\r\n0\r\n\r\n");
        }
        return st;
    }
    // Unknown length: one chunk per block the body stream lends, until it ends.
    for (;;) {
        const char* data = nullptr;
        uint64_t count = 0;
        uint32_t st = body.doRead(&data, &count);
        // On a read error no last chunk is written, so the server cannot take the cut body for a
        // whole one.
        if (st != 0) {
            return st;
        }
        if (count == 0) {
            return write_text(out, kLastChunk);
        }
        st = write_chunk(out, data, count);
        if (st != 0) {
            return st;
        }
    }
}

uint32_t ICAPWriter::writeICAPRequest(HTTPRequest* request, HTTPResponse* response,
                                      OutByteStream* out) {
    // Only the byte count of this stream is used.
    EmptyStream requestHead;
    uint32_t st = writeRequestHead(request, &requestHead);
    if (st != 0) {
        return st;
    }
    const uint64_t r = requestHead.numWritten();
    uint64_t s = 0;
    if (response != nullptr) {
        EmptyStream responseHead;
        st = writeResponseHead(response, &responseHead);
        if (st != 0) {
            return st;
        }
        s = responseHead.numWritten();
    }
    // A RESPMOD request always announces a body. A REQMOD request does so when it is chunked or
    // its length is known, even as 0; otherwise it says null-body and no chunk follows.
    bool body = true;
    if (response == nullptr && !request->isChunked()) {
        uint8_t known = 0;
        request->getContentLength(known);
        body = known != 0;
    }
    // Holds the Encapsulated line only, which stays below 100 bytes even with two 20-digit
    // offsets. The URL and host have no such bound and go into the string.
    char line[256];
    const char* method = response != nullptr ? "RESPMOD" : "REQMOD";
    std::string head;
    head.reserve(m_url.size() + m_host.size() + 128);
    head += method;
    head += ' ';
    head += m_url;
    head += " ICAP/1.0\r\nHost: ";
    head += m_host;
    head += "\r\nConnection: close\r\n";
    if (response == nullptr) {
        snprintf(line, sizeof line, "Encapsulated: req-hdr=0, %s-body=%" PRIu64 "\r\n\r\n",
                 body ? "req" : "null", r);
    } else {
        // Offsets count from the start of the encapsulated part: with a request head of 120 bytes
        // and a response head of 80 this gives res-hdr=120 and res-body=200.
        snprintf(line, sizeof line,
                 "Encapsulated: req-hdr=0, res-hdr=%" PRIu64 ", res-body=%" PRIu64 "\r\n\r\n", r,
                 r + s);
    }
    head += line;
    st = out->doWrite(head.data(), head.size());
    // Must yield the bytes counted above, so nothing may change the messages between the two
    // passes.
    if (st == 0) {
        st = writeRequestHead(request, out);
    }
    if (st == 0 && response != nullptr) {
        st = writeResponseHead(response, out);
    }
    if (st == 0 && body) {
        st = response != nullptr ? writeBody(response, out) : writeBody(request, out);
    }
    if (st == 0) {
        st = out->flushOutput();
    }
    return st;
}
