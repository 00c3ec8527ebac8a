// GTWProxyConstRequest: the request of a captured-response transaction. It refuses every
// change (0x35F02001, no command appended). Until the saved response of the first phase is
// restored into it, it is bound to no question and every reader of the question answers
// 0x35F02002; after the restore it reads the first phase's request. Its connection security
// is the captured-response question's, whatever it is bound to.
#pragma once

#include "webplugin/proxy/web/proxy_request.h"

class GTWProxyConstRequest : public GTWProxyRequest {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWProxyConstRequest(GTWCachingAllocator* allocator) : GTWProxyRequest(allocator) {}
    ~GTWProxyConstRequest() override = default;

    uint32_t initialize(int secure) {
        m_secure = secure;
        return 0;
    }
    using GTWProxyRequest::initialize;

    uint32_t setHeader(const GTWStringRef&, const GTWStringRefT<char>&) override;
    uint32_t addHeader(const GTWStringRef&, const GTWStringRefT<char>&) override;
    uint32_t setCookie(const GTWStringRef&, const GTWStringRefT<char>&, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, int) override;
    uint32_t removeHeader(const GTWStringRef&) override;
    uint32_t setQuery(const GTWStringRef&) override;
    uint32_t setURI(const GTWStringRef&) override;
    uint32_t getSecurity(int* secure) override;
    uint32_t setMethod(const GTWStringRef&) override;
    uint32_t setMethod(GTWHTTPMethod) override;
    uint32_t setVersion(const GTWStringRef&) override;
    uint32_t setBody(const GTWBuffer&) override;
    uint32_t retrieveBody(int) override;
    uint32_t setWebLogUser(const GTWStringRef&, const GTWStringRef&, const GTWStringRef&) override;

    // Readers of the question: 0x35F02002 while no question is bound.
    uint32_t getQuery(GTWStringRef* query) override;
    uint32_t getQuery(GTWArgTable** table) override;
    uint32_t getURI(GTWStringRef* uri) override;
    uint32_t getClientIP(GTWStringRef& address) override;
    uint32_t getClientIPFamily(int& family) override;
    uint32_t getClientIPFamily(GTWStringRef& family) override;
    uint32_t getClientIPBin(GTWStringRef& address) override;
    uint32_t getConnectionID(GTWStringRef* id) override;
    uint32_t getWSAUser(GTWStringRef* user) override;
    uint32_t getWSARequested(bool& requested) override;
    uint32_t getQueryArg(const GTWStringRef& name, GTWStringRef* value) override;
    uint32_t getNextQueryArg(GTWStringRef* value) override;
    uint32_t copyRawRequest(GTWSharedMem* target, int32_t* offset, int32_t* length);

    bool isBound() const { return m_question != nullptr; }

  private:
    int m_secure = 0;
};
