// One request through one junction: the junction-point redirect, the resource and its
// protected object, authorization, the request's content services (ICAP, transformation,
// document cache), the worker limits and the junction itself, then the response's services.
#include <cstring>
#include <string>

#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/cachecheck.h"
#include "reverseproxy/daemon/http/icap/icap_server.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/transformation/http_transformation.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/utils/threads/request_local.h"
#include "reverseproxy/utils/threads/thread_object.h"

namespace {

constexpr uint32_t kMovedPermanently = 0x38cf0420;  // 301
constexpr uint32_t kFound = 0x38cf0421;             // 302

// The authorization actions a permission text names ("r", "m", ...); read when it names none.
uint32_t actions_of(const std::string& permissions) {
    uint32_t actions = 0;
    for (char c : permissions) {
        switch (c) {
            case 'r':
                actions |= VX_AZN_ACTION_READ;
                break;
            case 'm':
                actions |= VX_AZN_ACTION_MODIFY;
                break;
            case 'x':
                actions |= VX_AZN_ACTION_EXECUTE;
                break;
            case 'l':
                actions |= VX_AZN_ACTION_LIST;
                break;
            case 'd':
                actions |= VX_AZN_ACTION_DELETE;
                break;
            case 'c':
                actions |= VX_AZN_ACTION_CONTROL;
                break;
            case 's':
                actions |= VX_AZN_ACTION_SERVER;
                break;
            default:
                break;
        }
    }
    return actions != 0 ? actions : static_cast<uint32_t>(VX_AZN_ACTION_READ);
}

// The rule of the policy's transformation pair that begins with prefix, or null. The pair is
// the request rule, then the response rule, either null: a response rule alone follows a null.
// The session keeps its inactivity time as it was before this request.
void keep_inactivity_time(h_s_t* context, HTTPRequest* request) {
    VXCacheKey* key = nullptr;
    unsigned long st = 0;
    getSessionKey(context, request, getSessionKeyTypes(context), &key, &st);
    if (key != nullptr) {
        if (st == 0) {
            authn_cache_revert_inactivity_time(*key, &st);
        }
        delete key;
    }
}

// The junction-point redirect: /app to /app/ (with the query after "/?" when asked for).
bool redirect_junction_point(h_s_t* context, Junction* junction, HTTPRequest* request,
                             HTTPResponse* response, uint32_t* status) {
    if (vx_cfg.server_authorize_jct_point_reqs != 0 || junction->isVirtualHost() ||
        junction->getPoint() == "/" ||
        strcmp(request->getUrl().getPath().c_str(), junction->getPoint().c_str()) != 0) {
        return false;
    }
    std::string location = junction->getEncodedPoint() + "/";
    if (vx_cfg.server_slash_before_query_on_redirect != 0 && request->getUrl().getHasQuery()) {
        location += "?";
        location += request->getUrl().getRawQuery().c_str();
    }
    const uint32_t code = vx_cfg.server_use_302_for_redirects != 0 ? kFound : kMovedPermanently;
    const bool https = context->client_ident.type != CLIENT_IDENT_HTTP;
    *status = send_redirect(context, https, code, location.c_str(), request, response);
    return true;
}

// Request modification by the policy's ICAP servers, in order. False when one fails, is not
// known, or answered the request itself (*answered).
bool run_reqmod(h_s_t* context, HTTPRequest* request, HTTPResponse* response, bool* answered,
                uint32_t* status) {
    *answered = false;
    for (char** name = context->pop_attrs.get(0); name != nullptr && *name != nullptr; ++name) {
        ICAPServer* server = icap_find_server(*name);
        if (server == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, JCT_S_ICAP_SERVER_MISSING_MSG, "%s", *name);
            *status = JCT_S_ICAP_SERVER_MISSING;
            return false;
        }
        *status = icap_reqmod(server, context, request, response, answered);
        if (*status != 0 || *answered) {
            return false;
        }
    }
    return true;
}

// The policy's transformation rule that begins with prefix, or null; a request whose policy
// gives no rules (the usual case) is answered without the search.
const char* transformation_rule(h_s_t* context, const char* prefix) {
    return context->pop_attrs.get(1) != nullptr ? http_transformation_rule(context, prefix)
                                                : nullptr;
}

}  // namespace

namespace {

// The protected object's name and permissions of the request fiber's outermost dispatch (see
// request_local), kept with their room from one request to the next; a dispatch within it has
// texts of its own.
struct dispatch_texts {
    std::string object;
    std::string permissions;
    bool busy = false;
};
dispatch_texts& thread_dispatch_texts() {
    return request_local<dispatch_texts>();
}

}  // namespace

void dispatchJunctionRequest(h_s_t* context, Junction* junction, HTTPRequest* request,
                             ClientConnection* connection, HTTPResponse* response,
                             uint32_t* status) {
    *status = 0;
    if (redirect_junction_point(context, junction, request, response, status)) {
        return;
    }
    void* info = nullptr;
    *status = junction->getResourceInfo(request, &info);
    // The junction's resource information lives as long as this request's dispatch.
    struct InfoHolder {
        Junction* junction;
        void** info;
        ~InfoHolder() { junction->releaseResourceInfo(*info); }
    } holder{junction, &info};
    if (*status != 0) {
        return;
    }
    if (info != nullptr && request->getHeaders().get(HTTP_HDR_USER_AGENT) != nullptr &&
        strstr(request->getHeaders().get(HTTP_HDR_USER_AGENT), "MSIE") != nullptr) {
        static_cast<ResourceInfo*>(info)->setClientIsMSIE(true);
    }
    dispatch_texts& thread_texts = thread_dispatch_texts();
    std::string nested_object;
    std::string nested_permissions;
    struct TextsHold {
        dispatch_texts* texts;  // the thread's, when this dispatch took them
        ~TextsHold() {
            if (texts != nullptr) {
                texts->busy = false;
            }
        }
    } texts_hold{thread_texts.busy ? nullptr : &thread_texts};
    if (texts_hold.texts != nullptr) {
        thread_texts.busy = true;
    }
    std::string& object = texts_hold.texts != nullptr ? thread_texts.object : nested_object;
    std::string& permissions =
        texts_hold.texts != nullptr ? thread_texts.permissions : nested_permissions;
    object.clear();  // as new texts would be: a junction may leave one alone
    permissions.clear();
    *status = junction->getProtectedObject(info, request, &object, &permissions);
    if (*status != 0) {
        return;
    }
    context->pop_attrs.clear();
    if ((context->flags & HST_INTERNAL) == 0) {
        uint32_t stepUp = 0;
        uint32_t pop = 0;
        unsigned long st = 0;
        const bool allowed =
            authorizeRequest(context, &context->client_ident, junction, request, response,
                             nullptr, object.c_str(), actions_of(permissions), &stepUp, &pop, &st);
        if (!allowed) {
            *status = st != 0 ? static_cast<uint32_t>(st) : static_cast<uint32_t>(VX_AZN_FORBIDDEN);
            if (context->audit_request != nullptr) {
                context->audit_request->setStatus(*status, 0);
            }
            return;
        }
        connection->addPopFlags(pop);
        if (st == JCT_S_RESPONSE_GENERATED) {
            *status = JCT_S_RESPONSE_GENERATED;
            return;
        }
        if ((pop & POP_PRESERVE_INACTIVITY) != 0) {
            keep_inactivity_time(context, request);
        }
    }
    if ((connection->getPopFlags() & POP_REQUEST_STREAMING) != 0) {
        request->setStreaming(1);
    }
    bool answered = false;
    if (!run_reqmod(context, request, response, &answered, status)) {
        if (answered) {
            *status = 0;
        }
        return;
    }
    if (const char* rule = transformation_rule(context, "Request=")) {
        uint32_t st = http_transform_request(context, rule, request, response);
        if (st == JCT_S_RESPONSE_GENERATED) {
            context->flags |= HST_TRANSFORMED;
            *status = 0;
            return;
        }
        if (st != 0) {
            *status = st;
            return;
        }
        if (junction->getJunctionType() == JCT_TYPE_LOCAL) {
            junction->releaseResourceInfo(info);
            info = nullptr;
            *status = junction->getResourceInfo(request, &info);
            if (*status != 0) {
                return;
            }
        }
    }
    cachecheck_handle_request(junction, info, request, object.c_str(), connection, response,
                              connection->getPopFlags(),
                              context->connector != nullptr ? context->connector->getWebType() : 1,
                              status);
    if (*status != 0) {
        return;
    }
    if (!connection->isServedFromCache()) {
        uint32_t limit = 0;
        if (junction->checkWorkerLimits(context->connector, &limit)) {
            *status = JCT_S_HARD_LIMIT;
        } else {
            *status = junction->handleRequest(context, info, connection, request, response);
        }
    }
    if (const char* rule = transformation_rule(context, "Response=")) {
        uint32_t st = http_transform_response(context, rule, request, response);
        context->flags |= HST_TRANSFORMED;
        if (st != 0) {
            *status = st;
            return;
        }
    }
    for (char** name = context->pop_attrs.get(0); name != nullptr && *name != nullptr; ++name) {
        ICAPServer* server = icap_find_server(*name);
        if (server == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, JCT_S_ICAP_SERVER_MISSING_MSG, "%s", *name);
            *status = JCT_S_ICAP_SERVER_MISSING;
            break;
        }
        uint32_t st = icap_respmod(server, context, request, response);
        if (st != 0) {
            *status = st;
            break;
        }
    }
}
