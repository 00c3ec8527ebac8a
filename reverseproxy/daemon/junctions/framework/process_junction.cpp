// The junction stage's passes: choosing the junction, the root-request rule, the second pass,
// the remap of a root-junction request to the junction it belongs to, and the client's form of
// a remote junction's back-end failures.
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"
#include "reverseproxy/daemon/authn/modules/eai/authn_eai.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kNotFound = 0x38cf0428;       // NTXWA1064E the object was not found (404)
constexpr uint32_t kMethodStatus = 0x38cf0422;   // the 303 row of the message-code table
constexpr uint32_t kServerDown = 0x38cf0432;     // the server is not responding (503)
// Settings of vx_derived.process_root_requests tested in junction_pass: 0 tries the remap for a
// first-pass request at "/", 1 tries it unless a filter pattern matches the path, and other values
// dispatch at "/" directly.
constexpr int kProcessRootNever = 0, kProcessRootFilter = 1;

// The junction found for a path, with a use reference; null (status kept) when none.
Junction* find_junction(const char* path, uint32_t* status) {
    Junction* j = nullptr;
    jct_find_junction(path, &j, status);
    return j;
}

// Whether the path matches a [process-root-filter] pattern.
bool root_filter_keeps(const char* path) {
    // Entries without a value are skipped. An empty table matches nothing, so under
    // kProcessRootFilter the remap is then tried for every path.
    const config_stanza_table& table = vx_cfg.process_root_filter;
    for (uint32_t i = 0; i < table.count; ++i) {
        const char* pattern = table.entries[i].value;
        if (pattern != nullptr && wildmat(path, pattern) != 0) {
            return true;
        }
    }
    return false;
}

// The status a client is told for a remote junction's back-end failure.
uint32_t client_status(const Junction* junction, uint32_t status) {
    // With this setting on, back-end failures keep their own codes and only the hard limit is
    // reported as the 503 status.
    if (vx_cfg.junction_no_remote_jct_error_status_codes != 0) {
        return status == JCT_S_HARD_LIMIT ? kServerDown : status;
    }
    // A local junction has no back end to blame, so its status stays as it is: kServerDown from a
    // remote junction becomes JCT_S_SERVER_NOT_RESPONDING, from a local one it stays kServerDown.
    if (junction == nullptr || junction->getJunctionType() == JCT_TYPE_LOCAL) {
        return status;
    }
    switch (status) {
        case kServerDown:
            return JCT_S_SERVER_NOT_RESPONDING;
        case 0x38cf043a:
            return JCT_S_SERVER_BAD_STATUS;
        case 0x38cf043b:
            return JCT_S_SERVER_BAD_STATUS_LINE;
        case 0x38cf043c:
            return JCT_S_SERVER_BAD_HEADERS;
        case 0x38cf043d:
            return JCT_S_SERVER_SHORT_BODY;
        case 0x38cf07a0:
            return JCT_S_SERVER_BAD_HEADER;
        case JCT_S_HARD_LIMIT:
            return kServerDown;
        default:
            return status;
    }
}

// Empties the response: headers, cookies, body, no statistics holder, status 0, no reason.
void clear_response(HTTPResponse* response) {
    response->setStats(nullptr);
    response->clear();
    response->getHeaders().removeAll();
    response->getCookies().empty();
    response->clearMessageBody();
    // A code of 0 also keeps an emptied response from matching the 404 test later in
    // dispatch_pass.
    response->setStatusCode(0);
    response->setStatusMsg("");
}

// One dispatch pass through the junction.
void dispatch_pass(h_s_t* context, Junction* junction, HTTPRequest* request,
                   HTTPResponse* response, ClientConnection* connection, NameValueList* eaiValues,
                   bool second, uint32_t* reprocess, uint32_t* status) {
    *status = 0;
    // Both passes fill the same response object, so headers left by the first answer would
    // otherwise mix with those of the second.
    if (second) {
        response->getHeaders().removeAll();
    }
    fsso_transaction* fsso = fsso_is_fsso_request(junction, request, status);
    if (*status != 0) {
        return;
    }
    if (fsso != nullptr) {
        fsso_handle_request(context, fsso, junction, connection, request, response, status);
        fsso_transaction_cleanup(&fsso);
    } else {
        dispatchJunctionRequest(context, junction, request, connection, response, status);
    }
    // EAI data is looked at only after a dispatch that succeeded. The cases are tried in order: a
    // server task header, no authentication data (the response stays as the answer), bad data,
    // then good data, where the response is emptied unless HST_EAI_STREAM is set.
    if (*status == 0 && context->eai_trigger != 0) {
        const char* task = response->getHeaders().get("vr-eai-server-task");
        if (task != nullptr) {
            char* decoded = uridecode_utf8(task);
            if (decoded != nullptr && eaiValues != nullptr) {
                eaiValues->remove("vr-eai-server-task");
                eaiValues->add("vr-eai-server-task", decoded);
            }
            // The decoded text is a heap copy owned here; free also accepts the null of a failed
            // decode. The header goes after the decode because task was obtained from it, and it
            // goes even when nothing was added to eaiValues.
            free(decoded);
            response->getHeaders().remove("vr-eai-server-task");
        } else if (unsigned long eaiStatus = 0;
                   !getEAIAuthData(&context->flags, response, eaiValues, &eaiStatus)) {
            context->eai_trigger = 0;
        } else if (eaiStatus != 0) {
            // Bad EAI data: the authentication stage answers with its error page.
            context->eai_trigger = 0;
            clear_response(response);
            *status = static_cast<uint32_t>(eaiStatus);
        } else if ((context->flags & HST_EAI_STREAM) == 0) {
            // The authentication stage answers instead of the back end.
            response->stopTimer();
            clear_response(response);
        }
    }
    const bool root = junction->getPoint() == "/";
    // Decides whether a 404 sent by the back end may lead to a second pass. With both settings
    // nonzero, a 404 from "/" is retried and one from "/app" is not. A kNotFound status from the
    // dispatch itself does not depend on these settings.
    const bool may404 = vx_cfg.junction_dont_reprocess_jct_404s == 0 ||
                        (root && vx_cfg.junction_reprocess_root_jct_404s != 0);
    const bool standard = !junction->isVirtualHost();
    if (!second && standard &&
        (*status == kNotFound || *status == kMethodStatus ||
         (response->getStatusCode() == 404 && may404))) {
        // If no other junction is found, reprocess keeps the caller's 0 and the dispatch's status
        // stands, so the original not-found answer goes out.
        remapToCookieJunction(context, request, connection, reprocess, status);
        return;
    }
    *reprocess = 0;
    if (standard && (context->flags & HST_TRANSFORM_URI) != 0) {
        *reprocess = 1;
        // Dropping the junction makes the next pass look one up by the request's path. It must
        // come before the remap, which compares its find with the connection's junction and would
        // add no prefix if they were the same.
        connection->setJunction(nullptr, false);
        remapToCookieJunction(context, request, connection, reprocess, status);
    }
    if ((context->flags & HST_TRANSFORM_HOST) != 0) {
        *reprocess = 1;
        // The context owns its virtual host object, so the old one is deleted before the request
        // is matched again. The next junction_pass consults the new one first.
        delete context->virtual_host;
        context->virtual_host = jct_find_virtual_host(context->connector, request);
    }
}

// One junction pass: the junction, the root-request rule, the dispatch pass, the client form
// of the status.
void junction_pass(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                   ClientConnection* connection, NameValueList* eaiValues, bool second,
                   uint32_t* reprocess, uint32_t* status) {
    *status = 0;
    Junction* junction = nullptr;
    // A virtual host's junction takes precedence over one already on the connection. It is
    // borrowed from the virtual host, hence false here, while the junction from find_junction
    // below comes with a use reference and is set with true.
    if (context->virtual_host != nullptr && context->virtual_host->getVhJct() != nullptr) {
        junction = context->virtual_host->getVhJct();
        connection->setJunction(junction, false);
    } else {
        junction = connection->getJunction();
        if (junction == nullptr) {
            junction = find_junction(request->getUrl().getPath().c_str(), status);
            if (junction == nullptr) {
                // A lookup may return null without writing a status. Leaving 0 would look like
                // success to process_junction, so a miss is given a code.
                if (*status == 0) {
                    *status = JCT_S_NOT_FOUND;
                }
                return;
            }
            *status = 0;
            connection->setJunction(junction, true);
        }
    }
    const bool standard = !junction->isVirtualHost();
    if (second) {
        if (standard && junction->getStats() != nullptr && junction->getStats()->on.load() != 0) {
            vx_stats_jct_reprocess(junction->getStats());
        }
    } else if (standard && junction->getPoint() == "/") {
        const int rule = vx_derived.process_root_requests;
        if (rule == kProcessRootNever ||
            (rule == kProcessRootFilter &&
             !root_filter_keeps(request->getUrl().getPath().c_str()))) {
            uint32_t remapped = 0;
            remapToCookieJunction(context, request, connection, &remapped, status);
            // The path now carries the junction's prefix and the connection has no junction, so
            // this pass ends before any dispatch and the second pass finds the new junction. With
            // neither a remap nor an error, the request is served at "/" after all.
            if (remapped != 0) {
                *reprocess = 1;
                return;
            }
            if (*status != 0) {
                return;
            }
        }
    }
    if (objcache_is_enabled()) {
        connection->setCacheable(true);
    }
    if (junction->needsContentFilter()) {
        connection->setFilterContent(true);
    }
    // The status is translated only after dispatch_pass returns, since its remap decisions test
    // the untranslated codes.
    dispatch_pass(context, junction, request, response, connection, eaiValues, second, reprocess,
                  status);
    *status = client_status(junction, *status);
}

}  // namespace

// Runs one junction pass and, when that pass asks for it, a second. A status that is neither 0 nor
// JCT_S_RESPONSE_GENERATED leaves with an emptied response, so no part of a failed answer remains
// for the caller.
void process_junction(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* connection, NameValueList* eaiValues, uint32_t* status) {
    // Stands in when the caller passes no connection, so the passes can use the pointer without a
    // null check. It lives only for this call.
    ClientConnection own;
    if (connection == nullptr) {
        connection = &own;
    }
    uint32_t reprocess = 0;
    junction_pass(context, request, response, connection, eaiValues, false, &reprocess, status);
    if (reprocess != 0) {
        // Only one more pass: whatever the second asks for is not repeated.
        context->flags &= ~(HST_TRANSFORM_HOST | HST_TRANSFORM_URI);
        // The transform flags are cleared beforehand so that this pass does not act again on what
        // the first one raised. It may still set reprocess, which is not read afterwards.
        junction_pass(context, request, response, connection, eaiValues, true, &reprocess,
                      status);
    }
    if (*status != 0 && *status != JCT_S_RESPONSE_GENERATED) {
        clear_response(response);
    }
}

// Sets reprocess to 1 on a remap but never resets it, and writes status only on a lookup error, so
// callers must initialize both.
void remapToCookieJunction(h_s_t* context, HTTPRequest* request, ClientConnection* connection,
                           uint32_t* reprocess, uint32_t* status) {
    uint32_t found_status = 0;
    Junction* found = findCookieJunction(context, request, &found_status);
    if (found_status != 0) {
        *status = found_status;
    }
    if (found == nullptr) {
        return;
    }
    // A junction other than "/" and than the one the request is at: prefix its point.
    if (found->getPoint() != "/" && found != connection->getJunction()) {
        // For example, "/images/a.gif" with a cookie naming "/app" becomes "/app/images/a.gif".
        // Skipping the junction the request is already at prevents a doubled prefix such as
        // "/app/app/x".
        request->getUrl().prependPath(found->getEncodedPoint().c_str(), found->getPoint().c_str());
        *reprocess = 1;
        connection->setJunction(nullptr, false);
    }
    // Gives back the use reference that came with the find, whether or not the path was changed.
    // It comes last because the prefix is read from the junction.
    jct_release_junction(found);
}

bool jct_referer_path(const char* referer, std::string* path) {
    path->clear();
    if (referer == nullptr) {
        return false;
    }
    std::string text(referer, strcspn(referer, "\t\n\r =>"));
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (text.find('/') == std::string::npos) {
        return false;
    }
    // The path starts at the third "/" after any leading run of slashes.
    size_t i = text.find_first_not_of('/');
    int slashes = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '/' && ++slashes == 3) {
            *path = text.substr(i);
            return true;
        }
    }
    return false;
}

// Tries the mapping table, then the junction cookie, then the referer, and stops at the first
// junction found. The caller must release a non-null result.
Junction* findCookieJunction(h_s_t*, HTTPRequest* request, uint32_t* status) {
    *status = 0;
    Junction* junction = nullptr;
    uint32_t st = 0;
    char* mapped = nullptr;
    if (jmt_map_url(request->getUrl().getPath().c_str(), &mapped)) {
        junction = find_junction(mapped, &st);
    }
    free(mapped);
    if (junction == nullptr && request->getCookies().numEntries() != 0) {
        const std::string name = jct_cookie_name();
        if (Cookie* cookie = request->getCookies().getByName(name.c_str())) {
            char* value = uridecode_full(cookie->value.c_str(), vx_derived.utf8_url_support, 0, 0,
                                         nullptr);
            if (value != nullptr && value[0] == '/') {
                junction = find_junction(value, &st);
            } else if (value != nullptr) {
                // A cookie value that is not a path counts as an ordinary miss, so the referer is
                // still tried and no error is reported for it.
                st = JCT_S_NOT_FOUND;
            }
            free(value);
            if (junction == nullptr) {
                // A cookie that leads to no junction is taken off the request, so a later lookup
                // for the same request does not try it again.
                request->getCookies().removeByName(name.c_str());
            }
        }
    }
    if (junction == nullptr) {
        std::string path;
        if (jct_referer_path(request->getHeaders().get("referer"), &path)) {
            junction = find_junction(path.c_str(), &st);
        }
    }
    // A plain miss is not an error: the caller sees null with status 0 and keeps its own status.
    // Other lookup failures are passed on.
    if (junction == nullptr && st != kNotFound && st != JCT_S_NOT_FOUND) {
        *status = st;
    }
    return junction;
}
