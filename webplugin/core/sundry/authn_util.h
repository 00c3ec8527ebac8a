// Authentication utilities: the authentication types and their mechanism names (the names
// audit records, replicated sessions and the policy use), the client address in the forms the
// authentication library's request record expects, and the credential of the unauthenticated
// user. The mechanism names are constants of the process; credentials handed out belong to
// the caller.
#pragma once

#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webplugin/core/buffers/string.h"

class GTWAuthnStatusMap;

// Two or three ASCII letters packed into an integer, the first letter most significant.
enum GTWAuthnType : uint32_t {
    GTW_AUTHN_BA = 0x4241,
    GTW_AUTHN_CD = 0x4344,
    GTW_AUTHN_CT = 0x4354,
    GTW_AUTHN_EC = 0x4543,
    GTW_AUTHN_FI = 0x4649,
    GTW_AUTHN_FM = 0x464D,
    GTW_AUTHN_FO = 0x464F,
    GTW_AUTHN_HH = 0x4848,
    GTW_AUTHN_IP = 0x4950,
    GTW_AUTHN_ZO = 0x5A4F,
    GTW_AUTHN_NT = 0x4E54,
    GTW_AUTHN_TK = 0x544B,
    GTW_AUTHN_UN = 0x554E,
    GTW_AUTHN_WEBSRV = 0x5753,
    GTW_AUTHN_KQ = 0x4B5120,
    GTW_AUTHN_KQA = 0x4B5141,
    GTW_AUTHN_KQC = 0x4B5143,
    GTW_AUTHN_KQL = 0x4B514C,
    GTW_AUTHN_KQU = 0x4B5155,
    GTW_AUTHN_SPK = 0x53504B,
    GTW_AUTHN_SPN = 0x53504E,
    GTW_AUTHN_SUC = 0x535543,
    GTW_AUTHN_SUH = 0x535548,
    GTW_AUTHN_SUP = 0x535550,
    GTW_AUTHN_SUS = 0x535553,
    GTW_AUTHN_SUT = 0x535554,
};

// The mechanism name of the type; for an unknown type "identityAssertion" when fallBack is
// set, else null.
const char* gtw_authn_map_authn_type(GTWAuthnType type, bool fallBack);
// The type of a mechanism name (exact comparison), 0 when unknown.
GTWAuthnType gtw_authn_map_authn_type(const GTWStringRef& name);
// Fills the still empty address fields of the request record; the record then points at the
// address text and at addressBuffer (4 bytes), which must outlive the authentication call.
// 0x35F02002 for a missing record, address or buffer, both switches off, or a bad IPv4 text.
int gtw_authn_add_ipaddr_fields(const GTWStringRef& address, kqauthn_authn_info* info,
                                uint32_t* addressBuffer, bool ipv6Support, bool compatIpv4Support);
// The unauthenticated user's credential with "AUTHENTICATION_LEVEL" "0"; null on failure.
int gtw_authn_create_unauth_cred(azn_creds_h_t* unauthCred, const char* qop, const char* browser,
                                 const char* address, bool ipv6Support, bool compatIpv4Support,
                                 GTWAuthnStatusMap* authnStatusMap);
