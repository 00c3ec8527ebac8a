// Cross-domain and e-community single sign-on around the authentication layer's "sso-create"
// and "sso-consume" mechanisms: the e-community cookie "KS-ECC" (token "!" cookie domain), the
// vouch-for request URL to the master, the master's reading of it, and the redirect URLs of
// the tokens the layer makes. Redirects go only to the configured master or a host of the
// e-community cookie domain, and the master vouches only for a return host of that domain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class HTTPRequest;

// Statuses of this room.
inline constexpr unsigned long SSO_BAD_URL = 0x38cf07ba;          // NTXWA1978W
inline constexpr unsigned long SSO_ECC_UNDECODABLE = 0x38cf07b7;  // NTXWA1975W
inline constexpr unsigned long SSO_ECC_NAME_MISMATCH = 0x38cf07c6;  // NTXWA1990W
inline constexpr unsigned long SSO_ECC_EXPIRED = 0x38cf07c7;        // NTXWA1991W
inline constexpr unsigned long SSO_PAM_INTERNAL = 0x38cf07ed;       // NTXWA2029E
inline constexpr unsigned long SSO_VHOST_NO_DOMAIN = 0x389832f3;    // NTXAD0755E

// The value of a new e-community cookie naming this server (malloc'd), or null.
char* build_ec_cookie_value(h_s_t* context, unsigned long* status);
// Reads an e-community cookie's token text: *url (malloc'd) the vouch-for request URL to the
// master it names, null when it names this server. A master host outside the e-community
// cookie domain that is not the configured master is refused (SSO_BAD_URL).
void consume_ec_cookie(h_s_t* context, bool secure, const char* token, const char* returnPath,
                       char** url, unsigned long* status);
// The same for a whole "KS-ECC" value (token "!" domain): a value without "!" or of another
// domain gives null without a status.
char* consume_ec_cookie(h_s_t* context, const char* cookie, bool secure, const char* vfUrl,
                        const char* requestUrl);
// scheme master[:port] vfUrl "?" e-community-name "&" scheme host[:port] requestUrl; the port
// is left out when it is the scheme's default. Null for a master that is neither the
// configured one nor a host of the e-community cookie domain.
char* build_vf_redirect_url(h_s_t* context, bool secure, const char* master, const char* port,
                            const char* vfUrl, const char* requestUrl);
// The vouch-for return data of a vouch-for request URL (malloc'd), or null with SSO_BAD_URL
// (no "?", nothing after "&", a return host outside the e-community cookie domain) or
// SSO_ECC_NAME_MISMATCH (another e-community name, compared exactly).
char* parse_vf_url(const char* url, unsigned long* status);
// The same for the request's URL (on the master's vouch-for path).
void parse_vf_url(h_s_t* context, HTTPRequest* request, char** returnData,
                  unsigned long* status);

// Consumes a vouch-for (kind 2) or cross-domain (kind 0 or 3) token through the layer.
azn_creds_h_t sso_consume(h_s_t* context, int kind, const char* token, const char* peer,
                          const char* uri, unsigned long* status);
// A cross-domain token for the credential and the target after "/qvmscdsso": the URL to
// redirect to (malloc'd) in *url.
void sso_create_cdsso(h_s_t* context, azn_creds_h_t creds, const char* target, char** url,
                      unsigned long* status);
// The vouch-for redirect URL carrying a token of the credential (or of the status to vouch).
void sso_create_vouch_for(h_s_t* context, unsigned long vouchStatus, const char* returnData,
                          azn_creds_h_t creds, char** url, unsigned long* status);
// The redirect URL of the layer's identity (its kind and items): kind 1 "cdsso-redirect-url";
// kind 3 "cdsso-redirect-url", "cdsso-token", "cdsso-referer" joined as url ("?"|"&") referer
// "&" token. Null (malloc'd otherwise) for anything else.
char* build_sso_redirect_url(const kqauthn_ident_info_t* ident);

// Mechanism data of "sso-consume" (KQ-AUTH-INFO's data): kind 2 vouch-for, 3 cross-domain
// (text: the token); query: the vouching master or the referring peer. "sso-create" takes a
// kqauthn_sso_create_data_t.
using sso_mech_data = kqauthn_sso_data_t;

// The host part of a URL "scheme://host[:port]/..." (lower-cased), empty when there is none.
bool sso_url_host(const char* url, char* host, size_t size);
// True when host lies inside domain (".a.b" or "a.b"): it ends with ".a.b"; never the bare
// domain, never an empty host or domain.
bool sso_host_in_domain(const char* host, const char* domain);
// True when a redirect to host is allowed: the configured master, or a host of the
// e-community cookie domain (the virtual host's when the request has one).
bool sso_redirect_host_allowed(h_s_t* context, const char* host);
