// Least stand-in for the IIS 5 and 6 configurator, which comes later: one site, nothing to
// change in the web server. IIS 7 and later have their configurator (iis_config.h).
#pragma once

#include "webplugin/config/web_config.h"

GTWWebServerConfig* gtwcfg_stand_in_web_server(GTWWebServerKind kind);
