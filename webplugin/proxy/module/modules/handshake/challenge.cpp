#include "webplugin/proxy/module/modules/handshake/challenge.h"

#include <string>

#include "webplugin/proxy/web/proxy_response.h"

int gtw_multileg_challenge(GTWProxyTransaction* transaction, const char* scheme,
                           const char* token, const char* close, const char* keepAlive) {
    static const GTWStringRef kChallengeName("WWW-authenticate");
    static const GTWStringRef kConnectionName("Connection");
    GTWProxyResponse& response = transaction->response();
    if (token != nullptr) {
        const std::string value = std::string(scheme) + " " + token;
        if (uint32_t st = response.setHeader(
                kChallengeName,
                GTWStringRef(value.c_str(), static_cast<int32_t>(value.size()), true));
            st != 0)
            return static_cast<int>(st);
        if (uint32_t st = response.setKeepAlive(); st != 0)
            return static_cast<int>(st);
        if (uint32_t st = response.setHeader(kConnectionName, GTWStringRef(keepAlive));
            st != 0)
            return static_cast<int>(st);
    } else {
        if (uint32_t st = response.addHeader(kChallengeName, GTWStringRef(scheme)); st != 0)
            return static_cast<int>(st);
        if (uint32_t st = response.setHeader(kConnectionName, GTWStringRef(close));
            st != 0)
            return static_cast<int>(st);
    }
    if (uint32_t st = response.setCode(401); st != 0)
        return static_cast<int>(st);
    transaction->setAnswerCode(gtw_send_default_rsp_to_client);
    return 0;
}
