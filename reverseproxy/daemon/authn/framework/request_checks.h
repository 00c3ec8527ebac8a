// Request checks the request handler runs before authentication (Host, user agent, version,
// method, a management form body), and the small parsers the mechanisms and the session
// look-up read credentials with: the Authorization header, its basic and "ldappwd" tokens,
// the configured authentication headers and cookies, the login form and the delegation marker
// "kq-ssl-jct". Every check sets *status (0 or a status code) and returns it; the handler
// answers a non-zero status with its error page. Passwords and tokens are never traced.
#pragma once

#include <cstdint>

struct h_s_t;
class HTTPRequest;

// Statuses of this room.
inline constexpr unsigned long VX_CHECK_BAD_REQUEST = 0x38cf0424;        // "Bad Request"
inline constexpr unsigned long VX_CHECK_NOT_IMPLEMENTED = 0x38cf0430;    // restricted agent
inline constexpr unsigned long VX_CHECK_BODY_TOO_LARGE = 0x38cf0467;     // form over the limit
inline constexpr unsigned long VX_CHECK_UNKNOWN_METHOD = 0x38cf045c;     // NTXWA1116E (logged)
inline constexpr unsigned long VX_CHECK_BAD_CONTENT_LENGTH = 0x38cf045d; // NTXWA1117E (logged)
inline constexpr unsigned long VX_CHECK_NO_HOST = 0x38cf045e;            // NTXWA1118E (logged)
inline constexpr unsigned long VX_CHECK_BAD_VERSION = 0x38cf045f;        // NTXWA1119E (logged)
inline constexpr unsigned long VX_CHECK_BAD_HOST = 0x38cf046d;           // NTXWA1133E (logged)
inline constexpr unsigned long VX_AUTH_UNKNOWN_SCHEME = 0x38cf05e2;      // NTXWA1506E
inline constexpr unsigned long VX_AUTH_NO_PASSWORD = 0x38cf05e3;         // NTXWA1507E
inline constexpr unsigned long VX_AUTH_NO_MEMORY = 0x38cf0096;           // NTXWA0150E

// Schemes of an Authorization header item.
enum : uint32_t {
    VX_AUTH_SCHEME_NONE = 0,
    VX_AUTH_SCHEME_BASIC = 1,
    VX_AUTH_SCHEME_LDAPPWD = 2,
    VX_AUTH_SCHEME_NEGOTIATE = 3,
};

// The Host check: true when the value is a host name or IPv4 address, or a bracketed IPv6
// address, optionally followed by ":" and a port (an empty port is accepted), shorter than
// 500 bytes. A null value fails. Also used for Location headers built from the Host.
bool isValidHostHeader(const char* host);

// With a "host" header that isValidHostHeader refuses: logs 0x38cf046d, removes the header and
// sets 0x38cf0424. No header passes. Run only when [server] reject-invalid-host-header is on.
unsigned long verifyHostHeader(HTTPRequest* request, unsigned long* status);
// 0x38cf0430 when the lower-cased "user-agent" matches a [server] restricted-user-agent pattern.
unsigned long verifyUserAgent(h_s_t* context, HTTPRequest* request, unsigned long* status);
// HTTP/1.0 keeps the connection only with "connection: keep-alive"; HTTP/1.1 needs a Host and
// "connection: close" ends the connection; other versions are refused (0x38cf0424).
unsigned long verifyVersion(h_s_t* context, HTTPRequest* request, unsigned long* status);
// The method's table entry for the request's version (*noBody: the method takes no body); sets
// HST_READ_BODY for POST and PUT; refuses an unknown method, a negative content-length and a
// positive one for a no-body method (0x38cf0424).
unsigned long verifyMethod(h_s_t* context, HTTPRequest* request, uint32_t* noBody,
                           unsigned long* status);
// Parses the body as a form into the request's post arguments, reading at most [server]
// request-body-max-read bytes (0x38cf0467 when the limit was reached before the end).
unsigned long readPostArgs(h_s_t* context, HTTPRequest* request, unsigned long* status);

// The first item of the "authorization" header with a known scheme: *token points into the
// header's value (not terminated: *tokenLength bytes), *scheme one of VX_AUTH_SCHEME_*. Returns
// 1 when found; 0 without a header (status 0) or without a known scheme (0x38cf05e2).
int parseAuthorizationHeader(HTTPRequest* request, const char** token, uint32_t* tokenLength,
                             uint32_t* scheme, unsigned long* status);
// Decodes a basic or ldappwd token: *user and *password become malloc'd texts the caller frees
// (the password should be wiped first). 1 when both were decoded; 0 with 0x38cf05e3 for an
// undecodable token, an empty password or no ":"; 0 with the status unchanged for another
// scheme.
int decodeAuthorizationCredentials(const char* token, uint32_t tokenLength, uint32_t scheme,
                                   char** user, char** password, unsigned long* status);
// The first [auth-headers] header present, else the first [auth-cookies] cookie present with a
// non-empty value: *name and *value point into the configuration and the request. 1 when found.
int getHTTPAuthHeader(HTTPRequest* request, const char** name, const char** value);
// Sets HST_SSL_JUNCTION when the request carries "kq-ssl-jct" and the client's address is one
// of [server] trusted-delegating-peers (the plug-in's delegating servers); clears it otherwise.
void markDelegatedRequest(h_s_t* context, HTTPRequest* request);
// The login form's credentials for the allowed mechanisms (0x8 token card, 0x10 forms): *type
// the mechanism, *user a malloc'd copy the caller frees, *password points into the request's
// post arguments. 1 when taken; 0 otherwise, with *type set (0x10 or 0x8) when that form was
// sent with an empty field and [forms] allow-empty-form-fields is off.
int getFormsCredentials(HTTPRequest* request, uint32_t allowedMask, uint32_t* type, char** user,
                        const char** password);
