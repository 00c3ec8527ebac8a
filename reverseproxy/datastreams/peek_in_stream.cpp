/*
 * Lets a caller look at the first bytes of an input stream before reading it. The look-ahead is
 * read from the inner stream once, on the first peek or read, into a buffer that later reads use
 * up before they go back to the inner stream. The chunked variant parses the body's framing on the
 * way, with one parser state for the look-ahead and another for the real reads, so that peeking
 * does not disturb reading. It ends at the end of the chunked body and, when asked, hands out the
 * data without the framing.
 */
#include "reverseproxy/datastreams/peek_in_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// A request body that does not read as its framing says is the client's: traced, not logged.
uint32_t refuseBody() {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_NOTICE_VERBOSE, kswstatus::kBadPostBody, "");
    return kswstatus::kBadPostBody;
}

}  // namespace

// peekLength_ has two meanings. Until the buffer is filled it holds the size allowed, afterwards
// the number of bytes read ahead; 0 means that there is no look-ahead and reads go to the inner
// stream, which a maxPeekSize of 0 selects from the start.
PeekInStream::PeekInStream(InByteStream* inner, bool deleteInner, uint64_t maxPeekSize)
    : inner_(inner),
      deleteInner_(deleteInner),
      peekLength_(maxPeekSize),
      maxPeekSize_(maxPeekSize) {}

PeekInStream::~PeekInStream() {
    if (deleteInner_) {
        delete inner_;
    }
    peekReader_.reset();
    // Most streams never looked ahead: no call to free for them.
    if (peekBuffer_ != nullptr) {
        free(peekBuffer_);
    }
}

// Has an effect once at most: afterwards either the reader exists or peekLength_ is 0. It reads
// until the subclass calls the body complete or asks for 0 bytes, the limit is reached, the input
// ends or fails, or, with streaming_ set, after one read that brings data.
uint32_t PeekInStream::fillPeekBuf() {
    if (peekLength_ == 0 || peekReader_) {
        return kswstatus::kOk;
    }
    peekBuffer_ = static_cast<char*>(xmalloc(maxPeekSize_));
    peekLength_ = 0;
    uint64_t remaining = maxPeekSize_;
    while (!completeStreamInBuffer()) {
        uint64_t n = std::min(nextPeekMaxLen(), remaining);
        if (n == 0) {
            break;
        }
        uint64_t got = 0;
        uint32_t st = inner_->doRead(peekBuffer_ + peekLength_, n, &got);
        if (st != kswstatus::kOk) {
            if (peekLength_ == 0) {
                // Nothing read ahead: the look-ahead is given up, later reads go to the inner
                // stream.
                free(peekBuffer_);
                peekBuffer_ = nullptr;
                return st;
            }
            // The bytes read ahead are kept and read first; the failure comes after them
            // (and is the peek's answer: the look-ahead is cut short).
            failure_ = st;
            break;
        }
        if (got == 0) {
            break;
        }
        peekLength_ += got;
        remaining -= got;
        if (streaming_ || remaining == 0) {
            break;
        }
    }
    peekReader_.emplace(peekBuffer_, peekLength_, false);
    return kswstatus::kOk;
}

uint32_t PeekInStream::peekFirstBytes(const char** data, uint64_t* count) {
    *data = "";
    *count = 0;
    if (peekLength_ == 0) {
        return kswstatus::kOk;
    }
    uint32_t st = fillPeekBuf();
    if (st != kswstatus::kOk) {
        return st;
    }
    // Even with bytes in the buffer, a look-ahead that was cut short is answered by its failure
    // alone; reads still deliver those bytes first.
    if (failure_ != kswstatus::kOk) {
        return failure_;
    }
    if (peekLength_ > 0) {
        *data = peekBuffer_;
        *count = peekLength_;
    }
    return kswstatus::kOk;
}

bool PeekInStream::completeStreamInBuffer() {
    return false;
}

uint64_t PeekInStream::nextPeekMaxLen() {
    return maxPeekSize_;
}

uint32_t PeekInStream::readCommon(const char** lent, char* buffer, uint64_t size, uint64_t* count) {
    *count = 0;
    InByteStream* from = inner_;
    if (peekLength_ != 0) {
        uint32_t st = fillPeekBuf();
        if (st != kswstatus::kOk) {
            return st;
        }
        if (peekLength_ != 0) {
            // A read is served from one source and does not join the two: with 10 bytes left in
            // the buffer a read of 16 gets 10, and the next one asks the inner stream.
            if (!peekReader_->readFinished()) {
                from = &*peekReader_;
            } else {
                // The inner stream moves on from here, so rewindInput refuses from now on.
                switched_ = true;
                if (failure_ != kswstatus::kOk && !failureRead_) {
                    // Once: the reads after it ask the inner stream again.
                    failureRead_ = true;
                    return failure_;
                }
            }
        }
    }
    return lent != nullptr ? from->doRead(lent, count) : from->doRead(buffer, size, count);
}

// Without a look-ahead a read goes straight to the inner stream.
uint32_t PeekInStream::doRead(const char** data, uint64_t* count) {
    if (peekLength_ == 0) {
        *count = 0;
        return inner_->doRead(data, count);
    }
    return readCommon(data, nullptr, 0, count);
}

uint32_t PeekInStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    if (peekLength_ == 0) {
        *count = 0;
        return inner_->doRead(buffer, size, count);
    }
    return readCommon(nullptr, buffer, size, count);
}

bool PeekInStream::rewindInput(int64_t n) {
    if (peekLength_ == 0) {
        return inner_->rewindInput(n);
    }
    if (switched_) {
        return false;
    }
    if (!peekReader_) {
        return n == 0;  // nothing has been consumed yet
    }
    return peekReader_->rewindInput(n);
}

uint32_t PeekInStream::IOCtlInput(IOCtlActions action, void* arg) {
    return inner_ == nullptr ? kswstatus::kNotSupported : inner_->IOCtlInput(action, arg);
}

uint32_t PeekInStream::getIOCtlInput(IOCtlActions action, void** out) {
    return inner_ == nullptr ? kswstatus::kNotSupported : inner_->getIOCtlInput(action, out);
}

// Moves nothing: what is left of the look-ahead comes first, then the inner stream's own buffered
// bytes, as far as size allows.
void PeekInStream::getBufferedData(char* buffer, uint64_t size, uint64_t* count) {
    uint64_t n = 0;
    if (peekReader_) {
        peekReader_->getBufferedData(buffer, size, &n);
    }
    *count = n;
    if (n < size && inner_ != nullptr) {
        uint64_t more = 0;
        inner_->getBufferedData(buffer + n, size - n, &more);
        *count += more;
    }
}

PeekInChunkedStream::PeekInChunkedStream(InByteStream* inner, bool deleteInner,
                                         uint64_t maxPeekSize)
    : PeekInStream(inner, deleteInner, maxPeekSize) {}

PeekInChunkedStream::~PeekInChunkedStream() {
    free(dechunked_);
}

// Parses raw bytes and passes on the chunk data. The state stays in parser, so a chunk or its
// framing can be split over calls. out may be null to just count, or equal to bytes: data moves
// only towards the front, and memmove allows the overlap. "5\r\nhello\r\n0\r\n\r\n" gives "hello"
// and a count of 5; bytes after the end of the body are left alone.
uint32_t PeekInChunkedStream::processChunkedBuffer(const char* bytes, uint64_t count, char* out,
                                                   uint64_t* outCount, ParserState* parser) {
    *outCount = 0;
    uint64_t i = 0;
    while (i < count) {
        if (parser->remaining == 0) {
            if (parser->framing.done()) {
                break;
            }
            uint64_t used = 0;
            uint64_t size = 0;
            ChunkFraming::Result r = parser->framing.frame(bytes + i, count - i, &used, &size);
            i += used;
            if (r == ChunkFraming::Bad) {
                return refuseBody();
            }
            if (r == ChunkFraming::Data) {
                parser->remaining = size;
            }
            continue;
        }
        uint64_t n = std::min(parser->remaining, count - i);
        if (out != nullptr && out + *outCount != bytes + i) {
            memmove(out + *outCount, bytes + i, n);
        }
        parser->remaining -= n;
        *outCount += n;
        i += n;
    }
    return kswstatus::kOk;
}

void PeekInChunkedStream::saveTail(const char* data, uint64_t count) {
    if (count >= 4) {
        memcpy(tail_, data + count - 4, 4);
        tailLength_ = 4;
        return;
    }
    // Keeps the last four raw bytes over short reads: a tail of "ab\r\n" and a new "\r\n" give
    // keep = 2 and the tail "\r\n\r\n".
    uint64_t keep = std::min<uint64_t>(tailLength_, 4 - count);
    memmove(tail_, tail_ + tailLength_ - keep, keep);
    memcpy(tail_ + keep, data, count);
    tailLength_ = keep + count;
}

// Done framing is not enough: the last raw bytes must be an empty line too.
bool PeekInChunkedStream::readStreamFinished() const {
    return read_.framing.done() && tailLength_ == 4 && memcmp(tail_, "\r\n\r\n", 4) == 0;
}

// Caps a read at the rest of the current chunk, or between chunks at what the framing parser
// allows, so one read does not run from data into the next framing.
uint64_t PeekInChunkedStream::nextReadMaxLen(bool lookAhead) const {
    const ParserState& p = lookAhead ? look_ : read_;
    return p.remaining > 0 ? p.remaining : p.framing.safeReadLength();
}

// Takes the trailer in pieces of up to 8 bytes and drops it. An input that ends here is no error,
// as the data is whole by then.
uint32_t PeekInChunkedStream::drainStream() {
    char buf[8];
    while (!readStreamFinished()) {
        uint64_t got = 0;
        uint32_t st =
            PeekInStream::doRead(buf, std::min<uint64_t>(nextReadMaxLen(false), sizeof buf), &got);
        if (st != kswstatus::kOk || got == 0) {
            return st;
        }
        saveTail(buf, got);
        uint64_t out = 0;
        st = processChunkedBuffer(buf, got, nullptr, &out, &read_);
        if (st != kswstatus::kOk) {
            return st;
        }
    }
    return kswstatus::kOk;
}

uint32_t PeekInChunkedStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    *count = 0;
    if (size == 0) {
        return kswstatus::kOk;
    }
    // Loops because a read can bring framing alone: returning 0 bytes then would look like the
    // end. With dechunk_ off the parser still runs, to find the end and refuse bad framing, but
    // the bytes go out as they came.
    while (!readStreamFinished()) {
        uint64_t got = 0;
        uint32_t st = PeekInStream::doRead(buffer, std::min(nextReadMaxLen(false), size), &got);
        if (st != kswstatus::kOk) {
            return st;
        }
        if (got == 0) {
            // Cut short before the last chunk (inside a chunk's data or its framing): the body
            // is incomplete. After it only the trailer is missing: the body is whole.
            return read_.framing.lastChunkSeen() ? kswstatus::kOk : refuseBody();
        }
        saveTail(buffer, got);
        uint64_t out = 0;
        st = processChunkedBuffer(buffer, got, dechunk_ ? buffer : nullptr, &out, &read_);
        if (st != kswstatus::kOk) {
            return st;
        }
        if (!dechunk_) {
            out = got;
        } else if (read_.framing.lastChunkSeen()) {
            // The trailer is consumed before the end is reported.
            st = drainStream();
        }
        if (out > 0 || st != kswstatus::kOk) {
            *count = st == kswstatus::kOk ? out : 0;
            return st;
        }
    }
    return kswstatus::kOk;
}

uint32_t PeekInChunkedStream::doRead(const char** data, uint64_t* count) {
    *data = zeroCopy_;
    // The lent pointer is this object's own buffer, which the next zero-copy read overwrites.
    return doRead(zeroCopy_, sizeof zeroCopy_, count);
}

uint32_t PeekInChunkedStream::IOCtlInput(IOCtlActions action, void* arg) {
    if (action == IOCTL_CHUNKED && arg != nullptr) {
        dechunk_ = *static_cast<const uint8_t*>(arg) != 0;
        return kswstatus::kOk;
    }
    return PeekInStream::IOCtlInput(action, arg);
}

uint32_t PeekInChunkedStream::getIOCtlInput(IOCtlActions action, void** out) {
    *out = nullptr;
    if (action == IOCTL_CHUNKED) {
        *out = &dechunk_;
        return kswstatus::kOk;
    }
    return PeekInStream::getIOCtlInput(action, out);
}

bool PeekInChunkedStream::completeStreamInBuffer() {
    // Asked again after each read of the look-ahead, so just the new bytes are parsed: with 100
    // scanned and 160 held, 60. An unchanged length returns the stored answer, and ~0ULL means
    // start afresh.
    if (scannedLength_ == peekLength()) {
        return completeAnswer_;
    }
    completeAnswer_ = false;
    if (scannedLength_ == ~0ULL) {
        look_.clear();
        scannedLength_ = 0;
    }
    uint32_t st = kswstatus::kOk;
    if (!look_.framing.done() && peekLength() > scannedLength_) {
        uint64_t out = 0;
        st = processChunkedBuffer(peekBuffer() + scannedLength_, peekLength() - scannedLength_,
                                  nullptr, &out, &look_);
    }
    completeAnswer_ = st == kswstatus::kOk && look_.framing.done();
    scannedLength_ = peekLength();
    return completeAnswer_;
}

uint64_t PeekInChunkedStream::nextPeekMaxLen() {
    // A failed parser gives 0, which ends the fill loop; the bytes stay in the buffer, and the
    // read that parses them refuses the body.
    return look_.framing.failed() ? 0 : nextReadMaxLen(true);
}

uint32_t PeekInChunkedStream::peekFirstBytes(const char** data, uint64_t* count) {
    if (dechunk_ && dechunked_ != nullptr) {
        *data = dechunked_;
        *count = dechunkedLength_;
        return kswstatus::kOk;
    }
    uint32_t st = PeekInStream::peekFirstBytes(data, count);
    // Filling the buffer used look_ as its scanner; it has to start clean to parse the same bytes
    // again below.
    look_.clear();
    if (st != kswstatus::kOk || !dechunk_) {
        return st;
    }
    const char* raw = *data;
    uint64_t rawLength = *count;
    *data = "";
    *count = 0;
    if (rawLength == 0) {
        return kswstatus::kOk;
    }
    // Removing the framing never makes the data longer, so the raw length is enough. The result is
    // kept for later peeks.
    dechunked_ = static_cast<char*>(xmalloc(rawLength));
    st = processChunkedBuffer(raw, rawLength, dechunked_, &dechunkedLength_, &look_);
    if (st != kswstatus::kOk) {
        free(dechunked_);
        dechunked_ = nullptr;
        dechunkedLength_ = 0;
        return st;
    }
    *data = dechunked_;
    *count = dechunkedLength_;
    return kswstatus::kOk;
}
