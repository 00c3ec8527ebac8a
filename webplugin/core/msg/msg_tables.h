// The plug-in's built-in message tables and serviceability sub-component tables.
//
// Every status code of the plug-in side is also the id of a row of one of two tables: the
// plug-in catalogue (component "pic", 0x35F02001-0x35F02FFF) and the configuration-program
// catalogue (component "pco", 0x35E1E001-0x35E1EFFF). The rows are generated from
// data/msg/plugin.txt and data/msg/config.txt, which also give the catalogue files.
#pragma once

#include <cstdint>

#include "serviceability/svc/ks_svc.h"

// Rows of the built-in message tables (sorted by id): the id and its text, "QLBIC0012E   text"
// for rows with an identifier, a plain label otherwise.
extern const ks_msg_table_entry gtw_pic_msg_table[];
extern const uint32_t gtw_pic_msg_table_size;
// The authentication service's statuses as users are shown them (data/msg/authn.txt).
extern const ks_msg_table_entry gtw_kqa_msg_table[];
extern const uint32_t gtw_kqa_msg_table_size;
extern const ks_msg_table_entry gtw_pco_msg_table[];
extern const uint32_t gtw_pco_msg_table_size;

// Sub-component indexes of the plug-in table, passed when a message is logged.
enum GTWSvcSubcomponent : uint32_t {
    GTW_SVC_COMMON = 0,
    GTW_SVC_HTTP = 1,
    GTW_SVC_IIS = 2,
    GTW_SVC_CONFIG_MGR = 3,
    GTW_SVC_PROXY = 4,
    GTW_SVC_THREAD = 5,
    GTW_SVC_MODULE = 6,
    GTW_SVC_PROCESS_MGR = 7,
    GTW_SVC_PROXY_IF = 8,
    GTW_SVC_VERSION = 9,
    GTW_SVC_PLUGIN = 10,
    GTW_SVC_CDSSO = 11,
    GTW_SVC_REQUEST = 12,
    GTW_SVC_VYQ = 13,
    GTW_SVC_MEMORY = 14,
    GTW_SVC_URC = 15,
    GTW_SVC_HPT = 16,
    GTW_SVC_STATS = 17,
};

inline constexpr uint32_t GTW_PIC_SVC_ROWS = 18;
inline constexpr uint32_t GTW_PCO_SVC_ROWS = 6;

// Sub-component tables: name, description (also the name of the plug-in's trace component),
// the message id whose text is the description, and the attribute word in which the
// serviceability library keeps the current debug level. Both end with a null row; they are not
// constant because the library records debug levels in them after registration.
extern ks_svc_subcomponent gtw_pic_svc_table[GTW_PIC_SVC_ROWS + 1];
extern ks_svc_subcomponent gtw_pco_svc_table[GTW_PCO_SVC_ROWS + 1];

// Serviceability handles of the two registrations, null until the message start-up made them.
extern dce_svc_handle_t gtwmsg_pic_handle;
extern dce_svc_handle_t gtwmsg_pco_handle;

// The built-in text of a code from either table, or null when neither holds it.
const char* gtwmsg_builtin_text(uint32_t code);
