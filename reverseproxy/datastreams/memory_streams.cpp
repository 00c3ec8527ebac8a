/*
 * Serves reads and takes writes in memory, with the same three helpers behind both buffer classes:
 * one lends a pointer to the unread bytes, one copies them out and one peeks without moving the
 * position. Both classes keep a read position within [0, length], which kswRewindPosition moves.
 * BufferStream appends at length_, so reads and writes can alternate on one block. EmptyStream
 * keeps no bytes, just a running total.
 */
#include "reverseproxy/datastreams/memory_streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint64_t kBufferStep = 4096;

// Lends or copies the unread bytes of (data, length) at *pos.
uint32_t lend(const char* data, uint64_t length, uint64_t* pos, const char** out, uint64_t* count) {
    *out = data + *pos;
    *count = length - *pos;
    *pos = length;
    return kswstatus::kOk;
}

uint32_t copyOut(const char* data, uint64_t length, uint64_t* pos, char* buffer, uint64_t size,
                 uint64_t* count) {
    uint64_t n = std::min(size, length - *pos);
    // BufferInStream can hold a null pointer with length 0, and memcpy must not be given null even
    // for no bytes.
    if (n > 0) {
        memcpy(buffer, data + *pos, n);
    }
    *pos += n;
    *count = n;
    return kswstatus::kOk;
}

void peekOut(const char* data, uint64_t length, uint64_t pos, char* buffer, uint64_t size,
             uint64_t* count) {
    uint64_t n = std::min(size, length - pos);
    if (n > 0) {
        memcpy(buffer, data + pos, n);
    }
    *count = n;
}

}  // namespace

bool kswRewindPosition(uint64_t* pos, int64_t n, uint64_t length) {
    if (n == 0) {
        *pos = 0;
        return true;
    }
    // A negative n steps forward, up to length. Negating n + 1 and adding 1 back as unsigned keeps
    // the smallest int64_t from overflowing. The subtraction below then wraps to an addition: at 4
    // of 10, n = -3 moves to 7 and n = -7 is refused.
    if (n > 0 ? static_cast<uint64_t>(n) > *pos
              : static_cast<uint64_t>(-(n + 1)) + 1 > length - *pos) {
        return false;
    }
    *pos -= static_cast<uint64_t>(n);
    return true;
}

uint32_t EmptyStream::doRead(const char**, uint64_t* count) {
    *count = 0;
    return kswstatus::kNotSupported;
}

uint32_t EmptyStream::doRead(char*, uint64_t, uint64_t* count) {
    *count = 0;
    return kswstatus::kOk;
}

bool EmptyStream::rewindInput(int64_t) {
    return true;
}

bool EmptyStream::readFinished() {
    return true;
}

uint32_t EmptyStream::doWrite(const char*, uint64_t length, uint64_t* count) {
    *count = length;
    written_ += length;
    return kswstatus::kOk;
}

bool EmptyStream::rewindOutput() {
    return true;
}

BufferStream::BufferStream()
    : buffer_(static_cast<char*>(xmalloc(kBufferStep))), capacity_(kBufferStep) {}

BufferStream::~BufferStream() {
    free(buffer_);
}

uint32_t BufferStream::doRead(const char** data, uint64_t* count) {
    return lend(buffer_, length_, &readPos_, data, count);
}

uint32_t BufferStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    return copyOut(buffer_, length_, &readPos_, buffer, size, count);
}

bool BufferStream::rewindInput(int64_t n) {
    return kswRewindPosition(&readPos_, n, length_);
}

bool BufferStream::readFinished() {
    return readPos_ >= length_;
}

void BufferStream::getBufferedData(char* buffer, uint64_t size, uint64_t* count) {
    peekOut(buffer_, length_, readPos_, buffer, size, count);
}

uint32_t BufferStream::doWrite(const char* data, uint64_t length, uint64_t* count) {
    if (length == 0) {
        return kswstatus::kOk;
    }
    if (length_ + length > capacity_) {
        uint64_t grown = capacity_ + kBufferStep;
        // One step is added when that is enough, otherwise the capacity grows by the whole needed
        // length: with 4000 bytes held in 4096, a write of 200 gives 8192 and one of 5000 gives
        // 4096 + 9000 = 13096. The block may move, which ends the life of pointers lent by doRead.
        capacity_ = grown >= length_ + length ? grown : capacity_ + length_ + length;
        buffer_ = static_cast<char*>(xrealloc(buffer_, capacity_));
    }
    memcpy(buffer_ + length_, data, length);
    length_ += length;
    *count = length;
    return kswstatus::kOk;
}

bool BufferStream::rewindOutput() {
    // The test is on the position, so after rewindInput(0) the buffer can be emptied again.
    if (readPos_ > 0) {
        return false;
    }
    length_ = 0;
    return true;
}

BufferInStream::BufferInStream(const char* data, uint64_t length, bool owns)
    : data_(data), length_(length), owns_(owns) {}

BufferInStream::BufferInStream(const BufferInStream* other)
    : data_(nullptr), length_(other->length_), readPos_(other->readPos_), owns_(true) {
    // All bytes are copied, not just the unread ones, so the copy can also rewind to the start. An
    // empty source leaves data_ null, which free accepts.
    if (length_ > 0) {
        char* copy = static_cast<char*>(xmalloc(length_));
        memcpy(copy, other->data_, length_);
        data_ = copy;
    }
}

BufferInStream::~BufferInStream() {
    if (owns_) {
        free(const_cast<char*>(data_));
    }
}

uint32_t BufferInStream::doRead(const char** data, uint64_t* count) {
    return lend(data_, length_, &readPos_, data, count);
}

uint32_t BufferInStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    return copyOut(data_, length_, &readPos_, buffer, size, count);
}

bool BufferInStream::rewindInput(int64_t n) {
    return kswRewindPosition(&readPos_, n, length_);
}

bool BufferInStream::readFinished() {
    return readPos_ == length_;
}

void BufferInStream::getBufferedData(char* buffer, uint64_t size, uint64_t* count) {
    peekOut(data_, length_, readPos_, buffer, size, count);
}
