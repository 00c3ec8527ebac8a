// A localised message page: the text of one catalogue message as the whole response body, in
// the first language of the client whose catalogue holds the message, else the built-in text.
// The basic-authentication module sends its challenge body with it. Read-only after set-up.
#pragma once

#include <cstdint>

#include "webplugin/proxy/i18n/i18n_response.h"

class GTWProxyi18nMsg : public GTWProxyi18nResponse {
  public:
    GTWProxyi18nMsg() = default;
    ~GTWProxyi18nMsg() override;

    int initialize(GTWConfigMgr& configMgr, const GTWStringRef& vhostName);
    int sendMsg(GTWProxyTransaction* transaction, int messageId);
};
