// The configuration-reading tables that the daemon hands to the libraries that read their own
// stanzas (the session client, the cross-domain and failover-cookie set-up): the runtime's
// stanza-file table, and a qualified one in which an entry of [stanza:qualifier] overrides the
// same entry of [stanza]. Both are static and never freed.
#pragma once

#include "webruntime/webcore/config_iface.h"

extern "C" {
const ksw_config_interface_s* ksweb_get_config_interface(void);
const ksw_config_interface_s* ksweb_get_qualified_config_interface(void);
}
