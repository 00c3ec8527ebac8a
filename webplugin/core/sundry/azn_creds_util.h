// Credential attribute utilities: compare two credentials' principals, test group membership,
// write the client's network address, quality of protection and browser text into a
// credential in the forms the policy reads, fill the address fields of a credential request,
// and dump an attribute list as trace text. Credentials and lists stay the caller's; a failure
// to set an attribute is logged and never fails the request.
#pragma once

#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/buffers/string.h"

// 1 when both credentials carry the same principal name (case ignored), else 0.
int gtw_azn_creds_id_equal(azn_creds_h_t first, azn_creds_h_t second);
// 1 when the credential lists the group UUID (case ignored), else 0.
int gtw_is_uuid_group_member(const char* groupUuid, azn_creds_h_t creds);
// 1 when the credential is a member of the registry group of that name, else 0.
int gtw_is_group_member(const char* groupName, azn_creds_h_t creds);
// Fills the still empty address fields of a credential request; the record then points at the
// texts of address and familyText and at addressBuffer, which must outlive its use.
void gtw_azn_set_id_attrs(azn_authdefault2_t& record, uint32_t* addressBuffer,
                          GTWStringRef& address, GTWStringRef& familyText, int family,
                          bool ipv6Support, bool compatIpv4Support);
// Appends one line per attribute value ("<prefix><name> = <value>\n").
void gtw_azn_attrs_dump(azn_attrlist_h_t list, const GTWStringRef& prefix, GTWString& output);
// 0, or 0x35F02002 (logged) for an IPv4 text that cannot be converted.
int gtw_azn_clean_cred_ipaddr_attrs(const GTWStringRef& address, azn_creds_h_t creds,
                                    bool ipv6Support, bool compatIpv4Support);
int gtw_azn_update_cred_attrs(azn_creds_h_t creds, const char* qop, const char* browser,
                              const char* address, bool ipv6Support, bool compatIpv4Support);

// Drops an IPv4-mapped prefix ("::ffff:", case ignored) from the address text; true when the
// rest is an IPv6 address.
bool gtw_strip_ipv4_mapped(const char*& text, int32_t& length);
