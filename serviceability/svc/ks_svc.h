// Serviceability library: status codes and their texts, message tables and
// catalogue lookup, catalogue-message printing, components and severities,
// message routing to streams and log files, dynamic routes, debug output,
// per-thread message saving and binary UTC time values.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t error_status_t;
#define error_status_ok 0u

// ---------------------------------------------------------------------------
// Status codes of the library itself (facility "dce", component "bas").
#define ks_s_svc_no_memory 0x106521F4u
#define ks_s_svc_not_found 0x106521F5u
#define ks_s_svc_no_filter 0x106521F6u
#define ks_s_svc_bad_routespec 0x106521F7u
#define ks_s_svc_route_refused 0x106521F8u
#define ks_s_svc_no_callbacks 0x106521F9u
#define ks_s_svc_bad_cskind 0x106521FAu
#define ks_s_msg_no_memory 0x10652203u
#define ks_s_msg_not_in_table 0x10652204u
#define ks_s_msg_not_in_cat 0x10652205u
#define ks_s_msg_cat_error 0x10652206u
#define ks_s_msg_cat_denied 0x10652207u
#define ks_s_msg_cat_not_found 0x10652208u
#define ks_s_msg_ok_text 0x10652209u
#define ks_s_msg_bad_save_arg 0x1065220Au
#define ks_s_svc_lock_failed 0x1354A1C8u

// ---------------------------------------------------------------------------
// Status code layout and error texts.

// Facility name of a code: "dce", "dfs", "ks" or "???".
const char* ks_svc_facility_name(error_status_t code);
// Three-letter component of a code into out (at least 4 bytes).
void ks_svc_component_name(error_status_t code, char out[4]);
// Catalogue file name of a code and its number mask. For facility "dce" the
// "ksb" form is given; alt (may be null, 32 bytes) receives the "dce" form.
void ks_svc_cat_file_name(error_status_t code, char name[32], char* alt, uint32_t* mask);

// Unbounded forms: buffer must hold the longest text; prefer the _n forms.
void ks_error_inq_text(error_status_t code, char* buffer, int* status);
void ks_error_inq_text_utf8(error_status_t code, char* buffer, int* status);
// Bounded forms: never write more than size bytes (NUL included).
void ks_error_inq_text_n(error_status_t code, char* buffer, size_t size, int* status);
void ks_error_inq_text_utf8_n(error_status_t code, char* buffer, size_t size, int* status);

// ---------------------------------------------------------------------------
// Message tables and catalogue lookup.

typedef struct ks_msg_table_entry {
    uint64_t message;  // low 32 bits: the message id
    const char* text;  // begins with the 10-character identifier
} ks_msg_table_entry;

typedef struct ks_msg_cat_handle ks_msg_cat_handle;

extern const char ks_svc_utf8_cs[];  // "UTF8"

void ks_msg_define_msg_table(const ks_msg_table_entry* table, uint32_t count,
                             error_status_t* status);
const char* ks_msg_get_default_msg(error_status_t id, error_status_t* status);
ks_msg_cat_handle* ks_msg_cat_open(error_status_t code, error_status_t* status);
const char* ks_msg_cat_get_msg(ks_msg_cat_handle* h, error_status_t code, error_status_t* status);
void ks_msg_cat_close(ks_msg_cat_handle* h, error_status_t* status);
const char* ks_msg_get_cat_msg(error_status_t code, error_status_t* status);
char* ks_msg_get_locale_cat_msg(error_status_t code, const char* locale, const char* codeset,
                                int kind, error_status_t* status);
char* ks_msg_get_msg(error_status_t code, error_status_t* status);
char* ks_msg_get_msg_utf8(error_status_t code, error_status_t* status);
void ks_free(void* p);

// ---------------------------------------------------------------------------
// Catalogue-message printing.

int ks_printf(uint32_t id, ...);
int ks_vprintf(uint32_t id, va_list ap);
int ks_printf_utf8(uint32_t id, ...);
int ks_vprintf_utf8(uint32_t id, va_list ap);
int ks_pgm_printf(uint32_t id, ...);
int ks_pgm_vprintf(uint32_t id, va_list ap);
int ks_pgm_printf_utf8(uint32_t id, ...);
int ks_pgm_vprintf_utf8(uint32_t id, va_list ap);
int ks_fprintf(FILE* f, uint32_t id, ...);
int ks_vfprintf(FILE* f, uint32_t id, va_list ap);
int ks_fprintf_utf8(FILE* f, uint32_t id, ...);
int ks_vfprintf_utf8(FILE* f, uint32_t id, va_list ap);
int ks_pgm_fprintf(FILE* f, uint32_t id, ...);
int ks_pgm_vfprintf(FILE* f, uint32_t id, va_list ap);
int ks_pgm_fprintf_utf8(FILE* f, uint32_t id, ...);
int ks_pgm_vfprintf_utf8(FILE* f, uint32_t id, va_list ap);
char* ks_sprintf(uint32_t id, ...);
char* ks_vsprintf(uint32_t id, va_list ap);
char* ks_sprintf_utf8(uint32_t id, ...);
char* ks_vsprintf_utf8(uint32_t id, va_list ap);
char* ks_pgm_sprintf(uint32_t id, ...);
char* ks_pgm_vsprintf(uint32_t id, va_list ap);
char* ks_pgm_sprintf_utf8(uint32_t id, ...);
char* ks_pgm_vsprintf_utf8(uint32_t id, va_list ap);

// ---------------------------------------------------------------------------
// Components, sub-components, severities.

#define svc_c_sev_fatal 0x10u
#define svc_c_sev_error 0x20u
#define svc_c_sev_warning 0x30u
#define svc_c_sev_notice 0x40u
#define svc_c_sev_notice_verbose 0x50u
#define svc_c_sev_mask 0x1F0u
#define svc_c_debug_mask 0xFu
#define svc_c_action_abort 0x1000u
#define svc_c_action_exit_bad 0x2000u
#define svc_c_action_exit_ok 0x4000u
#define svc_c_action_brief 0x8000u
#define svc_c_action_also_stderr 0x10000u
#define svc_c_action_noroute 0x20000u

typedef struct ks_svc_subcomponent {
    const char* sc_name;
    const char* sc_descr;
    uint32_t sc_descr_msgid;
    uint32_t sc_attributes;
} ks_svc_subcomponent;

typedef struct ks_svc_route_list ks_svc_route_list;
typedef struct ks_svc_record ks_svc_record;
typedef struct dce_svc_handle_s_t dce_svc_handle_s_t;
typedef dce_svc_handle_s_t* dce_svc_handle_t;

// The leading fields of every component handle: what a debug-level look-up reads.
typedef struct ks_svc_handle_head {
    char* name;
    ks_svc_subcomponent* table;
    // Named entries at the head of table when the handle was made: indexes below it need no
    // walk of the table on a level look-up.
    int table_named;
    unsigned char debug_ready;  // set once the component's levels are set up
} ks_svc_handle_head;

typedef unsigned char (*ks_svc_filter_proc_t)(ks_svc_record* rec, va_list args);
typedef void (*ks_svc_filter_ctl_proc_t)(uint32_t arg1, void* arg2, error_status_t* status);

typedef void (*ks_svc_comp_cb_t)(const char* component, ks_svc_subcomponent* table, void* cbs);
typedef void (*ks_svc_level_cb_t)(const char* component, const char* subcomponent,
                                  uint32_t descr_id, uint32_t level);

typedef struct ks_svc_stringarray {
    uint32_t count;
    char** list;
} ks_svc_stringarray;

typedef struct ks_svc_subcomparray {
    uint32_t count;
    ks_svc_subcomponent* table;
} ks_svc_subcomparray;

dce_svc_handle_t ks_svc_register(ks_svc_subcomponent* table, const char* component,
                                 error_status_t* status);
void ks_svc_unregister(dce_svc_handle_t h, error_status_t* status);
void ks_svc_init(uint32_t mode, error_status_t* status);
void ks_svc_register_callbacks(ks_svc_comp_cb_t reg, ks_svc_comp_cb_t unreg,
                               ks_svc_level_cb_t level, error_status_t* status);
void ks_svc_unregister_callbacks(ks_svc_comp_cb_t reg, ks_svc_comp_cb_t unreg,
                                 ks_svc_level_cb_t level, error_status_t* status);
void ks_svc_inq_components(ks_svc_stringarray* result, error_status_t* status);
void ks_svc_inq_table(const char* component, ks_svc_subcomparray* result, error_status_t* status);
void ks_svc_define_filter(dce_svc_handle_t h, ks_svc_filter_proc_t filter,
                          ks_svc_filter_ctl_proc_t control, error_status_t* status);
void ks_svc_filter(const char* component, uint32_t arg1, void* arg2, error_status_t* status);
void ks_svc_set_progname(const char* name, error_status_t* status);
const char* ks_svc_get_progname(void);
const char* ks_svc_inq_sev_name(uint32_t attributes);

// The plug-in's two components (tables provided by the plug-in).
extern dce_svc_handle_t ks_gtw_svc_handle;
extern dce_svc_handle_t ks_gtw_config_svc_handle;
// Tables that ks_svc_init registers; set by the plug-in before start-up.
extern ks_svc_subcomponent* ks_gtw_svc_table_ptr;
extern ks_svc_subcomponent* ks_gtw_config_svc_table_ptr;
#define KS_SVC_INIT_NOLOCK 0x1C0FFEEu

// ---------------------------------------------------------------------------
// Routing.

void ks_svc_routing(const char* spec, error_status_t* status);
// Log rotation: every log file of the routes is opened afresh by its path (after the records
// already queued), so that records after a rename go to a new file.
void ks_svc_reopen_files(void);
// Log rotation of a program whose standard output and error go to a file: both are pointed at
// path afresh (nothing with a null or empty path). 0, else the errno of the open.
int ks_svc_reopen_output(const char* path);
// Every text in result->list is a new heap copy; free each and the array.
void ks_svc_inq_routings(ks_svc_stringarray* result, unsigned char debug, error_status_t* status);

// ---------------------------------------------------------------------------
// Binary UTC time.

typedef struct ks_utc_time {
    unsigned char char_array[16];
} ks_utc_time;

typedef struct ks_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} ks_timespec;

typedef struct ks_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
} ks_timeval;

typedef struct ks_timezone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
} ks_timezone;

int ks_utc_gettime(ks_utc_time* out);
int ks_utc_gettime_noshm(ks_utc_time* out);
int ks_utc_gettime_system(ks_utc_time* out);
int ks_gettimeofday(ks_timeval* tv);
int ks_gettimeofday_tz(ks_timeval* tv, ks_timezone* tz);
int ks_utc_mkbintime(ks_utc_time* out, const ks_timespec* t, const ks_timespec* inacc,
                     int32_t tdf_seconds);
int ks_utc_bintime(ks_timespec* t, ks_timespec* inacc, int32_t* tdf_seconds, const ks_utc_time* in);
int ks_utc_gmtime(struct tm* t, int64_t* tns, struct tm* inacc, int64_t* ins,
                  const ks_utc_time* in);
int ks_utc_anytime(struct tm* t, int64_t* tns, struct tm* inacc, int64_t* ins, int32_t* tdf_seconds,
                   const ks_utc_time* in);
int ks_utc_localzone(char* name, size_t len, int32_t* offset, int* isdst, const ks_utc_time* in);
int ks_utc_asclocaltime(char* buf, size_t len, const ks_utc_time* in);
int ks_utc_ascanytime(char* buf, size_t len, const ks_utc_time* in);
int ks_utc_ascgmtime(char* buf, size_t len, const ks_utc_time* in);

// ---------------------------------------------------------------------------
// Message output.

typedef enum ks_svc_cs_kind { ks_svc_cs_local = 0, ks_svc_cs_utf8 = 1 } ks_svc_cs_kind;

struct ks_svc_record {
    ks_svc_cs_kind source_cs;
    ks_svc_cs_kind other_cs;
    size_t formatted_len;
    char* formatted;  // formatted message in other_cs, when made
    dce_svc_handle_t handle;
    int in_use;
    ks_utc_time t;
    const char* argtypes;
    int table_index;
    uint32_t attributes;
    uint32_t message_index;
    char* format;  // message template (debug records: the caller's format)
    const char* file;
    char progname[32];
    int line;
    uint32_t thread_id;
    int xml;
};

void ks_svc_printf_withfile(dce_svc_handle_t h, const char* file, int line, const char* argtypes,
                            int table_index, uint32_t attributes, uint32_t message_index, ...);
void ks_svc_vprintf_withfile(dce_svc_handle_t h, const char* file, int line, const char* argtypes,
                             int table_index, uint32_t attributes, uint32_t message_index,
                             va_list args);
void ks_svc_printf_cs_withfile(dce_svc_handle_t h, const char* cs, const char* file, int line,
                               const char* argtypes, int table_index, uint32_t attributes,
                               uint32_t message_index, ...);
void ks_svc_vprintf_cs_withfile(dce_svc_handle_t h, const char* cs, const char* file, int line,
                                const char* argtypes, int table_index, uint32_t attributes,
                                uint32_t message_index, va_list args);

// A failed assertion: reports the expression and its source position through the one
// assertion writer (gtw_assert_fail) and ends the process. The first argument is unused (0).
[[noreturn]] void ks___assert(int unused, const char* expression, const char* file, int line);

// Test hook: when set, the exit and abort actions call it (with 0 for abort,
// else the exit code) in place of ending the process.
typedef void (*ks_svc_exit_hook_t)(int code);
void ks_svc_set_exit_hook(ks_svc_exit_hook_t hook);
// The hook set, or null; other loggers' exit and abort actions go through it too.
ks_svc_exit_hook_t ks_svc_get_exit_hook(void);
// The status that the exit action (svc_c_action_exit_bad, and the other loggers' exit on
// error) ends the process with, also the code given to the hook: 1 unless the program sets
// another. A daemon that tells a refused configuration (1) from its other fatal failures sets
// the status of those, and the configuration reader sets 1 again before it reports a refusal
// that ends the process. Returns the status set before.
int ks_svc_set_exit_status(int status);
int ks_svc_exit_status(void);

// ---------------------------------------------------------------------------
// Dynamic routes.

typedef struct ks_svc_dyn_route ks_svc_dyn_route;
typedef void (*ks_svc_dyn_open_t)(const char* name, const char* target, void* context,
                                  void** open_context, uint32_t* accept);
typedef void (*ks_svc_dyn_print_t)(void* context, void* open_context, ks_svc_record* rec,
                                   va_list args);
typedef void (*ks_svc_dyn_close_t)(const char* name, void* context, void* open_context,
                                   error_status_t* status);

void ks_svc_add_route(const char* name, void* context, ks_svc_dyn_open_t open,
                      ks_svc_dyn_print_t print, ks_svc_dyn_close_t close, error_status_t* status);
void ks_svc_remove_route(const char* name, error_status_t* status);
void ks__svc_dyn_route_open(const char* name, const char* target, ks_svc_dyn_route** slot,
                            void** open_context, error_status_t* status);
void ks__svc_dyn_route_print(ks_svc_dyn_route* r, void* open_context, ks_svc_record* rec,
                             va_list args);
void ks__svc_dyn_route_print2(ks_svc_dyn_route* r, void* open_context, ks_svc_record* rec, ...);
void ks__svc_dyn_route_close(ks_svc_dyn_route* r, void* open_context);

// ---------------------------------------------------------------------------
// Debug levels and output.

void ks_svc_debug_set_levels(const char* spec, error_status_t* status);
void ks_svc_debug_set_levels_nocb(const char* spec, error_status_t* status);
void ks_svc_debug_routing(const char* spec, error_status_t* status);
void ks_svc_debug_routing_nocb(const char* spec, error_status_t* status);
uint32_t ks_svc__debug_fillin2(dce_svc_handle_t h, int table_index);
// The same level, asked on every trace call: a set-up component's level is one word of its
// table, read in place without a call (the table's entries stay where they are once made and
// a level changes in one store); anything else goes through ks_svc__debug_fillin2.
static inline uint32_t ks_svc_debug_level(dce_svc_handle_t h, int table_index) {
    const ks_svc_handle_head* head = (const ks_svc_handle_head*)h;
    if (head != NULL && table_index >= 0 && table_index < head->table_named &&
        __atomic_load_n(&head->debug_ready, __ATOMIC_ACQUIRE) != 0) {
        return __atomic_load_n(&head->table[table_index].sc_attributes, __ATOMIC_RELAXED) &
               svc_c_debug_mask;
    }
    return ks_svc__debug_fillin2(h, table_index);
}
void ks_svc__debug_withfile(dce_svc_handle_t h, const char* file, int line, int table_index,
                            uint32_t level, const char* format, ...);
void ks_svc__debug_utf8_withfile(dce_svc_handle_t h, const char* file, int line, int table_index,
                                 uint32_t level, const char* format, ...);
void ks_svc__debug(dce_svc_handle_t h, int table_index, uint32_t level, const char* format, ...);
void ks_svc__debug_utf8(dce_svc_handle_t h, int table_index, uint32_t level, const char* format,
                        ...);
void ks_svc__vdebug(dce_svc_handle_t h, int table_index, uint32_t level, const char* format,
                    va_list args);

// ---------------------------------------------------------------------------
// Saving messages per thread.

error_status_t ks_svc_msgsave_start(uint32_t mask, int32_t mode, int32_t reserved);
void ks_svc_msgsave_stop(unsigned char discard);
void ks_svc_msgsave_clear(int32_t thread);
void ks_svc_msgsave_print(int32_t thread);

// ---------------------------------------------------------------------------
// Start-up and process detach.

// Start-up of a library that carries the serviceability library: registers
// the plug-in's two components and points the text library at its data.
void ks_svc_process_attach(void);
// Closes the routes of every severity and component (log files, dynamic
// routes); a later record opens them again.
void ks_svc_process_detach(void);
// The install directory (KSDIR setting) used to find the text data.
const char* ks_svc_install_dir(void);

#ifdef __cplusplus
}
#endif
