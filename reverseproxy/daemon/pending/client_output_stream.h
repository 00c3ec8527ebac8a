// Stands in for the response pipe's head stream (ClientOutputStream of the response pipe and
// pages): no pipe elements, so writeHeader writes the response head straight to the client
// stream with HTTPWriter::writeResponseHead, and body writes go straight through. Deleted by
// the issue that builds the response pipe.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/byte_stream.h"

class ClientOutputStream : public OutByteStream {
  public:
    using OutByteStream::doWrite;

    // client is borrowed; flushEach asks the writer for a flush after each copied piece.
    ClientOutputStream(OutByteStream* client, bool flushEach)
        : client_(client), flushEach_(flushEach) {}

    uint32_t writeHeader(HTTPResponse* response) {
        HTTPWriter writer;
        return writer.writeResponseHead(response, client_);
    }
    bool flushEach() const { return flushEach_; }

    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        return client_->doWrite(data, length, count);
    }
    uint32_t flushOutput() override { return client_->flushOutput(); }

  private:
    OutByteStream* client_;
    bool flushEach_;
};
