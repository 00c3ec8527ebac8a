// The forms single-sign-on exchange: fetch the login page, scan it, build and submit the
// login request, combine the cookies of both responses.
#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/client_output_stream.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso_filter.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "webruntime/webcore/utf8.h"

namespace {

std::string text(const ZUTF8String& s) { return std::string(s.c_str()); }

// The request's raw path and query with the junction point removed.
std::string relative_request_uri(Junction* junction, HTTPRequest* request) {
    std::string url;
    junction->mapRequestURL(text(request->getUrl().getRawPath()), &url);
    if (request->getUrl().getHasQuery()) {
        url += "?";
        url += text(request->getUrl().getRawQuery());
    }
    return url;
}

// Wipes and frees a secret text.
void free_secret(char* secret) {
    if (secret != nullptr) {
        volatile char* p = secret;
        while (*p != '\0') {
            *p++ = '\0';
        }
        free(secret);
    }
}

void fetch_vyq(fsso_transaction* t, client_ident_t* id, uint32_t* status) {
    char* user = client_ident_get_user(id, status);
    if (*status != 0) {
        free(user);
        return;
    }
    if (user == nullptr) {
        *status = FSSO_S_NOT_LOGGED_IN;
        return;
    }
    char* name = nullptr;
    char* password = nullptr;
    *status = sso_service_get_resource_cred(user, t->loginPage->getVyqResource().c_str(), 2,
                                            &name, &password);
    if (*status == 0) {
        t->vyqUser = fsso_strdup(t, name != nullptr ? name : "");
        t->vyqPassword = fsso_strdup(t, password != nullptr ? password : "");
    }
    free(name);
    free_secret(password);
    free(user);
}

std::string cred_attr_value(const FssoAuthnArg& arg, client_ident_t* id, uint32_t* status) {
    *status = 0;
    if (id == nullptr || id->creds == AZN_C_INVALID_HANDLE) {
        *status = FSSO_S_INTERNAL;
        return "";
    }
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_status_t rc = azn_creds_get_attrlist_for_subject(id->creds, 0, &list);
    if (rc != AZN_S_COMPLETE) {
        *status = rc;
        return "";
    }
    std::string out;
    uint32_t count = 0;
    const char* name = arg.getAttrName().c_str();
    if (azn_attrlist_name_get_num(list, name, &count) == AZN_S_COMPLETE) {
        for (uint32_t i = 0; i < count; ++i) {
            azn_string_t value = nullptr;
            if (azn_attrlist_get_entry_string_value(list, name, i, &value) == AZN_S_COMPLETE &&
                value != nullptr) {
                if (*value != '\0') {
                    if (!out.empty()) {
                        out += "::";
                    }
                    out += value;
                }
                azn_release_string(&value);
            }
        }
    }
    azn_attrlist_delete(&list);
    return out;
}

// The value of one configured argument; never null.
const char* fsso_arg_value(const FssoAuthnArg& arg, fsso_transaction* t, client_ident_t* id,
                           uint32_t* status) {
    *status = 0;
    switch (arg.getKind()) {
    case FssoAuthnArg::VYQ:
        if (t->vyqUser == nullptr) {
            fetch_vyq(t, id, status);
            if (*status != 0) {
                return "";
            }
        }
        return arg.getVyqItem() == 0 ? t->vyqUser : t->vyqPassword;
    case FssoAuthnArg::CRED: {
        std::string value = cred_attr_value(arg, id, status);
        return *status == 0 ? fsso_strdup(t, value.c_str()) : "";
    }
    case FssoAuthnArg::STRING:
        return fsso_strdup(t, arg.getLiteral().c_str());
    default:
        return "";
    }
}

}  // namespace

bool fsso_parse_absolute_url(const std::string& url, std::string* scheme, std::string* host,
                        uint32_t* port, std::string* path) {
    size_t start = 0;
    if (url.rfind("https://", 0) == 0) {
        *scheme = "https";
        *port = 443;
        start = 8;
    } else if (url.rfind("http://", 0) == 0) {
        *scheme = "http";
        *port = 80;
        start = 7;
    } else {
        return false;
    }
    const size_t slash = url.find('/', start);
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos
                                                                               : slash - start);
    const size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const unsigned long p = strtoul(authority.c_str() + colon + 1, nullptr, 10);
        if (p != 0) {
            *port = static_cast<uint32_t>(p);
        }
    }
    return true;
}

bool fsso_login_cookie_applies(const std::string& cookiePath, const std::string& rawPath) {
    std::string path = cookiePath;
    if (path.empty()) {
        const size_t last = rawPath.find_last_of("/\\");
        path = last == std::string::npos ? "/" : rawPath.substr(0, last + 1);
    }
    if (rawPath.compare(0, path.size(), path) != 0) {
        return false;
    }
    const char end = path.back();
    return end == '/' || end == '\\' || rawPath.size() == path.size() ||
           rawPath[path.size()] == '/' || rawPath[path.size()] == '\\';
}

fsso_transaction* fsso_is_fsso_request(Junction* junction, HTTPRequest* request,
                                       uint32_t* status) {
    *status = 0;
    const auto* config = static_cast<const FssoConfig*>(junction->getFssoConfig());
    if (config == nullptr) {
        return nullptr;
    }
    std::string url = relative_request_uri(junction, request);
    if (!junction->isCaseSensitive()) {
        char* lower = vrw_utf8_strtolower(url.c_str());
        if (lower == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, FSSO_S_ILLEGAL_BYTES, "");
            *status = FSSO_S_INVALID_URL;
            return nullptr;
        }
        url = lower;
        free(lower);
    }
    const FssoLoginPage* page = config->getLoginPage(url.c_str());
    if (page == nullptr) {
        return nullptr;
    }
    auto* t = new fsso_transaction;
    t->store.reserve(25);
    t->loginPage = page;
    t->junction = junction;
    return t;
}

namespace {

uint32_t remap_action(Junction* j, HTTPRequest* r, std::string* u) {
    const char* requestURI = r->getUrl().getRawRequestURI().c_str();
    URLMap* map = urlmap_instance();
    if (!j->isVirtualHost()) {
        if (map == nullptr || !map->remapURL(j, requestURI, u)) {
            return FSSO_S_NO_JUNCTION;
        }
        return 0;
    }
    if (uri_is_partial(u->c_str()) != 0) {
        if (!u->empty() && (*u)[0] == '/') {
            return 0;
        }
        if (map == nullptr || !map->remapURL(j, requestURI, u)) {
            return FSSO_S_NO_JUNCTION;
        }
        return 0;
    }
    std::string scheme, host, path;
    uint32_t port = 0;
    if (!fsso_parse_absolute_url(*u, &scheme, &host, &port, &path)) {
        return FSSO_S_BAD_ACTION;
    }
    const bool http = (j->getProtocols() & JCT_PROTO_HTTP) != 0;
    if (scheme != (http ? "http" : "https") || port != j->getVirtualHostPort() ||
        strcasecmp(host.c_str(), j->getVirtualHost().c_str()) != 0) {
        return FSSO_S_OTHER_JUNCTION;
    }
    *u = path;
    return 0;
}

// The login request line: its URI from the form's action, its method and version.
uint32_t build_request_line(fsso_transaction* t, filter_pipe* e, HTTPRequest* r,
                            HTTPRequest* q) {
    Junction* j = t->junction;
    const char* action = fsso_filter_get_action(e);
    if (action == nullptr) {
        return FSSO_S_NO_ACTION;
    }
    std::string a = *action != '\0' ? action : [&] {
        std::string self;
        j->mapRequestURL(text(r->getUrl().getRawRequestURI()), &self);
        return self;
    }();
    a = a.substr(0, a.find('#'));
    const size_t mark = a.find('?');
    std::string path = a.substr(0, mark);
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    char* encodedPath = uri_encode_link_location(path.c_str());
    if (encodedPath == nullptr) {
        return FSSO_S_BAD_ACTION;
    }
    std::string u = encodedPath;
    free(encodedPath);
    uint32_t status = remap_action(j, r, &u);
    if (status != 0) {
        return status;
    }
    if (mark != std::string::npos) {
        char* encodedQuery = uri_encode_link_query(a.substr(mark + 1).c_str());
        if (encodedQuery == nullptr) {
            return FSSO_S_BAD_ACTION;
        }
        u += "?";
        u += encodedQuery;
        free(encodedQuery);
    }
    if (q->getUrl().set(u.c_str()) != 0) {
        return FSSO_S_BAD_ACTION;
    }
    if (!j->isVirtualHost()) {
        Junction* found = nullptr;
        jct_find_junction(q->getUrl().getRawPath().c_str(), &found, &status);
        const bool other = found != nullptr && found->getPoint() != j->getPoint();
        if (found != nullptr) {
            jct_release_junction(found);
        }
        if (status != 0) {
            return status;
        }
        if (other) {
            return FSSO_S_OTHER_JUNCTION;
        }
    }
    const char* method = fsso_filter_get_method(e);
    q->setMethod(method != nullptr && strcasecmp(method, "POST") == 0 ? "POST" : "GET");
    q->setHTTPVersion(r->getHTTPVersion().c_str());
    return 0;
}

// The cookies that the login page set and that apply to the login request's path.
void add_login_resp_cookies(HTTPResponse* p, HTTPRequest* q) {
    const std::string raw = text(q->getUrl().getRawPath());
    for (CookieSetIterator it(&p->getCookies()); it.moveNext() != 0;) {
        const Cookie* c = it.getCurrent();
        if (!fsso_login_cookie_applies(text(c->path), raw)) {
            continue;
        }
        Cookie* copy = Cookie::make();
        copy->name = c->name;
        copy->value = c->value;
        q->getCookies().put(copy, CookieSet::replaceByName, nullptr);
    }
}

// name=value&... of the inputs that convert; a new heap text.
char* encode_fields(const FssoFormInputList& list) {
    std::string out;
    const auto& inputs = list.inputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        char* name = inputs[i]->getTransportName();
        char* value = inputs[i]->getTransportValue();
        if (name != nullptr && value != nullptr) {
            out += name;
            out += "=";
            out += value;
            if (i + 1 < inputs.size()) {
                out += "&";
            }
        }
        free(name);
        free_secret(value);
    }
    char* result = strdup(out.c_str());
    volatile char* p = out.data();
    for (size_t i = 0; i < out.size(); ++i) {
        p[i] = '\0';
    }
    return result;
}

uint32_t build_auth_data(fsso_transaction* t, client_ident_t* id, filter_pipe* e,
                         HTTPRequest* q) {
    FssoFormInputList* fields = fsso_filter_get_inputs(e);
    if (fields == nullptr || t->loginPage == nullptr) {
        return FSSO_S_INTERNAL;
    }
    for (const auto& arg : t->loginPage->getArgs()) {
        uint32_t status = 0;
        const char* value = fsso_arg_value(*arg, t, id, &status);
        if (status != 0) {
            return status;
        }
        fields->setFormInput(arg->getFieldName().c_str(), value != nullptr ? value : "",
                             arg->getKind() == FssoAuthnArg::STRING ? 0 : FSSO_INPUT_UTF8);
    }
    char* body = encode_fields(*fields);
    if (body == nullptr) {
        return FSSO_S_NO_MEMORY;
    }
    if (strcasecmp(q->getMethod().c_str(), "POST") == 0) {
        q->getHeaders().put("content-type",
                            t->loginPage->getAddCharset()
                                ? "application/x-www-form-urlencoded; charset=UTF-8"
                                : "application/x-www-form-urlencoded");
        const uint64_t length = strlen(body);
        auto* stream = new (std::nothrow) BufferInStream(body, length, true);
        if (stream == nullptr) {
            free_secret(body);
            return FSSO_S_NO_MEMORY;
        }
        // The length first: the body takes its length from the header.
        q->getHeaders().put("content-length", static_cast<uint32_t>(length));
        q->setMessageBody(stream, 1);
        return 0;
    }
    const uint32_t status = q->getUrl().setQuery(body);
    free_secret(body);
    q->getHeaders().remove("content-length");
    return status;
}

uint32_t build_auth_request(fsso_transaction* t, client_ident_t* id, filter_pipe* e,
                            HTTPRequest* r, HTTPResponse* p, HTTPRequest* q) {
    uint32_t status = fsso_filter_form_status(e);
    if (status != 0) {
        return status;
    }
    status = build_request_line(t, e, r, q);
    if (status != 0) {
        return status;
    }
    q->getHeaders().copyFrom(&r->getHeaders());
    q->getCookies().copyFrom(&r->getCookies());
    // The browser's body framing is not the login request's: its length is set with its body.
    q->getHeaders().remove("transfer-encoding");
    q->getHeaders().remove("content-length");
    std::string referer = id != nullptr && id->protocol != CLIENT_IDENT_HTTP ? "https://"
                                                                              : "http://";
    const char* host = r->getHeaders().get("host");
    if (host != nullptr) {
        referer += host;
    } else if (vx_cfg.server_web_host_name != nullptr && *vx_cfg.server_web_host_name != '\0') {
        referer += vx_cfg.server_web_host_name;
    } else {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        referer += name;
    }
    referer += text(r->getUrl().getRequestURI());
    q->getHeaders().put("referer", referer.c_str());
    add_login_resp_cookies(p, q);
    return build_auth_data(t, id, e, q);
}

// The cookies of the login page that the login answer did not set reach the browser too.
void combine_cookies(HTTPResponse* p, HTTPResponse* m) {
    for (CookieSetIterator it(&p->getCookies()); it.moveNext() != 0;) {
        const Cookie* c = it.getCurrent();
        if (m->getCookies().getByName(c->name.c_str()) != nullptr) {
            continue;
        }
        Cookie* copy = Cookie::make();
        copy->copyFrom(c);
        m->getCookies().put(copy, CookieSet::replaceByNamePath, nullptr);
    }
}

}  // namespace

void fsso_handle_request(h_s_t* context, fsso_transaction* t, Junction* junction,
                         ClientConnection* connection, HTTPRequest* request,
                         HTTPResponse* response, uint32_t* status) {
    *status = 0;
    filter_pipe sink{};
    filter_pipe_init(&sink, nullptr, nullptr, nullptr, nullptr, nullptr);
    filter_pipe capture{};
    fsso_filter_init(&capture, &sink, t, status);
    if (*status != 0) {
        return;
    }
    {
        ClientConnection login;
        login.setFilterContent(false);
        login.setCacheable(false);
        HTTPResponse page;
        client_ident_t* id = context != nullptr ? &context->client_ident : nullptr;
        dispatchJunctionRequest(context, junction, request, &login, &page, status);
        if (*status == 0) {
            ClientOutputStream stream(&capture, nullptr, nullptr, &login);
            HTTPWriter writer;
            *status = writer.writeResponse(&page, &stream);
            if (*status == 0) {
                HTTPRequest submit;
                *status = build_auth_request(t, id, &capture, request, &page, &submit);
                if (*status == 0) {
                    dispatchJunctionRequest(context, junction, &submit, connection, response,
                                            status);
                }
                if (*status == 0) {
                    combine_cookies(&page, response);
                }
            }
        }
    }
    uint32_t closeStatus = 0;
    filter_pipe_close(&capture, 0, &closeStatus);
}
