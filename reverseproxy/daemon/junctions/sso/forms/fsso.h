// Forms single sign-on: when the browser asks a junction for one of its configured login
// pages, the proxy fetches the page itself, finds the login form, fills it with the user's
// credentials, keeps its hidden fields and submits it; the browser gets the answer to that
// submission with the cookies of both responses. One exchange runs on the request's worker
// thread; the junction's configuration is shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reverseproxy/daemon/junctions/sso/forms/fsso_config.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso_form.h"

class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class Junction;
struct h_s_t;

enum : uint32_t {
    FSSO_S_INTERNAL = 0x38cf07de,         // NTXWA2014E
    FSSO_S_OTHER_JUNCTION = 0x38cf07df,   // NTXWA2015E
    FSSO_S_NO_FORM = 0x38cf07e0,          // NTXWA2016E
    FSSO_S_NO_ACTION = 0x38cf07e1,        // NTXWA2017E
    FSSO_S_NO_JUNCTION = 0x38cf07e2,      // NTXWA2018E
    FSSO_S_BAD_ACTION = 0x38cf07e3,       // NTXWA2019E
    FSSO_S_NOT_LOGGED_IN = 0x38cf025d,    // NTXWA0605E
    FSSO_S_INVALID_URL = 0x38cf043f,      // NTXWA1087E
    FSSO_S_ILLEGAL_BYTES = 0x38cf045b,    // NTXWA1115E
};

// One forms single-sign-on exchange.
struct fsso_transaction {
    std::vector<char*> store;             // blocks freed when the exchange ends
    const FssoLoginPage* loginPage = nullptr;
    char* vyqUser = nullptr;              // in the store
    char* vyqPassword = nullptr;          // in the store; wiped before it is freed
    Junction* junction = nullptr;
    FssoFormInputList inputs;
};

void* fsso_alloc(fsso_transaction* t, size_t size);
char* fsso_strdup(fsso_transaction* t, const char* text);
char* fsso_strndup(fsso_transaction* t, const char* text, size_t n);

// A new exchange when the request asks for a login page of the junction, else null.
fsso_transaction* fsso_is_fsso_request(Junction* junction, HTTPRequest* request,
                                       uint32_t* status);
void fsso_handle_request(h_s_t* context, fsso_transaction* transaction, Junction* junction,
                         ClientConnection* connection, HTTPRequest* request,
                         HTTPResponse* response, uint32_t* status);
// The parts of an absolute http or https URL (default ports 80 and 443; path "/" when there is
// none); false for another scheme.
bool fsso_parse_absolute_url(const std::string& url, std::string* scheme, std::string* host,
                             uint32_t* port, std::string* path);
// Whether a cookie of the login page (its Path; empty: the directory of the login request's
// path) goes with the login request for that raw path.
bool fsso_login_cookie_applies(const std::string& cookiePath, const std::string& rawPath);
// Frees the exchange (the password wiped) and sets *transaction to null.
void fsso_transaction_cleanup(fsso_transaction** transaction);
