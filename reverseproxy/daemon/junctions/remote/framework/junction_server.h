// One back-end server of a remote junction: its operational mode, health and request counters,
// the accounted exchange that updates the health from each outcome, the health-check thread
// that pings the server, and the host names and URL prefixes under which the server's own
// URLs appear in content. The connection work is the subclass's (doSendRequest).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksutil/uuid.h"
#include "platform/ksz/zthread.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"
#include "reverseproxy/daemon/junctions/framework/striped_counter.h"

class HTTPRequest;
class HTTPResponse;

// Operational modes (set by administration).
enum : uint32_t { JCT_SERVER_OFFLINE = 0, JCT_SERVER_THROTTLED = 1, JCT_SERVER_ONLINE = 2 };
// Health values: a higher value is preferred when a server is chosen.
enum : uint32_t {
    JCT_HEALTH_NOT_RESPONDING = 0,
    JCT_HEALTH_UNKNOWN = 1,
    JCT_HEALTH_ERROR = 2,
    JCT_HEALTH_RUNNING = 3,
};
// Query-contents states.
enum : uint32_t {
    JCT_QC_NEVER = 0,
    JCT_QC_FAILED = 1,
    JCT_QC_NONE = 2,
    JCT_QC_ANSWERED = 3,
};

// Statuses of the servers and the forwarding loop.
enum : uint32_t {
    JCT_S_SERVER_WRONG_TYPE = 0x38cf04b7,    // NTXWA1207E
    JCT_S_SERVER_SAME_UUID = 0x38cf04b8,     // NTXWA1208E
    JCT_S_NOT_A_DIRECTORY = 0x38cf04b4,      // NTXWA1204E
    JCT_S_NO_QUERY_CONTENTS = 0x38cf04b5,    // NTXWA1205E
    JCT_S_NOT_RESPONDING = 0x38cf04c6,       // server not responding
    JCT_S_BODY_TOO_SHORT = 0x38cf043d,       // response body too short
    JCT_S_CLIENT_READ = 0x38cf07b4,          // NTXWA1972E Cannot read HTTP request from client
    JCT_S_BAD_STATUS_CODE = 0x38cf043a,      // NTXWA1082E
    JCT_S_HEADERS_UNREADABLE = 0x38cf043c,   // response headers could not be read
    JCT_S_STATUS_UNREADABLE = 0x38cf043b,    // response status line could not be read
    JCT_S_LOST_CONTACT = 0x38cf07e9,         // NTXWA2025W (logged)
    JCT_S_REGAINED_CONTACT = 0x38cf07ea,     // NTXWA2026W (logged)
    JCT_S_BAD_CONFIG_ENTRY = 0x3898319c,     // NTXAD0412E (logged)
    JCT_S_CONFIG_NOT_VALID = 0x389d5210,     // NTXCF0528W
};

// One rule of [junction] response-code-rules: a wildmat pattern over the decimal status code.
struct ResponseCodeRule {
    std::string pattern;
    bool healthy;
};

// A copy of a server's state; the mode comes with its throttle time, each field as it stands.
struct JunctionServerState {
    uint32_t mode = JCT_SERVER_ONLINE;
    uint32_t health = JCT_HEALTH_UNKNOWN;
    uint32_t queryContentsState = JCT_QC_NEVER;
    uint32_t activeRequests = 0;
    uint32_t totalRequests = 0;
    int64_t throttledSince = 0;
};

class JunctionServer {
  public:
    explicit JunctionServer(const JunctionServerRecord& record);
    // Stops the health-check thread, then frees what the server holds.
    virtual ~JunctionServer();
    JunctionServer(const JunctionServer&) = delete;
    JunctionServer& operator=(const JunctionServer&) = delete;

    // Slots 1-12.
    virtual uint32_t getType() const = 0;
    virtual const char* getHostName() const = 0;
    // The Host value sent to the server (request may be null).
    virtual const char* getVirtualHostName(const HTTPRequest* request) const = 0;
    // The virtual host name without port, for cookie domains.
    virtual const char* getCookieHostName() const = 0;
    // Detail none, status 0 here; the kinds open one connection and close it.
    virtual uint32_t probe(std::string* detail);
    // Base part (the kinds call it first): type check, mode, throttle time, the response-code
    // rules from config's response-code-rules.
    virtual uint32_t configure(const char* point, const JunctionServerRecord& record,
                               const JunctionConfig* config);
    virtual uint32_t checkCompatible(const JunctionServer& other) const;
    virtual void getScheme(const char** scheme, uint16_t* defaultPort) const = 0;
    // One accounted exchange: counters, HTTP/1.0 downgrade, the junction timer, doSendRequest,
    // the health transition (with its lost/regained-contact message). The forwarding loop and
    // listings call it qualified (JunctionServer::sendRequest); only the health check goes
    // through the slot, which a kind may override to ping more than one way.
    virtual uint32_t sendRequest(HTTPRequest* request, HTTPResponse* response);
    // The same exchange for a caller that already holds the read side of lock (a listing):
    // holds are not recursive, and a second read hold would wait for a writer that waits
    // for the first.
    uint32_t sendRequestHeld(HTTPRequest* request, HTTPResponse* response);
    // The kind-specific fields of a record.
    virtual uint32_t fillRecord(JunctionServerRecord* record) = 0;
    // One exchange over a connection.
    virtual uint32_t doSendRequest(HTTPRequest* request, HTTPResponse* response) = 0;
    // "/" gives an empty list, any other path 0x38cf04b2.
    virtual uint32_t doListObjects(const char* path, std::vector<std::string>* list);

    // The record's common fields and the state, then fillRecord; under the read side of lock.
    uint32_t fillServerRecord(JunctionServerRecord* record);
    // doListObjects under the read side of lock; the outcome sets the query-contents state.
    uint32_t listObjects(const char* path, std::vector<std::string>* list);
    // Starts the health-check thread (the junction's start); false when it could not be made
    // (0x38ad51c2 logged; the caller ends the process as for any thread failure).
    bool startHealthCheck();
    // Ends the health-check thread: it is told to stop, the socket of a health check in
    // progress is shut down so that a blocked connect/read/write returns, and the thread is
    // joined. Only when it has not ended after twice the junction's I/O time-out is it
    // cancelled. Nothing when no thread runs.
    void stop();
    bool healthCheckRunning() const { return m_pingRunning.load(); }

    // Host names and URL prefixes (lower-cased, no duplicates).
    void addHostName(const std::string& text);
    void addServerURL(const char* scheme, const char* host, uint16_t port, bool portIsDefault);
    void copyHostNames(std::vector<std::string>* list) const;

    // The state, all fields at once; without counts the request counts stay 0 (they are sums
    // over stripes, read only where they are used).
    JunctionServerState getState(bool counts = true) const;
    // Administration: the mode with the throttle time (now for mode 1, else 0); the time set.
    int64_t setOperationalMode(uint32_t mode);

    const ks_uuid_t& getUUID() const { return m_uuid; }
    const char* getUUIDText() const { return m_uuidText != nullptr ? m_uuidText : ""; }
    const JunctionConfig* getJunctionConfig() const { return m_junctionConfig; }
    bool isConfigured() const { return m_configured != 0; }
    bool usesHttp11() const { return m_http11.load(std::memory_order_relaxed); }
    const std::vector<ResponseCodeRule>& getResponseCodeRules() const { return m_rules; }

    // The health-check thread's body and its entry for ksthread_create.
    void pingLoop();
    static void* pingThreadStart(void* server);
    // One health check: a ping-method request for ping-uri, unless the server is offline or
    // (ping-time 0) running.
    void ping();

  protected:
    // For the kinds: tells the server the socket of the exchange in progress on this thread
    // (-1: none any more). Only the health-check thread's socket is kept, for stop() to shut
    // it down. A socket must be unregistered before it is closed or pooled, so that no other
    // connection reusing the descriptor can be shut down; PingSocket does both.
    void notePingSocket(int fd);
    bool onHealthCheckThread() const;

  public:
    // Registers the socket for the length of a scope (the kinds' doSendRequest).
    class PingSocket {
      public:
        PingSocket(JunctionServer& server, int fd) : m_server(server) { m_server.notePingSocket(fd); }
        ~PingSocket() { m_server.notePingSocket(-1); }
        PingSocket(const PingSocket&) = delete;
        PingSocket& operator=(const PingSocket&) = delete;

      private:
        JunctionServer& m_server;
    };

  private:
    // Seconds the health check waits after a ping.
    uint32_t pingWaitSeconds() const;
    // The I/O time-out that bounds stop's wait.
    uint32_t stopTimeout() const;
    // The health an exchange found, from its status and the health at its start, with
    // 0x100 added for "no change"; *result becomes 0x38cf043a for a status code above 1000.
    uint32_t newHealth(uint32_t status, uint32_t old, const HTTPResponse* response,
                       uint32_t* result);
    // The end of an exchange: the active count down and the health stored, with the
    // lost-contact message when a server that ran stops responding (an error in between does
    // not hide it) and the regained-contact message when a not-responding one runs again.
    void finishExchange(uint32_t old, uint32_t health);

    const JunctionConfig* m_junctionConfig = nullptr;
    ks_uuid_t m_uuid;
    char* m_uuidText = nullptr;
    // Read-held by every exchange (and the listings), write-held while the health check
    // starts and after it has stopped: a read hold writes no line another core reads.
    mutable ReadMostlyLock m_lock;
    uint32_t m_configured = 0;
    // Added while configuring and at a first exchange that resolves the address late (with
    // the read side of m_lock held), read by copyHostNames: a mutex of their own.
    mutable std::mutex m_hostNamesMutex;
    std::vector<std::string> m_hostNames;  // guarded by m_hostNamesMutex
    pthread_t m_pingThread{};
    std::atomic<bool> m_pingRunning{false};
    bool m_stopRequested = false;          // guarded by m_condition
    std::atomic<bool> m_stopFlag{false};   // m_stopRequested, readable without the mutex
    uint32_t m_stopTimeout = 120;          // seconds, set when the thread starts
    bool m_pingEnded = false;              // guarded by m_condition
    mutable ZCondition m_condition;
    // Orders the changes of the state (mode and its time, query-contents state, health and
    // contact). Every field is an atomic besides, so that the forwarding loop reads the state
    // and an exchange that changes nothing (the usual one) counts itself without the mutex.
    mutable std::mutex m_stateMutex;
    // The mode in the low 8 bits and its throttle time (seconds) above them, so that the two
    // are read and changed together.
    std::atomic<uint64_t> m_modeWord{JCT_SERVER_ONLINE};
    std::atomic<uint32_t> m_health{JCT_HEALTH_UNKNOWN};
    // Ran since it last stopped responding; a server not reached yet counts as in contact, so
    // that one down from the start is reported at its first failure, once, as a lost one is.
    std::atomic<bool> m_inContact{true};
    std::atomic<uint32_t> m_queryContentsState{JCT_QC_NEVER};
    // Exchanges under way and made: counted per thread's stripe (two shared lines fewer each
    // exchange), summed when read.
    StripedCounter m_activeRequests;
    StripedCounter m_totalRequests;
    std::atomic<bool> m_http11{true};
    std::vector<ResponseCodeRule> m_rules;
    std::mutex m_pingSocketMutex;
    int m_pingSocket = -1;  // guarded by m_pingSocketMutex
};

// The response-code rules text: tokens split at blanks, each "+" or "-" then a pattern.
// False for a bad token (rules left empty).
bool jct_parse_response_code_rules(const char* text, std::vector<ResponseCodeRule>* rules);
