// Single-sign-on token response: sends an authenticated user on to another server of the
// single-sign-on domain with a token that the authentication library's "sso-create" mechanism
// makes, either in the query of a 302 redirect or, for a long URL, as hidden fields of a form
// page that posts to the target. Also the canonical name of a cross-domain key. Everything
// lives on the stack and on the transaction's allocator; the authentication handle is the
// call's own.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"
#include "webplugin/proxy/i18n/i18n_macro_file.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_transaction.h"

// The form page of one token response: the action URL and the hidden fields, in the order
// added; every string and list node comes from the transaction's allocator.
class GTWSSOTokenResponse {
  public:
    GTWSSOTokenResponse(const GTWStringRef& actionURL, GTWProxyi18nMacroFile* macroFile,
                        GTWAllocator* allocator);
    GTWSSOTokenResponse(const GTWSSOTokenResponse&) = delete;
    GTWSSOTokenResponse& operator=(const GTWSSOTokenResponse&) = delete;
    ~GTWSSOTokenResponse();
    // 0, or 0x35F0200C with nothing added.
    uint32_t addArgument(const GTWStringRef& name, const GTWStringRef& value);
    // Builds the fields (last added first, strictly escaped) and sends the page.
    uint32_t send(GTWProxyTransaction& transaction);

  private:
    GTWProxyi18nMacroFile* m_macroFile;
    GTWAllocator* m_allocator;
    GTWString m_actionURL;
    GTWList<GTWString> m_names;
    GTWList<GTWString> m_values;
};

// 0 or a plug-in status; on success the response is set and the answer code is
// gtw_send_rsp_to_client. threshold: the URL length from which the form page is used (-1:
// never); postArgName marks a form submission in the action URL.
int gtw_create_sso_token_response(void* authnInfo, GTWProxyTransaction& transaction, int threshold,
                                  GTWProxyi18nMacroFile* macroFile, const GTWStringRef& postArgName,
                                  const GTWStringRef& vhostName, const GTWStringRef& moduleName);

// "<first>:<second without its leading dots>"; 0 or 0x35F0200C.
int gtw_cdsso_canonicalize_key_name(const GTWString& first, const GTWString& second,
                                    GTWString& out);
