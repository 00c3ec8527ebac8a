// GTWIIS7Response: the plug-in's response interface over an IIS response. The answer reader
// sets status, headers, content type and body through it; Set-Cookie headers of its cookie set
// are added at finalizeHeader; a 302 without body gets a small page linking to the new
// location at finalizeBody; a captured response is read back as raw HTTP text. It belongs to
// one request's transaction and writes through the current IIS context.
#pragma once

#include "webplugin/core/http/cookie_set.h"
#include "webplugin/plugin/iis/module/iis7_server.h"

class GTWIIS7Response : public GTWResponse {
  public:
    GTWIIS7Response(GTWIIS7Logger* log, GTWAllocator* allocator)
        : m_cookies(allocator), m_allocator(allocator), m_log(log), m_captureID(allocator) {}
    void setContext(IHttpContext* context) { m_context = context; }

    uint32_t getUTF8Header(const GTWStringRef& name, GTWStringRef* value) override;
    uint32_t getNCPHeader(const GTWStringRef& name, GTWNCPStringRef* value) override;
    uint32_t getNextUTF8Header(GTWStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    uint32_t addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override;
    uint32_t finalizeHeader() override;
    uint32_t finalizeBody() override;
    uint32_t setCookie(const GTWStringRef& name, const GTWStringRefT<char>& value,
                       const GTWStringRefT<char>* path, const GTWStringRefT<char>* domain,
                       const GTWStringRefT<char>* comment, const GTWStringRefT<char>* maxAge,
                       int secure, int version) override;
    uint32_t getHTTPBuffer(GTWBuffer* raw) override;
    uint32_t setBody(const char* fileName) override;
    uint32_t setBody(const GTWBuffer& body) override;
    uint32_t getCode(int* code) override;
    uint32_t setCode(int code) override;
    uint32_t getContentType(GTWNCPStringRef* value) override;
    uint32_t setContentType(const GTWStringRefT<char>& type) override;
    uint32_t setIsDefaultBody(bool isDefault) override {
        m_defaultBody = isDefault;
        return 0;
    }
    uint32_t setCaptureRsp(const GTWStringRef& id, const GTWStringRef&, const GTWStringRef&,
                           int) override;
    uint32_t beginNew() override;
    bool captureRequested() const { return m_captureRequested; }

  private:
    IHttpResponse* iis() const { return m_context != nullptr ? m_context->GetResponse() : nullptr; }
    uint32_t setIISHeader(const GTWStringRef& name, const GTWStringRefT<char>& value, BOOL replace);

    GTWBuffer m_raw;
    bool m_rawBuilt = false;
    GTWRespCookieSet m_cookies;
    GTWAllocator* m_allocator;
    GTWIIS7Logger* m_log;
    IHttpContext* m_context = nullptr;
    bool m_captureRequested = false;
    GTWString m_captureID;
};
