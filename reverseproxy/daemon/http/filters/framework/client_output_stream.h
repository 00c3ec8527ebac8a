// ClientOutputStream: the head of a response pipe, the stream HTTPWriter::writeResponse writes
// a response into. writeHeader runs the pipe's header pass (the client element writes the
// head); body writes enter the pipe at its head. It belongs to the worker thread that writes
// the response and borrows the pipe, which its builder closes.
//
// Every member is inline and there is no key function, so the HTTP writer's type test and
// header pass need no link to the pipe library; the class is final, so that test is a compare
// of the stream's dynamic type, not a walk of its bases; the constructor, which fixes the HTML and
// document-cache elements' modes from the ClientConnection, is in the library.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/datastreams/byte_stream.h"

class ClientConnection;
class HTTPResponse;

class ClientOutputStream final : public OutByteStream {
  public:
    using OutByteStream::doWrite;

    // head: the pipe's first element. html and cache: the HTML rewriting and document-cache
    // elements or null: the HTML element passes when the connection does not filter content,
    // the cache element when the response is not cacheable (else its state gets the key and
    // flags). Flush-each-chunk follows the connection's POP flag 0x10.
    ClientOutputStream(filter_pipe* head, filter_pipe* html, filter_pipe* cache,
                       ClientConnection* connection);
    ~ClientOutputStream() override {}

    // The header pass; 0 or the status of the element that failed.
    uint32_t writeHeader(HTTPResponse* response) {
        filter_pipe* failed = nullptr;
        uint32_t status = filter_pipe_header(m_head, response, &failed);
        m_headRefused = failed != nullptr && failed->next != nullptr;
        return status;
    }
    // A filter failed the header pass before the client element: nothing reached the client.
    bool headRefused() const { return m_headRefused; }
    bool flushEach() const { return m_flushEachChunk; }
    // The bytes written into the pipe so far (each write's whole length).
    uint64_t bytesTaken() const { return m_taken; }

    // Into the pipe; the whole length counts as written, also on failure.
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* written) override {
        uint32_t status = 0;
        filter_pipe_write(m_head, data, length, &status);
        *written = length;
        m_taken += length;
        m_written = true;
        return status;
    }
    // True only while nothing has been written, not even a flush.
    bool rewindOutput() override { return !m_written; }

  private:
    bool m_flushEachChunk = false;
    bool m_written = false;
    bool m_headRefused = false;
    uint64_t m_taken = 0;
    filter_pipe* m_head;
};
