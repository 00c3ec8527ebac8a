// Stand-ins for the built-in mechanisms ("Reverse-proxy built-in mechanisms", which deletes
// this file). Each does the least its callers need:
// - su_end_switch ends a switch-user session; here it reports success and restores nothing;
// - the switch-user pages (su_check_page, su_switch_user, su_switch_back): switch user is not
//   enabled (0x38cf0428);
// - cross-domain and e-community tokens of the management pages (sso_create_cdsso,
//   parse_vf_url): not enabled (0x38cf0428), no URL and no vouch-for data;
// - the certificate prompt's start at "/qvmscertpromptinit" without [certificate]
//   disable-cert-login-page (cert_prompt_start): on a listener that prompts for client
//   certificates as needed, the SSL session id goes into the certificate call-back cache and
//   the session is reset, so that the next handshake asks for the certificate;
// - the failover cookie (authn_failover_*): no cookie is read, made, refreshed or carries a
//   session id (statuses 0, nothing found);
// - the ZORB token cookie (authn_zorb_create): none is made;
// - single sign-on (sso_consume, consume_ec_cookie, build_vf_redirect_url): no token is
//   accepted and no vouch-for URL is built;
// - SPNEGO (getSPNEGOCred): not configured (0x13212076), no credential;
// - EAI (check_eai_trigger_url, performEAIServerTask, getEAIAuthData): no trigger URL
//   matches, no server task, no authentication data from the junction's response;
// - set-ups of credential refresh, SPNEGO and ZORB keys, user session identifiers and the
//   certificate EAI request (below): nothing to do, no identifier, no EAI answer.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;
class NameValueList;
class VXCacheKey;
class VXCredsCacheEntry;

// Ends the impersonation of entry; *restored: the switching user's own session (none here).
void su_end_switch(VXCredsCacheEntry* entry, VXCredsCacheEntry** restored, unsigned long* status);

// The switch-user pages: the check of the switch-user page, the switch posted to
// "/qvmssu.form" (*switchedBack: the session's credential changed) and the end of a switch at
// logout (back to the switching user's session, with a redirect to the URL it saved).
void su_check_page(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                   unsigned long* status);
void su_switch_user(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    VXCacheKey** key, VXCredsCacheEntry** entry, int* switchedBack,
                    unsigned long* status);
void su_switch_back(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                    VXCacheKey** key, VXCredsCacheEntry** entry, unsigned long* status);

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

// Failover cookie glue.
// The credential of a "KS-ID" cookie value, with its original method name (malloc'd),
// creation time and lifetime end; AZN_C_INVALID_HANDLE when the cookie is not accepted.
azn_creds_h_t authn_failover_authenticate(h_s_t* context, HTTPRequest* request,
                                          const char* value, char** methodName,
                                          int64_t* createTime, int64_t* lifetime,
                                          unsigned long* status);
// A new failover cookie for the session (context->ks_id).
void authn_failover_create(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                           unsigned long* status);
// The request's failover cookie refreshed.
void authn_failover_update(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                           unsigned long* status);
// The session key a failover cookie carries (*key stays null when none).
void authn_failover_extract_session_id(h_s_t* context, HTTPRequest* request, VXCacheKey** key,
                                       unsigned long* status);
// Writes the key's cookie text into the credential.
void authn_failover_save_session_id(h_s_t* context, VXCacheKey* key, azn_creds_h_t* creds,
                                    unsigned long* status);

// ZORB token cookie for the session when configured.
void authn_zorb_create(h_s_t* context, VXCredsCacheEntry* entry, uint32_t typeUsed,
                       unsigned long* status);

// Single sign-on: kind 2 vouch-for token, kind 3 cross-domain token.
azn_creds_h_t sso_consume(h_s_t* context, int kind, const char* token, const char* peer,
                          const char* uri, unsigned long* status);
// A vouch-for URL (malloc'd) or null.
char* consume_ec_cookie(h_s_t* context, const char* master, bool secure, const char* vfUrl,
                        const char* requestUrl);
char* build_vf_redirect_url(h_s_t* context, bool secure, const char* master, const char* port,
                            const char* vfUrl, const char* requestUrl);

// SPNEGO: the credential of a Negotiate token; *userName malloc'd or null.
azn_creds_h_t getSPNEGOCred(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                            const char* token, uint32_t length, char** userName,
                            unsigned long* status);

// EAI.
void check_eai_trigger_url(h_s_t* context, HTTPRequest* request);
// True when the junction's response asked for a server task (recorded in eaiData).
bool performEAIServerTask(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          NameValueList* eaiData);
// Fills eaiData from the junction's response; false when it carries none.
bool getEAIAuthData(h_s_t* context, HTTPResponse* response, NameValueList* eaiData);

// Set-ups of authn_init (R3): the credential refresh engine, SPNEGO and the ZORB token keys.
// Here there is nothing to set up: 0, or the status authn_mechanism_fail_setup gave the step.
void authn_refresh_init(unsigned long* status);
void authn_spnego_init(unsigned long* status);
void authn_zorb_init(unsigned long* status);
// Tests: the named set-up ("refresh", "spnego", "zorb") fails with status (0 lets it pass).
void authn_mechanism_fail_setup(const char* step, unsigned long status);

// The user session identifier of a session (credential attribute "tagvalue_user_session_id");
// here none is given.
void usersess_set_user_session_id(VXCacheKey* key, azn_creds_h_t creds);

// The certificate EAI request run through the junctions, the EAI application's answer read
// into *eai (new, the caller deletes it). No EAI application answers here: status 0 and an
// empty list.
void eai_process_cert_request(h_s_t* context, HTTPRequest* eaiRequest,
                              HTTPResponse* eaiResponse, NameValueList** eai,
                              unsigned long* status);
