// Audit records of the daemon: the event classes VXAudit (base), VXAuditAuthentication
// (logins, step-ups, reauthentications, password changes, switch-user and session ends) and
// VXAuditHttpRequest (one HTTP request), and the two per-request outcome records VXAuditAuthn
// and VXAuditHttpReqData that authentication and authorization fill for them. An audit object
// lives in the one function that writes its event: started on its sink, filled, committed;
// an event not committed is discarded with the object. The outcome records belong to the
// request context (created at request start, deleted at request end). The four sinks are
// attached once at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "platform/vraudutl/audit.h"

struct h_s_t;

// The sinks, attached by the request-log set-up with vx_audit_attach_sinks.
struct vx_audit_sinks {
    VRAuditSink authn_successful;    // "authn.successful", class 260
    VRAuditSink authn_unsuccessful;  // "authn.unsuccessful", class 260
    VRAuditSink http_successful;     // "http.successful", class 258
    VRAuditSink http_unsuccessful;   // "http.unsuccessful", class 258
};
extern vx_audit_sinks vx_audit_sink;
// Also takes the key of the session references (vx_audit_session_ref) from the settings.
void vx_audit_attach_sinks(const char* instance);
void vx_audit_detach_sinks();

// Authentication event types.
enum : int32_t {
    VX_AUDIT_LOGIN = 101,
    VX_AUDIT_PASSWORD_CHANGE = 102,
    VX_AUDIT_SESSION_END = 103,
    VX_AUDIT_STEP_UP = 105,
    VX_AUDIT_REAUTHENTICATION = 106,
    VX_AUDIT_SWITCH_USER = 126,
    VX_AUDIT_SWITCH_USER_END = 127,
    VX_AUDIT_HTTP_REQUEST = 109,
};

class VXAudit : public ZObject {
  public:
    explicit VXAudit(uint32_t status_code);
    ~VXAudit() override;
    VXAudit(const VXAudit&) = delete;
    VXAudit& operator=(const VXAudit&) = delete;

    // Starts the event (unless inactive) with "vrtrc status" and, for a failure, "vrtrc
    // reason"; the started flag.
    uint32_t startEvent(const char* reason);
    // The credential's items, or without one the name, the peer address and the session id.
    void setUserInfo(azn_creds_h_t creds, h_s_t* context, const char* name,
                     const char* session_id);
    void commit();

    bool isInactive() const { return m_inactive != 0; }
    const char* getPrincipal() const { return m_principal.c_str(); }

  protected:
    VRAuditSink m_sink = nullptr;
    int32_t m_type = 0;
    VRAuditEvent m_event = nullptr;
    uint32_t m_audit_status = 0;
    azn_creds_h_t m_creds = AZN_C_INVALID_HANDLE;
    uint32_t m_status_code;
    uint32_t m_inactive = 0;
    uint32_t m_outcome;
    ZUTF8String m_principal;
    uint32_t m_started = 0;
};

class VXAuditAuthentication : public VXAudit {
  public:
    // type -1: 105 for a step-up, 106 for a reauthentication, else 101.
    VXAuditAuthentication(uint32_t status_code, h_s_t* context, int32_t type = -1);
    void setAuthnInfo(h_s_t* context, uint32_t auth_type_bits, const char* su_admin);
    void addUserText();
    void setTerminationReason(int32_t termination_type, int32_t kind);
};

class VXAuditHttpRequest : public VXAudit {
  public:
    // response_status: the response's HTTP status code.
    VXAuditHttpRequest(uint32_t status_code, int32_t response_status, h_s_t* context);
    ~VXAuditHttpRequest() override;
    void setResource(h_s_t* context, const char* method, int32_t response_status,
                     const char* url_name);
    void addDetails(const char* client_address, const char* uri, const char* request_text,
                    const char* referer, const char* agent, uint32_t response_bytes);
    const char* getReason() const { return m_reason; }
    uint32_t getCode() const { return m_status_code; }

  private:
    ks_audit_common_fields_t m_common{};
    char* m_request_text = nullptr;
    char* m_agent = nullptr;
    char* m_referer = nullptr;
    const char* m_reason = nullptr;
};

// The end of a session on which someone logged in (event type 103): the session's credential
// (or, without one, its user name and session id, the id only as vx_audit_session_ref), how
// the user logged in, and the termination reason from the cache engine's destroy reason and
// the daemon's detailed one. The daemon calls it when a session of its local cache ends.
void vx_audit_session_end(azn_creds_h_t creds, uint32_t auth_type_bits, int32_t engine_reason,
                          uint32_t detailed_reason, const char* user_name, const char* session_id);

// The authentication outcome of one request.
class VXAuditAuthn {
  public:
    void setStatus(uint32_t status) { m_status = status; }
    uint32_t getStatus() const { return m_status; }
    void setReason(const char* reason) { m_reason = reason; }
    void setUserName(const char* name) { m_user = name; }
    // The name, or null when empty.
    const char* getUserName() const { return m_user.isEmpty() ? nullptr : m_user.c_str(); }
    // The reason text when set, else the status's name.
    const char* getReason() const;

  private:
    uint32_t m_status = 0;
    ZUTF8String m_reason;
    ZUTF8String m_user;
};

// The authorization outcome of one request; the first recorded outcome wins.
class VXAuditHttpReqData {
  public:
    void setStatus(uint32_t status, uint32_t detail);
    uint32_t getStatus() const { return m_status; }
    uint32_t getDetail() const { return m_detail; }
    const char* getReasonName() const;

  private:
    uint32_t m_status = 0;
    uint32_t m_detail = 0;
};

// The session identifier as the records carry it ("vrtrc sessionid"). The identifier is a
// bearer secret, so the trail holds only a keyed digest of it: the first 8 bytes of
// HMAC-SHA-256 of the identifier, as 16 lower-case hex digits, which cannot be turned back
// into the identifier or guessed from it without the key, and which is the same for every
// record of one session. The key is [aznapi-configuration] audit-session-id-key when set
// (the same for every start and every server that shares it, so one session's records match
// across restarts and across the servers of a distributed session); otherwise 32 random bytes
// drawn once per process, which keeps the records of one session matchable for as long as
// the process that holds the session runs. "" when the digest cannot be made (nothing is
// recorded then). The digest and the key holder are the audit layer's (VRAuditSessionRef,
// platform/vraudutl/session_ref.h), shared with the plug-in's records.
std::string vx_audit_session_ref(const char* session_id);

// XML escaping of audit texts (a new text, or null for a null or empty one). With
// [logging] correct-xml-quoting on, " & ' < > become "&#x%04x;"; with it off the text is
// wrapped in CDATA, a "]]>" inside being split across two sections so that it cannot end
// the wrapping early.
char* audit_xml_escape(const char* text);

// Messages.
inline constexpr uint32_t VX_AUDIT_UNKNOWN_AUTHN_TYPE = 0x38CF0AAE;   // NTXWA2734W
inline constexpr uint32_t VX_AUDIT_UNKNOWN_TERMINATION = 0x38CF0AAF;  // NTXWA2735W
