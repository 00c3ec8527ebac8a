// Policy domain names and server names of the process: the local and the management policy
// domain (from the security runtime's ks.conf), the authorization server's name (from
// kswebgtw.conf), each read once on first use and owned by the process; and the canonical
// name of a host from the system resolver.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/buffers/string.h"

// Never null; "unknown domain" when the file does not give one.
const char* gtw_get_vr_domain_name();
const char* gtw_get_vr_management_domain_name();
// Null when not configured.
const char* gtw_get_azn_server_name();
// 0, 0x35F0200C when the output cannot grow, 0x35F0242B when no canonical name comes back.
int gtw_resolve_server_name(const char* hostName, GTWLCPString& output);

// The plug-in's configuration file: the installation's etc directory and "kswebgtw.conf".
// False when the memory for it cannot be had.
bool gtw_plugin_config_path(std::string* path);
