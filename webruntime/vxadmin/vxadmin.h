// The administration service's library (libvxadmin.so) as a server sees it. The server hands
// webadmin_setup its six callbacks; webadmin_serve then registers the server, under its
// authorization server name, in the policy administration API's server registry
// (ksadmin::TaskListener) and serves from there, on the listener's threads:
//   - administration requests: run a command line, list the command syntaxes, list the
//     objects below an object, describe an object; each with the credential the listener made
//     from the requester's checked login, the requester's locale and input attributes;
//   - task lines ("KQTASK1", as other servers send them with kqadmin_server_performtask):
//     the command line run as a task in the "C" locale, its "azn_admin_svc_results" text
//     split into lines, "vx-admin-errcode" as the task's code and, for a failure, the first
//     line as its message.
// The protected-object records of an object listing go back to the requester as texts: name,
// type, description and attachable flag, separated by tabs.
// webadmin_teardown takes the server out of the registry, waits for the requests that run,
// and then calls the stop callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksauthzn/ksauthzn.h"

extern "C" {

typedef uint32_t (*webadmin_control_fn)();
// credential, locale, object name or command line, input attributes, address of the result
// list (created by the callee when it holds none).
typedef uint32_t (*webadmin_request_fn)(azn_creds_h_t creds, const char* locale,
                                         const char* text, azn_attrlist_h_t input,
                                         azn_attrlist_h_t* results);
typedef uint32_t (*webadmin_list_tasks_fn)(void* unused1, void* unused2, void* unused3,
                                            azn_attrlist_h_t* results);

// The six callbacks, in this order.
struct webadmin_callbacks {
    webadmin_control_fn start;
    webadmin_control_fn stop;
    webadmin_request_fn object_root;
    webadmin_request_fn object_list;
    webadmin_request_fn run_task;
    webadmin_list_tasks_fn list_tasks;
};

// Keeps a copy of the callbacks (a second call replaces them while nothing is served).
void webadmin_setup(const webadmin_callbacks* callbacks);
// Calls start and serves the server's requests: 0; else start's status, or 1 with the reason
// in error (size bytes) when the server cannot be registered (start is then undone by stop).
uint32_t webadmin_serve(const char* server, char* error, size_t size);
// Stops serving (a second call does nothing).
void webadmin_teardown();
}

typedef void (*webadmin_setup_fn)(const webadmin_callbacks* callbacks);
typedef uint32_t (*webadmin_serve_fn)(const char* server, char* error, size_t size);
typedef void (*webadmin_teardown_fn)();
