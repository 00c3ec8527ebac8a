// vrdsess-core's own build of the serviceability library (the sources of serviceability/svc
// compiled under this library's names, see vrs_svc_build.h): catalogue messages and their
// routing, message tables, and the three message components of the session management server
// with their handles. The handles are process-wide; vrsmsg_init makes them before anything of
// this library logs, and a message through a handle that is still none is dropped.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vrsi_svc_handle_s_t* vrs_svc_handle_t;

// A sub-component: name, description and the message number of the description; a table ends
// with a record of zeros, and a record's index is the sub-component index of a message.
typedef struct vrs_svc_subcomponent {
    const char* sc_name;
    const char* sc_descr;
    uint32_t sc_descr_msgid;
} vrs_svc_subcomponent;

// A message table record; the text begins with the message identifier where it has one.
typedef struct vrs_msg_table_entry {
    uint32_t message;
    const char* text;
} vrs_msg_table_entry;

#ifdef VRS_SVC_BUILD
}
// Inside the build the library's own header gives the time record under this name.
#include "serviceability/svc/ks_svc.h"
extern "C" {
#else
typedef struct vrs_utc_time {
    unsigned char char_array[16];
} vrs_utc_time;
#endif

// Severity attributes and actions of a message.
#define VRS_SVC_SEV_FATAL 0x10u
#define VRS_SVC_SEV_ERROR 0x20u
#define VRS_SVC_SEV_WARNING 0x30u
#define VRS_SVC_SEV_NOTICE 0x40u
#define VRS_SVC_SEV_NOTICE_VERBOSE 0x50u
#define VRS_SVC_ACTION_ABORT 0x1000u

// Statuses of the library itself.
#define VRS_S_SVC_NO_MEMORY 0x106521F4u
#define VRS_S_MSG_NO_MEMORY 0x10652203u
#define VRS_S_MSG_NOT_IN_TABLE 0x10652204u

// Registering components and message tables.
vrs_svc_handle_t vrs_svc_register(const vrs_svc_subcomponent* table, const char* component,
                                  uint32_t* status);
void vrs_msg_define_msg_table(const vrs_msg_table_entry* table, uint32_t count, uint32_t* status);
void vrs_svc_set_progname(const char* name, uint32_t* status);

// Logging a catalogue message through a component (a handle of none logs nothing).
void vrs_svc_printf_withfile(vrs_svc_handle_t h, const char* file, int line, const char* argtypes,
                             int table_index, uint32_t attributes, uint32_t message_index, ...);
uint32_t vrs_svc__debug_fillin2(vrs_svc_handle_t h, int table_index);

// Routing by severity and component debug levels.
void vrs_svc_routing(const char* spec, uint32_t* status);
void vrs_svc_debug_routing(const char* spec, uint32_t* status);
void vrs_svc_debug_routing_nocb(const char* spec, uint32_t* status);
void vrs_svc_debug_set_levels(const char* spec, uint32_t* status);
void vrs_svc_debug_set_levels_nocb(const char* spec, uint32_t* status);

// Message texts: from the defined tables (owned by the table), or a new copy (freed with free)
// from the catalogue of the current locale, the tables, else "Unknown message number 0x...".
const char* vrs_msg_get_default_msg(uint32_t id, uint32_t* status);
char* vrs_msg_get_msg(uint32_t id, uint32_t* status);
char* vrs_msg_get_locale_cat_msg(uint32_t id, const char* locale, const char* codeset, int kind,
                                 uint32_t* status);
const char* vrs_msg_get_cat_msg(uint32_t id, uint32_t* status);

// Catalogue-message printing: the message's text is the format.
int vrs_printf(uint32_t id, ...);
int vrs_fprintf(FILE* f, uint32_t id, ...);
int vrs_vfprintf(FILE* f, uint32_t id, va_list ap);
char* vrs_sprintf(uint32_t id, ...);
char* vrs_vsprintf(uint32_t id, va_list ap);

int vrs_utc_gettime(vrs_utc_time* out);

// ---------------------------------------------------------------------------
// The session management server's components: "wsc" (client), "wsd" (deploy) and "wsi"
// (interface, kept inside this library).
extern vrs_svc_handle_t vrksv_client_svc_handle;
extern vrs_svc_handle_t vrksv_deploy_svc_handle;
extern vrs_svc_subcomponent vrksv_client_svc_table[];
extern vrs_svc_subcomponent vrksv_deploy_svc_table[];
extern const vrs_msg_table_entry vrksv_client_svc_g_table[];
extern const uint32_t vrksv_client_svc_g_table_size;
extern const vrs_msg_table_entry vrksv_deploy_svc_g_table[];
extern const uint32_t vrksv_deploy_svc_g_table_size;

// Sub-component indexes.
enum { VRKSV_SVC_CORE = 0, VRKSV_SVC_ADMIN = 1, VRKSV_SVC_AZN_SVC = 2 };

// The registration mode of a caller that already holds the library's lock.
#define VRSMSG_REGISTER_NOLOCK 0x1C0FFEE

// Registers each component whose handle is still none, in the order wsc, wsd, wsi; stops at
// the first failure, whose status it leaves.
void vrsmsg_register_components(int mode, uint32_t* status);

// Message start-up of a program: 1 when the messages are (or already were) set up, else 0.
int vrsmsg_init(const char* program, int utf8);

// The message identifier of a number of the three components ("HVJSC0170" for 0x38C520AA,
// without the severity letter) into out (at least 10 bytes); 0 when the number belongs to none.
int vrsmsg_identifier(uint32_t number, char* out, size_t size);

// Logs a message of the client component, sub-component core, error severity.
#define VRS_LOG_CORE_ERROR(argtypes, msgid, ...)                                                   \
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, argtypes, VRKSV_SVC_CORE, \
                            VRS_SVC_SEV_ERROR, msgid __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
}
#endif
