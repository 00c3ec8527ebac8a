/*
 * Builds audit events for logins, session ends and HTTP requests and sends them to one of four
 * sinks, chosen by kind and by success or failure. A record's constructor settles its status, type
 * and sink; startEvent then opens the event, the setters add name and value pairs, and commit
 * sends it. A record marked inactive on the way is not sent, and the destructor discards what is
 * left. The outcome objects at the end collect why a request failed while it is being served, and
 * the VXAuditHttpRequest constructor reads them from the request context.
 */
#include "reverseproxy/daemon/audit/vx_audit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "platform/vraudutl/session_ref.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrw_icc.h"
#include "webruntime/webcore/xmalloc.h"

// Shared by all records. The constructors choose from it, so the sinks must be attached before the
// first record is built.
vx_audit_sinks vx_audit_sink;

// The identifier may be null, as it is when the HTTP audit calls setUserInfo for a request without
// a credential. An empty result means that there is nothing to record.
std::string vx_audit_session_ref(const char* session_id) {
    return VRAuditSessionRef(VRWICCGetContext(), session_id);
}

void vx_audit_attach_sinks(const char* instance) {
    // The key is set before any sink is attached, so a record that finds a sink also finds the key
    // in place.
    VRAuditSetSessionKey(vx_cfg.aznapi_configuration_audit_session_id_key);
    uint32_t st = 0;
    vx_audit_sink.authn_successful = VRAuditAttachSink3(
        "authn", "authn.successful", VRAUDIT_CLASS_AUTHN, "UTF8", instance, &st);
    vx_audit_sink.authn_unsuccessful = VRAuditAttachSink3(
        "authn", "authn.unsuccessful", VRAUDIT_CLASS_AUTHN, "UTF8", instance, &st);
    vx_audit_sink.http_successful =
        VRAuditAttachSink3("http", "http.successful", VRAUDIT_CLASS_HTTP, "UTF8", instance, &st);
    vx_audit_sink.http_unsuccessful = VRAuditAttachSink3("http", "http.unsuccessful",
                                                         VRAUDIT_CLASS_HTTP, "UTF8", instance, &st);
}

void vx_audit_detach_sinks() {
    uint32_t st = 0;
    VRAuditDetachSink(&vx_audit_sink.authn_successful, &st);
    VRAuditDetachSink(&vx_audit_sink.authn_unsuccessful, &st);
    VRAuditDetachSink(&vx_audit_sink.http_successful, &st);
    VRAuditDetachSink(&vx_audit_sink.http_unsuccessful, &st);
}

// Returns a new string that the caller releases with free, or null when the text is null or empty;
// callers put "" in its place when they format it. The setting chooses between character
// references and a CDATA section.
char* audit_xml_escape(const char* text) {
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    std::string out;
    if (vx_cfg.logging_correct_xml_quoting != 0) {
        for (const char* p = text; *p != '\0'; ++p) {
            char c = *p;
            if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
                char buf[12];
                // '<' is 0x3c and becomes "&#x003c;". All five characters are ASCII, so the result
                // is 8 characters and fits the buffer with its terminator.
                std::snprintf(buf, sizeof buf, "&#x%04x;", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    } else {
        // A "]]>" in the text ends one section after "]]" and opens the next for ">".
        out = "<![CDATA[";
        for (const char* p = text; *p != '\0'; ++p) {
            // "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>". Without the split, the text's own
            // "]]>" would close the section and the rest would be read as markup.
            if (std::strncmp(p, "]]>", 3) == 0) {
                out += "]]]]><![CDATA[>";
                // The loop's own step adds the third character of "]]>".
                p += 2;
            } else {
                out.push_back(*p);
            }
        }
        out += "]]>";
    }
    return xstrdup(out.c_str());
}

// ---- VXAudit -------------------------------------------------------------------------------

VXAudit::VXAudit(uint32_t status_code) : m_status_code(status_code), m_outcome(status_code != 0) {}

// An event is still held here when commit was skipped, for instance after setAuthnInfo made the
// record inactive, and it is then dropped without being sent.
VXAudit::~VXAudit() {
    if (m_event != nullptr) {
        KSLogEventDiscard(&m_event, &m_audit_status);
    }
}

// Returns 1 when an event is open and 0 when the record is inactive or no event could be started;
// callers stop on 0. Call it once per record, since a second call would replace m_event without
// discarding the first event.
uint32_t VXAudit::startEvent(const char* reason) {
    if (m_inactive != 0) {
        return m_started;
    }
    m_event = VRAuditEventStart(m_sink, m_type, static_cast<int>(m_outcome), &m_audit_status);
    if (m_event == nullptr) {
        return m_started;
    }
    m_started = 1;
    VRAuditEventSetNameVal(m_event, "vrtrc status", m_status_code, &m_audit_status);
    // A reason is written for failures alone. The HTTP audit passes null here because setResource
    // writes the reason its constructor chose.
    if (m_outcome == 1 && reason != nullptr) {
        VRAuditEventSetNameValue(m_event, "vrtrc reason", reason, &m_audit_status);
    }
    return m_started;
}

void VXAudit::setUserInfo(azn_creds_h_t creds, h_s_t* context, const char* name,
                          const char* session_id) {
    // Kept for addDetails, which copies it into the common block.
    m_creds = creds;
    // With a credential, the user is described by it alone: name, address and session reference
    // are left out by the return below.
    if (creds != AZN_C_INVALID_HANDLE) {
        KSAuditEventSetCredInfo(m_event, creds, &m_audit_status);
        azn_string_t principal = nullptr;
        // The principal name is kept in the record because addUserText puts it into its message
        // later.
        if (azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &principal) == 0) {
            m_principal = principal;
        }
        azn_release_string(&principal);
        return;
    }
    if (name != nullptr) {
        VRAuditEventSetNameValue(m_event, "vrtrc principal", name, &m_audit_status);
        m_principal = name;
    }
    if (context != nullptr && context->connector != nullptr) {
        VRAuditEventSetNameValue(m_event, "vrtrc userloc", context->connector->getAddrString(),
                                 &m_audit_status);
        // Every family other than AF_INET6 is recorded as IPV4.
        VRAuditEventSetNameValue(m_event, "vrtrc userloctype",
                                 context->connector->getAddrFamily() == AF_INET6 ? "IPV6" : "IPV4",
                                 &m_audit_status);
    }
    // Never the identifier itself: its keyed digest.
    std::string ref = vx_audit_session_ref(session_id);
    if (!ref.empty()) {
        VRAuditEventSetNameValue(m_event, "vrtrc sessionid", ref.c_str(), &m_audit_status);
    }
}

void VXAudit::commit() {
    if (m_inactive == 0 && m_event != nullptr) {
        KSLogEventCommit(&m_event, &m_audit_status);
    }
}

// ---- VXAuditAuthentication -------------------------------------------------------------------

VXAuditAuthentication::VXAuditAuthentication(uint32_t status_code, h_s_t* context, int32_t type)
    : VXAudit(status_code) {
    // With this setting the record is inactive from the start, so startEvent returns 0 and the
    // caller stops there.
    if (vx_cfg.aznapi_configuration_pre_600_authentication_auditing != 0) {
        m_inactive = 1;
    }
    m_sink = status_code != 0 ? vx_audit_sink.authn_unsuccessful : vx_audit_sink.authn_successful;
    // -1 asks for the type to be worked out from the request. Step-up is tested first, so a
    // request with both flags set is recorded as a step-up and not as a reauthentication.
    if (type != -1) {
        m_type = type;
    } else if (context != nullptr && context->step_up != 0) {
        m_type = VX_AUDIT_STEP_UP;
    } else if (context != nullptr && context->reauthentication != 0) {
        m_type = VX_AUDIT_REAUTHENTICATION;
    } else {
        m_type = VX_AUDIT_LOGIN;
    }
}

// Call it after setUserInfo, because the text added at the end contains the principal name stored
// there.
void VXAuditAuthentication::setAuthnInfo(h_s_t* context, uint32_t auth_type_bits,
                                         const char* su_admin) {
    // A request with the junction flag gets a fixed method name and its authentication type bits
    // are ignored.
    const char* method = context != nullptr && (context->flags & HST_SSL_JUNCTION) != 0
                             ? "oksxKQCreds"
                             : getAuthMethodName(auth_type_bits);
    if (method == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, VX_AUDIT_UNKNOWN_AUTHN_TYPE, "");
        // The event is already open at this point. Marking the record inactive makes commit skip
        // it, and the destructor then discards it.
        m_inactive = 1;
        return;
    }
    VRAuditEventSetNameValue(m_event, "vrtrc authntype", method, &m_audit_status);
    VRAuditEventSetNameValue(m_event, "vrtrc resource", "7", &m_audit_status);
    if (su_admin != nullptr) {
        VRAuditEventSetNameValue(m_event, "vrtrc suadmin", su_admin, &m_audit_status);
    }
    addUserText();
}

void VXAuditAuthentication::addUserText() {
    const char* pattern = nullptr;
    // The status is tested before the event type. A password change that fails with 0x132120C8
    // gives "Password Failure", and the password-change wording further down applies when no code
    // above it matched.
    uint32_t s = m_status_code;
    if (s == 0) {
        // A successful event other than a password change gets no text.
        pattern = m_type == VX_AUDIT_PASSWORD_CHANGE ? "Changed Password for %s" : nullptr;
    } else if (s == 0x132120C8) {
        pattern = "Password Failure: %s";
    } else if (s == 0x132120CD) {
        pattern = "Account invalid: %s";
    } else if (s == 0x132120DC) {
        pattern = "Continuation needed: %s";
    } else if (s >= 0x1321212C && s <= 0x13212131) {
        pattern = "Change Password : Invalid New Password for %s";
    } else if (s == 0x13212132) {
        pattern = "Account Lock-out: %s";
    } else if (m_type == VX_AUDIT_PASSWORD_CHANGE) {
        pattern = "Change Password Failed for %s";
    } else {
        pattern = "<username>%s</username>";
    }
    if (pattern == nullptr) {
        return;
    }
    // The name ends up in XML, so it is escaped first. It is passed as an argument and not as part
    // of the pattern, which leaves a percent sign in a name without effect. Each pattern must
    // therefore keep exactly one %s.
    char* escaped = audit_xml_escape(m_principal.c_str());
    VRAuditEventAddText(m_event, &m_audit_status, static_cast<uint32_t>(std::strlen(pattern) + 1),
                        pattern, escaped != nullptr ? escaped : "");
    std::free(escaped);
}

// The termination type decides when it is 0 to 4; for other values the kind does. Type 3 with kind
// 3 gives "userLoggedOut", while type 9 with kind 3 gives "reauthLockout".
void VXAuditAuthentication::setTerminationReason(int32_t termination_type, int32_t kind) {
    const char* reason = nullptr;
    switch (termination_type) {
        case 0:
        case 2:
            reason = "idleTimeout";
            break;
        case 1:
            reason = "sessionExpired";
            break;
        case 3:
            reason = "userLoggedOut";
            break;
        case 4:
            reason = "sessionTerminatedByAdmin";
            break;
        default: {
            static const char* const kByKind[] = {"idleTimeout", "sessionDisplaced",
                                                  "sessionTerminatedByAdmin", "reauthLockout",
                                                  "userLoggedOut"};
            // Keeps the index inside the five names. The caller converts an unsigned value, so a
            // very large one can arrive here negative and is refused as well.
            if (kind >= 0 && kind <= 4) {
                reason = kByKind[kind];
            }
        }
    }
    if (reason == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, VX_AUDIT_UNKNOWN_TERMINATION, "");
        // A session end without a known reason is not recorded: commit will skip it.
        m_inactive = 1;
        return;
    }
    VRAuditEventSetNameValue(m_event, "vrtrc termreason", reason, &m_audit_status);
}

void vx_audit_session_end(azn_creds_h_t creds, uint32_t auth_type_bits, int32_t engine_reason,
                          uint32_t detailed_reason, const char* user_name, const char* session_id) {
    // Status 0 sends every session end to the sink for successful events, timeouts and
    // administrator actions included. The type is given because there is no request context to
    // derive it from.
    VXAuditAuthentication event(0, nullptr, VX_AUDIT_SESSION_END);
    if (event.startEvent(nullptr) == 0) {
        return;
    }
    event.setUserInfo(creds, nullptr,
                      user_name != nullptr && *user_name != '\0' ? user_name : nullptr, session_id);
    event.setAuthnInfo(nullptr, auth_type_bits, nullptr);
    // This is still valid when setAuthnInfo has made the record inactive, because the event stays
    // open until the destructor. Only commit looks at the mark.
    event.setTerminationReason(engine_reason, static_cast<int32_t>(detailed_reason));
    event.commit();
}

// ---- VXAuditHttpRequest ----------------------------------------------------------------------

VXAuditHttpRequest::VXAuditHttpRequest(uint32_t status_code, int32_t response_status,
                                       h_s_t* context)
    : VXAudit(status_code) {
    // Either outcome object may be absent, and so may the context itself.
    VXAuditAuthn* authn = context != nullptr ? context->authn_audit : nullptr;
    VXAuditHttpReqData* req = context != nullptr ? context->audit_request : nullptr;
    uint32_t req_status = req != nullptr ? req->getStatus() : 0;
    // Without detailed status the caller's status code stands and the reason is the general one.
    // Otherwise the first match decides: a failed authentication, a request outcome with a detail,
    // any other nonzero status, and last the response code.
    if (vx_cfg.aznapi_configuration_http_audit_detailed_status == 0) {
        m_reason = "application specific";
    } else if (authn != nullptr && authn->getStatus() != 0) {
        m_status_code = authn->getStatus();
        m_outcome = 1;
        m_reason = authn->getReason();
    } else if (req != nullptr && req->getDetail() != 0) {
        m_status_code = req_status;
        m_outcome = 1;
        m_reason = req->getReasonName();
    } else if ((req_status != 0 ? req_status : status_code) != 0) {
        m_status_code = req_status != 0 ? req_status : status_code;
        m_outcome = 1;
        m_reason = "application specific";
    } else if (response_status < 200 || response_status > 399) {
        m_status_code = static_cast<uint32_t>(response_status);
        m_outcome = 1;
        m_reason = "application specific";
    } else {
        m_status_code = 0;
        m_outcome = 0;
    }
    // The sink is chosen after the branches above because they may have replaced the status that
    // the base constructor was given.
    m_sink = m_status_code != 0 ? vx_audit_sink.http_unsuccessful : vx_audit_sink.http_successful;
    m_type = VX_AUDIT_HTTP_REQUEST;
}

VXAuditHttpRequest::~VXAuditHttpRequest() {
    // These four strings came from audit_xml_escape and belong to the record. The client address
    // in m_common is the caller's and is not released.
    std::free(const_cast<char*>(m_common.resource));
    std::free(m_request_text);
    std::free(m_agent);
    std::free(m_referer);
}

void VXAuditHttpRequest::setResource(h_s_t* context, const char* method, int32_t response_status,
                                     const char* url_name) {
    VRAuditEventSetNameValue(m_event, "vrtrc resource", "6", &m_audit_status);
    VRAuditEventSetNameValue(m_event, "vrtrc rsrcaction", "httpRequest", &m_audit_status);
    if (m_reason != nullptr) {
        VRAuditEventSetNameValue(m_event, "vrtrc reason", m_reason, &m_audit_status);
    }
    // Without a connector the type is recorded as 0.
    int web_type = context != nullptr && context->connector != nullptr
                       ? context->connector->getWebType()
                       : 0;
    VRAuditEventSetNameVal(m_event, "vrtrc legacyaction", web_type, &m_audit_status);
    VRAuditAddResourceAccessHTTPURL(m_event, url_name, method, response_status, 0, 0,
                                    &m_audit_status);
    VRAuditEventSetNameValue(m_event, "vrtrc nameinapp", url_name, &m_audit_status);
    VRAuditEventSetNameValue(m_event, "vrtrc rsrc type", "url", &m_audit_status);
}

void VXAuditHttpRequest::addDetails(const char* client_address, const char* uri,
                                    const char* request_text, const char* referer,
                                    const char* agent, uint32_t response_bytes) {
    // Releases the strings of an earlier call before they are replaced; on a first call they must
    // be null for this to do nothing.
    std::free(const_cast<char*>(m_common.resource));
    std::free(m_request_text);
    std::free(m_agent);
    std::free(m_referer);
    m_common.kind = 5;
    // The address is borrowed, so it has to stay valid until the common block has been added
    // below.
    m_common.client = client_address;
    m_common.status = m_status_code;
    m_common.creds = m_creds;
    m_common.resource = audit_xml_escape(uri);
    m_request_text = audit_xml_escape(request_text);
    m_referer = audit_xml_escape(referer);
    // The agent is the client's own text: escaped in both modes, so it cannot add elements.
    m_agent = audit_xml_escape(agent);
    uint32_t hint = static_cast<uint32_t>(
        (request_text != nullptr ? std::strlen(request_text) : 0) + 20 +
        (agent != nullptr ? std::strlen(agent) : 0) +
        (m_referer != nullptr ? std::strlen(m_referer) : 0));
    // The text has four lines: request, response bytes, agent and referer. A missing value leaves
    // its line empty, so the others keep their position.
    KSAuditEventAddText(m_event, &m_audit_status, hint, "%s\n%lu\n%s\n%s\n",
                        m_request_text != nullptr ? m_request_text : "",
                        static_cast<unsigned long>(response_bytes),
                        m_agent != nullptr ? m_agent : "", m_referer != nullptr ? m_referer : "");
    KSAuditEventAddCommon(m_event, &m_common, &m_audit_status);
}

// ---- outcome records -------------------------------------------------------------------------

const char* VXAuditAuthn::getReason() const {
    // A reason set explicitly goes before the one derived from the status. The HTTP record keeps
    // the returned pointer until setResource writes it, so this object must live and stay
    // unchanged until then.
    if (!m_reason.isEmpty()) {
        return m_reason.c_str();
    }
    switch (m_status) {
        case 0:
            return nullptr;
        case 0x132120CA:
            return "invalidUserName";
        case 0x132120CC:
            return "passwordExpired";
        case 0x132120CD:
            return "accountExpired";
        case 0x132120CE:
            return "policyViolation";
        case 0x132120CF:
            return "pinRequired";
        case 0x132120D0:
        case 0x13212135:
            return "accountDisabled";
        case 0x132120D1:
            return "nextToken";
        case 0x132120D2:
            return "mappingFailure";
        case 0x132120D3:
            return "certificateFailure";
        case 0x132120D8:
            return "unauthorized";
        case 0x132120DA:
            return "policyViolationTOD";
        case 0x132120EA:
            return "accountDisabledRetryViolation";
        case 0x13212132:
            return "accountLockedOutMaxLoginFail";
        case 0x38B9A41F:
            return "policyViolationMaxLoginsReached";
        case 0x38CF0450:
        case 0x38CF0834:
            return "usernameMismatch";
        // Any other nonzero status still gets a reason, so a failure is never left without one.
        default:
            return "authenticationFailure";
    }
}

void VXAuditHttpReqData::setStatus(uint32_t status, uint32_t detail) {
    // The first failure is kept: after 0x38CF0427, a later 0x38CF044F changes nothing, and the
    // reason stays "unauthorized". A status of 0 does not close the record, so a later failure can
    // still be stored.
    if (m_status == 0) {
        m_status = status;
        m_detail = detail;
    }
}

// Depends on the status alone; the detail serves the HTTP record's constructor, which uses this
// name when the detail is not 0.
const char* VXAuditHttpReqData::getReasonName() const {
    switch (m_status) {
        case 0:
            return nullptr;
        case 0x1005B427:
            return "authnLevelUnauthorized";
        case 0x38CF0427:
            return "unauthorized";
        case 0x38CF0434:
            return "qopUnauthorized";
        case 0x38CF044F:
            return "reauthnUnauthorized";
        case 0x38CF08CC:
            return "timeOfDayUnauthorized";
        // The same text as the constructor uses when it has no specific reason.
        default:
            return "application specific";
    }
}
