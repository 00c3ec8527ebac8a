// The built-in tables of the three catalogues, generated from data/msg/wns.txt, wad.txt and
// wcf.txt; the generator's table names are mapped onto the exported names.
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webplugin/core/msg/msg_tables.h"

#define gtw_wns_msg_table nsupper_svc_g_table
#define gtw_wns_msg_table_size nsupper_svc_g_table_size
#define gtw_wad_msg_table adm_svc_g_table
#define gtw_wad_msg_table_size adm_svc_g_table_size
#define gtw_wcf_msg_table vrweb_cfg_svc_g_table
#define gtw_wcf_msg_table_size vrweb_cfg_svc_g_table_size
#include "reverseproxy/utils/installdir/vrweb_msg_tables_data.cpp"
