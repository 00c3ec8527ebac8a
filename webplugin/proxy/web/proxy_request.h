// GTWProxyRequest: the authorization server's view of one browser request while its
// web-request question is answered. It never copies the request: every text it hands out
// refers to the question's items or to the raw HTTP text inside the question, parsed lazily
// and once (headers, cookies, query arguments, POST data, method, version, client address).
// Changes never touch the request itself: each appends a request command to the
// web-transaction answer, which the in-server plug-in applies. Only a method that was set and
// cookies that were set are visible to later readers. The request owns its tables, view,
// cookie set and private strings; the question and the answer belong to the worker.
#pragma once

#include <cstdint>

#include "webplugin/core/http/cookie_set.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/proxy/web/http_request.h"
#include "webplugin/proxy/web/proxy_transaction.h"

class GTWSession;

class GTWProxyRequest : public GTWRequest {
  public:
    enum Flags : uint32_t {
        COOKIES_READ = 0x001,
        COOKIES_FAILED = 0x002,
        COOKIES_CHANGED = 0x004,
        POST_READY = 0x008,
        POST_FAILED = 0x010,
        QUERY_READ = 0x020,
        QUERY_FAILED = 0x040,
        CLIENT_IP_COPIED = 0x080,
        FAMILY_KNOWN = 0x100,
        BINARY_KNOWN = 0x200,
    };

    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyRequest(GTWCachingAllocator* allocator);
    // The view and the tables refer into the question; nothing copies a request.
    GTWProxyRequest(const GTWProxyRequest&) = delete;
    GTWProxyRequest& operator=(const GTWProxyRequest&) = delete;
    ~GTWProxyRequest() override;

    // Binds the question and the answer; the server and SSL session read the question, and
    // only when both succeed the raw text goes to the view. The body-requested flag comes from
    // the question whatever happened. The first failure, else 0.
    uint32_t initialize(GTWWebReqQuestionUnmarshaller& question,
                        GTWWebTransAnswerMarshaller* answer);
    uint32_t copyRawRequest(GTWSharedMem* target, int32_t* offset, int32_t* length);
    // The session's quality of protection when known, else privacy over SSL, else none.
    unsigned int getQoP(GTWSession* session);
    // The User-Agent header, "None" when there is none.
    GTWNCPStringRef userAgent();
    GTWStringRef qopString();

    // Slots of the message and the request.
    uint32_t getUTF8Header(const GTWStringRef& name, GTWStringRef* value) override;
    uint32_t getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) override;
    uint32_t getNextUTF8Header(GTWStringRef* value) override;
    uint32_t getNextNCPHeader(GTWNCPStringRef* value) override;
    uint32_t setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    uint32_t addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    // Rewrites the Cookie header (gtw_req_set_header) when setCookie changed the cookie set.
    uint32_t finalizeHeader() override;
    // The body length as the view computed it; 0x35F02002 when the body cannot be located.
    uint32_t getContentLength(unsigned int* length) override;
    uint32_t getCookie(const GTWStringRef& name, GTWNCPStringRef* value, GTWNCPStringRef* path,
                       GTWNCPStringRef* domain, int* version) override;
    uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                       const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                       int version) override;
    uint32_t removeHeader(const GTWStringRef& name) override;
    // True only when the request's headers were read and none has the name: a removal of it
    // would change nothing. A request whose headers cannot be read may carry anything.
    bool lacksHeader(const GTWStringRef& name);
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
    uint32_t setVersion(const GTWStringRef& version) override;
    uint32_t getPostData(GTWBuffer* body) override;
    uint32_t setBody(const GTWBuffer& body) override;
    // Asks the plug-in for the body (gtw_req_get_body); 0x35F023F6 when it was asked for.
    uint32_t retrieveBody(int length) override;
    uint32_t getHTTPBuffer(GTWBuffer* raw) override;
    uint32_t getConnectionID(GTWStringRef* id) override;
    uint32_t getWSAUser(GTWStringRef* user) override;
    uint32_t getWSARequested(bool& requested) override;
    bool isSubRequest() override;
    uint32_t setWebLogUser(const GTWStringRef& a, const GTWStringRef& b,
                           const GTWStringRef& c) override;
    // Slots of the server-side request.
    virtual GTWProxySSLSession* getSSLSession();
    virtual GTWProxyServer* getServer();
    virtual uint32_t getNextCookie(GTWNCPStringRef* value, GTWNCPStringRef* path,
                                   GTWNCPStringRef* domain, int* version);
    virtual uint32_t getUTF8Header(const GTWHTTPHdrNameRef& name, GTWStringRef* value);
    virtual uint32_t getNCPHeader(const GTWHTTPHdrNameRef& name, GTWNCPStringRef* value);
    virtual uint32_t getQuery(GTWArgTable** table);
    virtual uint32_t getClientIPFamily(int& family);
    virtual uint32_t getClientIPFamily(GTWStringRef& family);
    // "0x" and the IPv4 address in network byte order as eight upper-case hex digits.
    virtual uint32_t getClientIPBin(GTWStringRef& address);
    virtual bool getRequestWSAByRedirect();
    virtual uint32_t getPostData(const GTWStringRef& name, GTWNCPStringRef* value);
    virtual uint32_t getNextPostData(GTWNCPStringRef* value);
    virtual uint32_t getQueryArg(const GTWStringRef& name, GTWStringRef* value);
    virtual uint32_t getNextQueryArg(GTWStringRef* value);
    virtual uint32_t getHTTPHeader(GTWBuffer* header);

    using GTWRequest::addHeader;
    using GTWRequest::getCookie;
    using GTWRequest::getNCPHeader;
    using GTWRequest::getUTF8Header;
    using GTWRequest::setCookie;
    using GTWRequest::setHeader;
    using GTWRequest::setQuery;
    using GTWRequest::setURI;
    uint32_t setHeader(const GTWStringRef& name, const GTWStringT<char>& value) {
        return setHeader(name, GTWStringRef(value.getData(), value.getLen(), true));
    }

    uint32_t getFlags() const { return m_flags; }

  protected:
    uint32_t command(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data);
    uint32_t stringCommand(gtw_proxy_rsp_cmds_e cmd, const GTWStringRef& text);
    uint32_t checkCookieSet();
    // The cookie set read from the Cookie header's look-up (found: its status).
    uint32_t readCookieSet(uint32_t found, const GTWNCPStringRef& header);
    uint32_t checkQueryArgs();
    void setupPostData();
    uint32_t readCookie(GTWNCPStringRef* value, GTWNCPStringRef* path, GTWNCPStringRef* domain,
                        int* version);
    void prepareMethod();

    GTWProxySSLSession m_sslSessionPart;
    GTWProxyServer m_serverPart;
    GTWWebReqQuestionUnmarshaller* m_question = nullptr;
    GTWWebTransAnswerMarshaller* m_answer = nullptr;
    GTWArgTable m_query;
    uint32_t m_flags = 0;
    GTWBuffer m_raw;
    GTWPostArgTable* m_postData = nullptr;
    GTWHTTPRequest m_view;
    GTWReqCookieSet m_cookies;
    GTWReqCookieSet::Iterator m_cookieCursor;
    GTWCachingAllocator* m_cachingAllocator;
    GTWStringRef m_methodText;
    GTWHTTPMethod m_method = GTW_HTTP_UNRECOGNIZED;
    GTWNCPStringRef m_userAgent;
    GTWStringRef m_qop;
    GTWString m_clientIP;
    GTWString m_familyText;
    int32_t m_family = 0;
    GTWString m_binaryIP;
};
