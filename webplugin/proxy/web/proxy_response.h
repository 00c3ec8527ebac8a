// GTWProxyResponse: the server-side response of one transaction. It holds no response of its
// own: every setter appends a response command to the web-transaction answer, which the
// in-server plug-in applies to the real response. Cookies are collected in the response cookie
// set and become Set-Cookie commands when the transaction finalizes the header. The response
// owns its cookie set; the answer, the allocator and the virtual-host configuration belong to
// the request handler and the virtual host.
#pragma once

#include <cstdint>

#include "webplugin/core/http/cookie_set.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/plugin/core/transaction.h"

class GTWVirtualHostConfig;

class GTWProxyResponse : public GTWResponse {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyResponse(GTWCachingAllocator* allocator);
    // The cookie set points into the answer being built; nothing copies a response.
    GTWProxyResponse(const GTWProxyResponse&) = delete;
    GTWProxyResponse& operator=(const GTWProxyResponse&) = delete;
    ~GTWProxyResponse() override = default;

    uint32_t initialize(GTWWebTransAnswerMarshaller* answer, bool isHeadRequest) {
        m_answer = answer;
        m_headRequest = isHeadRequest;
        return 0;
    }
    uint32_t setVirtualHostConfig(const GTWVirtualHostConfig* config) {
        m_vhostConfig = config;
        return 0;
    }
    void setIsHeadRequest(bool head) { m_headRequest = head; }
    // Marks the response as capturing, then asks the plug-in for the back end's response
    // (gtw_rsp_capture_rsp, 34) under the capture key: the id (the session's), "#" and a
    // number of this transaction, so that the captured response finds the transaction's own
    // saved response among those of its session.
    uint32_t captureResponse(const GTWStringRef& id);
    bool isCapturingResponse() const { return m_capturing; }
    // The key the response was captured under (empty when it was not).
    const GTWString& captureKey() const { return m_captureKey; }
    // The session id of a capture key: the text before the last "#" that digits follow; the
    // whole key when there is none.
    static GTWStringRef captureSessionID(const GTWStringRef& key);
    // The transaction's number of a capture key: the digits after that "#"; empty when there
    // are none.
    static GTWStringRef captureNumber(const GTWStringRef& key);

    // Slots of the message and the response.
    uint32_t getUTF8Header(const GTWStringRef&, GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getNCPHeader(const GTWStringRef&, GTWNCPStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getNextUTF8Header(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    uint32_t addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    // One Set-Cookie header (gtw_rsp_add_header) per recorded cookie, in the set's order.
    uint32_t finalizeHeader() override;
    uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                       const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                       const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                       int secure, int version) override;
    uint32_t setBody(const char* fileName) override;
    uint32_t setBody(const GTWBuffer& body) override;
    uint32_t setCode(int status) override;
    uint32_t setSubCode(int subCode) override;
    uint32_t setContentType(const GTWStringRefT<char>& type) override;
    uint32_t setKeepAlive() override;
    uint32_t setIsDefaultBody(bool) override { return GTW_S_UNSUPPORTED; }
    uint32_t beginNew() override;
    uint32_t setBodyToDefault() override;
    virtual uint32_t getHeaderSet(GTWHTTPHeaderTable**) { return GTW_S_UNSUPPORTED; }
    // Cache-control, then Pragma, both "no-cache" (set, not added).
    virtual uint32_t setNoCacheing();
    virtual uint32_t clearExistingBody();
    virtual uint32_t requestWSA();
    // Empties the answer: the request's commands appended so far go as well.
    virtual uint32_t reset();

    // The full cookie form: the cookie replaces a recorded one of the same name, path and
    // domain. Absent texts are null; secure or version -1 leave the attribute out.
    uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                       const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                       const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                       int secure, bool httpOnly, int version);
    uint32_t setCookie(const char* name, const char* value, const char* path, const char* domain,
                       const char* comment, const char* maxAge, int secure, bool httpOnly,
                       int version);

    // A complete 302 response to the target (in the local code page, or in UTF-8): Location,
    // keep-alive, the code, no-cache headers, text/html and, unless the request is HEAD, a
    // small page with a link. The target is cut before its first CR, LF, NUL, '"', '<' or
    // '>'. The page's text comes from the catalogue of the language in the code set when both
    // are given, else from the default catalogue in the local code page.
    uint32_t generateNCPRedirect(const GTWStringRefT<char>& target, const char* language,
                                 const char* codeSet);
    uint32_t generateUTF8Redirect(const GTWStringRef& target, const char* language,
                                  const char* codeSet);

    using GTWResponse::addHeader;
    using GTWResponse::setBody;
    using GTWResponse::setContentType;
    using GTWResponse::setHeader;
    uint32_t setHeader(const GTWStringRef& name, const GTWStringT<char>& value) {
        return setHeader(name, GTWStringRef(value.getData(), value.getLen(), true));
    }
    uint32_t addHeader(const GTWStringRef& name, const GTWStringT<char>& value) {
        return addHeader(name, GTWStringRef(value.getData(), value.getLen(), true));
    }

    bool isHeadRequest() const { return m_headRequest; }
    const GTWRespCookieSet& cookies() const { return m_cookies; }

  protected:
    uint32_t command(gtw_proxy_rsp_cmds_e cmd, GTWProxyIFMsgData* data);

    GTWWebTransAnswerMarshaller* m_answer = nullptr;
    GTWCachingAllocator* m_cachingAllocator;
    const GTWVirtualHostConfig* m_vhostConfig = nullptr;
    GTWRespCookieSet m_cookies;
    GTWString m_captureKey;
    uint64_t m_captureNumber = 0;
    bool m_capturing = false;
    bool m_p3pHandled = false;
    bool m_headRequest = false;
};
