// Signaller: lets one process ask another on the same machine for a 32-bit answer. Connecting
// to the listener is the signal; the listener answers with its callback's result (4 bytes in
// the machine's byte order) and closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "webplugin/core/buffers/string.h"

class GTWSignaller {
  public:
    typedef int32_t (*Callback)(void* argument);

    // address: IPv4 address in dotted-decimal text. A port of 0 lets the system choose one
    // (see boundPort).
    GTWSignaller(const char* address, uint16_t port);
    GTWSignaller(const GTWStringRef& address, uint16_t port)
        : GTWSignaller(
              std::string(address.getData(), static_cast<size_t>(address.getLen())).c_str(), port) {
    }
    virtual ~GTWSignaller();
    GTWSignaller(const GTWSignaller&) = delete;
    GTWSignaller& operator=(const GTWSignaller&) = delete;

    // Starts the listener thread; true when the thread was created.
    bool startListener(void* argument, Callback callback);
    // Connects and returns the listener's answer, or 0x35F02036 when there is none.
    uint32_t notify();
    // Stops the listener thread and closes its socket.
    void shutdown();

    // The port the listener is bound to once listening, else 0.
    uint16_t boundPort() const { return m_boundPort.load(); }
    // Seconds a peer may take to connect and read its answer, and that notify waits (30).
    void setTimeout(int seconds) { m_timeout = seconds; }

    // Whether a peer may signal: only connections from this machine, that is from a loopback
    // address or from the address the connection arrived at.
    static bool isLocalPeer(uint32_t peerAddress, uint32_t localAddress);

  private:
    void listener();
    static void cancelClean(GTWSignaller* s);

    std::string m_address;
    uint16_t m_port;
    std::thread m_thread;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    void* m_argument = nullptr;
    Callback m_callback = nullptr;
    std::atomic<uint16_t> m_boundPort{0};
    std::atomic<bool> m_stop{false};
    int m_timeout = 30;
};
