// The base of client connections and of the listeners that accept them. VxListener owns the
// listening socket of one interface. The socket is in the watch set of the interface's work
// list, whose workers accept on it and serve the new connection themselves (the worker that
// hears it, often one just back from a request, so that no accept thread has to get a processor
// first); an accepted socket becomes a VxConnector (made by the subclass). The listener's
// accept thread stands by for the accept errors that want a pause (out of descriptors,
// permanent errors): it accepts itself, queueing each connection on the work list, until they
// are over, then gives the socket back to the workers. With a list that cannot watch the
// socket, the accept thread accepts all the time.
// VxConnector is one client connection: socket, peer and local address, quality of
// protection, state flags and the two time-outs the worker sets before each entry. It belongs
// to one queue entry at a time (or to the persistent-connection pool between requests); its
// destructor ends the connection: a reset after an I/O error, a clean half-close, or a
// lingering close through the drain thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/server/vx_sock_info.h"
#include "webruntime/webcore/timed_io.h"

struct h_s_t;
class VxInterface;
class VxWorker;
class VxListener;

// Connector flags.
enum : uint32_t {
    VXC_IO_ERROR = 0x1,
    VXC_FIRST_READ = 0x2,
    VXC_NEEDS_DRAINING = 0x4,
};

// Status of a failed client read (NTXWA1972E "Cannot read HTTP request from client").
inline constexpr uint32_t VX_CLIENT_READ_FAILED = 0x38CF07B4;
// Status of a failed client write (NTXKQ1056E "Could not write to socket").
inline constexpr uint32_t VX_CLIENT_WRITE_FAILED = 0x38AD5420;

class VxConnector {
  public:
    VxConnector(VxListener* listener, int64_t sock, const sockaddr* peer, uint32_t length);
    virtual ~VxConnector();
    VxConnector(const VxConnector&) = delete;
    VxConnector& operator=(const VxConnector&) = delete;

    // Runs before every queue entry; negative fails the entry.
    virtual int setup(h_s_t* context) = 0;
    virtual uint32_t write(h_s_t* context, const char* buffer, uint32_t length,
                           uint32_t* written) = 0;
    virtual uint32_t read(h_s_t* context, char* buffer, uint32_t length, uint32_t* count) = 0;
    virtual int getPhysicalType() const;
    virtual int getWebType() const;
    virtual VxWorker* getWorker() const;

    VxInterface* getInterface() const;
    VxListener* getListener() const { return m_listener; }
    int getAddrFamily() const { return m_peer.getAddrFamily(); }
    const unsigned char* getAddrBin() const { return m_peer.getAddrBin(); }
    const sockaddr* getAddrSock() const { return m_peer.getAddrSock(); }
    uint32_t getAddr() const { return m_peer.getAddr(); }
    uint32_t getAddrLen() const { return m_peer.getAddrLen(); }
    const char* getAddrString() const { return m_peer.getAddrString(); }
    uint16_t getPort() const { return m_peer.getPort(); }
    const char* getQop() const { return m_qop.c_str(); }
    int64_t getFD() const { return m_sock; }
    // The socket's local address, asked on first use; null when the look-up fails.
    const VxSockInfo* getLocalSockInfo();

    ksw_timeval* getFirstTimeout() { return &m_firstTimeout; }
    ksw_timeval* getIntraTimeout() { return &m_intraTimeout; }
    bool hasIoError() const { return (m_flags & VXC_IO_ERROR) != 0; }
    bool isFirstRead() const { return (m_flags & VXC_FIRST_READ) != 0; }
    bool needsDraining() const { return (m_flags & VXC_NEEDS_DRAINING) != 0; }
    void setIsFirstRead() { m_flags |= VXC_FIRST_READ; }
    void clearIsFirstRead() { m_flags &= ~VXC_FIRST_READ; }
    void setHasIoError() { m_flags |= VXC_IO_ERROR; }
    void clearHasIoError() { m_flags &= ~VXC_IO_ERROR; }
    void setNeedsDraining() { m_flags |= VXC_NEEDS_DRAINING; }
    void clearNeedsDraining() { m_flags &= ~VXC_NEEDS_DRAINING; }
    // The epoll set the socket is registered in while the connection is kept, or -1.
    int getWatchSet() const { return m_watchSet; }
    void setWatchSet(int set) { m_watchSet = set; }

  protected:
    ZUTF8String m_qop;
    VxSockInfo m_peer;
    VxSockInfo* m_local = nullptr;
    uint32_t m_flags = 0;
    int64_t m_sock;
    int m_watchSet = -1;
    VxListener* m_listener;
    ksw_timeval m_firstTimeout{0, 0};
    ksw_timeval m_intraTimeout{0, 0};
};

void VxCleanupConnector(VxConnector* connector);

// Handler of a queue entry; the connection handler of listeners and the persistent pool is
// vx_connection_handler (the request road's call_start).
using vx_entry_handler_t = void (*)(h_s_t*);
extern vx_entry_handler_t vx_connection_handler;

class VxListener : public ZObject {
  public:
    VxListener(VxWorker* worker, VxInterface* interface);
    ~VxListener() override;
    VxListener(const VxListener&) = delete;
    VxListener& operator=(const VxListener&) = delete;

    // Creates and binds the listening socket. During a restart's take-over
    // (vx_listener_take_over) a port that only the daemon being replaced listens on is left
    // unbound (isDeferred) until bindDeferred. A port that another process holds ends the
    // start, naming the entry of the instance file that gives it.
    virtual void asRootSetup();
    bool isDeferred() const { return m_deferred; }
    // Binds the socket left unbound, the daemon being replaced having ended; a port still held
    // after a few seconds' tries ends the start as in asRootSetup.
    void bindDeferred();
    // Listens and starts the accept thread.
    virtual void start();
    // The accept loop returns; no new connection is accepted from now on.
    virtual void stop();
    // Joins the accept thread and closes the socket.
    virtual void shutdown();
    virtual VxConnector* createConnector(int64_t sock, const sockaddr* peer, uint32_t length) = 0;

    void listenForConnections();
    // Accepts one connection for a worker of the list, the socket being readable: its
    // connector, or null. *rearm: the socket goes back into the list's watch set (not once
    // stopping, nor after an error left to the accept thread).
    VxConnector* acceptForWorker(bool* rearm);
    VxWorker* getWorker() const { return m_worker; }
    VxInterface* getInterface() const { return m_interface; }
    int64_t getSocket() const { return m_sock; }
    // The bound port in host order (the interface's, or the system's choice for port 0).
    uint16_t getBoundPort() const;

  protected:
    int64_t m_sock = -1;
    VxWorker* m_worker;
    VxInterface* m_interface;
    std::atomic<int32_t> m_stopping{0};
    std::thread m_thread;

  private:
    // NTXKQ1052E and the entry of the instance file that gives the port; ends the start.
    [[noreturn]] void bindFailed(int error);
    // The accepted socket made a connector (descriptor raised, options set).
    VxConnector* adopt(int sock, const sockaddr_storage& peer, socklen_t length);
    void wakeAcceptThread();
    void quit();

    bool m_deferred = false;       // created, bound by bindDeferred
    bool m_workersAccept = false;  // the socket is in the list's watch set
    int m_handoffEvent = -1;       // wakes the accept thread (an error handed over, or stop)
    std::atomic<int> m_handoff{0};  // the accept error a worker left to the accept thread
};

// A restart's take-over: the inodes of the sockets that the daemon being replaced listens on.
// Until it is cleared (an empty set), a bind that only those sockets keep from succeeding is
// left for bindDeferred.
void vx_listener_take_over(std::set<uint64_t> inodes);

// Classifies an accept or select error: true when permanent; *delay says whether a transient
// one wants a second's pause first.
bool check_socket_error_is_permanent(int error, bool* delay);

// Pause after the n-th run of ten permanent accept errors: 1, 2, 4 ... seconds, at most 60.
uint32_t vx_listener_retry_pause(uint32_t runs);
