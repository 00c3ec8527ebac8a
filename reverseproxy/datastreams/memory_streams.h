// Streams over memory only: EmptyStream (an empty body and a sink that only counts),
// BufferStream (a growing read/write buffer that it owns) and BufferInStream (input over bytes
// that the caller holds, owned or not). None of them ever fails.
#pragma once

#include <cstdint>

#include "reverseproxy/datastreams/byte_stream.h"

class EmptyStream : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    bool rewindInput(int64_t n) override;
    bool readFinished() override;
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    bool rewindOutput() override;

    uint64_t numWritten() const { return written_; }

  private:
    uint64_t written_ = 0;
};

class BufferStream : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    BufferStream();
    ~BufferStream() override;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    // n != 0 steps back n bytes, 0 goes to the start; false when that would leave the
    // written bytes.
    bool rewindInput(int64_t n) override;
    // The read position has reached the written length.
    bool readFinished() override;
    void getBufferedData(char* buffer, uint64_t size, uint64_t* count) override;
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    // Empties the buffer; false once anything has been read.
    bool rewindOutput() override;

    char* getBuffer() const { return buffer_; }
    uint64_t getLength() const { return length_; }
    uint64_t getCapacity() const { return capacity_; }

  private:
    char* buffer_;
    uint64_t capacity_;
    uint64_t length_ = 0;
    uint64_t readPos_ = 0;
};

class BufferInStream : public InByteStream {
  public:
    using InByteStream::doRead;

    // Over (data, length); with owns set the destructor frees the data.
    BufferInStream(const char* data, uint64_t length, bool owns);
    // A copy of other's bytes in a new owned block, at other's read position.
    explicit BufferInStream(const BufferInStream* other);
    BufferInStream(const BufferInStream&) = delete;
    BufferInStream& operator=(const BufferInStream&) = delete;
    ~BufferInStream() override;

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    bool rewindInput(int64_t n) override;
    bool readFinished() override;
    void getBufferedData(char* buffer, uint64_t size, uint64_t* count) override;

    const char* getBuffer() const { return data_; }
    uint64_t getLength() const { return length_; }

  private:
    const char* data_;
    uint64_t length_;
    uint64_t readPos_ = 0;
    bool owns_;
};

// The read position after rewinding n bytes (0: to the start) within [0, length], or false
// when the rewind would leave that range.
bool kswRewindPosition(uint64_t* pos, int64_t n, uint64_t length);
