// What the reverse proxy answers when a request needs a login, a step-up, or a login failed:
// the login pages, the HTTP challenges, the step-up page, the account and password pages and
// the error pages; and the framework's response helpers: redirects (a Location takes the Host
// header only when it passes the Host check), the post-login redirect with URL macros, the
// logout response, the login-success page and the session cookie of a key (never for a key of
// the Authorization header).
//
// Every operation takes the request context, the request, the response and the request's
// routing (its junction, when one was matched; may be null). session is the request's session
// key, entry its cache entry; both may be null, and are created where the operation needs
// them (passed by address).
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class MacroList;
class VXCacheKey;
class VXCredsCacheEntry;

// Statuses this room answers or produces.
inline constexpr unsigned long AUTHN_STEPUP_REQUIRED = 0x1005b427;
inline constexpr unsigned long AUTHN_REAUTH_REQUIRED = 0x38cf044f;  // NTXWA1103I
inline constexpr unsigned long AUTHN_FORBIDDEN = 0x38cf0427;        // 403
inline constexpr unsigned long AUTHN_NOT_LOGGED_IN = 0x38cf025d;    // NTXWA0605E
inline constexpr unsigned long AUTHN_NO_SESSION_TYPE = 0x38cf0140;  // NTXWA0320W
inline constexpr unsigned long AUTHN_STEPUP_USER_MISMATCH = 0x38cf0834;  // NTXWA2100E
inline constexpr unsigned long AUTHN_LOGIN_SUCCESSFUL = 0x38cf05e7;      // NTXWA1511I
inline constexpr unsigned long AUTHN_DISPLACE_PROMPT = 0x38b9a420;       // NTXNS1056W
inline constexpr unsigned long AUTHN_PAGE_OK = 0x38cf041a;               // 200
inline constexpr unsigned long AUTHN_REDIRECT = 0x38cf0421;              // 302
inline constexpr unsigned long AUTHN_UNAUTHORIZED = 0x38cf0425;          // 401

// USERNAME for a page: the name HTML-escaped (it is what the user typed at a failed login).
void set_username_macro(MacroList* macros, const char* name);
// The login-success page's macros: AUTHNLEVEL, the "AUTHENTICATION_LEVEL" attribute of the
// entry's credential (of the request's credential when entry is null), or "unknown" when there
// is none or it is not a decimal number (an EAI answer can name any text); and, without a URL
// kept for the session, for a request of a management page (the login form the page answers),
// URL and URL_ENCODED "/", so that "Go on" leads to the site rather than back to that page.
void set_login_success_macros(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                              MacroList* macros);

// The mask of mechanisms that may prompt for this request: the configured mask, EAI when
// enabled, narrowed by the junction's challenge rules.
uint32_t authn_effective_mask(h_s_t* context, HTTPRequest* request, ClientConnection* routing,
                              uint32_t configuredMask);

// After a 403 or reauthentication outcome: a step-up, a login page or an HTTP challenge.
// Returns 1 when the caller must cache the request for replay after the login.
uint32_t send_login_challenge(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* routing, VXCacheKey** session,
                              VXCredsCacheEntry** entry, uint32_t keyTypes,
                              uint32_t configuredMask, uint32_t typeUsed,
                              unsigned long* status);
void send_login_prompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, uint32_t keyTypes, uint32_t mask,
                       VXCacheKey** session, VXCredsCacheEntry** entry);
void display_all_login_prompts_allowed(h_s_t* context, HTTPRequest* request,
                                       HTTPResponse* response, ClientConnection* routing,
                                       uint32_t mask, MacroList* macros);
void use_authn_level_in_prompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                               ClientConnection* routing, uint32_t configuredMask,
                               MacroList* macros, int level, unsigned long code);
void handle_stepup_required(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                            ClientConnection* routing, VXCacheKey** session,
                            VXCredsCacheEntry** entry, uint32_t keyTypes,
                            uint32_t configuredMask, unsigned long* status);
void send_stepup_prompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, VXCacheKey* session, int level,
                        unsigned long code);
void send_http_auth_challenge(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* routing, uint32_t mask, uint32_t keyTypes,
                              VXCacheKey** session, VXCredsCacheEntry** entry);
// The response to a failed login (status) of mechanism typeUsed by loginUser (may be null).
void handle_auth_errors(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, VXCacheKey** session,
                        VXCredsCacheEntry** entry, uint32_t typeUsed, uint32_t configuredMask,
                        const char* loginUser, unsigned long status);
// 302 (or the html-redirect page) to url; a relative URL is made absolute with the Host
// header when it passes the Host check, else with the web host name.
void redirect_to_url(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, const char* url);
void redirect_after_login(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCacheKey* session,
                          VXCredsCacheEntry* entry, const char* url, bool expandMacros,
                          unsigned long* status);
void send_logout_response(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCacheKey* session,
                          bool singleServerLogout, MacroList* macros);
void send_login_success_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* routing, const char* user);
// The key's cookie text becomes the pending session cookie (context->session_cookie), for a
// cookie key only: never for a key of the Authorization header.
void set_session_cookie_from_key(h_s_t* context, VXCacheKey* session);
void add_ec_cookie(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                   ClientConnection* routing, unsigned long* status);
void redirect_with_vouch_for_status(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                                    ClientConnection* routing, VXCacheKey* session,
                                    unsigned long vouchStatus, VXCredsCacheEntry* entry,
                                    const char* returnData, unsigned long* status);
// The vouch-for return data of a request that came through [e-community-sso] vf-url (caller
// frees with free()), or null.
char* get_vf_return_url(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                        uint32_t mask);
