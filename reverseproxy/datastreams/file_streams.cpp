/*
 * Reads and writes files and other descriptors through the byte stream interface, turning failures
 * into kswstatus codes. A stream holds one descriptor in fd_, and the closing methods and
 * destructors go through kswCloseFile, which resets it. Opening a path replaces that descriptor,
 * after which reads and writes pass to KSWSocketUtil. The tokenizer can sit on top of such a
 * stream and keeps its current line in token_.
 */
#include "reverseproxy/datastreams/file_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/rte_log.h"

// The descriptor is given up whatever close returns, so a destructor that runs after an explicit
// close finds KSW_NO_FD and does nothing.
uint32_t kswCloseFile(int32_t* fd) {
    if (*fd == KSW_NO_FD) {
        return kswstatus::kOk;
    }
    int rc = close(*fd);
    int err = errno;
    *fd = KSW_NO_FD;
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kswstatus::kCloseFileFailed, "%d", err);
        return kswstatus::kCloseFileFailed;
    }
    return kswstatus::kOk;
}

static uint32_t openFile(const char* path, int flags, int32_t* fd) {
    int opened = open(path, flags | O_CLOEXEC, 0600);
    if (opened < 0) {
        return kswstatus::kOpenFileFailed;
    }
    // The old file is closed once the new one is open, so a failed open leaves the stream on the
    // file it had.
    kswCloseFile(fd);
    *fd = ksw_fd_raise(opened);
    ksw_fd_close_on_exec(*fd);
    return kswstatus::kOk;
}

FileDescInStream::~FileDescInStream() {
    kswCloseFile(&fd_);
}

uint32_t FileDescInStream::doRead(const char**, uint64_t* count) {
    *count = 0;
    return kswstatus::kNotSupported;
}

uint32_t FileDescInStream::doRead(char* buffer, uint64_t size, uint64_t* count) {
    *count = 0;
    if (fd_ == KSW_NO_FD) {
        return kswstatus::kReadSocket;
    }
    return KSWSocketUtil::readTimeout(nullptr, fd_, buffer, size, count, 0);
}

uint32_t FileDescInStream::closeInput() {
    return kswCloseFile(&fd_);
}

FileDescOutStream::~FileDescOutStream() {
    kswCloseFile(&fd_);
}

uint32_t FileDescOutStream::doWrite(const char* data, uint64_t length, uint64_t* count) {
    *count = 0;
    if (length == 0) {
        return kswstatus::kOk;
    }
    if (fd_ == KSW_NO_FD) {
        return kswstatus::kWriteSocket;
    }
    return KSWSocketUtil::writeTimeout(nullptr, fd_, data, length, count, 0);
}

uint32_t FileDescOutStream::closeOutput() {
    return kswCloseFile(&fd_);
}

uint32_t FileInStream::openStream(const char* path) {
    return openFile(path, O_RDONLY, &fd_);
}

bool FileInStream::rewindInput(int64_t n) {
    if (n < 0) {
        return false;
    }
    // lseek refuses a step to before the start and leaves the position alone: at offset 3, n = 5
    // gives false and the next read still starts at 3.
    off_t at = n == 0 ? lseek(fd_, 0, SEEK_SET) : lseek(fd_, -static_cast<off_t>(n), SEEK_CUR);
    if (at < 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, kswstatus::kResetFilePointer, "%d", errno);
        return false;
    }
    return true;
}

uint32_t FileOutStream::openStream(const char* path) {
    return openFile(path, O_WRONLY | O_CREAT | O_TRUNC, &fd_);
}

uint32_t FileOutStream::doRead(const char**, uint64_t* count) {
    *count = 0;
    return kswstatus::kNotSupported;
}

bool StreamTokenizer::nextToken() {
    token_.clear();
    for (;;) {
        char c = 0;
        uint64_t got = 0;
        // One byte at a time, so nothing after the line's newline is taken from the input. A last
        // line without a newline still counts: "a\r\n\nb" gives "a", then "b", then false.
        if (in_->doRead(&c, 1, &got) != kswstatus::kOk || got == 0) {
            return !token_.empty();
        }
        if (c == '\n') {
            if (!token_.empty()) {
                return true;
            }
        } else if (c != '\r') {
            token_ += c;
        }
    }
}
