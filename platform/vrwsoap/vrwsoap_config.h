/* The configuration record through which the SOAP layer and its users read settings: the
 * runtime's configuration-access operations (of which the layer uses the first two: read an
 * entry, free its values), the context handed back to them (the configuration file), the
 * stanza and the qualifier. The record does not own its texts. The header serves C callers. */
#pragma once

#include "webruntime/webcore/config_iface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vrw_soap_config_interface_t {
    const ksw_config_interface_s* ops;
    const char* context;
    const char* stanza;
    const char* qualifier;
} vrw_soap_config_interface_t;

#ifdef __cplusplus
}
#endif
