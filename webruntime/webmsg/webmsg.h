// The runtime's serviceability components, message start-up and message lookup by language.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "serviceability/svc/ks_svc.h"

extern "C" {

// The five components, registered by kswrte_msg_init in this order.
extern dce_svc_handle_t webcore_svc_handle;  // "wkq"
extern dce_svc_handle_t wnd_svc_handle;      // "wwa"
extern dce_svc_handle_t webmisc_svc_handle;  // "wwm"
extern dce_svc_handle_t cdas_svc_handle;     // "wca"
extern dce_svc_handle_t vrdsess_svc_handle;  // "wds"
extern ks_svc_subcomponent webcore_svc_table[];
extern ks_svc_subcomponent wnd_svc_table[];
extern ks_svc_subcomponent webmisc_svc_table[];
extern ks_svc_subcomponent cdas_svc_table[];
extern ks_svc_subcomponent vrdsess_svc_table[];

// Prepares the message environment and registers the five components, once per process.
void kswrte_msg_init(const char* progname, const char* routing_file);
// The search-path part of kswrte_msg_init alone: 0, or 1 when a step fails.
int init_nlspath();
// Puts "dir/nls/msg/%L/%N" and then "dir/nls/msg/%L/%N.cat" in front of NLSPATH.
int webmsg_add_nlspath_dir(const char* dir);
// Registers one more component and its message table.
void webmsg_init_catalog(const char* component, ks_svc_subcomponent* table,
                         const ks_msg_table_entry* messages, uint32_t rows,
                         dce_svc_handle_t* handle, error_status_t* status);

// Message text for the first usable language of an Accept-Language style list, in the order
// of its weights (a language of weight 0 is refused, accept_list.h); *chosen (when given) receives a new copy of
// the language used, or null for the process locale. Texts belong to the calling thread's
// cache and stay valid until the thread ends; callers never free them.
const char* webmsg_get_msg_full(const char* languages, uint32_t msgid, char** chosen);
const char* webmsg_get_msg(const char* languages, uint32_t msgid);
const char* ksw_i18n_msg(uint32_t msgid);
const char* webmsg_get_msg_oslocale(const char* locale, uint32_t msgid);
// The message of webmsg_get_msg_oslocale formatted (new text, free); null when there is none.
char* webmsg_oslocale_vsprintf(const char* locale, uint32_t msgid, va_list ap);
char* webmsg_oslocale_sprintf(const char* locale, uint32_t msgid, ...);

// Number of entries in the calling thread's message cache.
uint32_t webmsg_cache_entries();

// Hands a record to the serviceability library when the components are registered;
// false when they are not (the caller then writes it itself).
bool webmsg_svc_vlog(int comp, const char* file, int line, const char* argtypes, int sub,
                     uint32_t attr, uint32_t msgid, va_list ap);
}
