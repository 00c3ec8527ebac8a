// JunctionConnectionPool: the idle persistent connections of one back-end server, oldest
// first. The server and every open ThirdPartyServer::PooledConnection hold a reference (an
// atomic count); the last release frees the pool. The mutex guards the queue and is held only
// for queue operations: connections are closed and traced outside it. An idle connection waits at
// most idleTimeout seconds ([junction] persistent-con-timeout): take closes one it meets
// expired, and one sweeper thread of the process closes those that expire without traffic,
// looking at every pool once a second (a pool is in its list from construction to
// destruction; the list's mutex is taken before a pool's, never after). At most maxIdle
// ([junction] max-cached-persistent-connections) are kept, 0 keeps none.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "reverseproxy/utils/datastructures/vx_queue.h"

class DuplexByteStream;
class HTTPRequest;
class JunctionConfig;

class JunctionConnectionPool {
  public:
    // One connection: its buffered duplex stream (owned; deleting the entry closes it) and the
    // time it last went back to the pool.
    class Entry : public VXQueue::Entry {
      public:
        Entry() = default;
        explicit Entry(DuplexByteStream* s) : stream(s) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() override;

        DuplexByteStream* stream = nullptr;
        int64_t lastUsed = 0;
        // The socket under the stream for the health check to shut down: -2 until first
        // looked up, -1 when there is none.
        int socket = -2;
    };

    // Made with one holder: the caller (the server) releases it with release.
    JunctionConnectionPool();
    JunctionConnectionPool(const JunctionConnectionPool&) = delete;
    JunctionConnectionPool& operator=(const JunctionConnectionPool&) = delete;

    // Names the pool after the junction point, empties it and takes the per-junction limits.
    void init(const char* point, const JunctionConfig& config);
    // The oldest live idle connection, or null. Expired ones met on the way are closed. With
    // pooling off the request gets "connection: close".
    Entry* take(HTTPRequest* request);
    // Returns a connection whose response was read whole: kept when there is room, else closed.
    void putBack(Entry* entry);
    // Closes every idle connection.
    void flush();
    // *holder = this, one more user.
    void acquire(JunctionConnectionPool** holder);
    // One user less; the last frees the pool. *holder becomes null.
    static void release(JunctionConnectionPool** holder);

    int32_t idleCount();
    int32_t users();
    const std::string& getName() const { return m_name; }

    // The clock (whole seconds) the expiry reads; null restores the system's. For tests.
    static void setClock(int64_t (*clock)());

  private:
    ~JunctionConnectionPool();
    void lock();
    void unlock();
    // The sweeper's part: the idle connections expired at now leave the queue into expired.
    void takeExpired(int64_t now, VXQueue* expired);
    static void sweep();

    std::string m_name;
    pthread_mutex_t m_mutex;
    std::atomic<int32_t> m_users{1};
    int32_t m_maxIdle;
    int32_t m_idleTimeout;
    VXQueue m_idle;
};
