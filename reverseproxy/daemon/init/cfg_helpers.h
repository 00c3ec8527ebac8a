// Helpers that the reverse proxy's configuration program and the daemon's configuration upgrade
// share: the check of the policy administrator's password, the creation of a registry group and
// the read of one configuration value. Texts handed out are the caller's (free()).
#pragma once

#include "webruntime/ksadminapi/ksadminapi.h"

// True when the caller must ask for the password again: the policy server refused a context for
// the user (its message is printed), or the user lacks "m" on "/Management/Config" (NTXCF0496E).
bool cfg_check_admin_password(const char* domain, const char* user, const char* password);

// Creates the group when it does not exist yet and sets its description; 1 on success.
// A description that cannot be set is logged (NTXCF0511E) and gives 0.
int cfg_create_group(kqadmin_context ctx, const char* group, const char* description);

// The value of [stanza] key in the stanza file, or null. An empty (or missing) value gives null
// for azn-app-host and kelvani_common_dir; for any other key it ends the process with
// NTXCF0495E and status 1. A file that cannot be read ends the process the same way unless
// keep_going is set, which gives null.
char* cfg_read_stanza_value(const char* path, const char* stanza, const char* key, int keep_going);
