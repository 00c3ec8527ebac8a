// Stand-ins for the built-in mechanisms ("Reverse-proxy built-in mechanisms", which deletes
// this file). Each does the least its callers need:
// - cross-domain and e-community tokens of the management pages (sso_create_cdsso,
//   parse_vf_url): not enabled (0x38cf0428), no URL and no vouch-for data;
// - the certificate prompt's start at "/qvmscertpromptinit" without [certificate]
//   disable-cert-login-page (cert_prompt_start): on a listener that prompts for client
//   certificates as needed, the SSL session id goes into the certificate call-back cache and
//   the session is reset, so that the next handshake asks for the certificate;
// - single sign-on (sso_consume, consume_ec_cookie, build_vf_redirect_url): no token is
//   accepted and no vouch-for URL is built;
// The external authentication interface, credential refresh, user session identifiers, SPNEGO,
// switch user, the failover cookie and the ZORB cookie are in authn/modules (eai, credrefresh,
// usersess, spnego, su, failover, zorb).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"
#include "reverseproxy/daemon/authn/modules/spnego/authn_spnego.h"
#include "reverseproxy/daemon/authn/modules/su/authn_su.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/authn/modules/zorb/authn_zorb.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;
class NameValueList;
class VXCacheKey;
class VXCredsCacheEntry;

// The certificate prompt's start: true when the request is "/qvmscertpromptinit" on a listener
// that prompts as needed and the session was marked and reset; the caller then redirects to
// "/qvmscertpromptstage1".
bool cert_prompt_start(h_s_t* context, HTTPRequest* request);

// A cross-domain token for the credential and the target after "/qvmscdsso": the URL to
// redirect to (malloc'd) in *url.
void sso_create_cdsso(h_s_t* context, azn_creds_h_t creds, const char* target, char** url,
                      unsigned long* status);
// The vouch-for request of the request URL: its return data (malloc'd) in *returnData.
void parse_vf_url(h_s_t* context, HTTPRequest* request, char** returnData,
                  unsigned long* status);

// Single sign-on: kind 2 vouch-for token, kind 3 cross-domain token.
azn_creds_h_t sso_consume(h_s_t* context, int kind, const char* token, const char* peer,
                          const char* uri, unsigned long* status);
// A vouch-for URL (malloc'd) or null.
char* consume_ec_cookie(h_s_t* context, const char* master, bool secure, const char* vfUrl,
                        const char* requestUrl);
char* build_vf_redirect_url(h_s_t* context, bool secure, const char* master, const char* port,
                            const char* vfUrl, const char* requestUrl);
