// The host's count of requests that hold module instances. A module factory's Terminate may
// free everything its modules use (the core, the channel to the authorization server and its
// shared memory), so the host calls it only once close() has returned: no request enters after
// close() begins, and close() waits until every request that entered has left.
#pragma once

#include <condition_variable>
#include <mutex>

class IISRequestGate {
  public:
    // False once close() has begun: the request must not reach the modules.
    bool enter() {
        std::lock_guard lock(m_mutex);
        if (m_closing)
            return false;
        ++m_inside;
        return true;
    }
    // After the last module of an entered request has been disposed.
    void leave() {
        std::lock_guard lock(m_mutex);
        if (--m_inside == 0)
            m_idle.notify_all();
    }
    // Refuses new requests, then waits until those inside have left.
    void close() {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_idle.wait(lock, [this] { return m_inside == 0; });
    }
    bool closing() {
        std::lock_guard lock(m_mutex);
        return m_closing;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_inside = 0;
    bool m_closing = false;
};
