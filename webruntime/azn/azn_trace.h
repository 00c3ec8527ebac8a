// Traced authorization API calls: wrappers of five azn_* calls that, when the "ksweb.wan.azn"
// trace is on, trace the call's entry and exit with its status at level 8 and its inputs,
// outputs, credential and attribute lists at level 9. Arguments and statuses pass through
// unchanged; the wrappers own nothing. Values of attributes whose names hold "password",
// "pwd", "secret" or "token" are traced by their length only.
#pragma once

#include "platform/ksauthzn/ksauthzn.h"

extern "C" {

azn_status_t vrw_azn_decision_access_allowed_ext(azn_creds_h_t creds,
                                                 const char* protected_resource,
                                                 const char* operation,
                                                 azn_attrlist_h_t app_context, int32_t* permission,
                                                 azn_attrlist_h_t* permission_info);
azn_status_t vrw_azn_decision_access_allowed(azn_creds_h_t creds, const char* protected_resource,
                                             const char* operation, int32_t* permission);
azn_status_t vrw_azn_entitlement_get_entitlements(azn_creds_h_t creds,
                                                  const char* entitlements_svc_id,
                                                  azn_attrlist_h_t app_context,
                                                  azn_attrlist_h_t* entitlements);
azn_status_t vrw_azn_id_get_creds2(const char* authority, const char* mechanism_id,
                                   azn_buffer_t mechanism_info, azn_creds_h_t* new_creds);
azn_status_t vrw_azn_initialize(azn_attrlist_h_t init_data, azn_attrlist_h_t* init_info);

// Traces a failed status with its text (level 9) between entry and exit lines (level 8).
void vrw_check_status(const char* function, azn_status_t status);
// Dumps every value of the list at level 9.
void vrw_attrlist_dump(const char* name, azn_attrlist_h_t list);
// Dumps the credential's attributes (subject 0) at level 9.
void vrw_creds_dump(azn_creds_h_t creds);
}
