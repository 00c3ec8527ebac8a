// Management pages by id and the local response redirect: instead of writing a management or
// error page itself, the proxy can redirect the browser to a configured URL, passing the
// operation ("KSX_OP") and selected macros, request headers and credential attributes as query
// arguments. The settings are parsed once at start-up from [local-response-macros] and only
// read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "webruntime/webcore/config_item.h"

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class MacroList;

// Management page ids (MgmtPage).
enum : uint32_t {
    MGMT_LOGOUT = 0,
    MGMT_PASSWD = 1,
    MGMT_ACCT_LOCKED = 2,
    MGMT_PASSWD_EXP = 3,
    MGMT_PASSWD_REP_SUCCESS = 4,
    MGMT_PASSWD_REP_FAILURE = 5,
    MGMT_HELP = 6,
    MGMT_LOGIN = 7,
    MGMT_LOGIN_SUCCESS = 8,
    MGMT_TOKEN_LOGIN = 9,
    MGMT_CERT_LOGIN = 10,
    MGMT_NEXT_TOKEN = 11,
    MGMT_SWITCH_USER = 12,
    MGMT_FAILED_CERT = 13,
    MGMT_CERT_STEPUP_HTTP = 14,
    MGMT_STEPUP = 15,
    MGMT_ERROR = 16,
    MGMT_TOO_MANY_SESSIONS = 17,
    MGMT_PASSWD_WARN = 18,
    MGMT_PASSWD_WARN_FAILURE = 19,
    MGMT_ACCT_INACTIVATED = 20,
    MGMT_HTML_REDIRECT = 21,
    MGMT_TEMP_CACHE_RESPONSE = 22,
    MGMT_PAGE_COUNT = 23,
};

// The page name of an id ("logout" ... "acct_inactivated"); null (with 0x38ad50c8 logged) for
// 21, 22 and any other id.
const char* mgmt_page_name(uint32_t page);
// The configured [acnt-mgt] template file of a page id, null for 16 and ids without one (23 and
// above log 0x38ad50c8).
const char* mgmt_page_file(uint32_t page);
// The page id whose configured file is name (the later id when two share it), or -1.
int mgmt_page_of_file(const char* name);

// The page with status 200, or the local response redirect.
uint32_t write_template_file(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* connection, uint32_t page, uint32_t code,
                             MacroList* macros);
// The page with the HTTP status of responseCode, or the local response redirect (never for
// 0x38cf0421 and 0x38cf0425).
uint32_t write_template_file_with_code(h_s_t* context, HTTPRequest* request,
                                       HTTPResponse* response, ClientConnection* connection,
                                       uint32_t page, uint32_t responseCode, uint32_t code,
                                       MacroList* macros);

// Start-up: the redirect URI (unused here: the junctions and [local-response-redirect] carry
// it) and custom_redirect_macro_init on the [local-response-macros] entries.
void custom_redirect_init(const char* uri, uint32_t length, config_stanza_entries* macros,
                          const char* path = nullptr);
// Parses the entries' values; also used by tests to reset the settings (null: no entries). A
// refused value is logged (NTXWA0306E), then its line of the configuration file at path.
void custom_redirect_macro_init(config_stanza_entries* macros, const char* path = nullptr);
// Sends the local response redirect to redirectUri for the page (or answers locally when the
// request came from such a redirect with the error operation).
void custom_redirect_send(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* connection, const char* redirectUri, uint32_t page,
                          uint32_t code, MacroList* macros);
// True when the request URI carries the error marker ("?", the operation name, "=error").
bool custom_redirect_jct_error(HTTPRequest* request);
// The "&name=value" arguments of the configured macros; false when the redirect passes none.
bool custom_redirect_macro_string(h_s_t* context, HTTPRequest* request, uint32_t code,
                                  MacroList* macros, std::string* out);
// The query value of one macro id; false for none.
bool custom_redirect_macro_value(h_s_t* context, HTTPRequest* request, uint32_t code,
                                 MacroList* macros, uint32_t id, std::string* out);
// Sets the Location (absolute with a Host that passes the Host check, else the server host
// name) and answers with the html-redirect page or the 302 page.
void custom_redirect_location(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* connection, const char* url, MacroList* macros);
// The operation argument name and the error marker of the settings.
const std::string& custom_redirect_op_name();
const std::string& custom_redirect_error_marker();
