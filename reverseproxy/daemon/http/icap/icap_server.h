// The ICAP client: the ICAP/1.0 servers of the instance file's "[ICAP:<name>]" stanzas and the
// exchange with one of them. Each stanza gives the server's URL ("icap://" host [":" port] "/"
// service; port 1344 by default), its transaction ("req" for request modification, "rsp" for
// response modification) and the read time-out in seconds. The protected-object policy's
// ICAP attribute names the servers of a resource; the junction stage runs them in order:
// REQMOD servers before the junction (a server may answer the request itself), RESPMOD
// servers on the response. A server only acts in its own kind of transaction.
//
// The table is filled once at start and only read afterwards (no lock). A server's address is
// resolved at start and, when that failed, at the next exchange, under the server's
// read/write lock. Every exchange uses a new connection ("Connection: close"), closed by the
// exchange on failure or by the body stream of the message read back on success.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <shared_mutex>
#include <string>

class BufferedDuplexStream;
class HTTPRequest;
class HTTPResponse;
struct h_s_t;

// Statuses and messages of the ICAP client (catalogue codes).
inline constexpr uint32_t ICAP_S_INVALID_URL = 0x38cf043f;      // NTXWA1087E
inline constexpr uint32_t ICAP_S_UNKNOWN_HOST = 0x38cf04c2;     // NTXWA1218E
inline constexpr uint32_t ICAP_S_NO_MEMORY = 0x38cf0096;        // NTXWA0150E
inline constexpr uint32_t ICAP_S_HOST_INFO_MSG = 0x3898319b;    // NTXAD0411E (host)
inline constexpr uint32_t ICAP_S_CONNECT_MSG = 0x389831a2;      // NTXAD0418E (host:port)
inline constexpr uint32_t ICAP_S_CONNECT_FAILED = 0x389831a3;   // NTXAD0419E
inline constexpr uint32_t ICAP_S_OPEN_FAILED = 0x38ad52f0;      // NTXKQ0752E (path, errno)
inline constexpr uint32_t ICAP_S_ITEM_MISSING_MSG = 0x38ad509c; // NTXKQ0156E (stanza, key)
inline constexpr uint32_t ICAP_S_LOAD_FAILED = 0x38ad50a6;      // NTXKQ0166E
inline constexpr uint32_t ICAP_S_INVALID_VALUE = 0x38cf07e7;    // NTXWA2023E (stanza, key, value)

class ICAPServer {
  public:
    enum Transaction : uint32_t { kReqmod = 0, kRespmod = 1 };

    ICAPServer() = default;
    ICAPServer(const ICAPServer&) = delete;
    ICAPServer& operator=(const ICAPServer&) = delete;

    // Keeps the values and splits the URL (ICAP_S_INVALID_URL, logged, for another form);
    // then resolves the host, where a failure is only logged and tried again later.
    uint32_t init(const char* name, const char* url, uint32_t transaction, uint32_t timeout);

    // One exchange of the server's own kind; 0 at once for the other kind. *responded (reqmod
    // only): the server answered with a response, which now stands in response. A response
    // whose body still carries a transfer coding is refused with 0x38cf0431 (bad gateway)
    // without an exchange.
    uint32_t reqmod(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    bool* responded);
    uint32_t respmod(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     bool* responded);

    const std::string& getName() const { return m_name; }
    const std::string& getURL() const { return m_url; }
    const std::string& getHost() const { return m_host; }
    const std::string& getPort() const { return m_port; }
    uint32_t getTransaction() const { return m_transaction; }
    uint32_t getTimeout() const { return m_timeout; }
    bool isResolved() const;

  private:
    uint32_t resolve();
    uint32_t connect(BufferedDuplexStream** stream);
    uint32_t exchange(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      bool* responded);

    std::string m_name;
    std::string m_url;
    uint32_t m_transaction = kReqmod;
    std::string m_host;
    std::string m_port;
    sockaddr_storage m_address{};
    uint32_t m_addressLength = 0;  // 0: not resolved yet
    mutable std::shared_mutex m_lock;  // guards the address
    uint32_t m_timeout = 0;
};

class ICAPServerTable {
  public:
    static constexpr uint32_t kBuckets = 148;

    explicit ICAPServerTable(bool owning = true) : m_owning(owning) {}
    ICAPServerTable(const ICAPServerTable&) = delete;
    ICAPServerTable& operator=(const ICAPServerTable&) = delete;
    ~ICAPServerTable();

    // The process's table.
    static ICAPServerTable& global();

    // Reads every "[ICAP:<name>]" stanza of the instance file (once: later calls answer 0).
    uint32_t load(const char* path);
    ICAPServer* find(const char* name) const;
    // Inserts, or replaces (and, when owning, deletes) the server of the name.
    void put(const char* name, ICAPServer* server);
    uint32_t count() const { return m_count; }

  private:
    struct Entry {
        uint32_t hash;
        std::string name;
        ICAPServer* server;
        Entry* next;
    };
    static uint32_t hashOf(const char* name);

    bool m_loaded = false;
    bool m_owning;
    Entry* m_buckets[kBuckets] = {};
    uint32_t m_count = 0;
};

// The junction stage's entry points over the global table.
uint32_t ICAPServerTable_load(const char* path);
ICAPServer* icap_find_server(const char* name);
// How many ICAP servers are configured.
uint32_t icap_server_count();
uint32_t icap_reqmod(ICAPServer* server, h_s_t* context, HTTPRequest* request,
                     HTTPResponse* response, bool* responded);
uint32_t icap_respmod(ICAPServer* server, h_s_t* context, HTTPRequest* request,
                      HTTPResponse* response);
