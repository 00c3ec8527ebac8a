/*
 * Runs a byte stream over one TCP socket, and a listener that turns accepted sockets into such
 * streams. The socket calls go through KSWSocketUtil; the code here keeps the state around them.
 * flags_ says whether there is a socket, which directions are open and whether the socket may be
 * closed, and reads, writes and closing consult it first. A factory must be started before streams
 * are taken from it.
 */
#include "reverseproxy/datastreams/tcp_connection.h"

#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/stream_status.h"

ks_trace_component_public* TCPConnection::staticSnoop_ = nullptr;

TCPConnection::TCPConnection() : flags_(kNotConnected), socket_(0), snoop_(staticSnoop_) {}

TCPConnection::TCPConnection(uint64_t sock)
    : flags_(kInputOpen | kOutputOpen), socket_(sock), snoop_(staticSnoop_) {}

// Tests the flag and not the socket number, because an unconnected stream holds 0, which is a
// valid descriptor.
TCPConnection::~TCPConnection() {
    if ((flags_ & kNotConnected) == 0) {
        closeOutput();
        if ((flags_ & kNoClose) == 0) {
            KSWSocketUtil::close(snoop_, socket_);
        }
        flags_ = kNotConnected;
    }
}

uint32_t TCPConnection::openConnection(const char* local, const sockaddr* addr,
                                       uint32_t addrLength) {
    uint64_t sock = KSW_NO_SOCKET;
    uint32_t st = KSWSocketUtil::connect(snoop_, local, addr, addrLength, &sock, timeout_);
    if (st == kswstatus::kOk) {
        socket_ = sock;
        // Replaces the flags as a whole, so a no-close mark set before connecting is dropped.
        // After a failed connect nothing has changed.
        flags_ = kInputOpen | kOutputOpen;
        // A new socket has no receive time-out yet, so the next timed read must set one.
        armedTimeout_ = 0;
    }
    return st;
}

uint32_t TCPConnection::doRead(const char**, uint64_t* count) {
    *count = 0;
    return kswstatus::kNotSupported;
}

uint32_t TCPConnection::doRead(char* buffer, uint64_t size, uint64_t* count) {
    *count = 0;
    if ((flags_ & kNotConnected) != 0) {
        return kswstatus::kReadSocket;
    }
    // Sets the socket option just when the time-out has changed. With 30 seconds the first read
    // arms it and later reads skip the call; a change to 10, or back to 0, arms it again. If
    // arming fails, this read takes the time-out as an argument instead and the next one tries
    // again.
    if (timeout_ != armedTimeout_) {
        if (!KSWSocketUtil::armReceiveTimeout(socket_, timeout_)) {
            return KSWSocketUtil::readSocketTimeout(snoop_, socket_, buffer, size, count, timeout_);
        }
        armedTimeout_ = timeout_;
    }
    // The first read after a write is for the peer's answer, which is seldom there already.
    const bool answerDue = answerDue_;
    answerDue_ = false;
    return KSWSocketUtil::receiveArmed(snoop_, socket_, buffer, size, count, timeout_, answerDue);
}

uint32_t TCPConnection::doWrite(const char* data, uint64_t length, uint64_t* count) {
    *count = 0;
    if (length == 0) {
        return kswstatus::kOk;
    }
    if ((flags_ & kNotConnected) != 0) {
        return kswstatus::kWriteSocket;
    }
    uint32_t st = KSWSocketUtil::writeSocketTimeout(snoop_, socket_, data, length, count, timeout_);
    // A failed write leaves no answer to wait for.
    answerDue_ = st == kswstatus::kOk;
    return st;
}

// Shuts a direction down at most once: the flag is cleared even if the shutdown fails, so a
// repeated call returns success.
uint32_t TCPConnection::closeDirection(uint32_t flag,
                                       uint32_t (*shut)(ks_trace_component_public*, uint64_t)) {
    uint32_t st = kswstatus::kOk;
    if ((flags_ & flag) != 0) {
        if ((flags_ & kNoClose) == 0) {
            st = shut(snoop_, socket_);
        }
        flags_ &= ~flag;
    }
    return st;
}

uint32_t TCPConnection::closeInput() {
    return closeDirection(kInputOpen, KSWSocketUtil::shutdownRead);
}

uint32_t TCPConnection::closeOutput() {
    return closeDirection(kOutputOpen, KSWSocketUtil::shutdownWrite);
}

uint32_t TCPConnection::closeStream() {
    if ((flags_ & kNotConnected) != 0) {
        return kswstatus::kOk;
    }
    uint32_t st = flushOutput();
    if ((flags_ & kNoClose) == 0) {
        // Closes even when the flush failed, so the descriptor is not leaked; the flush error,
        // being the first, is the one returned.
        uint32_t closed = KSWSocketUtil::close(snoop_, socket_);
        if (st == kswstatus::kOk) {
            st = closed;
        }
    }
    socket_ = 0;
    flags_ = kNotConnected;
    return st;
}

TCPFactory::TCPFactory(uint16_t port) : TCPFactory(port, 1024) {}

TCPFactory::TCPFactory(uint16_t port, int32_t backlog)
    : port_(port), backlog_(backlog), socket_(KSW_NO_SOCKET) {}

TCPFactory::~TCPFactory() {
    stopFactory();
}

uint32_t TCPFactory::startFactory() {
    return KSWSocketUtil::listen(port_, &socket_, backlog_);
}

uint32_t TCPFactory::nextStream(DuplexByteStream** out) {
    *out = nullptr;
    uint64_t sock = KSW_NO_SOCKET;
    uint32_t st = KSWSocketUtil::accept(nullptr, socket_, &sock);
    if (st != kswstatus::kOk) {
        return st;
    }
    *out = new TCPConnection(sock);
    return kswstatus::kOk;
}

uint32_t TCPFactory::stopFactory() {
    // Lets the destructor follow an explicit stop, or a factory that never started, without
    // closing anything twice.
    if (socket_ == KSW_NO_SOCKET) {
        return kswstatus::kOk;
    }
    uint32_t st = KSWSocketUtil::close(nullptr, socket_);
    socket_ = KSW_NO_SOCKET;
    return st;
}
