// A localised macro redirect: a URL template from the configuration, parsed once into literal
// and macro pieces, whose macros are replaced per request by values of the transaction (each
// value percent-encoded on its own, so that no value can add query arguments or a fragment);
// the transaction's response becomes a redirect to the result, its page in the client's first
// language and character set. Read-only after set-up.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/macro/macro.h"
#include "webplugin/core/macro/macro_elements.h"
#include "webplugin/proxy/i18n/i18n_response.h"

class GTWProxyi18nMacroURL : public GTWProxyi18nResponse {
  public:
    GTWProxyi18nMacroURL() = default;
    ~GTWProxyi18nMacroURL() override;

    int initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName, const char* url,
                   int macroSet);
    int shutdown();
    bool isAbsolute() const { return m_absolute; }

    int sendRedirect(GTWProxyTransaction* transaction, GTWMacro::Elements* values);
    int sendRedirect(GTWProxyTransaction* transaction, const GTWNCPStringRef& target);
    // Appends the target to out.
    int constructRedirectURL(GTWProxyTransaction* transaction, GTWMacro::Elements* values,
                             GTWNCPString* out);

  private:
    GTWMacroURL m_template;
    bool m_absolute = false;
    bool m_initialized = false;
};
