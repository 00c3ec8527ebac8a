// Loadable code of the runtime: loading a module file by its path, resolving a symbol in it
// and unloading it, with a readable error text on failure (a new text the caller frees), and
// ksw_configure_cdas, which starts a cross-domain authentication service (a mechanism of
// the authentication layer) in configuration mode and hands back what it builds. A module is
// loaded only from a path that names its directory: never from the current directory or a
// search path.
#pragma once

#include <cstdint>

#include "webruntime/webcore/config_iface.h"  // ksw_cdas_config

extern "C" {

int ksw_shlib_open(const char* file, void** handle, char** error_text);
int ksw_shlib_resolve(void** handle, const char* symbol, void** function, char** error_text);
int ksw_shlib_close(void* handle);
uint32_t ksw_configure_cdas(const char* mechanism, void* config_info, void** config_data);
}
