// TCPConnection: the duplex stream over one TCP socket (a back-end connection or an accepted
// client), and TCPFactory: a listening socket that hands out accepted connections as streams.
// A connection owns its socket unless no close is set; the factory owns its listening socket,
// the caller each stream it hands out. Reads and writes wait at most the connection's time-out
// (whole seconds, 0 = none); a timed read is one blocking receive under the socket's receive
// time-out.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/vraudutl/trace.h"
#include "reverseproxy/datastreams/byte_stream.h"

class TCPConnection : public DuplexByteStream {
  public:
    using DuplexByteStream::doRead;
    using DuplexByteStream::doWrite;

    enum : uint32_t {
        kNotConnected = 1,
        kInputOpen = 2,
        kOutputOpen = 4,
        kNoClose = 8,  // the socket belongs to someone else: never shut down or closed here
    };

    TCPConnection();
    explicit TCPConnection(uint64_t sock);
    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;
    ~TCPConnection() override;

    // Connects to addr (from the numeric local address when one is given); the connection's
    // time-out, when set before, also bounds the connect.
    uint32_t openConnection(const char* local, const sockaddr* addr, uint32_t addrLength);
    void setTimeout(uint32_t seconds) { timeout_ = seconds; }
    void setNoClose() { flags_ |= kNoClose; }
    void replaceSnoopTrace(ks_trace_component_public* snoop) { snoop_ = snoop; }
    static void setSnoopComp(ks_trace_component_public* snoop) { staticSnoop_ = snoop; }
    static ks_trace_component_public* snoopComp() { return staticSnoop_; }

    uint32_t doRead(const char** data, uint64_t* count) override;
    uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
    uint32_t closeInput() override;
    uint32_t closeStream() override;
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override;
    uint32_t closeOutput() override;

    uint64_t getSocket() const { return socket_; }
    uint32_t getFlags() const { return flags_; }

  private:
    uint32_t closeDirection(uint32_t flag, uint32_t (*shut)(ks_trace_component_public*, uint64_t));

    static ks_trace_component_public* staticSnoop_;

    uint32_t timeout_ = 0;
    uint32_t flags_;
    uint64_t socket_;
    ks_trace_component_public* snoop_;
    uint32_t armedTimeout_ = 0;  // the receive time-out set on the socket
    bool answerDue_ = false;     // written since the last read: the next read waits at once
};

class TCPFactory : public StreamFactory {
  public:
    explicit TCPFactory(uint16_t port);
    TCPFactory(uint16_t port, int32_t backlog);
    TCPFactory(const TCPFactory&) = delete;
    TCPFactory& operator=(const TCPFactory&) = delete;
    ~TCPFactory() override;

    uint32_t nextStream(DuplexByteStream** out) override;
    uint32_t startFactory() override;
    uint32_t stopFactory() override;

  private:
    uint16_t port_;
    int32_t backlog_;
    uint64_t socket_;
};
