// BufferedDuplexStream: a read buffer and a write buffer over a connection stream (TCP, SSL or
// any other duplex stream), with optional removal of HTTP/1.1 chunked transfer coding on the
// read side, so that the reader sees only the body while the framing, the last chunk and the
// trailer are consumed here. The wrapper owns its buffers (made on first use and kept across
// reset) unless lent them, and, when told so, the inner stream. A chunked body whose framing is refused, or
// whose trailer stays unread, clears the return-to-pool flag.
#pragma once

#include <cstdint>

#include "reverseproxy/datastreams/byte_stream.h"
#include "reverseproxy/datastreams/chunk_framing.h"

class BufferedDuplexStream : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    BufferedDuplexStream(DuplexByteStream* inner, bool ownsInner);
    BufferedDuplexStream(DuplexByteStream* inner, uint64_t readBufferSize, uint64_t writeBufferSize,
                         bool ownsInner);
    BufferedDuplexStream(const BufferedDuplexStream&) = delete;
    BufferedDuplexStream& operator=(const BufferedDuplexStream&) = delete;
    ~BufferedDuplexStream() override;
    // Uses the caller's buffers (readBufferSize and writeBufferSize bytes, both non-null,
    // outliving this object) in place of its own; before the first read or write only.
    void lendBuffers(char* readBuffer, char* writeBuffer);

    // Class-wide: a chunked body whose connection ends right after a complete chunk, without
    // the last chunk, ends cleanly instead of with an error. Set once at start-up.
    static void setIgnoreMissingLastChunk(bool value) { ignoreMissingLastChunk_ = value; }
    static bool ignoreMissingLastChunk_;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    bool rewindInput(int64_t n) override;
    uint32_t closeInput() override;
    // IOCTL_CHUNKED switches chunked decoding on or off for what follows.
    uint32_t IOCtlInput(IOCtlActions action, void* arg) override;
    bool readFinished() override;
    void getBufferedData(char* buffer, uint64_t size, uint64_t* count) override;
    // Prepares the stream for the next message on the connection: unsent output is flushed,
    // and unread buffered bytes (a pipelined request) stay for the next read. Inside an
    // unfinished chunked body it ends the input, clears the return-to-pool flag and answers
    // 0x38ad541f; otherwise 0 or the flush's status.
    uint32_t reset() override;
    uint32_t closeStream() override;
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    bool rewindOutput() override;
    uint32_t flushOutput() override;
    uint32_t closeOutput() override;

    DuplexByteStream* getInner() const { return inner_; }

  protected:
    uint32_t getNextChunk();
    // Fills the read buffer as a read would, without delivering bytes.
    uint32_t populateReadBuffer();
    uint32_t flushOutBuffer();
    static bool ASCIIHexToNibble(char c, uint8_t* value);

  private:
    uint32_t readCommon(const char** lent, char* buffer, uint64_t size, uint64_t* count);
    uint32_t refillFrom(uint64_t offset, uint64_t want);
    bool finished() const;

    DuplexByteStream* inner_;
    char* readBuffer_ = nullptr;
    char* writeBuffer_ = nullptr;
    uint64_t readBufferSize_;
    uint64_t writeBufferSize_;
    uint64_t readPos_ = 0;
    uint64_t writeFill_ = 0;
    uint64_t readFill_ = 0;
    int32_t readCount_ = 0;
    int32_t writeCount_ = 0;
    bool ownsInner_;
    bool ownsBuffers_ = true;
    bool outputOpen_ = true;
    bool inputOpen_ = true;
    bool endOfInput_ = false;
    bool chunked_ = false;
    uint64_t chunkRemaining_ = 0;
    bool atFirstChunk_ = true;
    uint64_t chunkDataStart_ = 0;  // read position where the current chunk's data begins
    ChunkFraming framing_;
};
