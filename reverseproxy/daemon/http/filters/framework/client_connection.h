// ClientConnection: the per-request facts that decide how a response is processed on its way
// to the client: whether the document cache answered or may store it (with its key and flags),
// the protected-object-policy flags of the request, whether the body goes through the HTML
// rewriting filter, and the junction that served the request with, when owned, its use
// reference, dropped once (at a replacement or at the end of the request). The HTTP server keeps
// one per request (a second one for a re-processed request); it belongs to the worker thread
// that serves the request and is never locked.
#pragma once

#include <cstdint>

class Junction;

// Protected-object-policy flags (addPopFlags).
enum : uint32_t {
    POP_CACHE_NO_CACHE = 0x01,        // "document-cache-control" = "no-cache"
    POP_CACHE_PUBLIC = 0x02,          // "document-cache-control" = "public"
    POP_REAUTH = 0x04,                // "reauth" present
    POP_NO_COMPRESSION = 0x08,        // "document-compression" = "no"; the proxy's own pages
    POP_RESPONSE_STREAMING = 0x10,    // "response-buffer-control" = "bypass" or "streaming"
    POP_NO_AUDIT = 0x20,              // "audithttp" = "no"
    POP_PRESERVE_INACTIVITY = 0x40,   // "preserve-inactivity-time" present
    POP_REQUEST_STREAMING = 0x80,     // "request-buffer-control" = "bypass" or "streaming"
};

class ClientConnection {
  public:
    ClientConnection() = default;
    // Drops an owned junction reference.
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    void setServedFromCache(bool served) { m_servedFromCache = served; }
    bool isServedFromCache() const { return m_servedFromCache; }
    void setCacheable(bool cacheable) { m_cacheable = cacheable; }
    bool isCacheable() const { return m_cacheable; }
    // Only when cacheable: replaces the key (allocation failure ends the process).
    void setCacheKey(const char* key);
    const char* getCacheKey() const { return m_cacheKey; }
    // Only when cacheable: ORs into the cache flags.
    void addCacheFlags(uint32_t flags) {
        if (m_cacheable) {
            m_cacheFlags |= flags;
        }
    }
    uint32_t getCacheFlags() const { return m_cacheFlags; }
    void addPopFlags(uint32_t flags) { m_popFlags |= flags; }
    uint32_t getPopFlags() const { return m_popFlags; }
    void setFilterContent(bool filter) { m_filterContent = filter; }
    bool getFilterContent() const { return m_filterContent; }
    // Drops the use reference of an owned junction first, then holds junction (owned: this
    // record drops its reference).
    void setJunction(Junction* junction, bool owned);
    Junction* getJunction() const { return m_junction; }
    bool ownsJunction() const { return m_junctionOwned != 0; }
    // Whether the client's connection is HTTPS (set by the HTTP server).
    void setSSL(bool ssl) { m_ssl = ssl; }
    bool isSSL() const { return m_ssl; }

  private:
    bool m_servedFromCache = false;
    bool m_cacheable = false;
    char* m_cacheKey = nullptr;
    uint32_t m_cacheFlags = 0;
    uint32_t m_popFlags = 0;
    bool m_filterContent = false;
    Junction* m_junction = nullptr;
    uint32_t m_junctionOwned = 0;
    bool m_ssl = false;
};
