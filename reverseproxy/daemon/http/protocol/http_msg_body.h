// The body of one HTTP message seen as an input byte stream. It wraps the stream the body comes
// from (usually the client or back-end connection) in a look-ahead stream, stops at the declared
// content length and reports a body that ends too early, can hold the first part of the body
// so that code may look at it (peekBody) and still forward it whole, and for a chunked body can
// show the data without its framing while the forwarded bytes keep it. The wrapper it makes is
// shared by the body and its copies (copyFrom): it lives until the last of them lets it go
// (clear, closeInput, a new setStream, destruction), so clearing or reusing the original never
// empties a copy. The body that made the wrapper and holds its last reference keeps it emptied
// for its next message; whether releasing the wrapper deletes the source is the wrapper's own
// flag.
// Every message embeds one body, used by the one thread that handles the message.
#pragma once

#include <cstdint>
#include <memory>

#include "reverseproxy/datastreams/byte_stream.h"

class PeekInStream;

class HTTPMsgBody : public InByteStream {
  public:
    using InByteStream::doRead;

    explicit HTTPMsgBody(uint8_t peekBuffered);
    HTTPMsgBody(const HTTPMsgBody&) = delete;
    HTTPMsgBody& operator=(const HTTPMsgBody&) = delete;
    ~HTTPMsgBody() override;

    uint32_t doRead(const char** data, uint64_t* len) override;
    uint32_t doRead(char* buf, uint64_t size, uint64_t* len) override;
    bool rewindInput(int64_t count) override;
    uint32_t closeInput() override;
    uint32_t IOCtlInput(IOCtlActions action, void* arg) override;
    uint32_t getIOCtlInput(IOCtlActions action, void** result) override;
    void getBufferedData(char* dst, uint64_t max, uint64_t* got) override;

    // Wraps source (null: an empty body) in a new look-ahead stream, chunked or plain, sized by
    // [server] request-body-max-read or the known length; the length state is the caller's.
    void setStream(InByteStream* source, uint8_t deleteSource, uint8_t chunked);
    uint8_t hasStream() const { return m_wrapper != nullptr ? 1 : 0; }
    void setContentLength(uint64_t length) {
        m_contentLength = length;
        m_lengthKnown = 1;
    }
    void clearContentLength() {
        m_contentLength = 0;
        m_lengthKnown = 0;
    }
    uint8_t hasContentLength() const { return m_lengthKnown; }
    uint64_t getContentLength() const { return m_contentLength; }
    void setNumRead(uint64_t n) { m_numRead = n; }
    uint64_t getNumRead() const { return m_numRead; }
    uint8_t isChunked() const { return m_chunked; }
    uint8_t isPeekBuffered() const { return m_peekBuffered; }

    // Whether this body made the wrapper it reads (a copy did not); 0 without one.
    uint8_t willDeleteRealStream() const { return m_wrapper != nullptr ? m_ownsWrapper : 0; }
    void deleteRealStream(uint8_t on);
    uint8_t willDeleteStream() const;
    void deleteStream(uint8_t on);
    uint8_t isPeekStreaming() const { return m_peekStreaming; }
    void setPeekStreaming(uint8_t on);

    // The first bytes of the body without consuming them; complete tells whether they are the
    // whole body.
    uint32_t peekBody(const char** data, uint64_t* len, bool* complete);
    // The same, for a chunked body without its framing.
    uint32_t peekDechunkedBody(const char** data, uint64_t* len, bool* complete);

    // Shares other's wrapper (a reference of its own) and copies its state.
    void copyFrom(const HTTPMsgBody* other);
    void clear();

  private:
    // Lets the wrapper go; most calls find none, and take no call for that.
    void dropWrapper() {
        if (m_wrapper != nullptr) {
            releaseWrapper();
        }
        m_ownsWrapper = 0;
    }
    void releaseWrapper();
    // Counts what a wrapper read gave; a known length not reached by an empty read is too short.
    uint32_t counted(uint32_t status, uint64_t got);

    std::shared_ptr<PeekInStream> m_wrapper;
    // The wrapper of an earlier message that no copy still reads, kept with its reference
    // count for the next setStream of its kind: a reused message makes no allocation for its
    // body. Its life has ended (its source and look-ahead released as by deleting it); the
    // next setStream of its kind, or the destructor, starts a new one in m_spareRoom, its
    // storage. It never leaves this body while it is ended.
    std::shared_ptr<PeekInStream> m_spare;
    void* m_spareRoom = nullptr;
    uint8_t m_spareChunked = 0;
    uint8_t m_peekBuffered;
    uint8_t m_lengthKnown = 0;
    uint8_t m_ownsWrapper = 0;
    uint64_t m_numRead = 0;
    uint64_t m_contentLength = 0;
    uint8_t m_chunked = 0;
    uint8_t m_peekStreaming = 0;
};
