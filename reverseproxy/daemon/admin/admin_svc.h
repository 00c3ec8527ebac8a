// The daemon's binding to the administration service library (libvxadmin.so in the install
// root's library directory) and the six callbacks it hands the library: start and stop of
// the command handler, the object root and object list of the management object space, a
// task (one command line) and the list of command syntaxes.
//
// Start builds the handler once, with the parsers of every registration routine in a fixed
// order and "help <command>" last; tasks use it without a lock, each counted while it runs,
// and stop waits until none runs before it destroys the handler.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

class CommandHandler;

// Loads the library and gives it the callbacks; a library that cannot be loaded or lacks its
// entry points is logged and the daemon runs on without administration tasks. Always 0.
uint32_t webadmin_svc_init();
// Asks the library to start the handler and serve it under the server's authorization server
// name (after the authorization runtime has started); a failure is logged.
void webadmin_svc_serve(const char* aznServerName);
// Stops serving: no request runs afterwards and the handler is gone (before the services that
// commands call shut down).
void webadmin_svc_end();
// Unloads the library (after the authorization runtime's shutdown).
void webadmin_svc_shutdown();

// The callbacks.
uint32_t webadmin_svc_start();
uint32_t webadmin_svc_stop();
uint32_t webadmin_svc_object_root(azn_creds_h_t creds, const char* locale, const char* name,
                                  azn_attrlist_h_t input, azn_attrlist_h_t* results);
uint32_t webadmin_svc_object_list(azn_creds_h_t creds, const char* locale, const char* name,
                                  azn_attrlist_h_t input, azn_attrlist_h_t* results);
// Also run in-process by the cluster and synchronisation code: the results get the command's
// output as "azn_admin_svc_results" and its status as "vx-admin-errcode" ("0x%lx"). A line
// that no command matches, and a blank one, go to the administration services the
// authorization runtime hosts (ksazn_admin_perform_task) after the access check of the server
// commands; a line that none of them takes either answers azn_util_errcode(73, 0) and adds
// nothing (a blank one answers 0 with no output). The task list ends with the services' tasks.
uint32_t webadmin_svc_run_task(azn_creds_h_t creds, const char* locale, const char* command,
                               azn_attrlist_h_t input, azn_attrlist_h_t* results);
uint32_t webadmin_svc_list_tasks(void* unused1, void* unused2, void* unused3,
                                 azn_attrlist_h_t* results);

// A registration routine: adds its commands' parsers to the handler; 0 for success.
using AdminRegistration = uint32_t (*)(CommandHandler* handler);
// The routines start calls, in order (tests replace them; start uses them from then on).
void webadmin_svc_set_registrations(std::vector<AdminRegistration> routines);
