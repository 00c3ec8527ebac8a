// The plain-TCP listener and connector: VxTcpListener makes a VxTcpConnector for every
// accepted socket; the connector moves bytes between the client socket and the request road
// with the first-read and intra-request time-outs, and records I/O errors so that the
// connection is reset or closed cleanly at the end.
#pragma once

#include "reverseproxy/daemon/http/server/vx_connector.h"

class VxTcpListener : public VxListener {
  public:
    VxTcpListener(VxWorker* worker, VxInterface* interface);
    ~VxTcpListener() override;
    void start() override;
    void stop() override;
    void shutdown() override;
    VxConnector* createConnector(int64_t sock, const sockaddr* peer, uint32_t length) override;
};

class VxTcpConnector : public VxConnector {
  public:
    VxTcpConnector(VxListener* listener, int64_t sock, const sockaddr* peer, uint32_t length);
    int setup(h_s_t* context) override;
    uint32_t write(h_s_t* context, const char* buffer, uint32_t length,
                   uint32_t* written) override;
    uint32_t read(h_s_t* context, char* buffer, uint32_t length, uint32_t* count) override;
};
