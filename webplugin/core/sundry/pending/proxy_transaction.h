// Stands in for the localised macro pages of request processing until the piece that builds
// them lands (it deletes this file): the least of GTWMacro::Elements and GTWProxyi18nMacroFile
// that the single-sign-on token response calls. The transaction and its response are the real
// server-side objects.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/macro/macro.h"
#include "webplugin/plugin/core/transaction.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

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
