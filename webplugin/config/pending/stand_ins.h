// Least stand-in for the IIS configurator, which comes later: one site, nothing to change in
// the web server. This file holds only that stand-in.
#pragma once

#include "webplugin/config/web_config.h"

GTWWebServerConfig* gtwcfg_stand_in_web_server(GTWWebServerKind kind);
