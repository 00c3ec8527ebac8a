// The error pages of one virtual host: one macro response per configured status code of the
// "error-pages" stanza and a default one for every other code. Set up and shut down by the
// virtual host; in between only read by any number of worker threads.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/proxy/i18n/macro_response.h"

class GTWConfigMgr;
class GTWProxyTransaction;
class GTWSessionRef;

class GTWProxyErrorPageMap {
  public:
    GTWProxyErrorPageMap() = default;
    GTWProxyErrorPageMap(const GTWProxyErrorPageMap&) = delete;
    GTWProxyErrorPageMap& operator=(const GTWProxyErrorPageMap&) = delete;
    ~GTWProxyErrorPageMap();

    int initialize(const GTWStringRef& vhostName, GTWConfigMgr* configMgr);
    int shutdown();
    int constructResponse(unsigned int code, GTWProxyTransaction* transaction,
                          GTWMacro::Elements* values, bool serverError);
    // The macro values are the session's user and credential and the shown code (0xFFFFFFFE:
    // the status code itself; 0xFFFFFFFF: none); the page is still chosen by the status code.
    int constructResponse(unsigned int code, GTWProxyTransaction* transaction,
                          GTWSessionRef* sessionRef, bool serverError, unsigned int shownCode);
    bool isInitialized() const { return m_initialized; }
    // Whether the code's page is a page file, which answers with status 200, rather than a
    // redirect.
    bool sendsPageFile(unsigned int code) { return page(code)->isPageFile(); }

  private:
    GTWProxyMacroResponse* page(unsigned int code);

    bool m_initialized = false;
    GTWProxyMacroResponse m_defaultPage;
    GTWHashTable<GTWHashKeyT<unsigned int>, GTWProxyMacroResponse> m_pages;
};
