// GTWProxyCapturedResponse: the response of a captured-response transaction. It reads the
// back end's raw HTTP response that the in-server plug-in captured (status line, headers, the
// first Set-Cookie header's cookies, body), each part parsed on first demand and at most once,
// and recovers the content type and the cookies an HTML page declares in its head. At the
// same time it is a full GTWProxyResponse: its setters write a new answer, so response modules
// can inspect the back end's response and amend or replace it. Every text handed out refers
// into the raw bytes, which belong to the question; the object owns its header table, its
// captured cookie set and the recovered content-type text.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/http/cookie_set.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/proxy/web/http_request.h"
#include "webplugin/proxy/web/proxy_response.h"

class GTWWebRspQuestion;

class GTWProxyCapturedResponse : public GTWProxyResponse {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyCapturedResponse(GTWCachingAllocator* allocator);
    GTWProxyCapturedResponse(const GTWProxyCapturedResponse&) = delete;
    GTWProxyCapturedResponse& operator=(const GTWProxyCapturedResponse&) = delete;
    ~GTWProxyCapturedResponse() override = default;

    // Takes the question's raw response and session id, starts a new answer (begin-new) and
    // recovers the page's metadata; the first failure.
    uint32_t initialize(const GTWWebRspQuestion* question, GTWWebTransAnswerMarshaller* answer);
    // Content type and Set-Cookie metas of an HTML page's head; see the source for the rules.
    uint32_t recoverMetaData();

    uint32_t getUTF8Header(const GTWStringRef& name, GTWStringRef* value) override;
    uint32_t getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) override;
    uint32_t getNextUTF8Header(GTWStringRef* value) override;
    uint32_t getNextNCPHeader(GTWNCPStringRef* value) override;
    uint32_t getBody(GTWBuffer* body) override;
    uint32_t getHTTPBuffer(GTWBuffer* raw) override;
    uint32_t getCode(int* code) override;
    uint32_t getContentType(GTWNCPStringRef* type) override;
    uint32_t getHeaderSet(GTWHTTPHeaderTable** headers) override;
    // Starts the answer over, as beginNew.
    uint32_t reset() override;

    // The captured cookies: the first one of the name (compared without case), then every
    // cookie after it in the set's order. Null out-parameters are not read; absent parts are
    // empty, an absent version -1.
    virtual uint32_t getCookie(const GTWStringRef& name, GTWNCPStringRef* value,
                               GTWNCPStringRef* path, GTWNCPStringRef* domain, int* version);
    virtual uint32_t getNextCookie(GTWNCPStringRef* value, GTWNCPStringRef* path,
                                   GTWNCPStringRef* domain, int* version);
    uint32_t getCookie(const char* name, GTWNCPStringRef* value, GTWNCPStringRef* path,
                       GTWNCPStringRef* domain, int* version) {
        return getCookie(GTWStringRef(name), value, path, domain, version);
    }
    using GTWProxyResponse::getCookie;

    // The parse flags, those of the raw-request view (GTWHTTPRequest::Flags).
    uint32_t getParseFlags() const { return m_parseFlags; }

  private:
    void parseStatusLine();
    void parseHeaders();
    void locateBody();
    uint32_t lookUp(const GTWStringRef& name, GTWNCPStringRef* value);
    uint32_t lookUpNext(GTWNCPStringRef* value);
    uint32_t parseCookies();
    uint32_t readCurrentCookie(GTWNCPStringRef* value, GTWNCPStringRef* path,
                               GTWNCPStringRef* domain, int* version);
    // Replaces or extends the recovered content type; false when it cannot grow.
    bool recoverType(const GTWNCPStringRef& text, bool append);

    const GTWWebRspQuestion* m_question = nullptr;
    GTWBuffer m_raw;
    GTWBufferCursor m_cursor;
    uint32_t m_parseFlags = 0;
    GTWNCPStringRef m_version;
    GTWNCPStringRef m_codeText;
    GTWNCPStringRef m_reason;
    GTWHTTPHeaderTable m_headers;
    GTWBuffer m_body;
    bool m_cookiesParsed = false;
    bool m_cookiesFailed = false;
    uint32_t m_cookieFailure = 0;
    GTWRespCookieSet m_capturedCookies;
    GTWRespCookieSet::Iterator m_cookieCursor;
    bool m_typeRecovered = false;
    GTWString m_contentType;
};
