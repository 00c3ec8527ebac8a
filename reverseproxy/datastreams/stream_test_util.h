// Test doubles for the stream tests and benchmarks: a duplex stream over a script of input
// bytes that delivers at most `step` bytes per read and records what is written to it, a
// loopback listener, and a read-everything helper.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/datastreams/byte_stream.h"
#include "reverseproxy/datastreams/stream_status.h"

class ScriptStream : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    explicit ScriptStream(std::string input = "", uint64_t step = ~0ULL)
        : input_(std::move(input)), step_(step) {}

    uint32_t doRead(const char**, uint64_t* count) override {
        *count = 0;
        return kswstatus::kNotSupported;
    }
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override {
        ++reads;
        asked.push_back(size);
        if (failRead != 0) {
            *count = 0;
            return failRead;
        }
        uint64_t n = std::min({size, step_, input_.size() - pos});
        memcpy(buffer, input_.data() + pos, n);
        pos += n;
        *count = n;
        return 0;
    }
    bool rewindInput(int64_t n) override {
        if (n != 0 || !rewindable) {
            return false;
        }
        pos = 0;
        return true;
    }
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        ++writes;
        lengths.push_back(length);
        if (failWrite != 0) {
            return failWrite;
        }
        uint64_t n = std::min(length, writeStep);
        written.append(data, n);
        *count = n;
        return 0;
    }
    uint32_t flushOutput() override {
        ++flushes;
        return 0;
    }

    std::string input_;
    uint64_t step_;
    uint64_t pos = 0;
    int reads = 0;
    std::vector<uint64_t> asked;
    int writes = 0;
    int flushes = 0;
    std::vector<uint64_t> lengths;
    std::string written;
    uint64_t writeStep = ~0ULL;
    bool rewindable = false;
    uint32_t failRead = 0;
    uint32_t failWrite = 0;
};

// Everything the stream delivers with copying reads of at most `size` bytes, and the status
// that ended the reading.
inline std::string readAll(InByteStream* in, uint32_t* status = nullptr, uint64_t size = 4096) {
    std::string out;
    std::vector<char> buf(size);
    for (;;) {
        uint64_t got = 0;
        uint32_t st = in->doRead(buf.data(), size, &got);
        out.append(buf.data(), got);
        if (st != 0 || got == 0) {
            if (status != nullptr) {
                *status = st;
            }
            return out;
        }
    }
}

// A listening socket on 127.0.0.1 with a port the system picks; *addr is its address.
inline int kswLoopbackListener(sockaddr_in* addr, int backlog = 8) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// A loopback listener that never answers a new connection's SYN: its backlog is 0, nobody
// accepts, and connections are made until one stays in SYN-SENT, so the full accept queue
// drops every later SYN. ok is false when the system would not fill it.
struct UnansweredListener {
    sockaddr_in addr{};
    int fd = kswLoopbackListener(&addr, 0);
    std::vector<int> fillers;
    bool ok = false;
    UnansweredListener() {
        for (int i = 0; i < 16 && fd >= 0 && !ok; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (c < 0) {
                return;
            }
            fillers.push_back(c);
            if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                continue;
            }
            pollfd p{c, POLLOUT, 0};
            ok = poll(&p, 1, 300) == 0;
        }
    }
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;
    ~UnansweredListener() {
        for (int c : fillers) {
            close(c);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};
