// The web-request question (type 1): one HTTP request from the in-server plug-in to the
// authorization server. Elements: the flags; the raw request (GTW_HTTP_MSG); the strings
// element (client address, URI, query, connection id, web-server user, those whose flags are
// set); the server part; the SSL-session part. GTWWebReqQuestionMarshaller writes it (plug-in
// side), GTWWebReqQuestionUnmarshaller reads it (server side); both refer to the bytes, never
// copy them.
#pragma once

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/msg/core/proxy_if_message.h"

// The server part and the certificate part: flags, then up to three items at fixed positions.
class GTWWebReqServerQuestion {
  public:
    virtual ~GTWWebReqServerQuestion() = default;
    uint32_t getVHostID(GTWStringRef* id) const;
    uint32_t getName(GTWStringRef* name) const;
    uint32_t getPort(int* port) const;

    // Writer side.
    void setVHostID(const GTWStringRef& id);
    void setName(const GTWStringRef& name);
    void setPort(int port);
    int32_t size();
    int32_t write(char* at, int32_t size);
    // Reads from an element of length bytes at *cursor.
    uint32_t read(const char* payload, int32_t length, int32_t* cursor);

  protected:
    GTWProxyIFMsgInt m_flags;
    GTWProxyIFMsgString m_vhost;
    GTWProxyIFMsgString m_name;
    GTWProxyIFMsgInt m_port;
};

class GTWWebReqCertQuestion {
  public:
    virtual ~GTWWebReqCertQuestion() = default;
    uint32_t getIssuerDN(GTWStringRef* dn) const;
    uint32_t getSubjectDN(GTWStringRef* dn) const;
    uint32_t getSerialNumber(GTWStringRef* serial) const;

    void setIssuerDN(const GTWStringRef& dn);
    void setSubjectDN(const GTWStringRef& dn);
    void setSerialNumber(const GTWStringRef& serial);
    int32_t size();
    int32_t write(char* at, int32_t size);
    uint32_t read(const char* payload, int32_t length, int32_t* cursor);

  private:
    GTWProxyIFMsgInt m_flags;
    GTWProxyIFMsgString m_items[3];
};

class GTWWebReqSSLSessQuestion {
  public:
    virtual ~GTWWebReqSSLSessQuestion() = default;
    uint32_t getID(GTWBuffer* id) const;
    bool canRequestClientCert() const;
    bool hasClientCert() const { return (m_flags.get() & GTW_SSL_HAS_CERT) != 0; }
    bool clientCertRequested() const { return (m_flags.get() & GTW_SSL_CERT_REQUESTED) != 0; }
    bool requestCertByRedirect() const { return (m_flags.get() & GTW_SSL_CERT_BY_REDIRECT) != 0; }
    const GTWWebReqCertQuestion& getCertificate() const { return m_cert; }
    GTWWebReqCertQuestion& getCertificate() { return m_cert; }

    void setID(const GTWBuffer& id);
    void setCanRequestClientCert(bool can);
    void setFlag(uint32_t flag, bool on);
    int32_t size();
    int32_t write(char* at, int32_t size);
    uint32_t read(const char* payload, int32_t length, int32_t* cursor);

  private:
    GTWProxyIFMsgInt m_flags;
    GTWProxyIFMsgBuffer m_id;
    GTWProxyIFMsgInt m_canRequest;
    GTWWebReqCertQuestion m_cert;
};

class GTWWebReqQuestionBase : public GTWProxyIFMessage {
  public:
    uint32_t unmarshal(GTWSharedMemIterator&, void*) override { return 0x35F02001u; }
    uint32_t marshal(GTWSharedMemAllocator&) override { return 0x35F02001u; }
    int getType() const override { return GTW_MSG_WEB_REQUEST; }
    virtual GTWWebReqServerQuestion& getServer() { return m_server; }
    virtual const GTWWebReqServerQuestion& getServer() const { return m_server; }
    virtual GTWWebReqSSLSessQuestion& getSSLSession() { return m_ssl; }
    virtual const GTWWebReqSSLSessQuestion& getSSLSession() const { return m_ssl; }

    bool hasBodyBeenRequested() const { return (m_flags.get() & GTW_BODY_REQUESTED) != 0; }
    bool wsaRequested() const { return (m_flags.get() & GTW_WSA_REQUESTED) != 0; }
    bool isSubRequest() const { return (m_flags.get() & GTW_SUB_REQUEST) != 0; }
    bool requestWSAByRedirect() const { return (m_flags.get() & GTW_WSA_BY_REDIRECT) != 0; }
    uint32_t getClientIPAddress(GTWStringRef* address) const;
    uint32_t getURI(GTWStringRef* uri) const;
    uint32_t getQuery(GTWStringRef* query) const;
    uint32_t getConnectionID(GTWStringRef* id) const;
    uint32_t getWSAUser(GTWStringRef* user) const;
    uint32_t getFlags() const { return static_cast<uint32_t>(m_flags.get()); }

  protected:
    GTWProxyIFMsgInt m_flags;
    GTWProxyIFMsgString m_clientIP;
    GTWProxyIFMsgString m_uri;
    GTWProxyIFMsgString m_query;
    GTWWebReqServerQuestion m_server;
    GTWWebReqSSLSessQuestion m_ssl;
    GTWProxyIFMsgString m_connectionID;
    GTWProxyIFMsgString m_wsaUser;
};

class GTWWebReqQuestionMarshaller : public GTWWebReqQuestionBase {
  public:
    uint32_t marshal(GTWSharedMemAllocator& allocator) override;
    void setHTTPBuffer(const GTWBuffer& raw);
    void setClientIPAddress(const GTWStringRef& address);
    void setURI(const GTWStringRef& uri);
    void setQuery(const GTWStringRef& query);
    void setConnectionID(const GTWStringRef& id);
    void setWSAUser(const GTWStringRef& user);
    // Marks the server or SSL-session part present (its setters fill it).
    void setServerPresent();
    void setSSLSessionPresent();
    void setFlag(uint32_t flag, bool on);

  private:
    GTWBuffer m_raw;
};

class GTWWebReqQuestionUnmarshaller : public GTWWebReqQuestionBase,
                                      public GTWClassMemMgr<GTWWebReqQuestionUnmarshaller> {
  public:
    using GTWClassMemMgr<GTWWebReqQuestionUnmarshaller>::operator new;
    using GTWClassMemMgr<GTWWebReqQuestionUnmarshaller>::operator delete;
    // Every member starts empty through its own initializer; a provided constructor keeps
    // gtw_class_new's value-initialization from first zeroing the whole (1 KB) object, which
    // is made once per request.
    GTWWebReqQuestionUnmarshaller() {}
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    bool isSecure() const { return m_secure; }
    const GTWBufferCursor& getHTTPParser() const { return m_raw; }
    GTWBufferCursor& getHTTPParser() { return m_raw; }
    uint32_t copyRaw(GTWSharedMem* target, int32_t* end, int32_t* start);

  private:
    GTWSharedMemIterator* m_iteratorRef = nullptr;
    GTWBufferCursor m_raw;
    bool m_secure = false;
};

class GTWWebReqQuestionFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_WEB_REQUEST; }
    uint32_t createMsg(GTWProxyIFMessage** message) override;
};
