// The application context of an authorization decision: the decision information of
// [azn-decision-info] (init/decision_info.h) taken from each request, the request's full URL
// when the runtime offers rules data on demand ("dynADI"), and the request-data containers a
// denial asks for ("VRVX_hd_" header, "VRVX_qs_" query argument, "VRVX_pb_" form argument,
// "VRVX_pb_*" the whole form body), each added as "<name>escaped value</name>".
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
struct client_ident_t;
class HTTPRequest;
class HTTPPostArgsSet;

inline constexpr unsigned long VX_ADI_AZN_FAILED = 0x38ad50ca;        // NTXKQ0202E
inline constexpr unsigned long VX_ADI_NO_MEMORY = 0x38cf0096;         // NTXWA0150E
inline constexpr unsigned long VX_ADI_POST_TOO_LARGE = 0x38cf044c;    // NTXWA1100W
inline constexpr unsigned long VX_ADI_REDIRECT = 0x38cf0452;          // NTXWA1106I
inline constexpr unsigned long VX_ADI_RULE_DATA_ADDED = 0x38cf0453;   // NTXWA1107I
inline constexpr unsigned long VX_ADI_INSUFFICIENT_DATA = 0x38cf0454; // NTXWA1108I
inline constexpr unsigned long VX_ADI_NO_TARGET_URL = 0x38cf0456;     // NTXWA1110E

// Adds the configured attributes of one request, creating *appContext when needed. 0 or
// VX_ADI_AZN_FAILED.
unsigned long vxadi_add_request_attributes(HTTPRequest* request, h_s_t* context,
                                           azn_attrlist_h_t* appContext);
// Sets the rules-data service flag when one of the azn_svc_version values is "dynADI".
void isDynADILoaded(azn_attrlist_h_t initInfo);
// For tests: sets or clears the service flag.
void vxaznrule_set_dynadi(bool on);
// Whether the service flag is set (vxaznrule_add_target_url then adds to the list).
bool vxaznrule_dynadi_on();
// With the service flag: adds the request's full URL as azn_dynadi_target_url.
void vxaznrule_add_target_url(client_ident_t* clientIdentity, HTTPRequest* request,
                              azn_attrlist_h_t* appContext, unsigned long* status);
// The same on a list kept from request to request: the list then holds the URL only (without
// the service flag, nothing). 0, VX_ADI_NO_TARGET_URL or VX_ADI_AZN_FAILED.
void vxaznrule_set_target_url(client_ident_t* clientIdentity, HTTPRequest* request,
                              azn_attrlist_h_t appContext, unsigned long* status);
// Reacts to a denial: VX_ADI_REDIRECT (the redirect URL kept in the request context),
// VX_ADI_RULE_DATA_ADDED when every asked container was added, 0 when nothing was asked, or
// the failure of the first container that could not be added.
void vxaznrule_add_rules_data(h_s_t* context, HTTPRequest* request, azn_attrlist_h_t permInfo,
                              azn_attrlist_h_t* appContext, unsigned long* status);

// Helpers, public for the fuzz target and tests. queryArgs and postArgs are parsed on first
// use and owned by the caller (delete).
void vxaznrule_add_container(const char* container, HTTPRequest* request,
                             HTTPPostArgsSet** queryArgs, HTTPPostArgsSet** postArgs,
                             azn_attrlist_h_t appContext, unsigned long* status);
// The escaped form of the value (", &, ', <, > as entities).
std::string vxaznrule_xml_escape(const char* value, size_t length);
// What a container value becomes: the element with the escaped value; with [server]
// azn-rule-allow-unquoted-xml a value that is one well-formed element (no DTD, not named
// "VRVX_...") stays as it is.
std::string vxaznrule_entry_text(const char* container, const char* value, size_t length);
void vxaznrule_add_entry(const char* container, const char* value, size_t length,
                         azn_attrlist_h_t appContext, unsigned long* status);
