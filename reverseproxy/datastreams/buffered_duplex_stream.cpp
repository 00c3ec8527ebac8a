#include "reverseproxy/datastreams/buffered_duplex_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/xmalloc.h"

namespace {
constexpr uint64_t kDefaultBufferSize = 4096;
}

bool BufferedDuplexStream::ignoreMissingLastChunk_ = false;

BufferedDuplexStream::BufferedDuplexStream(DuplexByteStream* inner, bool ownsInner)
    : BufferedDuplexStream(inner, kDefaultBufferSize, kDefaultBufferSize, ownsInner) {}

BufferedDuplexStream::BufferedDuplexStream(DuplexByteStream* inner, uint64_t readBufferSize,
                                           uint64_t writeBufferSize, bool ownsInner)
    : inner_(inner),
      readBufferSize_(readBufferSize == 0 ? kDefaultBufferSize : readBufferSize),
      writeBufferSize_(writeBufferSize == 0 ? kDefaultBufferSize : writeBufferSize),
      ownsInner_(ownsInner) {}

BufferedDuplexStream::~BufferedDuplexStream() {
    if (inner_ != nullptr) {
        closeInput();
        closeOutput();
        if (ownsInner_) {
            inner_->closeStream();
            delete inner_;
        }
        inner_ = nullptr;
    }
    if (ownsBuffers_) {
        free(readBuffer_);
        free(writeBuffer_);
    }
}

void BufferedDuplexStream::lendBuffers(char* readBuffer, char* writeBuffer) {
    if (readBuffer == nullptr || writeBuffer == nullptr) {
        return;
    }
    // Lent before the first read or write, as a rule: no buffer of its own made yet to free.
    if (ownsBuffers_ && (readBuffer_ != nullptr || writeBuffer_ != nullptr)) {
        free(readBuffer_);
        free(writeBuffer_);
    }
    readBuffer_ = readBuffer;
    writeBuffer_ = writeBuffer;
    ownsBuffers_ = false;
}

bool BufferedDuplexStream::ASCIIHexToNibble(char c, uint8_t* value) {
    int v = ChunkFraming::hexValue(c);
    if (v < 0) {
        return false;
    }
    *value = static_cast<uint8_t>(v);
    return true;
}

bool BufferedDuplexStream::finished() const {
    return (chunked_ && framing_.done()) || (readPos_ == readFill_ && endOfInput_);
}

// Replaces the buffer's contents with up to want bytes from the inner stream.
uint32_t BufferedDuplexStream::refillFrom(uint64_t offset, uint64_t want) {
    if (readBuffer_ == nullptr) {
        readBuffer_ = static_cast<char*>(xmalloc(readBufferSize_));
    }
    uint64_t got = 0;
    uint32_t st =
        inner_ == nullptr
            ? kswstatus::kReadSocket
            : inner_->doRead(readBuffer_ + offset, std::min(want, readBufferSize_ - offset), &got);
    if (st != kswstatus::kOk) {
        readFill_ = 0;
        readPos_ = 0;
        endOfInput_ = true;
        return st;
    }
    ++readCount_;
    readPos_ = offset;
    chunkDataStart_ = offset;
    readFill_ = offset + got;
    if (got == 0) {
        endOfInput_ = true;
    }
    return kswstatus::kOk;
}

uint32_t BufferedDuplexStream::populateReadBuffer() {
    if (chunked_ && chunkRemaining_ == 0 && !framing_.done()) {
        uint32_t st = getNextChunk();
        if (st != kswstatus::kOk) {
            return st;
        }
    }
    if (readPos_ == readFill_ && !endOfInput_ && !finished()) {
        uint32_t st =
            refillFrom(0, chunked_ ? std::min(readBufferSize_, chunkRemaining_) : readBufferSize_);
        if (st != kswstatus::kOk) {
            return st;
        }
    }
    if (chunked_ && chunkRemaining_ > 0 && readPos_ == readFill_ && endOfInput_) {
        // The input ended inside a chunk's data: the body is cut short, not complete.
        setReturnToPool(false);
        return kswstatus::kReadSocket;
    }
    return kswstatus::kOk;
}

uint32_t BufferedDuplexStream::readCommon(const char** lent, char* buffer, uint64_t size,
                                          uint64_t* count) {
    *count = 0;
    uint32_t st = populateReadBuffer();
    if (st != kswstatus::kOk || finished() || readPos_ == readFill_) {
        return st;
    }
    uint64_t n = readFill_ - readPos_;
    if (chunked_) {
        n = std::min(n, chunkRemaining_);
    }
    if (lent != nullptr) {
        *lent = readBuffer_ + readPos_;
    } else {
        n = std::min(n, size);
        memcpy(buffer, readBuffer_ + readPos_, n);
    }
    readPos_ += n;
    if (chunked_) {
        chunkRemaining_ -= n;
    }
    *count = n;
    return kswstatus::kOk;
}

uint32_t BufferedDuplexStream::doRead(const char** data, uint64_t* count) {
    return readCommon(data, nullptr, 0, count);
}

uint32_t BufferedDuplexStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    return readCommon(nullptr, buffer, size, count);
}

uint32_t BufferedDuplexStream::getNextChunk() {
    atFirstChunk_ = false;
    while (chunkRemaining_ == 0) {
        uint64_t used = 0;
        uint64_t size = 0;
        ChunkFraming::Result r =
            framing_.frame(readBuffer_ + readPos_, readFill_ - readPos_, &used, &size);
        readPos_ += used;
        switch (r) {
            case ChunkFraming::Data:
                chunkRemaining_ = size;
                chunkDataStart_ = readPos_;
                return kswstatus::kOk;
            case ChunkFraming::Done:
                return kswstatus::kOk;
            case ChunkFraming::Bad:
                setReturnToPool(false);
                endOfInput_ = true;
                return kswstatus::kReadSocket;
            case ChunkFraming::NeedMore:
                break;
        }
        if (endOfInput_) {
            if (framing_.lastChunkSeen()) {
                setReturnToPool(false);  // the trailer was cut short
                return kswstatus::kOk;
            }
            if (ignoreMissingLastChunk_ && framing_.atChunkBoundary()) {
                return kswstatus::kOk;
            }
            setReturnToPool(false);
            return kswstatus::kReadSocket;
        }
        uint32_t st = refillFrom(0, readBufferSize_);
        if (st != kswstatus::kOk) {
            return st;
        }
    }
    return kswstatus::kOk;
}

bool BufferedDuplexStream::rewindInput(int64_t n) {
    if (n != 0) {
        uint64_t lower = chunked_ ? chunkDataStart_ : 0;
        if (n > 0) {
            if (static_cast<uint64_t>(n) > readPos_ - lower) {
                return false;
            }
        } else {
            uint64_t ahead = static_cast<uint64_t>(-(n + 1)) + 1;
            if (ahead > readFill_ - readPos_ || (chunked_ && ahead > chunkRemaining_)) {
                return false;
            }
        }
        readPos_ -= static_cast<uint64_t>(n);
        if (chunked_) {
            chunkRemaining_ += static_cast<uint64_t>(n);
        }
        return true;
    }
    chunked_ = false;
    readPos_ = 0;
    if (readCount_ <= 1) {
        return true;
    }
    if (inner_ == nullptr || !inner_->rewindInput(0)) {
        return false;
    }
    // The buffer holds bytes from later in the input: they are read again after the replay.
    readCount_ = 0;
    readFill_ = 0;
    endOfInput_ = false;
    return true;
}

uint32_t BufferedDuplexStream::IOCtlInput(IOCtlActions action, void* arg) {
    if (action != IOCTL_CHUNKED || arg == nullptr) {
        return kswstatus::kNotSupported;
    }
    chunked_ = *static_cast<const uint8_t*>(arg) != 0;
    atFirstChunk_ = true;
    chunkRemaining_ = 0;
    chunkDataStart_ = readPos_;
    framing_.clear();
    return kswstatus::kOk;
}

bool BufferedDuplexStream::readFinished() {
    return finished();
}

void BufferedDuplexStream::getBufferedData(char* buffer, uint64_t size, uint64_t* count) {
    uint64_t n = std::min(size, readFill_ - readPos_);
    if (n > 0) {
        memcpy(buffer, readBuffer_ + readPos_, n);
    }
    *count = n;
    if (n < size && inner_ != nullptr) {
        uint64_t more = 0;
        inner_->getBufferedData(buffer + n, size - n, &more);
        *count += more;
    }
}

uint32_t BufferedDuplexStream::reset() {
    // Unsent output goes down rather than being lost.
    uint32_t st = flushOutBuffer();
    uint64_t keep = readFill_ - readPos_;
    bool midBody = chunked_ && !framing_.done();
    if (midBody) {
        // The buffered bytes are the rest of an unread body, never the next message: the
        // input ends here and the connection is not reused.
        setReturnToPool(false);
        keep = 0;
        if (st == kswstatus::kOk) {
            st = kswstatus::kReadSocket;
        }
    } else if (keep > 0 && readPos_ > 0) {
        // Bytes read in past the message (a pipelined request) are the next message's start.
        memmove(readBuffer_, readBuffer_ + readPos_, keep);
    }
    atFirstChunk_ = true;
    readPos_ = 0;
    readFill_ = keep;
    readCount_ = keep > 0 ? 1 : 0;  // the kept bytes are the buffer's first fill
    writeCount_ = 0;
    chunkRemaining_ = 0;
    chunkDataStart_ = 0;
    chunked_ = false;
    endOfInput_ = midBody;
    framing_.clear();
    return st;
}

uint32_t BufferedDuplexStream::closeInput() {
    uint32_t st = kswstatus::kOk;
    if (inputOpen_) {
        if (ownsInner_ && inner_ != nullptr) {
            st = inner_->closeInput();
        }
        inputOpen_ = false;
    }
    return st;
}

uint32_t BufferedDuplexStream::closeOutput() {
    if (!outputOpen_) {
        return kswstatus::kOk;
    }
    uint32_t st = flushOutput();
    if (ownsInner_ && inner_ != nullptr) {
        uint32_t inner = inner_->closeOutput();
        if (inner != kswstatus::kOk) {
            st = inner;
        }
    }
    outputOpen_ = false;
    return st;
}

uint32_t BufferedDuplexStream::closeStream() {
    if (inner_ == nullptr) {
        return kswstatus::kOk;
    }
    uint32_t in = closeInput();
    uint32_t out = closeOutput();
    uint32_t st = out != kswstatus::kOk ? out : in;
    if (ownsInner_) {
        uint32_t inner = inner_->closeStream();
        if (inner != kswstatus::kOk) {
            st = inner;
        }
        delete inner_;
    }
    inner_ = nullptr;
    return st;
}

uint32_t BufferedDuplexStream::flushOutBuffer() {
    if (writeFill_ == 0) {
        return kswstatus::kOk;
    }
    uint32_t st =
        inner_ == nullptr ? kswstatus::kWriteSocket : inner_->doWrite(writeBuffer_, writeFill_);
    ++writeCount_;
    writeFill_ = 0;
    return st;
}

uint32_t BufferedDuplexStream::doWrite(const char* data, uint64_t length, uint64_t* count) {
    *count = 0;
    if (length > 0 && length < writeBufferSize_) {
        if (writeBuffer_ == nullptr) {
            writeBuffer_ = static_cast<char*>(xmalloc(writeBufferSize_));
        }
        uint64_t n = std::min(length, writeBufferSize_ - writeFill_);
        memcpy(writeBuffer_ + writeFill_, data, n);
        writeFill_ += n;
        *count = n;
        return writeFill_ == writeBufferSize_ ? flushOutBuffer() : kswstatus::kOk;
    }
    uint32_t st = flushOutBuffer();
    if (st != kswstatus::kOk) {
        return st;
    }
    if (inner_ == nullptr) {
        return kswstatus::kWriteSocket;
    }
    st = inner_->doWrite(data, length, count);
    if (st == kswstatus::kOk && length > 0) {
        ++writeCount_;
    }
    return st;
}

bool BufferedDuplexStream::rewindOutput() {
    if (writeCount_ == 0) {
        writeFill_ = 0;
        return true;
    }
    if (inner_ == nullptr || !inner_->rewindOutput()) {
        return false;
    }
    writeFill_ = 0;
    writeCount_ = 0;
    return true;
}

uint32_t BufferedDuplexStream::flushOutput() {
    uint32_t st = flushOutBuffer();
    if (st != kswstatus::kOk) {
        return st;
    }
    return inner_ == nullptr ? kswstatus::kOk : inner_->flushOutput();
}
