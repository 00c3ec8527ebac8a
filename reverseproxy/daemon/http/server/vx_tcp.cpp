/*
 * Moves a request's bytes between a client's TCP socket and the server, with a time limit on the
 * waits. The listener adds only tracing to its base class and makes the connector for an accepted
 * socket. On the connector, setup() marks the next read as the first; that read gets the
 * first-read time-out, later reads and the writes the intra-request one. Failures are remembered
 * in two places: the connector's I/O error flag, and HST_WRITE_FAILED in the request context,
 * which makes later writes of that request fail at once.
 */
#include "reverseproxy/daemon/http/server/vx_tcp.h"

#include <cerrno>
#include <new>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/server_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/snoop.h"
#include "webruntime/webcore/timed_io.h"

using namespace vxserver;

namespace {
constexpr uint32_t kRoutineFailed = 0x38CF0131;  // NTXWA0305E
constexpr uint32_t kReadFailed = 0x38AD5424;     // NTXKQ1060E
constexpr uint32_t kWriteFailed = 0x38AD5425;    // NTXKQ1061E
constexpr int kReset = 10054;
}  // namespace

VxTcpListener::VxTcpListener(VxWorker* worker, VxInterface* interface)
    : VxListener(worker, interface) {
    vxurl::url_trace_scope scope("VxTcpListener::VxTcpListener");
}

VxTcpListener::~VxTcpListener() {
    vxurl::url_trace_scope scope("VxTcpListener::~VxTcpListener");
}

void VxTcpListener::start() {
    vxurl::url_trace_scope scope("VxTcpListener::start");
    VxListener::start();
}

void VxTcpListener::stop() {
    vxurl::url_trace_scope scope("VxTcpListener::stop");
    VxListener::stop();
}

void VxTcpListener::shutdown() {
    vxurl::url_trace_scope scope("VxTcpListener::shutdown");
    VxListener::shutdown();
}

VxConnector* VxTcpListener::createConnector(int64_t sock, const sockaddr* peer,
                                            uint32_t length) {
    // Gives null when memory runs out, instead of throwing.
    return new (std::nothrow) VxTcpConnector(this, sock, peer, length);
}

VxTcpConnector::VxTcpConnector(VxListener* listener, int64_t sock, const sockaddr* peer,
                               uint32_t length)
    : VxConnector(listener, sock, peer, length) {}

int VxTcpConnector::setup(h_s_t*) {
    // The worker calls setup() for each request, so a kept connection's next request starts with
    // the first-read time-out again.
    setIsFirstRead();
    return 0;
}

uint32_t VxTcpConnector::read(h_s_t*, char* buffer, uint32_t length, uint32_t* count) {
    *count = 0;
    // A zero first time-out fails every read, later ones included, before the socket is touched.
    if (m_firstTimeout.tv_sec == 0 && m_firstTimeout.tv_usec == 0) {
        return VX_CLIENT_READ_FAILED;
    }
    bool first = isFirstRead();
    const ksw_timeval* timeout = first ? &m_firstTimeout : &m_intraTimeout;
    int timed_out = 0;
    // A slow client's wait parks the request, so that the other requests its thread holds
    // (parked at their back ends) go on meanwhile.
    int got = ksw_timed_read(static_cast<int>(m_sock), buffer, static_cast<int>(length),
                             KSW_IO_PARK, timeout, &timed_out);
    // Saved at once, since the calls below may change errno.
    int error = errno;
    // A first read that fails or times out leaves the I/O error flag alone; only a later one sets
    // it.
    if (first) {
        clearIsFirstRead();
    } else if (timed_out != 0 || got < 0) {
        setHasIoError();
    }
    if (got < 0) {
        if (error == ECONNRESET || error == kReset) {
            // The client's reset: said, as a notice, since it is no failure of the server.
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_NOTICE, kRoutineFailed, "%s%s%ld",
                    "ks_tcp_read", "VxTcpConnector::read", static_cast<long>(error));
        } else {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_ERROR, kReadFailed, "%d", error);
        }
        return VX_CLIENT_READ_FAILED;
    }
    if (timed_out != 0) {
        return VX_CLIENT_READ_FAILED;
    }
    if (got > 0 && client_snoop_on(1)) {
        vrw_snoop_real_recv(client_snoop(), static_cast<int>(m_sock), buffer,
                            static_cast<uint32_t>(got));
    }
    *count = static_cast<uint32_t>(got);
    return 0;
}

uint32_t VxTcpConnector::write(h_s_t* context, const char* buffer, uint32_t length,
                               uint32_t* written) {
    *written = 0;
    // The whole length is reported as written although the call fails, so the count shows nothing
    // left over.
    if ((context->flags & HST_WRITE_FAILED) != 0) {
        *written = length;
        return VX_CLIENT_WRITE_FAILED;
    }
    if (length == 0) {
        return 0;
    }
    if (client_snoop_on(1)) {
        vrw_snoop_real_send(client_snoop(), static_cast<int>(m_sock), buffer, length);
    }
    int sent = 0;
    int error = 0;
    int timed_out = 0;
    // After a recorded I/O error the socket is not tried: sent stays 0 and the error counts as a
    // reset, which ends in the failure branch below.
    if (hasIoError()) {
        error = kReset;
    } else {
        sent = ksw_timed_write(static_cast<int>(m_sock), buffer, static_cast<int>(length),
                               KSW_IO_PARK, &m_intraTimeout, &timed_out);
        if (sent < 0) {
            error = errno;
        }
    }
    // A partial write can still succeed here: with 300 of 1000 bytes sent and a time-out, this
    // call returns 0 with 300 written, but the flag makes the next write fail.
    if (timed_out != 0 || sent < 0 || error != 0) {
        setHasIoError();
    }
    if (client_snoop_on(8)) {
        vrw_snoop_real_note(client_snoop(), static_cast<int>(m_sock), "Wrote %d bytes", sent);
    }
    if (sent < 1) {
        context->flags |= HST_WRITE_FAILED;
        // A client that has gone (its reset, a closed pipe, a read of it that failed) is no
        // failure of the server: a notice.
        const bool gone = error == kReset || error == ECONNRESET || error == EPIPE;
        // The logged value is the error code, or the write's result when there is none or it is
        // EPIPE: a time-out with nothing sent logs 0, as an error.
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, gone ? VRW_SVC_NOTICE : VRW_SVC_ERROR, kWriteFailed,
                "%d", error != 0 && error != EPIPE ? error : sent);
        return VX_CLIENT_WRITE_FAILED;
    }
    *written = static_cast<uint32_t>(sent);
    return 0;
}
