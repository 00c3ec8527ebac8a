// Error pages, the headers of locally generated responses and the trailing-slash redirect.
#include "reverseproxy/daemon/templates/error_pages.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/client_connection_access.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "serviceability/svc/ks_svc.h"

namespace {

constexpr uint32_t kFound = 0x38cf0421;
constexpr uint32_t kMoved = 0x38cf0420;
constexpr uint32_t kUnauthorized = 0x38cf0425;
constexpr const char* kServerIdentity = "Vexgard/7.0.0.0 (Build 121024)";

// The names of the error pages asked for so far: they live for the process.
std::mutex g_names_mutex;
std::list<std::pair<uint32_t, std::string>> g_names;

const char* web_host_name() {
    if (vx_cfg.server_web_host_name != nullptr && *vx_cfg.server_web_host_name != '\0') {
        return vx_cfg.server_web_host_name;
    }
    return vx_derived.server_host_name != nullptr ? vx_derived.server_host_name : "localhost";
}

void put_date(HTTPHeaderSet& headers, int64_t when) {
    char text[32];
    if (when > 0 && format_http_date(text, sizeof text, when, nullptr) != nullptr) {
        headers.put(HTTP_HDR_DATE, text);
    }
}

void put_server(HTTPHeaderSet& headers) {
    if (vx_cfg.server_suppress_server_identity == 0) {
        headers.put(HTTP_HDR_SERVER, kServerIdentity);
    }
}

}  // namespace

uint32_t http_status_of_message(uint32_t code) {
    static const uint32_t kRange[] = {200, 201, 202, 203, 204, 300, 301, 302, 303,
                                      304, 400, 401, 402, 403, 404, 405, 406, 407,
                                      408, 409, 410, 500, 501, 502, 503, 504};
    if (code >= 0x38cf041a && code <= 0x38cf0433) {
        return kRange[code - 0x38cf041a];
    }
    switch (code) {
        case 0x38cf0434:  // privacy required
        case 0x38cf044f:  // reauthentication required
        case 0x38cf08cc:  // time of day
            return 403;
        case 0x38cf07aa:  // CGI script failed
            return 500;
        case 0x38cf0442:  // mutual authentication with a third-party server failed
        case 0x38cfc5d5:  // junction worker thread hard limit
        case 0x38a0a138:  // session management server unreachable
        case 0x38b9a4b1:  // temporarily unable to serve
        case 0x38b9a4b0:  // application server offline
            return 503;
        case 0x38cf0467:
            return 413;
        case 0x38cf07eb:  // a form's arguments missing or invalid: the client's form
            return 400;
        case 0x38b9a41f:  // already logged in from another client: a page
            return 200;
        default:
            return 500;
    }
}

const char* http_reason_phrase(uint32_t status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Moved Temporarily";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503:
            return vx_cfg.server_internalerror_for_serviceunavailable != 0 ? nullptr
                                                                            : "Service Unavailable";
        default: return nullptr;
    }
}

const char* error_template_file_name(uint32_t code) {
    std::lock_guard<std::mutex> lock(g_names_mutex);
    for (const auto& entry : g_names) {
        if (entry.first == code) {
            return entry.second.c_str();
        }
    }
    char name[24];
    snprintf(name, sizeof name, "%8.8lx.html", static_cast<unsigned long>(code));
    g_names.emplace_back(code, name);
    return g_names.back().second.c_str();
}

void finish_local_response(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* connection, uint32_t code) {
    uint32_t status = http_status_of_message(code);
    const char* reason = http_reason_phrase(status);
    response->setStatusCode(status);
    response->setStatusMsg(reason != nullptr ? reason : "Server Error");
    HTTPHeaderSet& headers = response->getHeaders();
    if (context != nullptr) {
        put_date(headers, context->request_start.time);
    }
    put_server(headers);
    headers.put("cache-control", "no-cache");
    headers.put("pragma", "no-cache");
    if (vx_cfg.content_error_page_always_include_body == 0 && request != nullptr &&
        responseHasBody(request, response) == 0) {
        response->clearMessageBody();
        headers.remove("content-length");
    }
    template_connection_local_page(connection);
}

void http_error_plus_local(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* connection, uint32_t code, MacroList* macros) {
    if (context != nullptr) {
        if (context->error_page != 0) {
            return;
        }
        context->error_page = 1;
    }
    MacroList own;
    MacroList* list = macros != nullptr ? macros : &own;
    // A redirect's page links to the Location the caller set.
    const char* location = response->getHeaders().get("location");
    if (location != nullptr && !list->contains(MACRO_LOCATION)) {
        list->set(MACRO_LOCATION, location);
    }
    uint32_t status = 0;
    write_template_page(context, request, response, error_template_file_name(code),
                        TEMPLATE_ROOT_ERROR, list, code, &status);
    finish_local_response(context, request, response, connection,
                          status != 0 ? TEMPLATE_FALLBACK : code);
}

void http_error_plus(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* connection, uint32_t code, MacroList* macros) {
    const char* uri = nullptr;
    if (code != kFound && code != kUnauthorized &&
        template_local_redirect(context, connection, &uri)) {
        custom_redirect_send(context, request, response, connection, uri, MGMT_ERROR, code,
                             macros);
        return;
    }
    http_error_plus_local(context, request, response, connection, code, macros);
}

void http_error(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* connection, uint32_t code) {
    http_error_plus(context, request, response, connection, code, nullptr);
}

const char* template_location_host(HTTPRequest* request) {
    const char* host = request != nullptr ? request->getHeaders().get("host") : nullptr;
    if (host != nullptr && *host != '\0' && isValidHostHeader(host)) {
        return host;
    }
    return web_host_name();
}

uint32_t send_redirect(h_s_t* context, bool https, uint32_t code, const char* path,
                       HTTPRequest* request, HTTPResponse* response) {
    MacroList macros;
    std::string location = path != nullptr ? path : "";
    // A path keeps one leading "/": "//host" would name another server.
    size_t slashes = location.find_first_not_of("/\\");
    if (!location.empty() && (location[0] == '/' || location[0] == '\\')) {
        location = "/" + location.substr(slashes == std::string::npos ? location.size() : slashes);
    }
    if (!(vx_cfg.server_redirect_using_relative != 0 &&
          vx_cfg.server_trailing_slash_redirect_using_relative != 0)) {
        location = std::string(https ? "https://" : "http://") + template_location_host(request) +
                   location;
    }
    if (vx_cfg.server_trailing_slash_redirect_return_301 != 0) {
        code = kMoved;
    }
    // Control characters go percent-encoded: no header splitting.
    std::string safe;
    for (char ch : location) {
        auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", u);
            safe += hex;
        } else {
            safe += ch;
        }
    }
    location = safe;
    macros.set(MACRO_LOCATION, location.c_str());
    uint32_t status = 0;
    write_template_page(context, request, response, error_template_file_name(code),
                        TEMPLATE_ROOT_ERROR, &macros, code, &status);
    if (status != 0) {
        response->setStatusCode(500);
        response->setStatusMsg("Internal Server Error");
        response->getHeaders().remove("location");
    } else {
        response->setStatusCode(http_status_of_message(code));
        response->getHeaders().put("location", location.c_str());
        error_status_t st = 0;
        const char* reason = ks_msg_get_default_msg(code, &st);
        response->setStatusMsg(reason != nullptr && *reason != '\0' ? reason : "Moved");
    }
    set_server_headers(&response->getHeaders());
    return 0;
}

uint32_t set_server_headers(HTTPHeaderSet* headers) {
    put_server(*headers);
    // Every local answer carries the date: the thread formats it once a second.
    thread_local int64_t formattedAt KS_STARTUP_TLS = -1;
    thread_local char formatted[32] KS_STARTUP_TLS;
    const auto now = static_cast<int64_t>(time(nullptr));
    if (now != formattedAt) {
        formattedAt = format_http_date(formatted, sizeof formatted, now, nullptr) != nullptr ? now : -1;
    }
    if (formattedAt == now) {
        headers->put(HTTP_HDR_DATE, formatted);
    }
    return 0;
}
