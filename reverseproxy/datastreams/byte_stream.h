// The byte-stream interfaces through which the reverse proxy moves every byte it reads or writes:
// input streams, output streams, duplex streams over one connection, and factories of new
// connections. The virtual operations are declared in slot order and every derived stream keeps
// that order; the base bodies are the defaults that a stream without the operation inherits.
// Streams may wrap other streams; who owns the inner stream is each wrapper's own rule. A
// stream object is used by one thread at a time and holds no lock. Statuses are those of
// stream_status.h: 0 success, kNotSupported for an operation a stream does not offer.
#pragma once

#include <cstdint>

// Control requests of IOCtlInput and IOCtlOutput. The streams here answer one value; every
// other value is answered kNotSupported or passed on to an inner stream.
enum IOCtlActions : int32_t {
    IOCTL_CHUNKED = 0,  // argument: one byte, nonzero switches chunked-transfer decoding on
    IOCTL_WRITE_DONE = 1,  // argument: one byte, nonzero when the body reached its reader whole
};

class InByteStream {
  public:
    virtual ~InByteStream();
    // Lends the next unread bytes, which stay in the stream's buffer until the next read or
    // rewind, and counts them as consumed. 0 bytes with status 0 is the end of the input.
    virtual uint32_t doRead(const char** data, uint64_t* count) = 0;
    // Copies at most size bytes into buffer. 0 bytes with status 0 is the end of the input.
    virtual uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) = 0;
    // n > 0 steps the read position n bytes back, 0 goes back to the start; false when the
    // stream cannot.
    virtual bool rewindInput(int64_t n);
    virtual uint32_t closeInput();
    virtual uint32_t IOCtlInput(IOCtlActions action, void* arg);
    virtual uint32_t getIOCtlInput(IOCtlActions action, void** out);
    // True when no more input will come.
    virtual bool readFinished();
    // Copies bytes that are buffered and not yet consumed, without consuming them.
    virtual void getBufferedData(char* buffer, uint64_t size, uint64_t* count);

    // Reads exactly n bytes: the first failure of the stream, kEndOfByteStream when the input
    // ends first, 0 when all n were read.
    uint32_t doRead(char* buffer, uint64_t n);
};

class OutByteStream {
  public:
    OutByteStream() = default;
    OutByteStream(const OutByteStream&) = delete;
    OutByteStream& operator=(const OutByteStream&) = delete;

    virtual ~OutByteStream();
    // Takes at most length bytes and reports how many. A call with length 0 asks streams that
    // buffer to flush. A stream reports progress or a failure, never 0 bytes with status 0 for
    // a length above 0.
    virtual uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) = 0;
    // Discards what was written, if the stream can.
    virtual bool rewindOutput();
    virtual uint32_t flushOutput();
    virtual uint32_t closeOutput();
    virtual uint32_t IOCtlOutput(IOCtlActions action, void* arg);

    // Writes all bytes; with length 0, one flush request.
    uint32_t doWrite(const char* data, uint64_t length);
    // Writes the text without its terminating zero.
    uint32_t doWrite(const char* text);
    // Copies the input to this stream until the input ends, with a flush request after every
    // piece when flushEach is set. Zero-copy reads are used where the input lends its bytes.
    uint32_t doWrite(InByteStream* in, bool flushEach);

  private:
    char* copyBuffer_ = nullptr;  // 4096 bytes, made by the first copy that needs it
};

class DuplexByteStream : public InByteStream, public OutByteStream {
  public:
    using InByteStream::doRead;
    using OutByteStream::doWrite;

    // Prepares a kept stream for the next message, where the class supports it.
    virtual uint32_t reset();
    // Ends both directions and releases the connection: closeInput, flushOutput and
    // closeOutput, whatever they answer; 0.
    virtual uint32_t closeStream();

    // Whether the connection under the stream may be kept for reuse; cleared by a stream that
    // leaves protocol bytes unread.
    bool getReturnToPool() const { return returnToPool_; }
    void setReturnToPool(bool value) { returnToPool_ = value; }

  private:
    bool returnToPool_ = true;
};

// A source of new connections.
class StreamFactory {
  public:
    virtual ~StreamFactory();
    virtual uint32_t nextStream(DuplexByteStream** out) = 0;
    virtual uint32_t startFactory() = 0;
    virtual uint32_t stopFactory() = 0;
};
