/*
 * Chooses what a client sees when a request needs a login, a step-up or another try after a failed
 * login, and builds the redirects and pages that follow a login or logout. send_login_challenge
 * first tries a step-up, then picks between an HTTP challenge and a login page; both choices start
 * from the method mask of authn_effective_mask. The prompts keep their state on the session entry,
 * because the answer comes in a later request: the step-up flag and level, the last status and the
 * last user name. handle_auth_errors reads that state to repeat the fitting prompt. Redirects go
 * through redirect_to_url, which builds the Location value.
 */
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/credscache/vx_auth_challenge_rules.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/session/vx_cache_entry.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr unsigned long kOperationNotPermitted = 0x13212079;
constexpr unsigned long kAccountDisabled = 0x132120cd;
constexpr unsigned long kAccountExpired = 0x132120d0;
constexpr unsigned long kNextToken = 0x132120d1;
constexpr unsigned long kMappingFailed = 0x132120d2;
constexpr unsigned long kAccountInactivated = 0x132120f1;
constexpr uint32_t kMappingFailedMsg = 0x38cf0463;      // NTXWA1123W
constexpr uint32_t kBadLevelMsg = 0x1005b426;           // NTXWA1062E
constexpr uint32_t kCertStepupMsg = 0x38cf07fd;         // NTXWA2045W
constexpr char kStepupText[] = "Provide your authentication details for method: ";
// A macro with this value opens an HTML comment where the template places it, so the browser drops
// the markup up to the next "-->". This is how one page offers just some of its login sections.
constexpr char kHide[] = "<!--";
constexpr int32_t kDisplacePolicy = -1;  // max-concurrent-web-sessions = displace

// Management page indexes of write_template_file.
enum : uint32_t {
    PAGE_LOGOUT = 0,
    PAGE_ACCOUNT_LOCKED = 2,
    PAGE_PASSWD_EXPIRED = 3,
    PAGE_LOGIN = 7,
    PAGE_LOGIN_SUCCESS = 8,
    PAGE_TOKEN_LOGIN = 9,
    PAGE_CERTIFICATE_LOGIN = 10,
    PAGE_NEXT_TOKEN = 11,
    PAGE_CERT_FAILURE = 13,
    PAGE_CERT_STEPUP_HTTP = 14,
    PAGE_STEPUP_LOGIN = 15,
    PAGE_TOO_MANY_SESSIONS = 17,
    PAGE_ACCOUNT_INACTIVATED = 20,
    PAGE_HTML_REDIRECT = 21,
};

// Statuses that handle_auth_errors answers with an account page instead of another login prompt.
// 0x132120f1 is in the list too and gets a page of its own there.
bool isLockout(unsigned long s) {
    switch (s) {
        case 0x132120e9:
        case 0x132120ea:
        case 0x132120ed:
        case 0x132120ef:
        case 0x132120f1:
        case 0x13212132:
        case 0x13212135:
            return true;
        default:
            return false;
    }
}

// The listener asks for client certificates as needed (on this SSL connection).
bool certPromptAsNeeded(h_s_t* context) {
    VxConnector* c = context->connector;
    if (c == nullptr || c->getPhysicalType() != 2) {
        return false;
    }
    // Both casts give null for a connector or interface of another class, and the answer is then
    // false, the same as for a listener that does not prompt.
    auto* ssl = dynamic_cast<VxSslConnector*>(c);
    auto* iface = ssl != nullptr ? dynamic_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    return iface != nullptr && iface->isCertPromptAsNeeded();
}

bool isSsl(h_s_t* context) {
    return context->connector != nullptr && context->connector->getPhysicalType() == 2;
}

// Either source is enough: the request itself is a reauthentication, or its session entry is
// marked as needing one. entry may be null.
bool reauthenticating(h_s_t* context, VXCredsCacheEntry* entry) {
    return context->reauthentication != 0 || (entry != nullptr && entry->getReauthRequired() != 0);
}

void writePage(h_s_t* context, HTTPRequest* request, HTTPResponse* response, uint32_t page,
               unsigned long code, MacroList* macros) {
    write_template_file(context, request, response, nullptr, page, static_cast<uint32_t>(code),
                        macros);
}

// The page with the HTTP status the message-code table gives httpCode.
void writePageWithCode(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       uint32_t page, unsigned long httpCode, unsigned long code,
                       MacroList* macros) {
    // httpCode picks the HTTP status and code is what the page reports; they differ when a 401
    // carries an ordinary login page. The status is set after a successful write (0); on failure
    // the response stays as write_template_file left it.
    if (write_template_file(context, request, response, nullptr, page, static_cast<uint32_t>(code),
                            macros) == 0) {
        response->setStatusCode(static_cast<uint32_t>(http_error_status(static_cast<uint32_t>(httpCode))));
    }
}

void errorPage(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
               unsigned long status) {
    http_error(context, request, response, static_cast<uint32_t>(status));
}

std::string levelText(long level) { return std::to_string(level); }

// The entry's last user name, or "unknown".
std::string lastUserName(VXCredsCacheEntry* entry) {
    // A stored but empty name also gives "unknown". Callers that must know whether there is a real
    // name ask hasLastUserName instead of comparing this text.
    ZUTF8String name;
    if (entry != nullptr && entry->hasLastUserName() != 0) {
        entry->getLastUserName(name);
    }
    return name.isEmpty() ? std::string("unknown") : std::string(name.c_str());
}

// The header as the client sent it. It has to pass isValidHostHeader before it goes into a URL, as
// both callers here make sure.
const char* hostHeader(HTTPRequest* request) {
    return request != nullptr ? request->getHeaders().get("host") : nullptr;
}

}  // namespace

// Escapes the characters that could end a text or attribute value in HTML, so the name shows as
// plain text on the page: a<b becomes a&lt;b. A null name gives an empty macro. Pass the raw name,
// since one that is already escaped would be escaped twice.
void set_username_macro(MacroList* macros, const char* name) {
    std::string escaped;
    for (const char* c = name != nullptr ? name : ""; *c != '\0'; ++c) {
        switch (*c) {
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += *c; break;
        }
    }
    macros->set(MACRO_USERNAME, escaped.c_str());
}

uint32_t authn_effective_mask(h_s_t* context, HTTPRequest* request,
                              ClientConnection* routing, uint32_t configuredMask) {
    uint32_t mask = configuredMask;
    // The external interface is added before the rules run, so they can take it away again for a
    // user agent like any other method.
    if (eaiAuthEnabled(context) != 0) {
        mask |= VX_AM_EAI;
    }
    // The challenge rules of the virtual host's junction, else of the request's junction (its
    // setting defaults to [server] auth-challenge-type), narrow the mask by user agent.
    Junction* junction = context->virtual_host != nullptr ? context->virtual_host->getVhJct()
                                                          : nullptr;
    if (junction == nullptr && routing != nullptr) {
        junction = routing->getJunction();
    }
    const char* rules =
        junction != nullptr ? junction->getConfig().getString(JunctionConfig::AUTH_CHALLENGE_TYPE)
                            : vx_cfg.server_auth_challenge_type;
    return vx_challenge_rules_narrow(rules, request->getHeaders().get("user-agent"), mask);
}

// Returns 1 for a step-up that was answered, or for a prompt sent when typeUsed is neither forms
// nor token; otherwise 0. Status 0 on return means that the response is written, while a status
// left as it came leaves the answer to the caller.
uint32_t send_login_challenge(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* routing, VXCacheKey** session,
                              VXCredsCacheEntry** entry, uint32_t keyTypes,
                              uint32_t configuredMask, uint32_t typeUsed,
                              unsigned long* status) {
    AuthnCallTrace trace("send_login_challenge", status);
    // Kept because handle_stepup_required overwrites status, while the tests below still need to
    // know whether the request came in for reauthentication.
    const unsigned long incoming = *status;
    const uint32_t mask = authn_effective_mask(context, request, routing, configuredMask);
    uint32_t result = 0;
    if (*status == AUTHN_STEPUP_REQUIRED) {
        handle_stepup_required(context, request, response, routing, session, entry, keyTypes,
                               configuredMask, status);
        result = *status == 0 ? 1 : 0;
    }
    // A step-up that was refused comes back as AUTHN_FORBIDDEN and goes on from here: a client
    // with no login yet is still asked to log in. A step-up that was answered, or that failed with
    // another error, ends here.
    if (*status != AUTHN_FORBIDDEN && *status != AUTHN_NOT_LOGGED_IN &&
        incoming != AUTHN_REAUTH_REQUIRED) {
        return result;
    }
    if (isAuthenticated(context) != 0 && incoming != AUTHN_REAUTH_REQUIRED) {
        return 0;  // the 403 stands
    }
    // An HTTP challenge is used in two cases: a header method is set to go first and this is no
    // step-up, or no page can serve the client. With basic authentication alone in the mask and no
    // certificates configured, the second case holds. With forms as well and neither "first"
    // setting on, it does not, and the login page is sent.
    const bool httpChallenge =
        (context->step_up == 0 &&
         ((vx_cfg.server_send_header_ba_first != 0 && (mask & VX_AM_BA) != 0) ||
          (vx_cfg.server_send_header_spnego_first != 0 && (mask & VX_AM_SPNEGO) != 0))) ||
        ((mask & (VX_AM_FORMS | VX_AM_TOKEN | VX_AM_EAI)) == 0 &&
         ((configuredMask & VX_AM_CERT) == 0 || !certPromptAsNeeded(context)));
    // Checked ahead of both ways of asking, since each may have to create a session entry, and
    // that takes an existing key or a key type of SSL id or cookie.
    const bool sessionPossible =
        *session != nullptr || (keyTypes & (VX_SKT_SSL_ID | VX_SKT_COOKIE)) != 0;
    if (!sessionPossible) {
        *status = AUTHN_NO_SESSION_TYPE;
        errorPage(context, request, response, *status);
        return 0;
    }
    if (httpChallenge) {
        // Reached when the mask has no method that can be asked for at all. The status stays as it
        // was, so the caller still sees the refusal.
        if ((mask & (VX_AM_BA | VX_AM_SPNEGO)) == 0) {
            return 0;
        }
        send_http_auth_challenge(context, request, response, routing, mask, keyTypes, session,
                                 entry);
        *status = 0;
        return 0;
    }
    send_login_prompt(context, request, response, routing, keyTypes, mask, session, entry);
    *status = 0;
    return typeUsed == VX_AM_FORMS || typeUsed == VX_AM_TOKEN ? 0 : 1;
}

void send_http_auth_challenge(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* /*routing*/, uint32_t mask, uint32_t keyTypes,
                              VXCacheKey** session, VXCredsCacheEntry** entry) {
    AuthnCallTrace trace("send_http_auth_challenge", nullptr, 8);
    // When ba_header_missing is set, the challenge goes out without creating a session entry.
    // Otherwise the entry comes first, and a failure there is answered with an error page that
    // carries no challenge.
    if (context->ba_header_missing == 0) {
        unsigned long st = create_session_entry(context, keyTypes, session, entry);
        if (st != 0) {
            errorPage(context, request, response, st);
            return;
        }
    }
    // The schemes are appended, not put, so that both can stand in one answer, with Negotiate
    // ahead of Basic.
    if ((mask & VX_AM_SPNEGO) != 0) {
        response->getHeaders().append("www-authenticate", "Negotiate", 1);
    }
    if ((mask & VX_AM_BA) != 0) {
        // With no realm configured the header still has the parameter, with an empty value: Basic
        // realm="".
        std::string value = std::string("Basic realm=\"") +
                            (vx_cfg.ba_basic_auth_realm != nullptr ? vx_cfg.ba_basic_auth_realm : "") +
                            "\"";
        response->getHeaders().append("www-authenticate", value.c_str(), 0);
    }
    errorPage(context, request, response, AUTHN_UNAUTHORIZED);
}

// Starts a normal login: gets the session entry, keeps the requested URL on it, fills the user and
// level macros from earlier state, then shows either the page for one level or the page for all
// allowed methods.
void send_login_prompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, uint32_t keyTypes, uint32_t mask,
                       VXCacheKey** session, VXCredsCacheEntry** entry) {
    AuthnCallTrace trace("send_login_prompt", nullptr, 8);
    unsigned long st = create_session_entry(context, keyTypes, session, entry);
    // A zero status with no entry is a failure too, since the code below uses the entry without
    // another check.
    if (st != 0 || *entry == nullptr) {
        errorPage(context, request, response, st != 0 ? st : AUTHN_CACHE_TRY_LATER);
        return;
    }
    VXCredsCacheEntry* e = *entry;
    set_last_url(context, request, e, request->getUrl().getRequestURI().c_str(), false);
    MacroList macros;
    // Copied before the entry's name is cleared further down, so the page can still show it.
    const std::string user = lastUserName(e);
    if (reauthenticating(context, e) && e->hasLastUserName() != 0) {
        set_username_macro(&macros, user.c_str());
        bool levelRead = false;
        std::string attrLevel;
        // The level of the current credential matters when a reauthentication has to be at that
        // same level. levelRead stays false if the credential or the attribute is missing, and the
        // macro and level settings below then skip it.
        if (context->reauthentication != 0 && vx_cfg.reauthentication_reauth_at_any_level == 0 &&
            (vx_cfg.server_fix_reauth_authnlevel_macro != 0 ||
             vx_cfg.reauthentication_eai_old_reauth_compat == 0)) {
            azn_string_t value = nullptr;
            azn_creds_h_t creds = context->client_ident.creds;
            if (creds != AZN_C_INVALID_HANDLE &&
                azn_creds_get_attr_value_string(creds, 0, "AUTHENTICATION_LEVEL", &value) == 0 &&
                value != nullptr) {
                attrLevel = value;
                levelRead = true;
                azn_release_string(&value);
            }
        }
        // Three sources for the level shown: the request's own level with the fix setting off; the
        // level isUnauthAccessAllowed reports when this is no reauthentication or any level will
        // do; else the credential's level. In the last case the macro stays unset if no level
        // could be read.
        if (vx_cfg.server_fix_reauth_authnlevel_macro == 0) {
            macros.set(MACRO_AUTHNLEVEL, levelText(context->authn_level).c_str());
        } else if (context->reauthentication == 0 ||
                   vx_cfg.reauthentication_reauth_at_any_level != 0) {
            bool allowed = false;
            uint16_t level = 0;
            // A failed check ends the prompt with an error page. The session entry and its saved
            // URL remain.
            unsigned long ast = isUnauthAccessAllowed(context, request, &allowed, &level);
            if (ast != 0) {
                errorPage(context, request, response, ast);
                return;
            }
            macros.set(MACRO_AUTHNLEVEL, levelText(level).c_str());
        } else if (levelRead) {
            macros.set(MACRO_AUTHNLEVEL, attrLevel.c_str());
        }
        // Makes the prompt below ask for the level the user already has. A credential with level
        // "2" sets authn_level to 2, and unless all prompts are to be shown, just the method of
        // level 2 is offered.
        if (levelRead && vx_cfg.reauthentication_eai_old_reauth_compat == 0) {
            context->authn_level = static_cast<uint16_t>(strtoul(attrLevel.c_str(), nullptr, 10));
        }
    }
    // A nonzero last status means the previous attempt failed. Its user name is offered once more
    // and then removed from the entry, except after a next-token answer, where the name is kept
    // for the follow-up login. The status is reset so that this happens once per failure.
    if (e->getLastStatus() != 0) {
        if (!macros.contains(MACRO_USERNAME)) {
            set_username_macro(&macros, user.c_str());
        }
        if (e->getLastStatus() != kNextToken) {
            e->setLastUserName(nullptr);
        }
        e->setLastStatus(0);
    }
    // Marks the login as no step-up. handle_auth_errors picks its prompt by this flag, so a value
    // left from an earlier step-up would bring up the step-up page after a failure.
    e->setStepUp(0);
    if (vx_cfg.step_up_show_all_auth_prompts == 0 && context->authn_level != 0) {
        // The level moves from the request to the entry, where it outlives this request: after a
        // failed login handle_auth_errors reads it there and asks for the same level again. Level
        // 0 on the entry means that no particular level was asked for.
        e->setStepUpLevel(context->authn_level);
        context->authn_level = 0;
        use_authn_level_in_prompt(context, request, response, routing, mask, &macros,
                                  e->getStepUpLevel(), 0);
    } else {
        e->setStepUpLevel(0);
        display_all_login_prompts_allowed(context, request, response, routing, mask, &macros);
    }
}

// One page is sent, chosen in the order certificate, token, then forms or external interface, and
// the sections of methods not on offer are hidden on it. Forms and token without a certificate
// prompt give the token page with both of these sections visible. With none of these methods in
// the mask no page is written.
void display_all_login_prompts_allowed(h_s_t* context, HTTPRequest* request,
                                       HTTPResponse* response, ClientConnection* routing,
                                       uint32_t mask, MacroList* macros) {
    unsigned long http = AUTHN_PAGE_OK;
    // With SPNEGO the login page goes out as the body of a 401. A browser that can answer
    // Negotiate does so, and another shows the page, so the other methods stay within reach.
    if ((mask & VX_AM_SPNEGO) != 0) {
        response->getHeaders().append("www-authenticate", "Negotiate", 1);
        http = AUTHN_UNAUTHORIZED;
    }
    const bool certPrompt = (mask & VX_AM_CERT) != 0 && certPromptAsNeeded(context);
    // The external interface is also hidden in a reauthentication that must stay at the user's
    // level.
    const bool hideEai = (mask & VX_AM_EAI) == 0 ||
                         (context->reauthentication != 0 &&
                          vx_cfg.reauthentication_reauth_at_any_level == 0);
    // With the certificate page turned off, the browser is sent straight to the URL that begins
    // the certificate prompt. send_stepup_prompt makes the same choice.
    if (certPrompt && vx_cfg.certificate_disable_cert_login_page != 0) {
        redirect_to_url(context, request, response, routing, "/qvmscertpromptinit");
    } else if (certPrompt) {
        if ((mask & VX_AM_FORMS) == 0) macros->set(MACRO_BASICAUTHN, kHide);
        if ((mask & VX_AM_TOKEN) == 0) macros->set(MACRO_TOKENAUTHN, kHide);
        if ((mask & VX_AM_EAI) == 0) macros->set(MACRO_EAIAUTHN, kHide);
        writePageWithCode(context, request, response, PAGE_CERTIFICATE_LOGIN, http, 0, macros);
    } else if ((mask & VX_AM_TOKEN) != 0) {
        if (hideEai) macros->set(MACRO_EAIAUTHN, kHide);
        if ((mask & VX_AM_FORMS) == 0) macros->set(MACRO_BASICAUTHN, kHide);
        macros->set(MACRO_CERTAUTHN, kHide);
        writePageWithCode(context, request, response, PAGE_TOKEN_LOGIN, http, 0, macros);
    } else if ((mask & (VX_AM_FORMS | VX_AM_EAI)) != 0) {
        // Neither a token login nor a certificate prompt is on here: a login page of an
        // earlier release that still holds their sections does not offer them.
        macros->set(MACRO_TOKENAUTHN, kHide);
        macros->set(MACRO_CERTAUTHN, kHide);
        // Without forms the external interface is the one method left on this page, so its section
        // stays visible even when hideEai is set; hiding both would leave nothing to log in with.
        if ((mask & VX_AM_FORMS) == 0) {
            macros->set(MACRO_BASICAUTHN, kHide);
        } else if (hideEai) {
            macros->set(MACRO_EAIAUTHN, kHide);
        }
        writePageWithCode(context, request, response, PAGE_LOGIN, http, 0, macros);
    }
}

// Shows the page for the one method that the level stands for, with the other three sections
// hidden. Nothing is written to the response if the level names no known method or the method is
// not available.
void use_authn_level_in_prompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                               ClientConnection* /*routing*/, uint32_t configuredMask,
                               MacroList* macros, int level, unsigned long code) {
    macros->set(MACRO_AUTHNLEVEL, levelText(level).c_str());
    const char* name = authn_level_name(level);
    const std::string n = name != nullptr ? name : "";
    uint32_t page = 0;
    bool send = false;
    uint32_t hide[3] = {};
    if (n == "certificate" || n == "ssl") {
        send = (configuredMask & VX_AM_CERT) != 0 && certPromptAsNeeded(context);
        page = PAGE_CERTIFICATE_LOGIN;
        hide[0] = MACRO_BASICAUTHN, hide[1] = MACRO_TOKENAUTHN, hide[2] = MACRO_EAIAUTHN;
    } else if (n == "token-card") {
        send = (configuredMask & VX_AM_TOKEN) != 0;
        page = PAGE_TOKEN_LOGIN;
        hide[0] = MACRO_BASICAUTHN, hide[1] = MACRO_CERTAUTHN, hide[2] = MACRO_EAIAUTHN;
    } else if (n == "ext-auth-interface") {
        // Asked of eaiAuthEnabled and not of the mask, because configuredMask need not have the
        // external interface bit: authn_effective_mask adds it separately.
        send = eaiAuthEnabled(context) != 0;
        page = PAGE_LOGIN;
        hide[0] = MACRO_BASICAUTHN, hide[1] = MACRO_TOKENAUTHN, hide[2] = MACRO_CERTAUTHN;
    } else if (n == "password") {
        send = (configuredMask & VX_AM_FORMS) != 0;
        page = PAGE_LOGIN;
        hide[0] = MACRO_TOKENAUTHN, hide[1] = MACRO_CERTAUTHN, hide[2] = MACRO_EAIAUTHN;
    } else {
        // A level without a name ends up here as well, since its name was turned into an empty
        // string. The error is logged.
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kBadLevelMsg, "");
        return;
    }
    if (!send) {
        return;
    }
    for (uint32_t id : hide) {
        macros->set(id, kHide);
    }
    writePageWithCode(context, request, response, page, AUTHN_PAGE_OK, code, macros);
}

// Checks that the wanted level can be reached on this connection, then records the step-up on the
// session entry and sends the prompt. Refusals set AUTHN_FORBIDDEN and write nothing, so
// send_login_challenge can decide on the answer.
void handle_stepup_required(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                            ClientConnection* routing, VXCacheKey** session,
                            VXCredsCacheEntry** entry, uint32_t keyTypes,
                            uint32_t configuredMask, unsigned long* status) {
    AuthnCallTrace trace("handle_stepup_required", status, 8);
    *status = 0;
    // Level 0 stands for no level, so there is nothing to step up to.
    if (!authn_levels().stepup_configured || context->authn_level == 0) {
        *status = AUTHN_FORBIDDEN;
        return;
    }
    const char* name = authn_level_name(context->authn_level);
    const std::string n = name != nullptr ? name : "";
    // A method that is not enabled cannot be used to raise the level, and a prompt for it would
    // lead nowhere.
    if ((n == "token-card" && (configuredMask & VX_AM_TOKEN) == 0) ||
        (n == "password" && (configuredMask & VX_AM_FORMS) == 0) ||
        (n == "ext-auth-interface" && eaiAuthEnabled(context) == 0)) {
        *status = AUTHN_FORBIDDEN;
        return;
    }
    if (n == "certificate" || n == "ssl") {
        if ((configuredMask & VX_AM_CERT) == 0) {
            *status = AUTHN_FORBIDDEN;
            return;
        }
        // A client certificate is asked for in the SSL handshake, so a plain connection cannot
        // supply one. The user gets a page about it, and status stays 0 because the request is
        // answered.
        if (!isSsl(context)) {
            writePage(context, request, response, PAGE_CERT_STEPUP_HTTP, kOperationNotPermitted,
                      nullptr);
            return;
        }
        // The connection is SSL, but its listener does not ask for certificates on demand. The
        // warning in the log tells the administrator why the step-up ended as forbidden.
        if (!certPromptAsNeeded(context)) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kCertStepupMsg, "");
            *status = AUTHN_FORBIDDEN;
            return;
        }
    }
    unsigned long st = create_session_entry(context, keyTypes, session, entry);
    if (st != 0 || *entry == nullptr) {
        *status = st != 0 ? st : AUTHN_CACHE_TRY_LATER;
        errorPage(context, request, response, *status);
        return;
    }
    VXCredsCacheEntry* e = *entry;
    // The flag and level must be on the entry before the prompt goes out: the level sent is read
    // back from the entry, and a failed attempt is recognised as a step-up by the flag. The
    // request's level is cleared after the copy.
    e->setStepUp(1);
    e->setStepUpLevel(context->authn_level);
    context->authn_level = 0;
    set_last_url(context, request, e, request->getUrl().getRequestURI().c_str(), false);
    send_stepup_prompt(context, request, response, routing, *session, e->getStepUpLevel(), 0);
}

// Sends the step-up page for a level, also to repeat it with the error code of a failed attempt.
// For a level named "password" the text ends in "for method: password".
void send_stepup_prompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, VXCacheKey* /*session*/, int level,
                        unsigned long code) {
    MacroList macros;
    const char* name = authn_level_name(level);
    std::string text = std::string(kStepupText) + (name != nullptr ? name : "");
    macros.set(MACRO_STEPUP, text.c_str());
    const authn_levels_t& levels = authn_levels();
    // The levels are compared in this order, so if two methods had the same level the first match
    // would decide. A level that matches none leaves all sections visible.
    if (level == levels.token) {
        macros.set(MACRO_BASICAUTHN, kHide);
        macros.set(MACRO_CERTAUTHN, kHide);
        macros.set(MACRO_EAIAUTHN, kHide);
    } else if (level == levels.password) {
        macros.set(MACRO_TOKENAUTHN, kHide);
        macros.set(MACRO_CERTAUTHN, kHide);
        macros.set(MACRO_EAIAUTHN, kHide);
    } else if (level == levels.cert) {
        // The redirect takes the place of the page, so the macros set so far are dropped.
        if (vx_cfg.certificate_disable_cert_login_page != 0) {
            redirect_to_url(context, request, response, routing, "/qvmscertpromptinit");
            return;
        }
        macros.set(MACRO_TOKENAUTHN, kHide);
        macros.set(MACRO_BASICAUTHN, kHide);
        macros.set(MACRO_EAIAUTHN, kHide);
    } else if (level == levels.eai) {
        macros.set(MACRO_TOKENAUTHN, kHide);
        macros.set(MACRO_BASICAUTHN, kHide);
        macros.set(MACRO_CERTAUTHN, kHide);
    }
    macros.set(MACRO_AUTHNLEVEL, levelText(level).c_str());
    writePage(context, request, response, PAGE_STEPUP_LOGIN, code, &macros);
}

namespace {

// Removes the entry for a too-many-sessions or lock-out answer; false (with the error page
// sent) when the removal failed.
bool removeEntry(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                 VXCacheKey** session, VXCredsCacheEntry** entry,
                 creds_cache_destroy_reason_t reason, unsigned long* removal) {
    // Removing an entry can bring back the one it was stacked on. back is then the key of that
    // earlier session and takes the place of the caller's key, which is deleted here.
    VXCacheKey* back = nullptr;
    *removal = 0;
    // The caller's pointer is cleared even when the removal fails, so a copy of it taken earlier
    // must not be used after this call.
    authn_cache_remove_or_pop_entry(*entry, reason, &back, removal);
    *entry = nullptr;
    if (back != nullptr) {
        delete *session;
        *session = back;
        // The browser must get the cookie of the session that came back, as its present one
        // belongs to the removed entry. Keys of other kinds set no cookie.
        set_session_cookie_from_key(context, *session);
    } else if (vx_cfg.session_logout_remove_cookie != 0 && isCookieKey(*session) != 0) {
        context->session_cookie = halloc_strdup(context, "");
    }
    if (*removal != 0) {
        errorPage(context, request, response, *removal);
        return false;
    }
    return true;
}

}  // namespace

// Works on s, a copy of the status that may be replaced by a more general code before it reaches
// the page. Statuses with a page of their own return from the switch, and those that break out of
// it go on to the choice of login prompt below.
void handle_auth_errors(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, VXCacheKey** session,
                        VXCredsCacheEntry** entry, uint32_t typeUsed, uint32_t configuredMask,
                        const char* loginUser, unsigned long status) {
    AuthnCallTrace trace("handle_auth_errors", &status);
    const uint32_t mask = authn_effective_mask(context, request, routing, configuredMask);
    VRWTRACE(g_vx_authn_trace, 9, "Parameters - login_username: %s, status: 0x%8.8lx\n",
             loginUser != nullptr ? loginUser : "(null)", status);
    unsigned long s = status;
    VXCredsCacheEntry* e = *entry;
    // A login can succeed and still exceed the session limit. It arrives with status 0 and is
    // turned into a failure here.
    if (s == 0 && e != nullptr && e->getTooManySessions() != 0) {
        s = AUTHN_SESSION_LIMIT;
    }
    std::string name;
    if (e != nullptr) {
        // Recorded before s is generalised below, so the entry holds the real cause, and reset at
        // the end once the prompt was sent.
        e->setLastStatus(static_cast<uint32_t>(s));
        // In a reauthentication the session already belongs to a user, so a different name typed
        // into the form must not replace the one on the entry.
        if (loginUser != nullptr && !reauthenticating(context, e)) {
            e->setLastUserName(loginUser);
        }
        name = lastUserName(e);
    } else {
        name = loginUser != nullptr && *loginUser != '\0' ? loginUser : "unknown";
    }
    // Vouch-for return data: e-community single sign-on is not built, so there is none.
    const bool vouchFor = false;
    // Basic credentials come with the page request itself, so the URL of this request is the one
    // to keep for after the login.
    if (e != nullptr && e->canUseCred() == 0 && typeUsed == VX_AM_BA) {
        set_last_url(context, request, e, request->getUrl().getRequestURI().c_str(), false);
    }
    // A login form is posted to a URL of its own. The pages need the one the user first wanted, so
    // it is taken from the entry, without its host part.
    if (e != nullptr && e->hasOrigUrl() != 0) {
        ZUTF8String saved;
        e->getOrigUrl(saved);
        context->url_text = halloc_strdup(context, strip_url_host(saved.c_str()));
    }
    // With late notification these two lockout codes look like a plain wrong login. They then miss
    // the lockout branch below and lead to the login page again.
    if (vx_cfg.server_late_lockout_notification != 0 && (s == 0x132120e9 || s == 0x132120ea)) {
        s = AUTHN_LOGIN_FAILED;
    }
    MacroList macros;
    auto traceError = [s](const char* text) {
        VRWTRACE(g_vx_authn_trace, 9, "Auth. Error: %s Status Code: 0x%8.8lx\n", text, s);
    };
    switch (s) {
        case AUTHN_SESSION_LIMIT: {
            traceError("Concurrent Session Limit Reached");
            // Under the displace policy the user is asked whether to end the other session. The
            // new entry stays and is marked, as the answer to the question comes with a later
            // request.
            if (vx_cfg.session_prompt_for_displacement != 0 && e != nullptr &&
                e->getMaxSessionPolicy() == kDisplacePolicy) {
                e->setPromptedToDisplace(1);
                writePage(context, request, response, PAGE_TOO_MANY_SESSIONS, AUTHN_DISPLACE_PROMPT,
                          &macros);
                return;
            }
            unsigned long removal = 0;
            // Without an entry there is nothing to remove and just the limit page is sent. When
            // the removal fails, removeEntry has already sent an error page, so a second one must
            // not follow.
            if (e != nullptr && !removeEntry(context, request, response, session, entry,
                                             static_cast<creds_cache_destroy_reason_t>(1), &removal)) {
                return;
            }
            errorPage(context, request, response, AUTHN_SESSION_LIMIT);
            return;
        }
        case AUTHN_STEPUP_USER_MISMATCH:
            traceError("Step-up Verification Failed");
            if (e != nullptr) {
                // The same level is asked for again, with the mismatch as the message. The last
                // status is cleared afterwards because this page has already reported it.
                send_stepup_prompt(context, request, response, routing, *session,
                                   e->getStepUpLevel(), AUTHN_STEPUP_USER_MISMATCH);
                e->setLastStatus(0);
            }
            return;
        case kOperationNotPermitted:
            errorPage(context, request, response, kOperationNotPermitted);
            return;
        case AUTHN_PASSWORD_EXPIRED:
            traceError("Expired Password");
            set_username_macro(&macros, name.c_str());
            writePage(context, request, response, PAGE_PASSWD_EXPIRED, s, &macros);
            return;
        case kAccountDisabled:
        case kAccountExpired:
            traceError("Account Disabled or Expired");
            // A basic login has no form to return to, so it gets the account page at once. Other
            // logins go back to the login prompt.
            if (typeUsed == VX_AM_BA && !vouchFor) {
                set_username_macro(&macros, name.c_str());
                writePage(context, request, response, PAGE_ACCOUNT_LOCKED, s, &macros);
                return;
            }
            // Unless notification is turned on, the user sees a plain login failure and does not
            // learn the state of the account.
            if (vx_cfg.acnt_mgt_account_expiry_notification == 0) {
                s = AUTHN_LOGIN_FAILED;
            }
            break;
        case AUTHN_INVALID_USER:
            traceError("Invalid Username Provided");
            // An unknown user gets the same code as a wrong password, so the page does not tell
            // which user names exist.
            s = AUTHN_LOGIN_FAILED;
            break;
        case kMappingFailed:
            traceError("Login Information Mapping Failed");
            // The cause is written to the log for the administrator, while the client is told of a
            // plain login failure.
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kMappingFailedMsg, "");
            s = AUTHN_LOGIN_FAILED;
            break;
        // Returns without resetting the entry's last status: send_login_prompt looks for this very
        // code to decide whether to keep the user name for the next token.
        case kNextToken:
            traceError("Next Token Required");
            set_username_macro(&macros, name.c_str());
            writePage(context, request, response, PAGE_NEXT_TOKEN, s, &macros);
            return;
        default:
            if (isLockout(s)) {
                traceError("Account Disabled or Lockedout");
                // A lockout during reauthentication can end the session as well. The user name for
                // the page was copied into name earlier, so it outlives the entry.
                if (vx_cfg.reauthentication_terminate_on_reauth_lockout != 0 &&
                    reauthenticating(context, e) && e != nullptr) {
                    unsigned long removal = 0;
                    if (!removeEntry(context, request, response, session, entry,
                                     static_cast<creds_cache_destroy_reason_t>(3), &removal)) {
                        return;
                    }
                    e = nullptr;
                }
                set_username_macro(&macros, name.c_str());
                writePage(context, request, response,
                          s == kAccountInactivated ? PAGE_ACCOUNT_INACTIVATED : PAGE_ACCOUNT_LOCKED,
                          s, &macros);
                return;
            }
            break;
    }
    // Other codes: a login page again when one can be shown.
    traceError("Default Case");
    // With no login page to show, nothing is written. The exception is a failed certificate login
    // when the setting asks for its page in every case.
    if (loginPageUsable(context, mask) == 0 &&
        !(vx_cfg.certificate_always_map_certfailure_required != 0 && typeUsed == VX_AM_CERT)) {
        return;  // the caller's default response applies
    }
    // A step-up in progress gets its prompt again for the stored level. Certificate failures are
    // left out of this branch and the next, because they have a page of their own below.
    if (e != nullptr && e->getStepUp() != 0 && typeUsed != VX_AM_CERT) {
        send_stepup_prompt(context, request, response, routing, *session, e->getStepUpLevel(),
                           e->getLastStatus());
    } else if (e != nullptr && e->getStepUpLevel() != 0 && typeUsed != VX_AM_CERT) {
        // The login was limited to one level without being a step-up, so just the method of that
        // level is offered again.
        set_username_macro(&macros, name.c_str());
        use_authn_level_in_prompt(context, request, response, routing, configuredMask, &macros,
                                  e->getStepUpLevel(), s);
    } else {
        set_username_macro(&macros, name.c_str());
        const bool hideCert = (mask & VX_AM_CERT) == 0 && certPromptAsNeeded(context);
        if (typeUsed == VX_AM_CERT) {
            writePage(context, request, response, PAGE_CERT_FAILURE, s, &macros);
        } else if ((mask & VX_AM_TOKEN) != 0) {
            // The token page comes before the plain login page, as in
            // display_all_login_prompts_allowed, because it has a section for forms too.
            if ((mask & VX_AM_FORMS) == 0) macros.set(MACRO_BASICAUTHN, kHide);
            if ((mask & VX_AM_EAI) == 0) macros.set(MACRO_EAIAUTHN, kHide);
            if (hideCert) macros.set(MACRO_CERTAUTHN, kHide);
            writePage(context, request, response, PAGE_TOKEN_LOGIN, s, &macros);
        } else if ((mask & VX_AM_FORMS) != 0) {
            writePage(context, request, response, PAGE_LOGIN, s, &macros);
        } else if ((mask & VX_AM_EAI) != 0) {
            macros.set(MACRO_BASICAUTHN, kHide);
            if (hideCert) macros.set(MACRO_CERTAUTHN, kHide);
            writePage(context, request, response, PAGE_LOGIN, s, &macros);
        }
    }
    // The failure has been shown now. If the status stayed, the next login prompt would treat it
    // as new and drop the stored user name.
    if (e != nullptr) {
        e->setLastStatus(0);
    }
}

// Builds the Location value in three steps, whose order matters: reduce the leading slashes, put
// scheme and host in front, then encode control characters in the whole result, host included. A
// null URL is ignored and leaves the response as it is.
void redirect_to_url(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* /*routing*/, const char* url) {
    AuthnCallTrace trace("redirect_to_url", nullptr, 8);
    if (url == nullptr) {
        return;
    }
    // A path keeps one leading "/": "//host" or "/\\host" would send the browser elsewhere.
    std::string location = url;
    if (url[0] == '/') {
        // Backslashes count as slashes because browsers read them that way. "//host/x" becomes
        // "/host/x", which stays on this server.
        size_t slashes = strspn(url, "/\\");
        location = std::string("/") + (url + slashes);
    }
    // A URL that already has a scheme and host is left as it is, and so is a path when relative
    // redirects are on.
    if (url[0] == '/' && vx_cfg.server_redirect_using_relative == 0) {
        // A Location takes the Host header only when it passes the Host check; else the web
        // host name, so that a forged Host cannot send the browser to another site.
        const char* host = hostHeader(request);
        if (host == nullptr || !isValidHostHeader(host)) {
            // A Host header that fails the check is replaced by the configured name. A missing
            // header, as HTTP/1.0 allows, is replaced when the setting is on; otherwise host is
            // null and the Location stays a path.
            host = host != nullptr || vx_cfg.server_fix_location_header_for_http10 != 0
                       ? vx_cfg.server_web_host_name
                       : nullptr;
        }
        if (host != nullptr && *host != '\0') {
            location = std::string(context->client_ident.protocol == CLIENT_IDENT_HTTPS
                                       ? "https://"
                                       : "http://") +
                       host + location;
        }
    }
    // Control characters never reach the header (no header splitting, no "/\t/host" that a
    // browser reads as another server): they go percent-encoded.
    std::string safe;
    for (char ch : location) {
        auto u = static_cast<unsigned char>(ch);
        // A tab, 0x09, becomes "%09". The buffer of four characters holds the percent sign, two
        // hex digits and the closing null.
        if (u < 0x20 || u == 0x7f) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", u);
            safe += hex;
        } else {
            safe += ch;
        }
    }
    location = safe;
    MacroList macros;
    // The page macro gets the same encoded text as the header, so both ways of redirecting lead to
    // the same place. The setting picks between an HTML page that carries the location and the
    // plain redirect answer.
    response->getHeaders().put("location", location.c_str());
    macros.set(MACRO_LOCATION, location.c_str());
    if (vx_cfg.acnt_mgt_enable_html_redirect != 0) {
        writePage(context, request, response, PAGE_HTML_REDIRECT, 0, &macros);
    } else {
        errorPage(context, request, response, AUTHN_REDIRECT);
    }
}

namespace {

// The text of macro piece (without the "%"s) for redirect_after_login, or false when the
// piece names no macro.
bool macroValue(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                const std::string& piece, std::string* value) {
    // The encoder's result is copied and then released with free. Null input, or no result, gives
    // an empty text.
    auto encoded = [](const char* text) {
        char* e = uri_encode_redirect_query(text != nullptr ? text : "");
        std::string out = e != nullptr ? e : "";
        free(e);
        return out;
    };
    // Borrowed from the entry and not released here; the attribute strings read from it are.
    azn_creds_h_t creds = entry != nullptr ? entry->getCredsNoCopy() : AZN_C_INVALID_HANDLE;
    auto credAttr = [creds](const char* name, std::string* out) {
        azn_string_t v = nullptr;
        if (creds != AZN_C_INVALID_HANDLE &&
            azn_creds_get_attr_value_string(creds, 0, name, &v) == 0 && v != nullptr) {
            *out = v;
            azn_release_string(&v);
            return true;
        }
        return false;
    };
    // Takes the name out of a form such as HTTPHDR{host}: the prefix is 7 characters and the piece
    // 13, so 4 characters are taken from position 8. The size test makes sure that the two braces
    // are separate characters; empty braces give an empty name.
    auto braced = [&piece](const char* prefix, std::string* inner) {
        size_t n = strlen(prefix);
        if (piece.compare(0, n, prefix) != 0 || piece.size() < n + 2 || piece[n] != '{' ||
            piece.back() != '}') {
            return false;
        }
        *inner = piece.substr(n + 1, piece.size() - n - 2);
        return true;
    };
    // Every value goes into the URL encoded: none adds an argument, a fragment or a path.
    std::string inner;
    if (piece == "AUTHNLEVEL") {
        std::string level;
        *value = credAttr("AUTHENTICATION_LEVEL", &level) ? encoded(level.c_str()) : "unknown";
    } else if (piece == "HOSTNAME") {
        const char* host = hostHeader(request);
        // The port is cut off, so "www:8443" gives "www". A missing or invalid Host header gives
        // the configured host name.
        if (host != nullptr && isValidHostHeader(host)) {
            *value = encoded(std::string(host).substr(0, strcspn(host, ":")).c_str());
        } else {
            *value = encoded(vx_cfg.server_web_host_name);
        }
    } else if (piece == "PROTOCOL") {
        *value = context->connector != nullptr && context->connector->getWebType() == h_type_https
                     ? "https"
                     : "http";
    } else if (piece == "URL") {
        ZUTF8String saved;
        // Prefers the URL saved before the login, since the current request may be the login
        // form's own.
        if (entry != nullptr && entry->hasOrigUrl() != 0) {
            entry->getOrigUrl(saved);
        } else {
            saved = request->getUrl().getRequestURI().c_str();
        }
        *value = encoded(saved.c_str());
    } else if (piece == "USERNAME") {
        *value = encoded(context->user_name);
    } else if (braced("HTTPHDR", &inner)) {
        const char* h = request->getHeaders().get(inner.c_str());
        *value = h != nullptr ? encoded(h) : "Unknown";
    } else if (braced("CREDATTR", &inner)) {
        std::string v;
        *value = credAttr(inner.c_str(), &v) ? encoded(v.c_str()) : "Unknown";
    } else {
        // The caller then keeps the text and its percent sign, which is what lets an ordinary
        // escape such as %20 pass through.
        return false;
    }
    return true;
}

}  // namespace

// Sends the browser on to url, or to "/" when there is none or isNotQvmsFormURL returns 0 for it.
// Macros are expanded first if asked for; redirect_to_url then treats the result like any other
// target.
void redirect_after_login(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCacheKey* session,
                          VXCredsCacheEntry* entry, const char* url, bool expandMacros,
                          unsigned long* status) {
    *status = 0;
    std::string target = url != nullptr ? url : "/";
    if (isNotQvmsFormURL(target.c_str()) == 0) {
        target = "/";
    } else if (expandMacros) {
        // Pieces between "%"s: a macro name takes the place of itself and both "%"s.
        std::string out;
        size_t start = 0;
        // For "/a?u=%USERNAME%&x=1" the first piece is copied with its percent sign. USERNAME then
        // has one on both sides, so its value replaces the name and both signs: user ann gives
        // "/a?u=ann&x=1". In "/a%20b" the piece "20b" has no closing sign and is copied unchanged.
        while (start <= target.size()) {
            size_t end = target.find('%', start);
            std::string piece = target.substr(start, end == std::string::npos ? std::string::npos
                                                                             : end - start);
            std::string value;
            if (!out.empty() && out.back() == '%' && end != std::string::npos &&
                macroValue(context, request, entry, piece, &value)) {
                out.pop_back();
                out += value;
            } else {
                out += piece;
                if (end != std::string::npos) out += '%';
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        target = out;
    }
    // A cookie already set while handling this request is left in place, as it may belong to a
    // newer key.
    if (vx_cfg.session_reauth_sends_session_cookie != 0 && session != nullptr &&
        context->session_cookie == nullptr) {
        set_session_cookie_from_key(context, session);
    }
    redirect_to_url(context, request, response, routing, target.c_str());
}

// Puts the clearing cookies on the response first, then either redirects to the master server's
// logout or shows the logout page, so that the cookies are cleared in both cases.
void send_logout_response(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCacheKey* session,
                          bool singleServerLogout, MacroList* macros) {
    const bool https = context->client_ident.protocol == CLIENT_IDENT_HTTPS;
    if (failoverAuthEnabled(context) != 0) {
        context->ks_id = nullptr;
        Cookie* clear = Cookie::make();
        if (clear != nullptr) {
            clear->name = "KS-ID";
            clear->value = "";
            // A browser drops a cookie when name, path and domain match the stored one, so these
            // must be the same as when the cookie was set.
            clear->path = "/";
            clear->makeClearCookie();
            if (vx_cfg.failover_enable_failover_cookie_for_domain != 0) {
                const char* domain = vx_cfg.failover_failover_cookie_domain;
                if (domain != nullptr && *domain != '\0') {
                    // A configured domain without a leading dot gets one: "example.com" becomes
                    // ".example.com".
                    clear->domain = *domain == '.' ? domain : (std::string(".") + domain).c_str();
                }
            }
            clear->secure = https ? 1 : 0;
            clear->httpOnly = vx_cfg.server_use_http_only_cookies != 0 ? 1 : 0;
            response->getCookies().put(clear, CookieSet::replaceByName, nullptr);
        }
    }
    if (ecssoAuthEnabled(context) != 0 && vx_cfg.e_community_sso_disable_ec_cookie == 0) {
        Cookie* clear = Cookie::make();
        if (clear != nullptr) {
            clear->name = "KS-ECC";
            clear->value = "";
            clear->path = "/";
            clear->makeClearCookie();
            // The attribute is left off just for a connector known to be plain HTTP; with no
            // connector it is set.
            clear->secure = context->connector != nullptr &&
                                    context->connector->getWebType() == h_type_http
                                ? 0
                                : 1;
            response->getCookies().put(clear, CookieSet::replaceByName, nullptr);
        }
    }
    if (vx_cfg.session_logout_remove_cookie != 0 && isCookieKey(session) != 0) {
        context->session_cookie = halloc_strdup(context, "");
    }
    // A server that is not the community's master passes the logout on, unless this one server
    // alone is to be logged out. An empty master URL falls through to the local logout page.
    if (ecssoAuthEnabled(context) != 0 && context->ecsso_master == 0 && !singleServerLogout) {
        ZUTF8String master;
        buildMasterLogoutUrl(context, request, master);
        if (!master.isEmpty()) {
            redirect_to_url(context, request, response, routing, master.c_str());
            return;
        }
    }
    writePage(context, request, response, PAGE_LOGOUT, 0, macros);
}

void send_login_success_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* /*routing*/, const char* user) {
    MacroList macros;
    set_username_macro(&macros, user != nullptr && *user != '\0' ? user : "unknown");
    // With no entry passed, the level on the page comes from the credential of the request
    // context.
    set_login_success_macros(context, request, nullptr, &macros);
    writePage(context, request, response, PAGE_LOGIN_SUCCESS, AUTHN_LOGIN_SUCCESSFUL, &macros);
}

void set_login_success_macros(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                              MacroList* macros) {
    azn_creds_h_t creds = entry != nullptr ? entry->getCredsNoCopy() : context->client_ident.creds;
    std::string level = "unknown";
    azn_string_t value = nullptr;
    if (creds != AZN_C_INVALID_HANDLE &&
        azn_creds_get_attr_value_string(creds, 0, "AUTHENTICATION_LEVEL", &value) == 0 &&
        value != nullptr) {
        // Just digits are accepted, so the value can go into the page without escaping: "2" is
        // shown, while "2a" or an empty attribute leaves "unknown".
        if (*value != '\0' && strspn(value, "0123456789") == strlen(value)) {
            level = value;
        }
        azn_release_string(&value);
    }
    macros->set(MACRO_AUTHNLEVEL, level.c_str());
    // With no target known and a management URI as the request, the page would point back to that
    // URI. Both URL macros are set to "/" instead. A URL macro that is already set is respected.
    if ((context->url_text == nullptr || *context->url_text == '\0') &&
        !macros->contains(MACRO_URL) && request != nullptr &&
        classify_mgmt_uri_text(request->getUrl().getRequestURI().c_str()) != MGMT_CODE_NONE) {
        macros->set(MACRO_URL, "/");
        macros->set(MACRO_URL_ENCODED, "/");
    }
}

void set_session_cookie_from_key(h_s_t* context, VXCacheKey* session) {
    // Only a session-cookie key goes to the browser: a key made from the Authorization header
    // (basic or "ldappwd" credentials) never becomes a cookie.
    if (session == nullptr || isCookieKey(session) == 0) {
        return;
    }
    ZUTF8String text;
    session->getCookieFromKey(text);
    context->session_cookie = halloc_strdup(context, text.c_str());
}

void add_ec_cookie(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                   ClientConnection* /*routing*/, unsigned long* status) {
    *status = 0;
    // Any one of these conditions means that no cookie is wanted. Status is 0 then, so the caller
    // goes on as after a success.
    if (ecssoAuthEnabled(context) == 0 || vx_cfg.e_community_sso_disable_ec_cookie != 0 ||
        context->no_ec_cookie != 0) {
        return;
    }
    unsigned long st = 0;
    char* value = build_ec_cookie_value(context, &st);
    if (value == nullptr) {
        *status = st != 0 ? st : 0x38cf0096;
        errorPage(context, request, response, *status);
        return;
    }
    // The built text is released once ks_ecc has been made from it.
    context->ks_ecc = stripEccPrefix(context, value);
    free(value);
}

void redirect_with_vouch_for_status(h_s_t* context, HTTPRequest* request,
                                    HTTPResponse* response, ClientConnection* routing,
                                    VXCacheKey* /*session*/, unsigned long vouchStatus,
                                    VXCredsCacheEntry* entry, const char* returnData,
                                    unsigned long* status) {
    char* url = nullptr;
    sso_create_vouch_for(context, vouchStatus, returnData,
                         entry != nullptr ? entry->getCredsNoCopy() : AZN_C_INVALID_HANDLE,
                         &url, status);
    if (*status == 0 && url != nullptr) {
        redirect_to_url(context, request, response, routing, url);
    } else if (*status == 0) {
        *status = 0x38cf07ed;
    }
    free(url);
}

char* get_vf_return_url(h_s_t* /*context*/, HTTPRequest* request, VXCredsCacheEntry* entry,
                        uint32_t mask) {
    const char* vfUrl = vx_cfg.e_community_sso_vf_url;
    if (vfUrl == nullptr || *vfUrl == '\0') {
        return nullptr;
    }
    ZUTF8String url;
    // A nonzero mask makes the URL saved on the session count, because the current request may be
    // the login itself. Otherwise the request's own URL is examined.
    if (mask != 0 && entry != nullptr && entry->hasOrigUrl() != 0) {
        entry->getOrigUrl(url);
    } else {
        url = request->getUrl().getRequestURI();
    }
    // A prefix match that ignores case: with "/vf" configured, "/VF?x" is accepted. Another URL is
    // no vouch-for request and gives null, as does a missing setting.
    if (strncasecmp(url.c_str(), vfUrl, strlen(vfUrl)) != 0) {
        return nullptr;
    }
    unsigned long st = 0;
    return parse_vf_url(url.c_str(), &st);
}
