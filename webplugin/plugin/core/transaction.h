// The transaction model every party of the plug-in form programs against: a GTWTransaction
// holds a GTWRequest and a GTWResponse; the request knows its GTWServer and, for HTTPS, its
// GTWSSLSession. The bases give the default behaviour (unsupported: 0x35F02001, unavailable:
// 0x35F02002) and the few algorithms that live in them: the content length, the full URL, the
// port text, keep-alive, results, catalogue logging and redirect URLs. GTWCachedRequest is a
// minimal request of a virtual-host id, a URI and a security flag.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/memory/allocator.h"
#include "webplugin/core/sundry/timer.h"
#include "webplugin/plugin/core/certificate.h"
#include "webplugin/proxyif/ipc/proxy_if_layout.h"

inline constexpr uint32_t GTW_S_UNSUPPORTED = 0x35F02001u;
inline constexpr uint32_t GTW_S_UNAVAILABLE = 0x35F02002u;

enum gtw_log_levels_e : int {
    gtw_log_error = 1,
    gtw_log_warning = 2,
    gtw_log_info = 3,
    gtw_log_debug = 4,
};

class GTWMessage {
  public:
    explicit GTWMessage(GTWAllocator* allocator = nullptr) : m_allocator(allocator) {}
    virtual ~GTWMessage() = default;
    virtual uint32_t getUTF8Header(const GTWStringRef& name, GTWStringRef* value) = 0;
    virtual uint32_t getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) = 0;
    virtual uint32_t getNextUTF8Header(GTWStringRef* value) = 0;
    virtual uint32_t getNextNCPHeader(GTWNCPStringRef* value) = 0;
    virtual uint32_t setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) = 0;
    virtual uint32_t addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) = 0;
    virtual uint32_t finalizeHeader() { return GTW_S_UNSUPPORTED; }
    virtual uint32_t finalizeBody() { return GTW_S_UNSUPPORTED; }
    // Plain decimal digits only; 0x35F02035 for anything else, for a value past 32 bits, when
    // a second Content-Length differs or when Transfer-Encoding is present too.
    virtual uint32_t getContentLength(unsigned int* length);

    uint32_t getUTF8Header(const char* name, GTWStringRef* value) {
        return getUTF8Header(GTWStringRef(name), value);
    }
    uint32_t getNCPHeader(const char* name, GTWNCPStringRef* value) {
        return getNCPHeader(GTWStringRef(name), value);
    }
    uint32_t setHeader(const char* name, const GTWStringRefT<char>& value) {
        return setHeader(GTWStringRef(name), value);
    }
    uint32_t setHeader(const char* name, const char* value) {
        return setHeader(GTWStringRef(name), GTWStringRef(value));
    }
    uint32_t addHeader(const char* name, const GTWStringRefT<char>& value) {
        return addHeader(GTWStringRef(name), value);
    }
    uint32_t addHeader(const char* name, const char* value) {
        return addHeader(GTWStringRef(name), GTWStringRef(value));
    }

  protected:
    GTWAllocator* m_allocator;
};

class GTWServer {
  public:
    virtual ~GTWServer() = default;
    virtual uint32_t getVHostID(GTWStringRef* id) = 0;
    virtual uint32_t getName(GTWStringRef* name) = 0;
    virtual uint32_t getPort(int* port) = 0;
    virtual uint32_t getPortString(GTWStringRefT<char>* port);

  private:
    bool m_portMade = false;
    GTWString m_port;
};

class GTWSSLSession {
  public:
    virtual ~GTWSSLSession() { delete m_clientCert; }
    virtual uint32_t getID(GTWBuffer*) { return GTW_S_UNSUPPORTED; }
    virtual bool canRequestClientCert() { return true; }
    virtual uint32_t requestClientCert() { return GTW_S_UNSUPPORTED; }
    virtual bool requestCertByRedirect() { return false; }
    GTWCertificate* getClientCert() const { return m_clientCert; }
    bool clientCertRequested() const { return m_certRequested; }
    void setClientCertRequested(bool requested) { m_certRequested = requested; }

  protected:
    GTWCertificate* m_clientCert = nullptr;
    bool m_certRequested = false;
};

class GTWRequest : public GTWMessage {
  public:
    explicit GTWRequest(GTWAllocator* allocator = nullptr)
        : GTWMessage(nullptr), m_requestAllocator(allocator), m_fullURL(allocator) {}
    ~GTWRequest() override;
    virtual uint32_t getCookie(const GTWStringRef& name, GTWNCPStringRef* value,
                               GTWNCPStringRef* path, GTWNCPStringRef* domain, int* version) = 0;
    virtual uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                               const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                               int version) = 0;
    virtual uint32_t removeHeader(const GTWStringRef& name) = 0;
    virtual uint32_t getQuery(GTWStringRef* query) = 0;
    virtual uint32_t setQuery(const GTWStringRef& query) = 0;
    virtual uint32_t getURI(GTWStringRef* uri) = 0;
    virtual uint32_t setURI(const GTWStringRef& uri) = 0;
    virtual uint32_t getClientIP(GTWStringRef& address) = 0;
    virtual uint32_t getSecurity(int* secure) = 0;
    virtual uint32_t setSecurity(int) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t getMethod(GTWStringRef* method) = 0;
    virtual uint32_t getMethod(GTWHTTPMethod* method) = 0;
    virtual uint32_t setMethod(const GTWStringRef& method) = 0;
    virtual uint32_t setMethod(GTWHTTPMethod method) = 0;
    virtual uint32_t getVersion(GTWStringRef* version) = 0;
    virtual uint32_t setVersion(const GTWStringRef& version) = 0;
    virtual uint32_t getPostData(GTWBuffer* body) = 0;
    virtual uint32_t setBody(const GTWBuffer&) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t retrieveBody(int) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t getHTTPBuffer(GTWBuffer* raw) = 0;
    virtual uint32_t getFullURL(GTWStringRef* url);
    virtual uint32_t getConnectionID(GTWStringRef*) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t getWSAUser(GTWStringRef*) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t setWSAUser(GTWStringRef*) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t requestWSA() { return GTW_S_UNAVAILABLE; }
    virtual uint32_t setWSARequested() { return GTW_S_UNAVAILABLE; }
    virtual uint32_t getWSARequested(bool&) { return GTW_S_UNAVAILABLE; }
    virtual bool isSubRequest() { return false; }
    virtual uint32_t setWebLogUser(const GTWStringRef&, const GTWStringRef&,
                                   const GTWStringRef&) = 0;
    virtual bool requestWSAByRedirect() { return false; }

    using GTWMessage::addHeader;
    using GTWMessage::getNCPHeader;
    using GTWMessage::getUTF8Header;
    using GTWMessage::setHeader;
    uint32_t getCookie(const char* name, GTWNCPStringRef* value, GTWNCPStringRef* path,
                       GTWNCPStringRef* domain, int* version) {
        return getCookie(GTWStringRef(name), value, path, domain, version);
    }
    uint32_t setCookie(const char* name, const char* value, const char* path, const char* domain,
                       int version);
    uint32_t setQuery(const char* query) { return setQuery(GTWStringRef(query)); }
    uint32_t setURI(const char* uri) { return setURI(GTWStringRef(uri)); }

    bool hasBodyBeenRequested() const { return m_bodyRequested; }
    void setBodyHasBeenRequested() { m_bodyRequested = true; }
    GTWSSLSession* getSSLSession() const { return m_sslSession; }
    GTWServer* getServer() const { return m_server; }
    GTWAllocator* requestAllocator() const { return m_requestAllocator; }

  protected:
    GTWAllocator* m_requestAllocator;
    bool m_bodyRequested = false;
    GTWSSLSession* m_sslSession = nullptr;
    GTWServer* m_server = nullptr;
    bool m_fullURLBuilt = false;
    GTWString m_fullURL;
};

class GTWResponse : public GTWMessage {
  public:
    GTWResponse() : GTWMessage(nullptr) {}
    ~GTWResponse() override = default;
    virtual uint32_t getCookie(const GTWStringRef&, GTWNCPStringRef*, GTWNCPStringRef*,
                               GTWNCPStringRef*, GTWNCPStringRef*, GTWNCPStringRef*,
                               GTWNCPStringRef*, int*, int*) {
        return GTW_S_UNSUPPORTED;
    }
    virtual uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                               const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                               const GTWStringRefT<char>* comment,
                               const GTWStringRefT<char>* maxAge, int secure, int version) = 0;
    virtual uint32_t getBody(GTWBuffer*) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t getHTTPBuffer(GTWBuffer*) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t setBody(const char* text) = 0;
    virtual uint32_t setBody(const GTWBuffer& body) = 0;
    virtual uint32_t getCode(int*) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t setCode(int status) = 0;
    virtual uint32_t getSubCode(int*) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t setSubCode(int) { return 0; }
    virtual uint32_t getContentType(GTWNCPStringRef*) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t setContentType(const GTWStringRefT<char>& type) = 0;
    virtual uint32_t setKeepAlive();
    virtual uint32_t setIsDefaultBody(bool isDefault) = 0;
    virtual uint32_t setCaptureRsp(const GTWStringRef&, const GTWStringRef&, const GTWStringRef&,
                                   int) {
        return GTW_S_UNSUPPORTED;
    }
    virtual uint32_t beginNew() { return 0; }
    virtual uint32_t setBodyToDefault() { return 0; }

    using GTWMessage::addHeader;
    using GTWMessage::setHeader;
    uint32_t setContentType(const char* type) { return setContentType(GTWStringRef(type)); }
    uint32_t setBody(const unsigned char* bytes, int length) {
        return setBody(GTWBuffer(bytes, length));
    }
    bool isKeepAlive() const { return m_keepAlive; }
    bool isDefaultBody() const { return m_defaultBody; }
    int isBodySet() const { return m_bodySet; }
    uint32_t setSessionID(const GTWStringRef& id) {
        m_sessionID.set(id);
        return 0;
    }
    uint32_t getSessionID(GTWStringRef* id) const {
        id->set(m_sessionID);
        return 0;
    }

  protected:
    bool m_keepAlive = false;
    bool m_defaultBody = false;
    int m_bodySet = 0;
    GTWStringRef m_sessionID;
};

class GTWTransaction {
  public:
    explicit GTWTransaction(GTWAllocator* allocator = nullptr) : m_allocator(allocator) {}
    virtual ~GTWTransaction() = default;
    virtual uint32_t logMessage(gtw_log_levels_e level, const char* text) = 0;
    virtual uint32_t logMessage(gtw_log_levels_e level, int messageId, ...);
    virtual uint32_t setRetry(bool retry) {
        m_retry = retry;
        return 0;
    }
    virtual uint32_t prepareForRetry() { return 0; }

    GTWRequest& request() const;
    GTWResponse& response() const;
    bool hasRequest() const { return m_request != nullptr; }
    bool hasResponse() const { return m_response != nullptr; }
    GTWAllocator* allocator() const { return m_allocator; }
    gtw_proxy_rsp_code_e result() const { return m_result; }
    uint32_t setResult(gtw_proxy_rsp_code_e code);
    bool shouldRetry() const { return m_retry; }
    void* allocate(uint64_t size) { return GTWAllocator::allocate(m_allocator, size); }
    void* reallocate(void* block, uint64_t oldSize, uint64_t newSize) {
        return GTWAllocator::reallocate(m_allocator, block, oldSize, newSize);
    }
    void* duplicate(const void* data, uint64_t size);
    void deallocate(void* block) { GTWAllocator::deallocate(m_allocator, block); }
    void setURCVersion(const unsigned char* bytes);
    const GTWEpochVersion* getURCVersion() const { return m_hasVersion ? &m_version : nullptr; }
    uint32_t buildRedirectURL(const GTWStringRef& path, GTWString* url);

  protected:
    GTWRequest* m_request = nullptr;
    GTWResponse* m_response = nullptr;
    gtw_proxy_rsp_code_e m_result = gtw_severe_error;
    bool m_retry = false;
    GTWAllocator* m_allocator;
    bool m_hasVersion = false;
    GTWEpochVersion m_version;
};

class GTWCachedServer : public GTWServer {
  public:
    uint32_t getVHostID(GTWStringRef* id) override {
        id->set(m_vhostID);
        return 0;
    }
    uint32_t getName(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getPort(int*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getPortString(GTWStringRefT<char>*) override { return GTW_S_UNSUPPORTED; }
    virtual uint32_t setVHostID(const GTWStringRef& id) {
        m_vhostID.set(id);
        return 0;
    }

  private:
    GTWStringRef m_vhostID;
};

class GTWCachedRequest : public GTWRequest {
  public:
    GTWCachedRequest() { m_server = &m_cachedServer; }
    GTWCachedRequest(const GTWStringRef& vhostID, const GTWStringRef& uri, int secure);
    GTWCachedRequest(const GTWCachedRequest& other);
    GTWCachedRequest& operator=(const GTWCachedRequest& other);
    ~GTWCachedRequest() override { m_server = nullptr; }

    uint32_t getUTF8Header(const GTWStringRef&, GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getNCPHeader(const GTWStringRef&, GTWNCPStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getNextUTF8Header(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setHeader(const GTWStringRef&, const GTWStringRefT<char>&) override {
        return GTW_S_UNSUPPORTED;
    }
    uint32_t addHeader(const GTWStringRef&, const GTWStringRefT<char>&) override {
        return GTW_S_UNSUPPORTED;
    }
    uint32_t getCookie(const GTWStringRef&, GTWNCPStringRef*, GTWNCPStringRef*, GTWNCPStringRef*,
                       int*) override {
        return GTW_S_UNSUPPORTED;
    }
    uint32_t setCookie(const GTWStringRef&, const GTWStringRefT<char>&, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, int) override {
        return GTW_S_UNSUPPORTED;
    }
    uint32_t removeHeader(const GTWStringRef&) override { return GTW_S_UNSUPPORTED; }
    uint32_t getQuery(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setQuery(const GTWStringRef&) override { return GTW_S_UNSUPPORTED; }
    uint32_t getURI(GTWStringRef* uri) override {
        uri->set(m_uri);
        return 0;
    }
    uint32_t setURI(const GTWStringRef& uri) override {
        m_uri.set(uri);
        return 0;
    }
    uint32_t getClientIP(GTWStringRef&) override { return GTW_S_UNSUPPORTED; }
    uint32_t getSecurity(int* secure) override {
        *secure = m_secure;
        return 0;
    }
    uint32_t setSecurity(int secure) override {
        m_secure = secure;
        return 0;
    }
    uint32_t getMethod(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getMethod(GTWHTTPMethod*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setMethod(const GTWStringRef&) override { return GTW_S_UNSUPPORTED; }
    uint32_t setMethod(GTWHTTPMethod) override { return GTW_S_UNSUPPORTED; }
    uint32_t getVersion(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setVersion(const GTWStringRef&) override { return GTW_S_UNSUPPORTED; }
    uint32_t getPostData(GTWBuffer*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setBody(const GTWBuffer&) override { return GTW_S_UNSUPPORTED; }
    uint32_t retrieveBody(int) override { return GTW_S_UNSUPPORTED; }
    uint32_t getHTTPBuffer(GTWBuffer*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getFullURL(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setWebLogUser(const GTWStringRef&, const GTWStringRef&, const GTWStringRef&) override {
        return GTW_S_UNAVAILABLE;
    }
    virtual uint32_t setPostData(const GTWBuffer&) { return GTW_S_UNSUPPORTED; }
    virtual uint32_t getNTLMAuthenticatedUser(GTWStringRef*) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t getNTLMAuthenticationRequested(bool&) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t requestNTLMAuthentication() { return GTW_S_UNAVAILABLE; }
    virtual uint32_t setNTLMAuthenticatedUser(GTWStringRef*) { return GTW_S_UNAVAILABLE; }
    virtual uint32_t setNTLMAuthenticationRequested() { return GTW_S_UNAVAILABLE; }
    GTWCachedServer& cachedServer() { return m_cachedServer; }

  private:
    GTWCachedServer m_cachedServer;
    GTWStringRef m_uri;
    int m_secure = 0;
};
