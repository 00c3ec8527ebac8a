// Stand-in for the certificate prompt's start (the certificate mechanisms delete this file):
// - the certificate prompt's start at "/qvmscertpromptinit" without [certificate]
//   disable-cert-login-page (cert_prompt_start): on a listener that prompts for client
//   certificates as needed, the SSL session id goes into the certificate call-back cache and
//   the session is reset, so that the next handshake asks for the certificate;
// The external authentication interface, credential refresh, user session identifiers, SPNEGO,
// switch user, the failover cookie, the ZORB cookie and e-community and cross-domain single
// sign-on are in authn/modules (eai, credrefresh, usersess, spnego, su, failover, zorb, ecsso).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"
#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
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
