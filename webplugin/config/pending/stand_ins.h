// Least stand-ins for the configurators that come later: the proxy configuration (it reads
// its options and records the web-server kind and the protected hosts in kswebgtw.conf) and
// the IIS configurator (one site, nothing to change in the web server).
#pragma once

#include <memory>

#include "webplugin/config/web_config.h"

std::unique_ptr<GTWConfig> gtwcfg_stand_in_proxy_config(GTWWebConfig& web);
GTWWebServerConfig* gtwcfg_stand_in_web_server(GTWWebServerKind kind);
