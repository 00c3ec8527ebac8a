// The access decision on the protected object a request names. Junction dispatch calls
// authorizeRequest once per request after authentication; checkObjectAccess is the one
// decision of a path and an action bit through vrw_azn_decision_access_allowed_ext, also asked
// by the administration commands and the user-information services. Object names live under
// "/Vexgard/<[server] server-name>/". A decision also carries the object's attributes (quality
// of protection, step-up level, reauthentication, cache and buffer hints, ICAP servers,
// transformation rules) and an authorizer's request headers or whole response; they become a
// status, the POP flags and fields of the request context.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

struct h_s_t;
struct client_ident_t;
class HTTPRequest;
class HTTPResponse;
class Junction;

// Statuses leaving this room.
inline constexpr unsigned long VX_AZN_FORBIDDEN = 0x38cf0427;          // "Forbidden"
inline constexpr unsigned long VX_AZN_PRIVACY_REQUIRED = 0x38cf0434;   // NTXWA1076E
inline constexpr unsigned long VX_AZN_STEPUP_REQUIRED = 0x1005b427;    // level in stepUpLevel
inline constexpr unsigned long VX_AZN_BAD_STEPUP_LEVEL = 0x1005b426;   // NTXWA1062E
inline constexpr unsigned long VX_AZN_QOP_TOO_LOW = 0x1005b41f;        // QoP above the client's
inline constexpr unsigned long VX_AZN_REAUTH_REQUIRED = 0x38cf044f;    // NTXWA1103I
inline constexpr unsigned long VX_AZN_ADI_REDIRECT = 0x38cf0452;       // NTXWA1106I
inline constexpr unsigned long VX_AZN_MORE_RULE_DATA = 0x38cf0453;     // rule data was added
inline constexpr unsigned long VX_AZN_RULE_REASON_PASSED = 0x38cf0455; // NTXWA1109I
inline constexpr unsigned long VX_AZN_TIME_OF_DAY = 0x38cf08cc;        // NTXWA2252E
inline constexpr unsigned long VX_AZN_RESPONSE_GENERATED = 0x3898319e; // NTXAD0414I
inline constexpr unsigned long VX_AZN_BAD_DECISION_HEADER = 0x38cf07a0;  // NTXWA1952E
inline constexpr unsigned long VX_AZN_INVALID_OBJECT = 0x1005b2ef;
inline constexpr unsigned long VX_AZN_INVALID_ACTION = 0x1005b1d7;
// The authorization runtime's codes: minor code of an insufficient authentication, and the
// fail reason that asks for reauthentication.
inline constexpr unsigned long VX_AZN_MINOR_AUTHN_INSUFFICIENT = 0x1005b3ba;
inline constexpr unsigned long VX_AZN_FAIL_REASON_REAUTH = 0x1005b42e;

// Action bits, one policy letter each.
enum : uint32_t {
    VX_AZN_ACTION_READ = 1,       // "r"
    VX_AZN_ACTION_MODIFY = 2,     // "m"
    VX_AZN_ACTION_EXECUTE = 4,    // "x"
    VX_AZN_ACTION_LIST = 8,       // "l"
    VX_AZN_ACTION_DELETE = 16,    // "d"
    VX_AZN_ACTION_CONTROL = 32,   // "c"
    VX_AZN_ACTION_SERVER = 64,    // "s"
};

// POP flags.
enum : uint32_t {
    VX_POP_NO_CACHE = 0x01,             // document-cache-control = no-cache
    VX_POP_PUBLIC_CACHE = 0x02,         // document-cache-control = public
    VX_POP_REAUTH = 0x04,               // reauth
    VX_POP_NO_COMPRESSION = 0x08,       // document-compression = no
    VX_POP_RESPONSE_STREAMING = 0x10,   // response-buffer-control = bypass or streaming
    VX_POP_FLAG_NO_HTTP_AUDIT = 0x20,   // audithttp = no
    VX_POP_PRESERVE_INACTIVITY = 0x40,  // preserve-inactivity-time
    VX_POP_REQUEST_STREAMING = 0x80,    // request-buffer-control = bypass or streaming
};

// The protected object's ICAP server names [0] and transformation rule pair [1] ("Request="
// value, "Response=" value, null; either may be null): null-terminated arrays of malloc'd
// texts, or null. A plain record, so that the zeroed request context holds an empty one; the
// owner calls clear() (the request end does).
struct VXPOPAttrs {
    char** icap_servers;
    char** transformation_rules;

    void clear();
    // The array of index 0 or 1, or null.
    char** get(int index) const;
    // Reads the ICAP (kind 0) or transformation (kind 1) values of the decision's permission
    // information, replacing what the holder had of that kind. 0, 0x38cf0096, or the runtime
    // status of the last read.
    unsigned long load(azn_attrlist_h_t permInfo, int kind);
};

// A protected-object name. Assigning a path normalises it: it must begin with "/"; spaces and
// tabs after a "/" are dropped, others become one space each, a space before a "/" is
// dropped, one trailing "/" goes (not from "/"). "//", a line feed, a carriage return and a
// "." or ".." segment leave the name invalid.
class VXObjName {
  public:
    VXObjName() = default;
    explicit VXObjName(const char* path) { *this = path; }
    VXObjName& operator=(const char* path);  // path not within this name
    // Joins name + "/" + component (one leading "/" of the component skipped; no "/" added
    // after "/") and assigns the result.
    void append(const char* component);
    bool isValid() const { return m_valid; }
    const char* getText() const { return m_name.c_str(); }
    const std::string& name() const { return m_name; }

  private:
    std::string m_name;
    bool m_valid = false;
};

// The decision on the object of `path` (relative to the server's branch; a leading "./", "."
// or "/" is dropped) for one action bit. stepUpLevel, popFlags, aznStatus and appContext may be
// null; permInfo null: a list of its own. reasonRuleFailed (required with permInfo) receives
// the rule-failure reason text (free with azn_release_string); passRuleReason lets a rule
// failure with a reason count as permitted. Statuses: 0, 0x1005b2ef, 0x1005b1d7, 0x1005b41f,
// 0x1005b427, 0x38cf08cc.
bool checkObjectAccess(client_ident_t* clientIdentity, const char* path, uint32_t action,
                       uint32_t* stepUpLevel, uint32_t* popFlags, azn_attrlist_h_t appContext,
                       azn_attrlist_h_t permInfo, azn_string_t* reasonRuleFailed,
                       int passRuleReason, unsigned long* status, azn_status_t* aznStatus);

// 1 when the object's attributes refuse the request (QoP: 0x1005b41f; step-up: 0x1005b427 with
// the level); else ORs the POP flags into *popFlags (when given) and returns 0.
int evaluatePermInfo(azn_attrlist_h_t permInfo, client_ident_t* clientIdentity,
                     unsigned long* status, uint32_t* stepUpLevel, uint32_t* popFlags);

// The request's decision: true when it may proceed (status 0, or 0x38cf0455 when a rule failure
// was passed to the back end in "VR_AZN_FAILURE"). junction may be null (no dynamic URLs);
// response may be null (no response is built from the decision; with one, status 0x3898319e
// means it was built). junctionRequest is not used. A denial's status is one of the table of
// VX_AZN_*; the required step-up level goes to context->authn_level, a rule-failure reason to
// context->failure_reason, and the ICAP and transformation values to context->pop_attrs.
bool authorizeRequest(h_s_t* context, client_ident_t* clientIdentity, Junction* junction,
                      HTTPRequest* request, HTTPResponse* response, void* junctionRequest,
                      const char* objectName, uint32_t action, uint32_t* stepUpLevel,
                      uint32_t* popFlags, unsigned long* status);

// Helpers of authorizeRequest.
void setRuleFailureHeader(HTTPRequest* request, const char* reason);
unsigned long addDecisionRequestHeaders(azn_attrlist_h_t permInfo, HTTPRequest* request);
unsigned long buildDecisionResponse(azn_attrlist_h_t permInfo, h_s_t* context,
                                    HTTPRequest* request, HTTPResponse* response);
