// The configurable response resource of the authorization server: a resource text with a
// slash is a macro redirect, one without is a localised macro page file. Its holder (an
// error-page map, a form assistant, a module's login or error page) sets it up once, from the
// text or from a configuration key, and then asks it for the response of any number of
// transactions at once.
#pragma once

#include <cstdint>

#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/proxy/i18n/i18n_macro_file.h"
#include "webplugin/proxy/i18n/i18n_macro_url.h"

class GTWConfigMgr;
class GTWProxyTransaction;

class GTWProxyMacroResponse {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWProxyMacroResponse() = default;
    // The page tables have one owner: a response is never copied.
    GTWProxyMacroResponse(const GTWProxyMacroResponse&) = delete;
    GTWProxyMacroResponse& operator=(const GTWProxyMacroResponse&) = delete;
    ~GTWProxyMacroResponse();

    int initialize(GTWConfigMgr& configMgr, const char* vhostName, const char* resource,
                   bool pageFilesAllowed, bool redirectsAllowed);
    int initialize(GTWConfigMgr& configMgr, const char* vhostName, const char* stanzaName,
                   const char* entryName, bool pageFilesAllowed, bool redirectsAllowed);
    int shutdown();
    int constructResponse(GTWProxyTransaction* transaction, GTWMacro::Elements* values,
                          bool serverError);

    bool isInitialized() const { return m_initialized; }
    bool isPageFile() const { return m_isPageFile; }
    const GTWProxyi18nMacroFile& pageFile() const { return m_pageFile; }

  private:
    bool m_initialized = false;
    bool m_isPageFile = false;
    GTWProxyi18nMacroFile m_pageFile;
    GTWProxyi18nMacroURL m_redirect;
};
