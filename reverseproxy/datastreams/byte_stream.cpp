/*
 * Supplies the behaviour that streams inherit and the transfer helpers built on the counted
 * virtual doRead and doWrite. By default control requests and rewinds are declined, while close,
 * flush and reset succeed without doing anything. The helpers repeat partial transfers until
 * everything has moved or a call fails, so a derived stream may move as little as one byte per
 * call. The stream-to-stream copy sends each piece it reads through the whole-buffer write.
 */
#include "reverseproxy/datastreams/byte_stream.h"

#include <cstdlib>

#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/xmalloc.h"

namespace {
constexpr uint64_t kCopyBufferSize = 4096;
}

InByteStream::~InByteStream() = default;

bool InByteStream::rewindInput(int64_t) {
    return false;
}

uint32_t InByteStream::closeInput() {
    return kswstatus::kOk;
}

uint32_t InByteStream::IOCtlInput(IOCtlActions, void*) {
    return kswstatus::kNotSupported;
}

uint32_t InByteStream::getIOCtlInput(IOCtlActions, void**) {
    return kswstatus::kNotSupported;
}

bool InByteStream::readFinished() {
    return true;
}

void InByteStream::getBufferedData(char*, uint64_t, uint64_t* count) {
    *count = 0;
}

// On a failure or an early end, the bytes already read stay in buffer but their number is not
// reported. With n 0 the stream is not touched.
uint32_t InByteStream::doRead(char* buffer, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        uint64_t got = 0;
        uint32_t st = doRead(buffer + done, n - done, &got);
        if (st != kswstatus::kOk) {
            return st;
        }
        if (got == 0) {
            return kswstatus::kEndOfByteStream;
        }
        done += got;
    }
    return kswstatus::kOk;
}

OutByteStream::~OutByteStream() {
    free(copyBuffer_);
}

bool OutByteStream::rewindOutput() {
    return false;
}

uint32_t OutByteStream::flushOutput() {
    return kswstatus::kOk;
}

uint32_t OutByteStream::closeOutput() {
    return kswstatus::kOk;
}

uint32_t OutByteStream::IOCtlOutput(IOCtlActions, void*) {
    return kswstatus::kNotSupported;
}

namespace {

// The rest of a write that the stream took in part: on until all is taken or it fails.
[[gnu::noinline]] uint32_t write_rest(OutByteStream* out, const char* data, uint64_t length) {
    uint64_t done = 0;
    // Relies on each successful write taking at least one byte; 0 bytes with status 0 would keep
    // this loop running forever.
    while (done < length) {
        uint64_t taken = 0;
        uint32_t st = out->doWrite(data + done, length - done, &taken);
        if (st != kswstatus::kOk) {
            return st;
        }
        done += taken;
    }
    return kswstatus::kOk;
}

}  // namespace

uint32_t OutByteStream::doWrite(const char* data, uint64_t length) {
    // Most streams take a write whole at once; a flush request (length 0) is that one call.
    uint64_t taken = 0;
    uint32_t st = doWrite(data, length, &taken);
    if (st != kswstatus::kOk || taken >= length) {
        return st;
    }
    return write_rest(this, data + taken, length - taken);
}

uint32_t OutByteStream::doWrite(const char* text) {
    uint64_t n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    // An empty text stops here, because a write of length 0 would reach the stream as a flush
    // request.
    return n == 0 ? kswstatus::kOk : doWrite(text, n);
}

uint32_t OutByteStream::doWrite(InByteStream* in, bool flushEach) {
    for (;;) {
        const char* data = nullptr;
        uint64_t got = 0;
        uint32_t st = in->doRead(&data, &got);
        // An input that cannot lend its bytes is read through a buffer, which is kept for later
        // copies and freed by the destructor.
        if (st == kswstatus::kNotSupported) {
            if (copyBuffer_ == nullptr) {
                copyBuffer_ = static_cast<char*>(xmalloc(kCopyBufferSize));
            }
            got = 0;
            st = in->doRead(copyBuffer_, kCopyBufferSize, &got);
            data = copyBuffer_;
        }
        if (st != kswstatus::kOk) {
            return st;
        }
        if (got == 0) {
            return kswstatus::kOk;
        }
        // The piece must be taken whole before the loop reads again, since lent bytes last only
        // until the next read.
        st = doWrite(data, got);
        if (st != kswstatus::kOk) {
            return st;
        }
        if (flushEach) {
            uint64_t taken = 0;
            st = doWrite(data, 0, &taken);
            if (st != kswstatus::kOk) {
                return st;
            }
        }
    }
}

uint32_t DuplexByteStream::reset() {
    return kswstatus::kOk;
}

uint32_t DuplexByteStream::closeStream() {
    // Output is flushed before it is closed so that buffered bytes can still go down, and a
    // failing step does not stop the later ones.
    closeInput();
    flushOutput();
    closeOutput();
    return kswstatus::kOk;
}

StreamFactory::~StreamFactory() = default;
