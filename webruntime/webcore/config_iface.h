/* The configuration-access interface through which the runtime's components that run in both
 * deployment forms read their configuration, and its stanza-file implementation. The header
 * serves C callers too (the configuration manager hands the same record to them). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

typedef struct ksw_config_pair {
    char* name; /* null (with a null value) ends an array of pairs */
    char* value;
} ksw_config_pair;

typedef struct ksw_config_interface_s {
    /* Values of the entry and of the same-name entries directly after it, as a
     * null-terminated array; true when values were found. Flag bit 1 (value 2): literal
     * values. */
    bool (*load_entry)(const char* source, const char* stanza, const char* qualifier,
                       const char* entry, char*** values, int flags);
    void (*release_entry_data)(char** values);
    /* Every entry of the stanza as pairs ended by a pair whose name is null. */
    bool (*load_stanza)(const char* source, const char* stanza, const char* qualifier,
                        ksw_config_pair** pairs);
    void (*release_stanza_data)(ksw_config_pair* pairs);
} ksw_config_interface_s;

/* The stanza-file implementation: the source is the configuration file's path, and a
 * qualifier selects the stanza named "stanza:qualifier". */
bool ksw_load_entry(const char* source, const char* stanza, const char* qualifier,
                    const char* entry, char*** values, int flags);
void ksw_release_entry_data(char** values);
bool ksw_load_stanza(const char* source, const char* stanza, const char* qualifier,
                     ksw_config_pair** pairs);
void ksw_release_stanza_data(ksw_config_pair* pairs);

extern const ksw_config_interface_s ksw_stanza_config_interface;

/* The configuration request of a single-sign-on token service ("KQ-CONFIG-INFO" of
 * ksw_configure_cdas for "sso-create" and "sso-consume"): how and from where the service
 * reads its configuration, the stanza (null: the service's default), the qualifier (a virtual
 * host name, or null) and the kind of tokens it makes or takes. */
typedef struct ksw_cdas_token_kind {
    uint32_t type;          /* 0 cross-domain authentication tokens, 1 e-community vouch-for tokens */
    const char* key_prefix; /* the key-name prefix of the token key table, or null */
} ksw_cdas_token_kind;
typedef struct ksw_cdas_config {
    const ksw_config_interface_s* ops;
    const char* source; /* passed to the operations: the configuration file */
    const char* stanza;
    const char* qualifier;
    const ksw_cdas_token_kind* kind;
} ksw_cdas_config;

#ifdef __cplusplus
}
#endif
