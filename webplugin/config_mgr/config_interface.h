/* The configuration manager's implementation of the configuration-access interface through
 * which the web runtime's components read their configuration. The "configuration source"
 * argument of each operation is the manager. Every array a load operation returns is given
 * back through the matching release operation. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
/* The one definition of the interface record, shared with the web runtime. */
#include "webruntime/webcore/config_iface.h"
using ksw_config_entry_s = ksw_config_pair;
extern "C" {
#else
#include <stdbool.h>
/* The same record for C callers, member for member. */
struct ksw_config_pair {
    char* name; /* null (with a null value) ends an array of pairs */
    char* value;
};
struct ksw_config_interface_s {
    bool (*load_entry)(const char* source, const char* stanza, const char* qualifier,
                       const char* entry, char*** values, int flags);
    void (*release_entry_data)(char** values);
    bool (*load_stanza)(const char* source, const char* stanza, const char* qualifier,
                        struct ksw_config_pair** pairs);
    void (*release_stanza_data)(struct ksw_config_pair* pairs);
};
typedef struct ksw_config_pair ksw_config_pair;
typedef struct ksw_config_pair ksw_config_entry_s;
typedef struct ksw_config_interface_s ksw_config_interface_s;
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
