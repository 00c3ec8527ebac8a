// The runtime's built-in message tables (one per serviceability component).
#pragma once

#include <cstdint>

extern "C" {

struct vrw_msg_row {
    uint64_t id;
    const char* text;
};

extern const vrw_msg_row webcore_svc_g_table[];
extern const uint32_t webcore_svc_g_table_size;
extern const vrw_msg_row wand_svc_g_table[];
extern const uint32_t wand_svc_g_table_size;
extern const vrw_msg_row webmisc_svc_g_table[];
extern const uint32_t webmisc_svc_g_table_size;
extern const vrw_msg_row cdas_svc_g_table[];
extern const uint32_t cdas_svc_g_table_size;
extern const vrw_msg_row vrdsess_svc_g_table[];
extern const uint32_t vrdsess_svc_g_table_size;
}
