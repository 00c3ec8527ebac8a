/* The configuration manager's implementation of the configuration-access interface through
 * which the web runtime's components read their configuration. The "configuration source"
 * argument of each operation is the manager. Every array a load operation returns is given
 * back through the matching release operation. */
#pragma once

#include <stdint.h>
#include <stdio.h>

/* The one definition of the interface record, shared with the web runtime (C and C++). */
#include "webruntime/webcore/config_iface.h"

typedef ksw_config_pair ksw_config_entry_s;

#ifdef __cplusplus
extern "C" {
#endif

/* Values of a key are split at commas (first table) or kept whole (second). */
extern const ksw_config_interface_s gtw_common_interface;
extern const ksw_config_interface_s gtw_common_interface_ignore_commas;

/* A configuration manager over a file, for C callers: null with the status on failure. The
 * pointer is what the interface's operations take as their configuration source. */
void* gtw_config_mgr_create(const char* fileName, uint32_t* status);
/* Prints the configuration of the manager's schemas; 0 or a status. */
uint32_t gtw_config_mgr_dump(void* mgr, FILE* out);
void gtw_config_mgr_destroy(void* mgr);

#ifdef __cplusplus
}
#endif
