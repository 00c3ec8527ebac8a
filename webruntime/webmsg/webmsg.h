// The runtime's serviceability components, message start-up and message lookup by language.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

// Prepares the message environment and registers the five components, once per process.
void kswrte_msg_init(const char* progname, const char* routing_file);
// The search-path part of kswrte_msg_init alone: 0, or 1 when a step fails.
int init_nlspath();
// Puts "dir/nls/msg/%L/%N" and then "dir/nls/msg/%L/%N.cat" in front of NLSPATH.
int webmsg_add_nlspath_dir(const char* dir);

// Message text for the first usable language of an Accept-Language style list; *chosen
// (when given) receives a new copy of the language used, or null for the process locale.
// Texts belong to the calling thread's cache; callers never free them.
const char* webmsg_get_msg_full(const char* languages, uint32_t msgid, char** chosen);
const char* webmsg_get_msg(const char* languages, uint32_t msgid);
const char* ksw_i18n_msg(uint32_t msgid);
const char* webmsg_get_msg_oslocale(const char* locale, uint32_t msgid);
char* webmsg_oslocale_vsprintf(const char* locale, uint32_t msgid, va_list ap);
char* webmsg_oslocale_sprintf(const char* locale, uint32_t msgid, ...);

// Hands a record to the serviceability library when the components are registered;
// false when they are not (the caller then writes it itself).
bool webmsg_svc_vlog(int comp, const char* file, int line, const char* argtypes, int sub,
                     uint32_t attr, uint32_t msgid, va_list ap);
}
