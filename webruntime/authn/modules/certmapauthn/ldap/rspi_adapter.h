// The directory adapter's entry points: rspi_lib_init loads the directory client library,
// rspi_initialize reads the adapter's configuration file and opens one pool of bound
// connections per configured domain, rspi_search_for_user finds one user below a search base
// (on the pool of the domain the base selects) and rspi_terminate closes everything. All four
// return an RSPI_* status and never throw; searches may run on several threads at once on one
// handle.
#pragma once

#include <cstdint>

#include "platform/kobr/ad_ldap/rspi_status.h"
#include "platform/kobr/rspiutil.h"

extern "C" {

typedef struct rspi_handle_s* rspi_handle;

// 0, 3 or 66 (the library cannot be found, is not trusted, or lacks an entry point).
uint32_t rspi_lib_init(void);
// config_path: the adapter's file (null: etc/activedir_ldap.conf below the installation
// directory). bind_user: the bind identity and its password (sealed or clear), or null for the
// file's "bind-id" and "bind-pwd". domain: the management domain (null: "default"). On 0
// *handle is the new handle; on failure it is null and nothing is left allocated.
uint32_t rspi_initialize(rspi_handle* handle, const char* config_path, const rspi_user* bind_user,
                         const char* domain);
// Searches one level below base with filter, asking for attribute and "distinguishedName".
// 0: user->name holds the attribute's first value (null when the entry lacks it) and
// user->dn the entry's DN; 11 no such user, 10 a deleted directory object (with
// "delete-stale-users = yes" the policy user of the name the entry delivered is removed, else a
// warning names the entry), 46 more than one,
// 19 a base whose domain is not configured, 50 the directory does not answer, other statuses
// of the directory as they are.
uint32_t rspi_search_for_user(rspi_handle handle, rspi_user* user, const char* base,
                              const char* attribute, const char* filter);
// Destroys the handle (null accepted); 0.
uint32_t rspi_terminate(rspi_handle handle);
}
