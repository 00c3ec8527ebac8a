// The runtime's built-in message tables (one per serviceability component), rows in
// ascending id order.
#pragma once

#include <cstdint>

#include "serviceability/svc/ks_svc.h"

extern "C" {
extern const ks_msg_table_entry webcore_svc_g_table[];
extern const uint32_t webcore_svc_g_table_size;
extern const ks_msg_table_entry wand_svc_g_table[];
extern const uint32_t wand_svc_g_table_size;
extern const ks_msg_table_entry webmisc_svc_g_table[];
extern const uint32_t webmisc_svc_g_table_size;
extern const ks_msg_table_entry cdas_svc_g_table[];
extern const uint32_t cdas_svc_g_table_size;
extern const ks_msg_table_entry vrdsess_svc_g_table[];
extern const uint32_t vrdsess_svc_g_table_size;
}
