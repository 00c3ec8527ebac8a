// Loadable code of the runtime: loading a module file by its path, resolving a symbol in it
// and unloading it, with a readable error text on failure (a new text the caller frees), and
// ksw_configure_cdas, which starts a cross-domain authentication service (a mechanism of
// the authentication layer) in configuration mode and hands back what it builds. A module is
// loaded only from a path that names its directory: never from the current directory or a
// search path.
#pragma once

#include <cstdint>

#include "webruntime/webcore/config_iface.h"

extern "C" {

// The configuration request of a token-creating service ("KQ-CONFIG-INFO" of
// ksw_configure_cdas for "sso-create" and "sso-consume" add-ons): how and from where the
// service reads its configuration, the stanza (null: the service's default), the qualifier
// (a virtual host name, or null) and the kind of tokens it makes.
typedef struct ksw_cdas_token_kind {
    uint32_t type;           // 0 cross-domain authentication tokens, 1 e-community vouch-for tokens
    const char* key_prefix;  // the key-name prefix of the token key table, or null
} ksw_cdas_token_kind;
typedef struct ksw_cdas_config {
    const ksw_config_interface_s* ops;
    const char* source;  // passed to the operations: the configuration file
    const char* stanza;
    const char* qualifier;
    const ksw_cdas_token_kind* kind;
} ksw_cdas_config;

int ksw_shlib_open(const char* file, void** handle, char** error_text);
int ksw_shlib_resolve(void** handle, const char* symbol, void** function, char** error_text);
int ksw_shlib_close(void* handle);
uint32_t ksw_configure_cdas(const char* mechanism, void* config_info, void** config_data);
}
