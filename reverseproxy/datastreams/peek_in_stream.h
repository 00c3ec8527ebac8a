// Look-ahead input streams. PeekInStream reads up to a set number of bytes of its inner stream
// ahead, offers them with peekFirstBytes, and delivers them again to the reader followed by the
// rest of the input; when the inner stream fails while the look-ahead fills, the peek answers
// the failure, and the bytes read ahead are still read, the failure coming after them.
// PeekInChunkedStream does the same for a body in HTTP/1.1 chunked coding: it finds the end of
// the body without reading past it (a kept connection stays usable, a pipelined request stays
// unread), can remove the framing from what it delivers and from the look-ahead, and stops
// looking ahead once the whole body is held. Each stream owns its look-ahead buffer and, when
// told so, deletes the inner stream with itself.
#pragma once

#include <cstdint>
#include <optional>

#include "reverseproxy/datastreams/byte_stream.h"
#include "reverseproxy/datastreams/chunk_framing.h"
#include "reverseproxy/datastreams/memory_streams.h"

class PeekInStream : public InByteStream {
  public:
    using InByteStream::doRead;

    // A maximum of 0 turns the look-ahead off.
    PeekInStream(InByteStream* inner, bool deleteInner, uint64_t maxPeekSize);
    PeekInStream(const PeekInStream&) = delete;
    PeekInStream& operator=(const PeekInStream&) = delete;
    ~PeekInStream() override;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    // Within the look-ahead until a read has gone past it; false after that.
    bool rewindInput(int64_t n) override;
    uint32_t IOCtlInput(IOCtlActions action, void* arg) override;
    uint32_t getIOCtlInput(IOCtlActions action, void** out) override;
    void getBufferedData(char* buffer, uint64_t size, uint64_t* count) override;

    // The whole look-ahead, taken on first use (an empty text with the look-ahead off); the
    // inner stream's failure when it cut the look-ahead short.
    virtual uint32_t peekFirstBytes(const char** data, uint64_t* count);
    // Whether the look-ahead already holds the whole input; asked before every look-ahead read.
    virtual bool completeStreamInBuffer();
    // The most the next look-ahead read may ask for.
    virtual uint64_t nextPeekMaxLen();

    void deleteStream(bool value) { deleteInner_ = value; }
    bool willDeleteStream() const { return deleteInner_; }
    // Streaming: the look-ahead takes only what the first successful read gives.
    void setStreaming(bool value) { streaming_ = value; }
    bool isStreaming() const { return streaming_; }
    uint64_t maxPeekSize() const { return maxPeekSize_; }

  protected:
    uint32_t fillPeekBuf();
    const char* peekBuffer() const { return peekBuffer_; }
    uint64_t peekLength() const { return peekLength_; }

  private:
    uint32_t readCommon(const char** lent, char* buffer, uint64_t size, uint64_t* count);

    InByteStream* inner_;
    bool deleteInner_;
    uint64_t peekLength_;  // before the look-ahead: nonzero = on; after: the bytes held
    uint64_t maxPeekSize_;
    bool switched_ = false;
    std::optional<BufferInStream> peekReader_;
    char* peekBuffer_ = nullptr;
    bool streaming_ = false;
    uint32_t failure_ = 0;  // the inner stream's failure after bytes were read ahead
    bool failureRead_ = false;  // a read past the look-ahead has returned it
};

class PeekInChunkedStream : public PeekInStream {
  public:
    using PeekInStream::doRead;

    PeekInChunkedStream(InByteStream* inner, bool deleteInner, uint64_t maxPeekSize);
    ~PeekInChunkedStream() override;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    // IOCTL_CHUNKED sets the dechunk flag (reads and look-ahead without framing).
    uint32_t IOCtlInput(IOCtlActions action, void* arg) override;
    uint32_t getIOCtlInput(IOCtlActions action, void** out) override;
    uint32_t peekFirstBytes(const char** data, uint64_t* count) override;
    bool completeStreamInBuffer() override;
    uint64_t nextPeekMaxLen() override;

  private:
    struct ParserState {
        ChunkFraming framing;
        uint64_t remaining = 0;  // data bytes left in the current chunk
        void clear() { *this = ParserState(); }
    };

    // Follows the framing of bytes[0, count) with parser; with out set, moves the body data to
    // out (which may be bytes itself) and counts it in *outCount.
    uint32_t processChunkedBuffer(const char* bytes, uint64_t count, char* out, uint64_t* outCount,
                                  ParserState* parser);
    uint32_t drainStream();
    bool readStreamFinished() const;
    void saveTail(const char* data, uint64_t count);
    uint64_t nextReadMaxLen(bool lookAhead) const;

    char tail_[4] = {};
    uint64_t tailLength_ = 0;
    bool dechunk_ = false;
    bool completeAnswer_ = false;
    uint64_t scannedLength_ = ~0ULL;
    char* dechunked_ = nullptr;
    uint64_t dechunkedLength_ = 0;
    char zeroCopy_[512];
    ParserState look_;
    ParserState read_;
};
