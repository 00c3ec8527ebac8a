#include "reverseproxy/daemon/pending/jct_neighbours_stand_ins.h"

#include <unistd.h>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/datastreams/ssl_connection.h"

uint32_t initJunctionSSL(const SSLSettings& settings) {
    // No junction kind that connects over SSL is built yet: without a key database (an
    // HTTP-only server) there is no junction SSL environment, and that is no start-up error.
    if (settings.trv_key_file_.empty() || access(settings.trv_key_file_.c_str(), R_OK) != 0) {
        return 0;
    }
    return SSLConnection::initSSL(settings, vx_cfg.junction_pre_610_compatible_junction_behavior,
                                  vx_config_file_path());
}

uint32_t shutdownJunctionSSL() { return SSLConnection::shutdownSSL(); }

uint32_t sso_service_init() { return 0; }

uint32_t sso_service_shutdown() { return 0; }

uint32_t fsso_is_fsso_request(Junction*, HTTPRequest*, void** context) {
    *context = nullptr;
    return 0;
}

void fsso_handle_request(h_s_t*, void*, Junction*, ClientConnection*, HTTPRequest*, HTTPResponse*,
                         uint32_t* status) {
    *status = 0;
}

void fsso_release_context(void*) {}
