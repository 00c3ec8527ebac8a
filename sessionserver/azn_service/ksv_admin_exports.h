// The four exports of vrksv_admsvc, by the plain names the authorization runtime looks up.
#pragma once

#include "platform/ksauthzn/ksauthzn.h"

extern "C" {
azn_status_t azn_svc_initialize(int argc, char** argv, azn_attrlist_h_t init,
                                azn_attrlist_h_t* info);
azn_status_t azn_svc_shutdown(int argc, char** argv);
azn_status_t azn_admin_get_tasklist(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t in,
                                    azn_attrlist_h_t out);
azn_status_t azn_admin_perform_task(azn_creds_h_t creds, const char* locale, const char* task,
                                    azn_attrlist_h_t in, azn_attrlist_h_t out);
}
