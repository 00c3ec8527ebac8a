// Stands in for the server-side transaction objects and the localised macro pages of request
// processing until the pieces that build them land (they delete this file): the least of
// GTWProxyTransaction, GTWProxyResponse, GTWMacro::Elements and GTWProxyi18nMacroFile that the
// single-sign-on token response calls.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/macro/macro.h"
#include "webplugin/plugin/core/transaction.h"

// The server's response over a web-request question: setHeader and setCode of GTWResponse.
class GTWProxyResponse : public GTWResponse {};

// The server's transaction: its response and the answer code the plug-in receives.
class GTWProxyTransaction : public GTWTransaction {
  public:
    explicit GTWProxyTransaction(GTWAllocator* allocator = nullptr) : GTWTransaction(allocator) {}
    virtual GTWProxyResponse& response() = 0;
    virtual uint32_t setAnswerCode(gtw_proxy_rsp_code_e code) = 0;
};

// The macro values of one page: an error code (-1 for none) and the values set.
class GTWMacro::Elements {
  public:
    Elements(GTWAllocator* allocator, int errorCode)
        : m_errorCode(errorCode), m_postURL(allocator), m_custom(allocator) {}
    int errorCode() const { return m_errorCode; }
    bool setPostURL(const GTWStringRef& url) { return m_postURL.assign(url); }
    bool setCustom(const GTWStringRef& text) { return m_custom.assign(text); }
    const GTWString& postURL() const { return m_postURL; }
    const GTWString& custom() const { return m_custom; }

  private:
    int m_errorCode;
    GTWString m_postURL;
    GTWString m_custom;
};

// A localised macro page: sendFile substitutes the values and makes the page the body of the
// transaction's response.
class GTWProxyi18nMacroFile {
  public:
    virtual ~GTWProxyi18nMacroFile() = default;
    virtual uint32_t sendFile(GTWProxyTransaction& transaction, GTWMacro::Elements& values) = 0;
};
