// Management pages by id and the local response redirect.
#include "reverseproxy/daemon/templates/custom_redirect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/client_connection_access.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/daemon/templates/redirect_settings.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

constexpr uint32_t kUnexpected = 0x38ad50c8;  // NTXKQ0200E An unexpected exception occurred
constexpr uint32_t kFound = 0x38cf0421;
constexpr uint32_t kUnauthorized = 0x38cf0425;

constexpr const char* kPageNames[] = {
    "logout",         "passwd",           "acct_locked",        "passwd_exp",
    "passwd_rep_success", "passwd_rep_failure", "help",         "login",
    "login_success",  "token_login",      "cert_login",         "next_token",
    "switch_user",    "failed_cert",      "cert_stepup_http",   "stepup",
    "error",          "too_many_sessions", "passwd_warn",       "passwd_warn_failure",
    "acct_inactivated",
};

const char* const* page_file_slot(uint32_t page) {
    const char* const* files[MGMT_PAGE_COUNT] = {
        &vx_cfg.acnt_mgt_logout,          &vx_cfg.acnt_mgt_passwd_change,
        &vx_cfg.acnt_mgt_account_locked,  &vx_cfg.acnt_mgt_passwd_expired,
        &vx_cfg.acnt_mgt_passwd_change_success, &vx_cfg.acnt_mgt_passwd_change_failure,
        &vx_cfg.acnt_mgt_help,            &vx_cfg.acnt_mgt_login,
        &vx_cfg.acnt_mgt_login_success,   &vx_cfg.acnt_mgt_token_login,
        &vx_cfg.acnt_mgt_certificate_login, &vx_cfg.acnt_mgt_next_token,
        &vx_cfg.acnt_mgt_switch_user,     &vx_cfg.acnt_mgt_cert_failure,
        &vx_cfg.acnt_mgt_cert_stepup_http, &vx_cfg.acnt_mgt_stepup_login,
        nullptr,  // 16: error pages have no file
        &vx_cfg.acnt_mgt_too_many_sessions, &vx_cfg.acnt_mgt_passwd_warn,
        &vx_cfg.acnt_mgt_passwd_warn_failure, &vx_cfg.acnt_mgt_account_inactivated,
        &vx_cfg.acnt_mgt_html_redirect,   &vx_cfg.acnt_mgt_temp_cache_response,
    };
    return page < MGMT_PAGE_COUNT ? files[page] : nullptr;
}

std::string hex_code(uint32_t code) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
    return text;
}

std::string query(const char* text) {
    char* encoded = uri_encode_redirect_query(text != nullptr ? text : "");
    std::string out = encoded != nullptr ? encoded : "";
    free(encoded);
    return out;
}

const char* header(HTTPRequest* request, const char* name) {
    return request != nullptr ? request->getHeaders().get(name) : nullptr;
}

bool credential_attribute(h_s_t* context, const std::string& name, std::string* value) {
    if (context == nullptr || context->client_ident.creds == AZN_C_INVALID_HANDLE) {
        return false;
    }
    azn_string_t text = nullptr;
    if (azn_creds_get_attr_value_string(context->client_ident.creds, 0, name.c_str(), &text) !=
            0 ||
        text == nullptr) {
        return false;
    }
    *value = text;
    azn_release_string(&text);
    return true;
}

bool local_redirect_for(h_s_t* context, ClientConnection* connection, const char** uri) {
    return template_local_redirect(context, connection, uri);
}

}  // namespace

const char* mgmt_page_name(uint32_t page) {
    if (page < sizeof kPageNames / sizeof kPageNames[0]) {
        return kPageNames[page];
    }
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kUnexpected, "");
    return nullptr;
}

const char* mgmt_page_file(uint32_t page) {
    if (page >= MGMT_PAGE_COUNT) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kUnexpected, "");
        return nullptr;
    }
    const char* const* slot = page_file_slot(page);
    return slot != nullptr ? *slot : nullptr;
}

int mgmt_page_of_file(const char* name) {
    static std::once_flag once;
    static std::unordered_map<std::string, int> index;
    std::call_once(once, [] {
        for (uint32_t page = 0; page < MGMT_PAGE_COUNT; ++page) {
            const char* const* slot = page_file_slot(page);
            if (slot != nullptr && *slot != nullptr && **slot != '\0') {
                index[*slot] = static_cast<int>(page);
            }
        }
    });
    if (name == nullptr) {
        return -1;
    }
    auto it = index.find(name);
    return it != index.end() ? it->second : -1;
}

uint32_t write_template_file(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* connection, uint32_t page, uint32_t code,
                             MacroList* macros) {
    const char* uri = nullptr;
    if (local_redirect_for(context, connection, &uri)) {
        custom_redirect_send(context, request, response, connection, uri, page, code, macros);
        return 0;
    }
    write_template_file_local(context, request, response, connection, mgmt_page_file(page), code,
                              macros);
    return response->getStatusCode() == 500 ? TEMPLATE_FALLBACK : 0;
}

uint32_t write_template_file_with_code(h_s_t* context, HTTPRequest* request,
                                       HTTPResponse* response, ClientConnection* connection,
                                       uint32_t page, uint32_t responseCode, uint32_t code,
                                       MacroList* macros) {
    const char* uri = nullptr;
    if (responseCode != kFound && responseCode != kUnauthorized &&
        local_redirect_for(context, connection, &uri)) {
        custom_redirect_send(context, request, response, connection, uri, page, code, macros);
        return 0;
    }
    write_template_file_with_code_local(context, request, response, connection,
                                        mgmt_page_file(page), responseCode, code, macros);
    return response->getStatusCode() == 500 && http_status_of_message(responseCode) != 500
               ? TEMPLATE_FALLBACK
               : 0;
}

bool custom_redirect_macro_value(h_s_t* context, HTTPRequest* request, uint32_t code,
                                 MacroList* macros, uint32_t id, std::string* out) {
    const char* text = nullptr;
    std::string own;
    switch (id) {
        case MACRO_USERNAME:
            if (vx_cfg.server_use_existing_username_macro_in_custom_redirects != 0 &&
                macros != nullptr && macros->contains(MACRO_USERNAME)) {
                // Query-encoded too: the escaped form still holds "&" and "#".
                *out = query(macro_html_escape(macros->get(MACRO_USERNAME), true).c_str());
                return true;
            }
            text = context != nullptr ? context->user_name : nullptr;
            break;
        case MACRO_ERROR_CODE:
            *out = hex_code(code);
            return true;
        case MACRO_ERROR_TEXT:
            text = webmsg_get_msg(header(request, "accept-language"), code);
            break;
        case MACRO_METHOD:
            text = request != nullptr ? request->getMethod().c_str() : nullptr;
            break;
        case MACRO_URL:
            if (context != nullptr && context->url_text != nullptr && *context->url_text != '\0') {
                text = context->url_text;
            } else if (request != nullptr && request->getUrl().getIsParsed() &&
                       !request->getUrl().getRequestURI().isEmpty()) {
                text = request->getUrl().getRequestURI().c_str();
            }
            break;
        case MACRO_REFERER:
            text = header(request, "referer");
            break;
        case MACRO_HOSTNAME: {
            // The Host only when it passes the Host check, up to its port.
            own = template_location_host(request);
            if (own.empty() || own[0] != '[') {
                own = own.substr(0, own.find(':'));
            }
            text = own.c_str();
            break;
        }
        case MACRO_AUTHNLEVEL:
            if (macros != nullptr && macros->contains(MACRO_AUTHNLEVEL)) {
                *out = query(macros->get(MACRO_AUTHNLEVEL));
                return true;
            }
            return false;
        case MACRO_FAILREASON:
            text = context != nullptr ? context->failure_reason : nullptr;
            break;
        case MACRO_PROTOCOL:
            *out = context != nullptr && context->client_ident.protocol == CLIENT_IDENT_HTTPS
                       ? "https"
                       : "http";
            return true;
        case MACRO_OLDSESSION:
            if (context != nullptr && context->old_session != 0) {
                *out = "1";
                return true;
            }
            return false;
        case MACRO_EXPIRE_SECS:
            if (context == nullptr) {
                return false;
            }
            *out = std::to_string(context->password_expiry);
            return true;
        default:
            return false;
    }
    if (text == nullptr) {
        return false;
    }
    *out = query(text);
    return true;
}

bool custom_redirect_macro_string(h_s_t* context, HTTPRequest* request, uint32_t code,
                                  MacroList* macros, std::string* out) {
    const redirect_settings& s = custom_redirect_settings();
    if (!s.enabled) {
        return false;
    }
    out->clear();
    out->reserve(1024);
    for (uint32_t id = 1; id < MACRO_KSX_OP; ++id) {
        if (s.args[id].empty()) {
            continue;
        }
        *out += "&" + s.args[id] + "=";
        std::string value;
        if (custom_redirect_macro_value(context, request, code, macros, id, &value)) {
            *out += value;
        }
    }
    for (const auto& [name, arg] : s.headers) {
        const char* value = header(request, name.c_str());
        *out += "&" + arg + "=" + (value != nullptr ? query(value) : std::string("Unknown"));
    }
    for (const auto& [name, arg] : s.credattrs) {
        std::string value;
        *out += "&" + arg + "=" +
                (credential_attribute(context, name, &value) ? query(value.c_str())
                                                             : std::string("Unknown"));
    }
    return true;
}

bool custom_redirect_jct_error(HTTPRequest* request) {
    if (request == nullptr || !request->getUrl().getIsParsed()) {
        return false;
    }
    const char* uri = request->getUrl().getRequestURI().c_str();
    const std::string& marker = custom_redirect_error_marker();
    return *uri != '\0' && !marker.empty() && strstr(uri, marker.c_str()) != nullptr;
}

void custom_redirect_send(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* connection, const char* redirectUri, uint32_t page,
                          uint32_t code, MacroList* macros) {
    MacroList own;
    MacroList* list = macros != nullptr ? macros : &own;
    std::string url = std::string(redirectUri != nullptr ? redirectUri : "") + "?" +
                      custom_redirect_op_name() + "=";
    if (const char* name = mgmt_page_name(page)) {
        url += name;
    }
    std::string args;
    if (custom_redirect_macro_string(context, request, code, list, &args)) {
        url += args;
    }
    if (custom_redirect_jct_error(request)) {
        // The request came from such a redirect: an error here cannot redirect again.
        http_error_plus_local(context, request, response, connection, code, list);
        return;
    }
    list->set(MACRO_ERROR_CODE, hex_code(code).c_str());
    list->set(MACRO_ERROR_TEXT, webmsg_get_msg(header(request, "accept-language"), code));
    custom_redirect_location(context, request, response, connection, url.c_str(), list);
}

void custom_redirect_location(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* connection, const char* url, MacroList* macros) {
    if (url == nullptr || *url == '\0') {
        return;
    }
    std::string location = url;
    const char* host = header(request, "host");
    bool known = host != nullptr || vx_cfg.server_fix_location_header_for_http10 != 0;
    if (known && url[0] == '/' && vx_cfg.server_redirect_using_relative == 0) {
        // "//host" after the scheme would name another server: one leading "/" is kept.
        size_t slashes = strspn(url, "/\\");
        location = std::string(context != nullptr &&
                                       context->client_ident.protocol == CLIENT_IDENT_HTTPS
                                   ? "https://"
                                   : "http://") +
                   template_location_host(request) + "/" + (url + slashes);
    }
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
    response->getHeaders().put("location", safe.c_str());
    macros->set(MACRO_LOCATION, safe.c_str());
    if (vx_cfg.acnt_mgt_enable_html_redirect != 0) {
        write_template_file_local(context, request, response, connection,
                                  vx_cfg.acnt_mgt_html_redirect, 0, macros);
        return;
    }
    http_error_plus_local(context, request, response, connection, kFound, macros);
}
