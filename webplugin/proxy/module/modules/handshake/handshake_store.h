// The handshake store of the multi-leg authentication modules (NTLM and Negotiate): where the
// record of an exchange in progress waits between two legs.
//
// Connection mode: records wait in a module-wide table keyed by the client connection's
// identity, guarded by the table mutex; an expiry thread removes records that waited longer
// than kExpiry (between 300 and 600 seconds after their last store). Session mode: a record
// waits in the request's session under the module's session-data key, and the module hears the
// session's end (releaseSessionRecord) so that a record left there is released once.
//
// A record is always in one place: held by the one request that took it (getConnectionData),
// or in the store. The expiry thread waits on a condition variable and stops on a flag; it
// unlinks expired records under the mutex and deletes them after releasing it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/msg/status.h"

class GTWModuleIF;
class GTWProxyTransaction;
class GTWSession;
class GTWSessionData;
class GTWSessionRef;
class GTWTime;
class GTWTrace;

// The fields a connection-mode record adds to the module's session-data record.
struct GTWConnectionFields {
    GTWString connectionID;
    int64_t expiration = 0;
};

class GTWHandshakeStoreBase {
  public:
    static constexpr int64_t kExpiry = 300;
    static constexpr uint32_t kBuckets = 51;

    GTWHandshakeStoreBase() = default;
    GTWHandshakeStoreBase(const GTWHandshakeStoreBase&) = delete;
    GTWHandshakeStoreBase& operator=(const GTWHandshakeStoreBase&) = delete;
    virtual ~GTWHandshakeStoreBase();

    // The module that owns the store: its clock, trace, sessions and session events.
    void bind(GTWModuleIF* owner, GTWTime* clock, GTWTrace* trace) {
        m_owner = owner;
        m_clock = clock;
        m_trace = trace;
    }
    void setSessionKey(int key) { m_sessionKey = key; }
    int sessionKey() const { return m_sessionKey; }
    bool connectionMode() const { return m_connectionMode; }
    bool started() const { return m_tableReady; }

    // Connection mode: the table's buckets, then the expiry thread. 0; GTW_S_NO_MEMORY without
    // buckets (nothing else is made); GTW_S_THREAD_INIT when the thread cannot start, with the
    // system error in *sysError. A failed start leaves nothing running.
    int startConnectionStore(int* sysError);
    // Stops and joins the thread (only one that started), then deletes every waiting record.
    void stopConnectionStore();
    // One expiry scan at the clock's reading: records whose expiration is earlier go.
    void expireOnce();
    // Session mode: releases the record that waits in the ending session, if any.
    void releaseSessionRecord(GTWSession* session);

    // Test seam: a thread start that fails as pthread_create would.
    static void failNextThreadStart(int error) { s_failThreadStart = error; }

  protected:
    // What the typed layer does with its table.
    virtual bool initTable() = 0;
    struct Taken {
        GTWSessionData* record;
        std::string id;
    };
    virtual void takeExpired(int64_t now, std::vector<Taken>* out) = 0;
    virtual void takeAll(std::vector<Taken>* out) = 0;
    virtual void freeTable() = 0;
    virtual bool isMine(GTWSessionData* data) const = 0;
    void setConnectionMode(bool on) { m_connectionMode = on; }

    // Session mode: takes the record out of the session (null when none waits there).
    GTWSessionData* takeFromSession(GTWSessionRef* sessionRef);
    // Session mode: puts the record into the session (made when the reference has none);
    // hook runs on the session before the record goes in and gives the result.
    int putInSession(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                     GTWSessionData* record,
                     const std::function<int(GTWProxyTransaction*, GTWSession*)>& hook);
    // The request's connection identity; traced and returned on failure.
    uint32_t connectionID(GTWProxyTransaction* transaction, GTWStringRef* id);
    void trace(uint32_t level, const std::string& text);
    int64_t now() const;

    std::mutex m_mutex;  // the table mutex
    GTWModuleIF* m_owner = nullptr;
    GTWTime* m_clock = nullptr;
    GTWTrace* m_trace = nullptr;

  private:
    void expiryLoop();

    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_connectionMode = false;
    bool m_tableReady = false;
    std::thread m_thread;
    int m_sessionKey = -1;
    static inline int s_failThreadStart = 0;
};

// The store of one module: Session is its session-data record, Connection its connection-data
// record (Session plus GTWConnectionFields as the member "conn").
template <class Session, class Connection>
class GTWHandshakeStore : public GTWHandshakeStoreBase {
  public:
    using MakeConnection = std::function<Connection*()>;
    using MakeSession = std::function<Session*()>;
    using SessionHook = std::function<int(GTWProxyTransaction*, GTWSession*)>;

    ~GTWHandshakeStore() override { stopConnectionStore(); }

    void configure(bool connectionMode, MakeConnection makeConnection, MakeSession makeSession,
                   SessionHook sessionHook = SessionHook()) {
        setConnectionMode(connectionMode);
        m_makeConnection = std::move(makeConnection);
        m_makeSession = std::move(makeSession);
        m_sessionHook = std::move(sessionHook);
    }

    // The record of the exchange in progress on this connection (or in this session), or a new
    // one: 0 and a record the caller alone holds, or a failure status and none.
    int getConnectionData(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                          Session** out) {
        *out = nullptr;
        Session* found = nullptr;
        if (connectionMode()) {
            if (!started())
                return static_cast<int>(GTW_S_NOT_INITIALIZED);
            GTWStringRef id;
            if (uint32_t st = connectionID(transaction, &id); st != 0)
                return static_cast<int>(st);
            GTWString key;
            if (!key.assign(id))
                return static_cast<int>(GTW_S_NO_MEMORY);
            std::lock_guard lock(m_mutex);
            auto it = m_table.find(key);
            if (!it.atEnd()) {
                Connection* record = it.value();
                m_table.removeValue(key, record);
                found = record;
            }
            if (found != nullptr)
                trace(6, "Found cached connection " + std::string(key.getData()) + "\n");
        } else {
            found = dynamic_cast<Session*>(takeFromSession(sessionRef));
        }
        if (found != nullptr) {
            *out = found;
            return 0;
        }
        trace(6, "New connection request\n");
        Session* made = nullptr;
        if (connectionMode())
            made = m_makeConnection ? m_makeConnection() : nullptr;
        else
            made = m_makeSession ? m_makeSession() : nullptr;
        if (made == nullptr)
            return static_cast<int>(GTW_S_NO_MEMORY);
        *out = made;
        return 0;
    }

    // Hands the record to the store until the next leg: 0, or a failure status and the caller
    // keeps the record.
    int storeConnectionData(GTWProxyTransaction* transaction, GTWSessionRef* sessionRef,
                            Session* record) {
        if (!connectionMode())
            return putInSession(transaction, sessionRef, record, m_sessionHook);
        if (!started())
            return static_cast<int>(GTW_S_NOT_INITIALIZED);
        auto* conn = dynamic_cast<Connection*>(record);
        if (conn == nullptr)
            return static_cast<int>(GTW_S_NOT_AVAILABLE);
        GTWStringRef id;
        if (uint32_t st = connectionID(transaction, &id); st != 0)
            return static_cast<int>(st);
        if (!conn->conn.connectionID.assign(id))
            return static_cast<int>(GTW_S_NO_MEMORY);
        trace(6, "Cache data for connection " + idText(conn) + "\n");
        conn->conn.expiration = now() + kExpiry;
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_table.insert(&conn->conn.connectionID, conn));
    }

    uint32_t waiting() {
        std::lock_guard lock(m_mutex);
        return m_table.entries();
    }

  protected:
    bool initTable() override { return m_table.initialize(kBuckets, false) == 0; }
    void takeExpired(int64_t now, std::vector<Taken>* out) override {
        std::vector<Connection*> expired;
        for (auto it = m_table.begin(); !it.atEnd(); ++it)
            if (it.value()->conn.expiration < now)
                expired.push_back(it.value());
        for (Connection* c : expired) {
            m_table.removeValue(c->conn.connectionID, c);
            out->push_back({c, idText(c)});
        }
    }
    void takeAll(std::vector<Taken>* out) override {
        for (auto it = m_table.begin(); !it.atEnd(); ++it)
            out->push_back({it.value(), idText(it.value())});
        m_table.clear();
    }
    void freeTable() override { m_table.clear(); }
    bool isMine(GTWSessionData* data) const override {
        return dynamic_cast<Session*>(data) != nullptr;
    }

  private:
    static std::string idText(const Connection* c) {
        return std::string(c->conn.connectionID.getData(),
                           static_cast<size_t>(c->conn.connectionID.getLen()));
    }

    GTWHashTable<GTWString, Connection> m_table;
    MakeConnection m_makeConnection;
    MakeSession m_makeSession;
    SessionHook m_sessionHook;
};
