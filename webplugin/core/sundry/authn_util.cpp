#include "webplugin/core/sundry/authn_util.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/ksz/ksz.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "webplugin/core/sundry/azn_creds_util.h"

namespace {

struct TypeName {
    GTWAuthnType type;
    const char* name;
};

constexpr TypeName kTypeNames[] = {
    {GTW_AUTHN_BA, "basicAuthRFC2617"},
    {GTW_AUTHN_CD, "oksxCDSSO"},
    {GTW_AUTHN_CT, "certificate"},
    {GTW_AUTHN_EC, "oksxECSSO"},
    {GTW_AUTHN_FI, "oksxEAI"},
    {GTW_AUTHN_FM, "formsPassword"},
    {GTW_AUTHN_FO, "oksxFailoverCookie"},
    {GTW_AUTHN_HH, "oksxHTTPHeader"},
    {GTW_AUTHN_IP, "oksxIPAddress"},
    {GTW_AUTHN_ZO, "tokenZORB"},
    {GTW_AUTHN_NT, "ntlm"},
    {GTW_AUTHN_TK, "twoFactor"},
    {GTW_AUTHN_UN, "unauth"},
    {GTW_AUTHN_WEBSRV, "oksxWebServerAuthentication"},
    {GTW_AUTHN_KQ, "oksxKQUser"},
    {GTW_AUTHN_KQA, "oksxIPAddress"},
    {GTW_AUTHN_KQC, "oksxKQCreds"},
    {GTW_AUTHN_KQL, "oksxKQUser"},
    {GTW_AUTHN_KQU, "oksxKQUser"},
    {GTW_AUTHN_SPK, "kerberos"},
    {GTW_AUTHN_SPN, "ntlm"},
    {GTW_AUTHN_SUC, "certificate"},
    {GTW_AUTHN_SUH, "oksxHTTPHeader"},
    {GTW_AUTHN_SUP, "passwordOther"},
    {GTW_AUTHN_SUS, "oksxCDSSO"},
    {GTW_AUTHN_SUT, "twoFactor"},
};

// Name to type: not the inverse of the table above ("passwordOther" reads back as forms,
// "ntlm" as SPNEGO with NTLM, the switch-user types as their plain counterparts). A constant
// table, so concurrent first look-ups need no guard.
constexpr TypeName kNameTypes[] = {
    {GTW_AUTHN_BA, "basicAuthRFC2617"},
    {GTW_AUTHN_CD, "oksxCDSSO"},
    {GTW_AUTHN_CT, "certificate"},
    {GTW_AUTHN_EC, "oksxECSSO"},
    {GTW_AUTHN_FI, "oksxEAI"},
    {GTW_AUTHN_FM, "formsPassword"},
    {GTW_AUTHN_FO, "oksxFailoverCookie"},
    {GTW_AUTHN_HH, "oksxHTTPHeader"},
    {GTW_AUTHN_SPK, "kerberos"},
    {GTW_AUTHN_TK, "twoFactor"},
    {GTW_AUTHN_WEBSRV, "oksxWebServerAuthentication"},
    {GTW_AUTHN_KQC, "oksxKQCreds"},
    {GTW_AUTHN_ZO, "tokenZORB"},
    {GTW_AUTHN_UN, "unauth"},
    {GTW_AUTHN_FM, "passwordOther"},
    {GTW_AUTHN_IP, "oksxIPAddress"},
    {GTW_AUTHN_KQU, "oksxKQUser"},
    {GTW_AUTHN_SPN, "ntlm"},
};

}  // namespace

const char* gtw_authn_map_authn_type(GTWAuthnType type, bool fallBack) {
    for (const auto& row : kTypeNames) {
        if (row.type == type) {
            return row.name;
        }
    }
    return fallBack ? "identityAssertion" : nullptr;
}

GTWAuthnType gtw_authn_map_authn_type(const GTWStringRef& name) {
    size_t length = static_cast<size_t>(name.getLen());
    for (const auto& row : kNameTypes) {
        if (std::strlen(row.name) == length && std::memcmp(row.name, name.getData(), length) == 0) {
            return row.type;
        }
    }
    return static_cast<GTWAuthnType>(0);
}

int gtw_authn_add_ipaddr_fields(const GTWStringRef& address, kqauthn_authn_info* info,
                                uint32_t* addressBuffer, bool ipv6Support, bool compatIpv4Support) {
    if (info == nullptr || address.getLen() == 0 || addressBuffer == nullptr ||
        (!ipv6Support && !compatIpv4Support)) {
        return 0x35F02002;
    }
    const char* text = address.getData();
    int32_t length = address.getLen();
    bool ipv6 = gtw_strip_ipv4_mapped(text, length);
    // The record keeps a pointer to the text: it must be the caller's terminated text.
    if (text[length] != '\0') {
        return 0x35F02002;
    }
    int family = 23;
    if (!ipv6) {
        *addressBuffer = 0;
        if (zinet_pton_7_0_0(2, text, addressBuffer) != 1) {
            return 0x35F02002;
        }
        if (compatIpv4Support && info->ipv4 == 0) {
            info->ipv4 = ntohl(*addressBuffer);
        }
        if (ipv6Support && info->address_bin == nullptr) {
            info->address_bin = addressBuffer;
        }
        family = 2;
    }
    if (ipv6Support) {
        if (info->family == 0) {
            info->family = family;
        }
        if (info->address == nullptr) {
            info->address = text;
        }
    }
    return 0;
}

int gtw_authn_create_unauth_cred(azn_creds_h_t* unauthCred, const char* qop, const char* browser,
                                 const char* address, bool ipv6Support, bool compatIpv4Support,
                                 GTWAuthnStatusMap* authnStatusMap) {
    if (unauthCred == nullptr) {
        gtw_assert_fail(__FILE__, __LINE__, "unauthCred!=NULL");
    }
    if (authnStatusMap == nullptr) {
        gtw_assert_fail(__FILE__, __LINE__, "authnStatusMap!=NULL");
    }
    *unauthCred = AZN_C_INVALID_HANDLE;
    kqauthn_authn_info info;
    std::memset(&info, 0, sizeof info);
    info.qop = qop;
    info.browser_info = browser;
    info.user = "unauthenticated";
    uint32_t addressBuffer = 0;
    int rc = gtw_authn_add_ipaddr_fields(GTWStringRef(address != nullptr ? address : ""), &info,
                                         &addressBuffer, ipv6Support, compatIpv4Support);
    if (rc != 0) {
        return rc;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    kqauthn_authenticate2("unauthenticated", &info, unauthCred, &major, &minor);
    rc = authnStatusMap->mapStatus(major, minor);
    if (rc != 0) {
        azn_creds_delete(unauthCred);
        return rc;
    }
    azn_creds_set_attr_value_string(*unauthCred, 0, "AUTHENTICATION_LEVEL", "0");
    return 0;
}
