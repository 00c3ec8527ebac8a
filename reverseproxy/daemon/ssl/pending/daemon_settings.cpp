// Stand-in for the daemon's settings; see daemon_settings.h.
#include "reverseproxy/daemon/ssl/pending/daemon_settings.h"

namespace {
vx_ssl_config_source g_source{nullptr, nullptr, false};
}

const vx_ssl_config_source& vx_ssl_config() {
    return g_source;
}

void vx_set_ssl_config(const vx_ssl_config_source& source) {
    g_source = source;
}
