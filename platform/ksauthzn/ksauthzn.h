// Authorization API layer: credentials, attribute lists, access decisions over the policy
// store, entitlements, privilege attribute certificates (PACs) and policy-update callbacks.
//
// Statuses are 64 bits: the major code in the low half, the minor code in the high half, so
// a status whose minor is 0 equals its major. Credentials and attribute lists are opaque
// 64-bit handles (0 is AZN_C_INVALID_HANDLE). The caller owns every handle, text, text array,
// buffer and protected-object record the API hands out and gives each back with its
// azn_*_delete or azn_release_* call; every release and delete accepts null. The policy and
// the settings that the runtime reads are described in README.md beside this header.
// Authentication (kqauthn_*) is in webruntime/ksauthnv2, which callers of this API link too;
// the audit calls (KSAudit*, KSLog*) are those of platform/vraudutl/audit.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vraudutl/audit.h"

extern "C" {

typedef uint64_t azn_status_t;
typedef uint64_t azn_creds_h_t;
typedef uint64_t azn_attrlist_h_t;
typedef uint64_t azn_handle_t;
typedef char* azn_string_t;
typedef uint32_t azn_ulong_t;
typedef int32_t azn_int_t;

typedef struct azn_buffer_desc_struct {
    size_t length;
    void* value;
} azn_buffer_desc, *azn_buffer_t;

// A protected object as attribute value and in query results.
typedef struct azn_pobj_desc_struct {
    char* name;
    int32_t type;
    char* description;
    int32_t attachable;
} azn_pobj_desc, *azn_pobj_t;

// The identity record of a trusted credential look-up (azn_id_get_creds2 without a
// mechanism): the user is looked up by name in the registry and the other fields, where
// given, become the connection attributes of the credential. 128 bytes.
typedef struct azn_authdefault2 {
    const char* user;                 // principal name
    const char* auth_method;          // becomes azn_cred_auth_method
    uint32_t ipaddr;                  // IPv4 address, host byte order (0: none)
    uint32_t reserved0;
    const char* qop;                  // "none", "integrity" or "privacy"
    const char* user_info;
    const char* browser_info;
    const char* authnmech_info;
    const void* reserved1;
    const char* ip_family;            // "AF_INET" or "AF_INET6"
    const char* network_address;      // address text
    const uint32_t* network_address_bin;  // IPv4 address, network byte order
    const void* reserved2[5];
} azn_authdefault2_t;
static_assert(sizeof(azn_authdefault2_t) == 128);

// ---- handles, statuses and permissions -------------------------------------------------

inline constexpr azn_handle_t AZN_C_INVALID_HANDLE = 0;
inline constexpr int32_t AZN_C_PERMITTED = 0;
inline constexpr int32_t AZN_C_NOT_PERMITTED = 1;
inline constexpr int32_t AZN_C_INDIFFERENT = -1;

// Major codes.
inline constexpr uint32_t AZN_S_COMPLETE = 0;
inline constexpr uint32_t AZN_S_FAILURE = 1;               // the minor code says why
inline constexpr uint32_t AZN_S_API_ALREADY_INITIALIZED = 2;
inline constexpr uint32_t AZN_S_INVALID_CREDS_HDL = 5;
inline constexpr uint32_t AZN_S_INVALID_ATTRLIST_HDL = 6;
inline constexpr uint32_t AZN_S_INVALID_PROTECTED_RESOURCE = 7;
inline constexpr uint32_t AZN_S_INVALID_OPERATION = 8;     // unknown action letter or group
inline constexpr uint32_t AZN_S_INVALID_ENTITLEMENTS_SVC = 9;
inline constexpr uint32_t AZN_S_INVALID_MECHANISM = 10;
inline constexpr uint32_t AZN_S_INVALID_MECHANISM_INFO = 11;
inline constexpr uint32_t AZN_S_INVALID_PAC = 12;
inline constexpr uint32_t AZN_S_INVALID_STRING_VALUE = 13;
inline constexpr uint32_t AZN_S_INVALID_BUFFER = 14;
inline constexpr uint32_t AZN_S_INVALID_ATTR_NAME = 15;
inline constexpr uint32_t AZN_S_ATTR_INVALID_TYPE = 16;    // a typed getter on another type
inline constexpr uint32_t AZN_S_INVALID_SUBJECT_INDEX = 17;
inline constexpr uint32_t AZN_S_ATTR_VALUE_NOT_FOUND = 20; // value index beyond the values
inline constexpr uint32_t AZN_S_ATTR_NOT_FOUND = 21;       // no attribute or entry of the name
inline constexpr uint32_t AZN_S_INVALID_INIT_DATA = 22;
inline constexpr uint32_t AZN_S_INVALID_POLICY_UPDATE_HDL = 23;
inline constexpr uint32_t AZN_S_INVALID_OUTPUT_PARAM = 28; // a null out pointer
inline constexpr uint32_t AZN_S_API_UNINITIALIZED = 36;

// Minor codes of this runtime.
inline constexpr uint32_t KSAZN_E_NO_MEMORY = 0x13279201;
inline constexpr uint32_t KSAZN_E_POLICY_FILE = 0x13279202;     // policy cannot be read
inline constexpr uint32_t KSAZN_E_PAC_MAC = 0x13279203;         // changed PAC or unknown key
inline constexpr uint32_t KSAZN_E_PAC_KEY = 0x13279204;         // no PAC key configured
inline constexpr uint32_t KSAZN_E_PAC_FORMAT = 0x13279205;
inline constexpr uint32_t KSAZN_E_USER_UNKNOWN = 0x13279206;    // trusted look-up found no user
inline constexpr uint32_t KSAZN_E_REGISTRY = 0x13279207;
inline constexpr uint32_t KSAZN_E_OBJECT_NAME = 0x13279208;     // not an absolute object name
inline constexpr uint32_t KSAZN_E_NO_POP = 0x132792F1;          // no POP attached
inline constexpr uint32_t KSAZN_E_EXTERNAL_SVC = 0x13279209;    // external service not loadable
inline constexpr uint32_t KSAZN_E_ADMIN_SVC = 0x1327920A;       // administration service not loadable
// The major code of an administration task that no service (and no command) takes.
inline constexpr uint32_t KSAZN_ADMIN_NO_SUCH_TASK = 73;
// Fail reasons in azn_perminfo_fail_reason.
inline constexpr uint32_t azn_perminfo_fail_reason_tod = 0x1005B3B9;
inline constexpr uint32_t KSAZN_FAIL_REASON_REAUTH = 0x1005B42E;
inline constexpr uint32_t KSAZN_FAIL_REASON_INSUFFICIENT_AUTHN = 0x1005B3BA;
inline constexpr uint32_t KSAZN_FAIL_REASON_IP_FORBIDDEN = 0x1005B3BB;
inline constexpr uint32_t KSAZN_FAIL_REASON_RULE = 0x1005B3BC;

// Value types of attribute-list entries.
inline constexpr uint32_t AZN_VALUE_TYPE_NONE = 0;
inline constexpr uint32_t AZN_VALUE_TYPE_STRING = 1;
inline constexpr uint32_t AZN_VALUE_TYPE_BUFFER = 2;
inline constexpr uint32_t AZN_VALUE_TYPE_POBJ = 3;
inline constexpr uint32_t AZN_VALUE_TYPE_CODESET_STRING = 4;
inline constexpr uint32_t AZN_VALUE_TYPE_ULONG = 5;
inline constexpr uint32_t azn_code_set_utf8 = 1;

// ---- names ------------------------------------------------------------------------------

// Credential attributes.
inline constexpr char azn_cred_principal_name[] = "AZN_CRED_PRINCIPAL_NAME";
inline constexpr char azn_cred_principal_uuid[] = "AZN_CRED_PRINCIPAL_UUID";
inline constexpr char azn_cred_principal_domain[] = "AZN_CRED_PRINCIPAL_DOMAIN";
inline constexpr char azn_cred_registry_id[] = "AZN_CRED_REGISTRY_ID";
inline constexpr char azn_cred_ldap_dn[] = "AZN_CRED_LDAP_DN";
inline constexpr char azn_cred_groups[] = "AZN_CRED_GROUPS";
inline constexpr char azn_cred_group_uuids[] = "AZN_CRED_GROUP_UUIDS";
inline constexpr char azn_cred_group_registry_ids[] = "AZN_CRED_GROUP_REGISTRY_IDS";
inline constexpr char azn_cred_auth_method[] = "AZN_CRED_AUTH_METHOD";
inline constexpr char azn_cred_mech_id[] = "AZN_CRED_MECH_ID";
inline constexpr char azn_cred_authnmech_info[] = "AZN_CRED_AUTHNMECH_INFO";
inline constexpr char azn_cred_qop_info[] = "AZN_CRED_QOP_INFO";
inline constexpr char azn_cred_ip_address[] = "AZN_CRED_IP_ADDRESS";
inline constexpr char azn_cred_ip_family[] = "AZN_CRED_IP_FAMILY";
inline constexpr char azn_cred_network_address_str[] = "AZN_CRED_NETWORK_ADDRESS_STR";
inline constexpr char azn_cred_network_address_bin[] = "AZN_CRED_NETWORK_ADDRESS_BIN";
inline constexpr char azn_cred_browser_info[] = "AZN_CRED_BROWSER_INFO";
inline constexpr char azn_cred_user_info[] = "AZN_CRED_USER_INFO";
inline constexpr char azn_cred_auth_time[] = "AZN_CRED_AUTH_TIME";  // seconds since 1970, decimal
inline constexpr char azn_cred_af_inet[] = "AF_INET";
inline constexpr char azn_cred_af_inet6[] = "AF_INET6";
inline constexpr char azn_reg_lockout_notice[] = "AZN_REG_LOCKOUT_NOTICE";
// The mechanism of the unauthenticated identity; azn_cred_mech_id holds it.
inline constexpr char KQ_UNAUTH[] = "KQ_UNAUTH";
inline constexpr char KSAZN_UNAUTH_PRINCIPAL[] = "unauthenticated";
inline constexpr char KSAZN_AUTHENTICATION_LEVEL[] = "AUTHENTICATION_LEVEL";

// Initialisation names.
inline constexpr char azn_init_cfg_file[] = "azn_init_cfg_file";
inline constexpr char azn_init_audit_authn_source[] = "azn_init_audit_authn_source";
inline constexpr char azn_init_admin_svc[] = "azn_init_admin_svc";
inline constexpr char azn_init_set_perminfo_attrs[] = "azn_init_set_perminfo_attrs";
inline constexpr char azn_init_policy_file[] = "azn_init_policy_file";  // overrides the setting
inline constexpr char azn_server_name[] = "azn_server_name";
// Initialisation information: the runtime's services, one value each ("dynADI": rules ask for
// request data on demand, azn_perminfo_rules_adi_request).
inline constexpr char azn_svc_version[] = "azn_svc_version";
// Application context: the request's full URL, for rules and attribute providers.
inline constexpr char azn_dynadi_target_url[] = "azn_dynadi_target_url";
// Application context of an external service's decision: the object the POP naming it is
// attached to (the POP's own attributes would go under the second name).
inline constexpr char AZN_EAS_POP_ATTACHMENT_ATTRIBUTE[] = "AZN_EAS_POP_ATTACHMENT_ATTRIBUTE";
inline constexpr char AZN_EAS_POP_ATTRS_ATTRIBUTE[] = "AZN_EAS_POP_ATTRS_ATTRIBUTE";

// Permission-information names.
inline constexpr char azn_perminfo_stepup_level[] = "azn_perminfo_stepup_level";
inline constexpr char azn_perminfo_qop[] = "azn_perminfo_qop";
inline constexpr char azn_perminfo_qop_ulong[] = "azn_perminfo_qop_ulong";
inline constexpr char azn_perminfo_warningmode_ulong[] = "azn_perminfo_warningmode_ulong";
inline constexpr char azn_perminfo_fail_reason[] = "azn_perminfo_fail_reason";
inline constexpr char azn_perminfo_reason_rule_failed[] = "azn_perminfo_reason_rule_failed";
inline constexpr char azn_perminfo_pop_ext_attrs[] = "azn_perminfo_pop_ext_attrs";
inline constexpr char azn_perminfo_dynadi_redirect_url[] = "azn_perminfo_dynadi_redirect_url";
inline constexpr char azn_perminfo_rules_adi_request[] = "azn_perminfo_rules_adi_request";
inline constexpr uint32_t azn_perminfo_qop_value_none = 0;
inline constexpr uint32_t azn_perminfo_qop_value_integrity = 1;
inline constexpr uint32_t azn_perminfo_qop_value_privacy = 2;
inline constexpr char azn_operation_server_admin[] = "azn_operation_server_admin";

// Entitlement services and their names.
inline constexpr char KSAZN_ENT_EXT_ATTR[] = "AZN_ENT_EXT_ATTR";
inline constexpr char azn_ent_registry_svc[] = "azn_ent_registry_svc";
inline constexpr char KSAZN_REGISTRY_ENT_SVC_ID[] = "GTW_AZN_REGISTRY_ENT_SVC";
inline constexpr char azn_ent_registry_get_policy[] = "azn_ent_registry_get_policy";
inline constexpr char azn_ent_svc_ks_pobj_path[] = "azn_ent_svc_ks_pobj_path";
inline constexpr char azn_ent_svc_ks_pobj_reqd_ops[] = "azn_ent_svc_ks_pobj_reqd_ops";
inline constexpr char azn_ent_svc_ks_pobj_matches[] = "azn_ent_svc_ks_pobj_matches";
inline constexpr char azn_policy_unset[] = "unset";
inline constexpr char azn_policy_unlimited[] = "unlimited";
inline constexpr char azn_policy_displace[] = "displace";
inline constexpr char azn_policy_max_concurrent_web_sessions[] = "max-concurrent-web-sessions";

// Attributes of administration answers: a task's output text, one command syntax of a task
// listing, one protected-object record of an object listing.
inline constexpr char azn_admin_svc_results[] = "azn_admin_svc_results";
inline constexpr char azn_admin_svc_task[] = "azn_admin_svc_task";
inline constexpr char azn_admin_svc_pobj[] = "azn_admin_svc_pobj";

// Policy queries.
inline constexpr char azn_query_resources[] = "azn_query_resources";
inline constexpr char azn_subtree[] = "azn_subtree";
inline constexpr char azn_query_policy_element[] = "azn_query_policy_element";

// ---- statuses ---------------------------------------------------------------------------

azn_status_t azn_util_errcode(uint32_t major, uint32_t minor);
uint32_t azn_error_major(azn_status_t status);
uint32_t azn_error_minor(azn_status_t status);
// A new text describing the status (release with azn_release_string).
azn_status_t azn_error_get_string(azn_status_t status, azn_string_t* text);
int azn_util_handle_is_valid(azn_handle_t handle);

// ---- release ----------------------------------------------------------------------------

azn_status_t azn_release_string(azn_string_t* text);
// A null-terminated array of texts.
azn_status_t azn_release_strings(azn_string_t** texts);
azn_status_t azn_release_buffer(azn_buffer_t* buffer);
azn_status_t azn_release_pobj(azn_pobj_t* pobj);

// ---- attribute lists --------------------------------------------------------------------
// A list is an ordered multimap: names in first-insertion order, each with its values in
// order. Names are compared exactly.

azn_status_t azn_attrlist_create(azn_attrlist_h_t* list);
azn_status_t azn_attrlist_delete(azn_attrlist_h_t* list);
azn_status_t azn_attrlist_copy(azn_attrlist_h_t list, azn_attrlist_h_t* copy);
azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char* name, const char* value);
azn_status_t azn_attrlist_add_entry_buffer(azn_attrlist_h_t list, const char* name,
                                           azn_buffer_t value);
azn_status_t azn_attrlist_add_entry_ulong(azn_attrlist_h_t list, const char* name,
                                          azn_ulong_t value);
azn_status_t azn_attrlist_add_entry_pobj(azn_attrlist_h_t list, const char* name, azn_pobj_t value);
azn_status_t azn_attrlist_add_entry_using_code_sets(azn_attrlist_h_t list, uint32_t name_code_set,
                                                    const char* name, uint32_t value_code_set,
                                                    uint32_t value_type, const char* value);
// Removes every value of the name (AZN_S_ATTR_NOT_FOUND when there is none).
azn_status_t azn_attrlist_delete_entry(azn_attrlist_h_t list, const char* name);
azn_status_t azn_attrlist_get_names(azn_attrlist_h_t list, azn_string_t** names);
// Removes every name; the handle stays valid, and the list keeps its room for the next
// entries (a caller that refills one list per request allocates nothing).
azn_status_t ksazn_attrlist_clear(azn_attrlist_h_t list);
// ksazn_attrlist_clear, then azn_attrlist_add_entry of the value's value_length bytes, in one
// look-up (nothing is cleared when the name or value is refused).
azn_status_t ksazn_attrlist_clear_and_add(azn_attrlist_h_t list, const char* name,
                                          const char* value, size_t value_length);
// The number of names in the list.
azn_status_t ksazn_attrlist_count_names(azn_attrlist_h_t list, uint32_t* count);
// The number of values; AZN_S_ATTR_NOT_FOUND when the name has none.
azn_status_t azn_attrlist_name_get_num(azn_attrlist_h_t list, const char* name, uint32_t* count);
azn_status_t azn_attrlist_name_get_num_using_code_set(azn_attrlist_h_t list, uint32_t code_set,
                                                      const char* name, uint32_t* count);
azn_status_t azn_attrlist_get_entry_type(azn_attrlist_h_t list, const char* name, uint32_t index,
                                         uint32_t* type);
// Typed getters fail with AZN_S_ATTR_INVALID_TYPE on a value of another type; the string
// getter reads types 1 and 4.
azn_status_t azn_attrlist_get_entry_string_value(azn_attrlist_h_t list, const char* name,
                                                 uint32_t index, azn_string_t* value);
azn_status_t azn_attrlist_get_entry_buffer_value(azn_attrlist_h_t list, const char* name,
                                                 uint32_t index, azn_buffer_t* value);
azn_status_t azn_attrlist_get_entry_ulong_value(azn_attrlist_h_t list, const char* name,
                                                uint32_t index, azn_ulong_t* value);
azn_status_t azn_attrlist_get_entry_pobj_value(azn_attrlist_h_t list, const char* name,
                                               uint32_t index, azn_pobj_t* value);
// value_type 1 text, 2 buffer (into *value as azn_buffer_t).
azn_status_t azn_attrlist_get_entry_using_code_sets(azn_attrlist_h_t list, uint32_t name_code_set,
                                                    const char* name, uint32_t value_type,
                                                    uint32_t index, uint32_t value_code_set,
                                                    void* value);

// ---- credentials ------------------------------------------------------------------------
// A credential holds one subject (index 0): its attribute list.

azn_status_t azn_creds_create(azn_creds_h_t* creds);
// Deletes the credential and sets the handle to AZN_C_INVALID_HANDLE.
azn_status_t azn_creds_delete(azn_creds_h_t* creds);
azn_status_t azn_creds_copy(azn_creds_h_t creds, azn_creds_h_t* copy);
// A new credential: a copy of creds whose attributes named in the list take the list's values.
azn_status_t azn_creds_modify(azn_creds_h_t creds, uint32_t subject_index,
                              azn_attrlist_h_t list, azn_creds_h_t* new_creds);
// A copy of the subject's attribute list.
azn_status_t azn_creds_get_attrlist_for_subject(azn_creds_h_t creds, uint32_t subject_index,
                                                azn_attrlist_h_t* list);
azn_status_t azn_creds_get_attr_value_string(azn_creds_h_t creds, uint32_t subject_index,
                                             const char* name, azn_string_t* value);
// The principal name (azn_cred_principal_name's first text) as a new text, or null (status
// 0) when the credential has no azn_cred_mech_id, has KQ_UNAUTH (any case) or has no
// principal name: one look-up where asking both attributes takes two.
azn_status_t ksazn_creds_get_principal(azn_creds_h_t creds, azn_string_t* name);
// As ksazn_creds_get_principal, into buffer (capacity bytes) instead of a new text: *length is
// the name's length, -1 for none; the name and its terminator are written only when the
// length is below capacity (else buffer is left as it is).
azn_status_t ksazn_creds_get_principal_into(azn_creds_h_t creds, char* buffer, size_t capacity,
                                           ptrdiff_t* length);
// As azn_creds_copy into *copy, for a caller that keeps its last copy to make the next one:
// when *copy is a copy of creds still sharing creds' current attributes (neither side changed
// since), it is left as it is; otherwise it is deleted and a new copy made. On failure *copy
// is AZN_C_INVALID_HANDLE.
azn_status_t ksazn_creds_copy_again(azn_creds_h_t creds, azn_creds_h_t* copy);
// Replaces every value of the name by the one text.
azn_status_t azn_creds_set_attr_value_string(azn_creds_h_t creds, uint32_t subject_index,
                                             const char* name, const char* value);
azn_status_t azn_creds_num_of_subjects(azn_creds_h_t creds, uint32_t* count);

// A credential for an identity. authority is ignored (null or any text). With mechanism
// null or "" the information is {sizeof(azn_authdefault2_t), record}: a trusted look-up of
// the user in the registry. With KQ_UNAUTH the unauthenticated identity; its information may
// be empty or a 128-byte record whose texts at offsets 24, 32 and 40 are the QoP, user and
// browser information. When *new_creds is a valid credential it is filled in place.
azn_status_t azn_id_get_creds(const char* authority, const char* mechanism, azn_buffer_t info,
                              azn_creds_h_t* new_creds);
azn_status_t azn_id_get_creds2(const char* authority, const char* mechanism, azn_buffer_t info,
                               azn_creds_h_t* new_creds);

// The credential as a PAC: printable text without NUL (base64url of the attributes and an
// HMAC-SHA-256 under the current PAC key); the buffer's value is also NUL-terminated.
// service may be null or "" (the default).
azn_status_t azn_creds_get_pac(azn_creds_h_t creds, const char* service, azn_buffer_t* pac);
// A new credential from a PAC; a changed PAC or one under an unknown key fails (major 1,
// minor KSAZN_E_PAC_MAC).
azn_status_t azn_pac_get_creds(azn_buffer_t pac, const char* service, azn_creds_h_t* new_creds);

// ---- runtime ----------------------------------------------------------------------------

// Reads the policy and starts the update watcher. The list may name azn_init_cfg_file (a
// stanza file whose [ksauthzn] stanza is read like the settings), azn_init_policy_file,
// azn_init_set_perminfo_attrs (the perminfo names to return, several values),
// azn_init_audit_authn_source, azn_init_admin_svc (administration services, see below) and
// azn_server_name. A policy that cannot
// be read fails (minor KSAZN_E_POLICY_FILE) after logging the file and line. Calls nest.
azn_status_t azn_initialize(azn_attrlist_h_t init_data, azn_attrlist_h_t* init_info);
azn_status_t azn_shutdown(void);
azn_status_t azn_init_set_code_set(uint32_t code_set);

// Administration services (README.md, "Administration services"): plug-ins named by
// azn_init_admin_svc values and the configuration file's [aznapi-admin-services] stanza,
// started by azn_initialize and stopped by azn_shutdown. The number of those running:
uint32_t ksazn_admin_service_count(void);
// Every service's tasks (azn_admin_svc_task values, in the requester's locale) added to out,
// in configuration order; 0, or the first failing service's status.
azn_status_t ksazn_admin_get_tasklist(azn_creds_h_t creds, const char* locale,
                                      azn_attrlist_h_t out);
// Hands the task, with the requester's credential and locale, to the services in configuration
// order until one takes it: the first answer whose major code is not KSAZN_ADMIN_NO_SUCH_TASK,
// with what that service added to out. KSAZN_ADMIN_NO_SUCH_TASK when none takes it.
azn_status_t ksazn_admin_perform_task(azn_creds_h_t creds, const char* locale, const char* task,
                                      azn_attrlist_h_t in, azn_attrlist_h_t out);

// The decision for the credential's subject on the object and operation (action letters,
// "[group]letters" parts, or azn_operation_server_admin). A failed call (unknown letter or
// group, bad handle, bad name) is a non-zero status; a denial is 0 with AZN_C_NOT_PERMITTED.
azn_status_t azn_decision_access_allowed(azn_creds_h_t creds, const char* protected_resource,
                                         const char* operation, int32_t* permission);
// The same with an application context (may be 0) and permission information: when
// *perminfo is a valid list the answers are added to it, otherwise a new list is handed out.
azn_status_t azn_decision_access_allowed_ext(azn_creds_h_t creds, const char* protected_resource,
                                             const char* operation, azn_attrlist_h_t app_context,
                                             int32_t* permission, azn_attrlist_h_t* perminfo);

// Entitlements: service "AZN_ENT_EXT_ATTR" with "OBJ" (object's extended attributes) or
// "POP" and "MUST_EXIST" (the attached POP's attributes; minor KSAZN_E_NO_POP when none);
// no service with azn_ent_svc_ks_pobj_path and azn_ent_svc_ks_pobj_reqd_ops (the objects
// below the path that the credential may perform the operations on, as
// azn_ent_svc_ks_pobj_matches); the registry service (azn_ent_registry_svc, or the id
// "GTW_AZN_REGISTRY_ENT_SVC", either case) with azn_ent_registry_get_policy = "user:policy"
// gives an entry named by the user with "policy:value" (AZN_S_ATTR_NOT_FOUND when the
// registry holds no such policy for the user). creds may be 0.
azn_status_t azn_entitlement_get_entitlements(azn_creds_h_t creds, const char* service,
                                              azn_attrlist_h_t app_context,
                                              azn_attrlist_h_t* entitlements);

// Objects of the policy: with azn_query_resources = "1" and azn_subtree = branch, one
// azn_query_policy_element buffer per object at or below the branch: a 32-bit flag word in
// host byte order (1: an ACL is attached, 2: a POP is attached), then the object name.
azn_status_t azn_query_policy(azn_creds_h_t creds, const char* service, azn_attrlist_h_t query,
                              azn_attrlist_h_t* discard, azn_attrlist_h_t* results);

// Called once per policy reload on the runtime's notifier thread, with the context given.
typedef void (*azn_policy_update_cb_t)(void* context);
azn_status_t azn_register_for_policy_update(azn_attrlist_h_t options, uint32_t flags,
                                            void* context, azn_policy_update_cb_t callback,
                                            azn_handle_t* handle);
azn_status_t azn_unregister_for_policy_update(azn_handle_t* handle);

// A number that changes whenever the policy in force changes (read, reloaded, stopped): an
// answer that depends on the policy alone may be kept while the number stays the same.
uint64_t ksazn_policy_generation(void);
}

typedef struct kobr_handle_s* kobr_handle_t;
extern "C" {
// A handle on the registry adapter for the caller (kobr_terminate releases it): 0, or
// KOBR_E_INIT (0x14C01420) when the registry is not set up.
azn_status_t azn_get_kobr_handle(kobr_handle_t* handle);
}

extern "C" {
// Audit events on credentials (the event calls themselves are those of
// platform/vraudutl/audit.h): adds the credential's principal, registry id, method and
// client address as items.
void KSAuditEventSetCredInfo(VRAuditEvent event, azn_creds_h_t creds, uint32_t* status);
}

#ifdef __cplusplus
#include <string>
#include <string_view>
// The id of the key whose [pac-keys] entry a PAC names as its signer (checked against no key):
// what a refused PAC was signed with. False when the text is no PAC.
bool ksazn_pac_key_id(std::string_view pac, std::string* id);
#endif
