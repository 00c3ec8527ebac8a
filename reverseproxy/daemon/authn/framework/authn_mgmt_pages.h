// The reserved URIs the reverse proxy answers itself ("/qvmslogout", "/qvmspasswd.form", the
// switch-user and certificate-prompt pages, "/qvmsdisplace", "/qvmsskip", "/qvmstempsession"
// and the cross-domain and vouch-for operations): the URI's page code, the two anti-forgery
// checks (the session's secret token and the Referer against [acnt-mgt] allowed-referers), the
// refusal of operations the session's authentication method does not permit, and the
// operation itself. Every refusal and failure ends in one response (the help page, an error
// page or a named page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class MacroList;
class VXCacheKey;
class VXCredsCacheEntry;

// Page codes of classify_mgmt_uri.
enum : uint32_t {
    MGMT_CODE_NONE = 0,
    MGMT_CODE_LOGIN_FORM = 1,
    MGMT_CODE_LOGOUT = 2,
    MGMT_CODE_PASSWD_FORM = 3,
    MGMT_CODE_PASSWD_PAGE = 4,
    MGMT_CODE_CDSSO = 5,
    MGMT_CODE_VOUCH_FOR = 6,
    MGMT_CODE_SWITCH_USER_PAGE = 7,
    MGMT_CODE_SWITCH_USER_FORM = 8,
    MGMT_CODE_CERT_PROMPT = 9,
    MGMT_CODE_DISPLACE = 10,
    MGMT_CODE_LOGOUT_NOMAS = 11,
    MGMT_CODE_SKIP = 12,
    MGMT_CODE_TEMP_SESSION = 13,
};

inline constexpr unsigned long MGMT_S_NOT_PERMITTED = 0x13212079;
inline constexpr unsigned long MGMT_S_LOGGED_OUT = 0x132120c9;
inline constexpr unsigned long MGMT_S_NO_USER_NAME = 0x132120ca;
inline constexpr unsigned long MGMT_S_NEXT_TOKEN = 0x132120d1;
inline constexpr unsigned long MGMT_S_BAD_SECRET_TOKEN = 0x38983423;    // NTXAD1059E
inline constexpr unsigned long MGMT_S_BAD_REFERER = 0x38cf0427;         // 403
inline constexpr unsigned long MGMT_S_NOT_FOUND = 0x38cf0428;           // 404
inline constexpr unsigned long MGMT_S_PASSWD_CHANGED = 0x38cf05e6;      // NTXWA1510I
inline constexpr unsigned long MGMT_S_INVALID_OPERATION = 0x38cfc5ae;   // NTXWM1454E
inline constexpr unsigned long MGMT_S_CORRUPT_SESSION_COOKIE = 0x38cf0462;  // NTXWA1122W
inline constexpr unsigned long MGMT_S_CDSSO_FAILED = 0x38cf0804;        // NTXWA2052E
inline constexpr unsigned long MGMT_S_NO_EC_NAME = 0x38cf07cc;          // NTXWA1996E
inline constexpr unsigned long MGMT_S_NO_CDSSO_REFERER = 0x38cf07c1;    // NTXWA1985W

// The whole handling of a management request. Status 0 with nothing sent (the response's
// status code still 0): not a management operation handled here, the request goes on.
// *switchedBack: the page changed the session's credential (the end of a switch user).
void process_mgmt_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                       int* switchedBack, uint32_t typeUsed, uint32_t configuredMask,
                       unsigned long* status);

uint32_t classify_mgmt_uri(h_s_t* context, HTTPRequest* request);
// The page code of a decoded request URI (null: none).
uint32_t classify_mgmt_uri_text(const char* uri);

// With [acnt-mgt] enable-secret-token-validation, for codes 1, 2, 3, 8, 10, 11 and 12: the
// request's "token" query argument must equal the entry's session index (both non-empty; the
// comparison takes the same time wherever they differ). Otherwise 0x38983423.
void validate_secret_token(uint32_t code, h_s_t* context, HTTPRequest* request,
                           VXCredsCacheEntry* entry, unsigned long* status);
// With [acnt-mgt] allowed-referers entries, for codes 2, 3, 5, 6, 8, 10, 11 and 12: the
// Referer's host must be admitted for the request's Host. 0 or 0x38cf0427.
void validateReferer(uint32_t code, HTTPRequest* request, unsigned long* status);
// The host part of a Host value or of a URL's text after "scheme://": leading blanks and tabs
// skipped, up to "/", ":" or the end; a ":" inside a bracketed IPv6 literal does not end it.
std::string referer_host(const char* text);
// True when a pattern admits the referer host for the request host ("%HOST%": equal ignoring
// case; any other: wildmat), or when no pattern is configured. A host longer than 511
// characters is never admitted.
bool isGoodReferer(const char* host, size_t hostLength, const char* referer,
                   size_t refererLength);
void dumpAllowedReferers();

// Where the temporary-session page may send the browser: a path on this server (one leading
// "/", not "//" or "/\"), or an http(s) URL whose host (a plain host name or a bracketed IPv6
// literal) an [acnt-mgt] allowed-referers pattern admits for the request host (none without
// patterns). No control character or blank.
bool temp_session_redirect_ok(const char* requestHost, const char* url);

// The password change posted to "/qvmspasswd.form" for the session's login user; on success
// the status is 0x38cf05e6 whichever response was sent.
void change_password(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, VXCacheKey** key, const char* loginUser,
                     VXCredsCacheEntry** entry, MacroList* macros, uint32_t typeUsed,
                     uint32_t configuredMask, unsigned long* status);
// The token request text of a "/qvmscdsso" request: what follows the page's name in the
// request target as received (the target URL, "//" and escapes as sent), else in the
// canonical request URI.
std::string cdsso_request_target(const char* received, const char* requestUri);
void handle_cdsso_request(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCredsCacheEntry* entry,
                          const char* aznUser, unsigned long* status);
void handle_vouch_for_request(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* routing, VXCacheKey* key,
                              VXCredsCacheEntry* entry, const char* aznUser,
                              unsigned long* status);
void handle_displace(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, VXCacheKey* key, VXCredsCacheEntry** entry,
                     MacroList* macros, unsigned long* status);
