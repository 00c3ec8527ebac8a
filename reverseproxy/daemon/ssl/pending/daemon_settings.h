// Stand-in for the daemon's loaded settings (issue "Reverse-proxy configuration and
// statistics"): where the SSL rooms read their stanzas and whether IPv6 support is on. The
// daemon's start-up sets them; replace with the settings record when it lands.
#pragma once

#include "webruntime/webcore/config_iface.h"

struct vx_ssl_config_source {
    const ksw_config_interface_s* config;  // null: the stanza-file readers
    const char* path;                      // the instance configuration file
    bool ipv6_support;
};

// The source in force (zeroed until set).
const vx_ssl_config_source& vx_ssl_config();
void vx_set_ssl_config(const vx_ssl_config_source& source);
