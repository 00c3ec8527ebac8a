// GTWIIS7Request: the plug-in's request interface over an IIS request. It reads the method,
// cooked URL, version, headers, cookies, addresses and the raw request text through the
// current IIS context, caches what it converts, collects the request body into the raw text
// (asynchronous reads continue from the module's completion notification), and writes changes
// back to IIS at once (headers, method, body) or at finalizeHeader (URI, query, cookies). It
// belongs to one request's transaction; its memory is IIS request memory.
#pragma once

#include "webplugin/core/http/cookie_set.h"
#include "webplugin/plugin/iis/module/iis7_server.h"

class GTWCore;

class GTWIIS7Request : public GTWRequest {
  public:
    GTWIIS7Request(GTWCore* core, GTWIIS7Logger* log, GTWIIS7SiteMap* siteMap,
                   GTWAllocator* allocator);
    ~GTWIIS7Request() override;
    void setContext(IHttpContext* context);

    uint32_t getUTF8Header(const GTWStringRef& name, GTWStringRef* value) override;
    uint32_t getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) override;
    uint32_t getNextUTF8Header(GTWStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    uint32_t addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    uint32_t finalizeHeader() override;
    uint32_t getCookie(const GTWStringRef& name, GTWNCPStringRef* value, GTWNCPStringRef* path,
                       GTWNCPStringRef* domain, int* version) override;
    uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                       const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                       int version) override;
    uint32_t removeHeader(const GTWStringRef& name) override;
    uint32_t getQuery(GTWStringRef* query) override;
    uint32_t setQuery(const GTWStringRef& query) override;
    uint32_t getURI(GTWStringRef* uri) override;
    uint32_t setURI(const GTWStringRef& uri) override;
    uint32_t getClientIP(GTWStringRef& address) override;
    uint32_t getSecurity(int* secure) override;
    uint32_t getMethod(GTWStringRef* method) override;
    uint32_t getMethod(GTWHTTPMethod* method) override;
    uint32_t setMethod(const GTWStringRef& method) override;
    uint32_t setMethod(GTWHTTPMethod method) override;
    uint32_t getVersion(GTWStringRef* version) override;
    uint32_t setVersion(const GTWStringRef&) override { return GTW_S_UNSUPPORTED; }
    uint32_t getPostData(GTWBuffer*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setBody(const GTWBuffer& body) override;
    uint32_t retrieveBody(int length) override;
    uint32_t getHTTPBuffer(GTWBuffer* raw) override;
    uint32_t getConnectionID(GTWStringRef* id) override;
    uint32_t getWSAUser(GTWStringRef* user) override;
    uint32_t requestWSA() override { return setWSARequested(); }
    uint32_t setWSARequested() override {
        m_wsaRequested = true;
        return 0;
    }
    uint32_t getWSARequested(bool& requested) override {
        requested = m_wsaRequested;
        return 0;
    }
    bool isSubRequest() override;
    uint32_t setWebLogUser(const GTWStringRef& user, const GTWStringRef& second,
                           const GTWStringRef& type) override;

    // The module's own operations: the web-log user and type, and the continuation of the
    // body with the bytes IIS completed (0: body complete, 0x35F02002: a read is pending).
    const GTWString& webLogUser() const { return m_webLogUser; }
    const GTWString& webLogAuthType() const { return m_webLogAuthType; }
    uint32_t continueBody(DWORD completed);
    bool bodyComplete() const { return m_bodyComplete; }

  private:
    IHttpRequest* iis() const { return m_context != nullptr ? m_context->GetRequest() : nullptr; }
    uint32_t buildRaw();
    uint32_t buildURL(GTWString* url);
    uint32_t readCookies();
    uint32_t setIISHeader(const GTWStringRef& name, const GTWStringRefT<char>& value, BOOL replace);
    void viewBody();

    bool m_cookiesChanged = false;
    bool m_cookiesRead = false;
    GTWReqCookieSet m_cookies;
    GTWAllocator* m_allocator;
    bool m_urlChanged = false;
    GTWString m_uri;
    bool m_uriCached = false;
    GTWString m_query;
    bool m_queryCached = false;
    GTWString m_url;
    GTWString m_clientIP;
    GTWString m_version;
    GTWBinaryString m_raw;
    int32_t m_headLength = -1;
    GTWBuffer m_head;
    GTWBuffer m_body;
    bool m_bodyComplete = false;
    int32_t m_wantedBody = -1;
    GTWString m_webLogUser;
    GTWString m_webLogAuthType;
    GTWString m_connectionID;
    bool m_wsaRequested = false;
    GTWString m_wsaUser;
    GTWIIS7SSLSession m_ssl;
    GTWIIS7Server m_iisServer;
    IHttpContext* m_context = nullptr;
};
