/* The C configuration interface: tables of callbacks through which C libraries read the
 * plug-in's configuration from a configuration manager. Every array a load callback returns
 * is given back through the matching release callback. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ksw_config_entry_s {
    char* name;
    char* value; /* null for an entry with an empty value */
} ksw_config_entry_s;

typedef struct ksw_config_interface_s {
    /* manager, stanza, qualifier or null, key, values out, reserved, optional flag;
     * 1 when values were delivered (a null-terminated array of texts), else 0. */
    int (*loadEntry)(void* mgr, const char* stanza, const char* qualifier, const char* key,
                     char*** values, int reserved, int optional);
    void (*releaseEntryData)(char** values);
    /* manager, stanza, qualifier or null, pairs out (ending with a pair of two nulls). */
    int (*loadStanza)(void* mgr, const char* stanza, const char* qualifier,
                      ksw_config_entry_s** pairs);
    void (*releaseStanzaData)(ksw_config_entry_s* pairs);
} ksw_config_interface_s;

extern const ksw_config_interface_s gtw_common_interface;
extern const ksw_config_interface_s gtw_common_interface_ignore_commas;

/* A configuration manager over a file, for C callers: null with the status on failure. */
void* gtw_config_mgr_create(const char* fileName, uint32_t* status);
/* Prints the configuration of the manager's schemas; 0 or a status. */
uint32_t gtw_config_mgr_dump(void* mgr, FILE* out);
void gtw_config_mgr_destroy(void* mgr);

#ifdef __cplusplus
}
#endif
